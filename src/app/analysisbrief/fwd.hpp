// Forward declarations of the app/analysisbrief types other headers name only by
// pointer or reference, so they need not include the definitions.
#pragma once

namespace sellbox::app::analysisbrief {

struct DetailExportOptions;

}  // namespace sellbox::app::analysisbrief
