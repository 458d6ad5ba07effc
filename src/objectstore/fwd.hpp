// Forward declarations of the objectstore types other headers name only by
// pointer or reference, so they need not include the definitions.
#pragma once

namespace sellbox::objectstore {

class DurableObjectStore;
class Storage;

}  // namespace sellbox::objectstore
