// Value readers, text cleaning, ids, failure classification and backoff of
// the RFQ workflows.
#include <fmt/format.h>
#include "strutil/rfc3339.hpp"
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <random>

#include "app/rfq/reasons.hpp"
#include "jsonstrict/values.hpp"
#include "strutil/numparse.hpp"
#include "app/rfq/shared.hpp"

#include "errors/rate_limit.hpp"
#include "ctx/context.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/html_escape.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::rfq {
namespace {

// A part made of digits is a status code: it matches only as a number of its
// own, never inside a port or an id ("127.0.0.1:14290" is no 429).
bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    // An empty part is not a number and would match any text through find, so the lists must not
    // hold one.
    const bool number = !p.empty() && p.find_first_not_of("0123456789") == std::string_view::npos;
    if (number ? strutil::ContainsNumber(text, p) : text.find(p) != std::string_view::npos) return true;
  }
  return false;
}


// Reads the whole text as a number and drops the fraction: "12.9" gives 12 and "1e3" gives 1000.
// Trailing characters, an empty text or a leading blank give nullopt, as from_chars skips no
// blanks.
std::optional<std::int64_t> parseTruncatedDouble(std::string_view text) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // from_chars also accepts "inf" and "nan", which is why a successful parse is still tested for
  // being finite.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() || !std::isfinite(d)) return std::nullopt;
  d = std::trunc(d);
  // The bound is 2^63. It is refused at the top, being one above the largest int64, but allowed at
  // the bottom, where -2^63 fits. Converting a double outside this range would be undefined
  // behaviour.
  if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// Same range rule as parseTruncatedDouble, but a value that does not fit becomes 0, which the
// caller cannot tell from a real zero.
std::int64_t doubleToInt(double d) {
  if (!std::isfinite(d)) return 0;
  d = std::trunc(d);
  if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return 0;
  return static_cast<std::int64_t>(d);
}

}  // namespace

// The pointer refers into the object, so it must not outlive it or a change that removes the
// member. A member holding JSON null gives a pointer to that null, not nullptr.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string textForm(const Json& value) { return jsonstrict::plainTextForm(value); }

// A missing value reads "<nil>" here, while anyString gives an empty text for it.
std::string textForm(const Json* value) { return value == nullptr ? std::string("<nil>") : textForm(*value); }

std::string anyString(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return std::string(strutil::TrimSpace(value.get_ref<const std::string&>()));
  return textForm(value);
}

std::string anyString(const Json* value) { return value == nullptr ? std::string() : anyString(*value); }

std::int64_t anyInt(const Json& value) {
  // nlohmann reports unsigned numbers as integers too, so they are excluded here and get their own
  // overflow test below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) return doubleToInt(value.get<double>());
  if (jsonstrict::IsNumberLiteral(value)) {
    const std::string text = jsonstrict::NumberText(value);
    // The integer parse comes first so that a large whole number need not pass through a double,
    // which is exact only up to 2^53. The double is the fallback for fractions and exponents.
    if (auto i = strutil::ParseInt64(text)) return *i;
    return parseTruncatedDouble(text).value_or(0);
  }
  // Strings end here as well: "12" in quotes gives 0, unlike in optionalInt.
  return 0;
}

std::int64_t anyInt(const Json* value) { return value == nullptr ? 0 : anyInt(*value); }

// The flag tells a real 0 from a member that is missing or unreadable. Numeric strings are
// accepted after trimming, so "12" gives 12 with true, while a boolean, null, array or object
// gives false.
std::pair<std::int64_t, bool> optionalInt(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr) return {0, false};
  if (v->is_number_integer()) return {anyInt(*v), true};
  if (v->is_number_float()) {
    if (!std::isfinite(v->get<double>())) return {0, false};
    return {doubleToInt(v->get<double>()), true};
  }
  std::string text;
  if (v->is_string()) {
    text = strutil::Trim(v->get_ref<const std::string&>());
    if (text.empty()) return {0, false};
  } else if (jsonstrict::IsNumberLiteral(*v)) {
    text = jsonstrict::NumberText(*v);
  } else {
    return {0, false};
  }
  // Whole numbers are taken exactly; only then is the text tried as a double, so "12.9" gives 12
  // and "x" falls through to false.
  if (auto i = strutil::ParseInt64(text)) return {*i, true};
  if (auto d = parseTruncatedDouble(text)) return {*d, true};
  return {0, false};
}

// Elements pass through anyString, so they are trimmed and numbers become text: [" a ", "", 5]
// gives "a" and "5". Order and duplicates are kept, and a value that is no array gives an empty
// list.
std::vector<std::string> filterEmptyStrings(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& e : value) {
    std::string text = anyString(e);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

bool anyBool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  // anyInt gives 0 for an unsigned value above the int64 maximum, so the second half looks at the
  // unsigned value itself; otherwise such a number would read as false.
  if (value.is_number_integer()) return anyInt(value) != 0 || (value.is_number_unsigned() && value.get<std::uint64_t>() != 0);
  if (value.is_number_float()) return value.get<double>() != 0;
  if (value.is_string()) {
    const std::string text = strutil::Lower(strutil::TrimSpace(value.get_ref<const std::string&>()));
    // These three words are the whole list after trimming and lowering: "on", "y" and "1.0" are
    // false.
    return text == "1" || text == "true" || text == "yes";
  }
  return false;
}

bool anyBool(const Json* value) { return value != nullptr && anyBool(*value); }

bool isValidURL(std::string_view raw) {
  const std::string_view text = strutil::TrimSpace(raw);
  if (text.empty()) return false;
  // Refuses links that still carry template marks, were shortened with "...", or contain a field
  // name in place of a value. The names are matched with their exact case.
  if (containsAny(text, {"{", "}", "<", ">", "`", "...", "rfqDetailUrl", "quoteUrl"})) return false;
  auto parsed = strutil::ParseURL(text);
  if (!parsed) return false;
  return (parsed->Scheme == "http" || parsed->Scheme == "https") && !parsed->Host.empty();
}

// --- texts ------------------------------------------------------------------

int mojibakeScore(std::string_view text) {
  // Counts characters that are typical of UTF-8 read in a single-byte encoding. "Ã©" scores 1 for
  // U+00C3, and the "é" it stands for scores 0. A genuine "â" scores 1 too, so a score is only a
  // hint, and repairs are kept only when they lower it.
  int score = 0;
  for (std::size_t i = 0; i < text.size();) {
    const strutil::Rune r = strutil::DecodeRune(text, i);
    // The step comes before the validity test, so an invalid byte is passed over without a score
    // and the loop still moves on.
    i += r.size;
    if (!r.valid) continue;
    const char32_t cp = r.cp;
    if (cp == strutil::kReplacementRune) {
      score += 2;
    } else if (cp == 0xC3 || cp == 0xC2 || cp == 0xE2 || cp == 0xC5 || cp == 0xC4) {
      score += 1;
    } else if (cp >= 0x80 && cp <= 0x9F) {
      score += 1;
    }
  }
  return score;
}

namespace {

// Each character's code taken as one byte; fails on a character above
// U+00FF (an invalid byte too) or bytes that are no valid UTF-8.
std::optional<std::string> decodeLatin1UTF8(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size();) {
    const strutil::Rune r = strutil::DecodeRune(text, i);
    i += r.size;
    if (!r.valid || r.cp > 0xFF) return std::nullopt;
    bytes += static_cast<char>(static_cast<unsigned char>(r.cp));
  }
  // The codes of "Ã©" are C3 and A9, which as bytes are a valid "é". A lone "é" gives the byte E9,
  // which is no valid UTF-8, so correctly read text is refused here.
  if (!strutil::ValidUTF8(bytes)) return std::nullopt;
  return bytes;
}

// Decodes each run of characters up to U+00FF on its own, so one character above that, such as a
// Chinese one, does not block the repair of the text around it.
std::pair<std::string, bool> decodeLatin1UTF8Spans(std::string_view text) {
  std::string out;
  bool replaced = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    while (i < text.size()) {
      const strutil::Rune r = strutil::DecodeRune(text, i);
      if (!r.valid || r.cp > 0xFF) break;
      i += r.size;
    }
    if (i > start) {
      const std::string_view span = text.substr(start, i - start);
      auto decoded = decodeLatin1UTF8(span);
      // Plain ASCII decodes to itself with an equal score, so it takes the other branch and does
      // not set replaced.
      if (decoded && mojibakeScore(*decoded) < mojibakeScore(span)) {
        out += *decoded;
        replaced = true;
      } else {
        out += span;
      }
    }
    // Handles the character that ended the run. Without this step the outer loop would stay at the
    // same position for ever.
    if (i < text.size()) {
      const strutil::Rune r = strutil::DecodeRune(text, i);
      if (r.valid) {
        out += text.substr(i, r.size);
      } else {
        // The replacement character scores 2 where the raw byte scored 0, so in repairMojibake's
        // comparison it counts against the rebuilt text.
        out += strutil::kReplacementUTF8;
      }
      i += r.size;
    }
  }
  return {out, replaced};
}

}  // namespace

std::string repairMojibake(std::string_view text) {
  // A score of 0 returns the text untouched. Without this exit the table's U+00A0 row would turn
  // every proper non-breaking space into a plain one.
  if (text.empty() || mojibakeScore(text) == 0) return std::string(text);
  // Must run before the span decoding, which would read U+00C2 U+00A2 as the bytes C2 A2 and make
  // a cent sign of it instead of a space.
  std::string current = replaceBulletMojibake(text);
  auto [rebuilt, replaced] = decodeLatin1UTF8Spans(current);
  if (replaced && mojibakeScore(rebuilt) < mojibakeScore(current)) current = std::move(rebuilt);
  // Catches what the spans cannot decode, such as sequences holding U+20AC, which lies above
  // U+00FF. Controls are removed only afterwards, because several rows contain U+0080 and its
  // neighbours and would no longer match.
  current = replaceMojibake(current);
  return removeC1Controls(current);
}

std::string cleanText(std::string_view text) {
  if (text.empty()) return {};
  // Tags go before entities are decoded, so an escaped "&lt;b&gt;" survives as the visible text
  // "<b>". Blanks are collapsed last, since the earlier steps put in spaces of their own.
  std::string out = replaceHTMLTags(text);
  out = strutil::HTMLUnescape(out);
  out = repairMojibake(out);
  out = collapseWhitespace(out);
  return std::string(strutil::TrimSpace(out));
}

// Returns 2*n hex digits cut from a SHA-256 of the wall and steady clock readings; no random
// generator takes part. The limit of 32 matches the 64 digits of the hash, and n of 0 or less
// gives an empty text.
std::string randomHex(int n) {
  n = std::clamp(n, 0, 32);
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto mono = std::chrono::steady_clock::now().time_since_epoch();
  const std::string zone = strutil::FormatLocalTime(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S %z %Z");
  const std::string stamp = fmt::format("{} {} m={}", zone,
                                        std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count(),
                                        std::chrono::duration_cast<std::chrono::nanoseconds>(mono).count());
  return strutil::SHA256Hex(stamp).substr(0, static_cast<std::size_t>(2 * n));
}

// Drops other characters instead of replacing them, so "rfq run/1" becomes "rfqrun1". Every byte
// of a non-ASCII character is dropped, and the result may be empty.
std::string sanitizeRunID(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out += c;
    if (out.size() >= 128) break;
  }
  return out;
}

std::string sanitizeCallID(std::string_view text) {
  // Nothing may be left after the cleaning, as with "///"; then the id is "call_" plus eight hex
  // digits.
  std::string out = sanitizeRunID(text);
  return out.empty() ? "call_" + randomHex(4) : out;
}

// --- classification ------------------------------------------------------------

bool rateLimited(const errors::Error& err) {
  // A record that already says so: an HTTP 429, or an answer whose code or
  // delay named a limit.
  if (errors::FindRateLimit(err)) return true;
  // Without a structured record the code is passed as empty and the text alone has to name the
  // limit.
  const errors::Structured* s = err.Find();
  return errors::IsRateLimit(s != nullptr ? s->ServerDiag.ServerErrorCode : std::string(), err.Text());
}

bool looksTimedOutOrCancelled(std::string_view raw) {
  const std::string text = strutil::Lower(raw);
  if (containsAny(text, {"timeout", "timed out", "响应超时", "请求超时", "任务被取消"})) return true;
  // "cancel" alone is too weak a sign and needs one of these words: "operation cancelled" counts,
  // "cancelled by the operator" does not.
  return text.find("cancel") != std::string::npos &&
         containsAny(text, {"context", "request", "task", "operation", "kvd"});
}

namespace {

// Whether a bare HTTP 429 code counts as the service's rate limit: it does
// on an error the runner raised, not in a tool's reply.
enum class HttpRateLimitCode { Ignored, Mapped };

// Expects the code trimmed and in upper case, as both callers pass it. An empty result means no
// mapping, and the caller goes on to the message.
std::string serverCodeReason(const std::string& code, HttpRateLimitCode http429) {
  if (http429 == HttpRateLimitCode::Mapped && code == "429") return "rfq_rate_limited";
  if (code == "4000") return "param_invalid";
  if (code == "4001") return "rfq_tag_no_permission";
  if (code == "4002") return reasons::kMissingSearchCondition;
  if (code == "4003") return "url_decrypt_failed";
  if (code == "4004") return "company_not_found";
  if (code == "4005") return "rfq_not_found";
  if (code == "5001") return "empty_result";
  return {};
}

}  // namespace

std::string classifyError(const errors::Error& err, bool contextEnded) {
  // An ended context outranks whatever the error itself says, its server code included.
  if (contextEnded || errors::Is(err, errors::Condition::Canceled) ||
      errors::Is(err, errors::Condition::DeadlineExceeded)) {
    return reasons::kUpstreamTimeout;
  }
  if (const errors::Structured* s = err.Find()) {
    std::string code = s->ServerDiag.ServerErrorCode;
    // The exit code stands in only when the server sent no code, and only when above 0.
    if (strutil::Blank(code) && s->ExitCode > 0) code = std::to_string(s->ExitCode);
    code = strutil::Upper(strutil::Trim(code));
    // A mapped code decides before any wording: code "429" with the message "request timed out" is
    // a rate limit.
    if (std::string mapped = serverCodeReason(code, HttpRateLimitCode::Mapped); !mapped.empty()) return mapped;
    if (strutil::Lower(s->Subreason) == "timeout" || looksTimedOutOrCancelled(s->Message)) return reasons::kUpstreamTimeout;
    // A business refusal reaches here as the runner's error, not as a reply
    // with success false: its message is classified as the reply's would be.
    const std::string upstream = strutil::Lower(s->UpstreamMessage.empty() ? s->Message : s->UpstreamMessage);
    if (upstream.find("search engine search failed") != std::string::npos) return "external_search_engine_failed";
    if (code == "500" || code == "SYSTEM_ERROR") return "system_error";
  }
  const std::string text = strutil::Lower(err.Text());
  // Comes ahead of the text checks below, so an error that names a limit is not taken for a
  // timeout. Unmapped codes such as "THROTTLED" get here too.
  if (rateLimited(err)) return "rfq_rate_limited";
  if (looksTimedOutOrCancelled(text) ||
      containsAny(text, {"deadline exceeded", "reset by peer", "504", "gateway timeout", "broken pipe"})) {
    return reasons::kUpstreamTimeout;
  }
  if (containsAny(text, {"connection refused", "no such host"})) return reasons::kGatewayUnreachable;
  // Tested late because "token" is a broad word; more specific causes have had their turn by now.
  if (containsAny(text, {"401", "unauthorized", "token"})) return reasons::kDesktopNotAttached;
  return "upstream_error";
}

std::string classifyMCPError(const ResponseMeta& meta) {
  const std::string code = strutil::Upper(strutil::Trim(meta.ErrorCode));
  // A 429 inside a reply is not mapped, so its message decides; with a plain message the result is
  // "mcp_error".
  if (std::string mapped = serverCodeReason(code, HttpRateLimitCode::Ignored); !mapped.empty()) return mapped;
  if (looksTimedOutOrCancelled(meta.ErrorMsg)) return reasons::kUpstreamTimeout;
  const std::string message = strutil::Lower(meta.ErrorMsg);
  if (message.find("search engine search failed") != std::string::npos) return "external_search_engine_failed";
  if (code == "500" || code == "SYSTEM_ERROR") return "system_error";
  if (containsAny(message, {"permission", "no access"})) return "no_permission";
  return "mcp_error";
}

std::pair<std::string, std::string> extractErrorDetail(const errors::Error& err) {
  std::string code;
  std::string message;
  if (const errors::Structured* s = err.Find()) {
    code = s->ServerDiag.ServerErrorCode;
    if (code.empty() && s->ExitCode > 0) code = std::to_string(s->ExitCode);
    message = s->Message;
    const std::size_t tag = message.find("] ");
    // Cuts a short leading tag: in "[rfq-tw-search] no permission" the "] " is at index 14, so "no
    // permission" remains. From index 20 on it counts as part of the message.
    if (tag != std::string::npos && tag < 20) message = message.substr(tag + 2);
  }
  // Covers an error without a structured record as well as a message that was empty or held only
  // the tag.
  if (message.empty()) message = err.Text();
  return {code, message};
}

// --- retries and parameters ---------------------------------------------------------

std::chrono::nanoseconds retryBackoff(std::string_view reason, std::int64_t attempt, const RandomFunc& random) {
  using std::chrono::nanoseconds;
  // Nanoseconds: 1.5 s after a rate limit, 0.5 s otherwise, doubled with each attempt after the
  // first and then spread by 30 percent either way.
  const std::int64_t base = reason == "rfq_rate_limited" ? 1'500'000'000 : 500'000'000;
  std::int64_t d = base;
  if (attempt > 1) {
    const std::int64_t shift = attempt - 1;
    // From attempt 65 on the result is 0, which waitBackoff treats as no wait.
    if (shift >= 64) return nanoseconds(0);
    // Doubling past a few hours helps nobody; saturate instead of overflowing.
    d = shift >= 32 ? std::numeric_limits<std::int64_t>::max() / 2 : base << shift;
  }
  // Three tenths of d, split so that 3 * d is never formed. For d = 500,000,000 it is 150,000,000.
  // With d at most half the int64 maximum, d + j and 2 * j still fit.
  const std::int64_t j = (3 * (d / 10)) + (3 * (d % 10)) / 10;
  std::uint64_t spread = 0;
  if (j > 0) {
    if (random) {
      // The argument is an inclusive upper bound; a larger return value would push the delay past
      // d + j.
      spread = random(static_cast<std::uint64_t>(2 * j));
    } else {
      // One engine per thread, so concurrent callers need no lock.
      thread_local std::mt19937_64 engine{std::random_device{}()};
      spread = std::uniform_int_distribution<std::uint64_t>(0, static_cast<std::uint64_t>(2 * j))(engine);
    }
  }
  // Moves the spread from 0..2j to d-j..d+j: attempt 2 after a rate limit gives 2.1 s to 3.9 s.
  return nanoseconds(d - j + static_cast<std::int64_t>(spread));
}

// True means the caller may go on, false that a stop was requested before or during the wait.
bool waitBackoff(const ctx::Context& context, std::chrono::nanoseconds d) {
  const std::stop_token token = context.StopToken();
  if (d <= std::chrono::nanoseconds(0)) return !token.stop_requested();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is always false, so a spurious wakeup does not end the wait; only the time limit
  // or the stop token does.
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

Json cloneParams(const Json& params) { return params; }  // values, not references: a copy is deep

}  // namespace sellbox::app::rfq
