// The hot-product verify command and the manifest checks finalize also runs: the manifest against its plan, each
// platform run and the reports it claims (inside the delivery, links resolved), and the required facts. It also
// spots wording that claims full coverage (in Chinese or not), scoped to the platforms that were asked for.
#include "app/hotproduct/verify.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/annotations.hpp"
#include "app/hotproduct/claim_patterns.hpp"
#include "app/hotproduct/flags.hpp"
#include "cobracmd/command.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::hotproduct {
namespace {

using strutil::Contains;
using strutil::TrimSpace;

// The colon is part of each key, so the search matches a whole fact name; addFactIssues cuts it
// off again for its messages.
constexpr std::array<std::string_view, 6> kRequiredFacts = {
    "requested_platforms:", "completed_platforms:", "partial_platforms:",
    "category:",            "time_window_requested:", "time_window_supported:"};
constexpr std::array<std::string_view, 2> kOptionalFacts = {"display_product_count:", "supplier_count:"};
// One of these anywhere in a clause stops a platform named there from counting as covered.
constexpr std::array<std::string_view, 5> kNegationWords = {"未", "没", "失败", "缺", "异常"};
// Holds full-width and ASCII punctuation as code points, so one find call tests one character. The
// list comma 、 is included, so in 亚马逊、抖音失败 the failure applies to 抖音 alone.
constexpr std::u32string_view kClauseDelimiters = U"，。；！？、：,.;:!?\n";

// Chinese names searched for besides the platform key and its display name; a platform without a
// row is matched on those two alone. The transparent comparator lets find take a string_view
// without building a string.
const std::map<std::string, std::vector<std::string>, std::less<>>& aliasTable() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"veltrix", {"博易站", "维欧博易站", "韦特力博易站"}},
      {"amazon", {"亚马逊"}},
      {"tiktok", {"抖音", "抖音小店"}},
      {"droply", {"卓运通"}},
  };
  return table;
}

// Encodes code points back to UTF-8 so that a clause can be compared with the byte strings in
// kNegationWords.
std::string fromRunes(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) strutil::AppendRune(out, c);
  return out;
}

// Erases in place and searches on from the same position, since the following text has moved
// there. part must not be empty: an empty match would be found at the same position forever.
void removeAll(std::string& text, std::string_view part) {
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos)) {
    text.erase(pos, part.size());
  }
}

// Removes leading bullets, asterisks and spaces in any mix, so that "- * 已完成" is still seen to
// start with 已完成. The ideographic space takes several bytes in UTF-8 and must go as a whole, or
// the line would begin with half a character.
std::string_view stripListMarks(std::string_view line) {
  while (true) {
    if (line.starts_with("-") || line.starts_with("*") || line.starts_with(" ")) {
      line.remove_prefix(1);
    } else if (line.starts_with("\u3000")) {
      line.remove_prefix(std::string_view("\u3000").size());
    } else {
      return line;
    }
  }
}

// Looks at the first match of the pattern only. Captured numbers 4 and 4 claim full coverage, 3
// and 4 do not; a zero denominator or a number that parseProgressNumber rejects counts as no
// claim.
bool fractionClaimsFullCoverage(std::string_view s) {
  std::string num, den;
  if (!re2::RE2::PartialMatch(s, fractionPattern(), &num, &den)) return false;
  auto n = parseProgressNumber(num);
  auto d = parseProgressNumber(den);
  return n && d && *d > 0 && *n >= *d;
}

// Compares the counted platforms with the number requested: with three requested, 三 gives 3 and
// claims them all, while 两 gives 2 and does not. With nothing requested it returns false, as any
// count would otherwise pass.
bool chineseCountClaimsFullCoverage(std::string_view s, std::size_t requested) {
  std::string numeral;
  if (!re2::RE2::PartialMatch(s, platformCountPattern(), &numeral)) return false;
  auto v = chineseNumeralValue(numeral);
  return v && requested > 0 && static_cast<std::size_t>(*v) >= requested;
}

void addFactIssues(const std::vector<std::string>& facts, std::vector<std::string>& issues,
                   std::vector<std::string>& warnings) {
  if (facts.empty()) {
    issues.push_back("manifest.facts must not be empty");
    return;
  }
  // The newlines at both ends let a key match only at the start of a fact, the first and last
  // included. A space must follow the colon, so "category:台灯" counts as missing and "category: 台灯"
  // is found.
  const std::string joined = "\n" + strutil::Join(facts, "\n") + "\n";
  for (std::string_view key : kRequiredFacts) {
    if (!Contains(joined, "\n" + std::string(key) + " ")) {
      issues.push_back("manifest.facts missing " + std::string(key.substr(0, key.size() - 1)));
    }
  }
  for (std::string_view key : kOptionalFacts) {
    if (!Contains(joined, "\n" + std::string(key) + " ")) {
      warnings.push_back("manifest.facts missing optional " + std::string(key.substr(0, key.size() - 1)));
    }
  }
}

}  // namespace

// Both lists are set to an array before filling, so an empty one is written as [] and not as null.
JSON verifyResultJSON(const VerifyResult& r) {
  JSON out = JSON::object();
  out["ok"] = r.OK;
  out["status"] = r.Status;
  out["manifest_path"] = r.ManifestPath;
  out["plan_path"] = r.PlanPath;
  out["issues"] = JSON::array();
  for (const auto& s : r.Issues) out["issues"].push_back(s);
  out["warnings"] = JSON::array();
  for (const auto& s : r.Warnings) out["warnings"].push_back(s);
  out["platform_count"] = r.PlatformCount;
  out["completed_count"] = r.CompletedCount;
  out["partial_count"] = r.PartialCount;
  out["coverage_sources"] = r.CoverageSources;
  return out;
}

// Checks what the plan must carry over from the user's request. The results are the first issues
// in the manifest check, so a manifest cannot pass against a plan that lacks its platforms or time
// window.
std::vector<std::string> planBaselineIssues(const DeliveryPlan& plan) {
  std::vector<std::string> issues;
  if (plan.RequestedPlatforms.empty()) {
    issues.push_back("plan.requested_platforms is required and must come from the original user request");
  }
  for (const auto& entry : plan.RequestedPlatforms) {
    if (!isSupportedHotProductPlatform(normalizeHotProductPlatform(entry))) {
      issues.push_back("plan.requested_platforms contains unsupported platform: " + std::string(TrimSpace(entry)));
    }
  }
  if (strutil::Blank(plan.TimeWindowRequested)) {
    issues.push_back("plan.time_window_requested is required and must come from the original user request");
  }
  return issues;
}

// True when a run that ended blocked or failed gives a reason and shows the user nothing: no
// summary path and no artifact with visibility "user". Internal artifacts do not prevent it. The
// caller must still compare the reason with the plan.
bool terminalAllowsEmptyArtifacts(std::string_view blockedReason, std::string_view status,
                                            std::string_view summaryPath,
                                            const std::vector<Artifact>& artifacts) {
  if (status != "blocked" && status != "failed") return false;
  if (TrimSpace(blockedReason).empty() || !TrimSpace(summaryPath).empty()) return false;
  return std::none_of(artifacts.begin(), artifacts.end(),
                      [](const Artifact& a) { return a.Visibility == "user"; });
}

// Gathers every problem instead of stopping at the first. Issues make the result not OK; warnings
// do not. preWrite is for a check made before the manifest and the answer exist on disk, and
// excuses just those two files from the existence test. options should hold resolved paths, as
// verifyDelivery passes them, because they are compared with the absolute paths in the manifest.
VerifyResult verifyHotProductManifestWithOptions(const DeliveryOptions& options, bool preWrite,
                                                           const DeliveryPlan& plan,
                                                           const Manifest& m) {
  std::vector<std::string> issues = planBaselineIssues(plan);
  std::vector<std::string> warnings;
  if (m.SchemaVersion != kManifestSchema) {
    issues.push_back("manifest.schema_version must be skill-delivery-manifest/v1");
  }
  if (m.SubagentID != kSubagent) issues.push_back("manifest.subagent_id must be skill-executor");
  if (normalizeSelectedHotProductSkill(m.SelectedSkill) != kSkill) {
    issues.push_back("manifest.selected_skill must be veltrix-hot-product-insight");
  }
  if (!m.DeliveryDir.starts_with("/")) issues.push_back("manifest.delivery_dir must be absolute");
  if (m.HotProductPlan.empty() || !sameHotProductPath(m.HotProductPlan, options.PlanPath)) {
    issues.push_back("manifest.hot_product_plan must point to the verified plan");
  }
  const std::string manifestReason(TrimSpace(m.BlockedReason));
  const std::string planReason(TrimSpace(plan.BlockedReason));
  // An empty manifest reason is accepted here even if the plan has one, but it then gives no
  // exemption below.
  if (!manifestReason.empty() && manifestReason != planReason) {
    issues.push_back("manifest.blocked_reason does not match the verified plan.blocked_reason");
  }
  // The plan must state the same reason, so a manifest cannot excuse itself. With status blocked,
  // reason "login" in both, no summary and no user artifact, the checks for runs, requested
  // platforms and coverage sources are skipped. Facts and any listed artifacts are still checked.
  const bool exempt = terminalAllowsEmptyArtifacts(m.BlockedReason, m.Status, m.SummaryPath, m.Artifacts) &&
                      !planReason.empty() && planReason == manifestReason;
  if (exempt) {
    warnings.push_back(
        "blocked/failed terminal without user artifacts: presence checks exempted because the verified plan "
        "declares blocked_reason");
  }
  if (m.PlatformRuns.empty() && !exempt) issues.push_back("manifest.platform_runs must not be empty");

  VerifyResult result;
  std::set<std::string> present;
  for (const auto& run : m.PlatformRuns) {
    // Runs are tracked by normalised key, so that a differently written platform name can still
    // satisfy a requested one.
    const std::string key = normalizeHotProductPlatform(run.Platform);
    if (key.empty()) {
      issues.push_back("manifest.platform_runs contains an empty platform");
      continue;
    }
    if (!isSupportedHotProductPlatform(key)) {
      issues.push_back("manifest.platform_runs contains unsupported platform: " + run.Platform);
    }
    // An unsupported platform is still recorded and its run goes through the remaining checks, so
    // one pass reports all its problems.
    present.insert(key);
    // The reports a run claims belong to this delivery, links resolved.
    for (const auto& [field, path] : {std::pair<const char*, const std::string*>{"html_path", &run.HTMLPath},
                                      {"report_path", &run.ReportPath},
                                      {"xlsx_path", &run.XLSXPath}}) {
      // Blank paths and URLs are skipped, and a relative path is taken from the delivery
      // directory. This tests location only; whether files exist is checked for the summary and
      // the artifacts.
      if (!strutil::Blank(*path) && !isHotProductURL(*path) &&
          !pathInside(absPath(*path, options.DeliveryDir), options.DeliveryDir)) {
        issues.push_back("platform " + key + " " + field + " lies outside the delivery directory: " + *path);
      }
    }
    // PartialCount covers every terminal status other than completed, so blocked and failed runs
    // are in it too.
    if (run.Status == "blocked" || run.Status == "partial" || run.Status == "failed") {
      ++result.PartialCount;
    } else if (run.Status == "completed") {
      ++result.CompletedCount;
      // A completed status needs evidence: public search results never suffice, and a 24h window
      // needs TimeWindowSupported. Other windows, such as 30d, are not tested here.
      if (run.SourceKind == "web_search") issues.push_back("web_search platform " + key + " cannot be completed");
      if (run.TimeWindowRequested == "24h" && !run.TimeWindowSupported) {
        issues.push_back("24h platform " + key + " cannot be completed without supported evidence");
      }
    } else {
      // Such a run enters neither count, so the two counts can add up to less than PlatformCount.
      issues.push_back("platform " + key + " has non-terminal status " + strutil::Quote(run.Status));
    }
  }
  const std::vector<std::string> requested = requestedHotProductPlatforms(plan);
  if (!exempt) {
    for (const auto& key : requested) {
      if (!present.contains(key)) issues.push_back("requested platform missing from manifest.platform_runs: " + key);
    }
  }
  // Overall completion requires every listed run to be completed, including platforms that were
  // not requested. One partial run among four yields one issue naming it.
  if (m.Status == "completed") {
    for (const auto& run : m.PlatformRuns) {
      if (run.Status != "completed") {
        issues.push_back("manifest.status completed but platform " + run.Platform + " is " + run.Status);
      }
    }
    if (strutil::Blank(m.SummaryPath)) issues.push_back("manifest.status completed but summary_path is empty");
  }
  if (!m.SummaryPath.empty() && !fileExists(m.SummaryPath)) {
    issues.push_back("manifest.summary_path does not exist: " + m.SummaryPath);
  }
  if (!m.SummaryPath.empty() && !isHotProductURL(m.SummaryPath) &&
      !pathInside(m.SummaryPath, options.DeliveryDir)) {
    issues.push_back("manifest.summary_path lies outside the delivery directory: " + m.SummaryPath);
  }
  addFactIssues(m.Facts, issues, warnings);

  std::set<std::string> covered;
  for (const auto& source : m.Coverage.Sources) {
    const std::string_view name = TrimSpace(source.Name);
    // 9 is the length of "platform:", so "platform:tiktok" gives tiktok. Sources without the
    // prefix count as sources but cover no platform.
    if (name.starts_with("platform:")) covered.insert(normalizeHotProductPlatform(name.substr(9)));
  }
  if (!exempt) {
    if (m.Coverage.Sources.empty()) issues.push_back("manifest.coverage.sources must not be empty");
    for (const auto& key : requested) {
      if (!covered.contains(key)) issues.push_back("coverage.sources missing platform:" + key);
    }
  }
  for (const auto& a : m.Artifacts) {
    if (strutil::Blank(a.Path)) {
      issues.push_back("artifact path must not be empty");
      continue;
    }
    const bool url = isHotProductURL(a.Path);
    // A relative path gets this issue and skips the containment test, which applies to absolute
    // paths; URLs skip the path and existence tests.
    if (!url && !a.Path.starts_with("/")) issues.push_back("artifact path must be absolute: " + a.Path);
    if (!url && a.Path.starts_with("/") && !pathInside(a.Path, options.DeliveryDir)) {
      issues.push_back("artifact path lies outside the delivery directory: " + a.Path);
    }
    if (!url && !fileExists(a.Path)) {
      // Before writing, the manifest may already list itself and the answer file. Without this
      // exception, the check ahead of the first write would fail on files that are about to be
      // created.
      if (preWrite &&
          (sameHotProductPath(a.Path, options.ManifestPath) || sameHotProductPath(a.Path, options.DirectAnswerPath))) {
        continue;
      }
      issues.push_back("artifact path does not exist: " + a.Path);
    }
    if (a.Visibility == "user" && strutil::Blank(a.Summary)) {
      warnings.push_back("user artifact missing summary: " + a.Path);
    }
  }

  // Repeated messages are merged, for example when two runs of one platform have the same fault.
  // OK is taken from the issues alone.
  result.Issues = uniqueStrings(issues);
  result.Warnings = uniqueStrings(warnings);
  result.OK = result.Issues.empty();
  result.Status = m.Status;
  result.ManifestPath = options.ManifestPath;
  result.PlanPath = options.PlanPath;
  result.PlatformCount = m.PlatformRuns.size();
  result.CoverageSources = m.Coverage.Sources.size();
  return result;
}

// Returns an error when the paths, plan or manifest cannot be resolved or read. Inconsistent
// content is not an error: it comes back as a result with OK false, so callers must check both.
std::expected<VerifyResult, errors::Error> verifyDelivery(const DeliveryOptions& given) {
  auto options = resolveHotProductDeliveryOptions(given, false);
  if (!options) return std::unexpected(options.error());
  auto plan = readHotProductPlanFile(options->PlanPath);
  if (!plan) return std::unexpected(plan.error());
  auto manifest = readHotProductManifestFile(options->ManifestPath);
  if (!manifest) return std::unexpected(manifest.error());
  return verifyHotProductManifestWithOptions(*options, false, *plan, *manifest);
}

// --- completion claims ---

std::optional<int> parseProgressNumber(std::string_view text) {
  // Decoding first lets full-width digits be read one character at a time: ４ and 4 both give 4.
  // Empty text or a single non-digit, a sign or decimal point included, gives no value.
  const std::u32string runes = strutil::Runes(TrimSpace(text));
  if (runes.empty()) return std::nullopt;
  int value = 0;
  for (char32_t c : runes) {
    int digit = -1;
    if (c >= U'0' && c <= U'9') digit = static_cast<int>(c - U'0');
    if (c >= 0xFF10 && c <= 0xFF19) digit = static_cast<int>(c - 0xFF10);
    if (digit < 0) return std::nullopt;
    value = value * 10 + digit;
    // Checked after every digit, so long input cannot overflow: the largest value reached is 1000
    // * 10 + 9. 1000 is accepted and 1001 is not.
    if (value > 1000) return std::nullopt;
  }
  return value;
}

// Reads numerals from 1 to 99: 十二 is 10 + 2, 二十 is 2 * 10, and 二十三 is 2 * 10 + 3. Other forms,
// such as 百 or 十十, give no value.
std::optional<int> chineseNumeralValue(std::string_view numeral) {
  static const std::map<char32_t, int> digits = {{U'一', 1}, {U'二', 2}, {U'两', 2}, {U'三', 3}, {U'四', 4},
                                                 {U'五', 5}, {U'六', 6}, {U'七', 7}, {U'八', 8}, {U'九', 9}};
  const std::u32string r = strutil::Runes(numeral);
  auto digit = [&](char32_t c) -> std::optional<int> {
    auto it = digits.find(c);
    if (it == digits.end()) return std::nullopt;
    return it->second;
  };
  // 十 has no entry in digits, so it must be handled before the single-character lookup, which
  // would reject it.
  if (r == U"十") return 10;
  if (r.size() == 1) return digit(r[0]);
  if (r.size() == 2 && r[0] == U'十') {
    if (auto d = digit(r[1])) return 10 + *d;
    return std::nullopt;
  }
  if (r.size() == 2 && r[1] == U'十') {
    if (auto d = digit(r[0])) return 10 * *d;
    return std::nullopt;
  }
  if (r.size() == 3 && r[1] == U'十') {
    auto d = digit(r[0]);
    auto e = digit(r[2]);
    if (d && e) return 10 * *d + *e;
  }
  return std::nullopt;
}

// Tells whether some clause names the platform without a negation word. In 亚马逊已整理，抖音失败 amazon
// counts as covered and tiktok does not. One clean clause is enough, even if another mention of
// the same platform is negated.
bool platformClaimedCovered(std::string_view s, std::string_view key) {
  std::vector<std::string> names = {std::string(key)};
  const std::string display = platformDisplayName(key);
  if (!display.empty() && display != key) names.push_back(display);
  if (auto it = aliasTable().find(key); it != aliasTable().end()) {
    names.insert(names.end(), it->second.begin(), it->second.end());
  }
  names = uniqueStrings(names);
  const std::u32string text = strutil::Runes(s);
  for (const auto& name : names) {
    const std::u32string needle = strutil::Runes(name);
    if (needle.empty()) continue;
    for (std::size_t pos = text.find(needle); pos != std::u32string::npos;
         pos = text.find(needle, pos + needle.size())) {
      // Widens the match in both directions to the nearest delimiter or the end of the text, so
      // that a negation counts whether it stands before or after the name.
      std::size_t begin = pos;
      while (begin > 0 && kClauseDelimiters.find(text[begin - 1]) == std::u32string_view::npos) --begin;
      std::size_t end = pos + needle.size();
      while (end < text.size() && kClauseDelimiters.find(text[end]) == std::u32string_view::npos) ++end;
      const std::string clause = fromRunes(std::u32string_view(text).substr(begin, end - begin));
      if (std::none_of(kNegationWords.begin(), kNegationWords.end(),
                       [&](std::string_view w) { return Contains(clause, w); })) {
        return true;
      }
    }
  }
  return false;
}

// Returns true if the line claims completion of a part only, and false if it reads as a claim for
// the whole job. The order matters: wording for full coverage is tested first, so 全部 wins over a
// mention of a single platform. Text with no sign of a limit is treated as a full claim.
bool completionClaimIsScoped(std::string_view line, const std::vector<std::string>& requestedKeys) {
  std::string_view s = line;
  if (s.starts_with("已完成")) s.remove_prefix(std::string_view("已完成").size());
  if (Contains(s, "全部") || Contains(s, "完整") || Contains(s, "所有") || s.starts_with("本次") ||
      s.starts_with("这轮") || re2::RE2::PartialMatch(s, hundredPercentPattern()) ||
      fractionClaimsFullCoverage(s) || chineseCountClaimsFullCoverage(s, requestedKeys.size())) {
    return false;
  }
  if (!requestedKeys.empty()) {
    const auto claimed = std::count_if(requestedKeys.begin(), requestedKeys.end(),
                                       [&](const std::string& key) { return platformClaimedCovered(s, key); });
    // With amazon and tiktok requested, naming 亚马逊 alone is scoped, while naming both amounts to a
    // full claim. If one platform was requested, naming it is already everything.
    if (static_cast<std::size_t>(claimed) == requestedKeys.size()) return false;
    if (claimed > 0) return true;
  }
  // Numbers that amount to full coverage were caught above, so one left here is read as partial
  // progress.
  if (re2::RE2::PartialMatch(s, numberCharPattern())) return true;
  for (std::string_view w : {"部分", "维度", "站内", "环节", "阶段"}) {
    if (Contains(s, w)) return true;
  }
  return false;
}

// Checks line by line whether the text claims the whole job is done. Callers use this to judge
// wording, so true means a claim was found, not that it is correct.
bool containsCompletionClaim(std::string_view text, std::string_view category,
                                       const std::vector<std::string>& requestedKeys) {
  std::string body(text);
  // These phrases name a document or deny completion, so they are removed before matching.
  // Otherwise 完整 in "已完成亚马逊采集，完整报告见附件" would turn a claim about one platform into a full one.
  for (std::string_view phrase : {"完整报告", "完整交付物", "查看完整", "未完成"}) removeAll(body, phrase);
  const std::string cat(TrimSpace(category));
  for (const std::string& raw : strutil::Split(body, "\n")) {
    const std::string_view line = stripListMarks(TrimSpace(raw));
    if (line.starts_with("已完成")) {
      if (!completionClaimIsScoped(line, requestedKeys)) return true;
      // A scoped line is settled here and is not tested against the phrases below, which would
      // ignore its limits.
      continue;
    }
    for (std::string_view w : {"已完成本次", "本次已完成", "已全部完成", "全部完成", "全量", "已全部生成",
                               "已完整扫描", "完整覆盖", "全部平台"}) {
      if (Contains(line, w)) return true;
    }
    // With category 台灯 this catches 已完成台灯 in the middle of a line. The empty check is needed
    // because 已完成 alone would otherwise match scoped statements too.
    if (!cat.empty() && Contains(line, "已完成" + cat)) return true;
  }
  return false;
}

// --- command ---

std::unique_ptr<cobracmd::Command> newHotProductVerifyCommand() {
  auto cmd = cobracmd::NewCommand("verify", "Verify hot product delivery manifest consistency");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.InputFiles = {
        {"plan", "json", "The hot_product_plan.json the agent writes; its schema and an example to copy are this command's input_schema", nullptr, ""},
        producedInputFile("manifest", "json", "The manifest.json hot-product finalize wrote (its manifest_path)",
                          "sellbox workflow hot-product finalize --delivery-dir . --plan hot_product_plan.json --format json"),
    };
    c.Idempotent = true;
    c.RequiredFlags = {{"plan", true}, {"manifest", true}};
    c.OutputFields = {{"ok", "boolean", "Whether the manifest is internally consistent"},
                      {"status", "string", "Manifest status"},
                      {"issues", "array", "Blocking semantic issues"},
                      {"warnings", "array", "Non-blocking warnings"},
                      {"coverage_sources", "integer", "Number of coverage source entries"}};
    c.ExitCodes = {missingInputFileExit()};
    c.Samples["plan"] = "hot_product_plan.json";
    c.InputSchema = staticInputSchema(planInputSchema());
    return c;
  });
  // The flags write through pointers into this object, and the copy held by Run keeps it alive
  // after this function returns.
  auto values = std::make_shared<DeliveryOptions>(defaultHotProductDeliveryOptions());
  // The manifest checks read the answer path only with preWrite set, which verify never does, and
  // the command has no flag for it.
  values->DirectAnswerPath.clear();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&values->PlanPath, flagnames::kFlagPlan, "", values->PlanPath, "hot_product_plan.json path");
  f.StringVar(&values->DeliveryDir, flagnames::kFlagDeliveryDir, "", values->DeliveryDir,
              "Delivery directory containing manifest and artifacts");
  f.StringVar(&values->ManifestPath, "manifest", "", values->ManifestPath,
              "manifest.json path; relative paths are under --delivery-dir");
  registerOutputFlagsWithDefault(*cmd, "json");
  (void)describeInputFileFlag(*cmd, "plan", "JSON");
  (void)describeInputFileFlag(*cmd, "manifest", "JSON");
  cmd->Annotations[std::string(kPreserveSuccessfulOutput)] = "true";
  cmd->Run = [values](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    auto result = verifyDelivery(*values);
    if (!result) return std::unexpected(result.error());
    // Failed verification becomes a validation error, so the command does not report success. All
    // issues are joined into the hint; the result JSON, warnings included, is written only when
    // there are no issues.
    if (!result->OK) {
      return std::unexpected(errors::NewValidation(
          "hot-product delivery verification failed",
          {errors::WithReason("hot_product_delivery_invalid"), errors::WithHint(strutil::Join(result->Issues, "; "))}));
    }
    return writeSuccessEnvelopeJSONWithMeta(&c, verifyResultJSON(*result), nullptr);
  };
  return cmd;
}

}  // namespace sellbox::app::hotproduct
