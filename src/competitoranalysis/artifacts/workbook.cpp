// The collect workbook of a snapshot and the report workbook: Chinese sheets of the run summary, store overview,
// fact tables, homepage deep dive, representative listings and recommendations, written whole and atomically.
// Fact-table cells keep numbers as numbers; the report's own rows come from callbacks of the report code.
#include "competitoranalysis/artifacts/workbook.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "competitoranalysis/artifacts/csv_export.hpp"
#include "competitoranalysis/evidence/shop_products.hpp"
#include "competitoranalysis/report/report_homepage.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/html_escape.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::competitoranalysis {
namespace {

// Stands in a cell whose value could not be obtained, so that such a gap does not look like an
// empty source value.
constexpr const char* kWbMissing = "本次未取得";
// Column widths are measured on this many rows at most; a longer text further down does not widen
// its column.
constexpr std::size_t kWbWidthRows = 200;

std::string wbText(const xlsx::CellValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return {};
}

// A fact-table cell as stored: numbers stay numbers.
xlsx::CellValue wbCellOfJSON(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Unsigned comes first because is_number_integer is true for unsigned values too, and the parser
  // stores a plain 3 as unsigned. Values that fit become int64, so 3 has one cell type however it
  // was stored; 9223372036854775808, one above INT64_MAX, stays uint64 instead of wrapping.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return u;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return std::monostate{};
  // Arrays and objects have no cell type of their own, so they go in as JSON text.
  return jsonstrict::Encode(v);
}

// The ten decoration fact labels, then the note column.
const std::vector<std::string>& wbDecorationLabels() {
  // Takes the labels from the report's own row builder, run once on a probe record, instead of
  // keeping a second list here. homepageRows calls the same builder for the values: element 0 of a
  // row is the label, element 1 the value.
  static const std::vector<std::string> labels = [] {
    HomepageDeepDive probe;
    probe.Decoration = std::make_shared<HomepageDecorationFacts>();
    probe.Decoration->Source = "minisite_decoration_mcp";
    std::vector<std::string> out;
    for (const auto& row : competitorWorkflowHomepageRows("", probe)) out.push_back(row.at(0));
    return out;
  }();
  return labels;
}

}  // namespace

// Matches the raw status exactly. A blank one becomes 未知, and a status without a label is passed
// on as it stands, so an unfamiliar value remains visible in the sheet.
std::string sourceStatusLabel(const std::string& status) {
  if (status == "ok") return "已采集";
  if (status == "failed") return "采集受限";
  if (status == "partial") return "部分采集";
  if (strutil::TrimSpace(status).empty()) return "未知";
  return status;
}

// Builds a header and one row for each store, in input order. Cells belong to headers by position
// alone, so a column must be added or moved in both lists; the snapshot test reads 采集状态 at index
// 11.
WorkbookRows storeOverviewRows(const std::vector<StoreBenchmark>& stores) {
  WorkbookRows rows;
  rows.push_back({std::string("店铺名称"), std::string("店铺链接"), std::string("商品列表页"), std::string("综合评分"),
                  std::string("评分原因"), std::string("商品样本数"), std::string("关键词命中样本数"),
                  std::string("店铺Top商品回退数"), std::string("信任信号数"), std::string("认证信号"),
                  std::string("定位信号"), std::string("采集状态"), std::string("采集时间")});
  for (const StoreBenchmark& s : stores) {
    const StoreProfile& p = s.Profile;
    rows.push_back({p.SupplierName, p.StoreURL, p.ProductListURL, s.BenchmarkScore.Score, s.BenchmarkScore.Reason,
                    static_cast<std::int64_t>(s.Products.size()),
                    static_cast<std::int64_t>(s.Status.DataQuality.KeywordMatchedSamples),
                    static_cast<std::int64_t>(s.Status.DataQuality.KeywordFallbackSamples),
                    static_cast<std::int64_t>(p.TrustSignals.size()), joinFirst(p.CertificationSignals, 5, "; "),
                    joinFirst(p.PositioningSignals, 3, "; "), sourceStatusLabel(s.Status.Status), p.CollectedAt});
  }
  return rows;
}

WorkbookRows homepageRows(const std::vector<StoreBenchmark>& stores) {
  // One store with a decoration record widens the table for all, since the rows of a sheet share
  // one header. Stores without such a record then need filler cells to stay aligned.
  const bool decorated = std::any_of(stores.begin(), stores.end(), [](const StoreBenchmark& s) {
    return s.Profile.HomepageDeepDive.Decoration != nullptr;
  });
  WorkbookRow header = {std::string("店铺名称"), std::string("店铺链接"), std::string("首页楼层数"),
                        std::string("楼层编排"), std::string("已识别模块"), std::string("设计风格"),
                        std::string("缺失楼层"), std::string("信任信号"), std::string("转化聚焦"),
                        std::string("视觉资产数"), std::string("可复制动作")};
  if (decorated) {
    for (const std::string& label : wbDecorationLabels()) header.push_back(label);
    header.push_back(std::string("首页取数说明"));
  }
  WorkbookRows rows = {std::move(header)};
  for (const StoreBenchmark& s : stores) {
    const HomepageDeepDive& h = s.Profile.HomepageDeepDive;
    WorkbookRow row = {s.Profile.SupplierName,
                       s.Profile.StoreURL,
                       static_cast<std::int64_t>(h.FloorCount),
                       joinFirst(h.FloorSequence, 10, " > "),
                       strutil::Join(h.DetectedModules, "; "),
                       strutil::Join(h.DesignStyleTags, "; "),
                       strutil::Join(h.MissingModules, "; "),
                       joinFirst(h.TrustLayers, 6, "; "),
                       strutil::Join(h.ConversionFocus, "; "),
                       static_cast<std::int64_t>(h.ImageAssetCount),
                       strutil::Join(h.ReplicableMoves, "; ")};
    if (decorated) {
      const auto& d = h.Decoration;
      if (d && (d->Source == "minisite_decoration_mcp" || d->Status == "unavailable")) {
        // For these records the general columns give way to the placeholder, from index 2 on so
        // that name and link remain; the values follow in the added columns.
        for (std::size_t i = 2; i < row.size(); ++i) row[i] = std::string(kWbMissing);
        for (const auto& fact : competitorWorkflowHomepageRows(s.Status.DataQuality.HomepageDeepDive, h)) {
          // Undoes HTML escapes, which a cell would show literally, so &amp; becomes &. A row
          // without a value adds an empty cell, which keeps the later columns in place.
          row.push_back(strutil::HTMLUnescape(fact.size() > 1 ? fact[1] : std::string()));
        }
      } else {
        // A store without usable decoration facts gets one placeholder for each label and keeps
        // its general columns.
        for (std::size_t i = 0; i < wbDecorationLabels().size(); ++i) row.push_back(std::string(kWbMissing));
      }
      row.push_back(homepageDecorationNote(h.Decoration.get()));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

WorkbookRows productWorkbookRows(const std::vector<Product>& products) {
  WorkbookRows rows;
  rows.push_back({std::string("商品标题"), std::string("商品链接"), std::string("价格"), std::string("MOQ"),
                  std::string("供应商"), std::string("店铺链接"), std::string("主图数量"), std::string("主图类型"),
                  std::string("详情模块顺序"), std::string("内容资产缺口"), std::string("建议导流能力"),
                  std::string("采集时间")});
  for (const Product& p : products) {
    const VisualAnalysis& v = p.VisualAnalysis;
    rows.push_back({p.Title, p.ProductURL, p.Price, p.MOQ, p.SupplierName, p.StoreURL,
                    static_cast<std::int64_t>(v.ImageCount), strutil::Join(v.MainImageTypes, "; "),
                    joinFirst(v.DetailModuleSequence, 8, " > "), strutil::Join(v.AssetGaps, "; "),
                    strutil::Join(v.OptimizationRoutes, " / "), p.CollectedAt});
  }
  return rows;
}

namespace {

// A facts table that has at least one header, or null.
const nlohmann::json* wbFactTable(const AnyValue& facts, const std::string& key) {
  // Checks the kind at each level, so facts of an unexpected shape count as a missing table and do
  // not throw. The returned pointer leads into facts and lasts no longer than they do.
  if (!facts || !facts->is_object()) return nullptr;
  auto tables = facts->find("tables");
  if (tables == facts->end() || !tables->is_object()) return nullptr;
  auto table = tables->find(key);
  if (table == tables->end() || !table->is_object()) return nullptr;
  auto headers = table->find("headers");
  if (headers == table->end() || !headers->is_array() || headers->empty()) return nullptr;
  return &*table;
}

// The table's header row and rows, each cell through `cell`.
void wbAppendFactTable(WorkbookRows& rows, const nlohmann::json& table,
                       const std::function<xlsx::CellValue(const nlohmann::json&)>& cell) {
  // Headers bypass the callback, so link replacement does not touch them.
  WorkbookRow head;
  for (const auto& h : table["headers"]) head.push_back(wbCellOfJSON(h));
  rows.push_back(std::move(head));
  if (auto body = table.find("rows"); body != table.end() && body->is_array()) {
    for (const auto& r : *body) {
      WorkbookRow row;
      // An entry that is not an array becomes an empty row, which keeps the rows after it at their
      // places.
      if (r.is_array()) {
        for (const auto& c : r) row.push_back(cell(c));
      }
      rows.push_back(std::move(row));
    }
  }
}

}  // namespace

// Stacks the tables of one sheet: title, header, rows and notes, with a blank row between tables.
// If no key has a usable table the result is empty, and workbookSheetsFor then leaves the sheet
// out.
WorkbookRows reportFactWorkbookRows(const AnyValue& facts,
                                    const std::vector<std::pair<std::string, std::string>>& blocks) {
  WorkbookRows rows;
  bool first = true;
  for (const auto& [title, key] : blocks) {
    const nlohmann::json* table = wbFactTable(facts, key);
    if (table == nullptr) continue;
    // The flag changes when a table is written, not when a key is tried, so a missing first table
    // leaves no blank row at the top.
    if (!first) rows.push_back({});
    first = false;
    rows.push_back({title});
    wbAppendFactTable(rows, *table, wbCellOfJSON);
    if (auto notes = table->find("notes"); notes != table->end() && notes->is_array()) {
      for (const auto& n : *notes) rows.push_back({std::string("口径说明"), wbCellOfJSON(n)});
    }
  }
  return rows;
}

// Gives the table's rows without title or notes. nullopt means there is no usable table; a table
// with headers but no rows still returns its header, so the caller does not fall back to another
// source.
std::optional<WorkbookRows> reportFactTableRows(const AnyValue& facts, const std::string& key,
                                               const std::function<std::string(std::string_view)>& linkTarget) {
  const nlohmann::json* table = wbFactTable(facts, key);
  if (table == nullptr) return std::nullopt;
  WorkbookRows rows;
  wbAppendFactTable(rows, *table, [&](const nlohmann::json& c) {
    xlsx::CellValue cell = wbCellOfJSON(c);
    if (const auto* text = std::get_if<std::string>(&cell)) {
      // Text is replaced by its link target, or trimmed if there is no callback. An empty outcome
      // keeps the original text, so a cell without a link is not blanked. Numbers skip this step
      // and keep their type.
      std::string t = linkTarget ? linkTarget(*text) : std::string(strutil::TrimSpace(*text));
      if (!t.empty()) cell = std::move(t);
    }
    return cell;
  });
  return rows;
}

// Builds the fallback top-product table from the validated evidence. Each expected domain gets at
// least one row, so a shop without data remains visible.
WorkbookRows competitorTopProductRows(const AnalysisResult& result, const ShopProductEvidenceValidation* validation) {
  WorkbookRows rows = {{std::string("店内排名"), std::string("商品数据日"), std::string("店铺"), std::string("商品"),
                        std::string("起草订单指数"), std::string("商品链接")}};
  // Maps a shop domain to the name shown for it. If two stores share a domain the later label
  // wins; a store with no domain in either URL gets no label.
  std::map<std::string, std::string> labels;
  for (const StoreBenchmark& s : result.Stores) {
    std::string domain = domainFromShopValue(s.Candidate.StoreURL);
    if (domain.empty()) domain = domainFromShopValue(s.Profile.StoreURL);
    if (domain.empty()) continue;
    std::string label(strutil::TrimSpace(s.Profile.SupplierName));
    if (label.empty()) label = std::string(strutil::TrimSpace(s.Candidate.SupplierName));
    if (label.empty()) label = domain;
    labels[domain] = label;
  }
  std::vector<std::string> domains;
  // The validation's domain list has priority; the result is asked if there is no validation or
  // its list is empty. Sorting then makes the row order independent of the source.
  if (validation != nullptr) domains = validation->expected_domains;
  if (domains.empty()) domains = expectedShopProductDomains(result).competitors;
  std::sort(domains.begin(), domains.end());
  const std::size_t header = rows.size();
  for (const std::string& domain : domains) {
    auto it = labels.find(domain);
    const std::string label = it == labels.end() ? domain : it->second;
    const std::vector<ShopProductTopItem>* items = nullptr;
    if (validation != nullptr) {
      if (auto found = validation->top_products.find(domain); found != validation->top_products.end()) {
        items = &found->second;
      }
    }
    if (items != nullptr && !items->empty()) {
      for (std::size_t i = 0; i < items->size(); ++i) {
        const ShopProductTopItem& item = (*items)[i];
        // The rank counts from 1 in the order of the validated list; the evidence items fill no
        // date, so that cell stays blank.
        rows.push_back({static_cast<std::int64_t>(i + 1), std::string(), label, item.product_name,
                        item.draft_order_index, item.product_url});
      }
    } else {
      rows.push_back({std::string(), std::string(), label, std::string(kWbMissing), std::string(), std::string()});
    }
  }
  // True when there were no domains at all; the table then gets one placeholder row and is not a
  // bare header.
  if (rows.size() == header) {
    rows.push_back({std::string(), std::string(), std::string(), std::string(kWbMissing), std::string(), std::string()});
  }
  return rows;
}

// Assembles the sheets of both workbooks. A null validation selects the collect workbook, which
// opens with the summary and keeps store and listing sheets that have just a header. Otherwise it
// is the report workbook, which drops those and adds the top-product sheet and, if there are rows,
// the cross-platform one.
std::vector<WorkbookSheet> workbookSheetsFor(const AnalysisResult& result, const ShopProductEvidenceValidation* validation,
                                             const ReportWorkbookRows& authored, const ReportWorkbookReaders& helpers) {
  const bool report = validation != nullptr;
  const Metadata& m = result.Metadata;
  std::vector<WorkbookSheet> sheets;
  if (!report) {
    sheets.push_back({"摘要",
                      {{std::string("字段"), std::string("内容")},
                       {std::string("分析类型"), m.Mode},
                       {std::string("分析重点"), m.AnalysisFocus},
                       {std::string("关键词"), m.Keyword},
                       {std::string("店铺数量"), static_cast<std::int64_t>(result.Stores.size())},
                       {std::string("商品数量"), static_cast<std::int64_t>(result.Products.size())},
                       {std::string("生成时间"), m.CreatedAt},
                       {std::string("运行时"), m.Runtime}}});
  }
  WorkbookRows overview = storeOverviewRows(result.Stores);
  const bool decorated = std::any_of(result.Stores.begin(), result.Stores.end(), [](const StoreBenchmark& s) {
    return s.Profile.HomepageDeepDive.Decoration != nullptr;
  });
  // Row one is the header, so a size above 1 means there is content. Authored rows are used if no
  // store has a decoration record; with one, the sheet is built from the result.
  WorkbookRows homepage =
      authored.homepage.size() > 1 && !decorated ? authored.homepage : homepageRows(result.Stores);
  if (!report || overview.size() > 1) sheets.push_back({"标杆店铺清单", std::move(overview)});
  const std::pair<const char*, std::vector<std::pair<std::string, std::string>>> factSheets[] = {
      {"关键经营指标", {{"经营指数", "key_metrics_raw"}, {"相对强度与趋势", "key_metrics_derived"}}},
      {"买家画像", {{"买家画像对标", "customer_profile"}}},
      {"商品丰富度", {{"商品丰富度对标", "product_richness"}}},
  };
  for (const auto& [name, blocks] : factSheets) {
    WorkbookRows rows = reportFactWorkbookRows(result.ReportFacts, blocks);
    if (!rows.empty()) sheets.push_back({name, std::move(rows)});
  }
  // Copied, not moved: mergeListing still reads homepage further down.
  if (!report || homepage.size() > 1) sheets.push_back({"店铺首页装修深拆", homepage});
  if (report) {
    // The sources in falling priority are the fact table, the rows read from the report and the
    // rows built from the evidence. A fact table with headers alone still wins, since it is not
    // nullopt.
    std::optional<WorkbookRows> facts = reportFactTableRows(result.ReportFacts, "top_products", helpers.linkTarget);
    WorkbookRows top = facts                          ? *facts
                       : !authored.topProducts.empty() ? authored.topProducts
                                                       : competitorTopProductRows(result, validation);
    // reportFactTableRows leaves the notes out, so they are added here, whichever source supplied
    // the rows. The object check has to come first because value() throws on other JSON kinds.
    if (result.ReportFacts && result.ReportFacts->is_object()) {
      const nlohmann::json& tables = result.ReportFacts->value("tables", nlohmann::json::object());
      if (tables.is_object() && tables.contains("top_products") && tables["top_products"].is_object()) {
        for (const auto& n : tables["top_products"].value("notes", nlohmann::json::array())) {
          top.push_back({std::string("口径说明"), wbCellOfJSON(n)});
        }
      }
    }
    sheets.push_back({"高订单指数Top5商品", std::move(top)});
    if (authored.crossPlatform.size() > 1) sheets.push_back({"跨平台参考", authored.crossPlatform});
  }
  WorkbookRows listing = !authored.listing.empty() ? authored.listing : productWorkbookRows(result.Products);
  if (report && helpers.mergeListing) listing = helpers.mergeListing(listing, result.Products, homepage);
  if (!report || listing.size() > 1) sheets.push_back({"代表商品Listing深拆", std::move(listing)});
  WorkbookRows recs = {{std::string("优先级"), std::string("建议主题"), std::string("诊断证据"), std::string("行动建议")}};
  for (const Recommendation& r : result.Recommendations) recs.push_back({r.Priority, r.Theme, r.Evidence, r.Action});
  // Added without a size check, so the sheet exists even when there are no recommendations.
  sheets.push_back({"行动建议", std::move(recs)});
  return sheets;
}

std::vector<WorkbookSheet> collectWorkbookSheets(const AnalysisResult& result) {
  return workbookSheetsFor(result, nullptr, {}, {});
}

// Measures the column widths first and moves the cells in afterwards, since moving empties the
// rows the widths are read from. The size limits are checked before either, so an oversized table
// fails with the sheet untouched.
errors::Error writeExcelRowsContext(const ctx::Context& context, xlsx::Workbook& workbook,
                                    const std::string& sheetName, WorkbookRows rows) {
  xlsx::Sheet* sheet = workbook.sheet(sheetName);
  if (sheet == nullptr) return errors::New(fmt::format("no such worksheet {:?}", sheetName));
  // An empty table becomes a sheet with the single cell 暂无数据, so there is a row to measure and to
  // write.
  if (rows.empty()) rows = {{std::string("暂无数据")}};
  if (rows.size() > xlsx::kMaxRows) return errors::New("sheet rows exceed Excel row limit");
  std::size_t columns = 1;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() > xlsx::kMaxColumns) {
      return errors::New(fmt::format("row {} has {} cells, more than the format's {} columns", r + 1, rows[r].size(),
                                     xlsx::kMaxColumns));
    }
    columns = std::max(columns, rows[r].size());
  }
  const std::size_t sample = std::min(rows.size(), kWbWidthRows);
  for (std::size_t c = 0; c < columns; ++c) {
    if (errors::Error err = ContextErr(context)) return err;
    // The width is the longest sampled text plus 2, kept between 12 and 50. Four characters give 6
    // and stay at 12, twenty give 22, sixty give 62 and are cut to 50. Characters are counted, not
    // bytes, or Chinese text in UTF-8 would come out about three times too wide.
    std::size_t width = 12;
    for (std::size_t r = 0; r < sample; ++r) {
      if (c >= rows[r].size()) continue;
      const auto* text = std::get_if<std::string>(&rows[r][c]);
      const std::size_t w = (text != nullptr ? strutil::RuneCount(*text) : strutil::RuneCount(wbText(rows[r][c]))) + 2;
      if (w > width) width = std::min<std::size_t>(w, 50);
    }
    sheet->columnWidths[static_cast<std::uint16_t>(c)] = static_cast<double>(width);
  }
  // Cells are moved in, in key order, so each lands at the map's end.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (errors::Error err = ContextErr(context)) return err;
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      sheet->cells.insert_or_assign(sheet->cells.end(),
                                    std::make_pair(static_cast<std::uint32_t>(r), static_cast<std::uint16_t>(c)),
                                    xlsx::CellEntry{std::move(rows[r][c]), {}});
    }
  }
  return {};
}

// Builds the whole workbook in memory and writes the file last, so an error or a cancellation
// before that leaves the target path as it was.
std::expected<void, errors::Error> writeWorkbookSheetsContext(const ctx::Context& context, const std::string& path,
                                                              std::vector<WorkbookSheet> sheets) {
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  xlsx::Workbook workbook = xlsx::Workbook::WithDefaultSheet();
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    if (i == 0) {
      // A new workbook already holds one sheet. It is renamed for the first entry, since adding
      // one instead would leave an extra sheet in front.
      const std::string first = workbook.sheetNames().front();
      if (errors::Error err = workbook.renameSheet(first, sheets[0].name)) return std::unexpected(err);
    } else {
      if (errors::Error err = ContextErr(context)) return std::unexpected(err);
      if (auto added = workbook.addSheet(sheets[i].name); !added) return std::unexpected(added.error());
    }
    // The rows are moved out but the name is not: writeExcelRowsContext uses it to look the sheet
    // up, so the sheet must be renamed or added before this call.
    if (errors::Error err = writeExcelRowsContext(context, workbook, sheets[i].name, std::move(sheets[i].rows))) {
      return std::unexpected(err);
    }
  }
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  const auto slash = path.find_last_of('/');
  auto bytes = workbook.bytes(slash == std::string::npos ? std::string(".") : path.substr(0, slash));
  if (!bytes) return std::unexpected(bytes.error());
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  return writeFileAtomicContext(context, path, *bytes, 0600);
}

std::expected<void, errors::Error> writeCollectWorkbookContext(const ctx::Context& context, const std::string& path,
                                                               const AnalysisResult& result) {
  return writeExcelWithEvidenceAndReportRowsContext(context, path, nullptr, {}, result, {});
}

std::expected<void, errors::Error> writeExcelWithEvidenceAndReportRowsContext(
    const ctx::Context& context, const std::string& path, const ShopProductEvidenceValidation* validation,
    const ReportWorkbookRows& authored, const AnalysisResult& result, const ReportWorkbookReaders& helpers) {
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  return writeWorkbookSheetsContext(context, path, workbookSheetsFor(result, validation, authored, helpers));
}

std::expected<void, errors::Error> WriteReportWorkbookWithMarkdownContext(
    const ctx::Context& context, const std::string& path, const std::string& reportPath, const AnalysisResult& result,
    const ShopProductEvidenceValidation& validation, const ReportWorkbookReaders& readers) {
  // Starts empty, and a section that stays empty makes workbookSheetsFor fall back to rows from
  // the facts, the evidence or the result; without cross-platform rows that sheet is dropped.
  ReportWorkbookRows authored;
  const std::pair<const ReportWorkbookReaders::Reader*, WorkbookRows*> reads[] = {
      {&readers.topProducts, &authored.topProducts},
      {&readers.crossPlatform, &authored.crossPlatform},
      {&readers.homepage, &authored.homepage},
      {&readers.listing, &authored.listing}};
  for (const auto& [reader, rows] : reads) {
    if (!*reader) continue;
    auto got = (*reader)(context, reportPath);
    if (!got) {
      // A reader can also fail because the run was cancelled. That must end the run; without this
      // check the cancellation would pass for an unreadable section.
      if (errors::Error err = ContextErr(context)) return std::unexpected(err);
      continue;  // an unreadable section counts as not found
    }
    // A successful read may still hold no section, in which case the rows stay empty and the
    // fallback applies.
    if (*got) *rows = std::move(**got);
  }
  // The address of a reference is not null, so this call selects the report workbook.
  return writeExcelWithEvidenceAndReportRowsContext(context, path, &validation, authored, result, readers);
}

}  // namespace sellbox::competitoranalysis
