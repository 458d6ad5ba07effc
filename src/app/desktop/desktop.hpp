// `sellbox desktop`: one query to the desktop agent (`query`) and the
// loopback bridge through which trusted local pages ask it for product
// comparisons (`bridge`).
#pragma once

#include <memory>

#include "cobracmd/fwd.hpp"

namespace sellbox::app::desktop {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newDesktopCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newDesktopQueryCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newDesktopBridgeCommand();

}  // namespace sellbox::app::desktop
