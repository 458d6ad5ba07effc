// site-publish: builds a local project into one page and publishes it as a
// storefront page; a failed step is told inside the printed result.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/frame/output/json_envelope.hpp"
#include "app/site/commands.hpp"
#include "app/site/flags.hpp"
#include "app/site/reasons.hpp"
#include "app/site/site_errors.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "cli/tool_run.hpp"
#include "sitebuilder/compile_scaffold.hpp"
#include "sitebuilder/publish.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::site {

namespace {

errors::Error publishStepFailure(const errors::Error& err, std::string_view step, const std::string& cwd) {
  const errors::Structured* found = err.Find();
  // The step that failed names a better next step than the envelope's
  // general one for a reported failure.
  if (found == nullptr || found->Reason != reasons::kCommandReportedFailure) return err;
  std::string hint;
  if (step.starts_with("build failed")) {
    hint = fmt::format("Fix what the build says (error), then retry; a missing module means running site-install "
                       "--cwd {} first.",
                       strutil::Quote(cwd));
  } else if (step.starts_with("image upload failed") || step.starts_with("OBX upload failed")) {
    hint = "The upload service refused or gave no address (error says which); retry the publish later.";
  } else {
    return err;
  }
  errors::Structured copy = *found;
  copy.Hint = std::move(hint);
  return errors::FromStructured(std::move(copy));
}

}  // namespace

std::unique_ptr<Command> newSitePublishCommand() {
  auto cmd = cobracmd::NewCommand(
      "site-publish", "Build, upload and publish site page to Veltrix platform",
      "Publish pipeline:\n"
      "  1. Build the project (vite build -> dist/index.html)\n"
      "  2. Upload the images of dist to MCP OBX (done by sellbox itself, each sent once under its claim)\n"
      "  3. Upload compiled HTML to MCP OBX\n"
      "  4. Call ai_minisite_dezazazuz_publish_page MCP tool\n"
      "\n"
      "  If --page-id is omitted, the content is published to a new page version.\n"
      "  If --page-id is provided, the content is published to that existing version.",
      cobracmd::ArbitraryArgs());
  struct PublishFlags {
    std::string cwd, pageID, publishType;
  };
  auto v = std::make_shared<PublishFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->cwd, flagnames::kFlagCwd, "", "", "Project directory (required)");
  f.StringVar(&v->pageID, flagnames::kFlagPageId, "", "", "Page ID to publish to (omit for new version)");
  f.StringVar(&v->publishType, "publish-type", "", "", "Publish type: desktop, wireless, or all (required)");
  cmd->Run = [v](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    if (v->cwd.empty()) return std::unexpected(missingFlag("--cwd", "Pass --cwd <site project directory>, then retry."));
    if (v->publishType.empty()) return std::unexpected(missingFlag("--publish-type", "Pass --publish-type <type>, then retry."));
    // What costs nothing is checked before the build, which takes a minute:
    // the project and the flags, then whether the desktop is attached.
    if (auto checked = checkProjectDir(v->cwd, DirNeed::Project); !checked) {
      return std::unexpected(checked.error());
    }
    if (v->publishType != "desktop" && v->publishType != "wireless" && v->publishType != "all") {
      return std::unexpected(sitebuilder::SiteRefusal(
          reasons::kInvalidParameterValue,
          fmt::format("--publish-type must be desktop, wireless or all, not {}", strutil::Quote(v->publishType)),
          "Pass --publish-type desktop, wireless or all, then retry."));
    }
    if (auto tool = sitebuilder::RequireCompileTool(v->cwd); !tool) return std::unexpected(tool.error());
    // The client the publish's calls use, made once: a missing desktop stops the run before the build.
    if (auto gateway = execpipeline::getMCPProxyClient(); !gateway) return std::unexpected(gateway.error());
    auto published = sitebuilder::RunPublish(cli::CommandContext(), v->cwd, v->pageID, v->publishType);
    if (!published) return std::unexpected(commandError(published.error()));
    // A failed step is told in the result, which is printed all the same,
    // with the step to take next by the step that failed.
    auto printed = writeSuccessEnvelopeJSONWithMeta(&c, sitebuilder::PublishResultJSON(*published), nullptr);
    if (!printed) return std::unexpected(publishStepFailure(printed.error(), published->error, v->cwd));
    return printed;
  };
  return cmd;
}

}  // namespace sellbox::app::site
