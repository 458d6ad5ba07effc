// The flag names app/site registers and looks up in more than one place, one
// spelling each.
#pragma once

namespace sellbox::app::site::flagnames {

inline constexpr char kFlagCwd[] = "cwd";
inline constexpr char kFlagFeatures[] = "features";
inline constexpr char kFlagForce[] = "force";
inline constexpr char kFlagPageId[] = "page-id";

}  // namespace sellbox::app::site::flagnames
