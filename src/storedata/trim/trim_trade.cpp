// The orders section of the analysis brief: status totals from one count call per status, or a local snapshot of
// the order list counted by status, the report period's orders grouped by Pacific day, and the compact order answers
// kept on disk. A snapshot counts as complete only when the answer says so or its totalCount equals the orders
// returned; a failed or invalid status call marks the section incomplete instead of failing it.
#include "storedata/trim/trim_trade.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <set>

#include "storedata/values.hpp"
#include "jsonstrict/values.hpp"
#include "biztime/biztime.hpp"
#include "biztime/zone.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storedata {
namespace {

using AbtrimTradeJSON = jsonstrict::Value;

// The tool called for pages after the first; the first answer is passed in by the caller.
constexpr std::string_view kAbtrimTradeTool = "ulvo.trade.list-trade-list-mcp";
// Sent as the limit of each further page, written into the envelope, and used to tell a short page
// from a full one. The three uses must agree, or a full page would be taken for an early end of
// the list.
constexpr std::int64_t kAbtrimTradePageSize = 20;

// The unwrapped answer's tradeList when it is a list; else empty.
std::vector<AbtrimTradeJSON> abtrimTradeOrders(const AbtrimTradeJSON& unwrapped) {
  const AbtrimTradeJSON* list = jsonstrict::Member(unwrapped, "tradeList");
  if (list == nullptr || !list->is_array()) return {};
  // Entries are copied whatever their type, so callers test is_object themselves before reading
  // fields.
  return std::vector<AbtrimTradeJSON>(list->begin(), list->end());
}

// Gives the size abtrimTradeOrders would return, entries that are not objects included, without
// copying the orders.
std::size_t abtrimTradeOrderCount(const AbtrimTradeJSON& unwrapped) {
  const AbtrimTradeJSON* list = jsonstrict::Member(unwrapped, "tradeList");
  return (list != nullptr && list->is_array()) ? list->size() : 0;
}

// Reads a number given as text too, so "45" gives 45. A negative total is passed through, and
// callers that need a real count check for it.
std::optional<std::int64_t> abtrimTradeTotal(const AbtrimTradeJSON& unwrapped) {
  return analysisBriefInt(jsonstrict::Member(unwrapped, "totalCount"));
}

// Looks in status.status, then orderStatus, then status itself. {"status": {"status": "UNPAY"},
// "orderStatus": "delivered"} gives "unpay". An object without an inner status, and with no usable
// orderStatus, is counted under its own JSON text. Trimming and lower case make "
// Wait_Seller_Ship" match the names compared in trimAnalysisBriefTradeList.
std::string abtrimTradeStatus(const AbtrimTradeJSON& order) {
  const AbtrimTradeJSON* chosen = nullptr;
  const AbtrimTradeJSON* status = jsonstrict::Member(order, "status");
  if (status != nullptr && status->is_object()) chosen = analysisBriefPresent(*status, "status");
  if (chosen == nullptr) chosen = analysisBriefPresent(order, "orderStatus");
  if (chosen == nullptr) chosen = analysisBriefPresent(order, "status");
  if (chosen == nullptr) return "unknown";
  return strutil::Lower(strutil::TrimView(jsonstrict::defaultTextForm(*chosen)));
}

// The zone is loaded on first use and kept, and so is a failed load: null then comes back for the
// rest of the process. Callers must handle null; the pointer refers to the static value and must
// not be freed.
const biztime::Zone* abtrimTradePacific() {
  static const std::expected<biztime::Zone, errors::Error> zone = biztime::LoadZone(biztime::kPacificTimezone);
  return zone ? &*zone : nullptr;
}

// Only the first non-empty text of the three fields is parsed. An unreadable createDate therefore
// gives no time even when gmtCreate would be readable.
std::optional<AnalysisBriefTime> abtrimTradeCreated(const AbtrimTradeJSON& order) {
  std::string text = jsonstrict::firstNonEmptyString({analysisBriefString(jsonstrict::Member(order, "createDate")),
                                          analysisBriefString(jsonstrict::Member(order, "createTime")),
                                          analysisBriefString(jsonstrict::Member(order, "gmtCreate"))});
  if (text.empty()) return std::nullopt;
  auto parsed = parseAnalysisBriefTradeTime(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::string abtrimTradePacificDay(const biztime::Zone& zone, AnalysisBriefTime t) {
  // Floors instead of truncating, so an instant before 1970 does not slip into the following
  // second.
  std::int64_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  // The offset is the one in force at this very instant, which keeps days right on both sides of a
  // clock change. 2025-03-01T07:30:00Z with an offset of -8 hours is 23:30 of the day before, so
  // the order counts for 2025-02-28.
  std::int64_t local = secs + zone.OffsetAt(secs);
  auto day = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(local)));
  return formatAnalysisBriefDate(day);
}

// The instant of a Pacific midnight.
AnalysisBriefTime abtrimTradeMidnight(const biztime::Zone& zone, std::chrono::sys_days day) {
  // These seconds are a wall-clock reading and no instant yet; ToUTC applies the offset. Midnight
  // of 2025-03-01 becomes 08:00Z, but that of 2025-03-10, after the clock change, 07:00Z.
  std::int64_t local = std::chrono::sys_seconds(day).time_since_epoch().count();
  return AnalysisBriefTime(std::chrono::seconds(zone.ToUTC(local)));
}

// Flattens the nested amount, product and status fields into top-level keys and copies a fixed
// list of others. The status comes only from the nested form: {"id": 2, "status": "PAID"} becomes
// {"id": 2}.
AbtrimTradeJSON abtrimTradeCompactOrder(const AbtrimTradeJSON& order) {
  AbtrimTradeJSON out = AbtrimTradeJSON::object();
  // Missing and null are treated alike, so a compact order has no null at its top level; 0, false
  // and empty text are kept.
  auto put = [&out](std::string_view key, const AbtrimTradeJSON* v) {
    if (v != nullptr && !v->is_null()) out[std::string(key)] = *v;
  };
  put("id", jsonstrict::Member(order, "id"));
  const AbtrimTradeJSON* status = jsonstrict::Member(order, "status");
  // Stored as plain text, which abtrimTradeStatus can still read through its last choice.
  if (status != nullptr && status->is_object()) put("status", jsonstrict::Member(*status, "status"));
  put("createDate", jsonstrict::Member(order, "createDate"));
  put("totalAmount", analysisBriefAt(order, {"payment", "totalAmount", "amount"}));
  put("currencyCode", analysisBriefAt(order, {"payment", "totalAmount", "currencyCode"}));
  put("productNum", analysisBriefAt(order, {"subjectMatter", "productNum"}));
  for (std::string_view key : {"buyer", "modifyDate", "businessType", "channelType", "buyerTodo", "sellerTodo",
                               "fulfillmentChannel", "contractNumber"}) {
    put(key, jsonstrict::Member(order, key));
  }
  return out;
}

// Ties the key of a call result, which also starts its warning, to the section key that receives
// its count.
struct AbtrimTradeStatusCall {
  std::string_view callKey;
  std::string_view countKey;
};
// A row added here needs a call result under the same key; without one the section is marked
// incomplete.
constexpr AbtrimTradeStatusCall kAbtrimTradeStatusCalls[] = {
    {"orders_wait_buyer_payment", "wait_buyer_payment_count"},
    {"orders_wait_seller_ship", "wait_seller_ship_count"},
    {"orders_wait_confirm_receipt", "wait_confirm_receipt_count"},
};

}  // namespace

AnalysisBriefTradeTodoOutcome trimAnalysisBriefTradeTodoResults(const AnalysisBriefCallResults& results) {
  AnalysisBriefTradeTodoOutcome out;
  out.section = AbtrimTradeJSON::object();
  // Starts true and can only be lowered by the loop, so one bad call is enough whatever the order.
  out.section["snapshot_complete"] = true;
  out.section["count_source"] = "trade_status_total_count";
  for (const auto& row : kAbtrimTradeStatusCalls) {
    auto it = results.find(std::string(row.callKey));
    // A failed call was already warned about by the collector.
    if (it == results.end() || it->second.err.has_value() || it->second.value.get() == nullptr) {
      // The count key is left out instead of being set to 0, so a reader can tell an unknown count
      // from none.
      out.section["snapshot_complete"] = false;
      continue;
    }
    const AbtrimTradeJSON& value = analysisBriefUnwrap(*it->second.value.get());
    std::optional<std::int64_t> total = value.is_object() ? abtrimTradeTotal(value) : std::nullopt;
    // Zero is a real count and is written; -1 or an unreadable total leads to the warning.
    if (total && *total >= 0) {
      out.section[std::string(row.countKey)] = *total;
    } else {
      out.section["snapshot_complete"] = false;
      out.warnings.push_back(fmt::format("{}: totalCount 缺失或无效", row.callKey));
    }
  }
  return out;
}

// Takes the orders by value and moves them into the list. The collector passes its own vector as
// an lvalue, so that one is copied and stays intact. start and limit are fixed, even when the list
// joins several pages and holds more than 20 orders.
AbtrimTradeJSON analysisBriefTradeSnapshotEnvelope(std::vector<AbtrimTradeJSON> orders, std::int64_t total,
                                                   const AnalysisBriefTradeSnapshotState& state) {
  AbtrimTradeJSON data = AbtrimTradeJSON::object();
  data["tradeList"] = AbtrimTradeJSON::array();
  for (auto& o : orders) data["tradeList"].push_back(std::move(o));
  data["totalCount"] = total;
  data["start"] = 0;
  data["limit"] = kAbtrimTradePageSize;
  data["snapshot_complete"] = state.complete;
  if (!strutil::Blank(state.incompleteReason)) data["snapshot_incomplete_reason"] = std::string(state.incompleteReason);
  AbtrimTradeJSON envelope = AbtrimTradeJSON::object();
  envelope["success"] = true;
  envelope["data"] = std::move(data);
  return envelope;
}

// Checks the first answer, then asks for more pages, using the number of orders held as the next
// offset, until that number equals the total. The first failed check ends the collection, and the
// orders gathered until then are still returned with the reason. Complete therefore means that the
// count matches, the entries are objects and no order key came twice.
AnalysisBriefTradeSnapshotOutcome collectAnalysisBriefTradeSnapshot(const AbtrimTradeJSON& firstAnswer,
                                                                    int pageLimit,
                                                                    const AnalysisBriefExecutor& exec) {
  const AbtrimTradeJSON& first = analysisBriefUnwrap(firstAnswer);
  std::vector<AbtrimTradeJSON> orders = abtrimTradeOrders(first);
  // A lambda and not a value, because orders grows while paging and the checks need the current
  // size.
  auto n = [&orders] { return static_cast<std::int64_t>(orders.size()); };
  auto incompleteSnapshot = [&orders](std::int64_t total, std::string reason) {
    AnalysisBriefTradeSnapshotOutcome out;
    // Must come before the move below: the state only views the text of reason, and the envelope
    // makes its own copy.
    out.envelope = analysisBriefTradeSnapshotEnvelope(orders, total, {.complete = false, .incompleteReason = reason});
    out.complete = false;
    out.reason = std::move(reason);
    return out;
  };
  auto completeSnapshot = [&orders](std::int64_t total) {
    AnalysisBriefTradeSnapshotOutcome out;
    out.envelope = analysisBriefTradeSnapshotEnvelope(orders, total, {.complete = true});
    out.complete = true;
    return out;
  };

  std::optional<std::int64_t> totalRead = abtrimTradeTotal(first);
  // Without a usable total the returned count stands in for it: one order with total "x" gives
  // totalCount 1. The two numbers then agree, so the false flag in the envelope is what marks the
  // snapshot as incomplete.
  if (!totalRead || *totalRead < 0) return incompleteSnapshot(n(), "totalCount 缺失或无效，订单状态仅为已返回样本");
  const std::int64_t total = *totalRead;
  if (total < n()) return incompleteSnapshot(total, "tradeList 数量超过 totalCount，订单状态快照不完整");

  // Shared by the first answer and the later pages, so an order repeated across pages is found
  // too.
  std::set<std::string> seen;
  for (const auto& order : orders) {
    if (!order.is_object()) return incompleteSnapshot(total, "订单状态快照包含无效记录");
    std::string key = analysisBriefTradeOrderKey(order);
    // Orders without a key cannot be compared and pass: two entries {"x": 1} with a total of 2
    // make a complete snapshot.
    if (!key.empty() && !seen.insert(key).second) return incompleteSnapshot(total, "订单状态快照包含重复订单");
  }
  // Stands after the duplicate check on purpose. A repeated order could bring the count up to the
  // total while another order is still absent.
  if (n() == total) return completeSnapshot(total);
  if (n() == 0) return incompleteSnapshot(total, "tradeList 为空但 totalCount 大于 0");

  // Zero or a negative limit still allows the first answer, which is already in hand.
  const int limit = pageLimit <= 0 ? 1 : pageLimit;
  // Begins at 1 because the first answer uses up a page: a limit of 50 allows 49 calls, or 1000
  // orders from full pages.
  for (int pages = 1; n() < total && pages < limit; ++pages) {
    // Taken before the page is appended; the checks and messages below need the offset that was
    // asked for.
    const std::int64_t start = n();
    AbtrimTradeJSON params = AbtrimTradeJSON::object();
    params["limit"] = kAbtrimTradePageSize;
    params["start"] = start;
    auto page = exec.call(kAbtrimTradeTool, params);
    if (!page) {
      return incompleteSnapshot(total,
                    fmt::format("分页拉取失败（已返回 {}/{}）：{}", start, total, page.error().Text()));
    }
    const AbtrimTradeJSON& body = analysisBriefUnwrap(*page);
    std::optional<std::int64_t> pageTotal = abtrimTradeTotal(body);
    std::vector<AbtrimTradeJSON> entries = abtrimTradeOrders(body);
    // A changed total means the list moved while it was being paged, so offsets may skip or repeat
    // orders. Refusing an empty page also makes sure that each round adds something. With 20 held
    // and a total of 30, a page of 20 is refused because 40 exceeds it.
    if (!pageTotal || *pageTotal != total || entries.empty() ||
        start + static_cast<std::int64_t>(entries.size()) > total) {
      return incompleteSnapshot(total, fmt::format("分页元数据不一致（已返回 {}/{}）", start, total));
    }
    // The offset in the answer is optional, but when present it has to be readable and equal to
    // the one requested.
    if (const AbtrimTradeJSON* pageStart = jsonstrict::Member(body, "start")) {
      std::optional<std::int64_t> s = analysisBriefInt(pageStart);
      if (!s || *s != start) return incompleteSnapshot(total, fmt::format("分页起点不一致（期望 {}）", start));
    }
    const std::size_t pageLen = entries.size();
    // Entries are appended one at a time, so a bad one leaves those before it in the result. With
    // 20 orders held, a page with ids 20, 21, 21 ends at 22 orders.
    for (auto& entry : entries) {
      if (!entry.is_object()) return incompleteSnapshot(total, "订单状态快照包含无效记录");
      std::string key = analysisBriefTradeOrderKey(entry);
      if (!key.empty() && !seen.insert(key).second) return incompleteSnapshot(total, "订单状态快照分页包含重复订单");
      orders.push_back(std::move(entry));
    }
    // Only the last page may be short. Five orders at offset 40 complete a total of 45, but five
    // at offset 20 of 50 end the collection at 25.
    if (pageLen < static_cast<std::size_t>(kAbtrimTradePageSize) && n() < total) {
      return incompleteSnapshot(total, fmt::format("分页提前结束（已返回 {}/{}）", n(), total));
    }
  }
  // The loop also ends when the page limit is reached, so the count decides between the two
  // results.
  if (n() == total) return completeSnapshot(total);
  return incompleteSnapshot(total, fmt::format("达到分页上限（已返回 {}/{}）", n(), total));
}

AbtrimTradeJSON trimAnalysisBriefTradeList(const AbtrimTradeJSON& answer) {
  const AbtrimTradeJSON& value = analysisBriefUnwrap(answer);
  const AbtrimTradeJSON* list = jsonstrict::Member(value, "tradeList");
  // A tradeList of another type is handled like a missing one and gives zero counts.
  if (list != nullptr && !list->is_array()) list = nullptr;
  const auto returned = static_cast<std::int64_t>(list != nullptr ? list->size() : 0);

  AbtrimTradeJSON section = AbtrimTradeJSON::object();
  // Copied in the form the answer has, so "6" stays text; only the completeness test further down
  // reads it as a number.
  if (const AbtrimTradeJSON* total = analysisBriefPresent(value, "totalCount")) {
    section["total_count"] = *total;
  } else {
    section["total_count"] = returned;
  }
  section["returned_count"] = returned;
  section["count_source"] = "trade_list_snapshot_local_count";
  std::int64_t waitPay = 0, waitShip = 0, intention = 0, waitReceipt = 0;
  AbtrimTradeJSON breakdown = AbtrimTradeJSON::object();
  if (list != nullptr) {
    for (const auto& order : *list) {
      // Such entries are in returned_count but not in the breakdown, so the breakdown can add up
      // to less.
      if (!order.is_object()) continue;
      std::string status = abtrimTradeStatus(order);
      breakdown[status] = breakdown.value(status, std::int64_t{0}) + 1;
      // Two names are accepted for each of the first two states. The breakdown keeps them apart,
      // while the counter joins them; statuses not named here show up in the breakdown alone.
      if (status == "unpay" || status == "wait_buyer_payment") {
        ++waitPay;
      } else if (status == "undeliver" || status == "wait_seller_ship") {
        ++waitShip;
      } else if (status == "intention_processing") {
        ++intention;
      } else if (status == "wait_confirm_receipt") {
        ++waitReceipt;
      }
    }
  }
  section["wait_buyer_payment_count"] = waitPay;
  section["wait_seller_ship_count"] = waitShip;
  section["intention_processing_count"] = intention;
  section["wait_confirm_receipt_count"] = waitReceipt;
  // A boolean flag outranks the comparison of counts. This matters for an envelope whose total was
  // replaced by the returned count, where the comparison alone would give true. A null or text
  // flag is ignored.
  const AbtrimTradeJSON* flag = jsonstrict::Member(value, "snapshot_complete");
  if (flag != nullptr && flag->is_boolean()) {
    section["snapshot_complete"] = flag->get<bool>();
  } else {
    std::optional<std::int64_t> total = abtrimTradeTotal(value);
    section["snapshot_complete"] = total.has_value() && *total == returned;
  }
  section["status_breakdown"] = std::move(breakdown);
  std::string reason = cleanAnalysisBriefString(jsonstrict::Member(value, "snapshot_incomplete_reason"));
  if (!reason.empty()) section["snapshot_incomplete_reason"] = reason;
  return section;
}

// Takes the created count from totalCount and the daily counts from the orders returned, so the
// two can differ: a total of 9 may come with 5 entries, 3 of them dated. The source counts as
// complete once the total is usable, the details only when all orders were returned.
AbtrimTradeJSON trimAnalysisBriefTradePeriod(const AbtrimTradeJSON& answer) {
  const AbtrimTradeJSON& value = analysisBriefUnwrap(answer);
  const auto returned = static_cast<std::int64_t>(abtrimTradeOrderCount(value));
  std::optional<std::int64_t> total = abtrimTradeTotal(value);
  const bool usable = total.has_value() && *total >= 0;

  AbtrimTradeJSON keys = AbtrimTradeJSON::object();
  if (usable) keys["period_created_count"] = *total;
  keys["period_returned_count"] = returned;
  keys["period_details_complete"] = total.has_value() && *total == returned;
  keys["period_source_complete"] = usable;
  // Stops before the daily counts, since without a total nothing shows how much of the period they
  // cover.
  if (!usable) return keys;
  const biztime::Zone* zone = abtrimTradePacific();
  if (zone == nullptr) return keys;
  AbtrimTradeJSON daily = AbtrimTradeJSON::object();
  for (const auto& order : abtrimTradeOrders(value)) {
    if (!order.is_object()) continue;
    auto created = abtrimTradeCreated(order);
    // An order without a readable date is left out of the days but remains in
    // period_returned_count.
    if (!created) continue;
    std::string day = abtrimTradePacificDay(*zone, *created);
    daily[day] = daily.value(day, std::int64_t{0}) + 1;
  }
  if (!daily.empty()) keys["period_daily_counts"] = std::move(daily);
  return keys;
}

// Counts locally, because the snapshot is not limited to the period. An order outside the window
// leaves completeness alone, but one without a readable date lowers both flags, as it might belong
// inside.
AbtrimTradeJSON trimBusinessDataTradePeriod(const AbtrimTradeJSON& envelope, std::string_view firstDate,
                                            std::string_view lastDate) {
  const AbtrimTradeJSON& value = analysisBriefUnwrap(envelope);
  std::vector<AbtrimTradeJSON> orders = abtrimTradeOrders(value);
  bool complete = false;
  const AbtrimTradeJSON* flag = jsonstrict::Member(value, "snapshot_complete");
  if (flag != nullptr && flag->is_boolean()) {
    complete = flag->get<bool>();
  } else {
    std::optional<std::int64_t> total = abtrimTradeTotal(value);
    complete = total.has_value() && *total == static_cast<std::int64_t>(orders.size());
  }

  AbtrimTradeJSON keys = AbtrimTradeJSON::object();
  // Set before the dates are checked, so the early return below still hands back the four basic
  // keys.
  keys["period_created_count"] = 0;
  keys["period_returned_count"] = 0;
  keys["period_details_complete"] = complete;
  keys["period_source_complete"] = complete;
  // Only ever lowers the flags, so repeated calls in the loop do no harm.
  auto incomplete = [&keys] {
    keys["period_details_complete"] = false;
    keys["period_source_complete"] = false;
  };

  const biztime::Zone* zone = abtrimTradePacific();
  auto first = parseAnalysisBriefDate(strutil::TrimView(firstDate));
  auto last = parseAnalysisBriefDate(strutil::TrimView(lastDate));
  if (zone == nullptr || !first || !last || *last < *first) {
    incomplete();
    return keys;
  }
  const AnalysisBriefTime windowStart = abtrimTradeMidnight(*zone, *first);
  // The day is added on the calendar before the conversion, so a clock change is taken into
  // account. For 2025-03-01 to 2025-03-09 the window runs from 08:00Z to 07:00Z, 215 hours instead
  // of 216. The end is exclusive, which keeps all of the last day.
  const AnalysisBriefTime windowEnd = abtrimTradeMidnight(*zone, *last + std::chrono::days(1));

  std::int64_t counted = 0;
  AbtrimTradeJSON daily = AbtrimTradeJSON::object();
  for (const auto& order : orders) {
    std::optional<AnalysisBriefTime> created;
    if (order.is_object()) created = abtrimTradeCreated(order);
    if (!created) {
      incomplete();
      continue;
    }
    if (*created < windowStart || *created >= windowEnd) continue;
    ++counted;
    std::string day = abtrimTradePacificDay(*zone, *created);
    daily[day] = daily.value(day, std::int64_t{0}) + 1;
  }
  keys["period_created_count"] = counted;
  keys["period_returned_count"] = counted;
  if (!daily.empty()) keys["period_daily_counts"] = std::move(daily);
  return keys;
}

// Returns the answer as it is unless data.tradeList is a list. Otherwise it builds a new value and
// leaves the input untouched.
AbtrimTradeJSON compactAnalysisBriefTradeForDisk(const AbtrimTradeJSON& answer) {
  if (!answer.is_object()) return answer;
  const AbtrimTradeJSON* data = jsonstrict::Member(answer, "data");
  if (data == nullptr || !data->is_object()) return answer;
  const AbtrimTradeJSON* list = jsonstrict::Member(*data, "tradeList");
  if (list == nullptr || !list->is_array()) return answer;

  AbtrimTradeJSON compactData = AbtrimTradeJSON::object();
  for (std::string_view key : {"totalCount", "snapshot_complete", "snapshot_incomplete_reason"}) {
    // Here a null is kept, unlike inside an order; the other keys of data, such as start and
    // limit, are dropped.
    if (const AbtrimTradeJSON* v = jsonstrict::Member(*data, key)) compactData[std::string(key)] = *v;
  }
  AbtrimTradeJSON compactList = AbtrimTradeJSON::array();
  for (const auto& order : *list) {
    // Entries that are not objects are dropped while totalCount is copied as given, not counted
    // again.
    if (order.is_object()) compactList.push_back(abtrimTradeCompactOrder(order));
  }
  compactData["tradeList"] = std::move(compactList);
  AbtrimTradeJSON out = AbtrimTradeJSON::object();
  // Keys beside data, such as traceId, are carried over unchanged.
  for (const auto& [key, v] : answer.items()) {
    if (key == "data") {
      out["data"] = compactData;
    } else {
      out[key] = v;
    }
  }
  return out;
}

}  // namespace sellbox::storedata
