// The listing step of the report check: every covered competitor store
// audits at least one product page that was really collected for it.
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "competitoranalysis/report/report_facts.hpp"
#include "competitoranalysis/report/report_markdown.hpp"
#include "competitoranalysis/report/report_validation.hpp"
#include "competitoranalysis/shared/collect_result.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/vocabulary.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::competitoranalysis {
namespace {

// The vocabulary's table of listing fields and their row labels.
const std::vector<std::pair<std::string, std::vector<std::string>>>& listingFieldLabels() {
  // Built on the first call and never freed, so references into the table stay valid until the
  // program ends.
  static const auto* table = [] {
    auto* out = new std::vector<std::pair<std::string, std::vector<std::string>>>();
    for (const ListingFieldRowLabels& f : listingFieldRowLabels()) {
      out->emplace_back(std::string(f.field), std::vector<std::string>(f.labels.begin(), f.labels.end()));
    }
    return out;
  }();
  return *table;
}

// An unknown key yields a shared empty list, which matches no row. It is static because the
// function returns a reference.
const std::vector<std::string>& labelsOf(const std::string& key) {
  static const std::vector<std::string> none;
  for (const auto& [k, labels] : listingFieldLabels()) {
    if (k == key) return labels;
  }
  return none;
}

// A separator cell such as "---" becomes empty and so does not count as a value in tableRowValue.
std::string trimDashes(std::string_view s) {
  std::string_view t = strutil::TrimSpace(s);
  while (!t.empty() && t.front() == '-') t.remove_prefix(1);
  while (!t.empty() && t.back() == '-') t.remove_suffix(1);
  return std::string(t);
}

// The cells of an audit table line: bars stripped at both ends, split at
// every bar, each cell trimmed of blanks and then of dashes.
std::vector<std::string> rowCells(std::string_view line) {
  std::string_view t = strutil::TrimSpace(line);
  while (!t.empty() && t.front() == '|') t.remove_prefix(1);
  while (!t.empty() && t.back() == '|') t.remove_suffix(1);
  std::vector<std::string> out;
  for (const std::string& c : strutil::Split(t, "|")) out.push_back(trimDashes(c));
  return out;
}

// A label counts when it occurs anywhere in the first cell, so extra words around it do no harm. A
// row with one cell has no value to offer and is refused.
bool labelRow(const std::vector<std::string>& cells, const std::vector<std::string>& labels) {
  if (cells.size() < 2) return false;
  const std::string first = strutil::Trim(cells[0]);
  return std::any_of(labels.begin(), labels.end(), [&](const std::string& l) { return first.find(l) != std::string::npos; });
}

// An unset list reads as an empty one, so callers can test and join it without a check of their
// own.
std::vector<std::string> listingOptList(const OptList& l) { return l ? *l : std::vector<std::string>{}; }
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// One such phrase anywhere marks the whole text as unavailable, even when other words or figures
// stand beside it.
bool reportUnavailableValue(std::string_view text) {
  static const std::vector<std::string> words = {"本次未取得", "页面访问受限", "页面受限",   "采集受限", "未解析到",
                                                 "暂无可靠数据", "暂无数据",     "未知",       "页面采集数据", "采集数据"};
  return containsAny(strutil::LowerUTF8(strutil::Trim(text)), words);
}

// Returns the first labelled row that has a value; a labelled row whose other cells are all empty
// is passed over and the search goes on. For example, "| 主图数量 | 5 | - |" read with the label
// "主图数量" gives "5", and two filled cells would be joined with a bar.
TableRowValue tableRowValue(std::string_view table, const std::vector<std::string>& labels) {
  for (const std::string& line : markdownLines(table)) {
    const std::vector<std::string> cells = rowCells(line);
    if (!labelRow(cells, labels)) continue;
    std::vector<std::string> values;
    for (std::size_t i = 1; i < cells.size(); ++i) {
      if (!cells[i].empty()) values.push_back(cells[i]);
    }
    if (!values.empty()) return {strutil::Join(values, " | "), true};
  }
  return {};
}

bool tableHasRowValue(std::string_view table, const std::vector<std::string>& labels) {
  return tableRowValue(table, labels).found;
}

// Judges the first filled row alone: if that one says the data is unavailable, a later row with
// the same label is not consulted.
bool tableHasUsableRowValue(std::string_view table, const std::vector<std::string>& labels) {
  TableRowValue v = tableRowValue(table, labels);
  return v.found && !reportUnavailableValue(v.value);
}

// Returns the keys of the needed fields the table does not answer. A field mapped to false is not
// asked for, as nothing was collected for it.
std::vector<std::string> missingListingFields(std::string_view table, const std::map<std::string, bool>& fields) {
  std::vector<std::string> out;
  for (const auto& [key, needed] : fields) {
    if (!needed) continue;
    // A row on asset gaps may itself say that something was not obtained, so for that key any
    // non-empty value will do.
    const bool ok = key == "asset_gaps" ? tableHasRowValue(table, labelsOf(key)) : tableHasUsableRowValue(table, labelsOf(key));
    if (!ok) out.push_back(key);
  }
  return out;  // the map iterates its keys in ascending order
}

// Compares the table with what was collected, for the two keys whose values can be checked
// literally. A key without evidence is skipped; one with evidence fails when its row is missing,
// unavailable or holds none of the evidence entries.
std::vector<std::string> mismatchedListingEvidence(std::string_view table,
                                                   const std::map<std::string, std::vector<std::string>>& evidence) {
  std::vector<std::string> out;
  for (const char* key : {"image_count", "product_link"}) {
    auto it = evidence.find(key);
    if (it == evidence.end() || it->second.empty()) continue;
    TableRowValue v = tableRowValue(table, labelsOf(key));
    bool match = false;
    if (v.found && !reportUnavailableValue(v.value)) {
      const std::string have = normalizedReportIdentity(v.value);
      for (const std::string& e : it->second) {
        const std::string want = normalizedReportIdentity(e);
        // One matching entry is enough. An empty entry is ignored, since an empty string is found
        // in every text.
        if (!want.empty() && have.find(want) != std::string::npos) match = true;
      }
    }
    if (!match) out.push_back(key);
  }
  return out;  // "image_count" sorts before "product_link"
}

// Picks, among the tables that mention the address, the one with rows for the most listing fields.
// This prefers a full audit table to a summary that merely links the product. Returns an empty
// string when no table mentions it.
std::string productAuditTable(std::string_view section, std::string_view url) {
  const std::vector<std::string> lines = markdownLines(section);
  std::string best;
  // Starts below zero so that a table with the address but no known field row is still chosen over
  // none.
  int bestScore = -1;
  for (const MarkdownSpan& t : findMarkdownTables(lines)) {
    const std::string text =
        strutil::Join(std::vector<std::string>(lines.begin() + t.start, lines.begin() + t.end), "\n");
    if (text.find(url) == std::string::npos) continue;
    int score = 0;
    for (const auto& [key, labels] : listingFieldLabels()) score += tableHasRowValue(text, labels) ? 1 : 0;
    // The strict comparison keeps the earlier table on a tie.
    if (score > bestScore) {
      bestScore = score;
      best = text;
    }
  }
  return best;
}

// Builds the products each store can be held to, keyed by store domain. Products with a collected
// detail page go first; stores without any then fall back to the products of their benchmark. Each
// entry lists the fields the report must fill and the evidence for them.
ListingProductModel reportListingProducts(const AnalysisResult& r) {
  ListingProductModel model;
  std::set<std::string> seen, detailedDomains;
  for (const Product& p : r.Products) {
    std::string domain = domainFromShopValue(p.StoreURL);
    std::string url = p.ProductURL;
    // The candidate the page was collected for overrides the page's own store and address, but
    // just where it has a value.
    if (p.SourceCandidate) {
      if (std::string d = domainFromShopValue(p.SourceCandidate->StoreURL); !d.empty()) domain = d;
      if (std::string u = strutil::Trim(p.SourceCandidate->ProductURL); !u.empty()) url = u;
    }
    if (domain.empty() || url.empty()) continue;
    // Both addresses supply identity keys, and the first key stands for the product when
    // duplicates are dropped.
    const std::vector<std::string> keys = reportProductIdentityKeys({url, p.ProductURL});
    if (keys.empty()) continue;
    // The zero byte parts domain from key so that two different pairs cannot run together into one
    // string. The first product of a pair is kept.
    if (!seen.insert(domain + '\0' + keys.front()).second) continue;
    detailedDomains.insert(domain);
    ListingProduct lp{domain, url, p.Title, {}, {}, true};
    const VisualAnalysis& va = p.VisualAnalysis;
    // Records the field in either case, but evidence only when the field is on and there is some;
    // mismatchedListingEvidence relies on a missing key meaning nothing to compare.
    auto set = [&](const char* key, bool on, std::vector<std::string> ev) {
      lp.fields[key] = on;
      if (on && !ev.empty()) lp.evidence[key] = std::move(ev);
    };
    set("product_link", true, {url});
    set("selection_basis", true, {});
    set("title_strategy", !p.Title.empty(), {p.Title});
    // The analysed count takes precedence and the length of the image list stands in when it is
    // zero: a count of 0 with six images gives the evidence "6".
    const std::size_t images = listingOptList(p.Images).size();
    set("image_count", images > 0 || va.ImageCount > 0,
        {std::to_string(va.ImageCount != 0 ? static_cast<std::size_t>(va.ImageCount) : images)});
    set("image_types", !va.MainImageTypes.empty(), va.MainImageTypes);
    set("detail_sequence", !va.DetailModuleSequence.empty() || !listingOptList(p.DetailBlocks).empty(),
        concat(va.DetailModuleSequence, listingOptList(p.DetailBlocks)));
    set("parameters", !va.ParameterTableSignals.empty() || !listingOptList(p.Attributes).empty(),
        concat(va.ParameterTableSignals, listingOptList(p.Attributes)));
    set("scene_trust", !va.CertificationDisplay.empty() || !listingOptList(p.CertificationSignals).empty(),
        concat(va.CertificationDisplay, listingOptList(p.CertificationSignals)));
    set("asset_gaps", !va.AssetGaps.empty(), va.AssetGaps);
    set("optimization", !va.OptimizationRoutes.empty(), va.OptimizationRoutes);
    model[domain].push_back(std::move(lp));
  }
  // Runs second because it needs the finished set of domains with detail pages; those stores are
  // left out here.
  for (const StoreBenchmark& s : r.Stores) {
    const std::string domain = domainFromShopValue(s.Candidate.StoreURL);
    if (domain.empty() || detailedDomains.contains(domain)) continue;
    for (const StoreProduct& sp : s.Products) {
      if (sp.ProductURL.empty()) continue;
      if (!seen.insert(domain + '\0' + sp.ProductURL).second) continue;
      ListingProduct lp{domain, sp.ProductURL, sp.Title, {}, {}, false};
      // Without a detail page just the link, the selection basis and a known title can be asked
      // for.
      lp.fields = {{"product_link", true}, {"selection_basis", true}, {"title_strategy", !sp.Title.empty()}};
      lp.evidence["product_link"] = {sp.ProductURL};
      if (!sp.Title.empty()) lp.evidence["title_strategy"] = {sp.Title};
      model[domain].push_back(std::move(lp));
    }
  }
  return model;
}

// Checks each expected store against the collected products and writes findings and coverage into
// v. A report without a listing section returns at once and leaves the coverage fields as they
// were.
void checkListingDepth(std::string_view report, const std::vector<std::string>& expected, ProductReportValidation& v,
                       const AnalysisResult& result) {
  // Matches a heading of any level, in any letter case, whose line has "listing" followed later by
  // "深拆".
  static const re2::RE2 listing(R"((?im)^#{1,6}\s+.*listing.*深拆)");
  const std::string section = sectionText(report, listing);
  if (section.empty()) return;
  const ListingProductModel model = reportListingProducts(result);
  const std::vector<std::string> targets = markdownLinkTargets(section);
  // Product addresses are looked up here exactly as written, so a link spelt differently does not
  // count as an audit of that product.
  const std::set<std::string> linked(targets.begin(), targets.end());
  std::set<std::string> covered;
  std::int64_t audited = 0;
  for (const std::string& domain : expected) {
    auto it = model.find(domain);
    const std::vector<ListingProduct> none;
    const std::vector<ListingProduct>& products = it == model.end() ? none : it->second;
    // True when the store has at least one product with a detail page; it is handed to raise if
    // none of the store's products is linked.
    const bool blockingStore =
        std::any_of(products.begin(), products.end(), [](const ListingProduct& p) { return p.detailed; });
    bool found = false;
    for (const ListingProduct& p : products) {
      if (!linked.contains(p.url)) continue;
      // The checks run from the most basic to the finest and stop at the first that fails, so a
      // product gets at most one finding.
      const std::string table = productAuditTable(section, p.url);
      if (table.empty()) {
        v.raise("listing_product_audit_table_missing:" + p.url, p.detailed);
      } else if (auto missing = missingListingFields(table, p.fields); !missing.empty()) {
        v.raise("listing_available_fields_missing:" + p.url + ":" + strutil::Join(missing, ","), p.detailed);
      } else if (auto mismatch = mismatchedListingEvidence(table, p.evidence); !mismatch.empty()) {
        v.raise("listing_available_evidence_mismatch:" + p.url + ":" + strutil::Join(mismatch, ","), p.detailed);
      } else if (containsAny(table, {"页面采集数据", "页面数据见采集结果", "采集数据"})) {
        v.raise("listing_generic_placeholder:" + p.url, p.detailed);
      }
      // Counted even after a finding: coverage tells whether a product was audited, not how well.
      ++audited;
      found = true;
    }
    // An uncovered store is raised when products had been collected for it; with none collected
    // there was nothing to audit, so it is just a warning.
    if (found) {
      covered.insert(domain);
    } else if (!products.empty()) {
      v.raise("listing_store_coverage_missing:" + domain, blockingStore);
    } else {
      v.warning("listing_store_no_collected_product:" + domain);
    }
  }
  // The covered domains form a set, so expected must hold no duplicates; a domain listed twice
  // would trigger this even when covered.
  if (covered.size() < expected.size()) {
    v.advisory("listing_store_coverage_mismatch:expected=" + std::to_string(expected.size()) +
               ",actual=" + std::to_string(covered.size()));
  }
  static const std::vector<std::string> claims = {"无视频", "没有视频",   "缺视频",       "无A+",        "没有A+",
                                                  "缺A+",   "无首图策略", "没有首图策略", "缺首图策略"};
  static const std::vector<std::string> hedges = {"未解析到", "暂无可靠数据", "暂无数据", "页面访问受限", "采集受限"};
  // A flat claim that something is absent passes if the same line also says the data could not be
  // read. The quoted line is cut by characters, not bytes, which keeps multi-byte text whole.
  for (const std::string& line : markdownLines(section)) {
    if (containsAny(line, claims) && !containsAny(line, hedges)) {
      v.advisory("listing_unsupported_definitive_claim:" + strutil::RunePrefix(strutil::Trim(line), 120));
    }
  }
  v.ListingCoverage.CoveredDomains.assign(covered.begin(), covered.end());
  v.ListingCoverage.CoveredProducts = audited;
}

}  // namespace sellbox::competitoranalysis
