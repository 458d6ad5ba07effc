// The `time` group: `time resolve` turns a business time expression (a
// preset or an explicit range, in a profile and zone) into the exact time
// fields that tools expect.
#pragma once

#include <memory>

#include "cobracmd/fwd.hpp"

namespace sellbox::app {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newTimeCommand();

}  // namespace sellbox::app
