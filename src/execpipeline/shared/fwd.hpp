// Forward declarations of the execpipeline types other headers name only by
// pointer or reference, so they need not include the definitions.
#pragma once

namespace sellbox::execpipeline {

class Registry;

}  // namespace sellbox::execpipeline
