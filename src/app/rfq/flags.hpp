// The flag names app/rfq registers and looks up in more than one place, one
// spelling each.
#pragma once

namespace sellbox::app::rfq::flagnames {

inline constexpr char kFlagInlineItemsLimit[] = "inline-items-limit";
inline constexpr char kFlagJsonFile[] = "json-file";
inline constexpr char kFlagKeepRaw[] = "keep-raw";
inline constexpr char kFlagMaxDisplay[] = "max-display";
inline constexpr char kFlagMaxTotalSeconds[] = "max-total-seconds";
inline constexpr char kFlagRunRoot[] = "run-root";
inline constexpr char kFlagSpec[] = "spec";

}  // namespace sellbox::app::rfq::flagnames
