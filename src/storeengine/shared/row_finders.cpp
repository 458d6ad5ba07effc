// Finders of rows, dates and numbers in store-analytics tool replies whose envelope is not known in advance: rows at
// the top, under data, under named metric groups, keyed by dates, or as JSON text inside a string member.
// The input is never changed and results are copies; object members are walked in byte order of their names, so a
// reply gives the same rows from run to run whatever order it listed them in.
#include "storeengine/shared/row_finders.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "storedata/values.hpp"
#include "storeengine/shared/readers.hpp"
#include "strutil/strutil.hpp"
#include "biztime/dates.hpp"

namespace sellbox::storeengine {
namespace {

using SarfValue = jsonstrict::Value;

// JSON text inside a string member; numbers come out as plain numbers.
std::optional<SarfValue> sarfDecodeText(std::string_view text) {
  jsonstrict::DecodeOptions options;
  options.numbers = jsonstrict::NumberMode::Native;
  auto decoded = jsonstrict::Decode(text, options);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Trimmed text that opens with neither { nor [ is left alone, so a plain word or "5" is never
// decoded here. Text that opens with a bracket but fails to decode gives nullopt as well, and the
// walks then treat it as an ordinary scalar.
std::optional<SarfValue> sarfDecodeBracketText(const SarfValue& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view text = strutil::TrimView(value.get_ref<const std::string&>());
  if (!text.starts_with('{') && !text.starts_with('[')) return std::nullopt;
  return sarfDecodeText(text);
}

// Members of an object in byte order of their names, so walks do not depend
// on the order a reply happened to list them in.
std::vector<std::pair<std::string_view, const SarfValue*>> sarfSortedMembers(const SarfValue& object) {
  // The pairs borrow from `object`: names are views and values are pointers, so it must outlive
  // the list and stay unchanged. Callers that walk decoded text keep the decoded value alive for
  // the whole descent.
  std::vector<std::pair<std::string_view, const SarfValue*>> members;
  members.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

// The ten-byte length and the calendar parse must both hold, so callers with longer text cut it to
// ten bytes first. "2024-02-30" has the right length but is no date.
bool sarfIsDate(std::string_view text) {
  return text.size() == 10 && storedata::parseAnalysisBriefDate(text).has_value();
}

// An empty object is a leaf. A string member holding JSON text does not stop its object from being
// one, because strings are not looked into here.
bool sarfLeaf(const SarfValue& object) {
  for (const auto& member : object) {
    if (member.is_object() || member.is_array()) return false;
  }
  return true;
}

// `names` must already be in lower case, since just the member's name is lowered before the
// comparison.
void sarfFindNamed(const SarfValue& value, const std::set<std::string>& names, std::vector<SarfValue>& out) {
  if (value.is_object()) {
    for (const auto& [name, member] : sarfSortedMembers(value)) {
      // The walk goes on into a member that matched, so nested matches are listed too, the outer
      // one first: {"items":[{"items":[1]}]} gives two values.
      if (names.contains(strutil::Lower(name))) out.push_back(*member);
      sarfFindNamed(*member, names, out);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) sarfFindNamed(element, names, out);
  } else if (auto decoded = sarfDecodeBracketText(value)) {
    // `out` holds copies, so the decoded value may go away when this branch ends.
    sarfFindNamed(*decoded, names, out);
  }
}

// The object's own names are tried before any member is entered. The answer is a plain yes or no,
// so the members need no sorting here.
bool sarfHasKey(const SarfValue& value, const std::vector<std::string_view>& names) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (std::find(names.begin(), names.end(), it.key()) != names.end()) return true;
    }
    for (const auto& member : value) {
      if (sarfHasKey(member, names)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (sarfHasKey(element, names)) return true;
    }
  }
  return false;
}

// `inherited` is the nearest date above the value, empty when there is none. An object taken as a
// row ends the descent there, so its nested members give no rows of their own.
void sarfTrafficWalk(const SarfValue& value, const std::string& inherited, std::vector<SarfValue>& out) {
  if (value.is_array()) {
    for (const auto& element : value) sarfTrafficWalk(element, inherited, out);
    return;
  }
  if (auto decoded = sarfDecodeBracketText(value)) {
    sarfTrafficWalk(*decoded, inherited, out);
    return;
  }
  if (!value.is_object()) return;
  // The object's own date wins over the one from above, and it is also what passes down if the
  // object turns out to be a wrapper.
  auto own = localStoreAnalyticsRecordDate(value);
  std::string date = own ? *own : inherited;
  bool channel = !localStoreAnalyticsIDString(jsonstrict::Member(value, "channelType")).empty() ||
                 !localStoreAnalyticsIDString(jsonstrict::Member(value, "channel")).empty();
  // A channel lets a dated object count as a row even with nested members, while without one it
  // must be a leaf. An undated object is never a row: {"list":[{"channelType":"a"}]} gives none.
  if (!date.empty() && (channel || sarfLeaf(value))) {
    SarfValue copy = value;
    // This also replaces a statDate that is present but unreadable, such as "soon". A row dated
    // under another key, such as "date", keeps its members as they were.
    if (!own) copy["statDate"] = date;
    out.push_back(std::move(copy));
    return;
  }
  for (const auto& [name, member] : sarfSortedMembers(value)) {
    // A member named by a date dates all below it until a nearer date is met: under "2024-05-01",
    // a channel row without a date gets that statDate.
    sarfTrafficWalk(*member, sarfIsDate(name) ? std::string(name) : date, out);
  }
}

// `bucket` is the nearest name above the value that is neither a date nor an envelope key, empty
// until one is met. Text, arrays and dates are handled as in sarfTrafficWalk.
void sarfGenericWalk(const SarfValue& value, const std::string& inherited, const std::string& bucket,
                     const std::string& fallback, std::vector<SarfValue>& out) {
  if (value.is_array()) {
    for (const auto& element : value) sarfGenericWalk(element, inherited, bucket, fallback, out);
    return;
  }
  if (auto decoded = sarfDecodeBracketText(value)) {
    sarfGenericWalk(*decoded, inherited, bucket, fallback, out);
    return;
  }
  if (!value.is_object()) return;
  auto own = localStoreAnalyticsRecordDate(value);
  std::string date = own ? *own : inherited;
  // Unlike in the traffic walk, a channel does not make an object with nested members a row. A
  // leaf that is no business row is still entered, so {"data":"[{\"uvCnt\":1}]"} gives up the row
  // inside its text.
  if (sarfLeaf(value) && localStoreAnalyticsPotentialBusinessRow(value)) {
    const std::string& use = date.empty() ? fallback : date;
    // With neither a date above nor a fallback the row is dropped, so rows in the result have a
    // date.
    if (use.empty()) return;
    SarfValue copy = value;
    if (!own) copy["statDate"] = use;
    // An empty bucket adds no member, so a row found under envelope names alone has no _bucket_key
    // from this walk.
    if (!bucket.empty()) copy["_bucket_key"] = bucket;
    out.push_back(std::move(copy));
    return;
  }
  for (const auto& [name, member] : sarfSortedMembers(value)) {
    // A date name changes the date and leaves the bucket as it was, so a date never becomes a
    // _bucket_key.
    if (sarfIsDate(name)) {
      sarfGenericWalk(*member, std::string(name), bucket, fallback, out);
    } else {
      // Envelope names keep the bucket from further up: in search_traffic > list > row the row
      // gets "search_traffic", not "list".
      sarfGenericWalk(*member, date, localStoreAnalyticsGenericEnvelopeKey(name) ? bucket : std::string(name), fallback,
                      out);
    }
  }
}

// Matched with exact letter case. The list is wider than the keys of
// localStoreAnalyticsRecordDate: creation, change and message times show that a day was observed
// but do not date a row.
constexpr std::string_view kSarfObservedDateKeys[] = {"statDate",
                                                      "statsDate",
                                                      "statisticsDate",
                                                      "metricDate",
                                                      "date",
                                                      "日期",
                                                      "queryDate",
                                                      "createDate",
                                                      "createdAt",
                                                      "modifyDate",
                                                      "modifiedAt",
                                                      "lastActiveTime",
                                                      "conversationModifyTime",
                                                      "lastMessageAt",
                                                      "sendTime",
                                                      "sentAt",
                                                      "time",
                                                      "timestamp"};

// A point in time is tried first because its day depends on the time zone: 1714492800 is 16:00 UTC
// on 30 April but counts as 2024-05-01. Cutting the text first would give the UTC day for such
// values.
void sarfReadDate(const SarfValue& value, std::set<std::string>& dates) {
  if (auto time = localStoreAnalyticsObservedTime(value)) {
    dates.insert(biztime::chatCSTDateText(*time));
    return;
  }
  std::string text = localStoreAnalyticsIDString(value);
  // Text not read as a time still counts by its first ten bytes. Shorter text is taken whole and
  // then fails the length test in sarfIsDate.
  std::string_view head = std::string_view(text).substr(0, std::min<std::size_t>(10, text.size()));
  if (sarfIsDate(head)) dates.insert(std::string(head));
}

// Text inside strings is not decoded here, unlike in the row walks. Members are taken in their
// stored order, as the set sorts the dates anyway.
void sarfObservedWalk(const SarfValue& value, std::set<std::string>& dates) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& name = it.key();
      if (std::find(std::begin(kSarfObservedDateKeys), std::end(kSarfObservedDateKeys), name) !=
          std::end(kSarfObservedDateKeys)) {
        sarfReadDate(it.value(), dates);
      }
      // Every member name is tried as a date, whether or not it is an observed-date key, which
      // finds the days of replies keyed by date.
      sarfReadDate(SarfValue(name), dates);
      sarfObservedWalk(it.value(), dates);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) sarfObservedWalk(element, dates);
  }
}

}  // namespace

LocalStoreAnalyticsRowList localStoreAnalyticsTopLevelRows(const SarfValue& value) {
  if (value.is_object()) return {{value}, true};
  if (value.is_array()) {
    LocalStoreAnalyticsRowList result;
    for (const auto& element : value) {
      // One element that is no object refuses the whole array, and the rows gathered so far are
      // dropped: [{"a":1},1] gives no rows and ok false.
      if (!element.is_object()) return {};
      result.rows.push_back(element);
    }
    // Set after the loop, so an empty array is ok with zero rows. Callers that need a row must
    // test `rows` too.
    result.ok = true;
    return result;
  }
  if (value.is_string()) {
    // Any JSON text is tried, not just text that opens with a bracket. Text that decodes to
    // another string is decoded again by the recursive call, while "5" becomes a number and is
    // refused.
    auto decoded = sarfDecodeText(strutil::TrimView(value.get_ref<const std::string&>()));
    if (decoded) return localStoreAnalyticsTopLevelRows(*decoded);
  }
  return {};
}

std::vector<SarfValue> localStoreAnalyticsFindNamedValues(const SarfValue& value,
                                                          const std::vector<std::string_view>& names) {
  // Lowered here to meet the precondition of sarfFindNamed; names that differ just in letter case
  // become one.
  std::set<std::string> wanted;
  for (std::string_view name : names) wanted.insert(strutil::Lower(name));
  std::vector<SarfValue> out;
  sarfFindNamed(value, wanted, out);
  return out;
}

bool localStoreAnalyticsHasAnyKey(const SarfValue& value, const std::vector<std::string_view>& names) {
  // The member's value does not matter, so one holding null counts as present.
  return sarfHasKey(value, names);
}

// The sources are tried in a fixed order: named groups, then record paths, then data objects, then
// the value itself. A named group or a record path that exists settles the answer even when it has
// no usable rows.
LocalStoreAnalyticsRowList localStoreAnalyticsAdvisorRows(const SarfValue& value,
                                                          const std::vector<std::string_view>& groups,
                                                          const LocalStoreAnalyticsRowFilter& filter) {
  // An empty filter passes nothing, so a bare top-level object is then not taken as a row.
  auto passes = [&](const SarfValue& v) { return v.is_object() && filter && filter(v); };
  auto found = localStoreAnalyticsFindNamedValues(value, groups);
  if (!found.empty()) {
    LocalStoreAnalyticsRowList result;
    for (const auto& group : found) {
      auto rows = localStoreAnalyticsTopLevelRows(group);
      // One group that is not row-shaped fails the whole reply, with no retry on the record paths,
      // so partial figures are not returned as complete.
      if (!rows.ok) return {};
      for (auto& row : rows.rows) result.rows.push_back(std::move(row));
    }
    // Groups that are all empty are not ok, whereas an empty list at a record path below is ok
    // with zero rows.
    result.ok = !result.rows.empty();
    return result;
  }
  // The first path that exists decides, even if it holds null: a null data.object.records is
  // refused though a filled "list" stands beside it. The order of the paths is therefore part of
  // the result.
  for (std::string_view path :
       {"data.object.records", "object.records", "data.records", "records", "data.object.items", "object.items",
        "data.items", "items", "data.object.list", "object.list", "data.list", "list"}) {
    if (const SarfValue* at = localStoreAnalyticsPathValue(value, path)) return localStoreAnalyticsTopLevelRows(*at);
  }
  for (std::string_view path : {"data.object", "object", "data"}) {
    const SarfValue* at = localStoreAnalyticsPathValue(value, path);
    if (at == nullptr) continue;
    if (passes(*at)) return {{*at}, true};
    auto rows = localStoreAnalyticsTopLevelRows(*at);
    // An empty list here does not settle the answer; the next path is tried.
    if (rows.ok && !rows.rows.empty()) return rows;
  }
  if (value.is_array()) {
    auto rows = localStoreAnalyticsTopLevelRows(value);
    if (rows.ok && !rows.rows.empty()) return rows;
  } else if (passes(value)) {
    return {{value}, true};
  }
  return {};
}

std::vector<SarfValue> localStoreAnalyticsVisitorRows(const SarfValue& value) {
  std::vector<SarfValue> out;
  for (const auto& found : localStoreAnalyticsFindNamedValues(value, {"dataList", "items", "rows"})) {
    auto rows = localStoreAnalyticsTopLevelRows(found);
    // A match that is not row-shaped is skipped and the others are kept, unlike in
    // localStoreAnalyticsAdvisorRows.
    if (rows.ok) {
      for (auto& row : rows.rows) out.push_back(std::move(row));
    }
  }
  // "data" is not among the names searched above, so rows at this path need their own look-up.
  if (const SarfValue* nested = localStoreAnalyticsPathValue(value, "data.data.data")) {
    auto rows = localStoreAnalyticsTopLevelRows(*nested);
    if (rows.ok) {
      for (auto& row : rows.rows) out.push_back(std::move(row));
    }
  }
  if (out.empty()) {
    auto rows = localStoreAnalyticsTopLevelRows(value);
    if (rows.ok) return std::move(rows.rows);
  }
  return out;
}

LocalStoreAnalyticsRowList localStoreAnalyticsTrafficDatedRows(const SarfValue& value) {
  LocalStoreAnalyticsRowList result;
  // The walk starts with no date, so a row's date must come from the reply itself.
  sarfTrafficWalk(value, std::string(), result.rows);
  result.ok = !result.rows.empty();
  return result;
}

std::vector<SarfValue> localStoreAnalyticsGenericDatedLeafRows(const SarfValue& value, std::string_view fallbackDate) {
  std::vector<SarfValue> out;
  std::string fallback(fallbackDate);
  // The fallback is also the date inherited at the start; a date in a row or in a member name
  // above it replaces it.
  sarfGenericWalk(value, fallback, std::string(), fallback, out);
  return out;
}

bool localStoreAnalyticsGenericEnvelopeKey(std::string_view name) {
  // Built on the first call and never freed, so it stays usable while other statics are destroyed.
  // Entries must be in lower case because the look-up lowers the name: " ReturnValue " matches
  // "returnvalue".
  static const auto* keys = new std::unordered_set<std::string>{
      "",        "msg",     "data",    "list",    "meta",     "rows",     "items",    "object",    "result",
      "message", "records", "results", "success", "metadata", "errormsg", "datalist", "errorcode", "returnvalue"};
  return keys->contains(strutil::Lower(strutil::TrimView(name)));
}

bool localStoreAnalyticsPotentialBusinessRow(const SarfValue& object) {
  if (!object.is_object()) return false;
  // These names are matched with exact letter case, which is why both productId and productID are
  // listed.
  static const auto* keys = new std::vector<std::string_view>{
      "accountId",   "zelId",       "sellerZelId", "fullName",   "accountName", "sourceType",   "flowType",
      "trafficType", "channelType", "flowName",    "sourceName", "countryName", "cateName",     "categoryName",
      "sceneName",   "channelName", "productId",   "productID",  "prodId",      "productName",  "prodName",
      "subject",     "title",       "uvCnt",       "detailUv",   "searchImps",  "searchClicks", "fbUv",
      "abCnt",       "visitorCnt",  "visitors"};
  // A known name at any depth is enough, whatever its value.
  if (localStoreAnalyticsHasAnyKey(object, *keys)) return true;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Otherwise a number directly in the object must stand under a name that is no envelope key:
    // {"x":"5"} passes, {"data":"5","msg":"ok"} does not.
    if (!localStoreAnalyticsGenericEnvelopeKey(it.key()) && localStoreAnalyticsNumber(it.value())) return true;
  }
  return false;
}

std::optional<std::string> localStoreAnalyticsRecordDate(const SarfValue& object) {
  if (!object.is_object()) return std::nullopt;
  // The order is the priority. A key whose text is no date is passed over: statDate "soon" with
  // date "2024-05-02" gives the latter.
  for (std::string_view key : {"statDate", "statsDate", "statisticsDate", "metricDate", "queryDate", "date"}) {
    std::string text = localStoreAnalyticsIDString(jsonstrict::Member(object, key));
    // The day is taken as written, with no change of time zone, unlike in sarfReadDate.
    if (text.size() >= 10 && sarfIsDate(std::string_view(text).substr(0, 10))) return text.substr(0, 10);
  }
  return std::nullopt;
}

std::vector<std::string> localStoreAnalyticsObservedDates(const SarfValue& value) {
  std::set<std::string> dates;
  sarfObservedWalk(value, dates);
  return {dates.begin(), dates.end()};
}

std::optional<double> localStoreAnalyticsNumber(const SarfValue& value) {
  std::string text;
  if (value.is_string()) {
    text = strutil::Trim(value.get_ref<const std::string&>());
  } else if (jsonstrict::IsNumberLiteral(value)) {
    text = jsonstrict::NumberText(value);
  } else if (value.is_number()) {
    return value.get<double>();
  } else {
    return std::nullopt;
  }
  // strtod reads nothing from empty text and leaves `end` at its start, which is also its end, so
  // without this test empty text would pass as 0.
  if (text.empty()) return std::nullopt;
  // strtod sets errno on a range error but does not clear it, so an old ERANGE must be removed
  // first.
  errno = 0;
  char* end = nullptr;
  double parsed = std::strtod(text.c_str(), &end);
  // The whole text must be used up: "12%" stops after 12 and "1,000" after 1, so both are refused.
  if (end != text.c_str() + text.size()) return std::nullopt;
  // Overflow such as "1e999" is refused. Underflow may also set ERANGE, but its tiny or zero
  // result is kept.
  if (errno == ERANGE && std::isinf(parsed)) return std::nullopt;
  return parsed;
}

std::optional<double> localStoreAnalyticsNumber(const SarfValue* value) {
  // Null gives nullopt, so the result of a look-up that found no member can be passed straight in.
  return value == nullptr ? std::nullopt : localStoreAnalyticsNumber(*value);
}

int localStoreAnalyticsNumericGroupCount(const SarfValue& object,
                                         const std::vector<std::vector<std::string_view>>& groups) {
  if (!object.is_object()) return 0;
  int count = 0;
  for (const auto& group : groups) {
    for (std::string_view name : group) {
      if (localStoreAnalyticsNumber(jsonstrict::Member(object, name))) {
        ++count;
        // A group lists alternative names for one figure, so it counts once however many of them
        // hold numbers.
        break;
      }
    }
  }
  return count;
}

}  // namespace sellbox::storeengine
