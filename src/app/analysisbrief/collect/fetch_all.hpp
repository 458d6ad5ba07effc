// What the fetch-all commands of the analysis brief add to the collection:
// the replaceable tiered-brief formatter, the get-date payload and the
// printing of the fetch-all result.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "app/frame/fwd.hpp"
#include "storedata/collect/collector.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::analysisbrief {

// The tiered-brief formatter (filled by the brief formatting code): takes
// the result document and the Tier-2 base directory (empty: the
// formatter's own default) and returns the brief document. Replaceable;
// while unset, formatAnalysisBriefBrief fails with "not available".
using FormatBriefFunc = std::function<std::expected<jsonstrict::Value, errors::Error>(
    const jsonstrict::Value& result, const std::string& tier2BaseDir)>;
[[nodiscard]] FormatBriefFunc& formatBriefSlot();
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> formatAnalysisBriefBrief(
    const jsonstrict::Value& result, const std::string& tier2BaseDir = {});

// The get-date payload at `now`: CST dates, the partition anchors, the
// weekday, the Beijing cutoff of the partition and, for positive offsets,
// "n_days_ago".
[[nodiscard]] jsonstrict::Value datePayload(std::chrono::system_clock::time_point now,
                                                         const std::vector<std::int64_t>& offsets);

// Prints {"success": true, "data": printed, "meta"} through the structured
// renderer; when that worked, sends the telemetry event measuring `result`.
[[nodiscard]] std::expected<void, errors::Error> writeAnalysisBriefFetchAllDataResult(
    cobracmd::Command* cmd, const jsonstrict::Value& printed, const jsonstrict::Value& result,
    const storedata::AnalysisBriefMetricsSnapshot& metrics);
// The fetch-all-data telemetry event; nothing without a command.
void reportAnalysisBriefFetchAllDataMetrics(cobracmd::Command* cmd, const jsonstrict::Value& result,
                                            const storedata::AnalysisBriefMetricsSnapshot& metrics,
                                            const EnvelopeOutputStats& stats);

}  // namespace sellbox::app::analysisbrief
