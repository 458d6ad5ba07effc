/*
 * Flattens products and store benchmarks into CSV text and writes each export as one file. The two
 * exporters turn every record into a row of strings in the order of their header, then pass the
 * rows to writeCSVContext with the indexes of the number columns. There the remaining cells go
 * through escapeCSVFormula, and the whole text is built in memory before a single atomic write.
 * The context is checked before each row, so a cancellation noticed there ends the export before
 * the target path is touched.
 */
#include "competitoranalysis/artifacts/csv_export.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "strutil/csv.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::competitoranalysis {
std::string joinFirst(const std::vector<std::string>& items, std::size_t limit, std::string_view sep) {
  // The smaller of limit and size keeps the end iterator inside the vector: limit 8 with 3 items
  // copies 3, and an empty vector gives an empty string.
  std::vector<std::string> head(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(limit, items.size())));
  return strutil::Join(head, sep);
}

std::string escapeCSVFormula(std::string_view text) {
  // Spreadsheets also start a formula after a leading tab or carriage return.
  if (!text.empty() && (text.front() == '\t' || text.front() == '\r')) return "'" + std::string(text);
  std::size_t i = 0;
  while (i < text.size()) {
    const strutil::Rune r = strutil::DecodeRune(text, i);
    // White space is skipped by code point, not by byte, so a two-byte no-break space before "="
    // does not hide it. An invalid byte ends the skip and counts as the first visible character.
    if (!r.valid || !strutil::IsSpaceRune(r.cp)) break;
    i += r.size;
  }
  // Empty or blank text has no first visible character; without this return, text[i] would read
  // past the end.
  if (i == text.size()) return std::string(text);
  const char c = text[i];
  if (c == '=' || c == '+' || c == '-' || c == '@') return "'" + std::string(text);
  return std::string(text);
}

std::string csvFloatText(double value) {
  if (!std::isfinite(value)) return value != value ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  // Large enough for any finite double in fixed form: the largest has 309 digits, and the smallest
  // needs 324 decimals after "-0.". That is why the result's error code is not looked at.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::expected<void, errors::Error> writeCSVContext(const ctx::Context& context, const std::string& path,
                                                   const std::vector<std::string>& header,
                                                   const std::vector<std::vector<std::string>>& rows,
                                                   const std::set<std::size_t>& rawColumns) {
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  std::string out = "\xEF\xBB\xBF";
  strutil::AppendCSVRecord(out, header);
  std::vector<std::string> cells;
  for (const auto& row : rows) {
    if (errors::Error err = ContextErr(context)) return std::unexpected(err);
    cells.clear();
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Raw columns are matched by position. A "-5" in a raw column stays a number; in another
      // column it becomes "'-5", which a spreadsheet shows as text.
      cells.push_back(rawColumns.contains(i) ? row[i] : escapeCSVFormula(row[i]));
    }
    strutil::AppendCSVRecord(out, cells);
  }
  return writeFileAtomicContext(context, path, out, 0600);
}

std::expected<void, errors::Error> writeProductCSVContext(const ctx::Context& context, const std::string& path,
                                                          const std::vector<Product>& products) {
  static const std::vector<std::string> header = {
      "product_id",   "title", "product_url", "price", "moq", "supplier_name", "store_url", "image_count",
      "main_image_types", "detail_module_sequence", "asset_gaps", "optimization_routes", "extraction_confidence",
      "collected_at"};
  std::vector<std::vector<std::string>> rows;
  rows.reserve(products.size());
  for (const Product& p : products) {
    if (errors::Error err = ContextErr(context)) return std::unexpected(err);
    const VisualAnalysis& v = p.VisualAnalysis;
    rows.push_back({p.ProductID, p.Title, p.ProductURL, p.Price, p.MOQ, p.SupplierName, p.StoreURL,
                    std::to_string(v.ImageCount), strutil::Join(v.MainImageTypes, "; "),
                    joinFirst(v.DetailModuleSequence, 8, " > "), strutil::Join(v.AssetGaps, "; "),
                    strutil::Join(v.OptimizationRoutes, " / "), p.ExtractionConfidence, p.CollectedAt});
  }
  // Index 7, counted from zero, is image_count. A column added before it moves the index, which
  // must then change along with the header and the row.
  return writeCSVContext(context, path, header, rows, {7});
}

std::expected<void, errors::Error> writeStoreCSVContext(const ctx::Context& context, const std::string& path,
                                                        const std::vector<StoreBenchmark>& stores) {
  static const std::vector<std::string> header = {"store_id",
                                                  "supplier_name",
                                                  "store_url",
                                                  "benchmark_score",
                                                  "homepage_floor_count",
                                                  "homepage_style_tags",
                                                  "homepage_floor_sequence",
                                                  "homepage_missing_modules",
                                                  "product_sample_count",
                                                  "keyword_matched_sample_count",
                                                  "keyword_fallback_sample_count",
                                                  "collected_at"};
  std::vector<std::vector<std::string>> rows;
  rows.reserve(stores.size());
  for (const StoreBenchmark& s : stores) {
    if (errors::Error err = ContextErr(context)) return std::unexpected(err);
    const StoreProfile& p = s.Profile;
    const HomepageDeepDive& h = p.HomepageDeepDive;
    rows.push_back({p.StoreID, p.SupplierName, p.StoreURL, csvFloatText(s.BenchmarkScore.Score),
                    std::to_string(h.FloorCount), strutil::Join(h.DesignStyleTags, "; "),
                    joinFirst(h.FloorSequence, 10, " > "), strutil::Join(h.MissingModules, "; "),
                    std::to_string(s.Products.size()), std::to_string(s.Status.DataQuality.KeywordMatchedSamples),
                    std::to_string(s.Status.DataQuality.KeywordFallbackSamples), p.CollectedAt});
  }
  // Raw are benchmark_score (3), homepage_floor_count (4) and the three sample counts (8 to 10),
  // all built from numbers above.
  return writeCSVContext(context, path, header, rows, {3, 4, 8, 9, 10});
}

}  // namespace sellbox::competitoranalysis
