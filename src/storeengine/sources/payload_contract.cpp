// The payload contract of source pages: whether a fetched page counts toward its dataset, proves there is no data,
// or is refused with reason, subreason and hint; business-failure detection, the importable flag of raw pages and
// their request lineage. Pure functions of decoded values; the adapter gate decides first (refuse, accept as proved
// empty, or pass on), and a refusal carries the service's own words.
#include "storeengine/sources/payload_contract.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <utility>

#include "storedata/values.hpp"
#include "storedata/chat_values.hpp"
#include "jsonstrict/values.hpp"
#include "storeengine/reasons.hpp"
#include "storeengine/shared/ads_report_rows.hpp"
#include "storeengine/atomic_files.hpp"
#include "storeengine/shared/readers.hpp"
#include "storeengine/shared/recognisers.hpp"
#include "storeengine/shared/row_finders.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {

namespace {

using SacpcValue = jsonstrict::Value;
using SacpcVerdict = std::expected<void, errors::Error>;

// Returns the bare unexpected value, which converts to either result type used below: the verdict
// with no value and the gate's outcome.
std::unexpected<errors::Error> sacpcRefuse(std::string_view adapter, std::string_view subreason,
                                           std::string_view hint = {}) {
  return std::unexpected(invalidLocalStoreAnalyticsSourceShapeWithHint(adapter, subreason, hint));
}

// Gives a pointer into params, or null when the key is absent, so the result must not outlive
// params.
const SacpcValue* sacpcParam(const SacpcValue& params, std::string_view key) { return jsonstrict::Member(params, key); }

std::string sacpcParamID(const SacpcValue& params, std::string_view key) {
  return strutil::Trim(localStoreAnalyticsIDString(sacpcParam(params, key)));
}

// The dimension of buyer-region requests: a text unchanged, a number as its
// decimal text, trimmed; absent or null gives "<nil>", which matches no row.
std::string sacpcDimension(const SacpcValue& params) {
  // A blank text gives an empty dimension, which the gate refuses at once. The "<nil>" of an
  // absent parameter is not empty and goes on to the row and empty-payload tests.
  const SacpcValue* v = sacpcParam(params, "dimensionType");
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return strutil::Trim(v->get_ref<const std::string&>());
  if (jsonstrict::IsNumber(*v)) return strutil::Trim(jsonstrict::NumberText(*v));
  return strutil::Trim(jsonstrict::defaultTextForm(*v));
}

// Whether the catalog lets this dataset accept a recognised empty answer. A dataset the catalog
// does not know tolerates nothing.
bool sacpcTolerates(std::string_view datasetId) {
  const auto [capability, found] = localStoreAnalyticsCapability(datasetId);
  return found && capability.ToleratePartial;
}

// Only null, {} and [] count as empty. A scalar such as 0 or false is not empty and is left for
// the later shape checks to judge.
bool sacpcEmptyPayload(const SacpcValue& payload) {
  if (payload.is_null()) return true;
  if (payload.is_object() || payload.is_array()) return payload.empty();
  return false;
}

bool sacpcIsOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Asks for at least one candidate row besides completeness, so a payload without candidates is
// turned down whatever the completeness check says of it.
bool sacpcProductRowsComplete(const SacpcValue& payload) {
  return !localStoreAnalyticsAdvisorProductCandidateRows(payload).empty() &&
         localStoreAnalyticsAdvisorProductRowsComplete(payload);
}

// Two proofs are needed: no dated rows for this dimension, and a payload in the recognised empty
// form. With the first alone, an answer in an unknown format would pass as "no data".
bool sacpcBuyerRegionEmpty(const SacpcValue& payload, std::string_view dimension) {
  return !localStoreAnalyticsScanBuyerRegionDates(payload, dimension).found &&
         localStoreAnalyticsBuyerRegionEmptyDimensionPayload(payload);
}

bool sacpcContactsFound(const SacpcValue& payload) { return localStoreAnalyticsContactRows(payload).has_value(); }

// Outcome of the adapter gate: refuse, accept as proved empty, or pass on.
enum class SacpcGate { Pass, AcceptEmpty };

// Decides by adapter name; the dataset matters only in some branches. Pass still leads to the
// dataset's own shape check, while AcceptEmpty ends validation there, because that check would
// look for rows that are known to be absent.
std::expected<SacpcGate, errors::Error> sacpcAdapterGate(const LocalStoreAnalyticsSourceAdapter& adapter,
                                                         const SacpcValue& params, std::string_view datasetId,
                                                         const SacpcValue& payload) {
  const std::string& name = adapter.Name;
  const auto require = [&](bool ok, std::string_view subreason) -> std::expected<SacpcGate, errors::Error> {
    if (ok) return SacpcGate::Pass;
    return sacpcRefuse(name, subreason);
  };
  if (name.starts_with("shop_flow_profile_")) {
    if (localStoreAnalyticsHasFlowProfileRows(payload, params)) return SacpcGate::Pass;
    // Rows are looked for first. An empty answer is accepted only where the dataset tolerates it,
    // and is otherwise refused like a malformed one.
    if (sacpcTolerates(datasetId) && localStoreAnalyticsBuyerRegionEmptyDimensionPayload(payload)) {
      return SacpcGate::AcceptEmpty;
    }
    return sacpcRefuse(name, "shop_flow_profile_shape_invalid");
  }
  if (name.starts_with("shop_region_")) {
    const std::string dimension = sacpcDimension(params);
    if (dimension.empty()) return sacpcRefuse(name, "buyer_region_shape_invalid");
    if (localStoreAnalyticsHasBuyerRegionRows(payload, dimension)) return SacpcGate::Pass;
    // Unlike the flow profile branch, no tolerance is asked of the dataset: a proved empty region
    // answer is accepted for any of them.
    if (sacpcBuyerRegionEmpty(payload, dimension)) return SacpcGate::AcceptEmpty;
    return sacpcRefuse(name, "buyer_region_shape_invalid");
  }
  if (name == "shop_flow") return require(localStoreAnalyticsHasFlowRows(payload), "shop_flow_shape_invalid");
  if (name == "ads_report") {
    return require(localStoreAnalyticsAdsReportSQLParams(payload).has_value(), "ads_report_sql_link_missing");
  }
  if (name == "shop_channel") return require(localStoreAnalyticsHasTrafficRows(payload), "shop_channel_shape_invalid");
  if (name == "shop_summary") {
    // At least one observed date and at least one of the listed keys are both required, so dates
    // found elsewhere in the payload do not make it a summary.
    const bool ok = !localStoreAnalyticsObservedDates(payload).empty() &&
                    localStoreAnalyticsHasAnyKey(payload, {"statDate", "statsDate", "statisticsDate", "uvCnt",
                                                           "uvCntValue", "visitorCount", "shopPv"});
    return require(ok, "shop_summary_shape_invalid");
  }
  if (name == "ads_report_sql") {
    // The same adapter serves two kinds of dataset. Regional rows have their own recogniser, so
    // this test has to come before the general one for ad rows.
    if (datasetId == "ad_region_performance") {
      return require(localStoreAnalyticsAdsRegionSQLPayloadRecognized(payload), "ads_region_rows_missing");
    }
    if (localStoreAnalyticsHasAdsRows(payload)) return SacpcGate::Pass;
    // The hint describes the payload by key names, types and counts, which helps to see how the
    // format differs without copying its values into the error.
    return sacpcRefuse(name, "ads_rows_missing", localStoreAnalyticsAdsRowsMissingHint(payload, params));
  }
  if (name == "account_summary") {
    return require(localStoreAnalyticsHasAccountSummaryRows(payload), "account_summary_shape_invalid");
  }
  if (sacpcIsOneOf(name, {"shop_diagnostics", "account_diagnostics", "quality_diagnostics"})) {
    const std::vector<SacpcValue> rows = storedata::chatAnalysisDataList(payload);
    if (!localStoreAnalyticsDiagnosticPayloadValid(name, payload, rows)) {
      return sacpcRefuse(name, "diagnostic_rows_missing");
    }
    // Having valid rows is not enough for this adapter: five rows are refused as partial and six
    // pass. The other two diagnostics have no minimum here.
    if (name == "shop_diagnostics" && rows.size() < 6) return sacpcRefuse(name, "diagnostic_rows_partial");
    // For this dataset the dates in the rows are also checked against the requested queryDate. The
    // validator's error is passed on unchanged, with its own reason.
    if (datasetId == "service_diagnostics") {
      if (auto dated = validateLocalStoreAnalyticsDiagnosticResponseDates(name, rows, sacpcParamID(params, "queryDate"));
          !dated) {
        return std::unexpected(std::move(dated.error()));
      }
    }
    return SacpcGate::Pass;
  }
  if (name == "shop_summary_period") {
    return require(localStoreAnalyticsHasPeriodSummaryMetrics(payload), "shop_summary_period_shape_invalid");
  }
  if (name == "communication_contacts") return require(sacpcContactsFound(payload), "contacts_shape_invalid");
  if (sacpcIsOneOf(name, {"to_product_total_traffic", "to_product_search_traffic", "to_product_scenario_traffic",
                          "to_product_interaction_traffic", "to_product_increase_traffic"})) {
    // The same order as for flow profiles: rows first, then an empty answer if the dataset
    // tolerates it, then refusal.
    if (localStoreAnalyticsHasToProductRows(payload)) return SacpcGate::Pass;
    if (sacpcTolerates(datasetId) && localStoreAnalyticsBuyerRegionEmptyDimensionPayload(payload)) {
      return SacpcGate::AcceptEmpty;
    }
    return sacpcRefuse(name, "to_product_shape_invalid");
  }
  if (name == "recent_conversations_summary") {
    return require(localStoreAnalyticsConversationPayloadRecognized(payload), "recent_conversations_shape_invalid");
  }
  // An adapter with no branch above is not refused; its payload is left to the dataset check.
  return SacpcGate::Pass;
}

// Applies a dataset's row rule to the items already taken from the page. One bad item refuses the
// whole page, while a page of no items passes, since there is nothing to fail and whether an empty
// page is in order is a question for the paging.
SacpcVerdict sacpcItemsOfPagedAdapter(std::string_view adapter, std::string_view datasetId, const std::vector<SacpcValue>& items) {
  const auto each = [&](auto&& valid, std::string_view subreason) -> SacpcVerdict {
    for (const SacpcValue& item : items) {
      if (!valid(item)) return sacpcRefuse(adapter, subreason);
    }
    return {};
  };
  if (datasetId == "trade_orders" || datasetId == "trade_order_history") {
    return each(localStoreAnalyticsTradeRowValid, "trade_row_business_keys_incomplete");
  }
  if (datasetId == "visitor_detail") return each(localStoreAnalyticsVisitorRowValid, "visitor_detail_business_keys_incomplete");
  if (datasetId == "product_performance") return each(localStoreAnalyticsProductRecordHasKeyAndMetric, "product_rows_incomplete");
  if (datasetId == "communication_conversations") {
    return each(
        [](const SacpcValue& item) {
          // The item must be an object whose conversationId yields some text; a missing or empty
          // id could not identify the conversation.
          return item.is_object() && !localStoreAnalyticsBundleText(jsonstrict::Member(item, "conversationId")).empty();
        },
        "conversation_id_missing");
  }
  // Datasets without a row rule accept whatever items the page holds.
  return {};
}

// Names of the request parameters copied beside "params" in the lineage.
constexpr std::array<std::string_view, 8> sacpcLineageKeys = {"dimensionType", "conversationId", "buyerType",
                                                             "queryDate",     "sourceType",     "indexName",
                                                             "terminalType",  "endDate"};

// The members whose contents a shape description follows. The array is static, so the returned
// reference stays valid.
const std::array<std::string_view, 11>& sacpcShapeMembers() {
  static constexpr std::array<std::string_view, 11> members = {"data",    "rows",      "list",       "items",
                                                               "result",  "values",    "payload",    "records",
                                                               "tableMeta", "table_meta", "returnValue"};
  return members;
}

// Names the kind of a value without showing the value, for use in error hints.
std::string sacpcTypeName(const SacpcValue& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "bool";
  if (jsonstrict::IsNumber(value)) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "unknown";
}

std::vector<std::string> sacpcSortedKeys(const SacpcValue& object) { return jsonstrict::SortedKeys(object); }

}  // namespace

// Both sides are trimmed and lower-cased, so " Done " matches "done". With an empty list the
// answer is false.
bool localStoreAnalyticsStateMatches(std::string_view status, const std::vector<std::string>& states) {
  const std::string wanted = strutil::Lower(strutil::Trim(status));
  return std::any_of(states.begin(), states.end(),
                     [&](const std::string& state) { return strutil::Lower(strutil::Trim(state)) == wanted; });
}

// Runs the checks from general to specific and stops at the first that decides: business failure,
// unfinished task, paged items, empty payload, adapter gate, dataset shape. The order matters, as
// a refusal by the service should be reported as such and not as a missing row or list.
SacpcVerdict validateLocalStoreAnalyticsSourcePayload(const LocalStoreAnalyticsSourceAdapter& adapter, const SacpcValue& params,
                                                 std::string_view datasetId, const LocalStoreAnalyticsSourcePage& page) {
  // Stands in for an absent payload as a null value. It is static so that the reference below has
  // something to refer to for the whole call.
  static const SacpcValue sacpcNoPayload;
  const SacpcValue& payload = page.Payload ? *page.Payload : sacpcNoPayload;
  // A task that names no success states cannot be judged finished or not, so its page is accepted
  // here, before even the business failure check.
  if (page.Task && page.Task->SuccessStates.empty()) return {};
  if (auto success = validateLocalStoreAnalyticsBusinessSuccess(adapter.Name, payload); !success) return success;
  // The answer of a task still running holds a status and not yet the data, so its shape is not
  // tested. An explicit business failure in it has already been caught above.
  if (page.Task && !localStoreAnalyticsStateMatches(page.Task->Status, page.Task->SuccessStates)) return {};
  // Paged adapters are judged by their items alone and skip the empty-payload test and the gate.
  if (adapter.Pagination) return sacpcItemsOfPagedAdapter(adapter.Name, datasetId, page.Items);
  if (sacpcEmptyPayload(payload)) return sacpcRefuse(adapter.Name, "empty_payload");
  auto gate = sacpcAdapterGate(adapter, params, datasetId, payload);
  if (!gate) return std::unexpected(std::move(gate.error()));
  if (*gate == SacpcGate::AcceptEmpty) return {};
  return validateLocalStoreAnalyticsDatasetBusinessShape(datasetId, adapter, payload, params);
}

// The second check, chosen by dataset after the adapter gate has passed. A dataset without a rule
// is accepted, so a new dataset gets no shape check until a branch is added for it.
SacpcVerdict validateLocalStoreAnalyticsDatasetBusinessShape(std::string_view datasetId,
                                                        const LocalStoreAnalyticsSourceAdapter& adapter,
                                                        const SacpcValue& payload, const SacpcValue& params) {
  const std::string& name = adapter.Name;
  const auto require = [&](bool ok, std::string_view subreason) -> SacpcVerdict {
    if (ok) return {};
    return sacpcRefuse(name, subreason);
  };
  // Used behind || after a row test, so the tolerance lookup and the empty-form test run only when
  // no rows were found.
  const auto tolerantEmpty = [&] {
    return sacpcTolerates(datasetId) && localStoreAnalyticsBuyerRegionEmptyDimensionPayload(payload);
  };
  // Without a dataset only the adapter name is left to go by, and shop_product is the one adapter
  // that has a rule for this case.
  if (strutil::Blank(datasetId)) {
    if (name == "shop_product") return require(sacpcProductRowsComplete(payload), "product_rows_incomplete");
    return {};
  }
  if (datasetId == "traffic_flow") return require(localStoreAnalyticsHasFlowRows(payload), "flow_rows_incomplete");
  if (datasetId == "ad_performance") {
    // Rows are expected of the SQL answer only. The ads_report answer that precedes it passes
    // here; the gate has already required its SQL parameters.
    if (name != "ads_report_sql") return {};
    return require(localStoreAnalyticsHasAdsRows(payload), "ads_rows_incomplete");
  }
  if (datasetId == "store_overview") {
    return require(localStoreAnalyticsHasStoreOverviewRow(payload), "store_overview_metrics_incomplete");
  }
  if (datasetId == "visitor_detail") {
    const std::vector<SacpcValue> rows = localStoreAnalyticsVisitorRows(payload);
    // Tested on its own because all_of is true for an empty range: no rows would otherwise pass as
    // all valid.
    if (rows.empty()) return sacpcRefuse(name, "visitor_detail_rows_incomplete");
    return require(std::all_of(rows.begin(), rows.end(), localStoreAnalyticsVisitorRowValid),
                   "visitor_detail_business_keys_incomplete");
  }
  if (datasetId == "traffic_channel") return require(localStoreAnalyticsHasTrafficRows(payload), "traffic_rows_incomplete");
  if (datasetId == "buyer_distribution") {
    const std::string dimension = sacpcDimension(params);
    if (!dimension.empty() && localStoreAnalyticsHasBuyerRegionRows(payload, dimension)) return {};
    // Either the dataset's tolerance or a shop_region_ adapter opens this way, but the payload
    // must still prove itself empty for the dimension.
    const bool emptyAllowed = (sacpcTolerates(datasetId) || name.starts_with("shop_region_")) &&
                              sacpcBuyerRegionEmpty(payload, dimension);
    return require(emptyAllowed, "buyer_region_rows_incomplete");
  }
  if (datasetId == "service_diagnostics") {
    const std::vector<SacpcValue> rows = storedata::chatAnalysisDataList(payload);
    return require(localStoreAnalyticsDiagnosticPayloadValid(name, payload, rows), "diagnostic_business_keys_incomplete");
  }
  if (datasetId == "traffic_to_products") {
    return require(localStoreAnalyticsHasToProductRows(payload) || tolerantEmpty(), "to_product_rows_incomplete");
  }
  if (datasetId == "account_performance") {
    return require(localStoreAnalyticsHasAccountSummaryRows(payload), "account_summary_rows_incomplete");
  }
  if (datasetId == "product_performance") {
    if (name != "shop_product") return {};
    return require(sacpcProductRowsComplete(payload), "product_rows_incomplete");
  }
  if (datasetId == "traffic_flow_profile") {
    return require(localStoreAnalyticsHasFlowProfileRows(payload, params) || tolerantEmpty(),
                   "flow_profile_rows_incomplete");
  }
  if (datasetId == "ad_region_performance") {
    // The two adapters answer in different forms, a report and its SQL rows, so each has its own
    // recogniser and subreason. Other adapters of the dataset pass.
    if (name == "ads_report") {
      return require(localStoreAnalyticsAdsRegionReportRecognized(payload), "ads_region_report_contract_invalid");
    }
    if (name == "ads_report_sql") {
      return require(localStoreAnalyticsAdsRegionSQLPayloadRecognized(payload), "ads_region_rows_incomplete");
    }
    return {};
  }
  if (datasetId == "communication_summary") {
    return require(localStoreAnalyticsConversationPayloadRecognized(payload), "recent_conversations_shape_invalid");
  }
  if (datasetId == "communication_contacts") return require(sacpcContactsFound(payload), "contacts_shape_invalid");
  if (datasetId == "communication_conversations") {
    return require(localStoreAnalyticsConversationPayloadRecognized(payload), "conversations_shape_invalid");
  }
  return {};
}

// Looks for a failure the service declares inside a delivered answer. A payload that is not an
// object has no such fields and passes.
SacpcVerdict validateLocalStoreAnalyticsBusinessSuccess(std::string_view adapterName, const SacpcValue& payload) {
  if (!payload.is_object()) return {};
  // The service's own words travel with its refusal.
  std::string said;
  // The first text that is not blank wins, in this order: {"errorMsg":" ","message":"No access"}
  // gives "No access". It is only collected here and does not by itself make the answer a failure.
  for (std::string_view key : {"errorMsg", "message", "msg", "errorMessage"}) {
    if (const SacpcValue* v = jsonstrict::Member(payload, key); v != nullptr && v->is_string()) {
      said = strutil::Trim(v->get<std::string>());
      if (!said.empty()) break;
    }
  }
  const auto failure = [&](std::string_view subreason, std::string message) -> SacpcVerdict {
    errors::Options options{errors::WithReason(reasons::kSourceBusinessFailure),
                            errors::WithSubreason(std::string(subreason))};
    // The service's words follow the fixed text, as in: source adapter "x" returned an explicit
    // business failure: No access.
    if (!said.empty()) message += ": " + said;
    return std::unexpected(errors::NewValidation(std::move(message), options));
  };
  const std::string quotedAdapter = strutil::Quote(adapterName);
  for (std::string_view key : {"success", "isSuccess"}) {
    if (const SacpcValue* v = jsonstrict::Member(payload, key)) {
      // Only a value that reads as false is a failure. An unreadable one gives no boolean and is
      // ignored. Both keys are looked at, so {"success":true,"isSuccess":false} still fails.
      if (localStoreAnalyticsBool(v) == std::optional<bool>(false)) {
        return failure("business_success_false",
                       fmt::format("source adapter {} returned an explicit business failure", quotedAdapter));
      }
    }
  }
  const std::string status = strutil::Lower(strutil::Trim(localStoreAnalyticsIDString(jsonstrict::Member(payload, "status"))));
  // Just these four words fail, after trimming and lower-casing. Others such as "running" pass,
  // since task answers report their progress in a status too.
  if (sacpcIsOneOf(status, {"failed", "failure", "error", "rejected"})) {
    return failure("business_status_failed", fmt::format("source adapter {} returned business status {}",
                                                         quotedAdapter, strutil::Quote(status)));
  }
  for (std::string_view key : {"errorCode", "error_code"}) {
    const SacpcValue* v = jsonstrict::Member(payload, key);
    if (v == nullptr) continue;
    const std::string code = strutil::Trim(localStoreAnalyticsIDString(v));
    // Services also send a code when all went well, so an empty code, "0" and "success" in any
    // case are let through and the other spelling of the key is tried.
    if (!code.empty() && code != "0" && strutil::Lower(code) != "success") {
      return failure("business_error_code", fmt::format("source adapter {} returned business error code {}",
                                                        quotedAdapter, strutil::Quote(code)));
    }
  }
  return {};
}

// Tells whether a stored raw page may be imported as data. Pages of dependency adapters and of
// member_identity are refused here whatever their state.
bool localStoreAnalyticsSourcePageImportable(const LocalStoreAnalyticsSourceAdapter& adapter,
                                             const LocalStoreAnalyticsSourcePage& page) {
  if (adapter.Role == "dependency" || adapter.Name == "member_identity") return false;
  if (!page.Task) {
    if (!adapter.Async) return true;
    // An asynchronous adapter may answer without a task record. Its status is then read from the
    // payload and must be one of the adapter's success states, so an unfinished answer is not
    // imported.
    return localStoreAnalyticsStateMatches(storedata::analysisBriefInvokeStatus(page.Payload ? *page.Payload : SacpcValue()), adapter.Async->Success);
  }
  return !page.Task->SuccessStates.empty() && localStoreAnalyticsStateMatches(page.Task->Status, page.Task->SuccessStates);
}

// Builds the request's description stored with a raw page: the redacted parameters plus a few of
// them repeated at the top level for direct lookup. Parameters that cannot be normalised are left
// out without an error, and nothing at all is returned when no field remains.
std::optional<SacpcValue> localStoreAnalyticsArtifactLineage(const SacpcValue& params) {
  SacpcValue lineage = SacpcValue::object();
  if (auto normalised = normalizeAndRedactLocalStoreAnalyticsValue(params)) lineage["params"] = std::move(*normalised);
  for (std::string_view key : sacpcLineageKeys) {
    if (const SacpcValue* v = sacpcParam(params, key)) lineage[std::string(key)] = *v;
  }
  if (lineage.empty()) return std::nullopt;
  return lineage;
}

// Describes an unparseable answer for the error text. The payload is unwrapped first so that the
// depth limit of the shape is spent on the content and not on the envelope.
std::string localStoreAnalyticsAdsRowsMissingHint(const SacpcValue& payload, const SacpcValue& params) {
  const SacpcValue& unwrapped = storedata::analysisBriefUnwrap(payload);
  SacpcValue shape = SacpcValue::object();
  shape["payload_shape"] = localStoreAnalyticsPayloadShape(unwrapped, 0);
  shape["param_keys"] = sacpcSortedKeys(params);
  if (const SacpcValue* filters = sacpcParam(params, "filters"); filters != nullptr && filters->is_object()) {
    shape["filters_keys"] = sacpcSortedKeys(*filters);
  }
  const std::vector<SacpcValue> rows = localStoreAnalyticsAdsDataRows(unwrapped);
  // The count separates two cases: 0 means no rows were found, while a positive number means rows
  // were there but none yielded metrics, and the keys of the first row then show what they held.
  shape["candidate_rows"] = rows.size();
  if (!rows.empty() && rows.front().is_object()) shape["first_row_keys"] = sacpcSortedKeys(rows.front());
  return "ads report_sql returned no parseable metric rows; safe_shape=" +
         jsonstrict::Encode(shape, {.sort_keys = true, .escape_html = true});
}

// Opens levels 0 to 2 and gives just a type name from level 3 on, which bounds the size of the
// text. For {"data":{"rows":[{"uv":1}]}} the outer object, "data" and "rows" are described, "rows"
// with length 1, and its first element appears only as "object".
SacpcValue localStoreAnalyticsPayloadShape(const SacpcValue& value, int depth) {
  if (depth < 3 && value.is_object()) {
    SacpcValue shape = SacpcValue::object();
    shape["type"] = "object";
    shape["keys"] = sacpcSortedKeys(value);
    // All keys of the object are listed above, but only these known container members are
    // followed, so a wide object does not swell the description.
    for (std::string_view member : sacpcShapeMembers()) {
      if (const SacpcValue* v = jsonstrict::Member(value, member)) {
        shape[std::string(member)] = localStoreAnalyticsPayloadShape(*v, depth + 1);
      }
    }
    return shape;
  }
  if (depth < 3 && value.is_array()) {
    SacpcValue shape = SacpcValue::object();
    shape["type"] = "array";
    shape["len"] = value.size();
    // The first element speaks for the whole array; an empty array has a length of 0 and no
    // "first".
    if (!value.empty()) shape["first"] = localStoreAnalyticsPayloadShape(value.front(), depth + 1);
    return shape;
  }
  return sacpcTypeName(value);
}

}  // namespace sellbox::storeengine
