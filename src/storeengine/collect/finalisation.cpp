// Finalises a dataset whose raw pages are all collected: which pages the bundle builder imports, one aggregate file
// built from the pages for products and chat diagnostics, and the one verified way to read a raw page back.
// A refusal leaves the dataset manifest unchanged; an adopted aggregate replaces every raw page as the one thing
// imported, and the product aggregate is written page by page, so a long run's pages are never in memory together.
#include "storeengine/collect/finalisation.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "storedata/diag_aggregate.hpp"
#include "storedata/chat_values.hpp"
#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/shared/collect_manifest_verify.hpp"
#include "storeengine/shared/readers.hpp"
#include "storeengine/shared/record_spool.hpp"
#include "storeengine/shared/recognisers.hpp"
#include "storeengine/sources/source_params.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using Fail = std::unexpected<errors::Error>;
using jsonstrict::Value;

// Builds the error with an empty hint; callers wrap it in Fail. The subject is an adapter or
// dataset name and the subreason is a fixed code that tells one refusal from another.
errors::Error finRefuse(std::string_view subject, std::string_view subreason) {
  return invalidLocalStoreAnalyticsSourceShapeWithHint(subject, subreason, "");
}

// Looks for the key directly on the lineage first and, when that text is blank after trimming,
// inside the nested "params" object. An empty result means neither place gave any text, so callers
// must test for it.
std::string finLineageText(const Value& lineage, std::string_view key) {
  std::string text{strutil::Trim(localStoreAnalyticsIDString(jsonstrict::Member(lineage, key)))};
  if (text.empty()) {
    if (const Value* params = jsonstrict::Member(lineage, "params"); params != nullptr && params->is_object()) {
      text = std::string(strutil::Trim(localStoreAnalyticsIDString(jsonstrict::Member(*params, key))));
    }
  }
  return text;
}

// Same two places as finLineageText, but the test is whether the value reads as an integer: a
// top-level value that doesn't convert falls through to "params" instead of ending the search. The
// result is nullopt when neither place gives a number.
std::optional<std::int64_t> finLineageInt(const Value& lineage, std::string_view key) {
  if (const Value* own = jsonstrict::Member(lineage, key); own != nullptr) {
    if (auto n = localStoreAnalyticsInt(*own)) return n;
  }
  if (const Value* params = jsonstrict::Member(lineage, "params"); params != nullptr && params->is_object()) {
    if (const Value* nested = jsonstrict::Member(*params, key); nested != nullptr) return localStoreAnalyticsInt(*nested);
  }
  return std::nullopt;
}

}  // namespace

// The file is checked against its reference before any parsing, so a page that fails verification
// is never decoded. Parse failures name the path, because callers loop over many pages and pass
// the error on unchanged.
std::expected<Value, errors::Error> readLocalStoreAnalyticsArtifactPayload(const LocalStoreAnalyticsWorkspace& workspace,
                                                                          const LocalStoreAnalyticsFileReference& reference) {
  auto verified = readVerifiedLocalStoreAnalyticsFile(workspace, reference, "source artifact");
  if (!verified) return Fail(verified.error());
  auto decoded = jsonstrict::Decode(verified->Bytes);
  if (!decoded) {
    return Fail(errors::New("parse source artifact \"" + reference.Path + "\": " + decoded.error().message));
  }
  return std::move(*decoded);
}

// Builds the set of calls the window requires, then ticks each one off against the dataset's
// files. It succeeds when every expected call occurs exactly once with usable content, and returns
// the window's dates so the aggregation can derive its own counts from them.
std::expected<std::vector<std::string>, errors::Error> validateLocalStoreAnalyticsDiagnosticSourceCoverage(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsDatasetManifest& dataset) {
  const auto& window = dataset.EffectiveFetchWindow;
  auto dates = localStoreAnalyticsDateRange(window.StartDate, window.EndDate);
  if (!dates || dates->empty()) return Fail(finRefuse("service_diagnostics", "diagnostic_window_invalid"));

  // Keys are "adapter:date:buyer" and start at zero, so a call that never happened still has an
  // entry to fail on. Shop calls are expected for the end date alone, account calls per day and
  // buyer type, quality calls per day with "-" as buyer. A 7-day window gives 2 + 14 + 7 = 23
  // entries.
  std::map<std::string, int, std::less<>> seen;
  for (int buyer : {0, 1}) seen["shop_diagnostics:" + window.EndDate + ":" + std::to_string(buyer)] = 0;
  for (const auto& date : *dates) {
    for (int buyer : {0, 1}) seen["account_diagnostics:" + date + ":" + std::to_string(buyer)] = 0;
    seen["quality_diagnostics:" + date + ":-"] = 0;
  }

  // Files are matched by adapter whether or not they are importable. The aggregation later counts
  // the importable ones by itself, so a page that is present but not importable passes here and is
  // refused there.
  for (const auto& file : dataset.Files) {
    const std::string& adapter = file.AdapterName;
    const bool quality = adapter == "quality_diagnostics";
    if (!quality && adapter != "shop_diagnostics" && adapter != "account_diagnostics") continue;
    const std::string queryDate = finLineageText(file.Lineage, "queryDate");
    if (!localStoreAnalyticsIsDate(queryDate)) return Fail(finRefuse(adapter, "diagnostic_lineage_query_date_missing"));
    std::string buyerPart = "-";
    // Quality calls carry no buyer type, so they keep the "-" used when the keys were seeded.
    if (!quality) {
      auto buyer = finLineageInt(file.Lineage, "buyerType");
      if (!buyer || (*buyer != 0 && *buyer != 1)) return Fail(finRefuse(adapter, "diagnostic_lineage_buyer_type_invalid"));
      buyerPart = std::to_string(*buyer);
    }
    // The lookup must not insert: a key that wasn't seeded is a call for a day the window doesn't
    // cover, and it is refused rather than ignored.
    auto slot = seen.find(adapter + ":" + queryDate + ":" + buyerPart);
    if (slot == seen.end()) return Fail(finRefuse(adapter, "diagnostic_call_outside_expected_window"));
    auto payload = readLocalStoreAnalyticsArtifactPayload(workspace, file);
    if (!payload) return Fail(payload.error());
    const auto rows = storedata::chatAnalysisDataList(*payload);
    if (!localStoreAnalyticsDiagnosticPayloadValid(adapter, *payload, rows)) {
      return Fail(finRefuse(adapter, "diagnostic_business_keys_incomplete"));
    }
    // The lineage says which date was asked for; this compares it with the dates in the returned
    // rows, so a page can't fill the slot of one day with the data of another.
    if (auto dated = validateLocalStoreAnalyticsDiagnosticResponseDates(adapter, rows, queryDate); !dated) {
      return Fail(dated.error());
    }
    // Counted after all content checks, so a slot's number is the number of valid pages for that
    // call.
    ++slot->second;
  }
  // Zero means a missing call and two or more a repeated one. Both are refused, since a repeated
  // page would put its rows into the aggregate twice.
  for (const auto& [call, count] : seen) {
    if (count != 1) return Fail(finRefuse("service_diagnostics", "diagnostic_call_coverage_incomplete"));
  }
  return std::move(*dates);
}

namespace {

// The aggregate replaces every raw page as the one thing imported.
void finAdopt(LocalStoreAnalyticsDatasetManifest& dataset, LocalStoreAnalyticsFileReference aggregate) {
  // The order matters twice: the flags are cleared before the aggregate is added, so it keeps its
  // own importable flag, and its path is copied before the reference is moved from. The raw pages
  // stay listed in Files.
  dataset.Files.markNoneImportable();
  dataset.SourcePaths = {aggregate.Path};
  dataset.Files.push_back(std::move(aggregate));
}

// The pointers refer into the given value, so it must outlive the result and not be changed
// meanwhile. A null pointer or a non-array gives an empty list, and elements that aren't objects
// are skipped.
std::vector<const Value*> finObjects(const Value* value) {
  std::vector<const Value*> objects;
  if (value == nullptr || !value->is_array()) return objects;
  for (const auto& item : *value) {
    if (item.is_object()) objects.push_back(&item);
  }
  return objects;
}

// Tests presence alone; the value under the key is not looked at.
bool finHasAnyKey(const Value& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (object.contains(key)) return true;
  }
  return false;
}

// Each row needs a non-blank loginId and at least one of the metrics. An empty list passes, so a
// caller that needs rows has to check for that itself.
bool finRowsKeyed(const std::vector<const Value*>& rows, std::initializer_list<std::string_view> metrics) {
  for (const Value* row : rows) {
    if (strutil::Trim(localStoreAnalyticsIDString(jsonstrict::Member(*row, "loginId"))).empty()) return false;
    if (!finHasAnyKey(*row, metrics)) return false;
  }
  return true;
}

// Lets callers append to a member that doesn't exist yet: shopRows["all"] is not an array on first
// use and becomes one here. Any other non-array value would be replaced too.
void finAppend(Value& rows, const Value& row) {
  if (!rows.is_array()) rows = Value::array();
  rows.push_back(row);
}

}  // namespace

// Requires exactly one importable file of the adapter; none and several are both refused.
// SourcePaths is assigned after the check, so a refusal leaves the earlier list in place.
// Importable files of other adapters don't affect the count.
std::expected<void, errors::Error> selectSingleLocalStoreAnalyticsArtifact(LocalStoreAnalyticsDatasetManifest& dataset,
                                                                          std::string_view adapter) {
  std::vector<std::string> paths;
  for (const auto& file : dataset.Files) {
    if (file.Importable && file.AdapterName == adapter) paths.push_back(file.Path);
  }
  if (paths.size() != 1) return Fail(finRefuse(adapter, "importable_artifact_count_invalid"));
  dataset.SourcePaths = std::move(paths);
  return {};
}

// Checks that the importable pages cover the three dimensions evenly. The dataset is const, so the
// pages themselves remain what gets imported.
std::expected<void, errors::Error> validateLocalStoreAnalyticsBuyerArtifacts(
    const LocalStoreAnalyticsDatasetManifest& dataset) {
  std::map<std::string, std::size_t, std::less<>> counts;
  std::size_t importable = 0;
  for (const auto& file : dataset.Files) {
    if (!file.Importable) continue;
    const std::string dimension = strutil::Trim(localStoreAnalyticsIDString(jsonstrict::Member(file.Lineage, "dimensionType")));
    // A missing value may arrive as the text "<nil>" instead of an empty string, so both count as
    // no dimension. This check comes before the partial-data allowance below, which therefore
    // doesn't excuse a page without a dimension.
    if (dimension.empty() || dimension == "<nil>") {
      return Fail(finRefuse(file.AdapterName, "advisor_region_dimension_missing"));
    }
    ++counts[dimension];
    ++importable;
  }
  if (importable == 0) return Fail(finRefuse("buyer_distribution", "advisor_region_artifact_count_invalid"));
  // With partial data tolerated, any non-empty set of pages is enough, even a single dimension.
  if (auto [capability, found] = localStoreAnalyticsCapability("buyer_distribution"); found && capability.ToleratePartial) {
    return {};
  }
  // Divisibility has to be settled before the integer division below. With 7 pages, 7 / 3 is 2, so
  // two of each dimension plus one stray page would otherwise pass.
  if (importable % 3 != 0) return Fail(finRefuse("buyer_distribution", "advisor_region_artifact_count_invalid"));
  // Each dimension must hold exactly a third: 6 pages pass as 2, 2, 2 and fail as 3, 2, 1. As the
  // three thirds add up to the total, no page with a fourth dimension can be present either.
  for (std::string_view dimension : {"comp_imps_cnt", "shop_uv", "total_bus_cnt"}) {
    auto it = counts.find(dimension);
    if (it == counts.end() || it->second != importable / 3) {
      return Fail(finRefuse("buyer_distribution", "advisor_region_dimension_incomplete"));
    }
  }
  return {};
}

namespace {

// The aggregate file of `aggregateName`, its bytes handed over by `produce`.
std::expected<LocalStoreAnalyticsFileReference, errors::Error> finWriteAggregate(
    const LocalStoreAnalyticsArtifactRun& run, const LocalStoreAnalyticsDatasetManifest& dataset,
    std::string_view aggregateName,
    const std::function<std::expected<void, errors::Error>(const LocalStoreAnalyticsByteSink& sink)>& produce) {
  // The output sits in the dataset's raw directory under the run. It is resolved as optional
  // because the file need not exist before this write.
  const std::string path = run.RunDir + "/raw/" + dataset.Dataset + "/aggregate_" + std::string(aggregateName) + ".json";
  auto resolved = run.Workspace.resolveRelative(path, "aggregate source output", PathPresence::Optional);
  if (!resolved) return Fail(resolved.error());
  auto written = writeLocalStoreAnalyticsStreamAtomic(resolved->Absolute, produce);
  if (!written) return Fail(written.error());
  // The reference stores the workspace-relative path, while the write used the absolute one. The
  // adapter name differs from those of the raw pages, so loops that select pages by adapter don't
  // pick the aggregate up.
  written->Path = resolved->Relative;
  written->AdapterName = "workflow_aggregate";
  written->AdapterRole = "primary";
  written->Importable = true;
  written->Lineage = Value::object();
  return std::move(*written);
}

}  // namespace

// For documents small enough to encode whole in memory; the product snapshot streams through
// finWriteAggregate directly. An encoding error returns before any output path is touched.
std::expected<LocalStoreAnalyticsFileReference, errors::Error> writeLocalStoreAnalyticsAggregate(
    const LocalStoreAnalyticsArtifactRun& run, const LocalStoreAnalyticsDatasetManifest& dataset,
    std::string_view aggregateName, const Value& document) {
  auto bytes = encodeLocalStoreAnalyticsJSON(document);
  if (!bytes) return Fail(bytes.error());
  return finWriteAggregate(run, dataset, aggregateName,
                           [&bytes](const LocalStoreAnalyticsByteSink& sink) { return sink(*bytes); });
}

// All reading, checking and writing happens inside produce, which runs during finWriteAggregate.
// The dataset and summary are changed after that call succeeds, so a refusal from within produce
// leaves both as they were.
std::expected<void, errors::Error> aggregateLocalStoreAnalyticsProductSnapshot(
    const LocalStoreAnalyticsArtifactRun& run, LocalStoreAnalyticsDatasetManifest& dataset,
    const LocalStoreAnalyticsPlanDataset& planDataset, LocalStoreAnalyticsArtifactSummary* summary) {
  bool rowsComplete = true;
  // The bytes of the document {"data": [page...], "meta": ..., "metricDate":
  // ..., "schema": ...} in canonical form, written page by page as each raw
  // page is read: the pages of a long run are never in memory together.
  // "data" sorts first, so the other members follow the pages.
  const auto produce = [&](const LocalStoreAnalyticsByteSink& sink) -> std::expected<void, errors::Error> {
    // Each page's path and checksum, for the raw sources listed after the
    // pages: kept in a spool, not as a list of every page in memory.
    LocalStoreAnalyticsRecordSpool sources(std::size_t{1} << 30);
    // The depth follows from the hand-written opening: "data" is indented by two spaces at level
    // one, so its elements sit at level two. Changing either one alone would break the canonical
    // layout.
    LocalStoreAnalyticsArrayEncoder pages(/*depth=*/2);
    std::string out = "{\n  \"data\": ";
    for (const auto& file : dataset.Files) {
      if (!file.Importable || file.AdapterName != "shop_product") continue;
      auto payload = readLocalStoreAnalyticsArtifactPayload(run.Workspace, file);
      if (!payload) return Fail(payload.error());
      // A page without product rows is left out of both "data" and the raw sources, and has no
      // effect on the completeness flag.
      if (!localStoreAnalyticsHasAdvisorProductRows(*payload)) continue;
      // One incomplete page makes the flag false for the whole snapshot. That is reported in the
      // summary and is not a refusal.
      rowsComplete = rowsComplete && localStoreAnalyticsAdvisorProductRowsComplete(*payload);
      if (auto appended = pages.Append(out, *payload); !appended) return Fail(appended.error());
      // Two records per page, path then checksum. The loop that lists the sources reads them back
      // in pairs, so this order and number must stay in step with it.
      sources.append(file.Path);
      sources.append(file.SHA256);
      if (auto wrote = sink(out); !wrote) return Fail(wrote.error());
      // Emptying the buffer after each write is what keeps it to about one page, however many
      // pages there are.
      out.clear();
    }
    // Nothing has reached the sink if this refuses, because a page is recorded in the spool before
    // its bytes are written. The date check that follows can fail after pages have gone out.
    if (sources.empty()) return Fail(finRefuse("shop_product", "terminal_artifact_missing"));
    const std::string metricDate = strutil::Trim(planDataset.EffectiveFetchWindow.EndDate);
    if (!localStoreAnalyticsIsDate(metricDate)) return Fail(finRefuse("shop_product", "product_snapshot_date_missing"));
    pages.Finish(out);
    // The other members are encoded with a marker in place of the raw
    // sources, whose elements are then written one by one where it stands.
    const std::string marker = "\x01sellbox-raw-sources\x01";
    Value rest = Value::object();
    rest["schema"] = "advisor_product_snapshot_v1";
    rest["metricDate"] = metricDate;
    rest["meta"] = Value{{"source", "data-compass-shop-product"}, {"raw_sources", marker}};
    auto encoded = encodeLocalStoreAnalyticsJSON(rest);
    if (!encoded) return Fail(encoded.error());
    jsonstrict::EncodeOptions options;
    options.escape_html = false;
    // The marker contains control characters, which JSON writes as escapes, so the search text is
    // made by the encoder instead of being spelled out. The space after the colon matches the
    // indented layout of the encoded document.
    const std::string needle = "\"raw_sources\": " + jsonstrict::Encode(Value(marker), options);
    const std::size_t at = encoded->find(needle);
    if (at == std::string::npos) return Fail(errors::NewInternal("product snapshot raw sources were not placed"));
    // Skips the key and the colon with its space, so valueAt is where the marker's opening quote
    // stands. The quoted key is 13 characters long, which puts the value 15 after the match.
    const std::size_t valueAt = at + needle.find(": ") + 2;
    // Counts the spaces in front of "raw_sources" to learn how deep it is nested. With two spaces
    // per level, an indent of 4 gives 4 / 2 + 1 = 3 as the depth of the array's elements.
    const std::size_t lineStart = encoded->rfind('\n', at);
    const std::size_t indent = encoded->find_first_not_of(' ', lineStart + 1) - (lineStart + 1);
    // The other members, as they stand inside the whole document: its
    // opening brace gives way to the separator after "data".
    out += ',';
    // Starts at index 1 to leave out the opening brace, which the output already has, and stops
    // just before the marker's value.
    out.append(*encoded, 1, valueAt - 1);
    LocalStoreAnalyticsArrayEncoder listed(static_cast<int>(indent / 2) + 1);
    auto reader = sources.readFrom(0);
    std::string path;
    std::string sha256;
    // The spool is read from its beginning, so the sources are listed in the same order as the
    // pages in "data".
    while (reader.next(path) && reader.next(sha256)) {
      if (auto appended = listed.Append(out, Value{{"path", path}, {"sha256", sha256}}); !appended) {
        return Fail(appended.error());
      }
      // Flushes once 65,536 bytes have gathered, so a long source list doesn't build up in memory
      // either.
      if (out.size() >= (std::size_t{1} << 16)) {
        if (auto wrote = sink(out); !wrote) return Fail(wrote.error());
        out.clear();
      }
    }
    listed.Finish(out);
    // Everything after the marker: the rest of "meta", the members that sort after it and the
    // closing braces.
    out.append(*encoded, at + needle.size(), std::string::npos);
    return sink(out);
  };
  auto aggregate = finWriteAggregate(run, dataset, "advisor_product_snapshot_v1", produce);
  if (!aggregate) return Fail(aggregate.error());
  finAdopt(dataset, std::move(*aggregate));
  // The summary is optional. It is filled after the write, since rowsComplete has its final value
  // once produce has gone through all pages.
  if (summary != nullptr) {
    summary->ProductSnapshot = true;
    summary->ProductRowsComplete = rowsComplete;
    summary->MetricDate = strutil::Trim(planDataset.EffectiveFetchWindow.EndDate);
  }
  return {};
}

// Checks the three aggregated tables before they may be written: the shop table needs one of its
// metrics, and account and quality rows need a login and a metric each.
bool localStoreAnalyticsDiagnosticAggregateComplete(const Value& shop, const Value& account, const Value& quality) {
  const Value* table = shop.is_object() ? jsonstrict::Member(shop, "table_1_1") : nullptr;
  if (table == nullptr || !table->is_object() || !finHasAnyKey(*table, {"fiveMinReplyRate", "replyTime", "buyerAb3Rate"})) {
    return false;
  }
  const auto accounts = finObjects(account.is_object() ? jsonstrict::Member(account, "table_2_1") : nullptr);
  const auto checks = finObjects(quality.is_object() ? jsonstrict::Member(quality, "table_2_2") : nullptr);
  // Tested here because finRowsKeyed accepts an empty list. Quality has no such test, so an absent
  // or empty quality table passes.
  if (accounts.empty()) return false;
  return finRowsKeyed(accounts, {"newBuyerNum", "fiveMinReplyRate", "replyTime", "buyerAb3Rate"}) &&
         finRowsKeyed(checks, {"notFollow", "onlyHi", "rcTooShort", "repeatReply", "replyOver12h", "totalRecords"});
}

// Coverage is validated in a first pass over the pages, then the importable ones are read again
// and their rows sorted by adapter. The file is written and adopted after every check has passed.
std::expected<void, errors::Error> aggregateLocalStoreAnalyticsDiagnostics(const LocalStoreAnalyticsArtifactRun& run,
                                                                          LocalStoreAnalyticsDatasetManifest& dataset,
                                                                          const LocalStoreAnalyticsPlanDataset& planDataset) {
  auto dates = validateLocalStoreAnalyticsDiagnosticSourceCoverage(run.Workspace, dataset);
  if (!dates) return Fail(dates.error());
  const std::size_t days = dates->size();

  Value shopRows = Value::object();
  std::vector<Value> accountRows;
  std::vector<Value> qualityRows;
  Value summaries = Value::array();
  std::map<std::string, std::size_t, std::less<>> counts;
  for (const auto& file : dataset.Files) {
    if (!file.Importable) continue;
    auto payload = readLocalStoreAnalyticsArtifactPayload(run.Workspace, file);
    if (!payload) return Fail(payload.error());
    auto rows = storedata::chatAnalysisDataList(*payload);
    ++counts[file.AdapterName];
    const Value* params = jsonstrict::Member(file.Lineage, "params");
    // Keeps a trace from the aggregate back to each page, with its checksum, call parameters and
    // row count. Params become null when the lineage has none.
    summaries.push_back(Value{{"path", file.Path},
                              {"sha256", file.SHA256},
                              {"adapter", file.AdapterName},
                              {"params", params != nullptr ? *params : Value()},
                              {"recordCount", rows.size()}});
    if (file.AdapterName == "shop_diagnostics") {
      // Buyer type 1 goes to "L1plus" and 0 to "all". Coverage has already refused diagnostic
      // pages with any other or missing buyer type, so the default of 0 doesn't hide one.
      const bool l1plus = finLineageInt(file.Lineage, "buyerType").value_or(0) == 1;
      for (const auto& row : rows) finAppend(shopRows[l1plus ? "L1plus" : "all"], row);
    } else if (file.AdapterName == "account_diagnostics") {
      const std::int64_t buyer = finLineageInt(file.Lineage, "buyerType").value_or(0);
      for (const auto& row : rows) {
        // Rows from both buyer types end up in one list, so each object row is tagged with its
        // type on a copy; without the tag they couldn't be told apart later. Rows that aren't
        // objects are passed on untagged.
        Value copy = row;
        if (copy.is_object()) copy["_buyerType"] = buyer;
        accountRows.push_back(std::move(copy));
      }
    } else if (file.AdapterName == "quality_diagnostics") {
      qualityRows.insert(qualityRows.end(), rows.begin(), rows.end());
    }
  }
  const Value* allShop = jsonstrict::Member(shopRows, "all");
  // The "L1plus" group is not required to have rows; "all", the account rows and the quality rows
  // are.
  if (allShop == nullptr || allShop->empty() || accountRows.empty() || qualityRows.empty()) {
    return Fail(finRefuse("service_diagnostics", "diagnostic_aggregate_incomplete"));
  }
  auto count = [&](std::string_view adapter) {
    auto it = counts.find(adapter);
    return it == counts.end() ? std::size_t{0} : it->second;
  };
  // Repeats the expected numbers for importable pages alone: a 7-day window needs 2 shop, 14
  // account and 7 quality pages. This catches pages that satisfied coverage but are not marked
  // importable.
  if (count("shop_diagnostics") != 2 || count("account_diagnostics") != 2 * days ||
      count("quality_diagnostics") != days) {
    return Fail(finRefuse("service_diagnostics", "diagnostic_call_count_incomplete"));
  }
  Value shop = storedata::chatAnalysisAggregateShop(shopRows);
  Value account = storedata::chatAnalysisAggregateAcct(accountRows);
  Value quality = storedata::chatAnalysisAggregateQuality(qualityRows);
  // Checked before the write, so an incomplete aggregate never becomes a file.
  if (!localStoreAnalyticsDiagnosticAggregateComplete(shop, account, quality)) {
    return Fail(finRefuse("service_diagnostics", "diagnostic_aggregate_business_keys_incomplete"));
  }
  const auto& window = planDataset.EffectiveFetchWindow;
  Value document = Value::object();
  document["statDate"] = window.EndDate;
  // The start date is optional and becomes null when absent. "partial" can be fixed to false
  // because incomplete coverage has already returned an error.
  document["meta"] = Value{{"startDate", window.StartDate ? Value(*window.StartDate) : Value()},
                           {"endDate", window.EndDate},
                           {"partial", false},
                           {"responseSummaries", std::move(summaries)}};
  document["shop"] = std::move(shop);
  document["account"] = std::move(account);
  document["qualityCheck"] = std::move(quality);
  auto aggregate = writeLocalStoreAnalyticsAggregate(run, dataset, "diag_data", document);
  if (!aggregate) return Fail(aggregate.error());
  finAdopt(dataset, std::move(*aggregate));
  return {};
}

// Picks the finalising step by dataset id. Each step either returns an error or leaves the
// manifest ready for import; the summary is handed to the product snapshot alone.
std::expected<void, errors::Error> finalizeLocalStoreAnalyticsArtifacts(const LocalStoreAnalyticsArtifactRun& run,
                                                                        LocalStoreAnalyticsDatasetManifest& dataset,
                                                                        const LocalStoreAnalyticsPlanDataset& planDataset,
                                                                        LocalStoreAnalyticsArtifactSummary* summary) {
  // Datasets that import a single page, mapped to the adapter that must have produced it. Two
  // datasets may share an adapter, as the two ad datasets do, since each is checked against its
  // own files.
  static const std::map<std::string, std::string, std::less<>> single = {
      {"store_overview", "shop_summary"},
      {"store_period_summary", "shop_summary_period"},
      {"traffic_channel", "shop_channel"},
      {"ad_performance", "ads_report_sql"},
      {"ad_region_performance", "ads_report_sql"},
      {"communication_summary", "recent_conversations_summary"},
      {"communication_contacts", "communication_contacts"},
  };
  const std::string& id = dataset.Dataset;
  if (auto it = single.find(id); it != single.end()) return selectSingleLocalStoreAnalyticsArtifact(dataset, it->second);
  if (id == "buyer_distribution") return validateLocalStoreAnalyticsBuyerArtifacts(dataset);
  if (id == "product_performance") return aggregateLocalStoreAnalyticsProductSnapshot(run, dataset, planDataset, summary);
  if (id == "service_diagnostics") return aggregateLocalStoreAnalyticsDiagnostics(run, dataset, planDataset);
  // Trade datasets keep the source paths they already have and are refused when there are none.
  // Ids not named in this function are accepted unchanged.
  if ((id == "trade_orders" || id == "trade_order_history") && dataset.SourcePaths.empty()) {
    return Fail(finRefuse(id, "source_pages_missing"));
  }
  return {};
}

}  // namespace sellbox::storeengine
