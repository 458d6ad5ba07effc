// The page-version commands: the seller's company id, the storefront's
// pages and versions, the pages that can be restored, and the restoring of
// one into a new local project.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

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
#include "app/site/reasons.hpp"
#include "app/site/site_errors.hpp"
#include "app/site/site_internal.hpp"
#include "errors/display.hpp"
#include "sitebuilder/reasons.hpp"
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
cobracmd::Result pvcFail(const errors::Error& err) { return std::unexpected(commandError(err)); }

// A pause that a cancelled invocation cuts short.
void pvcSleep(std::chrono::seconds pause) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, cli::CommandContext().StopToken(), pause, [] { return false; });
}

// The origin a restored project records: its code is remote, so installs
// run with lifecycle scripts off until the seller confirms them.
sb::RemoteOrigin pvcOrigin(const RecoverablePage& page, std::string_view archive) {
  return sb::RemoteOrigin{"page-version", page.PageID, strutil::SHA256Hex(archive)};
}

// The downloaded archive: a private file in the temporary directory,
// mapped for reading once complete, removed with this object.
class PvcArchive {
 public:
  static std::expected<PvcArchive, errors::Error> Create() {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "site-version-XXXXXX").string();
    if (ec) pattern = "/tmp/site-version-XXXXXX";
    PvcArchive a;
    a.fd_ = ::mkstemp(pattern.data());
    if (a.fd_ < 0) return std::unexpected(errors::FromErrno("create", pattern, errno));
    a.path = pattern;
    return a;
  }
  PvcArchive(PvcArchive&& o) noexcept
      : path(std::exchange(o.path, {})), fd_(std::exchange(o.fd_, -1)), map_(std::exchange(o.map_, nullptr)),
        size_(std::exchange(o.size_, 0)) {}
  PvcArchive& operator=(PvcArchive&&) = delete;
  ~PvcArchive() {
    if (map_ != nullptr) ::munmap(map_, size_);
    if (fd_ >= 0) ::close(fd_);
    if (!path.empty()) ::unlink(path.c_str());
  }
  // The archive's bytes, read from the file as they are used.
  std::expected<std::string_view, errors::Error> Map(std::size_t size) {
    if (size == 0) return std::string_view();
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (at == MAP_FAILED) return std::unexpected(errors::FromErrno("map", path, errno));
    map_ = at;
    size_ = size;
    return std::string_view(static_cast<const char*>(at), size);
  }
  std::string path;

 private:
  PvcArchive() = default;
  int fd_ = -1;
  void* map_ = nullptr;
  std::size_t size_ = 0;
};

// Makes `path` with its parents; the first directory that did not exist
// before, which holds everything this run made.
std::expected<std::string, errors::Error> pvcMakeOutputDir(const std::string& path) {
  std::filesystem::path top(path);
  std::error_code ec;
  for (std::filesystem::path up = top.parent_path(); !up.empty() && up != up.parent_path();
       up = up.parent_path()) {
    if (std::filesystem::exists(up, ec)) break;
    top = up;
  }
  if (auto made = pathutils::MkdirAll(path, 0755); !made) return std::unexpected(made.error());
  return top.string();
}

// Removes what pvcMakeOutputDir made, so the retry of a failed restore is
// not refused by its own leftovers.
void pvcRemoveMade(const std::string& top) {
  std::error_code ec;
  std::filesystem::remove_all(top, ec);
}

}  // namespace

cobracmd::Result runGetCompanyID(Command& cmd, const cobracmd::Args&) {
  const char* gateway = std::getenv("TARVO_LOCAL_GATEWAY_URL");
  const char* token = std::getenv("TARVO_GATEWAY_TOKEN");
  cmd.ErrOrStderr() << "[get-company-id] calling tw_get_company_id...\n"
                    << "[get-company-id] TARVO_LOCAL_GATEWAY_URL=" << (gateway != nullptr ? gateway : "")
                    << " TARVO_GATEWAY_TOKEN_set=" << (token != nullptr && *token != '\0' ? "true" : "false") << "\n"
                    << std::flush;
  auto answer = execpipeline::ReadThroughProxy(cli::CommandContext(), "tw_get_company_id", Json::object());
  if (!answer) return pvcFail(toolCallError("tw_get_company_id failed", answer.error()));
  auto id = extractCompanyID(parseMCPEnvelope(*answer));
  if (!id) {
    const std::string text = "companyId not found in response: " + errors::QuoteUpstream(*answer, 500);
    return pvcFail(errors::NewAPI(text, {errors::WithReason(reasons::kMcpInvalidResponse), errors::WithUpstreamMessage(text),
                                   errors::WithHint("Retry once; if the answer still holds no companyId, report it.")}));
  }
  return writeSuccessEnvelopeJSON(&cmd, Json{{"companyId", std::move(*id)}});
}

cobracmd::Result runSitePageVersionList(Command& cmd, const cobracmd::Args&) {
  auto answer = execpipeline::ReadThroughProxy(cli::CommandContext(), "tw_page_info_list", Json::object());
  if (!answer) return pvcFail(toolCallError("tw_page_info_list failed", answer.error()));
  const Json reply = parseMCPEnvelope(*answer);
  auto printed = writeSuccessEnvelopeJSON(&cmd, reply);
  if (!printed) return std::unexpected(reportedFailure(printed.error(), reply));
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
  auto cmd = cobracmd::NewCommand(
      "site-version-retrieve", "Retrieve a page version source zip to local project", {}, cobracmd::ArbitraryArgs());
  struct RetrieveFlags {
    std::string pageID, outputDir;
  };
  auto v = std::make_shared<RetrieveFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->pageID, flagnames::kFlagPageId, "", "", "Page ID to retrieve (required)");
  f.StringVar(&v->outputDir, "output-dir", "", "", "Output project directory (required)");
  cmd->Run = [v](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    if (v->pageID.empty()) return std::unexpected(missingFlag("--page-id", "Pass --page-id <id> (see site-page-version-list), then retry."));
    if (v->outputDir.empty()) return std::unexpected(missingFlag("--output-dir", "Pass --output-dir <directory to write the version into>, then retry."));
    // The target is checked before anything is fetched: anything at the
    // path, a dangling link too, is someone's and never merged into.
    auto path = validate::SafeOutputPathForFlag(v->outputDir, "--output-dir");
    if (!path) return std::unexpected(path.error());
    struct stat st{};
    if (::lstat(path->c_str(), &st) == 0) {
      return pvcFail(sb::SiteRefusal(
          reasons::kSiteTargetExists,
          fmt::format("output directory already exists: {} — please specify a new directory that does not yet exist",
                      *path),
          "Pass --output-dir a directory that does not exist yet, then retry."));
    }
    std::ostream& log = c.ErrOrStderr();
    log << "[site-version-retrieve] fetching page list...\n" << std::flush;
    auto pages = fetchAndFilterRecoverablePages();
    if (!pages) return pvcFail(pages.error());
    const RecoverablePage* page = nullptr;
    for (const RecoverablePage& candidate : *pages) {
      if (candidate.PageID == v->pageID) {
        page = &candidate;
        break;
      }
    }
    if (page == nullptr) {
      std::string text = fmt::format("page-id {} not found in recoverable pages.\n", v->pageID);
      text += pages->empty() ? "No recoverable pages found.\n"
                             : "Available recoverable pages:\n" + formatRecoverablePagesTable(*pages);
      return pvcFail(sb::SiteRefusal(reasons::kNotFound, std::move(text),
                                     "Pass --page-id one of the recoverable pages (site-recoverable-pages lists "
                                     "them), then retry."));
    }
    log << fmt::format("[site-version-retrieve] downloading source zip for page {} ({})...\n", page->PageName,
                       page->PageID)
        << std::flush;
    // The archive is fetched into a private temporary file and its central
    // directory checked before the output directory is made: a download
    // that fails, or an archive refused, leaves nothing at --output-dir, so
    // the same command runs again.
    auto archive = PvcArchive::Create();
    if (!archive) return pvcFail(archive.error());
    static const std::shared_ptr<transport::HTTPClient> http = transport::NewCurlClient();
    auto size = downloadZipWithRetry(page->SourceZipObxURL, 3, log, *http, pvcSleep, archive->path);
    if (!size) return pvcFail(wrapf("download source zip", size.error()));
    log << fmt::format("[site-version-retrieve] downloaded {} bytes\n", *size) << std::flush;
    auto bytes = archive->Map(*size);
    if (!bytes) return pvcFail(bytes.error());
    if (auto checked = checkSourceZip(*bytes); !checked) return pvcFail(wrapf("extract zip", checked.error()));
    auto made = pvcMakeOutputDir(*path);
    if (!made) return pvcFail(errors::Wrapf("create output directory", made.error()));
    const sb::ZipExtraction extracted = extractZipBytesToDir(*bytes, *path);
    if (extracted.error) {
      pvcRemoveMade(*made);
      return pvcFail(wrapf("extract zip", *extracted.error));
    }
    log << fmt::format("[site-version-retrieve] extracted {} files to {}\n", extracted.files, *path) << std::flush;
    const sb::RemoteOrigin origin = pvcOrigin(*page, *bytes);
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
