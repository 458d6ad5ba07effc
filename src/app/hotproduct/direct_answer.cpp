/*
 * Builds the Chinese text that closes a delivery from a manifest, the issues found and an optional
 * summary body. buildHotProductDirectAnswer picks the layout: the body alone for a completed
 * manifest, coverage followed by the body for another status, or a generated opening, file list,
 * coverage and closing line when the body is blank. The coverage lines come from
 * writeHotProductCoverageText, which passes each stored gap reason through
 * userFacingCoverageMissing so that internal English wording becomes a fixed Chinese sentence.
 * Nothing here keeps state or touches files; the functions return text or append to the string
 * they are given.
 */
#include "app/hotproduct/direct_answer.hpp"

#include <fmt/format.h>

#include <array>

#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::hotproduct {
namespace {

using strutil::Contains;

constexpr std::string_view kNote = "交付物自检未完全通过，已按实际可验证内容交付";
constexpr std::string_view kClosing = "如需继续补齐未覆盖平台，可以让我继续补充缺口。";
constexpr std::string_view kPartialGap = "该平台本次仅形成部分覆盖";

// Both callers lower the text first and list their words in lower case, so a new word must be
// lower case too.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (Contains(text, w)) return true;
  }
  return false;
}

bool hasHan(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const strutil::Rune r = strutil::DecodeRune(text, i);
    // The step comes before the validity check, so an invalid sequence is passed over and the loop
    // still advances.
    i += r.size;
    const char32_t c = r.cp;
    if (!r.valid) continue;
    // The Han script: the unified ideographs with their extensions, the
    // compatibility ideographs, and the ideographic marks 〆〇〡-〩〸-〻 and ⺀-⿕.
    if ((c >= 0x2E80 && c <= 0x2E99) || (c >= 0x2E9B && c <= 0x2EF3) || (c >= 0x2F00 && c <= 0x2FD5) ||
        c == 0x3005 || c == 0x3007 || (c >= 0x3021 && c <= 0x3029) || (c >= 0x3038 && c <= 0x303B) ||
        (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAD9) ||
        (c >= 0x20000 && c <= 0x3134A)) {
      return true;
    }
  }
  return false;
}

// A status outside the four known ones, such as "cancelled", reads as 待确认 instead of being dropped
// from the list.
std::string runLabel(std::string_view status) {
  const std::string s = normalizeHotProductRunStatus(status);
  if (s == "completed") return "已完成";
  if (s == "partial") return "部分覆盖";
  if (s == "blocked") return "已阻断";
  if (s == "failed") return "未完成";
  return "待确认";
}

}  // namespace

// Internal vocabulary rules a text out even when it is mostly Chinese: "路径 path 错误" fails on
// "path". What is left must hold at least one Han character, so plain English fails as well.
bool looksUserFacingCoverageReason(std::string_view text) {
  const std::string lowered = strutil::Lower(text);
  if (containsAny(lowered, {"manifest", "plan", "artifact", "coverage", "source_kind", "sourcekind", "web_search",
                            "schema", "field", "json", "path", "validator", "cli", "workflow", "status="})) {
    return false;
  }
  return hasHan(text);
}

// Translates a semicolon-separated list of reasons part by part. The branches run from specific to
// general and the first match wins, so a part naming both web_search and 24h gets the search
// sentence alone.
std::string userFacingCoverageMissing(std::string_view coverageMissing) {
  std::vector<std::string> texts;
  for (const std::string& raw : strutil::Split(coverageMissing, ";")) {
    const std::string part(strutil::TrimSpace(raw));
    if (part.empty()) continue;
    const std::string t = strutil::Lower(part);
    if (containsAny(t, {"web_search", "public search evidence"})) {
      texts.emplace_back("该平台本次仅取到公开搜索热度参考，非平台原生销量数据");
    } else if (containsAny(t, {"24h", "real-time"})) {
      texts.emplace_back("该平台暂不支持精确 24h/实时销量窗口，本次按可获得数据降级参考");
    } else if (containsAny(t, {"terminal status", "planned", "running", "pending"})) {
      texts.emplace_back("该平台采集未到达可交付终态");
    } else if (containsAny(t, {"manifest.", "plan.", "display_product_count", "supplier_count", "requested_platform",
                               "coverage.sources", "artifact"})) {
      texts.emplace_back("交付物自检未完全通过");
    } else if (looksUserFacingCoverageReason(part)) {
      texts.push_back(part);
    } else {
      // Text with neither a known phrase nor Chinese wording ends here: "rate limited" becomes the
      // general partial-coverage sentence.
      texts.emplace_back(kPartialGap);
    }
  }
  // Different reasons can map to one sentence. "24h window; 24H again" gives the same text twice,
  // and the reader sees it once.
  texts = uniqueStrings(texts);
  if (texts.empty()) return std::string(kPartialGap);
  return strutil::Join(texts, "；");
}

// True when the coverage list itself tells the reader that something is lacking. A manifest with
// no runs gives false.
bool coverageShowsProblem(const Manifest& manifest) {
  for (const auto& run : manifest.PlatformRuns) {
    if (normalizeHotProductRunStatus(run.Status) != "completed" || !strutil::Blank(run.CoverageMissing)) return true;
  }
  return false;
}

void writeHotProductCoverageText(std::string& out, const Manifest& manifest) {
  out += "平台覆盖：\n";
  for (const auto& run : manifest.PlatformRuns) {
    const std::string name = platformDisplayName(run.Platform);
    const std::string label = runLabel(run.Status);
    if (!run.CoverageMissing.empty()) {
      out += fmt::format("- {}：{}（{}）\n", name, label, userFacingCoverageMissing(run.CoverageMissing));
    } else {
      out += fmt::format("- {}：{}\n", name, label);
    }
  }
}

std::string buildHotProductDirectAnswer(const std::vector<std::string>& issues, std::string_view body,
                                        const Manifest& manifest) {
  std::string category = extractHotProductFact(manifest.Facts, "category");
  if (category.empty()) category = "该品类";
  // The self-check note is for issues that the coverage lines would not reveal. With one issue and
  // a single completed run without a gap the note appears; with a blocked run the coverage already
  // shows the trouble and the note is left out.
  const bool note = !issues.empty() && !coverageShowsProblem(manifest);
  const std::string trimmedBody(strutil::TrimSpace(body));
  std::string out;
  if (!trimmedBody.empty()) {
    // A completed manifest shows the body as it is, without coverage, note or closing line, even
    // when issues were passed in.
    if (manifest.Status == "completed") {
      out = trimmedBody;
    } else {
      out = note ? fmt::format("以下为{}热销品洞察的部分结果，已按实际可验证内容交付。\n\n", category)
                 : fmt::format("以下为{}热销品洞察的部分结果，未覆盖内容已在平台覆盖中标注。\n\n", category);
      writeHotProductCoverageText(out, manifest);
      if (note) out += fmt::format("说明：{}\n", kNote);
      out += "\n";
      out += trimmedBody;
    }
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
  }
  if (manifest.Status == "blocked") {
    out = fmt::format("本次{}热销品洞察被阻断，未形成完整数据采集结果。\n\n", category);
  } else if (manifest.Status == "completed") {
    out = fmt::format("已完成{}热销品洞察。\n\n", category);
  } else if (manifest.Status == "failed") {
    out = fmt::format("本次{}热销品洞察未能完成，未形成可验证的完整报告。\n\n", category);
  } else {
    out = fmt::format("已生成{}热销品洞察的部分结果，以下内容按实际覆盖范围交付。\n\n", category);
  }
  // The heading is written with the first user-visible artifact, so a delivery holding just
  // internal files shows no empty section.
  bool anyUser = false;
  for (const auto& a : manifest.Artifacts) {
    if (a.Visibility != "user") continue;
    if (!anyUser) out += "交付物：\n";
    anyUser = true;
    out += fmt::format("- {}：{}\n", a.Type == "raw_export" ? "数据表" : "报告", fileURL(a.Path));
  }
  if (anyUser) out += "\n";
  if (!manifest.PlatformRuns.empty()) {
    writeHotProductCoverageText(out, manifest);
    if (note) out += fmt::format("说明：{}\n", kNote);
    out += "\n";
  }
  out += kClosing;
  return out;
}

}  // namespace sellbox::app::hotproduct
