// The flag names app/publishflow registers and looks up in more than one place, one
// spelling each.
#pragma once

namespace sellbox::app::publishflow::flagnames {

inline constexpr char kFlagOut[] = "out";

}  // namespace sellbox::app::publishflow::flagnames
