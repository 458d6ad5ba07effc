/*
 * Cuts large JSON answers down to the few fields a brief needs. The trimmers for conversations,
 * products and visitors first unwrap the answer and look for their list; the channel, region and
 * account trimmers take rows from the date-bucket helper instead. The list and row trimmers share
 * one pattern: copy a fixed set of keys, then keep the row only if a required key came through.
 * The trend bundle goes further, calling the single-answer trend trimmer for each dimension,
 * channel and date window and merging the records by date. Input of an unexpected shape gives
 * empty or zero results. The functions keep no state between calls apart from one constant lookup
 * table.
 */
#include "storedata/trim/trim_sections.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <initializer_list>

#include "storedata/date_buckets.hpp"
#include "storedata/source_contract.hpp"
#include "storedata/values.hpp"

namespace sellbox::storedata {
namespace {

using AbtrimSecJSON = jsonstrict::Value;
using AbtrimSecPath = std::initializer_list<std::string_view>;

constexpr std::size_t kAbtrimSecMaxItems = 20;

// The first path whose value is present and not null.
const AbtrimSecJSON* abtrimSecFirst(const AbtrimSecJSON& value, std::initializer_list<AbtrimSecPath> paths) {
  for (AbtrimSecPath path : paths) {
    if (const AbtrimSecJSON* v = analysisBriefPresentAt(value, path)) return v;
  }
  return nullptr;
}

template <std::size_t N>
AbtrimSecJSON abtrimSecCopyKeys(const AbtrimSecJSON& entry, const std::array<std::string_view, N>& keys) {
  AbtrimSecJSON row = AbtrimSecJSON::object();
  for (std::string_view key : keys) {
    // A key that is not present is left out of the row, not written as null. abtrimSecHoldsAny
    // relies on this, since it only asks whether the key exists.
    if (const AbtrimSecJSON* v = analysisBriefPresent(entry, key)) row[std::string(key)] = *v;
  }
  return row;
}

bool abtrimSecHoldsAny(const AbtrimSecJSON& row, std::initializer_list<std::string_view> keys) {
  return std::any_of(keys.begin(), keys.end(), [&row](std::string_view k) { return row.contains(k); });
}

// The first kAbtrimSecMaxItems objects of `list` that still hold one of
// `required` once cut to `keys`; each flag present is made a boolean first.
template <std::size_t N>
AbtrimSecJSON abtrimSecQueryItems(const AbtrimSecJSON* list, const std::array<std::string_view, N>& keys,
                                  std::initializer_list<std::string_view> flags,
                                  std::initializer_list<std::string_view> required) {
  AbtrimSecJSON items = AbtrimSecJSON::array();
  if (list == nullptr || !list->is_array()) return items;
  for (const auto& entry : *list) {
    // The limit counts kept rows, not entries read. If the first 5 of 30 entries are dropped,
    // entries 6 to 25 are returned.
    if (items.size() >= kAbtrimSecMaxItems) break;
    if (!entry.is_object()) continue;
    AbtrimSecJSON row = abtrimSecCopyKeys(entry, keys);
    for (std::string_view flag : flags) {
      auto it = row.find(flag);
      // Only a flag that was copied is converted; a missing one is not added as false. A flag that
      // is false still counts as held in the check below, because that check looks at the key and
      // not at its value.
      if (it != row.end()) *it = boolValue(&*it);
    }
    if (abtrimSecHoldsAny(row, required)) items.push_back(std::move(row));
  }
  return items;
}

// Unlike abtrimSecQueryItems, this sets no limit on the number of rows and leaves values as they
// came. A key that is in `copied` but not in `required` is carried along without being enough to
// keep a row.
AbtrimSecJSON abtrimSecRowSection(const AbtrimSecJSON& answer, std::initializer_list<std::string_view> copied,
                                  std::initializer_list<std::string_view> required) {
  AbtrimSecJSON out = AbtrimSecJSON::array();
  for (const auto& entry : analysisBriefRowsFromPossibleDateBuckets(answer)) {
    if (!entry.is_object()) continue;
    AbtrimSecJSON row = AbtrimSecJSON::object();
    for (std::string_view key : copied) {
      if (const AbtrimSecJSON* v = analysisBriefPresent(entry, key)) row[std::string(key)] = *v;
    }
    if (abtrimSecHoldsAny(row, required)) out.push_back(std::move(row));
  }
  return out;
}

std::optional<int> abtrimSecWholeNumber(std::string_view text) {
  // Nine digits at most means the largest value is 999999999, which fits a 32-bit int.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The pointer check rejects trailing text such as "3x". The sign check is needed because
  // from_chars accepts a minus, so "-0" would otherwise pass as 0.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.front() == '-' || text.front() == '+') {
    return std::nullopt;
  }
  return n;
}

}  // namespace

// The map keys do two jobs: they select the field names, and trimAnalysisBriefChannelTrend also
// uses them as the member name under which a group holds its rows. The table is built on the first
// call and the reference stays valid afterwards.
const std::map<std::string_view, AnalysisBriefChannelTrendFieldSet>& analysisBriefChannelTrendFieldSets() {
  static const std::map<std::string_view, AnalysisBriefChannelTrendFieldSet> sets = {
      {"shop_uv", {"detailUv", "detailUvRivalAvg", "detailUvRivalGood"}},
      {"fb_mc_uv", {"fbUv", "fbUvRivalAvg", "fbUvRivalGood"}},
      {"fb_uv", {"qkUv", "qkUvRivalAvg", "qkUvRivalGood"}},
      {"visitor_to_fb_rate", {"uvAbRate", "uvAbRateRivalAvg", "uvAbRateRivalGood"}},
  };
  return sets;
}

AbtrimSecJSON trimAnalysisBriefIM(const AbtrimSecJSON& answer) {
  const AbtrimSecJSON& value = analysisBriefUnwrap(answer);
  const AbtrimSecJSON* list = jsonstrict::Member(value, "conversations");
  // Without a "conversations" array, the unwrapped value itself is used if it is an array.
  // Otherwise the list is null and all three numbers stay 0.
  if (list == nullptr || !list->is_array()) list = value.is_array() ? &value : nullptr;
  std::int64_t total = 0;
  std::int64_t unread = 0;
  if (list != nullptr) {
    // Counts all entries, including those the loop skips for not being objects.
    total = static_cast<std::int64_t>(list->size());
    for (const auto& entry : *list) {
      if (!entry.is_object()) continue;
      std::int64_t n = analysisBriefTruncatedInt(abtrimSecFirst(entry, {{"unreadMessageCount"}, {"unreadCount"}}));
      // A conversation marked unread but with a count of 0 adds 1; a positive count is added even
      // without the mark. Entries with hasUnread true and count 0, and with unreadCount 3, give 4
      // together.
      if (boolValue(jsonstrict::Member(entry, "hasUnread")) || n > 0) unread += n != 0 ? n : 1;
    }
  }
  AbtrimSecJSON out = AbtrimSecJSON::object();
  out["total"] = total;
  out["sample_count"] = total;
  out["unread"] = unread;
  return out;
}

AbtrimSecJSON trimAnalysisBriefProductQuery(const AbtrimSecJSON& answer) {
  const AbtrimSecJSON& value = analysisBriefUnwrap(answer);
  // The order of paths is the priority. Plain "data" comes last because it may be an object
  // wrapping "returnValue"; tried earlier, it would be chosen itself and give no items. The first
  // present value wins even if it is not an array, and later paths are then not tried.
  const AbtrimSecJSON* list =
      abtrimSecFirst(value, {{"returnValue"}, {"data", "returnValue"}, {"records"}, {"list"}, {"data"}});
  AbtrimSecJSON items = abtrimSecQueryItems(
      list, analysisBriefProductKeepKeys, {},
      {"id", "subject", "prodLevel3", "sumProdShowNum", "sumProdVisitorCnt", "sumProdFbNum"});
  AbtrimSecJSON out = AbtrimSecJSON::object();
  // The size is read before `items` is moved from on the next line.
  const auto kept = static_cast<std::int64_t>(items.size());
  out["items"] = std::move(items);
  std::string statDate = cleanAnalysisBriefString(abtrimSecFirst(value, {{"statDate"}, {"data", "statDate"}}));
  if (!statDate.empty()) out["stat_date"] = statDate;
  const AbtrimSecJSON* count =
      abtrimSecFirst(value, {{"recordCount"}, {"data", "recordCount"}, {"total"}, {"totalCount"}});
  // A count given by the answer can be larger than the number of items: 135 stays 135 beside 20
  // items. The fallback is the number of rows kept, so it never exceeds the limit.
  out["record_count"] = count != nullptr ? analysisBriefTruncatedInt(count) : kept;
  return out;
}

AbtrimSecJSON trimAnalysisBriefVisitorQuery(const AbtrimSecJSON& answer) {
  const AbtrimSecJSON& value = analysisBriefUnwrap(answer);
  // The nested "data" paths must come before plain "data", which would otherwise match the
  // wrapping object first.
  const AbtrimSecJSON* list = abtrimSecFirst(value, {{"returnValue"}, {"data", "returnValue"}, {"data", "data"},
                                                     {"records"}, {"dataList"}, {"items"}, {"list"}, {"data"}});
  AbtrimSecJSON items = abtrimSecQueryItems(list, analysisBriefVisitorKeepKeys,
                                            {"isMcFb", "isAtmFb", "isClickPlaceOrder", "isAddInquiryCart"},
                                            {"visitorId", "buyerCountryId", "visitPv", "isMcFb", "isAtmFb"});
  AbtrimSecJSON out = AbtrimSecJSON::object();
  const auto kept = static_cast<std::int64_t>(items.size());
  out["items"] = std::move(items);
  const AbtrimSecJSON* count =
      abtrimSecFirst(value, {{"total"}, {"data", "total"}, {"recordCount"}, {"data", "recordCount"}, {"totalCount"}});
  out["record_count"] = count != nullptr ? analysisBriefTruncatedInt(count) : kept;
  return out;
}

// The date is copied but not required, so a row with nothing but statDate is dropped. The region
// section follows the same rule.
AbtrimSecJSON trimAnalysisBriefChannel(const AbtrimSecJSON& answer) {
  return abtrimSecRowSection(answer, {"statDate", "channelType", "detailUv", "qkUv", "fbUv", "uvAbRate"},
                             {"channelType", "detailUv", "qkUv", "fbUv", "uvAbRate"});
}

AbtrimSecJSON trimAnalysisBriefRegion(const AbtrimSecJSON& answer) {
  return abtrimSecRowSection(answer, {"statDate", "countryName", "countryUv", "countryUvRate"},
                             {"countryName", "countryUv", "countryUvRate"});
}

// Here the copied and required keys are the same, so any one of them keeps the row, even a name
// alone. Both spellings of the average reply time are passed through under their own names.
AbtrimSecJSON trimAnalysisBriefAccountSummary(const AbtrimSecJSON& answer) {
  return abtrimSecRowSection(
      answer, {"fullName", "replyRate", "replyAvgTime", "avgReplyTime", "fst5minReplyRate30d", "uvFbAtm"},
      {"fullName", "replyRate", "replyAvgTime", "avgReplyTime", "fst5minReplyRate30d", "uvFbAtm"});
}

// Expects an array of groups, each holding a row array under the dimension's name. Whatever the
// dimension, values are written under the detailUv names so that consumers read one shape: for
// "fb_uv", a row with qkUv 12 becomes a record with detailUv 12. An unknown dimension gives an
// empty vector.
std::vector<AbtrimSecJSON> trimAnalysisBriefChannelTrend(const AbtrimSecJSON& answer, std::string_view dimension) {
  const AbtrimSecJSON& value = analysisBriefUnwrap(answer);
  std::vector<AbtrimSecJSON> records;
  if (!value.is_array()) return records;
  const auto& sets = analysisBriefChannelTrendFieldSets();
  auto set = sets.find(dimension);
  if (set == sets.end()) return records;
  const AnalysisBriefChannelTrendFieldSet& fields = set->second;
  for (const auto& group : value) {
    if (!group.is_object()) continue;
    const AbtrimSecJSON* rows = jsonstrict::Member(group, dimension);
    if (rows == nullptr || !rows->is_array()) continue;
    for (const auto& row : *rows) {
      if (!row.is_object()) continue;
      std::string date = cleanAnalysisBriefString(jsonstrict::Member(row, "statDate"));
      if (!parseAnalysisBriefDate(date)) continue;
      const AbtrimSecJSON* v = jsonstrict::Member(row, fields.value);
      const AbtrimSecJSON* avg = jsonstrict::Member(row, fields.rivalAvg);
      const AbtrimSecJSON* good = jsonstrict::Member(row, fields.rivalGood);
      if (v == nullptr && avg == nullptr && good == nullptr) continue;
      AbtrimSecJSON record = AbtrimSecJSON::object();
      record["statDate"] = date;
      if (v != nullptr) record["detailUv"] = *v;
      if (avg != nullptr) record["detailUvRivalAvg"] = *avg;
      if (good != nullptr) record["detailUvRivalGood"] = *good;
      records.push_back(std::move(record));
    }
  }
  // Dates are compared as text. The comparator reads statDate unchecked, so each record must carry
  // it as a string, as set above. Being stable, the sort keeps rows of the same date in input
  // order, and the bundle then lets the last one win.
  std::stable_sort(records.begin(), records.end(), [](const AbtrimSecJSON& a, const AbtrimSecJSON& b) {
    return a["statDate"].get_ref<const std::string&>() < b["statDate"].get_ref<const std::string&>();
  });
  return records;
}

// Each answer is used for all dimensions, so calls are counted per channel and window, while
// series are built per dimension and channel.
std::optional<AbtrimSecJSON> trimAnalysisBriefChannelTrendBundle(const AnalysisBriefCallResults& results,
                                                                 std::string_view startDate,
                                                                 std::string_view endDate) {
  const auto windows = analysisBriefChannelTrendWindows(startDate, endDate);
  const int windowCount = static_cast<int>(windows.size());
  const int channelCount = static_cast<int>(analysisBriefChannelTrendChannelTypes.size());

  // answers[channel][window]: the successful answer, or null.
  std::vector<std::vector<const AbtrimSecJSON*>> answers(channelCount,
                                                        std::vector<const AbtrimSecJSON*>(windowCount, nullptr));
  std::int64_t completed = 0;
  for (int j = 0; j < channelCount; ++j) {
    for (int w = 0; w < windowCount; ++w) {
      auto it = results.find(analysisBriefChannelTrendCallName(j, w));
      if (it == results.end() || it->second.err.has_value() || it->second.value.get() == nullptr) continue;
      // Points into `results`, which must stay unchanged while the bundle is built.
      answers[j][w] = it->second.value.get();
      ++completed;
    }
  }

  AbtrimSecJSON series = AbtrimSecJSON::array();
  bool allComplete = true;
  for (std::string_view dimension : analysisBriefChannelTrendDimensions) {
    for (int j = 0; j < channelCount; ++j) {
      // Keyed by date, so records from all windows come out sorted and without duplicates. Where
      // windows share a date, the later window replaces the earlier record.
      std::map<std::string, AbtrimSecJSON> byDate;
      int productive = 0;
      for (int w = 0; w < windowCount; ++w) {
        if (answers[j][w] == nullptr) continue;
        std::vector<AbtrimSecJSON> records = trimAnalysisBriefChannelTrend(*answers[j][w], dimension);
        if (records.empty()) continue;
        for (auto& record : records) {
          // The date is copied out because the record it belongs to is moved into the map next.
          std::string date = record["statDate"].get<std::string>();
          if (!date.empty()) byDate[date] = std::move(record);
        }
        ++productive;
      }
      // A pair without records adds no series and leaves allComplete untouched; the comparison of
      // series.size() with `pairs` below is what notices it.
      if (byDate.empty()) continue;
      AbtrimSecJSON one = AbtrimSecJSON::object();
      one["channelType"] = std::string(analysisBriefChannelTrendChannelTypes[j]);
      one["dimensionType"] = std::string(dimension);
      one["records"] = AbtrimSecJSON::array();
      for (auto& [date, record] : byDate) one["records"].push_back(std::move(record));
      // Complete means that every window gave at least one usable record, not that every day is
      // covered.
      one["complete"] = productive == windowCount;
      allComplete = allComplete && productive == windowCount;
      series.push_back(std::move(one));
    }
  }
  if (series.empty()) return std::nullopt;

  // With 2 windows and 9 channels this is 18; the number of dimensions does not enter.
  const std::int64_t expected = static_cast<std::int64_t>(windowCount) * channelCount;
  const std::size_t pairs = analysisBriefChannelTrendDimensions.size() * analysisBriefChannelTrendChannelTypes.size();
  AbtrimSecJSON bundle = AbtrimSecJSON::object();
  bundle["startDate"] = std::string(startDate);
  bundle["endDate"] = std::string(endDate);
  bundle["statisticsType"] = "day";
  bundle["terminalType"] = "TOTAL";
  // Needs all three: each call answered, a series for each dimension and channel pair, and records
  // from every window in each series. An answered call without usable rows still counts in
  // `completed`, so the first test alone would not do.
  bundle["windowComplete"] = completed == expected && series.size() == pairs && allComplete;
  bundle["expectedCalls"] = expected;
  bundle["completedCalls"] = completed;
  bundle["series"] = std::move(series);
  return bundle;
}

std::string analysisBriefSourceDisplayName(std::string_view key) {
  constexpr std::string_view prefix = "channel_trend_";
  if (key.size() <= 13 || !key.starts_with(prefix)) return std::string(key);
  std::string_view rest = key.substr(prefix.size());
  std::vector<std::string_view> parts;
  // Splits on underscores and keeps empty parts: "3_1" gives "3" and "1", and "3_" gives "3" and
  // an empty part.
  for (std::size_t start = 0;;) {
    std::size_t pos = rest.find('_', start);
    parts.push_back(rest.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() > 2) return std::string(key);
  std::optional<int> channel = abtrimSecWholeNumber(parts[0]);
  // The bound is fixed here, so the channel type array must hold at least nine entries for the
  // lookup below.
  if (!channel || *channel > 8) return std::string(key);
  std::string_view type = analysisBriefChannelTrendChannelTypes[static_cast<std::size_t>(*channel)];
  if (parts.size() == 2) {
    std::optional<int> window = abtrimSecWholeNumber(parts[1]);
    // Windows are numbered from 0 in the key and from 1 in the label, so "channel_trend_2_1" shows
    // window 2. Window 0, or a second part that is not a number, falls through to the label
    // without a window.
    if (window && *window > 0) return fmt::format("channel_trend[{}/四指标,窗口{}]", type, *window + 1);
  }
  return fmt::format("channel_trend[{}/四指标]", type);
}

}  // namespace sellbox::storedata
