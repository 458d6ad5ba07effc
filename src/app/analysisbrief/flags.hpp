// The flag names app/analysisbrief registers and looks up in more than one place, one
// spelling each.
#pragma once

namespace sellbox::app::analysisbrief::flagnames {

inline constexpr char kFlagEndDate[] = "end-date";
inline constexpr char kFlagInput[] = "input";
inline constexpr char kFlagStartDate[] = "start-date";
inline constexpr char kFlagType[] = "type";

}  // namespace sellbox::app::analysisbrief::flagnames
