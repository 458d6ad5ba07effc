// The flag names app/storeanalytics registers and looks up in more than one place, one
// spelling each.
#pragma once

namespace sellbox::app::storeanalytics::flagnames {

inline constexpr char kFlagDatasets[] = "datasets";
inline constexpr char kFlagMaxParallel[] = "max-parallel";
inline constexpr char kFlagOutputDir[] = "output-dir";
inline constexpr char kFlagWorkspaceRoot[] = "workspace-root";

}  // namespace sellbox::app::storeanalytics::flagnames
