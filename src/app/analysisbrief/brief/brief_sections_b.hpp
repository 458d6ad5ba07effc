// The traffic-structure and service-capability sections of the Tier-1
// brief, and the channel / country aggregation behind the first. Pure
// functions over the fetch-all-data result document: no I/O, no failure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "jsonstrict/json.hpp"

namespace sellbox::app::analysisbrief {

// --- channel and country aggregation ----------------------------------------

// One channel ready for display. busCnt = qkUv + fbUv; uvAbRate is a ratio.
struct BriefChannelOutRow {
  std::string channelType;
  double detailUv = 0;
  double qkUv = 0;
  double fbUv = 0;
  double busCnt = 0;
  double uvAbRate = 0;
  std::string cycleCrc;
};

struct BriefChannelTotals {
  double totalUV = 0;
  double totalQK = 0;
  double totalFB = 0;
  double totalBus = 0;
  double totalRate = 0;
  std::string totalCycleCrc;
};

// Kept channels by visitors, highest first, then a "合计" row carrying the
// totals (no rows at all when nothing was kept).
struct BriefChannelAggregate {
  std::vector<BriefChannelOutRow> rows;
  BriefChannelTotals totals;
};

// Rows are the object elements of the channel lists; several objects of
// one channel type (one per day) add up.
[[nodiscard]] BriefChannelAggregate briefAggregateChannels(const std::vector<const jsonstrict::Value*>& current,
                                                           const std::vector<const jsonstrict::Value*>& previous,
                                                           bool comparisonAvailable);

// "-" when not enabled; "↑x.x%" / "↓x.x%" / "→0%" against a non-zero
// previous value; "新增" for a new value above 0, else "-".
[[nodiscard]] std::string briefComparisonTrend(bool enabled, double current, double previous);

// One country ready for display; rates are shares of the totals ("12.3%").
struct BriefCountryOutRow {
  std::string countryName;
  double impsCnt = 0;
  std::string impsRate;
  double uv = 0;
  std::string uvRate;
  double busCnt = 0;
  std::string busRate;
};

// Totals over every country ("其他" included); the reconciliation fields
// are set only when the store summary carries the target.
struct BriefCountryTotals {
  double totalImps = 0;
  double totalUV = 0;
  double totalBus = 0;
  std::vector<BriefCountryOutRow> longTailBusiness;  // ranked past the tenth, busCnt > 0
  std::optional<double> expectedImps;
  std::optional<bool> impsMatched;
  std::optional<double> expectedUV;
  std::optional<double> uvDiffRate;  // percent
  std::optional<bool> uvMatched;
};

struct BriefRegionAggregate {
  std::vector<BriefCountryOutRow> rows;  // top ten, "其他" never ranked
  BriefCountryTotals totals;
};

// Each list holds the object elements of one dimension's rows (countryName,
// value under countryUv). storeSummary is the advisor object or nullptr.
[[nodiscard]] BriefRegionAggregate briefAggregateRegion(const std::vector<const jsonstrict::Value*>& imps,
                                                        const std::vector<const jsonstrict::Value*>& uv,
                                                        const std::vector<const jsonstrict::Value*>& bus,
                                                        const jsonstrict::Value* storeSummary);

// --- sections ----------------------------------------------------------------

// "## 流量结构分析" section, or "" when neither channel nor region data is
// present. `result` is the fetch-all-data result object.
[[nodiscard]] std::string briefBuildTrafficStructure(const jsonstrict::Value& result);

// "## 服务能力评估" section, or "" when neither advisor nor account_summary
// is present.
[[nodiscard]] std::string briefBuildServiceCapability(const jsonstrict::Value& result);

// --- service-capability helpers ----------------------------------------------

// A metric value: "-" when absent/blank; a percentage; hours with "h";
// else its text form.
[[nodiscard]] std::string briefServiceValue(const jsonstrict::Value* value, bool percentage, bool hours);

// A period change with arrow; for lower-is-better metrics "（恶化）" when
// up and "（改善）" when down.
[[nodiscard]] std::string briefServiceTrend(const jsonstrict::Value* change, bool lowerIsBetter);

struct BriefAccountServiceRow {
  std::string name;
  std::string replyRate;
  std::string avgTime;
  std::string fst5min;
  std::string uvFbZqk;
  std::string diagnosis;
};

struct BriefAccountServiceRows {
  std::vector<BriefAccountServiceRow> rows;  // all-accounts rows first, then by buyers received
  std::size_t idleCount = 0;                 // accounts that did nothing in the period
};

// `accounts` are the elements of account_summary (non-objects are skipped).
[[nodiscard]] BriefAccountServiceRows briefPrepareAccountServiceRows(const std::vector<const jsonstrict::Value*>& accounts);

// Trimmed text form; "" or "<nil>" gives "-".
[[nodiscard]] std::string briefAccountCell(const jsonstrict::Value* value);

// Trimmed text form without one trailing "%" then one trailing "h", parsed
// as a decimal number; 0 when it does not parse.
[[nodiscard]] double briefLooseFloat(const jsonstrict::Value* value);

}  // namespace sellbox::app::analysisbrief
