// The page-version commands: the seller's company id, the storefront's
// pages and versions, the pages that can be restored, and the restoring of
// one into a new local project.
#include <sys/stat.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>

#include "app/frame/output/json_envelope.hpp"
#include "app/site/commands.hpp"
#include "app/site/flags.hpp"
#include "app/site/mcp_envelope.hpp"
#include "app/site/page_versions.hpp"
#include "app/site/site_errors.hpp"
#include "app/site/site_internal.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "pathutils/pathutils.hpp"
#include "sitebuilder/manifest.hpp"
#include "strutil/sha256.hpp"
#include "transport/http.hpp"
#include "validate/path.hpp"

namespace sellbox::app::site {
namespace {

using Json = nlohmann::ordered_json;
namespace sb = sellbox::sitebuilder;

// Plain failures carry their text as the hint; structured ones pass.
cobracmd::Result pvcFail(const errors::Error& err) { return std::unexpected(siteCommandError(err)); }

// A pause that a cancelled invocation cuts short.
void pvcSleep(std::chrono::seconds pause) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, cli::CommandContext().StopToken(), pause, [] { return false; });
}

// The origin a restored project records: its code is remote, so installs
// run with lifecycle scripts off until the seller confirms them.
sb::RemoteOrigin pvcOrigin(const recoverablePage& page, const std::string& archive) {
  return sb::RemoteOrigin{"page-version", page.PageID, strutil::SHA256Hex(archive)};
}

}  // namespace

cobracmd::Result runGetCompanyID(Command& cmd, const cobracmd::Args&) {
  const char* gateway = std::getenv("TARVO_LOCAL_GATEWAY_URL");
  const char* token = std::getenv("TARVO_GATEWAY_TOKEN");
  cmd.ErrOrStderr() << "[get-company-id] calling tw_get_company_id...\n"
                    << "[get-company-id] TARVO_LOCAL_GATEWAY_URL=" << (gateway != nullptr ? gateway : "")
                    << " TARVO_GATEWAY_TOKEN_set=" << (token != nullptr && *token != '\0' ? "true" : "false") << "\n"
                    << std::flush;
  auto answer = execpipeline::CallMCPProxy()(cli::CommandContext(), "tw_get_company_id", Json::object());
  if (!answer) return pvcFail(siteWrapf("tw_get_company_id failed", answer.error()));
  auto id = extractCompanyID(parseMCPEnvelope(*answer));
  if (!id) return pvcFail(errors::New("companyId not found in response: " + *answer));
  return writeSuccessEnvelopeJSON(&cmd, Json{{"companyId", std::move(*id)}});
}

cobracmd::Result runSitePageVersionList(Command& cmd, const cobracmd::Args&) {
  auto answer = execpipeline::CallMCPProxy()(cli::CommandContext(), "tw_page_info_list", Json::object());
  if (!answer) return pvcFail(siteWrapf("tw_page_info_list failed", answer.error()));
  const Json reply = parseMCPEnvelope(*answer);
  auto printed = writeSuccessEnvelopeJSON(&cmd, reply);
  if (!printed) return std::unexpected(siteReportedFailure(printed.error(), reply));
  return printed;
}

cobracmd::Result runSiteRecoverablePages(Command& cmd, const cobracmd::Args&) {
  cmd.ErrOrStderr() << "[site-recoverable-pages] fetching page list...\n" << std::flush;
  auto pages = fetchAndFilterRecoverablePages();
  if (!pages) return pvcFail(pages.error());
  std::ostream& out = cmd.OutOrStdout();
  if (pages->empty()) {
    out << "No recoverable pages found. A page is recoverable when it has at least one version with a valid "
           "source zip URL.\n";
  } else {
    out << "Pages that can be recovered to local:\n" << formatRecoverablePagesTable(*pages) << "\n";
  }
  out.flush();
  return {};
}

std::unique_ptr<Command> newSiteVersionRetrieveCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "site-version-retrieve";
  cmd->Short = "Retrieve a page version source zip to local project";
  cmd->ArgsRule = cobracmd::ArbitraryArgs();
  struct retrieveFlags {
    std::string pageID, outputDir;
  };
  auto v = std::make_shared<retrieveFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->pageID, flagnames::kFlagPageId, "", "", "Page ID to retrieve (required)");
  f.StringVar(&v->outputDir, "output-dir", "", "", "Output project directory (required)");
  cmd->Run = [v](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    if (v->pageID.empty()) return std::unexpected(siteMissingFlag("--page-id", "Pass --page-id <id> (see site-page-version-list), then retry."));
    if (v->outputDir.empty()) return std::unexpected(siteMissingFlag("--output-dir", "Pass --output-dir <directory to write the version into>, then retry."));
    std::ostream& log = c.ErrOrStderr();
    log << "[site-version-retrieve] fetching page list...\n" << std::flush;
    auto pages = fetchAndFilterRecoverablePages();
    if (!pages) return pvcFail(pages.error());
    const recoverablePage* page = nullptr;
    for (const recoverablePage& candidate : *pages) {
      if (candidate.PageID == v->pageID) {
        page = &candidate;
        break;
      }
    }
    if (page == nullptr) {
      std::string text = fmt::format("page-id {} not found in recoverable pages.\n", v->pageID);
      text += pages->empty() ? "No recoverable pages found.\n"
                             : "Available recoverable pages:\n" + formatRecoverablePagesTable(*pages);
      return pvcFail(errors::New(text));
    }
    auto path = validate::SafeOutputPathForFlag(v->outputDir, "--output-dir");
    if (!path) return std::unexpected(path.error());
    // Anything at the path, a dangling link too, is someone's: never merge.
    struct stat st{};
    if (::lstat(path->c_str(), &st) == 0) {
      return pvcFail(errors::New(fmt::format(
          "output directory already exists: {} — please specify a new directory that does not yet exist", *path)));
    }
    if (auto made = pathutils::MkdirAll(*path, 0755); !made) {
      return pvcFail(errors::Wrapf("create output directory", made.error()));
    }
    log << fmt::format("[site-version-retrieve] downloading source zip for page {} ({})...\n", page->PageName,
                       page->PageID)
        << std::flush;
    static const std::shared_ptr<transport::HTTPClient> http = transport::NewCurlClient();
    auto archive = downloadZipWithRetry(page->SourceZipObxURL, 3, log, *http, pvcSleep);
    if (!archive) return pvcFail(errors::Wrapf("download source zip", archive.error()));
    log << fmt::format("[site-version-retrieve] downloaded {} bytes\n", archive->size()) << std::flush;
    const sb::ZipExtraction extracted = extractZipBytesToDir(*archive, *path);
    if (extracted.error) return pvcFail(errors::Wrapf("extract zip", *extracted.error));
    log << fmt::format("[site-version-retrieve] extracted {} files to {}\n", extracted.files, *path) << std::flush;
    const sb::RemoteOrigin origin = pvcOrigin(*page, *archive);
    Json manifest = nullptr;
    if (auto written = sb::WriteSiteManifest(*path, page->PageName, origin)) {
      manifest = sb::ManifestResultJSON(*written);
    } else {
      log << fmt::format("[site-version-retrieve] warning: failed to write {}: {}\n", sb::kSiteManifestFile,
                         written.error().Text())
          << std::flush;
    }
    Json data = Json::object();
    data["ok"] = true;
    data["pageId"] = page->PageID;
    data["pageName"] = page->PageName;
    data["outputPath"] = *path;
    data["filesExtracted"] = extracted.files;
    data["manifest"] = std::move(manifest);
    data["remoteOrigin"] = {{"kind", origin.kind}, {"id", origin.id}, {"sha256", origin.sha256}};
    return writeSuccessEnvelopeJSONWithMeta(&c, data, nullptr);
  };
  return cmd;
}

}  // namespace sellbox::app::site
