/*
 * Condenses rows of chat reply figures into the tables of a diagnosis: shop metrics rated against
 * industry figures, accounts by buyer type, and quality counters by account. Shop rows are
 * averaged per metric and also passed on row by row as a trend. Account rows are first grouped by
 * login in order of appearance, then ranked and written out by dagAccountTable. Averages appear
 * both as formatted text and as raw numbers, so a missing figure shows as the no-data text beside
 * a null.
 */
#include "storedata/diag_aggregate.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <map>
#include <string_view>

#include "storedata/chat_values.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storedata {
namespace {

using DagJSON = jsonstrict::Value;

// Mean of the figures that read as numbers; absent when none does.
class DagMean {
 public:
  // A value that does not read as a number is left out of the divisor too, not counted as zero:
  // 0.2, null and 0.4 average to 0.3.
  void add(const DagJSON* value) {
    if (auto f = chatFloat(value)) {
      sum_ += *f;
      ++n_;
    }
  }
  [[nodiscard]] std::optional<double> get() const {
    if (n_ == 0) return std::nullopt;
    return sum_ / static_cast<double>(n_);
  }

 private:
  double sum_ = 0;
  std::int64_t n_ = 0;
};

DagJSON dagRaw(std::optional<double> v) { return v ? DagJSON(*v) : DagJSON(nullptr); }

// Counters saturate instead of wrapping on absurd inputs.
std::int64_t dagAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Overflow needs both operands to have the same sign, so the sign of b alone tells which limit
  // to return. The maximum plus 1 stays at the maximum.
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::string dagName(const DagJSON& row) {
  // The trim removes the joining space that is left over when either part is empty.
  return strutil::Trim(chatAnalysisString(jsonstrict::Member(row, "firstName")) + " " +
                 chatAnalysisString(jsonstrict::Member(row, "lastName")));
}

struct DagShopMetricDef {
  const char* key;
  const char* topKey;
  const char* avgKey;
  bool lowerIsBetter;
  bool isRate;
};

// The order here is the order in which both the table and each trend entry are filled. Only
// replyTime counts lower as better, and it is also the only one not printed as a percentage.
constexpr std::array<DagShopMetricDef, 3> kDagShopMetrics{{
    {"fiveMinReplyRate", "fiveMinReplyRate20th", "fiveMinReplyRateAvg", false, true},
    {"replyTime", "replyTime20th", "replyTimeAvg", true, false},
    {"buyerAb3Rate", "buyerAb3Rate20th", "buyerAb3RateAvg", false, true},
}};

// The string_view parameter makes this compare text; comparing two const char* keys directly would
// compare addresses.
bool dagIsReplyTime(std::string_view key) { return key == "replyTime"; }

DagJSON dagRowsUnder(const DagJSON& holder, std::string_view key) {
  const DagJSON* rows = jsonstrict::Member(holder, key);
  // A missing or non-list value becomes an empty array, which the shop aggregation turns into a
  // no-data table instead of failing.
  return rows != nullptr && rows->is_array() ? *rows : DagJSON::array();
}

std::vector<DagJSON> dagList(const DagJSON& array) { return std::vector<DagJSON>(array.begin(), array.end()); }

// The accounts ranked by `rank`, highest first (ties keep their order), each
// an object of its login and name and what `fill` adds.
template <typename Account, typename Rank, typename Fill>
DagJSON dagAccountTable(std::vector<Account> accounts, Rank rank, Fill fill) {
  // Account can be any type with loginId and name; the callers pass their own local structs. The
  // comparison must stay strict, since >= would break the ordering the sort requires.
  std::stable_sort(accounts.begin(), accounts.end(),
                   [&rank](const Account& a, const Account& b) { return rank(a) > rank(b); });
  DagJSON table = DagJSON::array();
  for (const auto& acct : accounts) {
    DagJSON entry = DagJSON::object();
    entry["loginId"] = acct.loginId;
    entry["name"] = acct.name;
    fill(entry, acct);
    table.push_back(std::move(entry));
  }
  return table;
}

}  // namespace

std::string chatFmtMetric(std::optional<double> value, bool isRate) {
  if (!value) return kChatDiagNoData;
  char buf[64];
  if (isRate) {
    // Rates are stored as fractions: 0.8567 prints as "85.67%".
    std::snprintf(buf, sizeof buf, "%.2f%%", *value * 100);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f", *value);
  }
  return buf;
}

// Bands are tested from best to worst and the first match wins. With lower better, top 2 and
// average 5, a value of 2 earns the star, 4 the check mark, 5.5 the warning (the limit is 1.2 * 5
// = 6) and 7 the cross. With higher better, top 0.8 and average 0.5, 0.45 is a warning (the limit
// is 0.8 * 0.5 = 0.4) and 0.3 a cross.
std::string chatComputeRating(std::optional<double> value, std::optional<double> top, std::optional<double> avg,
                              bool lowerIsBetter) {
  // Without a value or an average there is no verdict at all. A missing top only makes the star
  // unreachable.
  if (!value || !avg) return "—";
  const double v = *value;
  const double a = *avg;
  if (lowerIsBetter) {
    if (top && v <= *top) return "⭐";
    if (v <= a) return "✅";
    if (a > 0 && v <= 1.2 * a) return "⚠️";
    return "❌";
  }
  if (top && v >= *top) return "⭐";
  if (v >= a) return "✅";
  if (a > 0 && v >= 0.8 * a) return "⚠️";
  return "❌";
}

DagJSON chatDiagMetric(std::optional<double> value, std::optional<double> top, std::optional<double> avg,
                       bool lowerIsBetter, bool isRate) {
  DagJSON out = DagJSON::object();
  out["value"] = chatFmtMetric(value, isRate);
  out["industryTop"] = chatFmtMetric(top, isRate);
  out["industryAvg"] = chatFmtMetric(avg, isRate);
  // The rating works on the unrounded numbers, so two metrics with the same printed text can still
  // be rated differently.
  out["rating"] = chatComputeRating(value, top, avg, lowerIsBetter);
  out["raw_value"] = dagRaw(value);
  out["raw_top"] = dagRaw(top);
  out["raw_avg"] = dagRaw(avg);
  return out;
}

ChatDiagShopTables chatAnalysisAggregateShopBuyerType(const std::vector<DagJSON>& rows) {
  ChatDiagShopTables out{DagJSON::object(), DagJSON::array()};
  for (const auto& def : kDagShopMetrics) {
    DagJSON metric;
    // Without rows the metric has no raw_ keys. Rows whose figures are all unreadable take the
    // other branch and do carry them, as nulls.
    if (rows.empty()) {
      metric = DagJSON{{"value", kChatDiagNoData},
                       {"industryTop", kChatDiagNoData},
                       {"industryAvg", kChatDiagNoData},
                       {"rating", "—"}};
    } else {
      // The three means are independent: a row lacking only the industry average still counts
      // toward the value and the top.
      DagMean v, t, a;
      for (const auto& row : rows) {
        v.add(jsonstrict::Member(row, def.key));
        t.add(jsonstrict::Member(row, def.topKey));
        a.add(jsonstrict::Member(row, def.avgKey));
      }
      metric = chatDiagMetric(v.get(), t.get(), a.get(), def.lowerIsBetter, def.isRate);
    }
    // This must follow both branches, since each assigns the whole metric object and would drop a
    // unit set earlier.
    if (dagIsReplyTime(def.key)) metric["unit"] = "hours";
    out.table[def.key] = std::move(metric);
  }
  // The trend keeps one entry per row, in input order, with values copied unformatted. Missing
  // fields become null, so each entry has the same keys.
  for (const auto& row : rows) {
    DagJSON entry = DagJSON::object();
    const DagJSON* date = jsonstrict::Member(row, "statsDate");
    entry["date"] = date != nullptr ? *date : DagJSON(nullptr);
    for (const auto& def : kDagShopMetrics) {
      const DagJSON* value = jsonstrict::Member(row, def.key);
      entry[def.key] = value != nullptr ? *value : DagJSON(nullptr);
    }
    out.trend.push_back(std::move(entry));
  }
  return out;
}

DagJSON chatAnalysisAggregateShop(const DagJSON& shopRows) {
  auto all = chatAnalysisAggregateShopBuyerType(dagList(dagRowsUnder(shopRows, "all")));
  auto l1 = chatAnalysisAggregateShopBuyerType(dagList(dagRowsUnder(shopRows, "L1plus")));
  DagJSON out = DagJSON::object();
  out["table_1_1"] = std::move(all.table);
  out["daily_trend"] = std::move(all.trend);
  out["table_1_1_l1plus"] = std::move(l1.table);
  out["daily_trend_l1plus"] = std::move(l1.trend);
  return out;
}

DagJSON chatAnalysisAggregateAcctBuyerType(const std::vector<DagJSON>& rows, std::int64_t buyerType) {
  struct Account {
    std::string loginId;
    std::string name;
    std::int64_t newBuyerNum = 0;
    DagMean fiveMin, replyTime, ab3;
  };
  std::vector<Account> accounts;
  // Maps a login to a position in accounts, not to a pointer, because growing the vector moves its
  // elements.
  std::map<std::string, std::size_t> index;
  for (const auto& row : rows) {
    auto type = chatAnalysisInt64(jsonstrict::Member(row, "_buyerType"));
    // A row whose type cannot be read is skipped, not taken as type 0.
    if (!type || *type != buyerType) continue;
    std::string login = chatAnalysisString(jsonstrict::Member(row, "loginId"));
    if (login.empty()) continue;
    // The size before insertion is the position the new account will get, so emplace_back has to
    // follow at once.
    auto [it, fresh] = index.try_emplace(login, accounts.size());
    if (fresh) {
      accounts.emplace_back();
      accounts.back().loginId = login;
    }
    Account& acct = accounts[it->second];
    acct.name = dagName(row);  // the last row names the account
    if (auto n = chatAnalysisInt64(jsonstrict::Member(row, "newBuyerNum"))) acct.newBuyerNum = dagAdd(acct.newBuyerNum, *n);
    // Each row weighs the same whatever its newBuyerNum: 0.5 from a row with 10 buyers and 1.0
    // from one with 90 average to 0.75.
    acct.fiveMin.add(jsonstrict::Member(row, "fiveMinReplyRate"));
    acct.replyTime.add(jsonstrict::Member(row, "replyTime"));
    acct.ab3.add(jsonstrict::Member(row, "buyerAb3Rate"));
  }
  return dagAccountTable(
      std::move(accounts), [](const Account& a) { return a.newBuyerNum; },
      [](DagJSON& entry, const Account& acct) {
        entry["newBuyerNum"] = acct.newBuyerNum;
        // nlohmann reads a braced list of pairs that start with a string as an object, so this
        // yields named fields and not nested arrays.
        entry["fiveMinReplyRate"] = {{"value", chatFmtMetric(acct.fiveMin.get(), true)},
                                     {"raw_value", dagRaw(acct.fiveMin.get())}};
        entry["replyTime"] = {{"value", chatFmtMetric(acct.replyTime.get(), false)},
                              {"raw_value", dagRaw(acct.replyTime.get())},
                              {"unit", "hours"}};
        entry["buyerAb3Rate"] = {{"value", chatFmtMetric(acct.ab3.get(), true)},
                                 {"raw_value", dagRaw(acct.ab3.get())}};
      });
}

// The same rows are scanned once per type; those of a type other than 0 and 1 appear in neither
// table.
DagJSON chatAnalysisAggregateAcct(const std::vector<DagJSON>& rows) {
  DagJSON out = DagJSON::object();
  out["table_2_1"] = chatAnalysisAggregateAcctBuyerType(rows, 0);
  out["table_2_1_l1plus"] = chatAnalysisAggregateAcctBuyerType(rows, 1);
  return out;
}

DagJSON chatAnalysisAggregateQuality(const std::vector<DagJSON>& rows) {
  // These names serve both as input fields and as output keys. Being static, the array can be used
  // by the local struct and by the lambda below without a capture.
  static constexpr std::array<const char*, 8> kCounters{"notFollow",    "onlyHi",   "rcTooShort", "repeatReply",
                                                        "replyOver12h", "buyerRnR", "l3l4Buyer",  "evaluateUnsatisfied"};
  struct Account {
    std::string loginId;
    std::string name;
    std::int64_t total = 0;
    // Zero-initialised, so a counter that no row supplies is reported as 0, unlike the averages,
    // which report no data.
    std::array<std::int64_t, kCounters.size()> counts{};
  };
  std::vector<Account> accounts;
  std::map<std::string, std::size_t> index;
  for (const auto& row : rows) {
    std::string login = chatAnalysisString(jsonstrict::Member(row, "loginId"));
    if (login.empty()) continue;
    auto [it, fresh] = index.try_emplace(login, accounts.size());
    if (fresh) {  // the first row names the account
      accounts.emplace_back();
      accounts.back().loginId = login;
      accounts.back().name = dagName(row);
    }
    Account& acct = accounts[it->second];
    // Counts rows, not problems: a row with three counters set adds 1 here, and this total decides
    // the ranking.
    acct.total = dagAdd(acct.total, 1);
    for (std::size_t i = 0; i < kCounters.size(); ++i) {
      if (auto n = chatAnalysisInt64(jsonstrict::Member(row, kCounters[i]))) acct.counts[i] = dagAdd(acct.counts[i], *n);
    }
  }
  DagJSON table = dagAccountTable(std::move(accounts), [](const Account& a) { return a.total; },
                                  [](DagJSON& entry, const Account& acct) {
                                    entry["totalRecords"] = acct.total;
                                    for (std::size_t i = 0; i < kCounters.size(); ++i) {
                                      entry[kCounters[i]] = acct.counts[i];
                                    }
                                  });
  return DagJSON{{"table_2_2", std::move(table)}};
}

}  // namespace sellbox::storedata
