// Recovery snapshots of failed invocations.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::cobracmd {
class Command;
}

namespace sellbox::app {

// Captures the failure; returns the recovery event id, or empty.
[[nodiscard]] std::string captureRecoverySnapshot(cobracmd::Command* cmd, const errors::Error& err);
// "RECOVERY_EVENT_ID=<id>\n" when the id is not empty.
void writeRecoveryEventID(std::ostream& w, std::string_view id);

}  // namespace sellbox::app
