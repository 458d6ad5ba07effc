// Tier-2 of the analysis brief: the detail files written beside the brief
// (".sellbox_tmp/tier2" under a base directory) so that an agent reads one
// small file for a follow-up question instead of the whole fetched data, and
// the index of those files that closes the Tier-1 Markdown.
//
// Everything here is a pure function of the fetch-all-data result document,
// apart from the files themselves and the read of its full results file.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::analysisbrief {

// What one Tier-2 write produced.
struct BriefTier2Result {
  // File key ("advisor_detail", ..., "visitor_detail") to the written file's
  // path with "/" separators, in write order; only files written this run.
  std::vector<std::pair<std::string, std::string>> paths;
  bool hasOrderDetails = false;      // orders_logistics.json holds order_details
  bool hasLogisticsDetails = false;  // orders_logistics.json holds logistics_details
  // One line per file that could not be written, naming the file; the caller
  // adds them to its result's warnings.
  std::vector<std::string> warnings;

  // The recorded path of a file key, or nullptr.
  [[nodiscard]] const std::string* pathOf(std::string_view key) const;
};

// Writes the Tier-2 files into <baseDir>/.sellbox_tmp/tier2 (baseDir empty:
// the working directory; never changes it). Never fails: the directory is
// created when missing (0755), each file is written in place (0644), and a
// file that fails is left out of `paths` and named in `warnings`.
[[nodiscard]] BriefTier2Result briefWriteTier2(const jsonstrict::Value& input, const std::string& baseDir = {});

// The content builders behind the files, exposed for their callers' tests.
// orders_logistics.json: `orders`, `logistics`, and the compact details read
// from the input's `full_result_path`; the flags tell which lists were made.
[[nodiscard]] jsonstrict::Value briefOrdersLogisticsDetail(const jsonstrict::Value& input, bool* hasOrderDetails,
                                                           bool* hasLogisticsDetails);
// product_detail.json: snapshot date, layer counts, top and low-quality lists.
[[nodiscard]] jsonstrict::Value briefProductSnapshot(const jsonstrict::Value& input);
// visitor_detail.json: inquiry and QK visitors merged by visitor id.
[[nodiscard]] jsonstrict::Value briefVisitorDetail(const jsonstrict::Value& input);

// One trade order of the full results as its eleven-member compact record.
[[nodiscard]] jsonstrict::Value briefCompactOrder(const jsonstrict::Value& order);
// One logistics order of the full results as its ten-member compact record.
[[nodiscard]] jsonstrict::Value briefCompactLogistics(const jsonstrict::Value& logistics);

// The full results file decoded; nullopt when it cannot be read or holds no
// JSON object.
[[nodiscard]] std::optional<jsonstrict::Value> briefReadFullResults(const std::string& path);

// Compact JSON, keys sorted, <>& escaped, invalid UTF-8 as U+FFFD, written
// in place as UTF-8 with mode 0644.
[[nodiscard]] std::expected<void, errors::Error> briefWriteJSON(const std::string& path,
                                                                const jsonstrict::Value& value);

// The "## 详细数据..." index of the files in `tier2.paths`; empty when none
// was written. `input` is the brief input the files came from.
[[nodiscard]] std::string briefBuildTier2Index(const BriefTier2Result& tier2, const jsonstrict::Value& input);
// The same over paths and flags given separately.
[[nodiscard]] std::string briefBuildTier2Index(const std::vector<std::pair<std::string, std::string>>& paths,
                                               const jsonstrict::Value& input, bool hasOrderDetails,
                                               bool hasLogisticsDetails);

// "含 N 项KPI[, M 项同行对比(RivalAvg/RivalGood)][, 行业:X]"; empty for no
// advisor object (nullptr or a non-object).
[[nodiscard]] std::string briefAdvisorHint(const jsonstrict::Value* advisor);

// The orders/logistics hint of orders_logistics.json; nullptr or a
// non-object means no such object. Empty when nothing is to say.
[[nodiscard]] std::string briefOrdersLogisticsHint(const jsonstrict::Value* orders, const jsonstrict::Value* logistics,
                                                   bool hasOrderDetails, bool hasLogisticsDetails);

}  // namespace sellbox::app::analysisbrief
