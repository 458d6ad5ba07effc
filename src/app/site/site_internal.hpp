// What the site family's files share among themselves.
#pragma once

#include <string_view>
#include <vector>
#include <string>

#include "cobracmd/command.hpp"

namespace sellbox::app::site {

// The pieces of a comma-separated list with surrounding blanks removed,
// blank pieces dropped; order and repetitions kept.
[[nodiscard]] std::vector<std::string> splitSiteList(std::string_view text);
// site-add's features: the pieces of --feature, then those of --features.
[[nodiscard]] std::vector<std::string> addFeatureList(std::string_view feature, std::string_view features);

// Run functions of the page commands that injectSiteCommands creates itself.
cobracmd::Result runGetCompanyID(cobracmd::Command& cmd, const cobracmd::Args& args);
cobracmd::Result runSitePageVersionList(cobracmd::Command& cmd, const cobracmd::Args& args);
cobracmd::Result runSiteRecoverablePages(cobracmd::Command& cmd, const cobracmd::Args& args);

}  // namespace sellbox::app::site
