// The remote template of site-create: fetched as a zip archive through the
// gateway's tool proxy and unpacked into a fresh temporary directory.
#pragma once

#include <expected>
#include <string>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "sitebuilder/template.hpp"

namespace sellbox::app::site {

// Calls "get_template_files" for the id under the command's context and
// unpacks its archive (the reply's `result`, inside `data` or at the top)
// into a new "site-create-tpl-" directory, reporting progress and skipped
// entries on the command's standard error. On failure nothing is left.
[[nodiscard]] std::expected<sitebuilder::ExtractedTemplate, errors::Error> fetchAndExtractTemplateZip(
    cobracmd::Command& cmd, const std::string& templateID);

}  // namespace sellbox::app::site
