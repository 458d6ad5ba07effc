// Reading the buyer tools' replies for market research: profile, channel and crowd rows extracted and ranked, a
// reply's status checked for a refusal, items unwrapped from their envelope, ids normalised. Values are coerced as
// the replies give them (numbers as text, truthy flags), so a row with a missing or odd field still reads.
#include "app/market/buyer_data.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "jsonstrict/values.hpp"
#include "strutil/numparse.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::market {
namespace {

// A number of the reply: integer when its text reads as one, else a float.
double numberValue(const MJ& value) {
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_float()) return value.get<double>();
  // Reached by a number that is held as its source text. The integer reader goes first, so 12 is
  // read whole and 12.50 falls through to the float reader; text that neither accepts counts as 0.
  const std::string text = jsonstrict::NumberText(value);
  if (auto i = strutil::ParseInt64(text)) return static_cast<double>(*i);
  return strutil::ParseFloat64(text).value_or(0);
}

// The value of the first key present with neither null nor the empty text.
MJ pick(const MJ& item, const MKeys& keys) {
  // The order of the keys is their priority. With indxKey before indxName, a row whose indxKey is
  // null or "" still takes its indxName. Zero, false and empty lists count as found and stop the
  // search.
  for (std::string_view key : keys) {
    const MJ* v = field(item, key);
    if (!v || v->is_null()) continue;
    if (v->is_string() && v->get_ref<const std::string&>().empty()) continue;
    return *v;
  }
  // The null result is what callers build on: buyerStringDefault turns it into its fallback and
  // buyerToNum into 0.
  return MJ();
}

// Each row must already hold a number under the key, since at() and get throw otherwise; the
// extractors fill it through buyerToNum. The sort is stable, so rows with equal values keep the
// order of the reply.
void sortByDesc(std::vector<MJ>& rows, std::string_view key) {
  std::stable_sort(rows.begin(), rows.end(), [key](const MJ& a, const MJ& b) {
    return a.at(std::string(key)).get<double>() > b.at(std::string(key)).get<double>();
  });
}

// The elements are moved out, so a caller that passes std::move(rows) must have read its summary
// values from the rows before.
MJ toList(std::vector<MJ> rows) {
  MJ list = MJ::array();
  for (MJ& r : rows) list.push_back(std::move(r));
  return list;
}

// Unlike buyerTruthy, this counts 0 and false as values: a row {"a":0} carries data, while
// {"a":null,"b":""} does not.
bool holdsValue(const MJ& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_structured()) return !v.empty();
  return true;
}

}  // namespace

// Numbers are judged by their value and text by its length alone, so 0 and 0.0 are false while the
// texts "0", "false" and " " are true.
bool buyerTruthy(const MJ& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return numberValue(value) != 0;
  if (jsonstrict::IsNumberLiteral(value)) {
    // The literal 0.0 fails the integer reader and is then read as the float 0, hence false. A
    // literal that neither reader accepts, such as one out of range for both, counts as true.
    const std::string text = jsonstrict::NumberText(value);
    if (auto i = strutil::ParseInt64(text)) return *i != 0;
    if (auto f = strutil::ParseFloat64(text)) return *f != 0;
    return true;
  }
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_structured()) return !value.empty();
  return true;
}

// Falsy is wider than missing: a numeric 0, false or an empty list gives the fallback too, while
// the text "0" is kept.
std::string buyerStringDefault(const MJ& value, std::string_view fallback) {
  return buyerTruthy(value) ? jsonstrict::plainTextForm(value) : std::string(fallback);
}

double buyerCoerceScalar(const MJ& value) {
  if (value.is_null()) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (jsonstrict::IsNumber(value)) return numberValue(value);
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    if (text.empty()) return 0;
    // The signs are dropped wherever they stand, before parsing: "$1,234" becomes 1234 and "12.5%"
    // becomes 12.5, not 0.125. Trimming comes afterwards because removing a sign can leave a space
    // at the edge, as in "$ 5". Text such as "N/A" ends as 0.
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '%' || c == ',' || c == '$'; }),
               text.end());
    return strutil::ParseFloat64(strutil::TrimSpace(text)).value_or(0);
  }
  return 0;
}

// A figure may come bare, as an object with tagValue, or as a list of such objects. The list is
// summed: [{"tagValue":1},{"tagValue":"2"},"x"] gives 1 + 2 = 3, with the plain text skipped. Only
// one level is opened, so a tagValue that is itself a list or object adds 0.
double buyerToNum(const MJ& value) {
  if (value.is_object()) {
    const MJ* tag = field(value, "tagValue");
    return tag ? buyerCoerceScalar(*tag) : 0;
  }
  if (value.is_array()) {
    double sum = 0;
    for (const MJ& element : value) {
      if (!element.is_object()) continue;
      if (const MJ* tag = field(element, "tagValue")) sum += buyerCoerceScalar(*tag);
    }
    return sum;
  }
  return buyerCoerceScalar(value);
}

// No value means the input is not an integer, which callers can tell apart from a real 0. Numbers
// are cut toward zero (2.9 gives 2, -2.9 gives -2), but text must be a whole integer once trimmed:
// " 2 " gives 2 and "2.9" gives nothing.
std::optional<std::int64_t> buyerToInt(const MJ& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_float()) return static_cast<std::int64_t>(std::trunc(value.get<double>()));
  if (jsonstrict::IsNumberLiteral(value)) {
    const std::string text = jsonstrict::NumberText(value);
    if (auto i = strutil::ParseInt64(text)) return i;
    if (auto f = strutil::ParseFloat64(text)) return static_cast<std::int64_t>(std::trunc(*f));
    return std::nullopt;
  }
  if (value.is_string()) {
    std::string_view text = strutil::TrimSpace(value.get_ref<const std::string&>());
    return strutil::ParseInt64(text);
  }
  return std::nullopt;
}

// nearbyint follows the current rounding mode, by default half to even. So 0.125 becomes 12.5,
// then 12, then 0.12, while 2.675 becomes 267.5, then 268, then 2.68.
double buyerRound2(double x) { return std::nearbyint(x * 100) / 100; }

// Input that is not a list still yields a whole block, with empty segments and an empty top list,
// so readers of the block need no special case.
MJ buyerExtractProfile(const MJ& items) {
  std::vector<MJ> rows;
  if (items.is_array()) {
    for (const MJ& item : items) {
      if (!item.is_object()) continue;
      MJ row = MJ::object();
      // Every row gets the same keys whatever the item lacks: "-" for names, 0 for figures, and
      // null for the two fields copied as they come.
      row["cateName"] = buyerStringDefault(pick(item, {"cateName"}), "-");
      row["indicator"] = buyerStringDefault(pick(item, {"indxName"}), "-");
      row["indicatorKey"] = buyerStringDefault(pick(item, {"indxKey"}), "-");
      row["indexValue"] = buyerToNum(pick(item, {"indxVal"}));
      row["highQualityIndexValue"] = buyerToNum(pick(item, {"highQualityIndxValue"}));
      row["momChange"] = pick(item, {"indxValRate"});
      row["extra"] = pick(item, {"extraInfo"});
      rows.push_back(std::move(row));
    }
  }
  sortByDesc(rows, "indexValue");
  MJ top = MJ::array();
  // The names are copied after the sort, so they are the five highest, and before the rows are
  // moved into the block below.
  for (std::size_t i = 0; i < rows.size() && i < 5; ++i) top.push_back(rows[i]["indicator"]);
  MJ block = MJ::object();
  block["type"] = "profile";
  block["segments"] = toList(std::move(rows));
  block["summary"] = MJ::object({{"top_segments", std::move(top)}});
  return block;
}

// Works in two passes because a share needs the sum of all rows: the first pass reads the figures,
// the second writes each row's percentage of the total.
MJ buyerExtractChannel(const MJ& items) {
  std::vector<MJ> rows;
  if (items.is_array()) {
    for (const MJ& item : items) {
      if (!item.is_object()) continue;
      MJ row = MJ::object();
      row["channel"] = buyerStringDefault(pick(item, {"indxKey", "indxName"}), "-");
      row["prefIndex"] = buyerToNum(pick(item, {"indxVal"}));
      row["highQualityPrefIndex"] = buyerToNum(pick(item, {"highQualityIndxValue"}));
      row["momChange"] = pick(item, {"indxValRate"});
      rows.push_back(std::move(row));
    }
  }
  sortByDesc(rows, "prefIndex");
  double total = 0, quality = 0;
  for (const MJ& row : rows) {
    total += row["prefIndex"].get<double>();
    quality += row["highQualityPrefIndex"].get<double>();
  }
  // A sum of 0 is replaced by 1 as the divisor, so rows that are all 0 get a share of 0 rather
  // than NaN, which JSON cannot hold.
  const double t = total == 0 ? 1 : total;
  const double h = quality == 0 ? 1 : quality;
  for (MJ& row : rows) {
    // Indexes 3 and 1 sum to 4 and give 75 and 25. Each share is rounded alone, so three equal
    // channels show 33.33 each and add up to 99.99.
    row["prefPct"] = buyerRound2((row["prefIndex"].get<double>() / t) * 100);
    row["highQualityPrefPct"] = buyerRound2((row["highQualityPrefIndex"].get<double>() / h) * 100);
  }
  MJ summary = MJ::object();
  // The sort above put the strongest channel first. This must be read before the rows are moved
  // into the block.
  summary["dominant_channel"] = rows.empty() ? std::string("-") : rows.front()["channel"].get<std::string>();
  summary["channel_count"] = static_cast<std::int64_t>(rows.size());
  MJ block = MJ::object();
  block["type"] = "channel";
  block["channels"] = toList(std::move(rows));
  block["summary"] = std::move(summary);
  return block;
}

// Brings two shapes to one list: an item that is itself a row, and an item whose keys are group
// names over lists of rows. Keys of a grouped item that hold no list are passed over, so {"x":1}
// adds nothing.
MJ buyerFlattenCrowdItems(const MJ& items) {
  MJ rows = MJ::array();
  if (!items.is_array()) return rows;
  for (const MJ& item : items) {
    if (!item.is_object()) continue;
    if (field(item, "idxValue") || field(item, "idxType")) {
      rows.push_back(item);
      continue;
    }
    // Sorted keys fix the order of the groups, age before gender however the reply wrote them.
    // That order later decides between rows with equal index values.
    for (const std::string& key : jsonstrict::SortedKeys(item)) {
      const MJ& group = item.at(key);
      if (!group.is_array()) continue;
      for (const MJ& element : group) {
        if (!element.is_object()) continue;
        MJ row = element;
        // The group's key becomes the row's dimension only when the row names none itself.
        if (!field(row, "idxType")) row["idxType"] = key;
        rows.push_back(std::move(row));
      }
    }
  }
  return rows;
}

MJ buyerExtractCrowd(const MJ& items) {
  struct Row {
    MJ row;
    // Kept beside the row because once the default is filled in, a missing name and a real "-"
    // look the same.
    bool cnNamed;
  };
  std::vector<Row> rows;
  for (const MJ& flat : buyerFlattenCrowdItems(items)) {
    const MJ cn = pick(flat, {"cateCnName"});
    MJ row = MJ::object();
    row["cateEnName"] = buyerStringDefault(pick(flat, {"cateEnName"}), "-");
    row["cateCnName"] = buyerStringDefault(cn, "-");
    row["dimension"] = buyerStringDefault(pick(flat, {"idxType", "indxType"}), "-");
    row["key"] = buyerStringDefault(pick(flat, {"idxKey", "indxKey"}), "-");
    row["indexValue"] = buyerToNum(pick(flat, {"idxValue", "indxVal"}));
    row["momChange"] = pick(flat, {"idxRate", "indxValRate"});
    rows.push_back({std::move(row), buyerTruthy(cn)});
  }
  // The same order as sortByDesc, written again because the rows are wrapped in Row here.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.row["indexValue"].get<double>() > b.row["indexValue"].get<double>();
  });
  // The set drops repeated dimensions and hands them out in sorted order, independent of the
  // ranking.
  std::set<std::string> dims;
  MJ top = MJ::array();
  MJ list = MJ::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    MJ& row = rows[i].row;
    dims.insert(row["dimension"].get<std::string>());
    if (i < 5) {
      // A crowd without a Chinese name is listed by its key. The values are copied here, ahead of
      // the move of the whole row into the list.
      top.push_back(MJ::object({{"name", rows[i].cnNamed ? row["cateCnName"] : row["key"]},
                                {"indexValue", row["indexValue"]}}));
    }
    list.push_back(std::move(row));
  }
  MJ summary = MJ::object();
  summary["dimensions"] = textList({dims.begin(), dims.end()});
  summary["top_crowds"] = std::move(top);
  MJ block = MJ::object();
  block["type"] = "crowd";
  block["crowds"] = std::move(list);
  block["summary"] = std::move(summary);
  return block;
}

// Takes only text that is more than blanks, so a numeric message or " " passes the turn to the
// next key. The text is returned untrimmed, and "" means none was found.
std::string buyerFirstTruthyString(const MJ& object, const MKeys& keys) {
  for (std::string_view key : keys) {
    const MJ* v = field(object, key);
    if (v && v->is_string() && !strutil::Blank(v->get_ref<const std::string&>())) return v->get<std::string>();
  }
  return {};
}

// The tests run from success to the status words to the code, and the first failure decides the
// reason. A reply that is not an object, or carries none of these fields, passes as ok.
BuyerStatus buyerValidateStatus(const MJ& value) {
  if (!value.is_object()) return {};
  const MKeys messageKeys = {"message", "errorMsg", "msg"};
  if (const MJ* success = field(value, "success"); success && !success->is_null()) {
    // The text "FALSE" in any case fails like the boolean. A numeric 0 does not, since its text is
    // "0".
    const bool failed = success->is_boolean() ? !success->get<bool>() : strutil::Lower(jsonstrict::plainTextForm(*success)) == "false";
    if (failed) {
      std::string message = buyerFirstTruthyString(value, messageKeys);
      return {false, "api_error: " + (message.empty() ? std::string("API returned success=false") : message)};
    }
  }
  for (std::string_view key : {"status", "invokeStatus"}) {
    const MJ* status = field(value, key);
    if (!status || !status->is_string()) continue;
    const std::string lower = strutil::Lower(status->get_ref<const std::string&>());
    if (lower == "fail" || lower == "error" || lower == "failed") {
      // The comparison ignores case, but the reason keeps the reply's spelling: "Failed" gives
      // status=Failed.
      return {false, "api_error: " + std::string(key) + "=" + status->get<std::string>()};
    }
  }
  if (const MJ* code = field(value, "code"); code && !code->is_null()) {
    const std::string text = jsonstrict::plainTextForm(*code);
    // These spellings are matched exactly, so "success" is not among them. An unlisted code fails
    // only together with a message: {"code":500} alone passes, and with message "boom" it gives
    // code=500, boom.
    if (text != "0" && text != "OK" && text != "ok" && text != "200" && text != "SUCCESS") {
      std::string message = buyerFirstTruthyString(value, messageKeys);
      if (!message.empty()) return {false, "api_error: code=" + text + ", " + message};
    }
  }
  return {};
}

std::string buyerRefusalWords(const BuyerStatus& status) {
  constexpr std::string_view kPrefix = "api_error: ";
  return status.reason.starts_with(kPrefix) ? status.reason.substr(kPrefix.size()) : status.reason;
}

// The first list found wins, even an empty one: {"data":[],"list":[3]} gives the empty list. The
// result is always an array, so callers can loop over it without a check.
MJ buyerUnwrapItems(const MJ& value) {
  if (value.is_array()) return value;
  if (!value.is_object()) return MJ::array();
  const MKeys inner = {"list", "items", "data", "records", "rankList", "products"};
  auto innerList = [&](const MJ& object) -> const MJ* {
    for (std::string_view key : inner) {
      if (const MJ* v = field(object, key); v && v->is_array()) return v;
    }
    return nullptr;
  };
  // The order is the priority. A key that leads to no list does not end the search:
  // {"data":{"x":1},"records":[4]} goes on to records and gives [4].
  for (std::string_view key :
       {"data", "list", "result", "items", "records", "rankList", "products", "model", "artifact"}) {
    const MJ* under = field(value, key);
    if (!under) continue;
    if (under->is_array()) return *under;
    if (!under->is_object()) continue;
    if (const MJ* found = innerList(*under)) return *found;
    // Lists directly under the wrapper are tried before these nested levels, and the descent stops
    // after two of them. For data, model, artifact, rankList the third innerList call finds the
    // list.
    for (std::string_view nest : {"model", "artifact"}) {
      const MJ* level2 = field(*under, nest);
      if (!level2 || !level2->is_object()) continue;
      if (const MJ* found = innerList(*level2)) return *found;
      for (std::string_view nest3 : {"model", "artifact"}) {
        const MJ* level3 = field(*level2, nest3);
        if (!level3 || !level3->is_object()) continue;
        if (const MJ* found = innerList(*level3)) return *found;
      }
    }
  }
  return MJ::array();
}

// An item with no fields, or with only null, "" and empty containers, is dropped, as are elements
// that are not objects.
MJ buyerNonemptyItems(const MJ* value) {
  MJ out = MJ::array();
  if (!value) return out;
  for (const MJ& item : buyerUnwrapItems(*value)) {
    if (!item.is_object()) continue;
    if (std::any_of(item.begin(), item.end(), [](const MJ& v) { return holdsValue(v); })) out.push_back(item);
  }
  return out;
}

// Only the start of the trimmed text is looked at, in any case, so markup further inside a reply
// does not count.
bool buyerIsHTMLOrEmpty(std::string_view text) {
  const std::string lower = strutil::Lower(strutil::TrimSpace(text));
  return lower.empty() || lower.starts_with("<!doctype") || lower.starts_with("<html");
}

// Going through an integer drops leading zeros and a plus sign: "00123" gives 123. An id that is
// no integer or exceeds 64 bits is returned as it came.
std::string buyerNormalizeID(std::string_view id) {
  if (auto v = strutil::ParseInt64(id)) return std::to_string(*v);
  return std::string(id);
}

// Only an id that came as a number is normalised. Text keeps its zeros, so "0123" stays as it is,
// and 1.5 falls through to its plain text.
std::string buyerIDString(const MJ& value) {
  if (jsonstrict::IsNumber(value) && !value.is_number_float()) {
    if (auto v = strutil::ParseInt64(jsonstrict::NumberText(value))) return std::to_string(*v);
  }
  return jsonstrict::plainTextForm(value);
}

}  // namespace sellbox::app::market
