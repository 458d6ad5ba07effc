// The flag names app/hotproduct registers and looks up in more than one place, one
// spelling each.
#pragma once

namespace sellbox::app::hotproduct::flagnames {

inline constexpr char kFlagDeliveryDir[] = "delivery-dir";
inline constexpr char kFlagPlan[] = "plan";

}  // namespace sellbox::app::hotproduct::flagnames
