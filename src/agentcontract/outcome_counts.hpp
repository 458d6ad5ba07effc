// The one counts record every result of items, routes, days or stores
// carries, as `outcomeCounts` {total, made, failed, pending, skipped, reason}.
// The envelope reads it alone to tell a result that made nothing (non-zero
// exit, subreason `reason` or "nothing_made") from a partial one and from
// one with nothing to do (both exit 0, the record's `summary` says which),
// so a result of a new kind is judged by the same rule once it carries it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sellbox::agentcontract {

inline constexpr char kOutcomeCountsKey[] = "outcomeCounts";
inline constexpr std::string_view kNothingMadeSubreason = "nothing_made";

struct OutcomeCounts {
  std::int64_t total = 0;
  std::int64_t made = 0;     // made by this run or already in place
  std::int64_t failed = 0;
  std::int64_t pending = 0;  // still on its way: a later run makes it
  std::int64_t skipped = 0;  // left out: neither made nor attempted
  std::string reason;        // the subreason when nothing was made
};

// Made nothing: there was something to do, none of it was made and none is
// still on its way.
[[nodiscard]] bool MadeNothing(const OutcomeCounts& counts);
// The record as results carry it (`reason` only when it made nothing).
[[nodiscard]] nlohmann::ordered_json OutcomeCountsJSON(const OutcomeCounts& counts);
// The record a result carries, when it carries one.
[[nodiscard]] std::optional<OutcomeCounts> OutcomeCountsOf(const nlohmann::ordered_json& result);
// "1 of 2 made, 1 failed", or "nothing to do: no items".
[[nodiscard]] std::string OutcomeCountsSummary(const OutcomeCounts& counts);
// Adds that summary to the result's record, when it carries one.
void SummarizeOutcomeCounts(nlohmann::ordered_json& result);

}  // namespace sellbox::agentcontract
