// The publishing and page-version commands. They are listed with the other
// site commands, but this build has no publishing pipeline behind them: each
// refuses before calling anything, so nothing is half published.
#include <fmt/format.h>

#include "app/site/commands.hpp"
#include "app/site/site_internal.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"

namespace sellbox::app::site {
namespace {

// Every command here ends in this error. The name goes into the message and the hint, and retrying
// is marked as useless since the same build would answer the same.
errors::Error sitePublishingUnavailable(const std::string& name) {
  const std::string text = fmt::format("{} is not available in this build of sellbox", name);
  return errors::NewInternal(
      text, {errors::WithReason("cli_unclassified_error"), errors::WithSubreason("site_publishing_unavailable"),
             errors::WithHint(text + "; nothing was sent. Build and preview the site locally with site-build and "
                                     "site-preview-start; publishing and page versions need a build that has them."),
             errors::WithRetryable(false)});
}

// Builds a command whose Run does nothing but return the refusal. The name is needed for Use and
// again by the lambda, which keeps its own copy because it runs long after this function has
// returned.
std::unique_ptr<Command> sitePublishingSlot(std::string name, std::string shortHelp) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = name;
  cmd->Short = std::move(shortHelp);
  // Any positional arguments are accepted, so the user gets the refusal and not a complaint about
  // usage.
  cmd->ArgsRule = cobracmd::ArbitraryArgs();
  cmd->Run = [name](Command&, const cobracmd::Args&) -> cobracmd::Result {
    return std::unexpected(sitePublishingUnavailable(name));
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newSitePublishCommand() {
  auto cmd = sitePublishingSlot("site-publish", "Build, upload and publish site page to Veltrix platform");
  // Help text only: Run stays the one set by sitePublishingSlot, so none of these steps is
  // started.
  cmd->Long =
      "Publish pipeline:\n"
      "  1. Build the project (vite build -> dist/index.html)\n"
      "  2. Upload the images of dist to MCP OBX (done by sellbox itself via CallMCPProxy)\n"
      "  3. Upload compiled HTML to MCP OBX\n"
      "  4. Call ai_minisite_dezazazuz_publish_page MCP tool\n"
      "\n"
      "  If --page-id is omitted, the content is published to a new page version.\n"
      "  If --page-id is provided, the content is published to that existing version.";
  struct publishFlags {
    std::string cwd, pageID, publishType;
  };
  auto v = std::make_shared<publishFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->cwd, "cwd", "", "", "Project directory (required)");
  f.StringVar(&v->pageID, "page-id", "", "", "Page ID to publish to (omit for new version)");
  f.StringVar(&v->publishType, "publish-type", "", "", "Publish type: desktop, wireless, or all (required)");
  return cmd;
}

// Also keeps the slot's refusing Run; nothing in it reaches downloadZipWithRetry or
// extractZipBytesToDir.
std::unique_ptr<Command> newSiteVersionRetrieveCommand() {
  auto cmd = sitePublishingSlot("site-version-retrieve", "Retrieve a page version source zip to local project");
  struct retrieveFlags {
    std::string pageID, outputDir;
  };
  auto v = std::make_shared<retrieveFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->pageID, "page-id", "", "", "Page ID to retrieve (required)");
  f.StringVar(&v->outputDir, "output-dir", "", "", "Output project directory (required)");
  return cmd;
}

// This and the two functions below are bare run functions, not built commands. They ignore their
// arguments and pass the command name as a literal, which has to be kept equal to the name the
// user types, as the error text shows it.
cobracmd::Result runGetCompanyID(Command&, const cobracmd::Args&) {
  return std::unexpected(sitePublishingUnavailable("get-company-id"));
}
cobracmd::Result runSitePageVersionList(Command&, const cobracmd::Args&) {
  return std::unexpected(sitePublishingUnavailable("site-page-version-list"));
}
// Does not call fetchAndFilterRecoverablePages, so no request goes out.
cobracmd::Result runSiteRecoverablePages(Command&, const cobracmd::Args&) {
  return std::unexpected(sitePublishingUnavailable("site-recoverable-pages"));
}

}  // namespace sellbox::app::site
