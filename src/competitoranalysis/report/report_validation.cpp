// The report check and its result record.
#include "competitoranalysis/report/report_validation.hpp"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "competitoranalysis/report/report_homepage.hpp"
#include "competitoranalysis/report/report_markdown.hpp"
#include "competitoranalysis/shared/collect_result.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/vocabulary.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::competitoranalysis {
namespace {

using OJ = nlohmann::ordered_json;

// Compiles each distinct pattern once and keeps it for the life of the process. The objects are
// held by pointer in a map, so a returned reference stays valid as more patterns are added.
const re2::RE2& pattern(const std::string& p) {
  static std::map<std::string, std::unique_ptr<re2::RE2>> cache;
  auto& slot = cache[p];
  if (!slot) slot = std::make_unique<re2::RE2>(p);
  return *slot;
}

// ValidateProductReport tests this pattern and the next one directly and blocks on their absence,
// whereas a section missing from reportSectionPatterns is only an advisory.
constexpr std::string_view kSummary = R"((?m)^#{1,6}\s+.*(?:执行摘要|核心发现|结论))";
constexpr std::string_view kGap = R"((?m)^#{1,6}\s+.*(?:差距诊断|差距分析))";

// An unknown key, a missing section and an empty one all give an empty string. Most section checks
// return early on that, because absence is reported once by ValidateProductReport.
std::string sectionOf(std::string_view text, const std::string& key) {
  for (const auto& s : reportSectionPatterns()) {
    if (s.id == key) return sectionText(text, *s.heading);
  }
  return "";
}

// The byte position of the pattern's leftmost match, or npos.
std::size_t matchAt(std::string_view text, const std::string& p) { return markdownMatchOutsideFences(text, pattern(p)); }

// Ends the text that belongs to a table in tableAnalysisGap. The heading pattern needs whitespace
// after the hashes, and the rule pattern needs three or more of the same mark alone on the line.
bool isThematicBreakOrHeading(std::string_view line) {
  static const re2::RE2 heading(R"(^\s*#{1,6}\s)");
  static const re2::RE2 rule(R"(^\s*(-{3,}|\*{3,}|_{3,})\s*$)");
  return re2::RE2::PartialMatch(line, heading) || re2::RE2::FullMatch(line, rule);
}

// The candidate's address takes precedence over the profile's, and the result is empty when
// neither yields a domain. Error suffixes, alias keys and the collected list all use this
// function, so they name a store alike.
std::string storeDomain(const StoreBenchmark& s) {
  std::string d = domainFromShopValue(s.Candidate.StoreURL);
  return d.empty() ? domainFromShopValue(s.Profile.StoreURL) : d;
}

// A section that openly says no data was obtained is excused from having a table. Tables inside
// code fences do not count, since sectionText blanks those lines.
void checkCustomerProfileTable(std::string_view text, ProductReportValidation& v) {
  const std::string s = sectionOf(text, "customer_profile");
  if (s.empty() || !findMarkdownTables(markdownLines(s)).empty() ||
      containsAny(s, {"本次未取得", "无记录", "暂无数据", "采集失败", "无画像数据"})) {
    return;
  }
  v.advisory("customer_profile_table_missing");
}

// The two findings are independent: a table without derived terms and derived terms without a
// table each raise one.
void checkKeyMetrics(std::string_view text, ProductReportValidation& v) {
  const std::string s = sectionOf(text, "key_metrics");
  if (s.empty()) return;
  if (findMarkdownTables(markdownLines(s)).empty()) v.advisory("key_metrics_no_table");
  if (!containsAny(s, {"效率指数", "成交效率", "询盘效率", "GMV强度", "GMV 强度", "趋势", "非零天", "同行分位", "分位"})) {
    // populateStructuredReportDiagnostics compares with this exact string, so both places must
    // change together.
    v.advisory("key_metrics_no_derived_analysis");
  }
}

void checkProductRichness(std::string_view text, ProductReportValidation& v) {
  const std::string s = sectionOf(text, "product_richness");
  if (s.empty()) return;
  if (findMarkdownTables(markdownLines(s)).empty()) v.advisory("product_richness_no_table");
  // Terms overlap, so one phrase can raise several advisories: "潜力优品" is reported both as itself
  // and as "优品".
  for (const char* term : {"优爆品", "爆品", "优品", "潜力优品", "普通品", "商品分层", "分层抽样"}) {
    if (s.find(term) != std::string::npos) v.advisory(std::string("product_richness_forbidden_term:") + term);
  }
  int present = 0;
  for (const char* term : {"价格带", "MOQ", "高订单指数样本", "商品数", "商品记录数", "品类树", "分类"}) {
    present += s.find(term) != std::string::npos ? 1 : 0;
  }
  // Three of the seven topics must appear. A section naming only 价格带 and MOQ scores 2 and is
  // reported; repeating a term adds nothing.
  if (present < 3) v.advisory("product_richness_insufficient");
}

// Maps a store's domain to its known names. Stores sharing a domain pool their names, blank names
// are dropped, and a store without a domain gets no entry.
std::map<std::string, std::vector<std::string>> homepageStoreAliases(const AnalysisResult& r) {
  std::map<std::string, std::vector<std::string>> out;
  for (const StoreBenchmark& s : r.Stores) {
    const std::string d = storeDomain(s);
    if (d.empty()) continue;
    for (const std::string& a : {s.Candidate.SupplierName, s.Profile.SupplierName, s.Profile.HomepageTitle}) {
      if (!strutil::Blank(a)) out[d].push_back(strutil::Trim(a));
    }
  }
  return out;
}

// Without a dot, find returns npos and substr keeps the whole string.
std::string firstLabel(const std::string& domain) { return domain.substr(0, domain.find('.')); }

// Finds the part of the homepage section that deals with one store, heading line included, and
// returns an empty string if no heading names it. Both sides are normalized, so "### 1. ACME Co."
// becomes "1acmeco" and matches a supplier called "Acme Co".
std::string homepageStoreSection(const std::string& section, const std::string& domain, const StoreBenchmark& s) {
  std::vector<std::string> candidates;
  for (const std::string& c : {domain, s.Candidate.SupplierName, s.Profile.SupplierName, firstLabel(domain)}) {
    const std::string id = normalizedReportIdentity(c);
    // Identities under four characters are dropped: a short one would match unrelated headings,
    // and an empty one would match every heading.
    if (strutil::RuneCount(id) >= 4) candidates.push_back(id);
  }
  const std::vector<std::string> lines = markdownLines(section);
  const std::vector<bool> fenced = markdownFencedLines(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int level = fenced[i] ? 0 : headingLevel(lines[i]);
    // Store parts must sit at level 3 or deeper; this also skips ordinary lines, whose level is 0.
    if (level < 3) continue;
    const std::string id = normalizedReportIdentity(lines[i]);
    if (std::none_of(candidates.begin(), candidates.end(),
                     [&](const std::string& c) { return id.find(c) != std::string::npos; })) {
      continue;
    }
    std::vector<std::string> out = {lines[i]};
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      const int l = fenced[j] ? 0 : headingLevel(lines[j]);
      // Deeper headings remain part of the store's text; the next heading of equal or higher rank,
      // usually another store's, ends it.
      if (l >= 1 && l <= level) break;
      out.push_back(lines[j]);
    }
    return strutil::Join(out, "\n");
  }
  return "";
}

// Normalizing before inserting merges spellings that differ only in case, spaces or punctuation,
// so one fact cannot count as several hits. Items under four characters are too short to prove
// anything and are dropped.
std::set<std::string> usableEvidence(const std::vector<std::string>& items) {
  std::set<std::string> out;
  for (const std::string& e : items) {
    std::string id = normalizedReportIdentity(e);
    if (strutil::RuneCount(id) >= 4) out.insert(std::move(id));
  }
  return out;
}

// Requires the report to quote what was actually collected for each store. Stores whose decoration
// is unavailable, whose quality is neither high nor medium, or for which nothing was captured are
// passed over, since the author had nothing to cite.
void checkHomepageEvidenceBinding(const std::string& section, ProductReportValidation& v, const AnalysisResult& r) {
  for (const StoreBenchmark& s : r.Stores) {
    const std::string q = strutil::Lower(strutil::Trim(s.Status.DataQuality.HomepageDeepDive));
    const HomepageDeepDive& h = s.Profile.HomepageDeepDive;
    if (h.Decoration && h.Decoration->Status == "unavailable") continue;
    if (q != "high" && q != "medium") continue;
    if (!h.Decoration && h.FloorCount == 0 && h.FloorSequence.empty() && h.DetectedModules.empty()) continue;
    const std::string d = storeDomain(s);
    const std::string sub = homepageStoreSection(section, d, s);
    if (sub.empty()) {
      v.blocking("homepage_store_section_missing:" + d);
      // Without a store part there is no text to search, so the evidence count is skipped and only
      // the missing part is reported.
      continue;
    }
    if (containsAny(sub, {"页面采集数据", "页面数据见采集结果", "采集数据"})) v.blocking("homepage_generic_placeholder:" + d);
    std::vector<std::string> evidence;
    if (h.Decoration && h.Decoration->Source == "minisite_decoration_mcp") {
      for (const auto& row : competitorWorkflowHomepageRows(q, h)) {
        // Column 1 holds the value; rows carrying one of the two placeholders are left out,
        // otherwise a missing value would become required evidence.
        if (row.size() > 1 && row[1] != "本次未取得" && row[1] != "未返回") evidence.push_back(row[1]);
      }
    } else {
      for (const auto* list : {&h.FloorSequence, &h.DetectedModules, &h.DesignStyleTags, &h.TrustLayers,
                               &h.ConversionFocus, &h.MissingModules, &h.ReplicableMoves}) {
        evidence.insert(evidence.end(), list->begin(), list->end());
      }
    }
    const std::set<std::string> usable = usableEvidence(evidence);
    const std::string audit = normalizedReportIdentity(sub);
    std::int64_t hits = 0;
    for (const std::string& e : usable) hits += audit.find(e) != std::string::npos ? 1 : 0;
    // Up to three items must be found, or all of them when fewer exist. With five usable items and
    // two hits the store is blocked; with two items both are needed; with none nothing is
    // required.
    const std::int64_t needed = std::min<std::int64_t>(static_cast<std::int64_t>(usable.size()), 3);
    if (needed > 0 && hits < needed) v.blocking("homepage_evidence_insufficient:" + d + ":hits=" + std::to_string(hits));
  }
}

// Checks table volume, then store coverage, then evidence per store. A missing homepage section
// ends it before any of these.
void checkHomepageDepth(std::string_view text, const std::vector<std::string>& expected, ProductReportValidation& v,
                        const AnalysisResult& r) {
  const std::string s = sectionOf(text, "homepage");
  if (s.empty()) return;
  const std::vector<std::string> lines = markdownLines(s);
  int rows = 0;
  for (const MarkdownSpan& t : findMarkdownTables(lines)) {
    // Starting at start + 2 leaves out header and separator, so the count is of data rows, summed
    // over all tables in the section.
    for (int i = t.start + 2; i < t.end; ++i) rows += strutil::TrimView(lines[i]).starts_with('|') ? 1 : 0;
  }
  if (rows < 8) v.advisory("homepage_depth_insufficient:" + std::to_string(rows));
  const std::string lower = strutil::LowerUTF8(s);
  const std::string identity = normalizedReportIdentity(s);
  const auto aliases = homepageStoreAliases(r);
  std::size_t covered = 0;
  for (const std::string& d : expected) {
    // Tries the full domain first, then its first label, then the store's names. The domain is
    // sought in the lowercased text and not in the normalized one, where its dots are gone.
    bool ok = lower.find(strutil::LowerUTF8(d)) != std::string::npos;
    if (!ok) {
      const std::string label = strutil::LowerUTF8(firstLabel(d));
      // Shorter labels are too likely to turn up inside ordinary words to count as coverage.
      ok = label.size() >= 4 && lower.find(label) != std::string::npos;
    }
    if (!ok) {
      if (auto it = aliases.find(d); it != aliases.end()) {
        for (const std::string& a : it->second) {
          const std::string id = normalizedReportIdentity(a);
          if (strutil::RuneCount(id) >= 4 && identity.find(id) != std::string::npos) ok = true;
        }
      }
    }
    covered += ok ? 1 : 0;
  }
  if (!expected.empty() && covered < expected.size()) {
    v.advisory("homepage_store_coverage_mismatch:expected=" + std::to_string(expected.size()) +
               ",actual=" + std::to_string(covered));
  }
  checkHomepageEvidenceBinding(s, v, r);
}

// Applies only if the report names one of the listed indexes. A single disclaimer anywhere is
// enough, but its wording must follow "指数" on the same line within 40 characters.
void checkIndexDisclaimer(std::string_view text, ProductReportValidation& v) {
  static const re2::RE2 disclaimer(R"(指数.{0,40}(非真实|相对热度|不代表真实|不是真实))");
  if (containsAny(text, {"DUV 指数", "询盘指数", "订单指数", "GMV 指数", "DUV指数", "GMV指数"}) &&
      !re2::RE2::PartialMatch(text, disclaimer)) {
    v.advisory("missing_index_disclaimer");
  }
}

// Index values must not read as real counts or amounts. Some rules cover the whole report, the
// later ones only the customer profile and listing sections.
void checkShopProductIndexTerminology(std::string_view text, ProductReportValidation& v) {
  // "数" not followed by "值": RE2 has no look-ahead, so the follower is matched.
  static const re2::RE2 draft(R"((?:起草订单|订单起草)(?:数量|量|数(?:[^值]|$)))");
  if (re2::RE2::PartialMatch(text, draft)) v.blocking("shop_product_draft_order_not_labeled_as_index");
  if (text.find("安付实收金额") != std::string_view::npos) v.blocking("shop_product_receipt_value_not_labeled_as_index");
  const std::string listing = sectionOf(text, "listing");
  // The disclaimer is demanded only when the listing body contains this phrase; it then needs both
  // the index name and one of the two statements about sales.
  if (listing.find("竞店销量前5商品") != std::string::npos &&
      !(listing.find("起草订单指数") != std::string::npos && containsAny(listing, {"不代表真实销量", "不代表销量"}))) {
    v.blocking("top_products_index_disclaimer_missing");
  }
  for (const std::string& sec : {sectionOf(text, "customer_profile"), listing}) {
    for (const std::string& line : markdownLines(sec)) {
      // Uppercasing the line first catches the currency code in any letter case.
      if (line.find("安付实收") != std::string::npos && strutil::UpperUTF8(line).find("USD") != std::string::npos) {
        v.blocking("shop_product_receipt_value_not_labeled_as_index");
      }
      if (line.find("商品行为证据") == std::string::npos) continue;
      std::string rest = line;
      // Order matters: "询盘人数" must precede "询盘". Its labelled form is erased from rest first;
      // otherwise the "询盘" inside "询盘人数指数" would be reported as unlabelled.
      for (const char* m : {"曝光", "点击", "访客", "询盘人数", "询盘", "起草订单", "安付实收"}) {
        const std::string labelled = std::string(m) + "指数";
        // Erasing the labelled uses leaves only bare ones. In "曝光指数 120，点击 8" nothing remains of
        // 曝光, but 点击 does and blocks the report.
        for (std::size_t p; (p = rest.find(labelled)) != std::string::npos;) rest.erase(p, labelled.size());
        if (rest.find(m) != std::string::npos) v.blocking(std::string("shop_product_behavior_value_not_labeled_as_index:") + m);
      }
    }
  }
}

// Raw data field names must not reach the customer. The search is case-sensitive and covers the
// whole text, fenced code included.
void checkCustomerFacingShopProductFields(std::string_view text, ProductReportValidation& v) {
  for (const char* f : {"totalImpsCnt", "totalClkCnt", "sumProdVisitorCnt", "sumProdFbNum", "mcFbUv", "crtOrd",
                        "rtsOnlineAmt", "recordCount", "shop_product", "priceUnit", "unit_code"}) {
    if (text.find(f) != std::string_view::npos) v.blocking(std::string("customer_report_exposes_internal_field:") + f);
  }
  // The phrase alone is allowed; it blocks only when an uppercase or numeric code follows it, with
  // or without spaces between.
  static const re2::RE2 unit(R"(计量单位未解析\s*[A-Z0-9]+)");
  if (re2::RE2::PartialMatch(text, unit)) v.blocking("customer_report_exposes_unresolved_unit_placeholder");
}

// Works line by line, so the Chinese name must stand on the same line as the skill id; a name on
// the next line does not count. A skill that is not mentioned raises nothing.
void checkChineseSkillRecommendations(std::string_view text, ProductReportValidation& v) {
  static const std::vector<std::pair<std::string, std::string>> skills = {
      {"veltrix-market-analysis", "市场全景分析"},
      {"veltrix-blue-ocean-finder", "蓝海机会发掘"},
      {"veltrix-analysis-brief", "店铺经营分析"}};
  for (const std::string& line : markdownLines(sectionOf(text, "next_steps"))) {
    for (const auto& [id, name] : skills) {
      if (line.find(id) != std::string::npos && line.find(name) == std::string::npos) {
        v.blocking("next_step_skill_chinese_name_missing:" + id);
      }
    }
  }
}

// A default-constructed JSON value is null, so an empty list is written as null and not as an
// empty array.
OJ listOrNull(const std::vector<std::string>& v) { return v.empty() ? OJ() : OJ(v); }

}  // namespace

// Keeps only letters and decimal digits of any script, in lower case: "Acme-Trade Co., Ltd."
// becomes "acmetradecoltd". Text made of punctuation becomes empty, and an empty needle is found
// in everything, so callers must test the length before searching.
std::string normalizedReportIdentity(std::string_view text) {
  static const re2::RE2 drop(R"([^\p{L}\p{Nd}]+)");
  std::string s = strutil::LowerUTF8(text);
  re2::RE2::GlobalReplace(&s, drop, "");
  return s;
}

// The set already supplies order and uniqueness; this step only removes blank values.
std::vector<std::string> sortedSetValues(const std::set<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    if (!strutil::Blank(v)) out.push_back(v);
  }
  return out;
}

// Rebuilds the structured fields from the error strings, so it must run after all checks. The
// offsets are the prefix lengths, 23 for "missing_report_section:" and 31 for the other two;
// renaming a prefix means changing its offset as well.
void populateStructuredReportDiagnostics(ProductReportValidation& v) {
  std::set<std::string> sections, homepage, listing;
  for (const std::string& e : v.Errors) {
    if (e.starts_with("missing_report_section:")) sections.insert(e.substr(23));
    if (e.starts_with("homepage_store_section_missing:")) homepage.insert(e.substr(31));
    if (e.starts_with("listing_store_coverage_missing:")) listing.insert(e.substr(31));
    if (e == "key_metrics_no_derived_analysis") v.MissingDerivedAnalysis = true;
  }
  v.MissingSections = sortedSetValues(sections);
  v.MissingHomepageDomains = sortedSetValues(homepage);
  v.MissingListingDomains = sortedSetValues(listing);
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
OJ toJSON(const ProductReportValidation& v) {
  OJ o = OJ::object();
  o["ok"] = v.OK;
  o["errors"] = v.Errors;
  o["blocking_errors"] = v.BlockingErrors;
  o["warnings"] = listOrNull(v.Warnings);
  o["expected_domains"] = listOrNull(v.ExpectedDomains);
  o["collected_domains"] = v.CollectedDomains;
  o["missing_sections"] = v.MissingSections;
  o["missing_homepage_domains"] = v.MissingHomepageDomains;
  o["missing_listing_domains"] = v.MissingListingDomains;
  o["missing_derived_analysis"] = v.MissingDerivedAnalysis;
  o["table_count"] = v.TableCount;
  OJ cov = OJ::object();
  // The domain list is left out when empty, while the product count is always written.
  if (!v.ListingCoverage.CoveredDomains.empty()) cov["covered_domains"] = v.ListingCoverage.CoveredDomains;
  cov["covered_products"] = v.ListingCoverage.CoveredProducts;
  o["listing_coverage"] = std::move(cov);
  return o;
}

// Matching is by exact bytes and case-sensitive. An empty list of parts gives false.
bool containsAny(std::string_view text, const std::vector<std::string>& parts) {
  return std::any_of(parts.begin(), parts.end(), [&](const std::string& p) { return text.find(p) != std::string_view::npos; });
}

// Counts code points, not bytes, and ignores whitespace and the listed punctuation, so padding
// cannot lengthen an explanation. "结论：增长 5%" counts as 6.
std::int64_t countReportCharacters(std::string_view text) {
  static const std::u32string kSkip = U":：*-—、，。；！？.!?";
  std::int64_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    strutil::Rune r = strutil::DecodeRune(text, i);
    // Advancing by at least one byte guarantees that the loop ends even if the decoder reports
    // size 0.
    i += r.size == 0 ? 1 : r.size;
    if (!strutil::IsSpaceRune(r.cp) && kSkip.find(r.cp) == std::u32string::npos) ++n;
  }
  return n;
}

// Collects the lines that can explain a table, where from is the table's exclusive end. A heading,
// a rule or the header of another table ends the range, so one explanation cannot serve two
// tables.
std::string tableAnalysisGap(const std::vector<std::string>& lines, int from) {
  std::vector<std::string> out;
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    const std::string& l = lines[i];
    if (isThematicBreakOrHeading(l)) break;
    if (strutil::TrimView(l).starts_with('|') && i + 1 < static_cast<int>(lines.size()) &&
        isMarkdownTableSeparator(lines[i + 1])) {
      break;
    }
    out.push_back(l);
  }
  return strutil::Join(out, "\n");
}

// The set sorts the domains and merges stores that share one; a store without a domain is omitted.
std::vector<std::string> collectedStoreDomains(const AnalysisResult& r) {
  std::set<std::string> out;
  for (const StoreBenchmark& s : r.Stores) {
    if (std::string d = storeDomain(s); !d.empty()) out.insert(d);
  }
  return {out.begin(), out.end()};
}

// Returns an error only if the report cannot be read or the context has ended; every flaw in the
// report itself is recorded in the result. Sections are checked first, then tables, then content,
// and the structured fields are derived last.
std::expected<ProductReportValidation, errors::Error> ValidateProductReport(const ctx::Context& context,
                                                                           const std::string& path,
                                                                           const AnalysisResult& result,
                                                                           const ShopProductEvidenceValidation& evidence) {
  ProductReportValidation v;
  v.Warnings = evidence.warnings;
  auto read = readFileContext(context, path);
  if (!read) return std::unexpected(read.error());
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  const std::string& text = *read;
  v.ExpectedDomains = expectedShopProductDomains(result).competitors;
  v.CollectedDomains = collectedStoreDomains(result);
  std::size_t previous = std::string::npos;
  for (const auto& s : reportSectionPatterns()) {
    const std::size_t at = markdownMatchOutsideFences(text, *s.heading);
    if (at == std::string::npos) {
      v.advisory("missing_report_section:" + s.id);
      continue;
    }
    // Each section is compared with the last one found, and previous moves even after a violation.
    // Offsets 100, 300, 200, 250 therefore flag only the third. Missing sections leave previous
    // unchanged.
    if (previous != std::string::npos && at < previous) v.advisory("report_section_order_invalid:" + s.id);
    previous = at;
  }
  if (matchAt(text, std::string(kSummary)) == std::string::npos) v.blocking("missing_report_section:summary");
  if (matchAt(text, std::string(kGap)) == std::string::npos) v.blocking("missing_report_section:gap_diagnosis");
  const std::vector<std::string> lines = markdownLines(text);
  const std::vector<MarkdownSpan> tables = findMarkdownTables(lines);
  v.TableCount = static_cast<std::int64_t>(tables.size());
  for (std::size_t n = 0; n < tables.size(); ++n) {
    // The explanation is looked for only after the table, up to the next boundary; text above the
    // table does not count.
    const std::string c = tableAnalysisGap(lines, tables[n].end);
    const std::size_t at = c.find("表格解读");
    if (at == std::string::npos) {
      v.advisory("table_analysis_missing:" + std::to_string(n + 1));
    } else if (countReportCharacters(std::string_view(c).substr(at + std::string("表格解读").size())) < 30) {
      v.advisory("table_analysis_too_short:" + std::to_string(n + 1));
    }
  }
  checkCustomerProfileTable(text, v);
  checkKeyMetrics(text, v);
  checkProductRichness(text, v);
  // The expected domains are passed by reference out of v itself, so a check must not change
  // v.ExpectedDomains while it runs.
  checkHomepageDepth(text, v.ExpectedDomains, v, result);
  checkIndexDisclaimer(text, v);
  checkListingDepth(text, v.ExpectedDomains, v, result);
  checkShopProductIndexTerminology(text, v);
  checkCustomerFacingShopProductFields(text, v);
  checkChineseSkillRecommendations(text, v);
  populateStructuredReportDiagnostics(v);
  // Evaluated after all checks and from Errors alone, so warnings taken over from the evidence do
  // not make a report fail.
  v.OK = v.Errors.empty();
  return v;
}

}  // namespace sellbox::competitoranalysis
