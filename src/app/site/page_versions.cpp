// Published site pages that can be recovered, and the download and unpacking of a page's source archive. A page is
// recoverable when its newest version (by publish time) has a source zip address; the zip is fetched over http(s)
// only, with retries bounded by the invocation's time-out, and unpacked under the same limits as a template zip.
#include "app/site/page_versions.hpp"
#include "strutil/rfc3339.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "app/site/mcp_envelope.hpp"
#include "app/site/reasons.hpp"
#include "app/site/site_errors.hpp"
#include "errors/display.hpp"
#include "pathutils/pathutils.hpp"
#include "cli/tool_run.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "jsonstrict/json.hpp"
#include "sitebuilder/publish.hpp"
#include "strutil/strutil.hpp"
#include "transport/download.hpp"
#include "transport/http.hpp"

namespace sellbox::app::site {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kPageListTool = "ai_minisite_get_dezazazuz_page_list";

// Returns a pointer into the passed object, valid only while that object lives. A key that is
// there with the value null gives a pointer to that null; nullptr means no such key, or no object
// at all.
const Json* pvMember(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Counts an explicit null as absent, so that a search over several keys goes on to the next one
// instead of stopping at a null.
const Json* pvPresent(const Json& object, const char* key) {
  const Json* found = pvMember(object, key);
  return found != nullptr && !found->is_null() ? found : nullptr;
}

// A value in its plain text form: a string as it is, a number as its exact
// digits, a missing value or null as "<nil>".
std::string pvText(const Json* value) {
  if (value == nullptr || value->is_null()) return "<nil>";
  if (value->is_string()) return value->get<std::string>();
  // The digits are taken over without a detour through double, so a long page id such as
  // 1234567890123 is not turned into exponent form.
  if (jsonstrict::IsNumber(*value)) return jsonstrict::NumberText(*value);
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  return jsonstrict::Encode(*value);
}

// A string holding JSON replaced by what it holds; anything else as it is.
Json pvDecodedString(const Json& value) {
  // Text that does not decode comes back unchanged; the caller's own type check then turns it
  // down.
  if (!value.is_string()) return value;
  auto decoded = decodeAppJSONUseNumber(value.get_ref<const std::string&>());
  return decoded ? std::move(*decoded) : value;
}

// Needs a JSON object. The levels are tried from the innermost outwards, and one without the key
// is passed over, while one that has it ends the search even when its value is null:
// {"result":{"companyId":null},"companyId":2} gives nullopt, not 2.
std::optional<Json> pvCompanyIn(const Json& object) {
  const auto take = [](const Json& holder) -> std::optional<Json> {
    // at() would throw on a missing key, so take is called only after contains() has found it.
    const Json& id = holder.at("companyId");
    if (id.is_null()) return std::nullopt;
    return id;
  };
  if (const Json* data = pvMember(object, "data"); data != nullptr && data->is_object()) {
    if (const Json* result = pvMember(*data, "result"); result != nullptr && result->is_object() &&
                                                          result->contains("companyId")) {
      return take(*result);
    }
  }
  if (const Json* result = pvMember(object, "result");
      result != nullptr && result->is_object() && result->contains("companyId")) {
    return take(*result);
  }
  if (object.contains("companyId")) return take(object);
  return std::nullopt;
}

bool pvUnsupportedScheme(const std::string& url) {
  const std::string lower = strutil::Lower(std::string_view(url).substr(0, 8));
  return !lower.starts_with("http://") && !lower.starts_with("https://");
}

}  // namespace

std::optional<std::string> minisiteBusinessFailure(const Json& object) {
  return sitebuilder::MinisiteBusinessFailure(object);
}

std::optional<Json> extractCompanyID(const Json& value) {
  if (value.is_object()) return pvCompanyIn(value);
  if (value.is_string()) {
    // Text is decoded one level deep: if it holds another JSON string instead of an object, the
    // result is nullopt.
    auto decoded = decodeAppJSONUseNumber(value.get_ref<const std::string&>());
    if (decoded && decoded->is_object()) return pvCompanyIn(*decoded);
  }
  return std::nullopt;
}

// Two forms of number occur: a literal that keeps its decimal text, as decoded replies hold them,
// and a native JSON number. An ordinary string such as "7" is neither and gives nullopt.
std::optional<double> float64(const Json& value) {
  if (jsonstrict::IsNumberLiteral(value)) {
    const std::string text = jsonstrict::NumberText(value);
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The whole text must be consumed; a number followed by anything else is not accepted as its
    // leading part.
    if (end == text.c_str() || *end != '\0') return std::nullopt;
    return parsed;
  }
  if (value.is_number_integer() || value.is_number_float()) return value.get<double>();
  return std::nullopt;
}

namespace {
// A page list the command cannot read: the service's answer, not the user's input.
errors::Error pvInvalidReply(std::string text) {
  // Copied before the message is moved away below, since the same words serve as the error text
  // and as the upstream message.
  std::string shown = text;
  return errors::NewAPI(std::move(text), {errors::WithReason(reasons::kMcpInvalidResponse),
                                          errors::WithUpstreamMessage(std::move(shown)),
                                          errors::WithHint("Retry once; if the page list still cannot be read, report "
                                                           "the service's answer (site-page-version-list shows it).")});
}
}  // namespace

std::expected<std::vector<RecoverablePage>, errors::Error> filterRecoverablePages(const Json& reply) {
  if (!reply.is_object()) {
    return std::unexpected(pvInvalidReply(std::string("unexpected response format from ") + kPageListTool));
  }
  // Checked before the list is looked for: a refusal without a list would otherwise be reported as
  // an unreadable reply and hide the service's own message.
  if (auto failure = minisiteBusinessFailure(reply)) {
    // The upstream text is what the seller must act on; the frame shows it
    // beside the category label.
    return std::unexpected(sitebuilder::MinisiteBusinessFailureError(kPageListTool, *failure));
  }
  // The list is searched in the order data.pages, data.result, then pages, data and result at the
  // top level. Nulls are passed over.
  const Json* list = nullptr;
  if (const Json* data = pvPresent(reply, "data"); data != nullptr && data->is_object()) {
    list = pvPresent(*data, "pages");
    if (list == nullptr) list = pvPresent(*data, "result");
  }
  // The first value that is not null is taken, whatever its type. For {"data":{"pages":null}} the
  // search ends at the data object itself, which is no array and so becomes the invalid-reply
  // error.
  for (const char* key : {"pages", "data", "result"}) {
    if (list == nullptr) list = pvPresent(reply, key);
  }
  // The service may send the list as JSON text, hence the decoding. This copy owns everything that
  // versions, newest and zip point to below, so it has to outlive the loop.
  const Json items = list != nullptr ? pvDecodedString(*list) : Json();
  if (!items.is_array()) return std::unexpected(pvInvalidReply("page list data not found or not an array in response"));

  std::vector<RecoverablePage> pages;
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    const Json* versions = pvMember(item, "versions");
    if (versions == nullptr || !versions->is_array()) continue;
    // A null pointer, not a time of 0, marks that nothing is chosen yet. The first version object
    // is therefore taken even when its time is 0, missing or negative.
    const Json* newest = nullptr;
    double newestTime = 0;
    for (const Json& version : *versions) {
      if (!version.is_object()) continue;
      const Json* time = pvMember(version, "publishTime");
      const double at = time != nullptr ? float64(*time).value_or(0) : 0;
      // Of equal times the first stays.
      if (newest == nullptr || at > newestTime) {
        newest = &version;
        newestTime = at;
      }
    }
    // Still null when the versions array is empty or holds no objects.
    if (newest == nullptr) continue;
    const Json* zip = pvMember(*newest, "sourceZipObxUrl");
    // Only the newest version is asked for its archive; an older one is no substitute. With a zip
    // at time 100 and an empty address at time 200 the page is left out.
    if (zip == nullptr || !zip->is_string() || zip->get_ref<const std::string&>().empty()) continue;
    pages.push_back({pvText(pvMember(item, "pageId")), pvText(pvMember(item, "pageName")), newestTime,
                     zip->get<std::string>()});
  }
  return pages;
}

// A failed call is wrapped with the tool's name, whereas a call that succeeded with a refusal or
// an odd shape inside its envelope is judged by filterRecoverablePages.
std::expected<std::vector<RecoverablePage>, errors::Error> fetchAndFilterRecoverablePages() {
  auto answer =
      execpipeline::ReadThroughProxy(cli::CommandContext(), kPageListTool, Json{{"request", Json::object()}});
  if (!answer) return std::unexpected(toolCallError(std::string(kPageListTool) + " failed", answer.error()));
  return filterRecoverablePages(parseMCPEnvelope(*answer));
}

std::string formatRecoverablePagesTable(const std::vector<RecoverablePage>& pages) {
  std::string out = "| pageName | pageId | 修改时间 |\n| --- | --- | --- |\n";
  for (const RecoverablePage& page : pages) {
    // Whole milliseconds, then whole seconds rounded down (also before 1970).
    const auto ms = static_cast<long long>(std::trunc(page.PublishTime));
    // Integer division cuts towards zero, so a negative remainder needs one second less: -1500 ms
    // gives -1 with remainder -500, and then -2. A positive 1999 ms stays at 1.
    long long seconds = ms / 1000;
    if (ms % 1000 < 0) --seconds;
    const std::string when = strutil::FormatLocalTime(seconds, "%Y-%m-%d %H:%M:%S");
    out += fmt::format("| {} | {} | {} |\n", page.PageName, page.PageID, when);
  }
  return out;
}

namespace {

// The archive file of one attempt, emptied at its start; pieces are written
// as they arrive.
struct PvArchiveFile {
  int fd = -1;
  std::size_t written = 0;
  // Tells a local write failure from a network one, as the transport reports both merely as a
  // failed download.
  bool failed = false;
  // Opened without O_CREAT: the file must already exist. If the open fails, fd is negative and the
  // first put reports it.
  explicit PvArchiveFile(const std::string& path) : fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)) {}
  ~PvArchiveFile() {
    if (fd >= 0) ::close(fd);
  }
  // The result goes back to the client as the sink's answer; false asks it to stop sending.
  bool put(std::string_view piece) {
    if (fd < 0 || !pathutils::WriteAll(fd, piece)) {
      failed = true;
      return false;
    }
    written += piece.size();
    return true;
  }
};

// The start of what a refusing host sent, for the error.
std::string pvRefusalText(const std::string& path) {
  std::string text;
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    // At most one read of 2048 bytes. If the open or the read fails the text is empty, and the
    // HTTP status is still reported by the caller.
    text.resize(2048);
    const ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(fd);
  }
  return errors::QuoteUpstream(text, 500);
}

}  // namespace

// A connection error or any status but 200 leads to the next attempt. A failed local write, an
// archive over the cap and a cancellation end the loop at once, because a further attempt cannot
// help or is not wanted.
std::expected<std::size_t, errors::Error> downloadZipWithRetry(const std::string& address, int attempts,
                                                               std::ostream& log, transport::HTTPClient& http,
                                                               const SleepFunc& sleep, const std::string& file) {
  // Only web addresses are fetched; a file: or other scheme is no download.
  if (pvUnsupportedScheme(address)) {
    return std::unexpected(sitebuilder::SiteRefusal(
        reasons::kMcpInvalidResponse, "unsupported address " + strutil::Quote(address) + ": only http and https",
        "The page's source archive cannot be fetched; pick another page (site-recoverable-pages)."));
  }
  transport::HTTPRequest request;
  request.url = address;
  request.redirect_policy = [](const std::string& next,
                               const std::vector<std::string>& via) -> std::expected<void, errors::Error> {
    // Ten earlier addresses still pass; the eleventh entry ends the chain.
    if (via.size() > 10) return std::unexpected(errors::New("stopped after 10 redirects"));
    // The scheme is tested again on each hop, since an https address that passed the first test
    // may redirect to a file: one.
    if (pvUnsupportedScheme(next)) {
      return std::unexpected(errors::New("redirect to " + strutil::Quote(next) + " refused: only http and https"));
    }
    return {};
  };
  // The archive is bounded as its unpacking is, and all attempts together
  // by the invocation's time-out.
  const auto maxBytes = static_cast<std::size_t>(sourceZipLimits().maxTotalBytes);
  // Created once, outside the loop, so that pauses and transfers of all attempts draw on the same
  // time.
  const transport::DownloadDeadline deadline;
  errors::Error last;
  int made = 0;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      const std::chrono::seconds pause(attempt);
      // No sleep is begun that would use up the remaining time. Leaving here keeps made below
      // attempts, which selects the time-out wording at the end.
      if (deadline.Left() <= pause) break;
      // With 3 attempts this prints 1/2 before the second and 2/2 before the third, after which
      // the pauses are 2 and 3 seconds.
      log << fmt::format("[site-version-retrieve] retry {}/{}...\n", attempt - 1, attempts - 1) << std::flush;
      sleep(pause);
    }
    ++made;
    PvArchiveFile out(file);
    // The sink refers to this attempt's file object, which is gone when the iteration ends; it is
    // therefore set anew for each attempt and must not be called later.
    request.body_sink = [&out](std::string_view piece) { return out.put(piece); };
    auto reply = transport::Download(http, cli::CommandContext(), request, maxBytes, deadline);
    // Looked at before the reply: a sink that refuses a piece can also surface as a transport
    // error, and that would be retried although the disk is at fault.
    if (out.failed) {
      return std::unexpected(errors::New(fmt::format("write the archive to {}", file)));
    }
    if (!reply) {
      last = reply.error();
      if (errors::Is(last, errors::Condition::Canceled)) break;
      // An archive over the cap is as large on every attempt.
      if (const auto* net = errors::As<transport::NetError>(last); net != nullptr && net->op == transport::NetOp::kTooLarge) {
        return std::unexpected(sitebuilder::SiteRefusal(
            reasons::kSiteArchiveTooLarge,
            fmt::format("download refused: the source archive is larger than its cap of {} bytes", maxBytes),
            "This page version cannot be restored here; pick another page (site-recoverable-pages)."));
      }
      continue;
    }
    // A client that does not stream hands the body over whole.
    if (!reply->body.empty() && !out.put(reply->body)) {
      return std::unexpected(errors::New(fmt::format("write the archive to {}", file)));
    }
    if (reply->status == 200) return out.written;
    // The refusing host's body went through the same sink, so the file now holds its message
    // instead of an archive.
    last = errors::New(fmt::format("HTTP {}: {}", reply->status, pvRefusalText(file)));
  }
  // Passed on unwrapped, so that it is not reported as a transport failure of the archive's host.
  if (errors::Is(last, errors::Condition::Canceled)) return std::unexpected(last);
  const std::string text =
      made < attempts
          ? fmt::format("download failed within the time-out of {}s after {} of {} attempts: {}",
                        std::chrono::ceil<std::chrono::seconds>(transport::DownloadTimeout()).count(), made, attempts,
                        last.Text())
          : fmt::format("download failed after {} retries: {}", attempts, last.Text());
  return std::unexpected(errors::NewAPI(
      text, {errors::WithReason(reasons::kTransportError), errors::WithCause(last), errors::WithUpstreamMessage(text),
             errors::WithHint("The archive's host did not deliver it; retry later, or raise --timeout for a slow "
                              "host.")}));
}

// The defaults of TemplateZipLimits apply. maxTotalBytes also caps the download, so changing it
// moves both bounds.
sitebuilder::TemplateZipLimits sourceZipLimits() { return {}; }

namespace {

// Shared by checkSourceZip and extractZipBytesToDir, so that an archive is unpacked under the very
// options it was checked with.
sitebuilder::ZipExtractOptions sourceZipOptions() {
  sitebuilder::ZipExtractOptions options;
  options.limits = sourceZipLimits();
  options.label = "source zip";
  options.linksAsFiles = true;
  return options;
}

}  // namespace

std::expected<void, errors::Error> checkSourceZip(std::string_view bytes) {
  auto checked = sitebuilder::CheckZipArchive(bytes, sourceZipOptions());
  // A structured error already carries its own reason, such as the size refusal, and is handed on
  // untouched. Only a plain error is wrapped below.
  if (checked || checked.error().IsStructured()) return checked;
  // What came is no archive: the host's answer, not the caller's mistake.
  return std::unexpected(errors::NewAPI(
      "the downloaded source archive is not a ZIP archive: " + checked.error().Text(),
      {errors::WithReason(reasons::kMcpInvalidResponse), errors::WithCause(checked.error()),
       errors::WithHint("The archive's host answered something else than the archive; retry later, or pick another "
                        "page (site-recoverable-pages).")}));
}

// Does not run checkSourceZip itself; a caller that wants a refusal before the first file is
// written calls that first.
sitebuilder::ZipExtraction extractZipBytesToDir(std::string_view bytes, const std::string& destination) {
  return sitebuilder::ExtractZipToDir(bytes, destination, sourceZipOptions());
}

}  // namespace sellbox::app::site
