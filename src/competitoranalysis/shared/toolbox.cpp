// The small toolbox the competitor code shares: loose text of JSON values in the %v style of the original tool
// answers, cut texts, stable and run ids, time stamps, store URL rules, path expansion, the search-JSON loader and
// keyword scoring. A search JSON file the caller named that cannot be used is the caller's mistake, not a
// collection failure.
#include "competitoranalysis/shared/toolbox.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "competitoranalysis/shared/platform.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/vocabulary.hpp"
#include "errors/reasons.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "strutil/utf8.hpp"
#include "strutil/random.hpp"

namespace sellbox::competitoranalysis {
namespace {

// A fixed ASCII set that does not depend on the locale. Vertical tab and non-ASCII blanks such as
// the no-break space are not in it, so they survive the collapsing below.
bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Turns each run of blanks into one space. A run at either end also becomes one space, which
// normalizeSpace trims afterwards.
std::string collapseASCIISpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inRun = false;
  for (char c : s) {
    if (asciiSpace(c)) {
      if (!inRun) out.push_back(' ');
      inRun = true;
    } else {
      out.push_back(c);
      inRun = false;
    }
  }
  return out;
}

// Shortest round-trip digits in the %v style of the original answers:
// exponent form below 1e-4 and from 1e+06 on.
std::string formatFloat(double v) {
  // Must come first: the text for NaN or infinity has no exponent, and std::stoi below would throw
  // on it.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Scientific form gives the shortest digits that read back to the same double, always with an
  // exponent. For 1234.5 it is 1.2345e+03, from which the code takes the digits 12345 and the
  // exponent 3 and places the point itself.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out;
  // The first digit has the weight 10^exp. 0.0001 has exponent -4 and stays in plain form; 1000000
  // has exponent 6 and becomes 1e+06.
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 15000000 gives 1.5e+07.
    if (a < 10) out += "0";
    out += std::to_string(a);
  } else if (exp < 0) {
    // For 0.00125 the digits are 125 and the exponent is -3, so two zeros go between the point and
    // the digits.
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    // No fraction is left when the digits end at or before the units place: 1200 has the digits 12
    // and exponent 3, so two zeros are appended. Otherwise the point goes after exp + 1 digits, so
    // 815 with exponent 1 becomes 81.5.
    if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
      out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
    } else {
      out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." + digits.substr(static_cast<std::size_t>(exp) + 1);
    }
  }
  return neg ? "-" + out : out;
}

// The form in which the two preferred-URL functions compare hosts: lower case, no port, and
// without one final dot, so spellings of the same host match.
std::string hostWithoutPort(const strutil::URL& u) {
  std::string h = strutil::Lower(u.Hostname());
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

std::string escapedPath(const strutil::URL& u) { return u.RawPath.empty() ? u.Path : u.RawPath; }

// One or more separators count as a single cut, so a doubled comma does not make an empty part.
// The pattern is compiled once, on the first call.
const re2::RE2& keywordSeparatorPattern() {
  static const re2::RE2 re("[,;/|]+");
  return re;
}

// Returns the text between the matches. The tail is always added, so an empty text gives one empty
// part, and a leading separator gives an empty first part; callers filter these out.
std::vector<std::string> splitByPattern(const re2::RE2& re, std::string_view text) {
  std::vector<std::string> parts;
  re2::StringPiece input(text.data(), text.size());
  std::size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    std::size_t start = static_cast<std::size_t>(m.data() - text.data());
    if (m.empty()) {
      pos = start + 1;
      continue;
    }
    parts.emplace_back(text.substr(pos, start - pos));
    pos = start + m.size();
  }
  parts.emplace_back(text.substr(std::min(pos, text.size())));
  return parts;
}

// Used for the gate in keywordRelevanceScore only. keywordTerms does not consult it, so a word
// such as "with" can still add to a score.
const std::set<std::string>& keywordStopWords() {
  static const std::set<std::string> words = {"the", "a",  "an", "of", "for", "and", "or", "with",
                                              "in",  "on", "to", "is", "are", "by",  "at"};
  return words;
}

}  // namespace

errors::Error toolAnswerShapeError(std::string message) {
  // The hint copies the message before the message is moved into the error below; in the other
  // order the hint could start with an empty text.
  std::string hint = message +
                     ": the service answered in a shape this sellbox does not read; sending the same request again "
                     "gets the same answer. Update sellbox, or report the answer to the service's owner.";
  return errors::NewAPI(std::move(message),
                        {errors::WithReason(errors::reasons::kMcpInvalidResponse), errors::WithHint(std::move(hint))});
}

std::string nowISO() { return strutil::FormatRFC3339(std::chrono::system_clock::now(), 0); }

std::string newRunID() {
  if (auto hex = strutil::RandomHex(16)) return "run_" + *hex;
  // Fallback for when no random text is available. Time and process id separate processes, and the
  // counter separates two calls that read the same clock value within one process.
  static std::atomic<std::int64_t> counter{0};
  std::int64_t n = ++counter;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "run_" + std::to_string(ns.count()) + "_" + std::to_string(::getpid()) + "_" + std::to_string(n);
}

// Renders nested values by recursion, with elements parted by spaces. Strings carry no quotes, so
// a list holding "a b" and a list holding "a" and "b" both print as [a b]; the text cannot be
// parsed back.
std::string formatValue(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      // Other functions here test for this exact text to recognize a missing value. A JSON string
      // with the same content is therefore treated as missing too.
      return "<nil>";
    case Value::value_t::string:
      return value.get<std::string>();
    case Value::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    // Kept apart from the signed case so that numbers above the signed 64-bit maximum print
    // correctly.
    case Value::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Value::value_t::number_float:
      return formatFloat(value.get<double>());
    case Value::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const Value& e : value) {
        if (!first) out += " ";
        first = false;
        out += formatValue(e);
      }
      return out + "]";
    }
    case Value::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += " ";
        first = false;
        out += k + ":" + formatValue(v);
      }
      return out + "]";
    }
    default:
      return value.dump();
  }
}

// Collapses first and trims second, so a text made only of blanks becomes empty.
std::string normalizeSpace(std::string_view text) {
  return std::string(strutil::TrimSpace(collapseASCIISpace(text)));
}

std::string normalizeValue(const Value& value) { return normalizeSpace(formatValue(value)); }

// Counts characters, not bytes, and the three dots are part of the limit: with a limit of 10, a
// text of 12 characters keeps 7 and gains the dots. A limit of 3 or less gives just the dots when
// the text does not fit.
std::string concise(std::string_view text, int limit) {
  std::string s = normalizeSpace(text);
  std::size_t n = strutil::RuneCount(s);
  // The count is compared as a signed number. In an unsigned comparison a negative limit would
  // turn into a huge one and let the whole text through.
  if (static_cast<std::int64_t>(n) <= limit) return s;
  if (limit <= 3) return "...";
  return strutil::RunePrefix(s, static_cast<std::size_t>(limit - 3)) + "...";
}

std::string conciseValue(const Value& value, int limit) { return concise(formatValue(value), limit); }

// Keeps the input order and the first spelling of each text, and stops once item_limit texts are
// kept. A limit of zero gives an empty list.
std::vector<std::string> uniqueConcise(const std::vector<std::string>& values, int rune_limit, int item_limit) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& v : values) {
    if (static_cast<int>(out.size()) >= item_limit) break;
    // Texts are compared after the cut and without regard to case. With a limit of 8, "lamp shade
    // red" and "lamp shade blue" are both cut to the same text, and only the first is kept.
    std::string c = concise(v, rune_limit);
    if (c.empty()) continue;
    if (!seen.insert(strutil::Lower(c)).second) continue;
    out.push_back(c);
  }
  return out;
}

// The same prefix and text always give the same id, with ten hex digits of the hash. The text is
// hashed as given, so a difference in case or spacing gives another id.
std::string stableID(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  out += '_';
  out += strutil::SHA1Hex(text).substr(0, 10);
  return out;
}

// Text that is not already a URL is tried as a local path, so the answer can depend on the disk
// and the working directory: a bare word becomes a file URL if a file of that name exists, and
// otherwise comes back unchanged.
std::string normalizeURL(std::string_view text) {
  std::string s = normalizeSpace(text);
  if (s.empty()) return s;
  if (s.starts_with("//")) return "https:" + s;
  if (auto u = strutil::ParseURL(s); u && (u->Scheme == "http" || u->Scheme == "https" || u->Scheme == "file")) {
    return s;
  }
  auto expanded = expandPath(s);
  if (!expanded) return s;
  struct stat st {};
  // Directories are left out, so a word that happens to match a folder name stays plain text.
  if (::stat(expanded->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    strutil::URL u;
    u.Scheme = "file";
    u.HasAuthority = true;
    std::string p = *expanded;
    std::replace(p.begin(), p.end(), '\\', '/');
    if (!p.starts_with("/")) p = "/" + p;
    u.Path = p;
    return strutil::URLString(u);
  }
  return s;
}

// Reduces a URL to scheme and host, dropping path and query. Without a host, as with a file URL
// made by normalizeURL, the normalized text is returned whole.
std::string storeHomeURL(std::string_view text) {
  std::string n = normalizeURL(text);
  auto u = strutil::ParseURL(n);
  if (!u || u->Host.empty()) return n;
  return (u->Scheme.empty() ? std::string("https") : u->Scheme) + "://" + u->Host + "/";
}

std::string storeProductListURL(std::string_view text) {
  std::string home = storeHomeURL(text);
  auto u = strutil::ParseURL(home);
  // Without a host the caller's text goes back exactly as given, not in its normalized form.
  if (!u || u->Host.empty()) return std::string(text);
  return (u->Scheme.empty() ? std::string("https") : u->Scheme) + "://" + u->Host + "/productlist.html";
}

// Decides between the plain home address and the candidate. The candidate needs the same host, and
// must then have either a path that is not a known inner page or, on the root path, a query that
// marks a home page. Each failed test falls back to the plain address.
std::string preferredStoreHomeURL(std::string_view store_url, std::string_view candidate_url) {
  std::string home = storeHomeURL(store_url);
  std::string cand = normalizeURL(candidate_url);
  auto hu = strutil::ParseURL(home);
  auto cu = strutil::ParseURL(cand);
  if (!hu || !cu || hostWithoutPort(*hu).empty() || hostWithoutPort(*cu).empty()) return home;
  if (hostWithoutPort(*hu) != hostWithoutPort(*cu)) return home;
  std::string path = strutil::Lower(escapedPath(*cu));
  // These words rule a page out anywhere in the path, while the product prefix below counts only
  // at its start.
  for (std::string_view w : {"productlist", "company_profile", "contactinfo", "/product-detail/"}) {
    if (path.find(w) != std::string::npos) return home;
  }
  if (path.starts_with("/product/")) return home;
  if (!path.empty() && path != "/") return cand;
  // Reached only for an empty or root path. A query with tab=home keeps the candidate; one with
  // only from=search falls through to the plain home address.
  std::string query = strutil::Lower(cu->RawQuery);
  for (std::string_view w : {"pageid=", "tab=home", "scene=", "minisite", "shopmodule", "winport"}) {
    if (query.find(w) != std::string::npos) return cand;
  }
  return home;
}

// Falls back to the standard list address when the hosts differ or the candidate is a bare home
// page or a product page. Any other path on the same host wins, and its query is kept.
std::string preferredStoreProductListURL(std::string_view store_url, std::string_view candidate_url) {
  std::string standard = storeProductListURL(storeHomeURL(store_url));
  std::string cand = normalizeURL(candidate_url);
  auto hu = strutil::ParseURL(storeHomeURL(store_url));
  auto cu = strutil::ParseURL(cand);
  if (!hu || !cu || hostWithoutPort(*hu).empty() || hostWithoutPort(*cu).empty()) return standard;
  if (hostWithoutPort(*hu) != hostWithoutPort(*cu)) return standard;
  std::string path = strutil::Lower(escapedPath(*cu));
  if (path.empty() || path == "/" || path.find("/product-detail/") != std::string::npos ||
      path.starts_with("/product/")) {
    return standard;
  }
  return cand;
}

// An empty name means the current directory. Links are not resolved, since the path is normalized
// as text only, and a failure to make it absolute returns the name as given.
std::string outputDirAbs(const std::string& dir) {
  std::string d = dir.empty() ? "." : dir;
  std::error_code ec;
  auto abs = std::filesystem::absolute(d, ec);
  if (ec) return d;
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::expected<std::string, errors::Error> expandPath(std::string_view text) {
  // Without this, an empty text would go on to std::filesystem::absolute instead of staying
  // recognizably empty.
  if (text.empty()) return std::string();
  std::string p(text);
  // Only the bare tilde and a tilde followed by a slash or backslash are expanded; a tilde with a
  // user name stays an ordinary file name.
  if (p == "~" || p.starts_with("~/") || p.starts_with("~\\")) {
    auto home = pathutils::UserHomeDir();
    if (!home) return std::unexpected(home.error());
    // The first two characters are cut off together, because joining a path that begins with a
    // slash would replace the home directory instead of extending it.
    p = p == "~" ? *home : (std::filesystem::path(*home) / p.substr(2)).string();
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {

// A search JSON file the caller named that cannot be used is the caller's
// mistake (exit 30), never a collection failure: the refusal names the file
// and keeps the cause.
errors::Error searchJSONRefusal(std::string_view reason, std::string message, errors::Error cause = {}) {
  errors::Options options{errors::WithReason(std::string(reason)),
                          errors::WithHint("Pass a readable file holding the search tool's JSON result, then retry.")};
  // The default cause is an empty error, which tests as false, so no empty cause is attached.
  if (cause) options.push_back(errors::WithCause(std::move(cause)));
  return errors::NewValidation(std::move(message), options);
}

}  // namespace

// Goes from cheap checks to costly ones: context, path, file type, size, and only then reading and
// parsing. A stopped context and a failed home lookup are passed on as they are; problems with the
// file itself become refusals.
std::expected<LoadedJSON, errors::Error> loadSearchJSONContext(const ctx::Context& context, std::string_view path) {
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  auto expanded = expandPath(path);
  if (!expanded) return std::unexpected(expanded.error());
  struct stat st {};
  if (::stat(expanded->c_str(), &st) != 0) {
    errors::Error cause = errors::FromErrno("stat", *expanded, errno);
    return std::unexpected(searchJSONRefusal(errors::reasons::kInvalidParameterValue,
                                             "search JSON file cannot be read: " + cause.Text(), cause));
  }
  // Size and content are meaningful only for a regular file. The stat call follows links, so a
  // link to a regular file is accepted.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(searchJSONRefusal(errors::reasons::kInvalidParameterValue,
                                             "search JSON path is not a regular file: " + std::string(path)));
  }
  // A file of exactly the maximum size still passes, and a larger one is turned down before its
  // content is read.
  if (st.st_size > kMaxSearchJSONBytes) {
    return std::unexpected(searchJSONRefusal(errors::reasons::kInvalidParameterValue,
                                             "search JSON file exceeds " + std::to_string(kMaxSearchJSONBytes) +
                                                 " bytes: " + std::string(path)));
  }
  auto bytes = readFileContext(context, *expanded);
  if (!bytes) {
    // A read that broke off because the context stopped keeps its own error. Wrapped as a refusal,
    // a timeout would look like the caller's mistake.
    if (ContextErr(context)) return std::unexpected(bytes.error());
    return std::unexpected(searchJSONRefusal(errors::reasons::kInvalidParameterValue,
                                             "search JSON file cannot be read: " + bytes.error().Text(), bytes.error()));
  }
  std::string_view body = *bytes;
  // Only the view skips the three-byte UTF-8 mark. The hash below covers the bytes as read, mark
  // included, so it matches a hash taken of the file itself.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  Value value;
  try {
    value = Value::parse(body);
  } catch (const std::exception& e) {
    return std::unexpected(
        searchJSONRefusal(errors::reasons::kInvalidInputFile, "parse " + std::string(path) + ": " + e.what()));
  }
  return LoadedJSON{std::move(value), strutil::SHA256Hex(*bytes)};
}

std::expected<Value, errors::Error> readJSONAnyContext(const ctx::Context& context, std::string_view path) {
  // A blank path means that no file was named: the answer is a JSON null and not an error.
  if (strutil::Blank(path)) return Value();
  auto loaded = loadSearchJSONContext(context, path);
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->value);
}

std::string firstString(const Value& map, const std::vector<std::string>& keys) {
  for (const std::string& k : keys) {
    // A missing key, a null and a map that is not an object all end as the same marker and move on
    // to the next key. An empty list prints as [] and so counts as found, unlike in
    // firstSupplierValue.
    std::string v = map.is_object() && map.contains(k) ? normalizeValue(map.at(k)) : std::string("<nil>");
    if (!v.empty() && v != "<nil>") return v;
  }
  return "";
}

const Value& jsonMember(const Value& object, const char* key) {
  // Lets the function return a reference even when nothing is found. Calls can be chained, since
  // looking into this null gives the null again. A found member is a reference into the object and
  // lives only as long as it does.
  static const Value null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

std::int64_t intValue(const Value& value, std::int64_t fallback) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) return fallback;
    // Cuts toward zero, so 4.9 becomes 4.
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    std::string t = strutil::Trim(value.get<std::string>());
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole trimmed text must be one number in range. " 12 " gives 12, while "12 pcs", "4.5"
    // and a number too large for 64 bits give the fallback.
    if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) return n;
  }
  return fallback;
}

// Keeps order and duplicates, and drops null or blank elements. A single string is not treated as
// a list of one; it gives an empty result.
std::vector<std::string> stringSlice(const Value& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Value& e : value) {
    std::string s = normalizeValue(e);
    if (!s.empty() && s != "<nil>") out.push_back(s);
  }
  return out;
}

std::string firstNonEmpty(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    // Blankness is only tested here: the chosen text is returned with its surrounding spaces.
    if (!strutil::Blank(t)) return t;
  }
  return "";
}

// Yields each separated phrase, followed by its words, without repeats. "LED Lamp, desk" gives
// "led lamp", "led", "lamp" and "desk". Terms of one character are dropped, counted in characters,
// so a two-character Chinese word stays.
std::vector<std::string> keywordTerms(std::string_view keyword) {
  std::string k = strutil::Lower(normalizeSpace(keyword));
  std::vector<std::string> terms;
  if (k.empty()) return terms;
  std::set<std::string> taken;
  auto take = [&](const std::string& t) {
    if (taken.insert(t).second) terms.push_back(t);
  };
  for (const std::string& raw : splitByPattern(keywordSeparatorPattern(), k)) {
    std::string part = strutil::Trim(raw);
    if (strutil::RuneCount(part) > 1) take(part);
    for (const std::string& w : strutil::Fields(part)) {
      if (strutil::RuneCount(w) > 1 && w != part) take(w);
    }
  }
  return terms;
}

// Works in two steps: a gate on how many keyword words appear, then a sum over the terms. For "led
// desk lamp", the text "LED lamp" passes with 2 of 3 words and scores 1 + 1 = 2; a text with the
// full phrase scores 3 + 1 + 1 + 1 = 6.
int keywordRelevanceScore(std::string_view candidate_text, std::string_view keyword) {
  if (keyword.empty()) return 0;
  std::string hay = strutil::Lower(normalizeSpace(candidate_text));
  if (hay.empty()) return 0;
  std::vector<std::string> terms = keywordTerms(keyword);
  if (terms.empty()) return 0;
  std::vector<std::string> gate;
  // Split at blanks only, unlike the terms, so "lamp,desk" is a single word here and the gate does
  // not apply to it.
  for (const std::string& w : strutil::Fields(strutil::Lower(normalizeSpace(keyword)))) {
    if (strutil::RuneCount(w) > 1 && !keywordStopWords().contains(w)) gate.push_back(w);
  }
  if (gate.size() >= 2) {
    std::size_t hits = 0;
    for (const std::string& w : gate) hits += hay.find(w) != std::string::npos ? 1 : 0;
    // Half of the words, rounded up, but at least two: 3 or 4 words need 2 hits, and 5 need 3.
    std::size_t need = std::max<std::size_t>(2, (gate.size() + 1) / 2);
    if (hits < need) return 0;
  }
  int score = 0;
  for (const std::string& t : terms) {
    // Matching is by substring, so a term also counts inside a longer word. A term with a space in
    // it is a phrase and weighs three times as much.
    if (hay.find(t) != std::string::npos) score += t.find(' ') != std::string::npos ? 3 : 1;
  }
  return score;
}

// Collects all matches first and applies the limit last, so the cut follows the sorted order and
// not the order of appearance in the text.
std::vector<std::string> uniqueSortedMatches(const re2::RE2& pattern, std::string_view text, int limit) {
  std::map<std::string, std::string> kept;  // lower-case form -> first spelling
  re2::StringPiece input(text.data(), text.size());
  std::size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() && pattern.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    std::size_t start = static_cast<std::size_t>(m.data() - text.data());
    // Moves forward by at least one byte; an empty match would otherwise be found at the same
    // place forever.
    pos = m.empty() ? start + 1 : start + m.size();
    std::string s = normalizeSpace(std::string_view(m.data(), m.size()));
    if (s.empty()) continue;
    // emplace leaves an existing entry alone, which keeps the first spelling when later matches
    // differ only in case.
    kept.emplace(strutil::Lower(s), s);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : kept) {
    if (static_cast<int>(out.size()) >= limit) break;
    out.push_back(v);
  }
  return out;
}

// Accepts a list or a single text that is split at separators. List strings are only trimmed, so a
// separator inside one of them does not split it. Order and duplicates are kept.
std::vector<std::string> normalizeSupplierProducts(const Value& value) {
  std::vector<std::string> raw;
  if (value.is_null()) return {};
  if (value.is_array()) {
    for (const Value& e : value) raw.push_back(e.is_string() ? e.get<std::string>() : normalizeValue(e));
  } else {
    raw = splitByPattern(listSeparatorPattern(), normalizeValue(value));
  }
  std::vector<std::string> out;
  for (const std::string& r : raw) {
    std::string s = strutil::Trim(r);
    if (!s.empty() && s != "<nil>") out.push_back(s);
  }
  return out;
}

// Returns a pointer into the row, valid only while the row is neither destroyed nor changed, or
// nullptr when no key has a usable value. Zero and false count as values.
const Value* firstSupplierValue(const Value& row, const std::vector<std::string>& keys) {
  if (!row.is_object()) return nullptr;
  for (const std::string& k : keys) {
    auto it = row.find(k);
    if (it == row.end() || it->is_null()) continue;
    // An empty list would print as [] and pass the text test below, hiding a later key that has
    // real content.
    if (it->is_array() && it->empty()) continue;
    std::string s = normalizeValue(*it);
    if (s.empty() || s == "<nil>") continue;
    return &*it;
  }
  return nullptr;
}

bool isFullHTTPURL(std::string_view text) {
  std::string t = strutil::Trim(text);
  if (t.empty()) return false;
  // Rejects control characters, including those from 127 to 159, by decoding whole characters; a
  // byte test would trip over the trailing bytes of ordinary UTF-8 text. Blanks at the ends are
  // trimmed first and do no harm.
  for (std::size_t i = 0; i < t.size();) {
    strutil::Rune r = strutil::DecodeRune(t, i);
    if (r.cp < 32 || (r.cp >= 127 && r.cp <= 159)) return false;
    i += r.size == 0 ? 1 : r.size;
  }
  auto u = strutil::ParseURL(t);
  if (!u || u->Hostname().empty()) return false;
  return u->Scheme == "http" || u->Scheme == "https";
}

// "LED Lamp (2024)" becomes led-lamp-2024. Slashes, dots and blanks all turn into dashes, but the
// fallback is returned as given, without this treatment.
std::string safeSlug(std::string_view text, std::string_view fallback) {
  static const re2::RE2 sep(R"([^a-z0-9\p{Han}]+)");
  std::string s = strutil::Lower(normalizeSpace(text));
  // Runs after lower-casing, so an upper-case scheme is removed too. Left in, the scheme would
  // become the first word of the slug.
  if (s.starts_with("https://")) {
    s.erase(0, 8);
  } else if (s.starts_with("http://")) {
    s.erase(0, 7);
  }
  re2::RE2::GlobalReplace(&s, sep, "-");
  std::size_t b = s.find_first_not_of('-');
  std::size_t e = s.find_last_not_of('-');
  // A text without any usable character leaves only dashes or nothing at all; both end up empty
  // here and lead to the fallback.
  s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  s = strutil::RunePrefix(s, 60);
  if (s.empty()) return std::string(fallback);
  return s;
}

std::string markdownTableCell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Escaped so that a backslash already in the text cannot join with the one added before a pipe
    // and undo that escape.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '|') {
      out += "\\|";
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "&#10;";
      ++i;
    } else if (c == '\n') {
      out += "&#10;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string markdownReportTable(const std::vector<std::string>& header,
                                const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> lines;
  std::vector<std::string> head;
  for (const std::string& h : header) head.push_back(markdownTableCell(h));
  lines.push_back("| " + strutil::Join(head, " | ") + " |");
  std::vector<std::string> sep(header.size(), "---");
  lines.push_back("|" + strutil::Join(sep, "|") + "|");
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    // The header sets the width: missing cells are filled with empty ones, and cells beyond the
    // header are dropped.
    for (std::size_t i = 0; i < header.size(); ++i) cells.push_back(i < row.size() ? markdownTableCell(row[i]) : "");
    lines.push_back("| " + strutil::Join(cells, " | ") + " |");
  }
  return strutil::Join(lines, "\n");
}

const re2::RE2& certificationPattern() {
  // The longer ISO form stands before the short one because the first alternative that matches
  // wins; swapped, "ISO 9001" would yield just "ISO". The word boundaries keep CE from matching
  // inside "price".
  static const re2::RE2 re(R"((?i)\b(?:CE|FDA|ISO\s*9001|ISO|RoHS|FCC|TUV|SGS|Intertek)\b)");
  return re;
}
const re2::RE2& customizationPattern() {
  // The optional last letter accepts "customize" and "customized". Because of the closing word
  // boundary, plurals such as "logos" and "samples" do not match.
  static const re2::RE2 re(R"((?i)\b(?:OEM|ODM|customized?|private label|logo|sample)\b)");
  return re;
}
const re2::RE2& logisticsPhrasePattern() {
  // Takes the keyword with up to 80 following characters and stops before a full stop or line end.
  // A second keyword within that tail belongs to the first match and is not reported on its own.
  static const re2::RE2 re(R"((?i)(?:lead time|delivery|shipping|port|FOB|CIF|EXW)[^.\n]{0,80})");
  return re;
}
const re2::RE2& businessTypePhrasePattern() {
  // Works like the logistics pattern, with a tail of up to 100 characters.
  static const re2::RE2 re(R"((?i)(?:manufacturer|factory|trading company|supplier|exporter|OEM|ODM)[^.\n]{0,100})");
  return re;
}
const re2::RE2& supplierBadgePattern() {
  // The two-word badges need exactly one space between their words, so a line break or a double
  // space in the text prevents a match.
  static const re2::RE2 re(R"((?i)(Vetted Vendor|Crest Supplier|Order Shield|Rated Vendor|Manufacturer|Factory))");
  return re;
}
const re2::RE2& letterPattern() {
  // Matches one ASCII or Han letter, enough to tell words from a text of only digits and signs.
  // Letters of other scripts do not count.
  static const re2::RE2 re(R"([A-Za-z\p{Han}])");
  return re;
}
const re2::RE2& verificationPagePattern() {
  // A single phrase anywhere in the text is enough for a match, in English regardless of case or
  // in Chinese.
  static const re2::RE2 re(
      R"((?i)(verify you are human|security verification|captcha|robot check|access denied|unusual traffic|complete the verification|请完成验证|安全验证|访问受限|滑动验证))");
  return re;
}

}  // namespace sellbox::competitoranalysis
