/*
 * Turns a raw store-summary or star-rating answer into a small section. trimAnalysisBriefAdvisor
 * unwraps the answer, gathers the object entries of a list, has aggregateAdvisorDaySlice merge
 * them and hands the result, or a lone object, to trimAdvisorMap, which copies the wanted keys.
 * How a metric merges depends on the field list that names it: a sum, an average, the latest
 * value, or one shared day for product counts. A merge nests peer figures under `rival` while a
 * single day may still hold them as flat keys, so trimAdvisorMap accepts both shapes.
 */
#include "storedata/trim_advisor.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <string>

#include "storedata/tables.hpp"
#include "storedata/values.hpp"
#include "jsonstrict/values.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storedata {
namespace {

using AbtrimAdvJSON = jsonstrict::Value;

// The untrimmed default text of a value; "" for missing or null.
std::string abtrimAdvText(const AbtrimAdvJSON* v) {
  if (v == nullptr || v->is_null()) return "";
  return jsonstrict::defaultTextForm(*v);
}

// Rounds to four decimal places: 0.082304 becomes 823.04, then 823, then 0.0823.
double abtrimAdvRound4(double x) { return std::round(x * 10000.0) / 10000.0; }

// From the latest day back, the first value of `key` present and not null.
const AbtrimAdvJSON* abtrimAdvLatest(const std::vector<AbtrimAdvJSON>& days, std::string_view key) {
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    if (const AbtrimAdvJSON* v = analysisBriefPresent(*it, key)) return v;
  }
  return nullptr;
}

}  // namespace

AbtrimAdvJSON aggregateAdvisorDaySlice(std::vector<AbtrimAdvJSON>& days) {
  if (days.empty()) return AbtrimAdvJSON::object();
  // A single day skips the merge, so its numbers keep their JSON type and its peer figures stay
  // flat for trimAdvisorMap to nest.
  if (days.size() == 1) return days.front();

  // Dates compare as text, which is calendar order for YYYY-MM-DD; a day without statDate compares
  // as "" and comes first. The "latest" and "earliest" picks below all rely on this order.
  std::sort(days.begin(), days.end(), [](const AbtrimAdvJSON& a, const AbtrimAdvJSON& b) {
    return abtrimAdvText(jsonstrict::Member(a, "statDate")) < abtrimAdvText(jsonstrict::Member(b, "statDate"));
  });
  const auto n = static_cast<double>(days.size());
  AbtrimAdvJSON merged = AbtrimAdvJSON::object();

  for (std::string_view metric : advisorSumMetricFields) {
    double sum = 0;
    // A missing or null metric adds 0, so each sum field is written even when no day has it.
    for (const auto& day : days) sum += toFloat(jsonstrict::Member(day, metric));
    merged[std::string(metric)] = sum;
  }
  for (std::string_view metric : advisorRateMetricFields) {
    double sum = 0;
    for (const auto& day : days) sum += toFloat(jsonstrict::Member(day, metric));
    // Divides by the number of days, not by the days that hold the metric: 0.1, null and 0.2 give
    // 0.3 / 3 = 0.1.
    merged[std::string(metric)] = abtrimAdvRound4(sum / n);
  }
  for (std::string_view metric : advisorReplyMetricFields) {
    if (const AbtrimAdvJSON* v = abtrimAdvLatest(days, metric)) merged[std::string(metric)] = *v;
  }

  // Product counts all come from one day, never mixed across days.
  const AbtrimAdvJSON* productDay = nullptr;
  // Walks back to the latest day with at least one non-null product count. The pointer goes into
  // `days`, so the vector must not be resized or reordered from here on.
  for (auto it = days.rbegin(); it != days.rend() && productDay == nullptr; ++it) {
    for (std::string_view metric : advisorProductCountFields) {
      if (analysisBriefPresent(*it, metric) != nullptr) {
        productDay = &*it;
        break;
      }
    }
  }
  if (productDay != nullptr) {
    for (std::string_view metric : advisorProductCountFields) {
      if (const AbtrimAdvJSON* v = analysisBriefPresent(*productDay, metric)) merged[std::string(metric)] = *v;
    }
  }

  AbtrimAdvJSON rival = AbtrimAdvJSON::object();
  // Drops empty blocks, so a metric without peer figures gets no entry in `rival`.
  auto addRival = [&rival](std::string_view metric, AbtrimAdvJSON block) {
    if (!block.empty()) rival[std::string(metric)] = std::move(block);
  };
  for (std::string_view metric : advisorSumMetricFields) {
    AbtrimAdvJSON block = AbtrimAdvJSON::object();
    for (std::string_view suffix : {"RivalAvg", "RivalGood"}) {
      std::string key = std::string(metric) + std::string(suffix);
      double sum = 0;
      // Tells "no day has this peer figure" from a true sum of 0; only the latter is written.
      bool any = false;
      for (const auto& day : days) {
        if (const AbtrimAdvJSON* v = analysisBriefPresent(day, key)) {
          sum += toFloat(v);
          any = true;
        }
      }
      if (any) block[std::string(suffix)] = sum;
    }
    addRival(metric, std::move(block));
  }
  for (std::string_view metric : advisorRateMetricFields) {
    AbtrimAdvJSON block = AbtrimAdvJSON::object();
    for (std::string_view suffix : {"RivalAvg", "RivalGood"}) {
      std::string key = std::string(metric) + std::string(suffix);
      double sum = 0;
      int count = 0;
      for (const auto& day : days) {
        if (const AbtrimAdvJSON* v = analysisBriefPresent(day, key)) {
          sum += toFloat(v);
          ++count;
        }
      }
      // Unlike the store's own rates, peer rates divide by the days that hold them: 0.1 and 0.2
      // over three days give 0.15.
      if (count > 0) block[std::string(suffix)] = abtrimAdvRound4(sum / count);
    }
    addRival(metric, std::move(block));
  }
  for (std::string_view metric : advisorReplyMetricFields) {
    AbtrimAdvJSON block = AbtrimAdvJSON::object();
    for (std::string_view suffix : {"RivalAvg", "RivalGood"}) {
      if (const AbtrimAdvJSON* v = abtrimAdvLatest(days, std::string(metric) + std::string(suffix))) {
        block[std::string(suffix)] = *v;
      }
    }
    addRival(metric, std::move(block));
  }
  for (std::string_view metric : advisorProductCountFields) {
    AbtrimAdvJSON block = AbtrimAdvJSON::object();
    // Peer counts come from the same day as the store's counts, so both sides of a comparison
    // describe one date.
    if (productDay != nullptr) {
      for (std::string_view suffix : {"RivalAvg", "RivalGood"}) {
        if (const AbtrimAdvJSON* v = analysisBriefPresent(*productDay, std::string(metric) + std::string(suffix))) {
          block[std::string(suffix)] = *v;
        }
      }
    }
    addRival(metric, std::move(block));
  }
  if (!rival.empty()) merged["rival"] = std::move(rival);

  // Taken from the earliest day alone; if that day lacks it, the merged record has none.
  if (const AbtrimAdvJSON* v = analysisBriefPresent(days.front(), "statisticsType")) merged["statisticsType"] = *v;
  for (std::string_view key : {"cateId", "zhDisplay", "enDisplay", "category"}) {
    // Each key is looked up by itself from the earliest day on, so the id and the names may come
    // from different days.
    for (const auto& day : days) {
      if (const AbtrimAdvJSON* v = analysisBriefPresent(day, key)) {
        merged[std::string(key)] = *v;
        break;
      }
    }
  }
  std::string first = abtrimAdvText(jsonstrict::Member(days.front(), "statDate"));
  std::string last = abtrimAdvText(jsonstrict::Member(days.back(), "statDate"));
  // An undated day sorts first and makes `first` empty, so one such day is enough to leave out the
  // range.
  if (!first.empty() && !last.empty()) merged["statDate"] = first + "~" + last;
  return merged;
}

AbtrimAdvJSON trimAdvisorMap(const AbtrimAdvJSON& summary) {
  AbtrimAdvJSON out = AbtrimAdvJSON::object();
  if (!summary.is_object()) return out;
  for (std::string_view key : advisorKeepKeys) {
    if (const AbtrimAdvJSON* v = analysisBriefPresent(summary, key)) out[std::string(key)] = *v;
  }

  const AbtrimAdvJSON* nested = jsonstrict::Member(summary, "category");
  // A `category` that is not an object cannot supply fallback names and is treated as missing.
  if (nested != nullptr && !nested->is_object()) nested = nullptr;
  AbtrimAdvJSON category = AbtrimAdvJSON::object();
  for (std::string_view key : {"cateId", "zhDisplay", "enDisplay"}) {
    // Display names must show something; any non-null id counts.
    auto usable = [key](const AbtrimAdvJSON* v) {
      if (v == nullptr) return false;
      return key == "cateId" || !strutil::TrimView(abtrimAdvText(v)).empty();
    };
    const AbtrimAdvJSON* v = analysisBriefPresent(summary, key);
    // The top-level value wins; the nested one is tried only if that is missing or, for a name,
    // blank. The nested value may be blank too, hence the second check before it is copied.
    if (!usable(v)) v = nested != nullptr ? analysisBriefPresent(*nested, key) : nullptr;
    if (usable(v)) category[std::string(key)] = *v;
  }
  if (!category.empty()) out["category"] = std::move(category);

  const AbtrimAdvJSON* rival = jsonstrict::Member(summary, "rival");
  // A ready `rival` object is kept as it is, even when empty, and flat peer keys are then ignored.
  if (rival != nullptr && rival->is_object()) {
    out["rival"] = *rival;
    return out;
  }
  AbtrimAdvJSON block = AbtrimAdvJSON::object();
  for (const std::string& metric : analysisBriefRivalFields()) {
    AbtrimAdvJSON entry = AbtrimAdvJSON::object();
    for (std::string_view suffix : {"RivalAvg", "RivalGood"}) {
      // Builds the nested form from flat keys: "uvCntRivalAvg": 3 becomes {"uvCnt": {"RivalAvg":
      // 3}}.
      if (const AbtrimAdvJSON* v = analysisBriefPresent(summary, metric + std::string(suffix))) {
        entry[std::string(suffix)] = *v;
      }
    }
    if (!entry.empty()) block[metric] = std::move(entry);
  }
  if (!block.empty()) out["rival"] = std::move(block);
  return out;
}

AbtrimAdvJSON trimAnalysisBriefAdvisor(const AbtrimAdvJSON& answer) {
  // `value` refers into `answer`, so no copy is made until a result is returned.
  const AbtrimAdvJSON& value = analysisBriefUnwrap(answer);
  if (value.is_array()) {
    std::vector<AbtrimAdvJSON> days;
    for (const auto& entry : value) {
      // Entries that are not objects are skipped; if none is left, the list is returned untouched
      // below.
      if (entry.is_object()) days.push_back(entry);
    }
    if (!days.empty()) return trimAdvisorMap(aggregateAdvisorDaySlice(days));
    return value;
  }
  if (value.is_object()) return trimAdvisorMap(value);
  return value;
}

std::optional<AbtrimAdvJSON> trimAnalysisBriefStarRating(const AbtrimAdvJSON& answer) {
  if (!answer.is_object()) return std::nullopt;
  // The keys may sit at the top level or under `data`; the outer answer goes first so that it wins
  // a tie.
  std::vector<const AbtrimAdvJSON*> candidates{&answer};
  const AbtrimAdvJSON* data = jsonstrict::Member(answer, "data");
  if (data != nullptr && data->is_object()) candidates.push_back(data);

  const AbtrimAdvJSON* winner = nullptr;
  int best = 0;
  for (const AbtrimAdvJSON* c : candidates) {
    int score = 0;
    for (std::string_view key : {"finalStar", "trackList", "starRatingEnabled", "statDate"}) {
      // contains() counts a null value as well, so {"finalStar": null} scores 1 although the null
      // is not copied later.
      if (c->contains(key)) ++score;
    }
    // Strictly greater: a score of 0 never wins, and 1 against 1 keeps the outer answer.
    if (score > best) {
      best = score;
      winner = c;
    }
  }
  if (winner == nullptr) return std::nullopt;
  AbtrimAdvJSON section = AbtrimAdvJSON::object();
  for (std::string_view key : {"statDate", "starRatingEnabled", "finalStar", "predictScoreHighestTrackType",
                               "trackList"}) {
    // Fields come from the winner alone; a statDate on the losing candidate is not carried over.
    if (const AbtrimAdvJSON* v = analysisBriefPresent(*winner, key)) section[std::string(key)] = *v;
  }
  section["source"] = "ulvo.advisor.ulvo-starrating-jexa-pc-page-data-open";
  return section;
}

}  // namespace sellbox::storedata
