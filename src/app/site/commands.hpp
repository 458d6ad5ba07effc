// The site builder's commands below `ulvo storefront`: creating, extending,
// diagnosing, installing, building and previewing local site projects, and
// the publishing and page-version commands beside them.
#pragma once

#include <memory>

#include "cobracmd/fwd.hpp"

namespace sellbox::app::site {

using cobracmd::Command;

// Adds the seventeen site commands to the storefront group, in help order.
void injectSiteCommands(Command& storefront);

[[nodiscard]] std::unique_ptr<Command> newSiteCreateCommand();
[[nodiscard]] std::unique_ptr<Command> newSiteAddCommand();
[[nodiscard]] std::unique_ptr<Command> newSiteDoctorCommand();
[[nodiscard]] std::unique_ptr<Command> newSiteDetectCommand();
[[nodiscard]] std::unique_ptr<Command> newSiteManifestUpdateCommand();
[[nodiscard]] std::unique_ptr<Command> newSiteInstallCommand();
[[nodiscard]] std::unique_ptr<Command> newSiteBuildCommand();
[[nodiscard]] std::unique_ptr<Command> newSitePreviewStartCommand();
[[nodiscard]] std::unique_ptr<Command> newSitePreviewStopCommand();
[[nodiscard]] std::unique_ptr<Command> newSitePreviewLogsCommand();
[[nodiscard]] std::unique_ptr<Command> newSitePreviewStatusCommand();
[[nodiscard]] std::unique_ptr<Command> newSitePreviewRestartCommand();

// The publishing commands with their own constructors.
[[nodiscard]] std::unique_ptr<Command> newSitePublishCommand();
[[nodiscard]] std::unique_ptr<Command> newSiteVersionRetrieveCommand();

}  // namespace sellbox::app::site
