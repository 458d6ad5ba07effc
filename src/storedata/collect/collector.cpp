// The analysis brief's fetch-all-data collection: one pass over every read-only source of one store for one date
// window, in thirteen numbered steps from the dates to the summary, each raw answer handed to its section's
// trimmer; the compact result and the raw full_results.json come out. Failed calls never fail the collection: they
// become "errors" or "warnings" lines and move "status", and a total that could not be read never claims "no data".
#include "storedata/collect/collector.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>

#include "storedata/date_buckets.hpp"
#include "storedata/source_contract.hpp"
#include "storedata/trim/trim_ads.hpp"
#include "storedata/trim_advisor.hpp"
#include "storedata/trim/trim_sections.hpp"
#include "storedata/trim/trim_trade.hpp"
#include "storedata/values.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "strutil/random.hpp"

namespace sellbox::storedata {
namespace {

using AbfetchJSON = jsonstrict::Value;

// Also a routing key: fetchAnalysisBriefExtra compares each call's Path with it to pick the trade
// batch.
constexpr std::string_view kAbfetchTradeTool = "ulvo.trade.list-trade-list-mcp";
constexpr std::string_view kAbfetchNoAccountError = "advisor: 主账号 zelId 不可用";
// Cap on simultaneous extra calls outside the trade batch, which runs uncapped beside them.
constexpr int kAbfetchOtherWorkers = 6;
// Used only when orders are read as a snapshot, not in status-count mode.
constexpr int kAbfetchSnapshotPageLimit = 50;


// Returns the trimmed value, or the fallback untrimmed when nothing is left: "  " gives the
// fallback, " x " gives "x".
std::string abfetchOr(std::string_view value, std::string_view fallback) {
  std::string v = std::string(strutil::TrimSpace(value));
  return v.empty() ? std::string(fallback) : v;
}

// One static null lets the helpers return a reference for a missing value without pointing at a
// temporary.
const AbfetchJSON& abfetchNull() {
  static const AbfetchJSON kNull;
  return kNull;
}

// The reference points into r or at the shared null, so it must not outlive r. A successful call
// without a value reads as JSON null.
const AbfetchJSON& abfetchValueOf(const AnalysisBriefCallResult& r) {
  return r.value.has_value() ? *r.value : abfetchNull();
}

// A key holding null counts as present. Step 3 and the later sections rely on this to tell an
// answered call from one that left no entry.
bool abfetchHas(const AbfetchJSON& obj, std::string_view key) {
  return obj.is_object() && obj.find(key) != obj.end();
}

// The trade status groups of status-count mode.
struct AbfetchTradeStatusRow {
  // Serves as the call's name in the table and, once answered, as its key in the raw results.
  std::string_view name;
  std::vector<std::string_view> statuses;
};
const std::vector<AbfetchTradeStatusRow>& abfetchTradeStatusRows() {
  static const std::vector<AbfetchTradeStatusRow> kRows = {
      {"orders_wait_buyer_payment", {"unpay", "relating"}},
      {"orders_wait_seller_ship", {"undeliver"}},
      {"orders_wait_confirm_receipt", {"delivered"}},
  };
  return kRows;
}

// Whether the orders section counts as "no data" for the final status. A
// status-count section never carries "total_count", so it stands in for
// one only when all three status totals were read and everything counted
// is zero; a total that could not be read never claims "no data".
AbfetchJSON abfetchOrdersCoreView(const AbfetchJSON& orders) {
  if (!orders.is_object() || abfetchHas(orders, "total_count")) return orders;
  static constexpr std::array<std::string_view, 3> kWait = {"wait_buyer_payment_count", "wait_seller_ship_count",
                                                            "wait_confirm_receipt_count"};
  for (std::string_view key : kWait) {
    // One unread status total is enough to hand back the section unchanged. It has no total_count,
    // so analysisBriefEmptyCore does not take it as empty on that ground.
    if (!abfetchHas(orders, key)) return orders;
  }
  static constexpr std::array<std::string_view, 5> kCounts = {
      "wait_buyer_payment_count", "wait_seller_ship_count", "intention_processing_count",
      "wait_confirm_receipt_count", "period_created_count"};
  for (std::string_view key : kCounts) {
    // The two optional counts are skipped when absent but count when present: three waiting totals
    // of 0 with a period_created_count of 2 return the section unchanged.
    if (abfetchHas(orders, key) && toFloat(orders.at(std::string(key))) != 0) return orders;
  }
  return AbfetchJSON{{"total_count", 0}};
}

// The store summary as the status rules see it: a summary that trimmed to
// no field at all holds no data, like a missing one (the gateway answers an
// empty store with an empty object, never with null).
AbfetchJSON abfetchAdvisorCoreView(const AbfetchJSON& advisor) {
  // analysisBriefEmptyCore treats null as empty but not {}, so the empty object has to be mapped
  // here.
  if (advisor.is_object() && advisor.empty()) return nullptr;
  return advisor;
}

bool abfetchAdsUsable(const AbfetchJSON& ads) {
  if (!ads.is_object() || ads.empty()) return false;
  auto it = ads.find("available");
  // Only an explicit boolean false marks the section unusable; a missing or non-boolean flag still
  // counts as usable.
  return !(it != ads.end() && it->is_boolean() && !it->get<bool>());
}

}  // namespace

jsonstrict::Value analysisBriefAdvisorCoreView(const jsonstrict::Value& advisor) {
  return abfetchAdvisorCoreView(advisor);
}

jsonstrict::Value analysisBriefOrdersCoreView(const jsonstrict::Value& orders) { return abfetchOrdersCoreView(orders); }

// Draws 26 symbols from a 32-letter alphabet, five bits each, which gives 130 random bits after
// the prefix. A byte of 225 has low bits 1 and becomes "B".
std::string newAnalysisBriefAdsTempTableName() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::array<unsigned char, 26> bytes{};
  if (!strutil::RandomBytes(bytes.data(), bytes.size())) {
    std::abort();  // no cryptographic randomness: nothing safe to fall back to
  }
  std::string out = "ADS_BRIEF_";
  // 256 is a multiple of 32, so the low five bits are uniform.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b & 31U]);
  return out;
}

AnalysisBriefCoreResults fetchAnalysisBriefCore(const AnalysisBriefExecutor& ex, std::string_view start,
                                                std::string_view end, std::string_view statisticsType,
                                                std::string_view zelID) {
  AnalysisBriefCoreResults out;
  // Without an account id no call is made; the reason goes into errors, which
  // collectAnalysisBriefAllData copies into its own list.
  if (std::string(strutil::TrimSpace(zelID)).empty()) {
    out.errors.emplace_back(kAbfetchNoAccountError);
    return out;
  }
  AnalysisBriefSourceCalls table = analysisBriefCoreSourceCallsWithZelID(start, end, statisticsType, zelID);
  AnalysisBriefSourceCalls calls;
  // Only the store summary is taken from the core table. Its orders entry is left for
  // analysisBriefExtraCallTable, which adds it when status counts are off.
  if (auto it = table.find("advisor"); it != table.end()) calls.emplace(it->first, it->second);
  // One worker per call; the results come back by name, handled in order.
  const AnalysisBriefCallResults results = ex.callParallelWithLimit(calls, static_cast<int>(calls.size()));
  for (const auto& [name, r] : results) {
    if (r.err) {
      out.errors.push_back(fmt::format("{}: {}", name, analysisBriefFailureText(*r.err)));
    } else {
      // A success with a null body still creates the key, so step 3 sees the summary as answered.
      out.results[name] = abfetchValueOf(r);
    }
  }
  return out;
}

AnalysisBriefSourceCalls analysisBriefExtraCallTable(std::string_view start, std::string_view end,
                                                     std::string_view reportStart, std::string_view reportEnd,
                                                     std::string_view zelID, std::string_view comparisonStart,
                                                     std::string_view comparisonEnd, bool useTradeStatusCounts) {
  std::string cmpStart = std::string(strutil::TrimSpace(comparisonStart));
  std::string cmpEnd = std::string(strutil::TrimSpace(comparisonEnd));
  // The previous period is computed only when both comparison dates are blank; if either is set,
  // both are used as passed.
  if (cmpStart.empty() && cmpEnd.empty()) {
    auto prev = computePrevPeriod(start, end);
    cmpStart = std::move(prev.first);
    cmpEnd = std::move(prev.second);
  }
  AnalysisBriefSourceCalls calls =
      analysisBriefExtraSourceCallsBound(start, end, reportStart, reportEnd, cmpStart, cmpEnd, zelID);
  if (auto it = calls.find("ads"); it != calls.end()) {
    // Works on a copy and replaces missing or non-object params and filters with empty objects, so
    // the table name can be set whatever shape the source call had. Other filters already present
    // are kept.
    AbfetchJSON params = it->second.Params.has_value() ? *it->second.Params : AbfetchJSON::object();
    if (!params.is_object()) params = AbfetchJSON::object();
    AbfetchJSON& filters = params["filters"];
    if (!filters.is_object()) filters = AbfetchJSON::object();
    // A fresh random name for every call table keeps two collections from sharing a temporary
    // table.
    filters["tempTableName"] = newAnalysisBriefAdsTempTableName();
    it->second.Params = std::move(params);
  }
  // The member list was already fetched in step 2, since its account id is needed to build this
  // table.
  calls.erase("member");
  if (std::string(strutil::TrimSpace(zelID)).empty()) {
    // Advisor calls depend on the account id, so without one they are removed here instead of
    // being sent and reported as failures.
    std::erase_if(calls, [](const auto& entry) { return entry.second.Path.starts_with("ulvo.advisor."); });
  }
  if (useTradeStatusCounts) {
    // One call per status group, limited to a single record because the total is wanted, not the
    // rows.
    for (const AbfetchTradeStatusRow& row : abfetchTradeStatusRows()) {
      AbfetchJSON statuses = AbfetchJSON::array();
      for (std::string_view s : row.statuses) statuses.push_back(std::string(s));
      calls[std::string(row.name)] = AnalysisBriefSourceCall{
          std::string(kAbfetchTradeTool), AbfetchJSON{{"limit", 1}, {"start", 0}, {"statusList", statuses}}};
    }
    // The period call covers the report window, which may differ from the start and end used by
    // the other sources.
    calls["orders_period"] =
        AnalysisBriefSourceCall{std::string(kAbfetchTradeTool), analysisBriefTradePeriodParams(reportStart, reportEnd)};
  } else {
    // Without status counts the core table's orders call is used; its answer becomes the starting
    // page of the snapshot in step 6.
    AnalysisBriefSourceCalls core = analysisBriefCoreSourceCallsWithZelID(start, end, "day", zelID);
    if (auto it = core.find("orders"); it != core.end()) calls["orders"] = it->second;
  }
  return calls;
}

AnalysisBriefCallResults fetchAnalysisBriefExtra(const AnalysisBriefExecutor& ex, std::string_view start,
                                                 std::string_view end, std::string_view reportStart,
                                                 std::string_view reportEnd, std::string_view zelID,
                                                 std::string_view comparisonStart, std::string_view comparisonEnd,
                                                 bool useTradeStatusCounts) {
  const AnalysisBriefSourceCalls calls = analysisBriefExtraCallTable(
      start, end, reportStart, reportEnd, zelID, comparisonStart, comparisonEnd, useTradeStatusCounts);
  // Copying the entries copies their params: no two tasks share one.
  AnalysisBriefSourceCalls trade;
  AnalysisBriefSourceCalls other;
  for (const auto& [name, call] : calls) {
    (call.Path == kAbfetchTradeTool ? trade : other).emplace(name, call);
  }
  // The trade totals are cheap: all of them at once, beside the capped rest.
  const AnalysisBriefExecutor tradeEx = ex;
  // std::launch::async forces a thread of its own; a deferred task would run only at get() and the
  // two batches would follow each other. Each task owns its copy of the executor and its calls,
  // while the metrics object behind the executor stays shared.
  auto tradeTask = std::async(std::launch::async, [tradeEx, trade = std::move(trade)] {
    return tradeEx.callParallelWithLimit(trade, static_cast<int>(trade.size()));
  });
  const AnalysisBriefExecutor otherEx = ex;
  auto otherTask = std::async(std::launch::async, [otherEx, other = std::move(other)] {
    return otherEx.callParallelWithLimit(other, kAbfetchOtherWorkers);
  });
  // Both batches came from one map, so their names cannot clash and the merge overwrites nothing.
  // A future from std::async waits in its destructor, so neither task outlives this function even
  // if a get() throws.
  AnalysisBriefCallResults merged = otherTask.get();
  for (auto& [name, r] : tradeTask.get()) merged[name] = std::move(r);
  return merged;
}

AnalysisBriefCallResults fetchAnalysisBriefDependent(const AnalysisBriefExecutor& ex, const AbfetchJSON& member) {
  AnalysisBriefSourceCalls calls;
  const std::string zelID = firstAnalysisBriefZelID(member);
  if (!std::string(strutil::TrimSpace(zelID)).empty()) {
    // The builder may return no call even for a non-blank id; the table then stays empty and
    // nothing is sent.
    if (auto call = analysisBriefRecentConversationSourceCall(zelID)) calls.emplace("im", std::move(*call));
  }
  // With no "im" entry in the result, the caller leaves that section null and adds no warning.
  if (calls.empty()) return {};
  return ex.callParallelWithLimit(calls, static_cast<int>(calls.size()));
}

AbfetchJSON computeCycleCrc(const AbfetchJSON& current, const AbfetchJSON& previous) {
  static constexpr std::array<std::string_view, 21> kKeys = {
      "uvCnt",      "pvCnt",        "totalImpsCnt", "totalClkCnt", "seImpsCnt",       "seClkCnt",
      "seCtr",      "fbCnt",        "fbUv",         "fbQkUv",      "abCnt",           "crtOrdCnt",
      "sucOrdCnt",  "sucOrdAmt",    "crtProdCnt",   "validProdCnt", "goodProdCnt",    "topProdCnt",
      "avgReplyTime30d", "fstReplyRate30d", "fst5minReplyRate30d"};
  AbfetchJSON out = AbfetchJSON::object();
  if (!current.is_object() || !previous.is_object()) return out;
  for (std::string_view key : kKeys) {
    const AbfetchJSON* c = analysisBriefPresent(current, key);
    const AbfetchJSON* p = analysisBriefPresent(previous, key);
    // A metric is compared only when both periods have it; otherwise its key is left out
    // altogether.
    if (c == nullptr || p == nullptr) continue;
    const double a = toFloat(*c);
    const double b = toFloat(*p);
    if (b != 0) {
      // Percentage change rounded to two decimals: from 90 to 120 is 0.3333, scaled to 3333.33,
      // rounded to 3333 and divided to 33.33.
      out[std::string(key)] = std::round((a - b) / b * 10000) / 100;
    } else if (a == 0) {
      out[std::string(key)] = 0;
    } else {
      // Growth from zero has no percentage. Null keeps it apart from "unchanged", which is 0, and
      // from a metric missing in either period, which has no key.
      out[std::string(key)] = nullptr;
    }
  }
  return out;
}

// Empty means null, a total_count of zero, or a uvCnt that is present but null. An object with
// none of these, {} included, is not empty, which is why the core views reshape sections before
// they get here.
bool analysisBriefEmptyCore(const AbfetchJSON& section) {
  if (section.is_null()) return true;
  if (!section.is_object()) return false;
  if (auto it = section.find("total_count"); it != section.end() && toFloat(*it) == 0) return true;
  if (auto it = section.find("uvCnt"); it != section.end() && it->is_null()) return true;
  return false;
}

std::string finalizeAnalysisBriefStatus(const AbfetchJSON& status, std::size_t errorCount,
                                        const std::vector<AbfetchJSON>& coreSections) {
  const std::string text = cleanAnalysisBriefString(status);
  // A failed status is final and wins over the error count and the empty sections.
  if (text == "failed") return "failed";
  const bool allEmpty = std::all_of(coreSections.begin(), coreSections.end(),
                                    [](const AbfetchJSON& s) { return analysisBriefEmptyCore(s); });
  // Errors rule out "no data", because a section may look empty only since its call failed. all_of
  // is true for an empty list, so passing no sections and no errors also ends here.
  if (allEmpty && errorCount == 0) return "no_data_found";
  if (errorCount > 0) return "partial_success";
  // An untouched in_progress becomes success only once errors and empty data are ruled out.
  if (text.empty() || text == "in_progress") return "success";
  return text;
}

AnalysisBriefCollection collectAnalysisBriefAllData(cobracmd::Command* cmd, const ir::Catalog* cat,
                                                    std::shared_ptr<executor::Runner> runner,
                                                    const AnalysisBriefFetchOptions& opts) {
  // 1. Dates, executor, the initial result.
  const std::string anchor = std::string(strutil::TrimSpace(opts.DataCompassyDate));
  const std::string start = abfetchOr(opts.StartDate, anchor);
  const std::string end = abfetchOr(opts.EndDate, anchor);
  const std::string reportStart = abfetchOr(opts.ReportStartDate, start);
  const std::string reportEnd = abfetchOr(opts.ReportEndDate, end);
  // Comparison dates stay blank when not given, which tells analysisBriefExtraCallTable to compute
  // the previous period.
  const std::string cmpStart = std::string(strutil::TrimSpace(opts.ComparisonStartDate));
  const std::string cmpEnd = std::string(strutil::TrimSpace(opts.ComparisonEndDate));

  AnalysisBriefExecutor ex;
  ex.cmd = cmd;
  ex.cat = cat;
  ex.runner = std::move(runner);
  // Copies of the executor made for the parallel tasks point to this same object, so their calls
  // are counted together in the final snapshot.
  ex.metrics = std::make_shared<AnalysisBriefMetrics>();

  AbfetchJSON result = AbfetchJSON::object();
  // Every section key exists from the start, so one that could not be read shows as null instead
  // of vanishing, and the null checks in step 12 can rely on it. shop_id is left out on purpose of
  // the later presence check.
  for (const char* key : {"advisor", "orders", "im", "ads", "channel", "channel_prev", "channel_trend", "region_imps",
                          "region_uv", "region_bus", "account_summary", "star_rating", "product_top",
                          "product_potential", "product_normal", "product_low", "visitor_inquiry", "visitor_qk"}) {
    result[key] = nullptr;
  }
  result["status"] = "in_progress";
  result["advisor_query"] = {{"startDate", start}, {"endDate", end}, {"statisticsType", "day"}};
  if (std::string shop = currentAnalysisBriefShopID(cmd); !shop.empty()) result["shop_id"] = shop;

  AbfetchJSON raw = AbfetchJSON::object();
  std::vector<std::string> errs;
  std::vector<std::string> warns;

  // 2. Member lookup: the main account id.
  std::string zelID;
  // A failed lookup is only a warning here, but zelID stays empty, so step 3 reports the missing
  // account as an error and the advisor calls are dropped from step 4.
  if (auto member = ex.call("ulvo.member.list", AbfetchJSON::object()); !member) {
    warns.push_back(fmt::format("member: {}", analysisBriefFailureText(member.error())));
  } else {
    raw["member"] = *member;
    // The id must be known before steps 3 and 4, because both build their calls from it.
    zelID = firstAnalysisBriefZelID(*member);
    if (std::string(strutil::TrimSpace(zelID)).empty()) {
      zelID.clear();
      warns.emplace_back("member: 未找到 self=true 且 admin=true 的主账号 zelId，Advisor 模块不可用");
    }
  }

  // 3. Core store summary.
  AnalysisBriefCoreResults core = fetchAnalysisBriefCore(ex, start, end, "day", zelID);
  for (auto& [name, value] : core.results) raw[name] = std::move(value);
  // Tests the key, not the value: a null answer goes on to the trimmer, and only a missing one
  // counts as a failure.
  if (!abfetchHas(raw, "advisor")) {
    result["status"] = "partial_success";
    if (core.errors.empty()) {
      // Covers the case where the core table held no advisor call, which leaves neither a result
      // nor an error; without this line the error count would stay zero.
      errs.emplace_back("Core data retrieval failed with no specific error");
    } else {
      errs.insert(errs.end(), core.errors.begin(), core.errors.end());
    }
  } else {
    result["advisor"] = trimAnalysisBriefAdvisor(raw["advisor"]);
  }

  // 4. Extra calls, handled in name order so the lists are stable.
  const AnalysisBriefCallResults extra =
      fetchAnalysisBriefExtra(ex, start, end, reportStart, reportEnd, zelID, cmpStart, cmpEnd, opts.UseTradeStatusCounts);
  for (const auto& [name, r] : extra) {
    if (r.err) {
      // Among the extra calls only an ads failure counts as an error and so moves the status to
      // partial_success; the others are warnings, which finalizeAnalysisBriefStatus does not see.
      if (name == "ads") {
        const AbfetchJSON issue = analysisBriefAdsUnavailableIssue(*r.err);
        const std::string code = cleanAnalysisBriefString(jsonstrict::Member(issue, "code"));
        const std::string message = cleanAnalysisBriefString(jsonstrict::Member(issue, "message"));
        errs.push_back(fmt::format("ads: {}: {}", code, message));
        // The available flag set to false is what abfetchAdsUsable looks for in step 12.
        result["ads"] = {{"available", false}, {"state", "unavailable"}, {"code", code}, {"message", message}};
      } else {
        warns.push_back(fmt::format("{}: {}", analysisBriefSourceDisplayName(name), analysisBriefFailureText(*r.err)));
      }
      continue;
    }
    raw[name] = abfetchValueOf(r);
  }

  // 5. Star rating.
  if (abfetchHas(raw, "star_rating")) {
    std::optional<AbfetchJSON> star = trimAnalysisBriefStarRating(raw["star_rating"]);
    if (star && star->is_object()) {
      raw["star_rating"] = *star;
      result["star_rating"] = std::move(*star);
    } else {
      // An unrecognised answer is removed from raw too, so full_results.json does not carry it;
      // the result keeps its null from step 1.
      raw.erase("star_rating");
      warns.emplace_back("star_rating: 接口响应不包含可识别的星等级业务字段");
    }
  }

  // 6. Orders.
  AbfetchJSON orders = {{"snapshot_complete", false}};
  if (opts.UseTradeStatusCounts) {
    // Gets the whole answer map, failures included, and not just the successes copied into raw.
    AnalysisBriefTradeTodoOutcome todo = trimAnalysisBriefTradeTodoResults(extra);
    if (todo.section.is_object()) orders = std::move(todo.section);
    warns.insert(warns.end(), todo.warnings.begin(), todo.warnings.end());
    if (abfetchHas(raw, "orders_period")) {
      const AbfetchJSON period = trimAnalysisBriefTradePeriod(raw["orders_period"]);
      if (period.is_object()) {
        // Period fields are merged into the same object and replace any field of the same name.
        for (const auto& [k, v] : period.items()) orders[k] = v;
      }
      // Compacting must come after the trim above, which reads the full answer.
      raw["orders_period"] = compactAnalysisBriefTradeForDisk(raw["orders_period"]);
    }
  } else if (abfetchHas(raw, "orders")) {
    // Starts from the page already fetched in step 4 and uses the executor for whatever else it
    // needs.
    AnalysisBriefTradeSnapshotOutcome snap =
        collectAnalysisBriefTradeSnapshot(raw["orders"], kAbfetchSnapshotPageLimit, ex);
    AbfetchJSON section = trimAnalysisBriefTradeList(snap.envelope);
    if (section.is_object()) orders = std::move(section);
    const AbfetchJSON period = trimBusinessDataTradePeriod(snap.envelope, reportStart, reportEnd);
    if (period.is_object()) {
      for (const auto& [k, v] : period.items()) orders[k] = v;
    }
    raw["orders"] = compactAnalysisBriefTradeForDisk(snap.envelope);
    // An incomplete snapshot is only a warning, so it does not by itself change the status.
    if (!snap.complete) warns.push_back("orders_snapshot: " + snap.reason);
  }
  result["orders"] = orders;

  // 7. Channel trend: one bundle in place of the per-channel answers.
  if (std::optional<AbfetchJSON> bundle = trimAnalysisBriefChannelTrendBundle(extra, start, end)) {
    result["channel_trend"] = *bundle;
    // Moves the bundle, so the copy into result has to come first.
    raw["channel_trend"] = std::move(*bundle);
  }
  for (auto it = raw.begin(); it != raw.end();) {
    // The trailing underscore spares the "channel_trend" bundle stored just above. erase returns
    // the next position, so the iterator advances only in the other branch.
    if (it.key().starts_with("channel_trend_")) {
      it = raw.erase(it);
    } else {
      ++it;
    }
  }

  // 8. Advertising.
  if (abfetchHas(raw, "ads")) {
    AbfetchJSON firstCampaigns;
    std::optional<errors::Error> firstCampaignErr;
    // Hands over the campaign answer or error already obtained in step 4. When the table had no
    // such call, both stay empty.
    if (auto it = extra.find("ads_campaigns"); it != extra.end()) {
      firstCampaigns = abfetchValueOf(it->second);
      firstCampaignErr = it->second.err;
    }
    const AnalysisBriefAdsCampaignsResult campaigns =
        collectAnalysisBriefAdsCampaigns(firstCampaigns, firstCampaignErr, ex);
    // Replaces the first answer with the collected snapshot; without a snapshot, raw keeps what
    // step 4 stored.
    if (campaigns.snapshot) raw["ads_campaigns"] = *campaigns.snapshot;
    // These pointers refer into campaigns, which must stay alive until the section is trimmed;
    // null stands for "none".
    const AbfetchJSON* snapshot = campaigns.snapshot ? &*campaigns.snapshot : nullptr;
    const errors::Error* campaignErr = campaigns.err ? &*campaigns.err : nullptr;
    auto report = fetchAdsReportSQL(ex, raw["ads"]);
    if (!report) {
      warns.push_back(fmt::format("ads_report_sql: {}", report.error().Text()));
      // A failed report still produces an ads section, built from the base answer and the
      // campaigns with the error passed along.
      result["ads"] = trimAnalysisBriefAdsReportState(raw["ads"], nullptr, snapshot, &report.error(), campaignErr);
    } else {
      raw["ads_report_sql"] = *report;
      result["ads"] = trimAnalysisBriefAdsReportState(raw["ads"], &*report, snapshot, nullptr, campaignErr);
    }
  }

  // 9. The remaining sections.
  for (const char* key : {"channel_cur", "channel_prev"}) {
    if (abfetchHas(raw, key)) {
      // Only the current period is renamed: channel_cur becomes "channel", while channel_prev
      // keeps its key.
      result[std::string(key) == "channel_cur" ? "channel" : key] = trimAnalysisBriefChannel(raw[key]);
    }
  }
  for (const char* key : {"region_imps", "region_uv", "region_bus"}) {
    if (abfetchHas(raw, key)) result[key] = trimAnalysisBriefRegion(raw[key]);
  }
  if (abfetchHas(raw, "account_summary")) result["account_summary"] = trimAnalysisBriefAccountSummary(raw["account_summary"]);
  for (const char* key : {"product_top", "product_potential", "product_normal", "product_low"}) {
    if (abfetchHas(raw, key)) {
      AbfetchJSON trimmed = trimAnalysisBriefProductQuery(raw[key]);
      // The trimmed form replaces the raw answer as well, so full_results.json holds the same rows
      // as the result. The copy has to precede the move on the next line.
      raw[key] = trimmed;
      result[key] = std::move(trimmed);
    }
  }
  for (const char* key : {"visitor_inquiry", "visitor_qk"}) {
    if (abfetchHas(raw, key)) {
      AbfetchJSON trimmed = trimAnalysisBriefVisitorQuery(raw[key]);
      raw[key] = trimmed;
      result[key] = std::move(trimmed);
    }
  }
  if (abfetchHas(raw, "member")) {
    if (std::string name = firstAnalysisBriefShopName(raw["member"]); !name.empty()) result["shop_name"] = name;
    // An id taken from the command in step 1 wins; the member list only fills the gap.
    if (!abfetchHas(result, "shop_id")) {
      if (std::string id = selfAnalysisBriefShopID(raw["member"]); !id.empty()) result["shop_id"] = id;
    }
  }

  // 10. Period-over-period change.
  if (abfetchHas(raw, "advisor_week_cur") && abfetchHas(raw, "advisor_week_prev")) {
    const AbfetchJSON cur = trimAnalysisBriefAdvisor(raw["advisor_week_cur"]);
    const AbfetchJSON prev = trimAnalysisBriefAdvisor(raw["advisor_week_prev"]);
    // The change is attached to the summary from step 3, so it needs both weeks readable and an
    // advisor object to hold it.
    if (cur.is_object() && prev.is_object()) {
      AbfetchJSON crc = computeCycleCrc(cur, prev);
      if (!crc.empty() && result["advisor"].is_object()) result["advisor"]["cycleCrc"] = std::move(crc);
    }
  }

  // 11. Calls that need the member list.
  const AnalysisBriefCallResults dependent =
      fetchAnalysisBriefDependent(ex, abfetchHas(raw, "member") ? raw["member"] : abfetchNull());
  if (auto it = dependent.find("im"); it != dependent.end()) {
    if (it->second.err) {
      warns.push_back(fmt::format("im: {}", analysisBriefFailureText(*it->second.err)));
    } else {
      raw["im"] = abfetchValueOf(it->second);
      result["im"] = trimAnalysisBriefIM(raw["im"]);
    }
  }

  // 12. Status.
  {
    // Any of these totals, even one that is zero, shows that orders were read and prevents a
    // "failed" status.
    static constexpr std::array<std::string_view, 5> kOrderTotals = {
        "wait_buyer_payment_count", "wait_seller_ship_count", "intention_processing_count",
        "wait_confirm_receipt_count", "period_created_count"};
    const bool noTotals = std::none_of(kOrderTotals.begin(), kOrderTotals.end(),
                                       [&](std::string_view k) { return abfetchHas(orders, k); });
    // Failed needs all four to be missing: store summary, order totals, conversations and usable
    // ads. One readable source is enough to avoid it.
    if (abfetchAdvisorCoreView(result["advisor"]).is_null() && noTotals && result["im"].is_null() && !abfetchAdsUsable(result["ads"])) {
      result["status"] = "failed";
    }
    // Only the store summary and the orders decide "no data", and only errors are counted. For
    // example, with an empty summary, all order counts zero and no errors the status is
    // no_data_found, even if there are warnings.
    const std::string status = finalizeAnalysisBriefStatus(result["status"], errs.size(),
                                                           {abfetchAdvisorCoreView(result["advisor"]), abfetchOrdersCoreView(orders)});
    result["status"] = status;
    if (status == "no_data_found") {
      result["message"] =
          fmt::format("No business data found for {}. All core indicators are empty.", opts.DataCompassyDate);
    }
    // Both keys are added only when there is something to list; the summary in step 13 copies them
    // by presence.
    if (!errs.empty()) result["errors"] = errs;
    if (!warns.empty()) result["warnings"] = warns;
  }

  // 13. Summary.
  AbfetchJSON summary = {{"status", result["status"]}};
  if (abfetchHas(result, "errors")) summary["errors"] = result["errors"];
  if (abfetchHas(result, "warnings")) summary["warnings"] = result["warnings"];
  raw["_summary"] = std::move(summary);

  // The metrics are captured last, after every call has finished.
  return AnalysisBriefCollection{std::move(result), std::move(raw), snapshotAnalysisBriefMetrics(ex.metrics.get())};
}

std::expected<std::string, errors::Error> writeAnalysisBriefFullResults(std::string_view dir, const AbfetchJSON& raw) {
  namespace fs = std::filesystem;
  std::string base = std::string(strutil::TrimSpace(dir));
  if (base.empty()) base = ".sellbox_tmp";
  fs::path path(base);
  if (path.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // Only a relative directory needs the working directory, so an absolute one is not affected by
    // this failure.
    if (ec) return std::unexpected(errors::WithErrno(fmt::format("getwd: {}", ec.message()), ec));
    path = cwd / path;
  }
  // Resolves "." and ".." by text alone, without looking at the disk or following links.
  path = path.lexically_normal();
  if (auto made = pathutils::MkdirAll(path.string(), 0755); !made) return std::unexpected(made.error());
  const std::string file = (path / "full_results.json").string();
  jsonstrict::EncodeOptions enc;
  // Sorted keys give the file a stable member order.
  enc.sort_keys = true;
  enc.escape_html = true;
  if (auto written = pathutils::WriteFileAtomic(file, jsonstrict::Encode(raw, enc)); !written) {
    return std::unexpected(written.error());
  }
  // The atomic write creates its file private; this one is meant to be read.
  if (::chmod(file.c_str(), 0644) != 0) {
    // By now the file is already in place, so this error leaves it on disk with its private mode.
    return std::unexpected(errors::FromErrno("chmod", file, errno));
  }
  std::string out = file;
  // Only the returned text changes to forward slashes; the file operations above used the native
  // form.
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::expected<AnalysisBriefFetchResult, errors::Error> fetchAnalysisBriefAllData(
    cobracmd::Command* cmd, const ir::Catalog* cat, std::shared_ptr<executor::Runner> runner,
    const AnalysisBriefFetchOptions& opts) {
  AnalysisBriefFetchOptions o = opts;
  // Status-count mode is forced whatever the caller passed, so the snapshot branch of step 6 runs
  // only for direct callers of collectAnalysisBriefAllData.
  o.UseTradeStatusCounts = true;
  AnalysisBriefCollection c = collectAnalysisBriefAllData(cmd, cat, std::move(runner), o);
  auto path = writeAnalysisBriefFullResults(o.OutputDir, c.raw);
  // Failed calls are already folded into the result, so writing the file is the only step here
  // that returns an error.
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  const auto size = std::filesystem::file_size(*path, ec);
  c.metrics.fullResultPath = *path;
  // A size that cannot be read is reported as 0 and does not fail a finished collection.
  c.metrics.fullResultFileBytes = ec ? 0 : static_cast<std::int64_t>(size);
  // Added after the file was written and only to the result, so the file does not contain its own
  // path.
  c.result["full_result_path"] = *path;
  return AnalysisBriefFetchResult{std::move(c.result), std::move(c.metrics)};
}

}  // namespace sellbox::storedata
