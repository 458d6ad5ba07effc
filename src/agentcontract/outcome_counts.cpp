/*
 * Writes, reads back and sums up the counts record a result carries under kOutcomeCountsKey.
 * MadeNothing is the one test for a run that achieved nothing, and it also decides whether a
 * reason is written. Reading is lenient, so a malformed count becomes 0 instead of an error.
 */
#include "agentcontract/outcome_counts.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "strutil/strutil.hpp"

namespace sellbox::agentcontract {

using json = nlohmann::ordered_json;

bool MadeNothing(const OutcomeCounts& c) { return c.total > 0 && c.made == 0 && c.pending == 0; }

json OutcomeCountsJSON(const OutcomeCounts& c) {
  json out = {{"total", c.total}, {"made", c.made}, {"failed", c.failed}, {"pending", c.pending},
              {"skipped", c.skipped}};
  // The reason names a result that made nothing; beside a success it would mislead.
  if (!c.reason.empty() && MadeNothing(c)) out["reason"] = c.reason;
  return out;
}

std::optional<OutcomeCounts> OutcomeCountsOf(const json& result) {
  if (!result.is_object()) return std::nullopt;
  auto it = result.find(kOutcomeCountsKey);
  if (it == result.end() || !it->is_object()) return std::nullopt;
  auto count = [&](const char* key) -> std::int64_t {
    auto v = it->find(key);
    if (v == it->end()) return 0;
    // Must come before the integer test, which is true for unsigned numbers too; a value above
    // INT64_MAX would turn negative there and count as 0 instead of being capped.
    if (v->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), INT64_MAX));
    if (v->is_number_integer()) return std::max<std::int64_t>(0, v->get<std::int64_t>());
    return 0;
  };
  OutcomeCounts out{count("total"), count("made"), count("failed"), count("pending"), count("skipped"), {}};
  if (auto r = it->find("reason"); r != it->end() && r->is_string()) out.reason = strutil::Trim(r->get<std::string>());
  return out;
}

std::string OutcomeCountsSummary(const OutcomeCounts& c) {
  // A total of zero ends here, whatever the other counts say.
  if (c.total == 0) return "nothing to do: no items";
  std::string text = fmt::format("{} of {} made", c.made, c.total);
  if (c.failed > 0) text += fmt::format(", {} failed", c.failed);
  if (c.pending > 0) text += fmt::format(", {} pending", c.pending);
  if (c.skipped > 0) text += fmt::format(", {} left out", c.skipped);
  return text;
}

void SummarizeOutcomeCounts(json& result) {
  // A record was found, so both levels are objects and indexing by key can't throw or add a new
  // record.
  if (auto counts = OutcomeCountsOf(result)) result[kOutcomeCountsKey]["summary"] = OutcomeCountsSummary(*counts);
}

}  // namespace sellbox::agentcontract
