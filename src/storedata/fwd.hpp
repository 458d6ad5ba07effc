// Forward declarations of the storedata types other headers name only by
// pointer or reference, so they need not include the definitions.
#pragma once

namespace sellbox::storedata {

struct AnalysisBriefExecutor;

}  // namespace sellbox::storedata
