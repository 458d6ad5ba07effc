// The product-research workflow group with fetch-data and convert-data: fetch-data calls the research tools for a
// keyword (and an ASIN) in parallel, one raw JSON file each, over a year counted in the business zone; convert-data
// turns each raw file into its CSV table. A fetch fails only when every required call failed; otherwise it is partial.
#include "app/productresearch/jungle_scout_workflow_cmd.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/productresearch/flags.hpp"
#include "app/productresearch/reasons.hpp"
#include "catalogrun/catalog_command.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/commands/version.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "biztime/dates.hpp"
#include "validate/path.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/try.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::productresearch {
namespace fs = std::filesystem;

namespace {

// Pads to a fixed width: 2024, 3, 5 becomes 2024-03-05.
std::string dateText(int y, int m, int d) { return fmt::format("{:04d}-{:02d}-{:02d}", y, m, d); }

// The source record of a list element: its `attributes` object, else itself;
// an empty record for an element that is no object.
JSJSON sourceOf(const JSJSON& element) {
  // The result is a copy in each case. For {"id": ..., "attributes": {...}} it holds the
  // attributes alone, so anything beside them, such as the id, has to be read from the element
  // itself.
  if (!element.is_object()) return JSJSON::object();
  if (const JSJSON* attributes = jsonstrict::Member(element, "attributes"); attributes && attributes->is_object()) {
    return *attributes;
  }
  return element;
}

// A missing key and an explicit null both come back as null, so a row can name each of its columns
// without checking the source first.
JSJSON field(const JSJSON& source, std::string_view key) {
  const JSJSON* v = jsonstrict::Member(source, key);
  return v ? *v : JSJSON();
}

// The order of the keys is their priority. Null is passed over, but an empty string or a zero
// counts as a value and ends the search.
JSJSON firstPresent(const JSJSON& source, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const JSJSON* v = jsonstrict::Member(source, key);
    if (v && !v->is_null()) return *v;
  }
  return JSJSON();
}

// Zero and the empty string are present; null is not.
bool present(const JSJSON& source, std::string_view key) {
  const JSJSON* v = jsonstrict::Member(source, key);
  return v && !v->is_null();
}

// The entry for a failed source, used by both fetch-data and convert-data, so a reader of either
// summary can test the same status field.
JSJSON errorEntry(const std::string& text) {
  JSJSON entry = JSJSON::object();
  entry["status"] = "error";
  entry["error"] = text;
  return entry;
}

// What the fetch threads write together. While they run, results, errors and requiredOK may be
// touched only with mu held; fetchJungleScoutData reads them without it once the threads are
// joined.
struct FetchShared {
  std::mutex mu;
  JSJSON results = JSJSON::object();
  std::vector<std::string> errors;
  int requiredOK = 0;
};

// Runs one call on its own thread and records the outcome under the spec's name. The call and its
// single retry happen before the lock is taken, so slow calls overlap; unwrapping, writing and
// recording then go one task at a time.
void runFetchTask(const JungleScoutCaller& call, const JungleScoutCallSpec& spec, const std::string& dir,
                  FetchShared& shared) {
  auto answer = call(spec);
  // One more try, at once and without a wait. If it fails too, the second error is the one
  // reported.
  if (!answer && isRetryableJungleScoutError(answer.error())) answer = call(spec);
  std::lock_guard lock(shared.mu);
  // Relies on the lock taken above, so it must not be called before it.
  auto fail = [&](const errors::Error& err) {
    shared.results[spec.Name] = errorEntry(err.Text());
    shared.errors.push_back(fmt::format("{}: {}", spec.Name, err.Text()));
  };
  if (!answer) {
    fail(answer.error());
    return;
  }
  JSJSON value = std::move(*answer);
  // The file gets the payload without the envelope around it, and the record count below is taken
  // from that same payload.
  if (jungleScoutIsEnvelope(value)) value = JSJSON(value["data"]);
  const std::string path = pathutils::JoinPath(dir, spec.Filename);
  // An answer that could not be saved counts as a failure, since convert-data works from the files
  // alone.
  if (auto written = writeJungleScoutJSON(path, value); !written) {
    fail(written.error());
    return;
  }
  // Counted only after the file is written, so a required call whose answer was lost on disk does
  // not keep the run from being failed.
  if (spec.Required) ++shared.requiredOK;
  JSJSON entry = JSJSON::object();
  entry["status"] = "ok";
  entry["records"] = countJungleScoutRecords(value);
  entry["file"] = spec.Filename;
  entry["path"] = path;
  shared.results[spec.Name] = std::move(entry);
}

// Binds the catalog and its runner to the caller used by the fetch threads. It holds references to
// both arguments, so they must outlive the returned function, and it is invoked from several
// threads at once. Each call resolves the spec's path to a product and tool, then runs that tool.
JungleScoutCaller catalogCaller(const LoadedCatalog& loaded, const ctx::Context& context) {
  return [&loaded, &context](const JungleScoutCallSpec& spec) -> std::expected<JSJSON, errors::Error> {
    auto match = catalogrun::resolveCatalogCommand(loaded.catalog, loaded.runner.get(), spec.Path);
    if (!match) return std::unexpected(match.error());
    const JSJSON params = *spec.Params;  // each call its own copy
    auto envelope = catalogrun::runCatalogCommand(context, *loaded.runner, params, match->Product, match->Tool);
    if (!envelope) return std::unexpected(envelope.error());
    // A run that yields no envelope is not treated as an error here; it is passed on as JSON null.
    if (!*envelope) return JSJSON();
    return JSJSON(**envelope);
  };
}

// The keyword is checked before the catalog is loaded, so a call without one fails early. The
// options come by value, so the defaults filled in here stay out of the values bound to the flags.
cobracmd::Result runFetchData(cobracmd::Command& cmd, const BatchCatalogLoader& load, JungleScoutFetchOptions options) {
  if (options.Keyword.empty()) return std::unexpected(jungleScoutMissing("--keyword is required"));
  // The flag has the same default, but an explicit --marketplace '' would still arrive empty.
  if (options.Marketplace.empty()) options.Marketplace = "us";
  const ctx::Context context = cli::CommandContext();
  SELLBOX_ASSIGN_OR_RETURN(LoadedCatalog loaded, load(context));
  options.Now = std::chrono::system_clock::now();
  // The caller refers to the local catalog and context. That holds because fetchJungleScoutData
  // joins its threads before it returns.
  SELLBOX_ASSIGN_OR_RETURN(JSJSON summary, fetchJungleScoutData(catalogCaller(loaded, context), options));
  return writeSuccessEnvelopeJSONWithMeta(&cmd, summary, nullptr);
}

// --- convert-data ---------------------------------------------------------

struct Conversion {
  // Views, not strings: they may only be set from text that lives as long as the table, as the
  // literals below do.
  std::string_view raw;
  std::string_view csv;
  // A plain function pointer, so a builder can't capture anything. Each one gets keyword and asin
  // through the same signature and ignores what it has no use for.
  JSTable (*build)(const JSJSON& raw, const std::string& keyword, const std::string& asin);
};

// The raw names must equal the Filename values in jungleScoutCallSpecs: a raw file that fetch-data
// writes under another name would be skipped here without an error. The order of the table is the
// order of conversion and of the error lines.
const std::vector<Conversion>& conversions() {
  static const std::vector<Conversion> table = {
      {"raw_keywords.json", "keywords_market.csv",
       [](const JSJSON& raw, const std::string&, const std::string&) { return jungleScoutKeywordRows(raw); }},
      {"raw_historical.json", "keyword_trends.csv",
       [](const JSJSON& raw, const std::string& keyword, const std::string&) {
         return jungleScoutHistoricalRows(raw, keyword);
       }},
      {"raw_products.json", "competitors.csv",
       [](const JSJSON& raw, const std::string&, const std::string&) { return jungleScoutProductRows(raw); }},
      {"raw_sov.json", "market_concentration.csv",
       [](const JSJSON& raw, const std::string&, const std::string&) { return jungleScoutSOVRows(raw); }},
      {"raw_asin_keywords.json", "asin_keywords.csv",
       [](const JSJSON& raw, const std::string&, const std::string&) { return jungleScoutASINKeywordRows(raw); }},
      {"raw_asin_sales.json", "asin_sales.csv",
       [](const JSJSON& raw, const std::string&, const std::string& asin) { return jungleScoutSalesRows(raw, asin); }},
  };
  return table;
}

// Problems with single files travel inside the summary, which still goes out in the success
// envelope. An error comes back only for the directory as a whole.
cobracmd::Result runConvertData(cobracmd::Command& cmd, const std::string& dataDir, const std::string& keyword,
                                const std::string& asin) {
  if (dataDir.empty()) return std::unexpected(jungleScoutMissing("--data-dir is required"));
  SELLBOX_ASSIGN_OR_RETURN(JSJSON summary, convertJungleScoutData(dataDir, keyword, asin));
  return writeSuccessEnvelopeJSONWithMeta(&cmd, summary, nullptr);
}

}  // namespace

// Returns the same calendar day one year back as the start and today as the end, both as
// YYYY-MM-DD text.
JungleScoutDateRange jungleScoutYearRange(std::chrono::system_clock::time_point now) {
  // The business zone, as every other business date: the machine's own zone
  // would move the range by a day far from UTC+8.
  const biztime::ChatCSTClock clock = biztime::chatCSTClock(now);
  int y = clock.year - 1;
  int m = clock.month;
  int d = clock.day;
  // February 29 has no counterpart in a common year, so the start moves on a day: 2024-02-29 gives
  // 2023-03-01, not the invalid 2023-02-29.
  if (m == 2 && d == 29 && !std::chrono::year{y}.is_leap()) {
    m = 3;
    d = 1;
  }
  return {dateText(y, m, d), dateText(clock.year, clock.month, clock.day)};
}

// Lists the calls in a fixed order: four required ones, then two more when an ASIN is given. The
// name of a spec is its key in the results, so two specs with one name would overwrite each
// other's entry.
std::vector<JungleScoutCallSpec> jungleScoutCallSpecs(std::string_view keyword, std::string_view marketplace,
                                                      std::string_view asin, std::chrono::system_clock::time_point now) {
  // Worked out once, so the search-volume and sales calls cover the same days even if the run
  // passes midnight.
  const JungleScoutDateRange range = jungleScoutYearRange(now);
  const std::string kw(keyword);
  const std::string mp(marketplace);
  // Parameters are shared as const, so specs can be copied cheaply and read from several threads
  // without a lock.
  auto params = [](JSJSON value) { return std::make_shared<const JSJSON>(std::move(value)); };
  std::vector<JungleScoutCallSpec> specs;
  specs.push_back({"keywords", "tool.jungle-scout.keywords-by-keyword", "raw_keywords.json",
                   params({{"search_terms", kw}, {"marketplace", mp}, {"page_size", 50}}), true});
  specs.push_back({"historical", "tool.jungle-scout.historical-search-volume", "raw_historical.json",
                   params({{"keyword", kw}, {"start_date", range.start}, {"end_date", range.end}, {"marketplace", mp}}),
                   true});
  specs.push_back({"products", "tool.jungle-scout.product-database-query", "raw_products.json",
                   params({{"include_keywords", JSJSON::array({kw})}, {"marketplace", mp}, {"page_size", 50}}), true});
  specs.push_back({"sov", "tool.jungle-scout.share-of-voice", "raw_sov.json",
                   params({{"keyword", kw}, {"marketplace", mp}}), true});
  // These two are not required: if one fails the run becomes partial, and if both succeed they
  // can't save a run in which the four above failed.
  if (!asin.empty()) {
    const std::string a(asin);
    specs.push_back({"asin_keywords", "tool.jungle-scout.keywords-by-asin", "raw_asin_keywords.json",
                     params({{"asins", JSJSON::array({a})}, {"marketplace", mp}, {"page_size", 50}}), false});
    specs.push_back({"asin_sales", "tool.jungle-scout.sales-estimates", "raw_asin_sales.json",
                     params({{"asin", a}, {"start_date", range.start}, {"end_date", range.end}, {"marketplace", mp}}),
                     false});
  }
  return specs;
}

// Decides whether runFetchTask tries a call again. A structured error is judged by its flag,
// reason and subreason alone; its text is never searched. The text marks below serve errors
// without that structure.
bool isRetryableJungleScoutError(const errors::Error& err) {
  if (!err) return false;
  if (const errors::Structured* s = err.Find()) {
    return s->Retryable || strutil::EqualFold(s->Reason, reasons::kGatewayTimeout) ||
           strutil::EqualFold(s->Reason, reasons::kUpstreamTimeout) || strutil::EqualFold(s->Subreason, "upstream_error") ||
           strutil::EqualFold(s->Subreason, "async_not_ready");
  }
  // The text is lowered first, so the literal marks must be in lower case: "HTTP 503 Service
  // Unavailable" matches "http 503".
  const std::string text = strutil::Lower(err.Text());
  for (std::string_view mark : {"temporary", "timeout", "context deadline exceeded", "connection reset",
                                "connection refused", "econnreset", "http 500", "http 502", "http 503", "http 504",
                                reasons::kGatewayTimeout, reasons::kUpstreamTimeout, "internal server error"}) {
    if (strutil::Contains(text, mark)) return true;
  }
  return false;
}

// Runs the calls in parallel and sums up their outcomes. An error is returned only when the output
// directory can't be resolved or created. Failed calls, even all of them, come back as a summary
// whose status, results and errors tell what happened, so a caller has to look at the status.
std::expected<JSJSON, errors::Error> fetchJungleScoutData(const JungleScoutCaller& call,
                                                          JungleScoutFetchOptions options) {
  // A default-constructed time means that none was given. A caller can pass its own to get a fixed
  // date range.
  if (options.Now == std::chrono::system_clock::time_point{}) options.Now = std::chrono::system_clock::now();
  const std::string given = options.OutputDir.empty() ? ".sellbox_jungle_scout" : options.OutputDir;
  auto abs = validate::AbsPath(given);
  if (!abs) return std::unexpected(abs.error());
  // Created before any thread starts, because the tasks join file names to this path and do not
  // create it themselves.
  SELLBOX_TRY(pathutils::MkdirAll(*abs, 0755));
  // The threads keep references to these elements, so the vector must not change or go away while
  // they run.
  const std::vector<JungleScoutCallSpec> specs =
      jungleScoutCallSpecs(options.Keyword, options.Marketplace, options.ASIN, options.Now);
  int required = 0;
  // Declared outside the block below so that it outlives the threads that write to it.
  FetchShared shared;
  {
    // A jthread joins when destroyed, so the closing brace of this block waits for the slowest
    // call. Without the block, the code after it would read the shared results while tasks still
    // write them.
    std::vector<std::jthread> tasks;
    tasks.reserve(specs.size());
    for (const auto& spec : specs) {
      if (spec.Required) ++required;
      // The captured references are all to objects declared outside this block, or to elements of
      // specs.
      tasks.emplace_back([&call, &spec, &abs, &shared] { runFetchTask(call, spec, *abs, shared); });
    }
  }  // every task has finished here
  // With four required calls, one failure gives partial_success, and so does a failure of just an
  // ASIN call. Four failures give failed, even if both ASIN calls answered.
  std::string status = shared.errors.empty() ? "success" : "partial_success";
  if (required > 0 && shared.requiredOK == 0) status = "failed";
  JSJSON summary = JSJSON::object();
  summary["status"] = status;
  summary["keyword"] = options.Keyword;
  summary["marketplace"] = options.Marketplace;
  summary["asin"] = options.ASIN;
  summary["output_dir"] = *abs;
  summary["results"] = std::move(shared.results);
  // The lines stand in the order in which the tasks finished, so their order can differ between
  // runs. The key is left out when there are none.
  if (!shared.errors.empty()) summary["errors"] = shared.errors;
  return summary;
}

// Apart from keyword, the column names are also the keys read from the source record, so renaming
// a column here would change what is looked up and leave it empty.
JSTable jungleScoutKeywordRows(const JSJSON& raw) {
  JSTable t;
  t.columns = {"keyword", "monthly_search_volume_exact", "monthly_search_volume_broad", "ppc_bid_exact",
               "ease_of_ranking_score", "organic_product_count"};
  for (const JSJSON& element : jungleScoutItems(raw, {"keywords"})) {
    const JSJSON src = sourceOf(element);
    std::map<std::string, JSJSON> row;
    row["keyword"] = firstPresent(src, {"name", "keyword"});
    // Starts at 1 because column 0, keyword, is filled above from either of two keys.
    for (std::size_t i = 1; i < t.columns.size(); ++i) row[t.columns[i]] = field(src, t.columns[i]);
    t.rows.push_back(std::move(row));
  }
  return t;
}

// The keyword column comes from the caller, not from the raw data, and is the same in each row. An
// empty argument therefore leaves the column empty without an error.
JSTable jungleScoutHistoricalRows(const JSJSON& raw, const std::string& keyword) {
  JSTable t;
  t.columns = {"keyword", "date", "estimated_exact_search_volume"};
  for (const JSJSON& element : jungleScoutItems(raw, {"historical", "results"})) {
    const JSJSON src = sourceOf(element);
    t.rows.push_back({{"keyword", keyword},
                      {"date", firstPresent(src, {"estimate_start_date", "date"})},
                      {"estimated_exact_search_volume", field(src, "estimated_exact_search_volume")}});
  }
  return t;
}

// Joins the sides that are present and adds the unit once: 10, 4 and 2 with unit inches give "10 x
// 4 x 2 inches". A missing side is dropped, so two values do not tell which side is absent.
std::string jungleScoutDimensions(const JSJSON& source) {
  std::vector<std::string> parts;
  for (std::string_view key : {"length_value", "width_value", "height_value"}) {
    if (present(source, key)) parts.push_back(jungleScoutCSVValue(jsonstrict::Member(source, key)));
  }
  // Without this, a record with a unit but no sides would yield the unit alone.
  if (parts.empty()) return "";
  // The trim takes off the space that is left when the unit is empty.
  return strutil::Trim(strutil::Join(parts, " x ") + " " + jungleScoutCSVValue(jsonstrict::Member(source, "dimensions_unit")));
}

// Most columns here have other names than their source keys, so the pairs are written out one by
// one. A row is a map without the column order; t.columns carries it, and a new column has to be
// added in both places.
JSTable jungleScoutProductRows(const JSJSON& raw) {
  JSTable t;
  t.columns = {"asin",    "title",  "brand",      "price",      "sales_cnt_30d", "revenue_30d", "reviews", "rating",
               "lqs",     "seller_type", "weight", "dimensions", "category",      "imageUrl",    "prodUrl"};
  for (const JSJSON& element : jungleScoutItems(raw, {"products"})) {
    const JSJSON src = sourceOf(element);
    // Read from the element, since sourceOf drops what stands beside the attributes. Only the part
    // after the last slash is kept: "us/B0CQ2RT5LM" gives "B0CQ2RT5LM".
    const std::string asin(pathutils::SlashBase(jungleScoutCSVValue(jsonstrict::Member(element, "id"))));
    std::string weight;
    // The unit is used only along with a value, so a lone unit leaves the cell empty.
    if (present(src, "weight_value")) {
      weight = strutil::Trim(jungleScoutCSVValue(jsonstrict::Member(src, "weight_value")) + " " +
                             jungleScoutCSVValue(jsonstrict::Member(src, "weight_unit")));
    }
    t.rows.push_back({{"asin", asin},
                      {"title", firstPresent(src, {"title", "product_name"})},
                      {"brand", field(src, "brand")},
                      {"price", field(src, "price")},
                      {"sales_cnt_30d", field(src, "approximate_30_day_units_sold")},
                      {"revenue_30d", field(src, "approximate_30_day_revenue")},
                      {"reviews", field(src, "reviews")},
                      {"rating", field(src, "rating")},
                      {"lqs", field(src, "listing_quality_score")},
                      {"seller_type", field(src, "seller_type")},
                      {"weight", weight},
                      {"dimensions", jungleScoutDimensions(src)},
                      {"category", field(src, "category")},
                      {"imageUrl", field(src, "image_url")},
                      {"prodUrl", asin.empty() ? std::string() : jungleScoutProductURL(asin)}});
  }
  return t;
}

// Finds the brand list by stepping inward through envelopes, "data" members and one-element
// arrays. For {"data": [{"attributes": {"brands": [...]}}]} it enters data, then the single
// element, then takes the list from its attributes. Any shape it does not know gives an empty
// list, which convertJungleScoutData reports as 0 rows.
std::vector<JSJSON> jungleScoutSOVBrands(const JSJSON& given) {
  JSJSON value = jungleScoutIsEnvelope(given) ? given["data"] : given;
  value = jungleScoutUnwrapNestedEnvelope(value);
  if (value.is_object()) {
    // A data member wins over attributes and brands at the same level; those are then not looked
    // at.
    if (const JSJSON* data = jsonstrict::Member(value, "data")) return jungleScoutSOVBrands(*data);
    // Attributes without a brands array do not end the search: the object's own brands member is
    // tried next.
    if (const JSJSON* attributes = jsonstrict::Member(value, "attributes"); attributes && attributes->is_object()) {
      if (const JSJSON* brands = jsonstrict::Member(*attributes, "brands"); brands && brands->is_array()) {
        return {brands->begin(), brands->end()};
      }
    }
    if (const JSJSON* brands = jsonstrict::Member(value, "brands"); brands && brands->is_array()) {
      return {brands->begin(), brands->end()};
    }
    return {};
  }
  // Only an array of exactly one element is opened. With two or more there is no single record to
  // pick, so the result is empty.
  if (value.is_array() && value.size() == 1) return jungleScoutSOVBrands(value[0]);
  return {};
}

// Each column name is also the key read from the brand, so a field the brand lacks becomes null.
// Entries that are no objects are skipped and leave no blank row.
JSTable jungleScoutSOVRows(const JSJSON& raw) {
  JSTable t;
  t.columns = {"brand", "combined_weighted_sov", "organic_products", "sponsored_products", "organic_weighted_sov",
               "sponsored_weighted_sov"};
  for (const JSJSON& brand : jungleScoutSOVBrands(raw)) {
    if (!brand.is_object()) continue;
    std::map<std::string, JSJSON> row;
    for (const auto& column : t.columns) row[column] = field(brand, column);
    t.rows.push_back(std::move(row));
  }
  return t;
}

// As in jungleScoutKeywordRows, the names after the first column double as source keys; the three
// rank columns are added here.
JSTable jungleScoutASINKeywordRows(const JSJSON& raw) {
  JSTable t;
  t.columns = {"keyword",       "monthly_search_volume_exact", "monthly_search_volume_broad",
               "ppc_bid_exact", "ease_of_ranking_score",       "organic_product_count",
               "organic_rank",  "sponsored_rank",              "overall_rank"};
  for (const JSJSON& element : jungleScoutItems(raw, {"keywords"})) {
    const JSJSON src = sourceOf(element);
    std::map<std::string, JSJSON> row;
    // Reads name alone, with no fallback to a keyword field.
    row["keyword"] = field(src, "name");
    for (std::size_t i = 1; i < t.columns.size(); ++i) row[t.columns[i]] = field(src, t.columns[i]);
    t.rows.push_back(std::move(row));
  }
  return t;
}

// Flattens two levels into one row per day: a record whose data array has 365 objects gives 365
// rows, each repeating the ASIN.
JSTable jungleScoutSalesRows(const JSJSON& raw, const std::string& asin) {
  JSTable t;
  t.columns = {"asin", "date", "estimated_units_sold", "last_known_price"};
  for (const JSJSON& element : jungleScoutItems(raw, {"sales"})) {
    const JSJSON src = sourceOf(element);
    std::string own = jungleScoutCSVValue(jsonstrict::Member(src, "asin"));
    // The record's own ASIN goes first; the argument only fills the gap.
    if (own.empty()) own = asin;
    const JSJSON* daily = jsonstrict::Member(src, "data");
    // A record without a daily list adds no rows. If that holds for each record, the table is
    // empty and the conversion is reported as an error.
    if (!daily || !daily->is_array()) continue;
    for (const JSJSON& entry : *daily) {
      if (!entry.is_object()) continue;
      t.rows.push_back({{"asin", own},
                        {"date", field(entry, "date")},
                        {"estimated_units_sold", field(entry, "estimated_units_sold")},
                        {"last_known_price", field(entry, "last_known_price")}});
    }
  }
  return t;
}

// Converts the raw files one after another, each on its own: a file that fails is noted in the
// results and the loop goes on. Only a bad directory ends the run with an error.
std::expected<JSJSON, errors::Error> convertJungleScoutData(const std::string& dataDir, const std::string& keyword,
                                                            const std::string& asin) {
  auto abs = validate::AbsPath(dataDir);
  if (!abs) return std::unexpected(abs.error());
  // A directory that is not there holds no raw files: converting none of
  // them is no success.
  if (struct stat dir{}; ::stat(abs->c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
    return std::unexpected(jungleScoutInvalid(fmt::format(
        "--data-dir {} is not a directory: point it at the directory fetch-data wrote its raw_*.json files to", *abs)));
  }
  JSJSON results = JSJSON::object();
  std::vector<std::string> errorLines;
  std::int64_t converted = 0;
  for (const Conversion& c : conversions()) {
    const std::string raw(c.raw);
    const std::string rawPath = pathutils::JoinPath(*abs, c.raw);
    const std::string csvPath = pathutils::JoinPath(*abs, c.csv);
    // Records a failure in both places at once, keyed by the raw file name. It refers to this
    // round's raw, so it must not be kept beyond the iteration.
    auto fail = [&](const std::string& text) {
      results[raw] = errorEntry(text);
      errorLines.push_back(fmt::format("{}: {}", raw, text));
    };
    struct stat st{};
    // A raw file that is absent leaves no trace in the results or errors. After a fetch without an
    // ASIN, for example, the two ASIN conversions are passed over and the run can still be a
    // success.
    if (::stat(rawPath.c_str(), &st) != 0) {
      // Without its raw file a table is not this run's to replace: an
      // unrelated directory's files of the same name stay.
      if (errno == ENOENT) continue;
      fail(errors::FromErrno("stat", rawPath, errno).Text());
      continue;
    }
    // The table is regenerated from here on, so a stale one never survives.
    if (::unlink(csvPath.c_str()) != 0 && errno != ENOENT) {
      // A missing CSV is the normal case on a first run. Any other failure to remove it stops this
      // conversion before the raw file is read.
      fail(errors::FromErrno("remove", csvPath, errno).Text());
      continue;
    }
    auto value = readJungleScoutJSON(rawPath);
    if (!value) {
      fail(value.error().Text());
      continue;
    }
    const JSTable table = c.build(*value, keyword, asin);
    // Zero rows count as a failure, because a file with only a header could pass for a real
    // result. The entry and the error line are worded differently, so fail is not used here.
    if (table.rows.empty()) {
      results[raw] = errorEntry(
          "raw file parsed successfully but converted to 0 rows (input structure drift or empty payload); stale CSV "
          "removed; CSV not written");
      errorLines.push_back(fmt::format("{}: parsed but 0 rows — input structure drifted or payload empty", raw));
      continue;
    }
    // By now the old table is gone, so a failed write can't leave the earlier rows in place as if
    // they were current.
    if (auto written = writeJungleScoutCSV(csvPath, table.columns, table.rows); !written) {
      fail(written.error().Text());
      continue;
    }
    JSJSON entry = JSJSON::object();
    entry["status"] = "ok";
    entry["rows"] = table.rows.size();
    entry["file"] = std::string(c.csv);
    entry["path"] = csvPath;
    results[raw] = std::move(entry);
    // Reached only once the CSV is written, so the count leaves out skipped and failed files.
    ++converted;
  }
  JSJSON summary = JSJSON::object();
  // There is no failed status here: even if each conversion fails, the result is partial_success.
  // A directory that exists but holds none of the raw files ends as success with a count of 0.
  summary["status"] = errorLines.empty() ? "success" : "partial_success";
  summary["data_dir"] = *abs;
  summary["converted_files"] = converted;
  summary["results"] = std::move(results);
  if (!errorLines.empty()) summary["errors"] = errorLines;
  return summary;
}

// Builds the command without fetching anything; the catalog loader is prepared here but is called
// only when the command runs.
std::unique_ptr<cobracmd::Command> newJungleScoutFetchDataCommand(const WorkflowGroupInputs& inputs) {
  auto cmd = cobracmd::NewCommand("fetch-data", "Fetch Jungle Scout raw data in one command");
  cmd->Example = "  sellbox workflow jungle-scout fetch-data --keyword 'yoga mat' --output-dir ./work\n  sellbox workflow jungle-scout fetch-data --keyword 'yoga mat' --output-dir ./work --format json";
  cmd->ArgsRule = cobracmd::NoArgs();
  // The flags write through pointers into this object after this function has returned. The Run
  // function holds a share of it, which keeps the storage alive as long as the command can run.
  auto options = std::make_shared<JungleScoutFetchOptions>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&options->Keyword, flagnames::kFlagKeyword, "", "", "Search keyword");
  f.StringVar(&options->Marketplace, "marketplace", "", "us", "Jungle Scout marketplace");
  f.StringVar(&options->ASIN, flagnames::kFlagAsin, "", "", "Optional ASIN for ASIN keyword and sales calls");
  f.StringVar(&options->OutputDir, "output-dir", "", "", "Directory for raw JSON files");
  registerOutputFlagsWithDefault(*cmd, "json");
  // Describes the command's output, flags and exits as data. The keyword check that acts at run
  // time is the one in runFetchData.
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.OutputFields = {{"status", "string", "success, partial_success, or failed"},
                      {"output_dir", "string", "Directory where raw JSON files were written"},
                      {"results", "object", "Per-source fetch status and record counts"},
                      {"errors", "array", "Per-source fetch errors when present"},
                      {"keyword", "string", "The keyword fetched for"},
                      {"marketplace", "string", "The marketplace fetched from"},
                      {"asin", "string", "The ASIN fetched for, when --asin was given"}};
    c.RequiredFlags["keyword"] = true;
    c.ExitCodes = {gatewayTokenMissingExit(), gatewayUnreachableExit(),
                   reportedFailureExit("No required source answered (status \"failed\"): subreason "
                                       "fetch_data_failed, the results and errors in error.details")};
    c.Samples["keyword"] = "yoga mat";
    return c;
  });
  // The flags pointer is dereferenced while the command is built, so it must be set by then.
  BatchCatalogLoader load = batchCatalogLoaderOr(inputs.runDeps.loadCatalog, inputs.store, *inputs.flags, inputs.runner);
  // Passes a copy of the options, taken after the flags are parsed, so the values bound to the
  // flags stay unchanged by a run.
  cmd->Run = [options, load](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return runFetchData(c, load, *options);
  };
  return cmd;
}

// Unlike fetch-data, this command takes no inputs: it works from files on disk and needs no
// catalog or runner.
std::unique_ptr<cobracmd::Command> newJungleScoutConvertDataCommand() {
  auto cmd = cobracmd::NewCommand("convert-data", "Convert Jungle Scout raw JSON files to CSV files");
  cmd->Example = "  sellbox workflow jungle-scout convert-data --data-dir ./work --keyword 'yoga mat'\n  sellbox workflow jungle-scout convert-data --data-dir ./work --keyword 'yoga mat' --format json";
  cmd->ArgsRule = cobracmd::NoArgs();
  struct Values {
    std::string dataDir, keyword, asin;
  };
  // Shared for the same reason as the fetch options: the flag pointers and the Run function both
  // need it after this function ends.
  auto v = std::make_shared<Values>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->dataDir, flagnames::kFlagDataDir, "", "", "Directory containing raw_*.json files");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagDataDir, "Directory");
  // An empty value is accepted: the trend table is still written, with an empty keyword column.
  f.StringVar(&v->keyword, flagnames::kFlagKeyword, "", "", "Search keyword for historical trend CSV");
  // Used just for sales records that carry no ASIN of their own.
  f.StringVar(&v->asin, flagnames::kFlagAsin, "", "", "Optional ASIN for ASIN sales CSV");
  registerOutputFlagsWithDefault(*cmd, "json");
  // Its flags say what it converts: a mistyped one must not be dropped.
  refuseUnknownFlags(attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    // A second run over the same raw files removes each table and writes it again from the same
    // data.
    c.Idempotent = true;
    c.OutputFields = {{"status", "string", "success or partial_success"},
                      {"data_dir", "string", "Directory containing raw JSON and generated CSV files"},
                      {"results", "object", "Per-source CSV file and row count"},
                      {"errors", "array", "Per-source conversion errors when present"},
                      {"converted_files", "array", "The CSV files written"}};
    c.RequiredFlags["data-dir"] = true;
    // Names the command that produces the folder, so the contract links this step to the fetch
    // that has to come before it.
    c.InputFiles = {producedInputFile("data-dir", "directory", "The folder fetch-data wrote its raw_*.json files to",
                                      "sellbox workflow jungle-scout fetch-data --keyword 'yoga mat' --output-dir ./work")};
    return c;
  }));
  cmd->Run = [v](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return runConvertData(c, v->dataDir, v->keyword, v->asin);
  };
  return cmd;
}

// Puts the subcommands under one group, which takes ownership of each. Only fetch-data is handed
// the inputs; the others are built without a catalog, store or runner from here.
std::unique_ptr<cobracmd::Command> newJungleScoutWorkflowCommand(const WorkflowGroupInputs& inputs) {
  auto group = newCommandGroup("jungle-scout", "Jungle Scout data collection workflow");
  // The group does no work of its own, so its contract stays empty; fetch-data and convert-data
  // attach theirs when they are built.
  attachStaticContract(group.get(), StaticCommandContract{});
  group->AddCommand(newJungleScoutFetchDataCommand(inputs));
  group->AddCommand(newJungleScoutConvertDataCommand());
  group->AddCommand(newJungleScoutAnalyzeIndicatorsCommand());
  group->AddCommand(newJungleScoutEnsureDirsCommand());
  group->AddCommand(newJungleScoutSaveSubquestionsCommand());
  group->AddCommand(newJungleScoutSaveSubquestionAnswersCommand());
  group->AddCommand(newJungleScoutExtractDataCommand());
  group->AddCommand(newJungleScoutRankRecommendationsCommand());
  group->AddCommand(newJungleScoutExportRecommendationsCommand());
  group->AddCommand(newJungleScoutExportSupplyCommand());
  group->AddCommand(newJungleScoutMergeTiersCommand());
  group->AddCommand(newJungleScoutSaveReportCommand());
  group->AddCommand(newJungleScoutDetectLanguageCommand());
  group->AddCommand(newJungleScoutExportXlsxCommand());
  group->AddCommand(newJungleScoutExportAllCommand());
  group->AddCommand(newJungleScoutValidateReportCommand());
  return group;
}

}  // namespace sellbox::app::productresearch
