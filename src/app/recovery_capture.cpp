#include "app/recovery_capture.hpp"

#include <ostream>

#include "strutil/strutil.hpp"

namespace sellbox::app {

// The recovery store is not part of this build; nothing is captured.
std::string captureRecoverySnapshot(cobracmd::Command*, const errors::Error&) { return {}; }

void writeRecoveryEventID(std::ostream& w, std::string_view id) {
  std::string trimmed = strutil::Trim(id);
  if (trimmed.empty()) return;
  w << "RECOVERY_EVENT_ID=" << trimmed << "\n";
  w.flush();
}

}  // namespace sellbox::app
