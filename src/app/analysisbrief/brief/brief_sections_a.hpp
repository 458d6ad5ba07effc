// The realtime business and ads summary sections of the analysis brief, and
// the two order snapshot readers that the Tier-2 index shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "jsonstrict/json.hpp"

namespace sellbox::app::analysisbrief {

// The three wait counts of an order snapshot taken by trade status totals;
// ok only for count_source "trade_status_total_count", snapshot_complete
// true and three whole, non-negative counts.
struct BriefOrderTodo {
  bool ok = false;
  std::int64_t total = 0;
  std::int64_t waitBuyerPayment = 0;
  std::int64_t waitSellerShip = 0;
  std::int64_t waitConfirmReceipt = 0;
};
[[nodiscard]] BriefOrderTodo briefOrderTodoSnapshot(const jsonstrict::Value* orders);

// The older snapshot: ok when total_count is set or status_breakdown is an
// object. `breakdown` points into the orders object (nullptr when none).
struct BriefLegacyOrders {
  bool ok = false;
  std::string totalText;
  const jsonstrict::Value* breakdown = nullptr;
};
[[nodiscard]] BriefLegacyOrders briefLegacyOrderSnapshot(const jsonstrict::Value* orders);

// "## 实时业务" with up to two fact lines; empty when there is no fact.
// Each argument is the input's object (nullptr or a non-object: none).
[[nodiscard]] std::string briefBuildRealtimeDashboard(const jsonstrict::Value* orders,
                                                      const jsonstrict::Value* logistics,
                                                      const jsonstrict::Value* im, const jsonstrict::Value* ads);

// "## 广告指标摘要": the unavailable notice, the metadata-only notice, or up
// to five sample rows; empty when there is nothing to show.
[[nodiscard]] std::string briefBuildAdsSummary(const jsonstrict::Value* ads);

// One cell: the member named exactly as the column, else the member named by
// the column in lower case, in its text form; "-" when neither is set.
[[nodiscard]] std::string briefAdsCell(const jsonstrict::Value& row, std::string_view column);

}  // namespace sellbox::app::analysisbrief
