// How the site commands report their own failures.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errors/error.hpp"

namespace sellbox::app::site {

// A refusal of the command itself (a missing flag, a bad template id): an
// internal error as before (exit 70, cli_unclassified_error), whose hint
// carries the refusal so the caller learns what to fix.
[[nodiscard]] errors::Error siteRefusal(std::string text);
// A required flag left out: 33 `missing_required_parameter`, as in every
// other family.
[[nodiscard]] errors::Error siteMissingFlag(std::string_view flag, std::string_view hint);

// What a site command returns: a plain failure (a refused target, a mode
// other than vite) becomes the same internal error with its text as the
// hint, so the caller is told what went wrong rather than to read logs.
// Structured errors and bare cancellations are left to the frame.
[[nodiscard]] errors::Error siteCommandError(const errors::Error& err);

// A printed record that says it failed (`ok` false): when the record names
// no cause of its own, the last line a child process wrote leads the
// message, and a tool or module the project lacks points to site-install.
// Other errors come back as they are.
[[nodiscard]] errors::Error siteReportedFailure(const errors::Error& err, const nlohmann::ordered_json& record);

// "prefix: cause". A structured cause keeps its reason, exit code and
// hints, with the prefix put before its message; a plain one stays plain.
[[nodiscard]] errors::Error siteWrapf(std::string_view prefix, const errors::Error& cause);

}  // namespace sellbox::app::site
