// Forward declarations of the app/competitor types other headers name only by
// pointer or reference, so they need not include the definitions.
#pragma once

namespace sellbox::app::competitor {

struct AnalysisCollectOptions;
struct FetchBinding;

}  // namespace sellbox::app::competitor
