// `workflow render-report`: checks its flags and paths, then hands the
// Markdown report to the report renderer and prints what it produced. A
// renderer failure is also written to standard error as a JSON object, so
// an agent reading either stream sees why the page was not made.
#pragma once

#include <memory>
#include <string_view>

#include "cobracmd/fwd.hpp"

namespace sellbox::app {

// The command `render-report`; it needs nothing of the invocation.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newRenderReportCommand();

// True when both paths name the same file on disk (same device and inode,
// so other spellings and hard links count); when either cannot be examined,
// true when their absolute forms are equal as text.
[[nodiscard]] bool isSameFile(std::string_view a, std::string_view b);

}  // namespace sellbox::app
