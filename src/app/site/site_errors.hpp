// How the site commands report their own failures.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errors/error.hpp"

namespace sellbox::app::site {

// What --cwd must name: an existing directory, and with DirNeed::Project
// a project (package.json in it). Refused exit 30 (site_project_not_found,
// site_not_a_project) before anything is made in it or run there.
enum class DirNeed { Directory, Project };
[[nodiscard]] std::expected<void, errors::Error> checkProjectDir(const std::string& dir, DirNeed need);
// A required flag left out: 33 `missing_required_parameter`, as in every
// other family.
[[nodiscard]] errors::Error missingFlag(std::string_view flag, std::string_view hint);

// What a site command returns: every refusal of the family is structured
// and named by its cause; a plain failure left is a fault of the program
// (exit 70, cli_unclassified_error) with its text as the hint. Structured
// errors and bare cancellations are left to the frame.
[[nodiscard]] errors::Error commandError(const errors::Error& err);

// A printed record that says it failed (`ok` false): when the record names
// no cause of its own, the last line a child process wrote leads the
// message, and a tool or module the project lacks points to site-install;
// a child stopped at its time-out is said to be so. Other errors come back as they are.
[[nodiscard]] errors::Error reportedFailure(const errors::Error& err, const nlohmann::ordered_json& record);

// A failed gateway tool call, named by its cause: an HTTP status is
// gateway_http_error (13) with the status and the gateway's words (redacted),
// no connection transport_error (13), the envelope's or the tool's refusal
// gateway_error (12) or mcp_upstream_rejected (11) with their words; a
// structured cause keeps its reason (as wrapf).
[[nodiscard]] errors::Error toolCallError(std::string_view prefix, const errors::Error& cause);

// "prefix: cause". A structured cause keeps its reason, exit code and
// hints, with the prefix put before its message; a plain one stays plain.
[[nodiscard]] errors::Error wrapf(std::string_view prefix, const errors::Error& cause);

}  // namespace sellbox::app::site
