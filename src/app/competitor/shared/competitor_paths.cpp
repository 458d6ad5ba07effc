/*
 * Prepares the names, data and links that the competitor commands use for their reports. It
 * derives a portable file stem from a title or keyword, loads an analysis result with optional
 * separate facts, compares paths and turns them into file URLs. Path comparison and
 * analysisFileURL both resolve their input through analysisAbs first, while
 * analysisFileURLFromAbsolute trusts its caller to have done so and works on the text alone.
 */
#include "app/competitor/shared/competitor_paths.hpp"

#include <fmt/format.h>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "competitoranalysis/collect.hpp"
#include "competitoranalysis/report/report_facts.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"

#include "jsonstrict/json.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "validate/path.hpp"

namespace sellbox::app::competitor {
namespace {

// Counted in characters and not bytes: 120 Chinese characters of three UTF-8 bytes each make a
// 360-byte stem.
constexpr std::size_t kMaxStemRunes = 120;
constexpr std::string_view kDefaultStem = "竞品分析报告";

// Covers control bytes and the characters Windows forbids in file names. The argument is unsigned
// because the bytes of Chinese text are 0x80 and above; as negative chars they would pass the
// first test and be blanked.
bool reservedStemByte(unsigned char c) {
  if (c < 0x20) return true;
  switch (c) {
    case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return false;
  }
}

// Windows drops dots and spaces at the end of a name, and a leading dot hides a file on Unix. A
// title of only dots becomes empty.
std::string trimSpacesAndDots(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '.')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '.')) --e;
  return std::string(s.substr(b, e - b));
}

// Unreserved characters, the slash and the sub-delimiters a path may hold
// unescaped stay; every other byte is escaped.
std::string escapeURLPath(std::string_view path) {
  static constexpr std::string_view kKept = "-_.~/$&+,:;=@";
  std::string out;
  // Works byte by byte, so 报 becomes %E6%8A%A5. The percent sign is not in the kept set and turns
  // into %25, so a name that already looks escaped survives decoding.
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// A title that is not blank wins outright; mode, keyword and count matter only without one.
std::string analysisReportStem(std::string_view title, std::string_view mode, std::string_view keyword,
                                         int requiredCount) {
  std::string base = strutil::Trim(title);
  if (base.empty()) {
    std::string kw = strutil::Trim(keyword);
    if (kw.empty()) kw = "竞品";
    const std::string m = strutil::Lower(strutil::Trim(mode));
    if (m == "product") {
      base = kw + " Listing 深度分析报告";
    } else if (m == "store") {
      base = kw + " 竞品分析报告";
    } else {
      // Any mode other than product or store ends here. Keyword 蓝牙耳机 with count 2 gives "蓝牙耳机 Top2
      // 标杆商家竞品分析报告", and a count of zero or less is shown as Top1.
      base = fmt::format("{} Top{} 标杆商家竞品分析报告", kw, requiredCount > 0 ? requiredCount : 1);
    }
  }
  for (char& c : base) {
    // Replaced by a space and not deleted, so words stay apart. The join below collapses the runs:
    // "A/B: test" becomes "A B test".
    if (reservedStemByte(static_cast<unsigned char>(c))) c = ' ';
  }
  std::string stem = trimSpacesAndDots(strutil::Join(strutil::SpaceFields(base), " "));
  if (strutil::RuneCount(stem) > kMaxStemRunes) {
    // The cut can land just after a space or dot, so the ends are trimmed a second time.
    stem = trimSpacesAndDots(strutil::TrimSpace(strutil::RunePrefix(stem, kMaxStemRunes)));
  }
  if (stem.empty() || strutil::EqualFold(stem, "report")) return std::string(kDefaultStem);
  // Windows reserves these device names even with an extension: "con" and "COM1.txt" match,
  // "console" does not. The prefix moves the name out of the reserved set.
  static const RE2 kDevice(R"((?i)^(?:con|prn|aux|nul|com[1-9]|lpt[1-9])(?:\..*)?$)");
  if (RE2::FullMatch(stem, kDevice)) stem = "竞品分析-" + stem;
  return stem;
}

std::expected<competitoranalysis::AnalysisResult, errors::Error> readCompetitorAnalysisResultWithFacts(
    const ctx::Context& context, const std::string& dataPath, const std::string& reportFactsPath) {
  namespace ca = competitoranalysis;
  // Checked before the read and again before decoding, so a cancelled command does not go on to
  // parse a large file.
  if (errors::Error stopped = ca::ContextErr(context)) return std::unexpected(stopped);
  auto data = ca::readFileContext(context, dataPath);
  if (!data) return std::unexpected(data.error());
  if (errors::Error stopped = ca::ContextErr(context)) return std::unexpected(stopped);
  const auto decoded = jsonstrict::Decode(*data, jsonstrict::kNativeNumbers);
  if (!decoded) return std::unexpected(errors::New("decode analysis result: invalid JSON"));
  auto result = ca::DecodeAnalysisResult(*decoded);
  if (!result) return std::unexpected(errors::Wrapf("decode analysis result", result.error()));
  // Without a facts path, the result keeps whatever facts its own file held.
  if (strutil::Blank(reportFactsPath)) return result;
  auto facts = ca::readFileContext(context, reportFactsPath);
  if (!facts) return std::unexpected(errors::Wrapf("read report facts", facts.error()));
  const auto decodedFacts = jsonstrict::Decode(*facts, jsonstrict::kNativeNumbers);
  if (!decodedFacts || !decodedFacts->is_object()) {
    return std::unexpected(errors::New("decode report facts: not a JSON object"));
  }
  const nlohmann::json factsValue = *decodedFacts;
  // Facts from the separate file replace those in the result, after passing through the typed
  // form.
  result->ReportFacts = ca::reportFactsValue(ca::decodeReportFacts(factsValue));
  return result;
}

std::string analysisAbs(std::string_view path) {
  if (strutil::Trim(path).empty()) return "";
  auto abs = validate::AbsPath(path);
  // A path that cannot be resolved is returned as given, so callers still get text to compare or
  // show.
  return abs ? *abs : std::string(path);
}

bool sameCompetitorAnalysisPathForOS(std::string_view a, std::string_view b, std::string_view os) {
  const std::string left = validate::CleanPath(analysisAbs(a));
  const std::string right = validate::CleanPath(analysisAbs(b));
  // Only Windows ignores case. Two blank paths both resolve to empty text and so count as equal.
  if (os == "windows") return strutil::LowerUTF8(left) == strutil::LowerUTF8(right);
  return left == right;
}

std::string analysisFileURL(std::string_view path) {
  if (strutil::Trim(path).empty()) return "";
  return analysisFileURLFromAbsolute(analysisAbs(path));
}

std::string analysisFileURLFromAbsolute(std::string_view absolute) {
  std::string p(absolute);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.size() >= 3 && p[1] == ':' && p[2] == '/') p = "/" + p;
  if (p.starts_with("//")) {
    const std::size_t slash = p.find('/', 2);
    const std::string host = p.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    if (!host.empty()) {
      const std::string rest = slash == std::string::npos ? "" : p.substr(slash);
      return "file://" + escapeURLPath(host) + escapeURLPath(rest);
    }
  }
  if (!p.starts_with("/")) p = "/" + p;
  return "file://" + escapeURLPath(p);
}

}  // namespace sellbox::app::competitor
