// Publishing a built site project as a page: build, upload each dist/assets image and rewrite its references, upload
// the page, then ask the service to publish it. Every upload and the publish are writes sent once under a claim: a
// folder claim per page slot and a request claim named by the page's bytes, never by the addresses a run got back,
// so a publish whose answer was lost stops the rerun before anything is uploaded again.
#include "sitebuilder/publish.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "errors/display.hpp"
#include "errors/rate_limit.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "executor/write_answer.hpp"
#include "ir/model.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/sha256.hpp"
#include "pathutils/pathutils.hpp"
#include "sitebuilder/compile_scaffold.hpp"
#include "sitebuilder/reasons.hpp"
#include "sitebuilder/util.hpp"
#include "strutil/base64.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "writeclaim/door.hpp"

namespace sellbox::sitebuilder {
namespace {

// The page's part of its claim's name: the id when it names a file as it
// is, else its digest (two ids a file name would make one stay two).
std::string sbpClaimStem(const std::string& pageId) {
  if (pageId.empty()) return "new";
  if (pageId.size() <= 100 && sanitizeFilename(pageId) == pageId) return pageId;
  return "h" + strutil::SHA256Hex(pageId).substr(0, 32);
}

using Json = nlohmann::ordered_json;
using SbpClock = std::chrono::steady_clock;

constexpr int kSbpShownChars = 500;

std::int64_t sbpMillisSince(SbpClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SbpClock::now() - start).count();
}

// Upstream or child text as quoted in a result: redacted, then cut.
std::string sbpCut(std::string_view text) { return errors::QuoteUpstream(text, kSbpShownChars); }

// From the last "." to the end; empty without a dot.
std::string sbpExtension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

bool sbpIsImageName(std::string_view name) {
  static constexpr std::string_view kImageExts[] = {".jpg", ".jpeg", ".png", ".webp", ".gif",
                                                    ".svg", ".avif", ".bmp", ".ico"};
  const auto ext = strutil::Lower(sbpExtension(name));
  return std::find(std::begin(kImageExts), std::end(kImageExts), ext) != std::end(kImageExts);
}


// A queue between threads: with capacity 0 a send waits until a receiver is
// waiting for it; otherwise until there is room. Waits end early when the
// given token is stopped.
template <class T>
class SbpChannel {
 public:
  explicit SbpChannel(std::size_t capacity) : capacity_(capacity) {}

  // False when the channel is closed or the token stopped first.
  bool Send(T value, std::stop_token token = {}) {
    std::unique_lock lock(mu_);
    const bool ready = cv_.wait(lock, token, [&] {
      if (closed_) return true;
      return capacity_ == 0 ? waiting_ > items_.size() : items_.size() < capacity_;
    });
    if (!ready || closed_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Nothing when the channel is closed and drained, or the token stopped.
  std::optional<T> Receive(std::stop_token token = {}) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, token, [&] { return !items_.empty() || closed_; });
    --waiting_;
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return value;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  std::size_t capacity_;
  std::size_t waiting_ = 0;
  bool closed_ = false;
};

struct SbpImageUploadResult {
  std::string relPath;
  std::string cdnURL;
  std::optional<errors::Error> err;
};

struct SbpReplacement {
  std::string localPath;
  std::string cdnURL;
};

// Names of dist/assets in name order with whether each is a directory;
// nothing (and no error) when the directory is missing.
struct SbpEntry {
  std::string name;
  bool isDir = false;
};
std::expected<std::vector<SbpEntry>, errors::Error> sbpListAssets(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<SbpEntry> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return entries;
    return std::unexpected(errors::WithErrno(fmt::format("read dist/assets: open {}: {}", dir, ec.message()), ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code typeEc;
    entries.push_back({it->path().filename().string(), it->symlink_status(typeEc).type() == fs::file_type::directory});
  }
  if (ec) return std::unexpected(errors::WithErrno(fmt::format("read dist/assets: readdir {}: {}", dir, ec.message()), ec));
  std::sort(entries.begin(), entries.end(), [](const SbpEntry& a, const SbpEntry& b) { return a.name < b.name; });
  return entries;
}

// The rewrite of every reference to an uploaded image in the page and in the
// scripts and style sheets beside it.
std::expected<void, errors::Error> sbpRewriteReferences(const std::string& distDir,
                                                        const std::vector<SbpEntry>& entries,
                                                        std::vector<SbpReplacement> replacements) {
  std::stable_sort(replacements.begin(), replacements.end(), [](const SbpReplacement& a, const SbpReplacement& b) {
    return a.localPath.size() > b.localPath.size();
  });
  std::vector<std::string> targets{"index.html"};
  for (const auto& e : entries) {
    const auto ext = strutil::Lower(sbpExtension(e.name));
    if (!e.isDir && (ext == ".js" || ext == ".css" || ext == ".mjs")) targets.push_back("assets/" + e.name);
  }
  for (const auto& rel : targets) {
    const auto path = pathutils::JoinPath(distDir, rel);
    auto text = pathutils::ReadFile(path);
    if (!text) continue;
    std::string current = std::move(*text);
    bool changed = false;
    for (const auto& r : replacements) {
      const std::string name(pathutils::SlashBase(r.localPath));
      std::vector<std::string> candidates{"../" + r.localPath, "./" + r.localPath, "/" + r.localPath, r.localPath};
      if (name != r.localPath) {
        candidates.push_back("../" + name);
        candidates.push_back("./" + name);
        candidates.push_back(name);
      }
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
      for (const auto& candidate : candidates) {
        auto [next, replaced] = replaceBoundedRef(current, candidate, r.cdnURL);
        if (replaced) {
          current = std::move(next);
          changed = true;
        }
      }
    }
    if (!changed) continue;
    if (auto w = WriteProjectFile(path, current); !w) {
      return std::unexpected(errors::Wrapf(fmt::format("rewrite {}", rel), w.error()));
    }
  }
  return {};
}

bool sbpIsBoundary(char c) {
  static constexpr std::string_view kBoundaries = "\t\n\r \"'(),;=`";
  return kBoundaries.find(c) != std::string_view::npos;
}

std::string sbpTrimTrailingBackslashes(std::string text) {
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return text;
}

// Not white space (as \s of the URL pattern), a quote or a backslash.
bool sbpURLChar(char c) {
  static constexpr std::string_view kStops = " \t\n\r\f\"'\\";
  return kStops.find(c) == std::string_view::npos;
}

// The first match of https?://[^\s"'\\]+ in the text, or empty.
std::string sbpFirstURL(std::string_view text) {
  for (std::size_t i = text.find("http"); i != std::string_view::npos; i = text.find("http", i + 1)) {
    for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
      if (text.substr(i, scheme.size()) != scheme) continue;
      std::size_t end = i + scheme.size();
      while (end < text.size() && sbpURLChar(text[end])) ++end;
      if (end > i + scheme.size()) return sbpTrimTrailingBackslashes(std::string(text.substr(i, end - i)));
    }
  }
  return {};
}

std::optional<Json> sbpDecodeObject(std::string_view text) {
  auto decoded = jsonstrict::Decode(text);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  return std::move(*decoded);
}

bool sbpIsTrue(const Json& object, const char* key) {
  const auto* v = jsonstrict::Member(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

const Json* sbpObjectMember(const Json& object, const char* key) {
  const auto* v = jsonstrict::Member(object, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

std::string sbpNonEmptyString(const Json& object, const char* key) {
  const auto* v = jsonstrict::Member(object, key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get<std::string>();
}

Json sbpObxArgs(std::string base64, const std::string& fileName) {
  Json args = Json::object();
  args["bucket_name"] = kObxBucketName;
  args["path_prefix"] = kObxPathPrefix;
  args["file_content"] = std::move(base64);
  args["filename"] = fileName;
  return args;
}

// A stop source that also stops when the caller's context does.
struct SbpDerivedContext {
  explicit SbpDerivedContext(const ctx::Context& parent)
      : parentToken(parent.StopToken()),
        context(parent.WithStopToken(source.get_token())),
        follow(parentToken, [this] { source.request_stop(); }) {}
  ~SbpDerivedContext() { source.request_stop(); }
  std::stop_token parentToken;
  std::stop_source source;
  ctx::Context context;
  std::stop_callback<std::function<void()>> follow;
};

}  // namespace

Json PublishResultJSON(const PublishResult& r) {
  Json out;
  out["ok"] = r.ok;
  if (!r.htmlObxUrl.empty()) out["htmlObxUrl"] = r.htmlObxUrl;
  if (!r.publishResultJSON.empty()) {
    // A reply of JSON null counts as no reply.
    auto decoded = jsonstrict::Decode(r.publishResultJSON);
    if (!decoded) {
      out["publishResult"] = r.publishResultJSON;
    } else if (!decoded->is_null()) {
      out["publishResult"] = std::move(*decoded);
    }
  }
  out["durationMs"] = r.durationMs;
  if (r.buildMs != 0) out["buildMs"] = r.buildMs;
  if (r.imageUploadMs != 0) out["imageUploadMs"] = r.imageUploadMs;
  if (r.uploadMs != 0) out["uploadMs"] = r.uploadMs;
  if (r.publishMs != 0) out["publishMs"] = r.publishMs;
  if (r.imagesUploaded != 0) out["imagesUploaded"] = r.imagesUploaded;
  if (!r.error.empty()) out["error"] = r.error;
  return out;
}

std::expected<int, errors::Error> uploadDistImagesWithUploader(const ctx::Context& context,
                                                               const std::string& projectDir,
                                                               const ImageUploadFunc& uploader) {
  const auto distDir = pathutils::JoinPath(projectDir, "dist");
  const auto assetsDir = pathutils::JoinPath(distDir, "assets");
  auto entries = sbpListAssets(assetsDir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> images;
  for (const auto& e : *entries) {
    if (!e.isDir && sbpIsImageName(e.name)) images.push_back(e.name);
  }
  std::sort(images.begin(), images.end());
  if (images.empty()) return 0;

  SbpDerivedContext derived(context);
  const std::stop_token stop = derived.source.get_token();
  const int workers = std::min<int>(static_cast<int>(images.size()), kMaxImageUploadWorkers);
  SbpChannel<std::string> jobs(0);
  SbpChannel<SbpImageUploadResult> results(static_cast<std::size_t>(workers));
  std::latch workersDone(workers);

  std::map<std::string, std::string> uploaded;  // relPath -> address
  std::vector<std::string> failures;
  {
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<std::size_t>(workers) + 2);
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        auto report = [&](std::string relPath, errors::Error err) {
          derived.source.request_stop();
          results.Send({std::move(relPath), {}, std::move(err)});
        };
        for (;;) {
          auto name = jobs.Receive(stop);
          if (!name || stop.stop_requested()) break;
          const std::string relPath = "assets/" + *name;
          auto bytes = pathutils::ReadFile(pathutils::JoinPath(assetsDir, *name));
          if (!bytes) {
            report(relPath, errors::Wrapf("read image", bytes.error()));
            break;
          }
          if (stop.stop_requested()) break;
          auto url = uploader(derived.context, cleanImageFileName(*name), *bytes);
          if (!url) {
            report(relPath, errors::Wrapf("upload image", url.error()));
            break;
          }
          if (url->empty()) {
            report(relPath, errors::New("no CDN URL extracted"));
            break;
          }
          results.Send({relPath, std::move(*url), std::nullopt});
        }
        workersDone.count_down();
      });
    }
    threads.emplace_back([&] {
      for (const auto& name : images) {
        if (!jobs.Send(name, stop)) break;
      }
      jobs.Close();
    });
    threads.emplace_back([&] {
      workersDone.wait();
      results.Close();
    });
    while (auto r = results.Receive()) {
      if (r->err) {
        failures.push_back(fmt::format("{}: {}", r->relPath, r->err->Text()));
      } else {
        uploaded[r->relPath] = r->cdnURL;
      }
    }
    derived.source.request_stop();
  }

  if (!failures.empty()) {
    std::sort(failures.begin(), failures.end());
    std::string joined;
    for (const auto& line : failures) joined += (joined.empty() ? "" : "; ") + line;
    return std::unexpected(errors::New("upload images: " + joined));
  }
  // Stopped from outside before every image was uploaded: nothing is
  // rewritten, as after a failure.
  if (derived.parentToken.stop_requested() && uploaded.size() < images.size()) {
    return std::unexpected(errors::WithCondition("upload images: context canceled", errors::Condition::Canceled));
  }
  if (uploaded.empty()) return 0;

  std::vector<SbpReplacement> replacements;
  for (const auto& [rel, url] : uploaded) replacements.push_back({rel, url});
  if (auto rw = sbpRewriteReferences(distDir, *entries, replacements); !rw) return std::unexpected(rw.error());
  for (const auto& [rel, url] : uploaded) {
    std::error_code ec;
    std::filesystem::remove(pathutils::JoinPath(distDir, rel), ec);
  }
  return static_cast<int>(uploaded.size());
}

namespace {

// Each upload stores its bytes under a new address: a write, sent once
// under its request's claim, settled as made only by a reply that gives
// the address.
std::expected<execpipeline::ClaimedReply, errors::Error> sbpUpload(const ctx::Context& context, std::string base64,
                                                                   const std::string& fileName) {
  return execpipeline::SendClaimedRequest(
      context, kObxUploadTool, sbpObxArgs(std::move(base64), fileName),
      execpipeline::ObjectUploadUnknown(fileName, "the same site-publish"),
      [](std::string_view reply) { return !extractURLFromProxyResponse(reply).empty(); });
}

}  // namespace

std::expected<ObxUpload, errors::Error> uploadImageToMcpObx(const ctx::Context& context, const std::string& fileName,
                                                            std::string_view bytes) {
  auto claimed = sbpUpload(context, strutil::Base64Encode(bytes), fileName);
  if (!claimed) return std::unexpected(claimed.error());
  if (!*claimed) return ObxUpload(std::unexpected(claimed->error()));
  return ObxUpload(extractURLFromProxyResponse(**claimed));
}

std::expected<ObxUpload, errors::Error> uploadHTMLToMcpObx(const ctx::Context& context, const std::string& base64Page,
                                                           const std::string& fileName) {
  auto claimed = sbpUpload(context, base64Page, fileName);
  if (!claimed) return std::unexpected(claimed.error());
  if (!*claimed) return ObxUpload(std::unexpected(errors::Wrapf("obx_upload_file failed", claimed->error())));
  auto url = extractURLFromProxyResponse(**claimed);
  if (url.empty()) return ObxUpload(std::unexpected(errors::New("no URL in OBX response: " + sbpCut(**claimed))));
  return ObxUpload(std::move(url));
}

Json publishPageArgs(const std::string& publishType, const std::string& pageId, const std::string& htmlURL) {
  Json request = Json::object();
  request["sourceFileObxPath"] = "";
  request["publishType"] = publishType;
  request["htmlData"] = htmlURL;
  if (!pageId.empty()) request["pageId"] = pageId;
  Json args = Json::object();
  args["request"] = std::move(request);
  return args;
}

namespace {

// What a page publish must leave: the page it published.
const executor::WriteContract kPagePublished{{"pageId"}};

ir::Tool sbpPublishTool() {
  ir::Tool tool;
  tool.RPCName = kPublishPageTool;
  return tool;
}

// What the folder claim of a page publish names as its target: the page's
// slot, so that another page or another publish type through it is told it
// is a different write (both are in the content, sbpPublishedPage).
std::string sbpPublishTarget(const std::string& pageId) {
  return fmt::format("{} pageId={}", kPublishPageTool, pageId.empty() ? "(new)" : pageId);
}

// What a publish puts onto its page, as it can be named before anything is
// sent: how it is published, the page as built (its image references still
// local), and each image of dist/assets by name and the digest of its bytes,
// so an image changed under the same name is another page. The addresses the
// uploads return stay out of it: each upload keeps the bytes under a new one.
std::expected<std::string, errors::Error> sbpPublishedPage(const std::string& projectDir,
                                                           const std::string& publishType, std::string_view page) {
  const auto assetsDir = pathutils::JoinPath(projectDir, "dist/assets");
  auto entries = sbpListAssets(assetsDir);
  if (!entries) return std::unexpected(entries.error());
  std::string named = fmt::format("publishType={}\n", publishType);
  named += page;
  for (const auto& e : *entries) {
    if (e.isDir || !sbpIsImageName(e.name)) continue;
    auto sum = strutil::SHA256OfFile(pathutils::JoinPath(assetsDir, e.name));
    if (!sum) {
      return std::unexpected(errors::FromErrno("read image", pathutils::JoinPath(assetsDir, e.name), sum.error()));
    }
    named += fmt::format("\nassets/{} {}", e.name, sum->hex);
  }
  return named;
}

// How a publish whose outcome is unknown is checked and let go once its
// request claim is known: both claims go before the page is sent again.
writeclaim::UnknownOutcome sbpUnknownUnder(writeclaim::UnknownOutcome unknown, const std::string& requestClaimPath,
                                           const std::string& claimPath) {
  unknown.Resend = fmt::format(
      "List the page versions (`sellbox ulvo storefront site-page-version-list`) to see whether it was published; "
      "publish again only after deleting {} (and {} where it stands).",
      requestClaimPath, claimPath);
  return unknown;
}

// The built page, dist/index.html: read before the image uploads (to name
// the page) and again after them (as they rewrote it). Empty is a build
// that made no page.
std::expected<std::string, errors::Error> sbpReadBuiltPage(const std::string& projectDir) {
  auto page = pathutils::ReadFile(pathutils::JoinPath(projectDir, "dist/index.html"));
  if (!page) return std::unexpected(errors::Wrapf("read dist/index.html", page.error()));
  if (page->empty()) {
    return std::unexpected(SiteRefusal(reasons::kSiteBuildFailed, "dist/index.html is empty",
                                       "Check that the project's build makes its page (site-build --cwd " +
                                           strutil::Quote(projectDir) + "), then retry."));
  }
  return std::move(*page);
}

}  // namespace

std::expected<PublishResult, errors::Error> RunPublish(const ctx::Context& context, const std::string& projectDir,
                                                       const std::string& pageId, const std::string& publishType) {
  const auto start = SbpClock::now();
  // Without a page id every publish makes a new version: one whose answer
  // was lost must not be made again by a rerun.
  const std::string claimPath =
      pathutils::JoinPath(projectDir, fmt::format(".site-publish-{}.claim", sbpClaimStem(pageId)));
  const writeclaim::UnknownOutcome unknown{
      "an earlier site publish",
      fmt::format("List the page versions (`sellbox ulvo storefront site-page-version-list`) to see whether it was "
                  "published; publish "
                  "again only after deleting {}.",
                  claimPath),
      "", "site_publish_outcome_unknown"};
  PublishResult result;
  auto finish = [&]() {
    result.durationMs = sbpMillisSince(start);
    return result;
  };

  // Another publish or build of this project waits here: each one reads
  // the dist/ its own build made, until the page is read.
  auto buildLock = LockProjectBuild(projectDir);
  if (!buildLock) {
    // The project folder cannot take the build's lock: a local fault, and
    // nothing was built or sent.
    return std::unexpected(
        writeclaim::StateUnwritableError(pathutils::JoinPath(projectDir, ".tarvo/build.lock"), buildLock.error()));
  }
  auto build = RunCompileBuild(context, projectDir);
  if (!build) return std::unexpected(errors::Wrapf("build failed", build.error()));
  result.buildMs = build->durationMs;
  if (!build->ok) {
    const auto& text = build->command.error.empty() ? build->command.stderrTail : build->command.error;
    result.error = "build failed: " + sbpCut(text);
    return finish();
  }

  // The page is named before its images are uploaded, which rewrites it
  // with the addresses they were given.
  auto built = sbpReadBuiltPage(projectDir);
  if (!built) return std::unexpected(built.error());
  auto published = sbpPublishedPage(projectDir, publishType, *built);
  if (!published) {
    result.error = "image upload failed: " + published.error().Text();
    return finish();
  }

  // The page's slot in the project folder, named by the page as built; the
  // request's own claim in the configuration folder, named by what the
  // service is asked to publish (the page, not the address this run uploaded
  // it to): the same page from a copy of the project, or another folder,
  // meets it. Either claim standing keeps the page from being sent again,
  // and an orphaned slot stops the rerun before anything is uploaded.
  writeclaim::Slot slot = writeclaim::SlotAt(claimPath, sbpPublishTarget(pageId), *published,
                                             writeclaim::AnswerName::Record);
  // The request is known once the uploads gave the page its address: the
  // slot notes it, so a rerun stopped by the slot names its claim.
  slot.NotesRequest = true;
  slot.RecordsFirst = true;
  slot.OnlyLaunchedWith = true;
  slot.UnknownUnder = [&](const std::string& requestClaimPath) {
    return sbpUnknownUnder(unknown, requestClaimPath, claimPath);
  };
  // Stood for until the uploads name the request.
  auto door = writeclaim::DoorOf(context, kPublishPageTool, publishPageArgs(publishType, pageId, ""),
                                 execpipeline::WorkflowRequestNamer());
  if (!door) return std::unexpected(door.error());
  door->Rules.Unknown = unknown;
  door->Made = "the site publish";
  door->Lost = "the site publish";

  // What stopped the run before the page was sent: its error, or a failure
  // said in the result (ok false).
  std::optional<errors::Error> stopped;
  bool failedInResult = false;
  int imagesUploaded = 0;
  std::optional<SbpClock::time_point> publishStart;
  slot.SendsNow = [&]() -> std::expected<writeclaim::Outgoing, errors::Error> {
    const auto inResult = [&](std::string text) -> std::expected<writeclaim::Outgoing, errors::Error> {
      result.error = std::move(text);
      failedInResult = true;
      return std::unexpected(errors::New(result.error));
    };
    const auto failed = [&](errors::Error err) -> std::expected<writeclaim::Outgoing, errors::Error> {
      stopped = err;
      return std::unexpected(std::move(err));
    };
    const auto imagesStart = SbpClock::now();
    // The claims' own answers, by image: an upload whose answer was lost
    // stops the run before the page is published.
    std::mutex claimedMu;
    std::map<std::string, errors::Error> claimErrors;
    auto images = uploadDistImagesWithUploader(
        context, projectDir,
        [&](const ctx::Context&, const std::string& name, std::string_view bytes) -> ObxUpload {
          // Sent with the run's own context: another image's failure stops
          // the images not yet sent, never one on its way, whose answer would
          // be lost.
          auto uploaded = uploadImageToMcpObx(context, name, bytes);
          if (!uploaded) {
            std::lock_guard lock(claimedMu);
            claimErrors.emplace(name, uploaded.error());
            return std::unexpected(uploaded.error());
          }
          return std::move(*uploaded);
        });
    result.imageUploadMs = sbpMillisSince(imagesStart);
    if (!claimErrors.empty()) return failed(claimErrors.begin()->second);
    if (!images) return inResult("image upload failed: " + images.error().Text());
    imagesUploaded = *images;

    auto page = sbpReadBuiltPage(projectDir);
    if (!page) return failed(page.error());
    buildLock->Release();

    const auto fileName = fmt::format("site_publish_{}_index.html", sanitizeFilename(pageId));
    const auto uploadStart = SbpClock::now();
    auto htmlUpload = uploadHTMLToMcpObx(context, strutil::Base64Encode(*page), fileName);
    result.uploadMs = sbpMillisSince(uploadStart);
    if (!htmlUpload) return failed(htmlUpload.error());
    const ObxUpload& htmlURL = *htmlUpload;
    if (!htmlURL) return inResult("OBX upload failed: " + htmlURL.error().Text());
    result.htmlObxUrl = *htmlURL;
    publishStart = SbpClock::now();
    auto request = writeclaim::DoorOf(context, kPublishPageTool, publishPageArgs(publishType, pageId, *htmlURL),
                                      execpipeline::WorkflowRequestNamer());
    if (!request) return failed(request.error());
    return std::move(request->Sends);
  };
  door->InSlot = std::move(slot);

  bool answered = false;
  door->Send = [&](writeclaim::SentUnderClaim ticket) {
    auto reply = execpipeline::SendClaimedWrite(context, std::move(ticket));
    answered = reply.has_value();
    return reply;
  };
  door->Read = [](const std::expected<std::string, errors::Error>& reply) {
    const executor::WriteAnswer read = executor::ReadWriteAnswer(reply, kPagePublished, {}, sbpPublishTool());
    writeclaim::Reading r;
    r.Error = read.Error;
    r.Words = read.Words;
    switch (read.Verdict) {
      case executor::WriteVerdict::Limited:
        // A limit published nothing: the run ends with it and its delay.
        r.Is = writeclaim::Verdict::Limited;
        return r;
      case executor::WriteVerdict::Refused:
        r.Is = writeclaim::Verdict::Refused;
        if (!reply) return r;
        // A refusal stated in the tool's answer made no page version: it is
        // the run's failure, in the service's words, and is not kept as the
        // page's last answer.
        {
          std::string words = read.Words;
          if (auto answer = jsonstrict::Decode(*reply); words.empty() && answer) {
            words = MinisiteBusinessFailure(*answer).value_or(read.Error.Text());
          }
          r.Error = MinisiteBusinessFailureError(kPublishPageTool, words);
        }
        r.Answer = *reply;
        return r;
      case executor::WriteVerdict::Unknown:
        // Sent, and the answer shows nothing (lost, empty, no page id): a
        // page version may have been made, so both claims stay and nothing
        // of the answer is kept as the page's.
        r.Is = writeclaim::Verdict::Unknown;
        return r;
      case executor::WriteVerdict::Made:
        break;
    }
    // The reply as the result shows it: its JSON with exact numbers, or its
    // text as a JSON string.
    auto decoded = jsonstrict::Decode(*reply);
    r.Is = writeclaim::Verdict::Made;
    r.Answer = jsonstrict::Encode(decoded ? *decoded : Json(*reply));
    r.Error = {};
    return r;
  };
  const writeclaim::Outcome done = writeclaim::Perform(context, *door);
  if (publishStart) result.publishMs = sbpMillisSince(*publishStart);
  if (failedInResult) return finish();
  if (stopped) return std::unexpected(*stopped);
  switch (done.What) {
    case writeclaim::Happened::Answered:
    case writeclaim::Happened::FoundDone:
      result.imagesUploaded = imagesUploaded;
      result.ok = true;
      result.publishResultJSON = done.Answer;
      return finish();
    case writeclaim::Happened::Refused:
      if (!answered) {
        // The call itself was refused: no page version, said in the result.
        result.error = "publish MCP failed: " + done.Why.Text();
        return finish();
      }
      return std::unexpected(done.Why);
    case writeclaim::Happened::Limited:
    case writeclaim::Happened::Unknown:
    case writeclaim::Happened::NotSent:
      break;
  }
  return std::unexpected(done.Why);
}

std::pair<std::string, bool> replaceBoundedRef(std::string_view text, std::string_view old,
                                               std::string_view replacement) {
  if (old.empty()) return {std::string(text), false};
  std::string out;
  bool changed = false;
  std::size_t pos = 0;     // scan position
  std::size_t copied = 0;  // text before this is in out
  for (;;) {
    const auto at = text.find(old, pos);
    if (at == std::string_view::npos) break;
    const auto end = at + old.size();
    const bool before = at == 0 || sbpIsBoundary(text[at - 1]);
    const bool after = end == text.size() || sbpIsBoundary(text[end]);
    if (before && after) {
      out.append(text.substr(copied, at - copied));
      out.append(replacement);
      copied = pos = end;
      changed = true;
    } else {
      pos = at + 1;
    }
  }
  out.append(text.substr(copied));
  return {std::move(out), changed};
}

std::string cleanImageFileName(std::string_view name) {
  std::string_view rest = name;
  std::string_view ext;
  if (auto dot = name.rfind('.');
      dot != std::string_view::npos && name.find_first_of("/\\", dot) == std::string_view::npos) {
    rest = name.substr(0, dot);
    ext = name.substr(dot);
  }
  if (auto dash = rest.rfind('-'); dash != std::string_view::npos && dash > 0) rest = rest.substr(0, dash);
  return std::string(rest) + std::string(ext);
}

std::string sanitizeFilename(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto rune = strutil::DecodeRune(text, pos);
    const char c = text[pos];
    const bool safe = rune.size == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                         c == '-' || c == '_');
    out.push_back(safe ? c : '_');
    pos += rune.size;
  }
  if (out.size() > 64) out.resize(64);
  return out;
}

std::string extractURLFromProxyResponse(std::string_view reply) {
  auto object = sbpDecodeObject(reply);
  if (!object) return sbpFirstURL(reply);
  if (mcpEnvelopeHasError(*object)) return {};
  if (const auto* inner = sbpObjectMember(*object, "result")) {
    if (auto url = extractURLFromToolResult(*inner); !url.empty()) return url;
  }
  if (auto url = extractURLFromGatewayEnvelope(*object); !url.empty()) return url;
  return extractURLFromToolResult(*object);
}

bool mcpEnvelopeHasError(const Json& object) {
  if (const auto* s = jsonstrict::Member(object, "success"); s != nullptr && s->is_boolean() && !s->get<bool>()) {
    return true;
  }
  if (sbpIsTrue(object, "isError")) return true;
  if (const auto* e = jsonstrict::Member(object, "error"); e != nullptr && !e->is_null()) return true;
  if (const auto* r = sbpObjectMember(object, "result"); r != nullptr && sbpIsTrue(*r, "isError")) return true;
  if (const auto* d = sbpObjectMember(object, "data"); d != nullptr && sbpIsTrue(*d, "isError")) return true;
  return false;
}

std::string extractURLFromGatewayEnvelope(const Json& object) {
  const auto* data = sbpObjectMember(object, "data");
  if (data == nullptr) return {};
  const auto* content = jsonstrict::Member(*data, "content");
  if (content == nullptr || !content->is_array()) return {};
  for (const auto& item : *content) {
    if (!item.is_object() || sbpNonEmptyString(item, "type") != "text") continue;
    const auto* text = jsonstrict::Member(item, "text");
    if (text == nullptr) continue;
    if (auto url = extractURLFromContentText(*text); !url.empty()) return url;
  }
  return {};
}

std::string extractURLFromToolResult(const Json& object) {
  if (const auto* content = jsonstrict::Member(object, "content"); content != nullptr && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      const auto* text = jsonstrict::Member(item, "text");
      if (text == nullptr) continue;
      if (auto url = extractURLFromContentText(*text); !url.empty()) return url;
    }
  }
  if (const auto* structured = sbpObjectMember(object, "structuredContent")) {
    if (auto url = extractURLFromStructuredContent(*structured); !url.empty()) return url;
  }
  return extractURLFromMap(object);
}

std::string extractURLFromContentText(const Json& value) {
  if (value.is_object()) return extractURLFromMap(value);
  if (!value.is_string()) return {};
  const auto& text = value.get_ref<const std::string&>();
  if (auto url = sbpFirstURL(text); !url.empty()) return url;
  if (auto object = sbpDecodeObject(text)) return extractURLFromMap(*object);
  return {};
}

std::string extractURLFromStructuredContent(const Json& object) {
  const auto* result = jsonstrict::Member(object, "result");
  if (result == nullptr) return {};
  std::optional<Json> decoded;
  const Json* inner = nullptr;
  if (result->is_object()) {
    inner = result;
  } else if (result->is_string()) {
    decoded = sbpDecodeObject(result->get_ref<const std::string&>());
    if (decoded) inner = &*decoded;
  }
  if (inner == nullptr) return {};
  if (auto url = extractURLFromMap(*inner); !url.empty()) return url;
  if (const auto* data = sbpObjectMember(*inner, "data")) return extractURLFromMap(*data);
  return {};
}

std::string extractURLFromMap(const Json& object) {
  if (!object.is_object()) return {};
  for (const char* key : {"url", "file_url", "object_url"}) {
    if (auto url = sbpNonEmptyString(object, key); !url.empty()) return sbpTrimTrailingBackslashes(std::move(url));
  }
  if (const auto* data = sbpObjectMember(object, "data")) {
    if (auto url = sbpNonEmptyString(*data, "url"); !url.empty()) return sbpTrimTrailingBackslashes(std::move(url));
  }
  return {};
}

std::optional<std::string> MinisiteBusinessFailure(const Json& object) {
  const auto failed = [](const Json& level) -> std::optional<std::string> {
    if (!level.is_object()) return std::nullopt;
    const auto ok = level.find("businessSuccess");
    if (ok == level.end() || !ok->is_boolean() || ok->get<bool>()) return std::nullopt;
    std::string message;
    if (const auto said = level.find("businessErrorMsg"); said != level.end() && !said->is_null()) {
      if (said->is_string()) {
        message = said->get<std::string>();
      } else if (jsonstrict::IsNumber(*said)) {
        message = jsonstrict::NumberText(*said);
      } else if (said->is_boolean()) {
        message = said->get<bool>() ? "true" : "false";
      } else {
        message = jsonstrict::Encode(*said);
      }
    }
    message = strutil::Trim(message);
    if (message.empty() || message == "<nil>") message = "上游返回 businessSuccess=false (未提供错误详情)";
    return message;
  };
  if (auto top = failed(object)) return top;
  if (object.is_object()) {
    if (const auto data = object.find("data"); data != object.end()) return failed(*data);
  }
  return std::nullopt;
}

errors::Error MinisiteBusinessFailureError(std::string_view tool, const std::string& message) {
  auto text = fmt::format("{} 业务失败: {}", tool, message);
  return errors::NewAPI(text, {errors::WithReason(reasons::kMcpUpstreamRejected), errors::WithRetryable(false),
                               errors::WithUpstreamMessage(text),
                               errors::WithHint("上游业务拒绝 (如登录过期/权限不足), 请按错误信息处理后重试; "
                                                "该错误重试无效, 需先修复上游状态")});
}

}  // namespace sellbox::sitebuilder
