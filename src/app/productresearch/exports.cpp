// The deliverable CSV exports: the rows under the first wrapper key that holds
// a list, each normalised to the file's columns from the aliases a column goes
// by. No rows is a refusal, never an empty file.
#include "app/productresearch/exports.hpp"

#include <map>
#include <tuple>

#include "app/frame/contracts/export_contract.hpp"
#include "app/productresearch/cells.hpp"
#include "app/productresearch/reasons.hpp"
#include "errors/try.hpp"
#include "pathutils/pathutils.hpp"
#include "validate/path.hpp"

namespace sellbox::app::productresearch {

namespace {

// These names must match the keys normalizeRecommendationRow sets. This array alone carries the
// column order, since each row reaches the writer as a std::map sorted by key.
constexpr std::string_view kRecommendationColumns[] = {
    "asin",    "title",    "brand",    "price",   "sales_cnt_30d",         "rating",
    "reviews", "net_margin_pct", "prodUrl", "imageUrl", "recommendation_source", "recommendation_reason",
    "reference_id"};
constexpr std::string_view kSupplyColumns[] = {"title", "supplier_name",   "price_min", "price_max",
                                              "moq",   "supplier_rating", "url",       "reference_id"};

// Fixes the wrapper keys so that the function fits the one-argument rows pointer of ExportKind.
std::vector<JSJSON> recommendationRows(const JSJSON& value) {
  return normalizeJSONRows(value, {"products", "items", "recommendations"});
}

}  // namespace

// The columns member is a span over the array above, which has static storage and so outlives
// every use of the kind.
const ExportKind kRecommendationExport{"recommendations", "final_recommendations.csv", kRecommendationColumns,
                                       recommendationRows, normalizeRecommendationRow};
const ExportKind kSupplyExport{"supply", "veltrix_supply.csv", kSupplyColumns, normalizeJungleScoutSupplyRows,
                               normalizeSupplyRow};

// Reads the input, extracts the rows, settles and checks the output path, and only then normalizes
// and writes. A bad path is therefore reported before an input without rows, and neither case
// reaches the writer.
std::expected<JSJSON, errors::Error> exportRows(const ExportKind& kind, const ExportValues& v) {
  SELLBOX_ASSIGN_OR_RETURN(JSJSONInput in, jungleScoutInputJSONWithCleanup(v.File, v.JSONFile, v.JSON));
  const std::vector<JSJSON> rows = kind.rows(*in.value);
  // An explicit output file wins, and the base directory is then not consulted. Otherwise the file
  // goes into the reports folder under the kind's default name.
  std::string output = v.OutputFile;
  if (output.empty()) {
    if (v.BaseDir.empty()) return std::unexpected(jungleScoutMissing("--base-dir or --output-file is required"));
    output = pathutils::JoinPath(reportsDir(mustAbs(v.BaseDir)), kind.fileName);
  }
  // The default path passes through the same check, so its failures also name --output-file.
  SELLBOX_ASSIGN_OR_RETURN(std::string path, validate::SafeOutputPathForFlag(output, "--output-file"));
  if (rows.empty()) {
    // An empty input path means that no file was read, so the error names --json as the source.
    return std::unexpected(exportNoDataError(
        kind.name, in.path.empty() ? std::string("--json") : in.path,
        "the input JSON is valid but produced no exportable rows, so no CSV was written; rerun the upstream "
        "data/analysis phase or verify the report data contains rows"));
  }
  std::vector<std::map<std::string, JSJSON>> normalized;
  for (const JSJSON& row : rows) {
    std::map<std::string, JSJSON> out;
    // The normalized row needs a name because items() only refers to the object it is called on; a
    // temporary in the loop header might be destroyed before the loop ends.
    const JSJSON normalizedRow = kind.normalize(row);
    for (const auto& [k, val] : normalizedRow.items()) out[k] = val;
    normalized.push_back(std::move(out));
  }
  if (auto written = writeJungleScoutCSV(
          path, std::vector<std::string>(kind.columns.begin(), kind.columns.end()), normalized); !written) {
    // The general message stays fixed, while the writer's own text travels as the hint and the
    // cause.
    return std::unexpected(errors::NewInternal(
        "write exported CSV", {errors::WithReason(reasons::kWriteOutputFailed), errors::WithHint(written.error().Text()),
                               errors::WithCause(written.error())}));
  }
  JSJSON result = JSJSON::object();
  result["status"] = "success";
  result["file"] = path;
  // Counts the rows written, after list elements that are not objects were dropped.
  result["rows"] = normalized.size();
  return result;
}

// Looks for a key at the top level, then under attributes, then repeats the whole search inside
// data. For {"data":{"attributes":{"items":[{"a":1}]}}} with key items, the top level has no
// match, the call on data finds the list under attributes, and one row comes back. The first array
// found ends the search even when it is empty, and elements that are not objects are skipped.
std::vector<JSJSON> normalizeJSONRows(const JSJSON& value, const std::vector<std::string_view>& keys) {
  auto objects = [](const JSJSON& list) {
    std::vector<JSJSON> rows;
    for (const JSJSON& e : list) {
      if (e.is_object()) rows.push_back(e);
    }
    return rows;
  };
  if (value.is_array()) return objects(value);
  if (!value.is_object()) return {};
  for (std::string_view key : keys) {
    if (const JSJSON* list = jsonstrict::Member(value, key); list && list->is_array()) return objects(*list);
  }
  if (const JSJSON* attributes = jsonstrict::Member(value, "attributes"); attributes && attributes->is_object()) {
    for (std::string_view key : keys) {
      if (const JSJSON* list = jsonstrict::Member(*attributes, key); list && list->is_array()) return objects(*list);
    }
  }
  // Each call descends one level and a scalar gives no rows, so the recursion ends with the
  // nesting of the input.
  if (const JSJSON* data = jsonstrict::Member(value, "data")) return normalizeJSONRows(*data, keys);
  return {};
}

// Every column is set even when no alias matches, so a missing value becomes an empty cell instead
// of a missing key.
JSJSON normalizeRecommendationRow(const JSJSON& row) {
  JSJSON out = JSJSON::object();
  // The reference aliases come last, so they supply the asin only when no asin member has text.
  const std::string asin = firstNonEmpty(row, {"asin", "ASIN", "Reference ID", "Reference id", "reference_id"});
  out["asin"] = asin;
  out["title"] = firstNonEmpty(row, {"title", "Title", "Product Title", "Product Name", "product_title", "name"});
  // cleanString blanks placeholders such as nan, so they do not land in the CSV as values.
  out["brand"] = cleanString(firstNonEmpty(row, {"brand", "Brand"}));
  out["price"] = cleanString(firstNonEmpty(row, {"price", "Price"}));
  out["sales_cnt_30d"] = cleanString(firstNonEmpty(
      row, {"sales_cnt_30d", "Monthly Sales", "monthly_sales", "Latest Month's Sale Volume", "Last Month Sales"}));
  out["rating"] = cleanString(firstNonEmpty(row, {"rating", "Rating"}));
  out["reviews"] = cleanString(firstNonEmpty(row, {"reviews", "Reviews"}));
  out["net_margin_pct"] = cleanString(valueString(row, "net_margin_pct"));
  std::string url = firstNonEmpty(row, {"prodUrl", "Product Url", "Product URL", "product_url"});
  // A link given in the row takes precedence; one is built from the asin only when there is none,
  // and with no asin the cell stays empty.
  if (url.empty() && !asin.empty()) url = jungleScoutProductURL(asin);
  out["prodUrl"] = url;
  out["imageUrl"] = firstNonEmpty(row, {"imageUrl", "Image Url", "Image URL", "image_url"});
  out["recommendation_source"] = valueString(row, "recommendation_source");
  out["recommendation_reason"] = valueString(row, "recommendation_reason");
  out["reference_id"] = firstNonEmpty(row, {"reference_id", "Reference id", "Reference ID"});
  return out;
}

// A row with a products array is a group: its products become rows and the group itself does not.
// {"results":[{"direction":"mugs","products":[{"title":"A"},{"title":"B"}]}]} gives two rows, both
// with reference_id "mugs". A row without such an array passes through unchanged, and a group with
// an empty array adds nothing.
std::vector<JSJSON> normalizeJungleScoutSupplyRows(const JSJSON& value) {
  std::vector<JSJSON> rows;
  for (const JSJSON& row : normalizeJSONRows(value, {"products", "items", "suppliers", "results"})) {
    const JSJSON* products = jsonstrict::Member(row, "products");
    if (!products || !products->is_array()) {
      rows.push_back(row);
      continue;
    }
    const std::string direction = valueString(row, "direction");
    for (const JSJSON& p : *products) {
      if (!p.is_object()) continue;
      JSJSON copy = p;
      // A product's own reference_id is kept; the group's direction only fills a blank one.
      if (!direction.empty() && jungleScoutBlank(jsonstrict::Member(copy, "reference_id"))) {
        copy["reference_id"] = direction;
      }
      rows.push_back(std::move(copy));
    }
  }
  return rows;
}

// The numbers keep their text and order and are not compared: "3.20-4.50" gives 3.20 and 4.50,
// "5.00" gives 5.00 twice, and text without digits or dots gives two empty strings. Runs after the
// second are ignored.
std::pair<std::string, std::string> splitVeltrixPrice(std::string_view text) {
  const std::vector<std::string> runs = digitDotRuns(text);
  if (runs.size() >= 2) return {runs[0], runs[1]};
  if (runs.size() == 1) return {runs[0], runs[0]};
  return {"", ""};
}

JSJSON normalizeSupplyRow(const JSJSON& row) {
  JSJSON out = JSJSON::object();
  out["title"] = firstNonEmpty(row, {"title", "name", "Product title", "product_title"});
  out["supplier_name"] = firstNonEmpty(row, {"supplier_name", "supplier", "Supplier name", "comp_name"});
  std::string low = valueString(row, "price_min");
  std::string high = valueString(row, "price_max");
  // The price text is split only when both bounds are missing, so a single given bound is never
  // overwritten.
  if (low.empty() && high.empty()) std::tie(low, high) = splitVeltrixPrice(firstNonEmpty(row, {"price", "Price"}));
  // min_price and max_price are the last resort, each for its own bound. With price "3-5" and
  // min_price 2, the lower bound is 3; with price_min 2 alone, the upper bound comes from
  // max_price and not from price.
  out["price_min"] = !low.empty() ? low : valueString(row, "min_price");
  out["price_max"] = !high.empty() ? high : valueString(row, "max_price");
  out["moq"] = firstNonEmpty(row, {"moq", "min_order", "MOQ"});
  out["supplier_rating"] = firstNonEmpty(row, {"supplier_rating", "rating"});
  out["url"] = firstNonEmpty(row, {"url", "productUrl", "prodUrl", "Product URL", "Product url"});
  out["reference_id"] = firstNonEmpty(row, {"reference_id", "Reference id", "Reference ID", "ref_id"});
  return out;
}

}  // namespace sellbox::app::productresearch
