// The orders section of the analysis brief: status totals (status-count
// mode) or a proven-complete local snapshot of the order list counted by
// status (snapshot mode), the report period's orders by Pacific day, and
// the compact form of order answers kept on disk.
#pragma once

// The result structs hold JSON values, so the full JSON type is needed here;
// only the collector and its tests include this header.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storedata/executor.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storedata {

struct AnalysisBriefTradeTodoOutcome {
  jsonstrict::Value section;          // snapshot_complete, count_source, count keys
  std::vector<std::string> warnings;  // "<call key>: totalCount 缺失或无效"
};

// Status-count mode: reads orders_wait_buyer_payment, orders_wait_seller_ship
// and orders_wait_confirm_receipt of the extra-call results.
[[nodiscard]] AnalysisBriefTradeTodoOutcome trimAnalysisBriefTradeTodoResults(
    const AnalysisBriefCallResults& results);

struct AnalysisBriefTradeSnapshotOutcome {
  jsonstrict::Value envelope;
  bool complete = false;
  std::string reason;  // empty when complete
};

// Pages the order list after `firstAnswer` ({limit 20, start n}) for at most
// `pageLimit` pages in all (first included), one call at a time.
[[nodiscard]] AnalysisBriefTradeSnapshotOutcome collectAnalysisBriefTradeSnapshot(
    const jsonstrict::Value& firstAnswer, int pageLimit, const AnalysisBriefExecutor& exec);

// Whether a snapshot holds every order, and why not when it does not.
struct AnalysisBriefTradeSnapshotState {
  bool complete = true;
  std::string_view incompleteReason{};
};
// {success true, data {tradeList, totalCount, start 0, limit 20,
// snapshot_complete, snapshot_incomplete_reason (when not blank)}}.
[[nodiscard]] jsonstrict::Value analysisBriefTradeSnapshotEnvelope(std::vector<jsonstrict::Value> orders,
                                                                   std::int64_t total,
                                                                   const AnalysisBriefTradeSnapshotState& state);

// Snapshot-mode orders section, counted by status.
[[nodiscard]] jsonstrict::Value trimAnalysisBriefTradeList(const jsonstrict::Value& answer);

// Status-count mode period keys from the orders_period answer.
[[nodiscard]] jsonstrict::Value trimAnalysisBriefTradePeriod(const jsonstrict::Value& answer);

// Snapshot-mode period keys: the snapshot's orders created within the
// Pacific days firstDate..lastDate (YYYY-MM-DD, both included).
[[nodiscard]] jsonstrict::Value trimBusinessDataTradePeriod(const jsonstrict::Value& envelope,
                                                            std::string_view firstDate,
                                                            std::string_view lastDate);

// A compacted copy of an order-list answer or envelope; the value itself
// when it has no data.tradeList list.
[[nodiscard]] jsonstrict::Value compactAnalysisBriefTradeForDisk(const jsonstrict::Value& answer);

}  // namespace sellbox::storedata
