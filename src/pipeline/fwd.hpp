// Forward declarations of the pipeline types other headers name only by
// pointer or reference, so they need not include the definitions.
#pragma once

namespace sellbox::pipeline {

class Engine;

}  // namespace sellbox::pipeline
