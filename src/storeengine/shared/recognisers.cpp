// Recognisers that tell whether a store-analytics source reply holds the business rows it should (store summary,
// traffic, accounts, flows, products, advertising, buyer regions, chat diagnostics), and readers of a row's identity.
// Free of side effects; only the two diagnostic date validators fail, with a source-contract refusal, and a source's
// zero time reads as no time.
#include "storeengine/shared/recognisers.hpp"


#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "storedata/values.hpp"
#include "storeengine/shared/ads_report_rows.hpp"
#include "storeengine/shared/readers.hpp"
#include "storeengine/shared/row_finders.hpp"
#include "compat/lexical.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using SarecValue = jsonstrict::Value;
using SarecGroups = std::vector<std::vector<std::string_view>>;

// Each inner list holds the alternative member names of one metric, and a row is scored by how
// many lists it fills, not how many members it has. A row with uvCnt and pvCnt fills one group;
// adding fbCnt makes two, which is the minimum for a valid overview row. Adding a name to an
// existing group therefore widens recognition without raising the score, while adding a group
// changes the 0-8 range.
const SarecGroups& sarecOverviewGroups() {
  // Built once on first use and deliberately never deleted, so the returned reference stays usable
  // even while other static objects are being destroyed at exit.
  static const auto* groups = new SarecGroups{
      {"uvCnt", "uvCntValue", "pvCnt", "pvCntValue", "detailUv"},
      {"seImpsCnt", "seImpsCntValue"},
      {"campImpsCnt", "campImpsCntValue"},
      {"impsCnt", "impsCntValue", "exposures"},
      {"fbCnt", "fbCntValue", "abCnt", "abCntValue", "businessLeads"},
      {"sucOrdCnt", "sucOrdCntValue", "crtOrdCnt", "crtOrdCntValue"},
      {"sucOrdAmt", "sucOrdAmtValue", "gmvUsd", "gmv"},
      {"uvPayordRate", "uvPayordRateValue", "uvAbRate", "uvAbRateValue"},
  };
  return *groups;
}

// Some names also occur in the overview groups but are split differently. uvPayordRate and
// uvAbRate share one overview group yet sit in two groups here, so a row holding just those two
// scores 1 as overview and 2 as conversion.
const SarecGroups& sarecConversionGroups() {
  static const auto* groups = new SarecGroups{
      {"shopPv"},
      {"uvCnt", "uvCntValue", "detailUv", "visitors"},
      {"busCount", "fbUv", "fbCnt", "abCnt", "inquiries"},
      {"orderCount", "sucOrdCnt", "crtOrdCnt", "payOrdCnt", "orders"},
      {"visitorToBusRate", "uvAbRate", "inquiryRate", "fbRate"},
      {"busToOrdRate"},
      {"uvPayordRate", "paymentRate", "payOrderRate"},
  };
  return *groups;
}

std::string sarecText(const SarecValue& row, std::string_view key) {
  return localStoreAnalyticsIDString(jsonstrict::Member(row, key));
}

// The order of the keys is their priority: a member whose text is empty is passed over and the
// next name is tried. Callers read an empty result as "no such identity".
std::string sarecFirstText(const SarecValue& row, std::initializer_list<std::string_view> keys) {
  if (!row.is_object()) return {};
  for (std::string_view key : keys) {
    if (std::string text = sarecText(row, key); !text.empty()) return text;
  }
  return {};
}

// Tests whether a number could be read, not its size, so a metric of 0 still counts.
bool sarecAnyNumber(const SarecValue& row, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (localStoreAnalyticsNumber(jsonstrict::Member(row, key))) return true;
  }
  return false;
}

// The member under the first key that is present and not null.
const SarecValue* sarecFirstPresent(const SarecValue& row, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const SarecValue* member = jsonstrict::Member(row, key);
    // Null is skipped so that a later name can supply the value, but the first non-null member
    // ends the search even if its content turns out to be unusable.
    if (member != nullptr && !member->is_null()) return member;
  }
  return nullptr;
}

bool sarecHasRecordDate(const SarecValue& row) { return localStoreAnalyticsRecordDate(row).has_value(); }

std::vector<SarecValue> sarecAdsRows(const SarecValue& payload) {
  return localStoreAnalyticsAdsDataRows(storedata::analysisBriefUnwrap(payload));
}

// A row without a record date and a row whose date text does not parse both come back as nullopt;
// the date validators treat either as a mismatch.
std::optional<std::chrono::sys_days> sarecDay(const SarecValue& row) {
  auto date = localStoreAnalyticsRecordDate(row);
  if (!date) return std::nullopt;
  return storedata::parseAnalysisBriefDate(*date);
}

// Depth-first walk that accepts region rows in nested lists and objects as well as lists stored
// under a date as member name. For example {"2024-05-01": [{"country": "US", "value": 3}]} sets
// found and adds that date, while {"2024-05-01": []} clears valid. Once valid is false it is never
// set again, and every level returns at once.
void sarecRegionWalk(const SarecValue& value, std::string_view dimension, LocalStoreAnalyticsBuyerRegionScan& scan,
                     std::set<std::string>& dates) {
  if (!scan.valid) return;
  if (value.is_array()) {
    for (const auto& element : value) {
      sarecRegionWalk(element, dimension, scan, dates);
      if (!scan.valid) return;
    }
    return;
  }
  if (!value.is_object()) return;
  // A recognised row ends the descent, so values nested inside it are not examined. A row without
  // a record date still sets found but contributes no date.
  if (localStoreAnalyticsBuyerRegionRowValid(value, dimension)) {
    scan.found = true;
    if (auto date = localStoreAnalyticsRecordDate(value)) dates.insert(*date);
    return;
  }
  // Visiting members in sorted order makes the walk independent of their order in the reply,
  // including which dates have been gathered when an invalid list stops it.
  std::vector<std::string> names;
  for (auto it = value.begin(); it != value.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const SarecValue& member = value.at(name);
    // The length test keeps this branch to ten-character names such as 2024-05-01. Any other name
    // is treated as plain nesting and walked further.
    if (name.size() == 10 && storedata::parseAnalysisBriefDate(name)) {
      // Set before the rows are checked, so a date with bad rows ends as found but not valid,
      // which differs from a reply where no region data was seen.
      scan.found = true;
      // The emptiness test is needed because all_of is true for an empty list. One invalid row
      // rejects the whole date, and with it the whole scan.
      bool ok =
          member.is_array() && !member.empty() && std::all_of(member.begin(), member.end(), [&](const SarecValue& row) {
            return localStoreAnalyticsBuyerRegionRowValid(row, dimension);
          });
      if (!ok) {
        scan.valid = false;
        return;
      }
      // The date comes from the member name; record dates inside these rows are not consulted.
      dates.insert(name);
    } else {
      sarecRegionWalk(member, dimension, scan, dates);
      if (!scan.valid) return;
    }
  }
}

// An absent member is not the same as an empty one: only an explicit null or [] counts, so a reply
// that lacks the member is not taken for an empty result.
bool sarecNullOrEmptyList(const SarecValue* member) {
  return member != nullptr && (member->is_null() || (member->is_array() && member->empty()));
}

// A missing flag and one that cannot be read as a boolean both count as not successful.
bool sarecSuccessTrue(const SarecValue& object) {
  auto flag = localStoreAnalyticsBool(jsonstrict::Member(object, "success"));
  return flag.has_value() && *flag;
}

errors::Error sarecDateMismatch(std::string_view adapter) {
  return invalidLocalStoreAnalyticsSourceShapeWithHint(adapter, "diagnostic_response_date_mismatch", "");
}

}  // namespace

// --- store summary -----------------------------------------------------------

int localStoreAnalyticsStoreOverviewMetricCount(const SarecValue& row) {
  return localStoreAnalyticsNumericGroupCount(row, sarecOverviewGroups());
}

int localStoreAnalyticsConversionMetricCount(const SarecValue& row) {
  return localStoreAnalyticsNumericGroupCount(row, sarecConversionGroups());
}

// Deliberately wider than the row check: it picks the rows to be judged, and
// localStoreAnalyticsStoreOverviewRowValid then judges them. A dated row without metrics is thus
// collected and makes the reply fail instead of going unnoticed.
bool localStoreAnalyticsStoreOverviewCandidate(const SarecValue& row) {
  if (!row.is_object()) return false;
  return sarecHasRecordDate(row) || localStoreAnalyticsStoreOverviewMetricCount(row) > 0 ||
         jsonstrict::Member(row, "metric") != nullptr || jsonstrict::Member(row, "value") != nullptr;
}

// Narrower than the overview candidate, since a bare metric or value member does not qualify a row
// here.
bool localStoreAnalyticsConversionCandidate(const SarecValue& row) {
  if (!row.is_object()) return false;
  return sarecHasRecordDate(row) || localStoreAnalyticsConversionMetricCount(row) > 0;
}

bool localStoreAnalyticsStoreOverviewRowValid(const SarecValue& row) {
  return sarecHasRecordDate(row) && localStoreAnalyticsStoreOverviewMetricCount(row) >= 2;
}

// One deficient candidate rejects the reply. The explicit empty check matters because all_of would
// accept a reply without rows.
bool localStoreAnalyticsHasStoreOverviewRow(const SarecValue& payload) {
  auto rows =
      localStoreAnalyticsAdvisorRows(payload, {"STORE_DATA_OVERVIEW"}, localStoreAnalyticsStoreOverviewCandidate);
  if (!rows.ok || rows.rows.empty()) return false;
  return std::all_of(rows.rows.begin(), rows.rows.end(), localStoreAnalyticsStoreOverviewRowValid);
}

// Unlike the overview check, this needs no date and is content with one good row.
bool localStoreAnalyticsHasPeriodSummaryMetrics(const SarecValue& payload) {
  auto rows = localStoreAnalyticsAdvisorRows(payload, {"STORE_DATA_OVERVIEW", "STORE_CONVERSION_RATE_ANALYSIS"},
                                             [](const SarecValue& row) {
                                               return localStoreAnalyticsStoreOverviewMetricCount(row) > 0 ||
                                                      localStoreAnalyticsConversionMetricCount(row) > 0;
                                             });
  if (!rows.ok || rows.rows.empty()) return false;
  return std::any_of(rows.rows.begin(), rows.rows.end(), [](const SarecValue& row) {
    // The two scores are not added together. A row with only seImpsCnt and shopPv scores 1 in each
    // set and does not qualify.
    return localStoreAnalyticsStoreOverviewMetricCount(row) >= 2 || localStoreAnalyticsConversionMetricCount(row) >= 2;
  });
}

// Every dated row must name a channel and carry at least one readable number; a single incomplete
// row rejects the reply.
bool localStoreAnalyticsHasTrafficRows(const SarecValue& payload) {
  auto rows = localStoreAnalyticsTrafficDatedRows(payload);
  if (!rows.ok) return false;
  return std::all_of(rows.rows.begin(), rows.rows.end(), [](const SarecValue& row) {
    return sarecHasRecordDate(row) && !sarecFirstText(row, {"channelType", "channel"}).empty() &&
           sarecAnyNumber(row, {"detailUv", "uvCnt", "qkUv", "fbUv", "uvAbRate", "conversionRate"});
  });
}

// One qualifying row is enough here, so unrelated or partial rows elsewhere in the reply do no
// harm.
bool localStoreAnalyticsHasAccountSummaryRows(const SarecValue& payload) {
  for (const auto& row : localStoreAnalyticsGenericDatedLeafRows(payload, "")) {
    if (sarecHasRecordDate(row) && !localStoreAnalyticsAccountKey(row).empty() &&
        localStoreAnalyticsHasAnyKey(row, {"searchImps", "searchClicks", "fbUv", "fbCnt", "abCnt", "nrOrdCnt30d",
                                           "replyRate", "busToOrdRate", "avgReplyTime"})) {
      return true;
    }
  }
  return false;
}

// Works like the account check, but the metric has to read as a number, not merely be there.
bool localStoreAnalyticsHasFlowRows(const SarecValue& payload) {
  for (const auto& row : localStoreAnalyticsGenericDatedLeafRows(payload, "")) {
    if (sarecHasRecordDate(row) && !localStoreAnalyticsFlowType(row).empty() &&
        sarecAnyNumber(row, {"uvCnt", "detailUv", "visitorCnt", "visitors", "pvCnt", "searchImps", "searchClicks",
                             "seImpsCnt", "seClkCnt", "qkUv", "fbUv", "abCnt"})) {
      return true;
    }
  }
  return false;
}

bool localStoreAnalyticsHasFlowProfileRows(const SarecValue& payload, const SarecValue& params) {
  // Profile rows may carry no date of their own, so the request's endDate is handed to the row
  // finder as their date. Parameters that are not an object supply none.
  std::string fallback = params.is_object() ? sarecText(params, "endDate") : std::string();
  for (const auto& row : localStoreAnalyticsGenericDatedLeafRows(payload, fallback)) {
    if (sarecHasRecordDate(row) && !localStoreAnalyticsProfileName(row).empty()) return true;
  }
  return false;
}

bool localStoreAnalyticsHasToProductRows(const SarecValue& payload) {
  // The fixed date is only a filler for the row finder's fallback argument. The loop looks at
  // nothing but the product identity and discards the rows, so the date never reaches a caller.
  for (const auto& row : localStoreAnalyticsGenericDatedLeafRows(payload, "2000-01-01")) {
    if (!localStoreAnalyticsProductIdentity(row).empty()) return true;
  }
  return false;
}

// Every row must have a metric date and at least one metric column, under either its Chinese or
// its English name.
bool localStoreAnalyticsHasAdsRows(const SarecValue& payload) {
  auto rows = sarecAdsRows(payload);
  if (rows.empty()) return false;
  return std::all_of(rows.begin(), rows.end(), [](const SarecValue& row) {
    return row.is_object() && localStoreAnalyticsAdsMetricDate(row).has_value() &&
           localStoreAnalyticsHasAnyKey(
               row, {"花费", "曝光量", "点击量", "全站商机量", "spend", "impressions", "clicks", "businessLeads"});
  });
}

// Recognises the report by its column schema and never looks at data rows, so a matching table
// with all required columns is accepted even when it lists no regions.
bool localStoreAnalyticsAdsRegionReportRecognized(const SarecValue& payload) {
  const SarecValue* tables = jsonstrict::Member(storedata::analysisBriefUnwrap(payload), "data");
  if (tables == nullptr || !tables->is_array()) return false;
  const std::vector<std::string_view> required{"日期", "国家/地域", "点击量", "全站商机量", "全站商机转化率"};
  // Being a set, it counts a repeated column once. It lives outside the table loop, so columns of
  // several matching tables add up.
  std::set<std::string_view> seen;
  for (const auto& table : *tables) {
    // Both names must match exactly, including case; tables of other sources in the same reply are
    // skipped, not refused.
    if (!table.is_object() || sarecText(table, "datasource") != "region_whole_site" ||
        sarecText(table, "tableName") != "REGION_WHOLE_SITE") {
      continue;
    }
    const SarecValue* schema = localStoreAnalyticsPathValue(table, "tableMeta.schema");
    if (schema == nullptr || !schema->is_array()) continue;
    for (const auto& column : *schema) {
      if (!column.is_object()) continue;
      std::string name = sarecText(column, "name");
      auto it = std::find(required.begin(), required.end(), name);
      // Stores the view from the required list, which refers to a string literal. A view of name
      // would dangle, because that string is destroyed at the end of each iteration.
      if (it != required.end()) seen.insert(*it);
    }
    if (seen.size() == required.size()) return true;
  }
  return false;
}

// Judges the rows themselves: each needs a period, a region and all three numbers. Zero is an
// acceptable number, a missing one is not.
bool localStoreAnalyticsAdsRegionSQLPayloadRecognized(const SarecValue& payload) {
  auto rows = sarecAdsRows(payload);
  if (rows.empty()) return false;
  return std::all_of(rows.begin(), rows.end(), [](const SarecValue& row) {
    if (!row.is_object() || !localStoreAnalyticsAdsPeriod(row)) return false;
    // The first non-null name decides. If it yields no text the row is refused, even when a later
    // name such as country is filled; the three numbers below follow the same rule.
    if (localStoreAnalyticsIDString(sarecFirstPresent(row, {"国家/地域", "国家", "地域", "region", "country"}))
            .empty()) {
      return false;
    }
    return localStoreAnalyticsNumber(sarecFirstPresent(row, {"点击量", "clicks"})) &&
           localStoreAnalyticsNumber(sarecFirstPresent(row, {"全站商机量", "businessLeads", "leads"})) &&
           localStoreAnalyticsNumber(sarecFirstPresent(row, {"全站商机转化率", "leadConversionRate"}));
  });
}

// --- row keys and identities ---------------------------------------------------

bool localStoreAnalyticsVisitorRowValid(const SarecValue& row) {
  return row.is_object() && !sarecText(row, "visitorId").empty() && !sarecText(row, "statDate").empty();
}

bool localStoreAnalyticsTradeRowValid(const SarecValue& row) {
  if (!row.is_object()) return false;
  auto order = localStoreAnalyticsBusinessKeyValue(row, SarecValue::object(), "order_id");
  if (!order || strutil::Blank(*order)) return false;
  // The source system's zero time (0001-01-01T00:00:00Z) reads as no time.
  for (std::string_view key : {"createDate", "createdAt", "create_time"}) {
    const SarecValue* member = jsonstrict::Member(row, key);
    if (member == nullptr) continue;
    // An unreadable or zero time does not refuse the row but moves on to the next name, so a zero
    // createDate beside a real createdAt still passes.
    if (localStoreAnalyticsObservedTime(*member)) return true;
  }
  return false;
}

// Ids come before names, so a display name is used only when no id is filled. The text is returned
// bare, without the prefix that localStoreAnalyticsCanonicalAccountKey adds.
std::string localStoreAnalyticsAccountKey(const SarecValue& row) {
  return sarecFirstText(row, {"accountId", "accountKey", "zelId", "sellerZelId", "subMemberSeq", "userId", "fullName",
                              "accountName", "name"});
}

std::string localStoreAnalyticsFlowType(const SarecValue& row) {
  return sarecFirstText(row, {"sourceType", "flowType", "trafficType", "channelType", "type", "code", "_bucket_key"});
}

std::string localStoreAnalyticsProfileName(const SarecValue& row) {
  return sarecFirstText(row, {"profileName", "name", "countryName", "country", "cateName", "categoryName", "sceneName",
                              "channelName", "sourceName", "label", "title", "_bucket_key"});
}

std::string localStoreAnalyticsProductIdentity(const SarecValue& row) {
  return sarecFirstText(row, {"productId", "productID", "prodId", "product_id", "id", "productName", "prodName",
                              "subject", "title", "name"});
}

// Builds a key that shows its origin. An accountId of 12 gives {"id:12", "accountId"}; the same
// number under userId gives the same key with a different source. The prefixes keep ids and hashed
// names from colliding.
LocalStoreAnalyticsAccountKeyValue localStoreAnalyticsCanonicalAccountKey(const SarecValue& row) {
  if (!row.is_object()) return {};
  for (std::string_view key : {"accountId", "accountKey", "zelId", "sellerZelId", "subMemberSeq", "userId"}) {
    if (std::string text = sarecText(row, key); !text.empty()) return {"id:" + text, std::string(key)};
  }
  for (std::string_view key : {"fullName", "accountName", "name"}) {
    if (std::string text = sarecText(row, key); !text.empty()) {
      // Lowercasing must come before hashing, since otherwise "Shop A" and "shop a" would get
      // different keys. The first 24 hex digits keep 96 bits of the digest.
      return {"name:" + strutil::SHA256Hex(compat::unicodeLower(text)).substr(0, 24), "name_fallback"};
    }
  }
  return {};
}

// --- shop products ---------------------------------------------------------------

bool localStoreAnalyticsProductRecordHasKey(const SarecValue& row) {
  // This list differs from the one in localStoreAnalyticsProductIdentity: a row with only a title
  // has an identity there but no key here, while productCode counts only here.
  return !sarecFirstText(row, {"productId", "product_id", "prodId", "productCode", "id", "productName", "product_name",
                               "prodName", "subject", "name"})
              .empty();
}

bool localStoreAnalyticsProductRecordHasDisplayName(const SarecValue& row) {
  return !sarecFirstText(row, {"productName", "product_name", "prodName", "subject", "name"}).empty();
}

// Any non-null metric member with text suffices; it need not be a number.
bool localStoreAnalyticsProductRecordHasMetric(const SarecValue& row) {
  if (!row.is_object()) return false;
  for (std::string_view key :
       {"impressions", "seImpsCnt", "sumProdShowNum", "totalImpsCnt",      "clicks",    "seClkCnt",   "sumProdClickNum",
        "totalClkCnt", "visitors",  "uvCnt",          "sumProdVisitorCnt", "inquiries", "fbCnt",      "sumProdFbNum",
        "abCnt30d",    "orders",    "sucOrdCnt",      "crtOrdCnt",         "crtOrd",    "healthScore"}) {
    const SarecValue* member = jsonstrict::Member(row, key);
    if (member != nullptr && !member->is_null() && !localStoreAnalyticsIDString(*member).empty()) return true;
  }
  // A product level stands in for a metric only beside a display name. {"id": 7, "prodLevel": "A"}
  // has a key but no metric; adding a subject makes it pass.
  return localStoreAnalyticsProductRecordHasDisplayName(row) &&
         !sarecFirstText(row, {"prodLevel3", "prodLevel", "productLevel"}).empty();
}

bool localStoreAnalyticsProductRecordHasKeyAndMetric(const SarecValue& row) {
  return localStoreAnalyticsProductRecordHasKey(row) && localStoreAnalyticsProductRecordHasMetric(row);
}

// Gathers possible product rows along several routes, because replies nest them differently.
// Nothing here removes repeats, so a row reachable by two routes is listed twice and the length is
// not a product count. List rows are kept even when incomplete, so that
// localStoreAnalyticsAdvisorProductRowsComplete can see them.
std::vector<SarecValue> localStoreAnalyticsAdvisorProductCandidateRows(const SarecValue& payload) {
  std::vector<SarecValue> out;
  auto append = [&](std::vector<SarecValue> rows) {
    for (auto& row : rows) out.push_back(std::move(row));
  };
  if (payload.is_object()) {
    // A single object is filtered at once, unlike list rows: most wrappers are objects too, and an
    // unfiltered one would count as an incomplete product.
    if (localStoreAnalyticsProductRecordHasKeyAndMetric(payload)) out.push_back(payload);
    const SarecValue* data = jsonstrict::Member(payload, "data");
    if (strutil::EqualFold(localStoreAnalyticsBundleText(jsonstrict::Member(payload, "schema")),
                           "advisor_product_snapshot_v1") &&
        data != nullptr && data->is_array()) {
      // A snapshot bundle holds complete replies in data, so each element goes through the same
      // search. The recursion ends because every call receives a value nested deeper.
      for (const auto& element : *data) append(localStoreAnalyticsAdvisorProductCandidateRows(element));
    }
  }
  // A list with even one element that is not an object adds nothing by this route. An empty list
  // passes the test but has nothing to append.
  if (payload.is_array() &&
      std::all_of(payload.begin(), payload.end(), [](const SarecValue& v) { return v.is_object(); })) {
    append(std::vector<SarecValue>(payload.begin(), payload.end()));
  }
  for (const auto& found :
       localStoreAnalyticsFindNamedValues(payload, {"returnValue", "dataList", "items", "list", "rows"})) {
    auto rows = localStoreAnalyticsTopLevelRows(found);
    // A value whose rows cannot be read is skipped without failing the search; the remaining
    // places are still tried.
    if (rows.ok) append(std::move(rows.rows));
  }
  for (std::string_view path : {"data.data", "data.returnValue", "data.data.data"}) {
    const SarecValue* at = localStoreAnalyticsPathValue(payload, path);
    if (at == nullptr) continue;
    // An object at one of these paths is tried as one product record and, like the payload itself,
    // is kept only with key and metric.
    if (at->is_object()) {
      if (localStoreAnalyticsProductRecordHasKeyAndMetric(*at)) out.push_back(*at);
      continue;
    }
    auto rows = localStoreAnalyticsTopLevelRows(*at);
    if (rows.ok) append(std::move(rows.rows));
  }
  return out;
}

std::vector<SarecValue> localStoreAnalyticsAdvisorProductRows(const SarecValue& payload) {
  std::vector<SarecValue> out;
  // The candidates are copies owned by this loop, so moving rows out of them leaves the payload
  // untouched.
  for (auto& row : localStoreAnalyticsAdvisorProductCandidateRows(payload)) {
    if (localStoreAnalyticsProductRecordHasKeyAndMetric(row)) out.push_back(std::move(row));
  }
  return out;
}

bool localStoreAnalyticsHasAdvisorProductRows(const SarecValue& payload) {
  auto rows = localStoreAnalyticsAdvisorProductCandidateRows(payload);
  return std::any_of(rows.begin(), rows.end(), localStoreAnalyticsProductRecordHasKeyAndMetric);
}

// Stricter than localStoreAnalyticsHasAdvisorProductRows: every candidate must have key and
// metric, and a reply without candidates is not complete.
bool localStoreAnalyticsAdvisorProductRowsComplete(const SarecValue& payload) {
  auto rows = localStoreAnalyticsAdvisorProductCandidateRows(payload);
  return !rows.empty() && std::all_of(rows.begin(), rows.end(), localStoreAnalyticsProductRecordHasKeyAndMetric);
}

// --- buyer regions -------------------------------------------------------------------

std::string localStoreAnalyticsBuyerRegionName(const SarecValue& row) {
  if (!row.is_object()) return {};
  return localStoreAnalyticsBundleText(
      sarecFirstPresent(row, {"countryName", "country", "country_name", "regionName", "region", "name"}));
}

// Names specific to the dimension are tried before the generic ones, so a row carrying several
// metrics yields the one asked for. An unknown dimension falls back to the generic names alone.
std::optional<double> localStoreAnalyticsBuyerRegionValue(const SarecValue& row, std::string_view dimension) {
  if (!row.is_object()) return std::nullopt;
  std::vector<std::string_view> members;
  if (dimension == "shop_uv") {
    members = {"shopUv", "shop_uv", "uvCnt", "uv", "visitors", "visitorCount"};
  } else if (dimension == "comp_clk_cnt") {
    members = {"compClkCnt", "comp_clk_cnt", "countryClkCnt", "clkCnt", "clicks"};
  } else if (dimension == "comp_imps_cnt") {
    members = {"compImpsCnt", "comp_imps_cnt", "countryImpsCnt", "countryImps", "impsCnt", "impressions", "exposures"};
  } else if (dimension == "total_bus_cnt") {
    members = {"totalBusCnt", "total_bus_cnt", "busCnt", "businessLeads", "abCnt", "leads"};
  }
  for (std::string_view generic :
       {"countryUv", "countryValue", "metricValue", "value", "count", "buyerCount", "buyer_count"}) {
    members.push_back(generic);
  }
  for (std::string_view key : members) {
    const SarecValue* member = jsonstrict::Member(row, key);
    // The first non-null member settles the result. For shop_uv, a shopUv that is not a number
    // gives nullopt even if value holds 5.
    if (member != nullptr && !member->is_null()) return localStoreAnalyticsNumber(*member);
  }
  return std::nullopt;
}

// Only the presence of a value is tested, so a region with 0 is valid.
bool localStoreAnalyticsBuyerRegionRowValid(const SarecValue& row, std::string_view dimension) {
  return !localStoreAnalyticsBuyerRegionName(row).empty() &&
         localStoreAnalyticsBuyerRegionValue(row, dimension).has_value();
}

LocalStoreAnalyticsBuyerRegionScan localStoreAnalyticsScanBuyerRegionDates(const SarecValue& payload,
                                                                           std::string_view dimension) {
  LocalStoreAnalyticsBuyerRegionScan scan;
  std::set<std::string> dates;
  sarecRegionWalk(payload, dimension, scan, dates);
  // The set has already sorted the dates and dropped duplicates, which is what the dates field
  // promises.
  scan.dates.assign(dates.begin(), dates.end());
  return scan;
}

bool localStoreAnalyticsHasBuyerRegionRows(const SarecValue& payload, std::string_view dimension) {
  // Without this check the generic names, such as value or count, would let rows pass although no
  // dimension was requested.
  if (dimension.empty() || dimension == "<nil>") return false;
  auto scan = localStoreAnalyticsScanBuyerRegionDates(payload, dimension);
  // Both flags are needed: valid starts as true and stays so when nothing is found, while found
  // may be true for a scan that was broken off.
  return scan.found && scan.valid;
}

bool localStoreAnalyticsBuyerRegionEmptyDimensionObject(const SarecValue& payload) {
  if (!payload.is_object()) return false;
  // A missing success member is tolerated, but one that is present must read as true, so a failed
  // reply with null data is not mistaken for an empty dimension.
  if (const SarecValue* success = jsonstrict::Member(payload, "success")) {
    auto flag = localStoreAnalyticsBool(*success);
    if (!flag || !*flag) return false;
  }
  return sarecNullOrEmptyList(jsonstrict::Member(payload, "data"));
}

// Also accepts one extra level of wrapping. {"success": true, "data": {"data": []}} fails the
// direct test, since its data is an object, and passes when that inner object is tested. For this
// form the outer success must be present as a real boolean.
bool localStoreAnalyticsBuyerRegionEmptyDimensionPayload(const SarecValue& payload) {
  if (localStoreAnalyticsBuyerRegionEmptyDimensionObject(payload)) return true;
  if (!payload.is_object()) return false;
  const SarecValue* success = jsonstrict::Member(payload, "success");
  const SarecValue* data = jsonstrict::Member(payload, "data");
  return success != nullptr && success->is_boolean() && success->get<bool>() && data != nullptr &&
         localStoreAnalyticsBuyerRegionEmptyDimensionObject(*data);
}

// --- chat service diagnostics -----------------------------------------------------------

bool localStoreAnalyticsHasDiagnosticRows(std::string_view adapter, const std::vector<SarecValue>& rows) {
  if (rows.empty()) return false;
  // Looks only for the presence of a member, so a metric that is null still counts.
  auto has = [](const SarecValue& row, std::initializer_list<std::string_view> keys) {
    return std::any_of(keys.begin(), keys.end(), [&](std::string_view key) { return jsonstrict::Member(row, key); });
  };
  return std::all_of(rows.begin(), rows.end(), [&](const SarecValue& row) {
    if (!row.is_object() || !sarecHasRecordDate(row)) return false;
    if (adapter == "shop_diagnostics") {
      return has(row, {"fiveMinReplyRate", "replyTime", "buyerAb3Rate", "avgReplyTime", "replyRate"});
    }
    if (adapter == "account_diagnostics") {
      return !sarecText(row, "loginId").empty() &&
             has(row, {"newBuyerNum", "fiveMinReplyRate", "replyTime", "buyerAb3Rate"});
    }
    if (adapter == "quality_diagnostics") {
      return !sarecText(row, "loginId").empty() &&
             has(row, {"notFollow", "onlyHi", "rcTooShort", "repeatReply", "replyOver12h", "totalRecords"});
    }
    // Any other adapter has no member rules here; a record date on every row is enough.
    return true;
  });
}

// Rows, when present, are judged by content. An empty list is acceptable only for
// quality_diagnostics, and only if the reply reports success and shows its list as null or [].
bool localStoreAnalyticsDiagnosticPayloadValid(std::string_view adapter, const SarecValue& payload,
                                               const std::vector<SarecValue>& rows) {
  if (!rows.empty()) return localStoreAnalyticsHasDiagnosticRows(adapter, rows);
  if (adapter != "quality_diagnostics" || !payload.is_object() || !sarecSuccessTrue(payload)) return false;
  const SarecValue* data = jsonstrict::Member(payload, "data");
  // dataList is consulted only when data is absent; a data member that is null already counts as
  // the empty list.
  if (data == nullptr) data = jsonstrict::Member(payload, "dataList");
  return sarecNullOrEmptyList(data);
}

// The rule depends on the adapter: shop rows must cover a week, quality rows are passed to their
// own validator, and rows of any other adapter must all fall on the query date.
std::expected<void, errors::Error> validateLocalStoreAnalyticsDiagnosticResponseDates(
    std::string_view adapter, const std::vector<SarecValue>& rows, std::string_view queryDate) {
  auto query = storedata::parseAnalysisBriefDate(strutil::TrimView(queryDate));
  if (!query) {
    return std::unexpected(invalidLocalStoreAnalyticsSourceShapeWithHint(adapter, "diagnostic_query_date_missing", ""));
  }
  if (adapter == "quality_diagnostics") {
    return validateLocalStoreAnalyticsQualityDiagnosticResponseDates(adapter, rows, queryDate);
  }
  if (adapter == "shop_diagnostics") {
    // Six days back gives a window of seven days including both ends: for 2024-05-10 it starts on
    // 2024-05-04.
    auto first = *query - std::chrono::days(6);
    std::set<std::chrono::sys_days> seen;
    for (const auto& row : rows) {
      auto day = sarecDay(row);
      if (!day || *day < first || *day > *query) return std::unexpected(sarecDateMismatch(adapter));
      seen.insert(*day);
    }
    // The loop stops before the query date, so the six earlier days are required and the query
    // date itself may be missing. In the example, rows for 4 to 9 May pass, and an empty list
    // fails on 4 May.
    for (auto day = first; day < *query; day += std::chrono::days(1)) {
      if (!seen.contains(day)) return std::unexpected(sarecDateMismatch(adapter));
    }
    return {};
  }
  // An empty list passes this check; whether rows are required is decided by the payload checks.
  for (const auto& row : rows) {
    auto day = sarecDay(row);
    if (!day || *day != *query) return std::unexpected(sarecDateMismatch(adapter));
  }
  return {};
}

// Uses the same seven-day window as the shop rule but allows gaps: rows on only 6 and 10 May pass
// for a query on 10 May.
std::expected<void, errors::Error> validateLocalStoreAnalyticsQualityDiagnosticResponseDates(
    std::string_view adapter, const std::vector<SarecValue>& rows, std::string_view queryDate) {
  auto query = storedata::parseAnalysisBriefDate(strutil::TrimView(queryDate));
  if (!query) {
    return std::unexpected(invalidLocalStoreAnalyticsSourceShapeWithHint(adapter, "diagnostic_query_date_missing", ""));
  }
  // No rows is a legitimate quality result, as in localStoreAnalyticsDiagnosticPayloadValid, and
  // must return before the query-date test below, which it would fail.
  if (rows.empty()) return {};
  auto first = *query - std::chrono::days(6);
  bool onQuery = false;
  for (const auto& row : rows) {
    auto day = sarecDay(row);
    if (!day || *day < first || *day > *query) return std::unexpected(sarecDateMismatch(adapter));
    onQuery = onQuery || *day == *query;
  }
  // Rows from earlier days alone are refused, because they would not show that the reply reaches
  // the requested date.
  if (!onQuery) return std::unexpected(sarecDateMismatch(adapter));
  return {};
}

}  // namespace sellbox::storeengine
