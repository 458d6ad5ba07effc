// The five fact tables as an authored report must carry them: declared with headings and aliases, checked
// against the facts' stores, and injected between program-owned CLI_TABLE markers, replacing an earlier copy,
// an anchor or the author's own table with the same headers; also the upgrade of facts stored by older builds.
#include "competitoranalysis/report/report_canonical_tables.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "competitoranalysis/report/report_markdown.hpp"
#include "competitoranalysis/shared/collect_result.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

// Counts matches that do not overlap. The part must not be empty, because the search moves on by
// its length and would otherwise stay in place for ever.
std::size_t occurrencesOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

// The three marker forms differ right after CLI_TABLE, so a search for an anchor never counts a
// begin or end marker. The closing " -->" ends the id, so one id can't match as the start of a
// longer one.
std::string beginMarker(const std::string& id) { return "<!-- CLI_TABLE_BEGIN:" + id + " -->"; }
std::string endMarker(const std::string& id) { return "<!-- CLI_TABLE_END:" + id + " -->"; }
std::string anchorMarker(const std::string& id) { return "<!-- CLI_TABLE:" + id + " -->"; }

// The block starts and ends with its markers and has no outer line breaks; whoever inserts it adds
// the spacing. Trimming the table keeps repeated runs from adding blank lines.
std::string renderBlock(const CanonicalReportTableSpec& spec, const ReportTableFacts& table) {
  return beginMarker(spec.id) + "\n" + strutil::Trim(canonicalReportTableMarkdown(spec.id, table)) + "\n" +
         endMarker(spec.id);
}

int legacyNoteStart(const std::vector<std::string>& lines, int i, const std::vector<std::string>& notes) {
  const std::vector<std::string> noteLines = canonicalReportTableNoteLines(notes);
  if (noteLines.empty() || i == 0) return i;
  int a = i;
  while (a > 0 && strutil::Blank(lines[a - 1])) --a;
  const int n = static_cast<int>(noteLines.size());
  // There are fewer lines above than notes, so they can't all be there, and the index below would
  // be negative.
  if (a < n) return i;
  for (int k = 0; k < n; ++k) {
    if (strutil::Trim(lines[a - n + k]) != noteLines[k]) return i;
  }
  return a - n;
}

// Returns the section under the first heading that contains one of the aliases, ignoring case. It
// runs up to the next heading of the same or a higher level, so a "##" section includes its "###"
// parts. Without a match the default span is returned, which the caller recognizes by its negative
// start.
MarkdownSpan aliasSection(const std::vector<std::string>& lines, const std::vector<std::string>& aliases) {
  const std::vector<bool> fenced = markdownFencedLines(lines);
  const int n = static_cast<int>(lines.size());
  for (int i = 0; i < n; ++i) {
    // Lines inside code fences count as level 0, so a "#" comment in sample code is not taken for
    // a heading.
    const int level = fenced[i] ? 0 : headingLevel(lines[i]);
    if (level == 0) continue;
    const std::string lower = strutil::LowerUTF8(lines[i]);
    if (std::none_of(aliases.begin(), aliases.end(),
                     [&](const std::string& a) { return lower.find(strutil::LowerUTF8(a)) != std::string::npos; })) {
      continue;
    }
    for (int j = i + 1; j < n; ++j) {
      const int l = fenced[j] ? 0 : headingLevel(lines[j]);
      if (l > 0 && l <= level) return {i, j};
    }
    return {i, n};
  }
  return {};
}

std::vector<std::string> identityColumn(const std::vector<ReportRow>& rows, std::size_t col) {
  std::vector<std::string> out;
  for (const ReportRow& r : rows) {
    // A row too short to have the column is skipped; the list then has fewer entries and the
    // comparison with the expected stores fails.
    if (col < r.size()) out.push_back(strutil::Trim(formatValue(r[col])));
  }
  return out;
}

// Compares without regard to order but with repeats: A, A, B differs from A, B, B. The arguments
// are copies, so sorting leaves the callers' lists alone.
bool sameMultiset(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// The own store goes by one fixed label whatever its name; others use the supplier name and then
// the domain. The result can be empty, which the coverage check refuses.
std::string displayName(const ReportStoreFacts& s) {
  if (s.Role == "own_store") return "本店";
  return strutil::Trim(firstNonEmpty({s.SupplierName, s.Domain}));
}

}  // namespace

// Built once and shared. The order matters, since tables are injected in this order. The two
// metrics tables share a heading: when a report has neither, the first is appended with its
// heading, and the second then finds that heading by alias and joins the section.
const std::vector<CanonicalReportTableSpec>& canonicalReportTableSpecs() {
  static const std::vector<CanonicalReportTableSpec> specs = {
      {"key_metrics_raw", "关键经营指标", {"关键经营指标", "经营指标"}, reportTableHeaders("key_metrics_raw")},
      {"key_metrics_derived", "关键经营指标", {"关键经营指标", "相对强度", "经营趋势"},
       reportTableHeaders("key_metrics_derived")},
      {"customer_profile", "买家画像", {"买家画像", "买家人群", "客户画像"}, reportTableHeaders("customer_profile")},
      {"product_richness", "商品丰富度", {"商品丰富度", "商品组合", "产品丰富度"}, reportTableHeaders("product_richness")},
      {"top_products", "高订单指数 Top5 商品", {"高订单指数 Top5 商品", "竞店销量前5商品", "Top 商品", "热销商品"},
       reportTableHeaders("top_products")},
  };
  return specs;
}

// Order and number of columns must agree; only differences that the header normalization removes
// are tolerated.
bool sameMarkdownHeaders(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (normalizedMarkdownHeader(a[i]) != normalizedMarkdownHeader(b[i])) return false;
  }
  return true;
}

// Checks one table's shape before it is rendered. Headers are checked first because each row's
// width is measured against them. Row keys may be missing altogether, but if present there must be
// one for each row.
std::expected<void, errors::Error> validateCanonicalReportTable(const CanonicalReportTableSpec& spec,
                                                               const ReportTableFacts& t) {
  auto fail = [&](const std::string& what) {
    return std::unexpected(errors::New("table_id=" + spec.id + ": " + what));
  };
  if (t.Headers.empty()) return fail("required table has no headers");
  if (!sameMarkdownHeaders(t.Headers, spec.headers)) return fail("table headers do not match canonical schema");
  if (t.Rows.empty()) return fail("required table has no rows");
  if (!t.RowKeys.empty() && t.RowKeys.size() != t.Rows.size()) return fail("row_keys count does not match table rows");
  for (std::size_t i = 0; i < t.Rows.size(); ++i) {
    if (t.Rows[i].size() != t.Headers.size()) {
      return fail(fmt::format("row {} has {} cells; expected {}", i + 1, t.Rows[i].size(), t.Headers.size()));
    }
  }
  return {};
}

// Checks that each table covers exactly the stores in the facts, no more and no fewer. The
// expected names and keys are gathered first; the product list gets its own, longer lists because
// a store takes several rows there.
std::expected<void, errors::Error> validateCanonicalReportTableCoverage(const ReportFacts& facts) {
  std::vector<std::string> names, keys, topNames, topKeys;
  for (const ReportStoreFacts& s : facts.Stores) {
    const std::string name = displayName(s);
    const std::string key = reportTableRowKey(s.Role, s.Domain, {s.ObjectKey});
    if (name.empty()) return std::unexpected(errors::New("table coverage: snapshot contains a store without a display identity"));
    // A key that ends in the separator has nothing after it, so the store could not be told apart
    // from others of its role.
    if (key.ends_with('|')) {
      return std::unexpected(
          errors::New("table coverage: snapshot store " + strutil::Quote(name) + " has no stable domain identity"));
    }
    names.push_back(name);
    keys.push_back(key);
    // Expected rows for a store in the product list: one even when it has no products, and five at
    // most, so 0 gives 1, 3 gives 3 and 8 gives 5.
    const std::size_t top = std::clamp<std::size_t>(s.TopProducts.size(), 1, 5);
    for (std::size_t i = 0; i < top; ++i) {
      topNames.push_back(name);
      topKeys.push_back(key);
    }
  }
  auto check = [&](const std::string& id, const std::vector<std::string>& wantNames,
                   const std::vector<std::string>& wantKeys, std::size_t col,
                   const std::string& mismatch) -> std::expected<void, errors::Error> {
    auto it = facts.Tables.find(id);
    if (it == facts.Tables.end()) return std::unexpected(errors::New("table_id=" + id + ": required table is missing"));
    const ReportTableFacts& t = it->second;
    // Row keys decide when present, because they do not depend on how a store is displayed. Names
    // are compared only for tables without keys, and then they must be unique.
    if (!t.RowKeys.empty()) {
      if (!sameMultiset(t.RowKeys, wantKeys)) return std::unexpected(errors::New(mismatch));
      return {};
    }
    // Distinct stores: the top-product list repeats each store per row.
    std::vector<std::string> distinct = names;
    std::sort(distinct.begin(), distinct.end());
    if (std::adjacent_find(distinct.begin(), distinct.end()) != distinct.end()) {
      return std::unexpected(
          errors::New("table_id=" + id + ": legacy table has duplicate display names and no stable row_keys"));
    }
    if (!sameMultiset(identityColumn(t.Rows, col), wantNames)) return std::unexpected(errors::New(mismatch));
    return {};
  };
  // These four tables have one row for each store, with the store in the first column; in the
  // product list it is in the third.
  for (const char* id : {"key_metrics_raw", "key_metrics_derived", "customer_profile", "product_richness"}) {
    if (auto r = check(id, names, keys, 0, std::string("table_id=") + id + ": table objects do not match snapshot stores"); !r) {
      return r;
    }
  }
  return check("top_products", topNames, topKeys, 2,
               "table_id=top_products: table objects do not match snapshot competitor stores");
}

// Returns the text with the table's block in place, using the first position that applies: an
// existing marked block, an anchor, the author's matching tables, the end of a section with a
// matching heading, and at last a new section at the end of the text.
std::expected<std::string, errors::Error> synchronizeCanonicalTable(const std::string& text,
                                                                    const CanonicalReportTableSpec& spec,
                                                                    const ReportTableFacts& table) {
  const std::string block = renderBlock(spec, table);
  if (strutil::Blank(canonicalReportTableMarkdown(spec.id, table))) {
    return std::unexpected(errors::New("table_id=" + spec.id + ": canonical rendering is empty"));
  }
  const std::string begin = beginMarker(spec.id), end = endMarker(spec.id);
  const std::size_t begins = occurrencesOf(text, begin), ends = occurrencesOf(text, end);
  // The markers must be absent or present exactly once each; otherwise it would be unclear which
  // part of the text may be replaced.
  if (begins != ends || begins > 1) {
    return std::unexpected(errors::New("table_id=" + spec.id + ": malformed or duplicate CLI-owned markers"));
  }
  const std::vector<std::string> blockLines = markdownLines(block);
  if (begins == 1) {
    std::vector<std::string> lines = markdownLines(text);
    int b = -1, e = -1;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
      if (b < 0 && strutil::Trim(lines[i]) == begin) b = i;
      if (e < 0 && strutil::Trim(lines[i]) == end) e = i;
    }
    // A marker that shares its line with other text has no index here, so the block is cut out by
    // character position and the text around it survives.
    if (b < 0 || e < 0 || e < b) {
      const std::size_t at = text.find(begin);
      const std::size_t stop = text.find(end, at);
      if (stop == std::string::npos) return text;
      return text.substr(0, at) + block + text.substr(stop + end.size());
    }
    // Note lines just above the marker that match the table's notes are replaced together with the
    // block.
    const int start = legacyNoteStart(lines, b, table.Notes);
    std::vector<std::string> out(lines.begin(), lines.begin() + start);
    out.insert(out.end(), blockLines.begin(), blockLines.end());
    // Continues after the end marker's line, since the new block brings its own.
    out.insert(out.end(), lines.begin() + e + 1, lines.end());
    return strutil::Join(out, "\n");
  }
  const std::string anchor = anchorMarker(spec.id);
  const std::size_t anchors = occurrencesOf(text, anchor);
  if (anchors > 1) return std::unexpected(errors::New("table_id=" + spec.id + ": duplicate table anchors"));
  if (anchors == 1) {
    const std::size_t at = text.find(anchor);
    return text.substr(0, at) + block + text.substr(at + anchor.size());
  }
  std::vector<std::string> lines = markdownLines(text);
  std::vector<MarkdownSpan> matching;
  for (const MarkdownSpan& t : findMarkdownTables(lines)) {
    const std::vector<std::string> header = splitMarkdownTableRow(lines[t.start]);
    // The product list is recognized by finding all its columns, so its headers need not equal the
    // canonical ones; the other tables need the same headers.
    const bool match = spec.id == "top_products" ? topProductColumnIndexes(header).all
                                                 : sameMarkdownHeaders(header, spec.headers);
    if (match) matching.push_back(t);
  }
  if (!matching.empty()) {
    // Works from the last table to the first, because each replacement shifts the lines after it
    // and would make later spans wrong. The block goes where the first table stood; further copies
    // are removed.
    for (std::size_t k = matching.size(); k-- > 0;) {
      const MarkdownSpan& t = matching[k];
      const int start = legacyNoteStart(lines, t.start, table.Notes);
      std::vector<std::string> out(lines.begin(), lines.begin() + start);
      if (k == 0) out.insert(out.end(), blockLines.begin(), blockLines.end());
      out.insert(out.end(), lines.begin() + t.end, lines.end());
      lines = std::move(out);
    }
    return strutil::Join(lines, "\n");
  }
  const MarkdownSpan section = aliasSection(lines, spec.aliases);
  if (section.start >= 0) {
    // The block goes to the end of the section, after the author's text, with blank lines that
    // separate it from its neighbours.
    std::vector<std::string> out(lines.begin(), lines.begin() + section.end);
    out.push_back("");
    out.insert(out.end(), blockLines.begin(), blockLines.end());
    out.push_back("");
    out.insert(out.end(), lines.begin() + section.end, lines.end());
    return strutil::Join(out, "\n");
  }
  std::string out = text;
  // A last line without a line break gets one, otherwise the new heading would not have a blank
  // line before it.
  if (!out.empty() && !out.ends_with('\n')) out += "\n";
  return out + "\n## " + spec.heading + "\n\n" + block + "\n";
}

// Puts all five tables into the report file and returns the ids of those whose insertion changed
// the text. The edits are made in memory and written once, so an error in a later table leaves the
// file as it was.
std::expected<std::vector<std::string>, errors::Error> EnsureCanonicalReportTablesContext(
    const ctx::Context& context, const std::string& path, const std::map<std::string, ReportTableFacts>& tables) {
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  auto read = readFileContext(context, path);
  if (!read) return std::unexpected(read.error());
  std::string text = *read;
  std::vector<std::string> changed;
  for (const auto& spec : canonicalReportTableSpecs()) {
    auto it = tables.find(spec.id);
    if (it == tables.end()) return std::unexpected(errors::New("table_id=" + spec.id + ": required table is missing"));
    if (auto v = validateCanonicalReportTable(spec, it->second); !v) return std::unexpected(v.error());
    // Each table is placed in the text already changed by those before it, so a heading added for
    // one can be found by the next.
    auto next = synchronizeCanonicalTable(text, spec, it->second);
    if (!next) return std::unexpected(next.error());
    // The comparison must come before the move, while both versions still exist.
    if (*next != text) changed.push_back(spec.id);
    text = std::move(*next);
  }
  // Counted again on the finished text, because replacing one table could have removed or repeated
  // another's markers after that table was done.
  for (const auto& spec : canonicalReportTableSpecs()) {
    if (occurrencesOf(text, beginMarker(spec.id)) != 1 || occurrencesOf(text, endMarker(spec.id)) != 1) {
      return std::unexpected(
          errors::New("table_id=" + spec.id + ": canonical table markers are not unique after injection"));
    }
  }
  // An unchanged report is not rewritten, so running this twice leaves the file alone the second
  // time.
  if (text != *read) {
    if (auto w = writeFileAtomicContext(context, path, text, 0600); !w) return std::unexpected(w.error());
  }
  return changed;
}

std::expected<std::vector<std::string>, errors::Error> EnsureCanonicalReportFactsTablesContext(
    const ctx::Context& context, const std::string& path, const ReportFacts& facts) {
  // Coverage is checked before the file is read, so tables about the wrong stores never reach the
  // report.
  if (auto v = validateCanonicalReportTableCoverage(facts); !v) return std::unexpected(v.error());
  return EnsureCanonicalReportTablesContext(context, path, facts.Tables);
}

// True only if each canonical table is present and passes the shape check; extra tables do not
// matter.
bool reportFactsTablesUseCurrentSchema(const std::map<std::string, ReportTableFacts>& tables) {
  for (const auto& spec : canonicalReportTableSpecs()) {
    auto it = tables.find(spec.id);
    if (it == tables.end() || !validateCanonicalReportTable(spec, it->second)) return false;
  }
  return true;
}

// Returns stored facts as they are when their schema is current, relabels three earlier versions
// if their tables still fit, and rebuilds everything else from the two summaries and the result.
ReportFacts EnsureCurrentReportFacts(const Value& buyer_behavior_summary, const Value& customer_profile_summary,
                                     const AnalysisResult& result) {
  ReportFacts stored = reportFactsOf(result);
  if (stored.SchemaVersion == kReportFactsSchema) return stored;
  // A reference into stored, so it shows the new version once the assignment below has run; the
  // comparisons have to come first.
  const std::string& v = stored.SchemaVersion;
  if ((v == "competitor_analysis_report_facts/v4" || v == "competitor_analysis_report_facts/v5" ||
       v == "competitor_analysis_report_facts/v6") &&
      reportFactsTablesUseCurrentSchema(stored.Tables)) {
    stored.SchemaVersion = std::string(kReportFactsSchema);
    // Clears the rendered text kept from the earlier version; the rows, headers and keys stay.
    for (auto& [id, t] : stored.Tables) t.Markdown.clear();
    return stored;
  }
  return BuildReportFacts(buyer_behavior_summary, customer_profile_summary, result);
}

}  // namespace sellbox::competitoranalysis
