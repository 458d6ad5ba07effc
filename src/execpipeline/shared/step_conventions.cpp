// Conventions every pipeline step shares: typed reads of step parameters, the output member of the flow state,
// halts that leave a pending fix, bounded reads of external input files, extension sets, and URL probes,
// downloads and sleeps. Probes, downloads, sleeps and the proxy check are replaceable routines made on first use.
#include "execpipeline/shared/step_conventions.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/reasons.hpp"
#include "execpipeline/shared/replaceable.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "transport/download.hpp"
#include "transport/http.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

// Writes the fewest digits that read back as the same double. Zero and magnitudes from 1e-4 up to,
// but not including, 1e6 take the fixed form, the rest the exponent form: 250000.5 stays as it is,
// 1500000 becomes 1.5e+06 and 0.00002 becomes 2e-05.
std::string shortestFloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-4 || a >= 1e6)) {
    // Shortest digits in exponent form, the exponent of two digits at least.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    char sign = '+';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      sign = exp[0];
      exp.erase(0, 1);
    }
    if (exp.size() < 2) exp.insert(0, 2 - exp.size(), '0');
    return mant + "e" + sign + exp;
  }
  // Values here are below 1e6 and not tiny, so the fixed form stays short and fits the buffer.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// An explicit null counts as missing, so the typed readers below give their fallback for both. The
// pointer refers into params and lasts as long as that value is left unchanged.
const Json* paramMember(const ir::JSONValue& params, std::string_view key) {
  if (!params.has_value() || !params->is_object()) return nullptr;
  auto it = params->find(std::string(key));
  if (it == params->end() || it->is_null()) return nullptr;
  return &*it;
}

void setOutput(FlowState& state, Json object) { state.Set(kOutputKey, std::move(object)); }

}  // namespace

// A missing member or one of another type gives a shared empty object, so callers can chain
// lookups without checks. Otherwise the reference points into value, which must outlive it.
const Json& objectMember(const Json& value, std::string_view key) {
  static const Json empty = Json::object();
  const Json* member = jsonstrict::Member(value, key);
  return member != nullptr && member->is_object() ? *member : empty;
}

// The list counterpart of objectMember: a loop over the result simply runs zero times when there
// is no list.
const Json& listMember(const Json& value, std::string_view key) {
  static const Json empty = Json::array();
  const Json* member = jsonstrict::Member(value, key);
  return member != nullptr && member->is_array() ? *member : empty;
}

// Renders a value as unquoted text for messages and parameters: {"b":[1,true],"a":null} becomes
// map[a:<nil> b:[1 true]]. Strings carry no quotes, so the string "1" and the number 1 look alike
// and the text cannot be parsed back.
std::string plainValueText(const Json& value, NumberForm numbers) {
  // Tested before the switch, and numbers is passed down the recursion, so numbers inside lists
  // and objects keep their written form too.
  if (numbers == NumberForm::Written && jsonstrict::IsNumber(value)) return jsonstrict::NumberText(value);
  switch (value.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return shortestFloatText(value.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const Json& v : value) {
        if (!first) out += ' ';
        first = false;
        out += plainValueText(v, numbers);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // Sorted keys make the text independent of the order in which the members were written.
      for (const std::string& k : jsonstrict::SortedKeys(value)) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + plainValueText(value.at(k), numbers);
      }
      return out + "]";
    }
    // Reached by exact number literals, which are held in a type that has no case above.
    default:
      // Exact decimal literals.
      if (jsonstrict::IsNumberLiteral(value)) return jsonstrict::NumberText(value);
      return jsonstrict::Encode(value);
  }
}

// Number is the last resort rather than a test, so exact literals that are not one of the
// library's number types get that label too.
std::string valueKindLabel(const Json& value) {
  if (value.is_null()) return "<nil>";
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "number";
}

// Blank text counts as missing. A value that is not a string is rendered first, so false gives
// "false" and an empty list gives "[]", not the fallback.
std::string stringParam(const ir::JSONValue& params, std::string_view key, std::string_view fallback) {
  const Json* v = paramMember(params, key);
  if (v == nullptr) return std::string(fallback);
  // The trimmed text is copied within this statement, while the temporary it was taken from is
  // still alive.
  std::string text(strutil::TrimSpace(plainValueText(*v)));
  return text.empty() ? std::string(fallback) : text;
}

// Reads integers, floats and strings that begin with a number; other kinds and values outside the
// 64-bit range give the fallback. Fractions are dropped toward zero, so 3.9 gives 3 and -3.9 gives
// -3. In a string, whatever follows the digits is ignored: " -12px" gives -12 and "12.7" gives 12.
std::int64_t intParam(const ir::JSONValue& params, std::string_view key, std::int64_t fallback) {
  const Json* v = paramMember(params, key);
  if (v == nullptr) return fallback;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      // Larger unsigned values would turn negative in the cast.
      return u > static_cast<std::uint64_t>(INT64_MAX) ? fallback : static_cast<std::int64_t>(u);
    }
    return v->get<std::int64_t>();
  }
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // The bounds are 2^63 and -2^63 as doubles. The upper one is already too large for int64 and
    // is excluded, while the lower one fits; casting a value outside them would be undefined.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return fallback;
    return static_cast<std::int64_t>(d);
  }
  if (v->is_string()) {
    std::string_view s = strutil::TrimSpace(v->get_ref<const std::string&>());
    std::size_t i = 0;
    bool negative = false;
    // At most one sign is taken, so "--5" has no digits at start and gives the fallback.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return fallback;
    std::uint64_t magnitude = 0;
    // Digits are read without their sign as an unsigned value; a number too long even for that
    // sets ec and gives the fallback.
    auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + i, magnitude);
    if (ec != std::errc()) return fallback;
    if (negative) {
      // The negative range reaches one further than the positive one, so -9223372036854775808 is
      // accepted. Subtracting from zero in unsigned arithmetic avoids signed overflow: for 5 it
      // gives 2^64 - 5, which converts to -5.
      if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return fallback;
      return static_cast<std::int64_t>(0 - magnitude);
    }
    return magnitude > static_cast<std::uint64_t>(INT64_MAX) ? fallback : static_cast<std::int64_t>(magnitude);
  }
  return fallback;
}

// Takes real booleans and a few words in any letter case. The string "1" is true, but the number 1
// is neither kind and gives the fallback, as does an unknown word.
bool boolParam(const ir::JSONValue& params, std::string_view key, bool fallback) {
  const Json* v = paramMember(params, key);
  if (v == nullptr) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  if (!v->is_string()) return fallback;
  std::string s = strutil::Lower(strutil::TrimSpace(v->get_ref<const std::string&>()));
  if (s == "1" || s == "y" || s == "on" || s == "yes" || s == "true") return true;
  if (s == "0" || s == "n" || s == "no" || s == "off" || s == "false") return false;
  return fallback;
}

// Writes the output object and then returns the halt error, which the step must pass on for the
// flow to stop. The output tells the user what to fix; the error itself carries none of it.
errors::Error haltPendingFix(FlowState& state, std::string_view message, std::string_view nextStep,
                             const Json* details) {
  Json out = {{"status", "pending_fix"}, {"ready", false}, {"message", message}, {"next_step", nextStep}};
  if (details != nullptr && !details->is_null()) out["details"] = *details;
  // Read from the state as work_dir but written as workDir; the member is left out when the state
  // has no directory.
  if (std::string wd = state.GetString("work_dir"); !wd.empty()) out["workDir"] = wd;
  setOutput(state, std::move(out));
  return ErrFlowHalted();
}

// Like haltPendingFix, but for something that is not there yet: the output suggests another
// attempt after 2000 ms and lists what is missing, if anything was named.
errors::Error haltPending(FlowState& state, std::string_view message, std::string_view nextStep,
                          const std::vector<std::string>& missing) {
  Json out = {{"status", "pending_dependency"},
              {"ready", false},
              {"message", message},
              {"next_step", nextStep},
              {"retry_after_ms", 2000}};
  if (!missing.empty()) out["missing"] = missing;
  if (std::string wd = state.GetString("work_dir"); !wd.empty()) out["workDir"] = wd;
  setOutput(state, std::move(out));
  return ErrFlowHalted();
}

// Waits for a file that may appear late. It looks before it checks the time, so even a zero wait
// gives one look, and the last sleep is followed by another. With a limit of 250 ms the looks
// would come at 0, 100, 200 and 300. Time is counted in sleeps, not by a clock.
std::expected<void, errors::Error> awaitStepInputFile(const ctx::Context& context, const std::string& path,
                                                     std::string message, std::string hint) {
  constexpr std::chrono::milliseconds kPoll{100};
  for (std::chrono::milliseconds waited{0};; waited += kPoll) {
    struct stat st{};
    // lstat accepts a link whose target is missing. Errors other than ENOENT also end the wait
    // with success, which leaves them for the later read to report.
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return {};
    if (waited >= kLateInputFileWait) break;
    // Goes through the replaceable slot, so a cancelled context ends the wait with the error of
    // the sleep instead of the missing-file message.
    if (auto slept = sleepWithContext()(context, kPoll); !slept) return std::unexpected(slept.error());
  }
  return std::unexpected(errors::NewValidation(
      std::move(message), {errors::WithReason(reasons::kMissingRequiredFile), errors::WithHint(std::move(hint))}));
}

// Puts the step's own hint on a refusal while message, reason and subreason stay the same, so
// matching on the reason still works. The first error is kept as the cause; one without structure
// is returned as it came.
errors::Error inputFileRefusal(const errors::Error& refusal, std::string_view hint) {
  const errors::Structured* s = refusal.Find();
  if (s == nullptr) return refusal;
  return errors::NewValidation(s->Message, {errors::WithReason(s->Reason), errors::WithSubreason(errors::WrittenSubreason(*s)),
                                            errors::WithHint(std::string(hint)), errors::WithCause(refusal)});
}

// Converts the bytes of a user's file to UTF-8. The path is used for the error text alone; nothing
// is read here.
std::expected<std::string, errors::Error> normalizeExternalBytes(std::string_view bytes, std::string_view path) {
  auto decoded = textencoding::DecodeJSONToUTF8(bytes, textencoding::PlatformJSONDecodeOptions());
  if (!decoded) {
    return std::unexpected(errors::Wrap(
        fmt::format("文件编码无法识别 ({}): {}; 请用 UTF-8 重新保存", path, decoded.error().Text()), decoded.error()));
  }
  return std::move(*decoded);
}

// Reads, converts to UTF-8 and parses, in that order, and each failure names the path. With
// ownState set, the reader is also told to refuse links.
std::expected<Json, errors::Error> decodeExternalJSONFile(const std::string& path, bool ownState) {
  // Through the bounded reader: a pipe, a device or an endless file named
  // here (a flag, a list file, a manifest in a work directory) is refused
  // before a byte is read, with its named reason kept under our wording.
  auto raw = pathutils::ReadInputFile(path, {.bound = pathutils::kJSONInput, .refuseLinks = ownState});
  if (!raw) {
    return std::unexpected(
        errors::Wrap(fmt::format("读取文件失败 ({}): {}", path, pathutils::InputFailureText(raw.error())), raw.error()));
  }
  auto text = normalizeExternalBytes(*raw, path);
  if (!text) return std::unexpected(text.error());
  jsonstrict::DecodeOptions options;
  // Exact mode keeps long ids and decimals as written instead of rounding them to a double.
  options.numbers = jsonstrict::NumberMode::Exact;
  auto value = jsonstrict::Decode(*text, options);
  if (!value) {
    const auto& e = value.error();
    // Content after a complete value, such as {"a":1}{"a":1}, gets its own message, since it hints
    // at an interrupted or repeated write rather than a typing error.
    if (e.kind == jsonstrict::DecodeErrorKind::MultipleValues || e.kind == jsonstrict::DecodeErrorKind::Trailing) {
      return std::unexpected(errors::New(fmt::format(
          "JSON 解析失败 ({}): 文件在第一个 JSON 值之后还有多余内容, 可能是写入中断或重复追写导致的损坏", path)));
    }
    return std::unexpected(errors::New(fmt::format("JSON 解析失败 ({}): {}", path, e.message)));
  }
  return std::move(*value);
}

// Works on the text of the path, so the file need not exist and links are not resolved. In
// directory /w, "a/../b/" gives "/w/b"; the root keeps its single slash. Nothing is returned when
// no absolute path can be formed.
std::optional<std::string> absoluteCleanPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The result includes the dot: "a.tar.GZ" gives ".gz", and a name without a dot gives an empty
// text.
std::string lowerExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
  // In "dir.v2/file" the last dot belongs to a directory, so there is no extension.
  if (ext.find_first_of("/\\") != std::string_view::npos) return {};
  return strutil::Lower(ext);
}

// Entries are lower case with their dot, the form lowerExtension returns; a raw ".JPG" would not
// be found.
const std::set<std::string, std::less<>>& imageExtensions() {
  static const std::set<std::string, std::less<>> s{".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".tiff", ".tif"};
  return s;
}

const std::set<std::string, std::less<>>& materialDocumentExtensions() {
  static const std::set<std::string, std::less<>> s{".xlsx", ".xls", ".docx",     ".txt", ".pptx",
                                                    ".ppt",  ".md",  ".markdown", ".pdf", ".json"};
  return s;
}

// Holds the same eight entries as imageExtensions but is a separate set, so a format added to one
// does not reach the other.
const std::set<std::string, std::less<>>& splitImageExtensions() {
  static const std::set<std::string, std::less<>> s{".jpg", ".jpeg", ".png", ".webp", ".gif", ".bmp", ".tiff", ".tif"};
  return s;
}

const std::set<std::string, std::less<>>& decorationPlans() {
  static const std::set<std::string, std::less<>> s{"premium", "standard", "none", "minimal"};
  return s;
}

const std::map<std::string, std::string, std::less<>>& fatalPublishErrorMessages() {
  static const std::map<std::string, std::string, std::less<>> m{
      {"PRE_SUB_POINT_FAILED", "用户点豆不足或者营商宝盒权限异常，请停止发品"}};
  return m;
}

// The status travels as typed data, so callers can tell an HTTP refusal from a transport failure
// without parsing the text.
errors::Error newMaterialDownloadHTTPError(int status) {
  return errors::Typed(fmt::format("HTTP {}", status), MaterialDownloadHTTPError{status});
}

// One client serves the probes and downloads of this process. It is made on the first call, and
// the language makes that step happen once even when threads race.
transport::HTTPClient& materialHTTPClient() {
  static const std::shared_ptr<transport::HTTPClient> client = transport::NewCurlClient();
  return *client;
}

namespace {

// Takes the request by value, so the limits set here stay out of the caller's copy, which the
// probe may send again as a GET.
std::expected<int, errors::Error> drainStatus(const ctx::Context& context, transport::HTTPRequest req) {
  // The probe needs only the status; a body is read and dropped, never kept.
  req.max_response_bytes = 1;
  req.truncate_response = true;
  auto resp = materialHTTPClient().Do(context, req);
  if (!resp) return std::unexpected(resp.error());
  return resp->status;
}

}  // namespace

// Has three outcomes: true for 200 to 399, false for 400 to 499, and an error for anything else. A
// 404 therefore means the URL is bad, while a 503 or a failed connection leaves the question open,
// and callers must not read the error as false.
std::expected<bool, errors::Error> probeURLReachableDefault(const ctx::Context& context, const std::string& url) {
  transport::HTTPRequest req;
  req.method = "HEAD";
  req.url = url;
  req.timeout = std::chrono::seconds(5);
  auto status = drainStatus(context, req);
  if (!status) return std::unexpected(status.error());
  // These two statuses can mean that the server does not support HEAD, so the URL is asked again
  // with a GET for its first byte. The second status decides: another 405 gives false, another 501
  // an error.
  if (*status == 405 || *status == 501) {
    req.method = "GET";
    req.headers = {{"Range", "bytes=0-0"}};
    status = drainStatus(context, req);
    if (!status) return std::unexpected(status.error());
  }
  if (*status >= 200 && *status <= 399) return true;
  if (*status >= 400 && *status <= 499) return false;
  return std::unexpected(errors::New(fmt::format("HTTP {}", *status)));
}

std::expected<std::string, errors::Error> downloadURLBytesDefault(const ctx::Context& context, const std::string& url) {
  return downloadURLBytesCapped(context, url, kMaterialDownloadMaxBytes);
}

// Both the size cap and the 60-second deadline apply to the download. A status outside 200 to 299
// turns into the typed HTTP error and its body is dropped, so an error page is not taken for
// material.
std::expected<std::string, errors::Error> downloadURLBytesCapped(const ctx::Context& context, const std::string& url,
                                                                std::size_t maxBytes) {
  transport::HTTPRequest req;
  req.url = url;
  req.headers = {{"User-Agent", "sellbox-product-publish/1.0"}};
  auto resp = transport::Download(materialHTTPClient(), context, req, maxBytes,
                                  transport::DownloadDeadline(std::chrono::seconds(60)));
  if (!resp) return std::unexpected(resp.error());
  if (resp->status < 200 || resp->status > 299) return std::unexpected(newMaterialDownloadHTTPError(resp->status));
  return std::move(resp->body);
}

std::expected<void, errors::Error> sleepWithContextDefault(const ctx::Context& context,
                                                           std::chrono::milliseconds duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = context.StopToken();
  // The predicate is always false, so the wait ends when the time is up or the token is stopped,
  // not on a stray wake-up. The comma discards its result and the token alone decides; a context
  // cancelled beforehand fails at once, even for a zero duration.
  if (cv.wait_for(lock, token, duration, [] { return false; }), token.stop_requested()) {
    return std::unexpected(errors::WithCondition("context canceled", errors::Condition::Canceled));
  }
  return {};
}

// Drops the client and passes on its error. A failed construction is remembered, so once this
// check fails, repeating it in the same process gives the same error.
std::expected<void, errors::Error> checkProxyClientDefault() {
  auto client = getMCPProxyClient();
  if (!client) return std::unexpected(client.error());
  return {};
}

// Each accessor returns a reference to its slot, so assigning through it changes the routine for
// the whole process. The slot depends on the default routine as well as the type, so two slots of
// one type stay apart.
ProbeURLFunc& probeURLReachable() { return replaceableSlot<ProbeURLFunc, probeURLReachableDefault>(); }
DownloadURLFunc& downloadURLBytes() { return replaceableSlot<DownloadURLFunc, downloadURLBytesDefault>(); }
SleepFunc& sleepWithContext() { return replaceableSlot<SleepFunc, sleepWithContextDefault>(); }
CheckProxyFunc& checkProxyClient() { return replaceableSlot<CheckProxyFunc, checkProxyClientDefault>(); }

}  // namespace sellbox::execpipeline
