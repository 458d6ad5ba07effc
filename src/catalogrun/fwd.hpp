// Forward declarations of the catalogrun types other headers name only by
// pointer or reference, so they need not include the definitions.
#pragma once

namespace sellbox::catalogrun {

struct LoadedCatalog;

}  // namespace sellbox::catalogrun
