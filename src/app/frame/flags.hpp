// The flag names app/frame registers and looks up in more than one place, one
// spelling each.
#pragma once

namespace sellbox::app::frame::flagnames {

inline constexpr char kFlagOutput[] = "output";

}  // namespace sellbox::app::frame::flagnames
