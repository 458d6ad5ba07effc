// The preview put into a receipt and the agent-mode normalisation of stdout: texts become head and tail within
// the byte budget, structures a bounded sample with noise fields hidden and echoed success flags dropped, keys
// sorted. UTF-8 is never cut inside a character, and a changed member alone is copied.
#include "output/preview.hpp"
#include "output/field_index.hpp"
#include "errors/secrets.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "jsonstrict/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::output {

namespace {

using Value = jsonstrict::Value;

constexpr std::int64_t kDefaultPreviewBytes = 8192;
// The preview counts depth from 0 at the root, and an object or array reached at depth 4 is
// normally replaced by a small marker naming its type.
constexpr int kPreviewMaxDepth = 4;
// Stdout normalisation works on depths 0 to 5; anything deeper is passed through as it is, not
// shortened.
constexpr int kInlineMaxDepth = 5;
constexpr std::size_t kSampleItems = 3;
constexpr std::size_t kShownKeys = 20;
constexpr std::size_t kTextMemberBytes = 200;
constexpr std::size_t kRouteMatches = 5;

// ---- UTF-8 ----

// Width of the valid character starting at s[i], or 0 when s[i] does not
// start one.
std::size_t validRuneWidth(std::string_view s, std::size_t i) {
  const strutil::Rune r = strutil::DecodeRune(s, i);
  return r.valid ? r.size : 0;
}

// Width of the valid character ending at s.size(), else 1.
std::size_t lastRuneWidth(std::string_view s) {
  // A UTF-8 character has at most 4 bytes, so the search for its lead byte stops there. For a text
  // ending in C3 A9, w=1 sees a continuation byte and w=2 finds a lead byte of width 2, giving 2.
  for (std::size_t w = 1; w <= 4 && w <= s.size(); ++w) {
    std::size_t start = s.size() - w;
    unsigned char c = static_cast<unsigned char>(s[start]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    // The width must reach exactly to the end. In "a" followed by a stray A9, the lead found at
    // w=2 is "a" with width 1, so the stray byte is stepped over alone.
    return validRuneWidth(s, start) == w ? w : 1;
  }
  return 1;
}

// Longest head whose characters, counted by their UTF-8 size (an invalid
// byte as the 3 bytes of its replacement character), fit the budget.
std::string_view headWithin(std::string_view s, std::int64_t budget) {
  // A budget of 0 or less returns the whole text, so a caller that wants an empty head has to
  // handle 0 itself.
  if (budget <= 0 || budget >= static_cast<std::int64_t>(s.size())) return s;
  std::int64_t total = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t w = validRuneWidth(s, i);
    // An invalid byte costs 3 but advances by 1. With budget 4 and a longer text starting FF FF,
    // the first byte brings the total to 3, the second would make it 6, and the head is one byte.
    std::int64_t cost = w == 0 ? 3 : static_cast<std::int64_t>(w);
    if (total + cost > budget) break;
    total += cost;
    i += w == 0 ? 1 : w;
  }
  return s.substr(0, i);
}

// Mirror of headWithin: it walks back from the end one whole character at a time and stops before
// the character that would exceed the budget. A budget of 0 or less again returns everything.
std::string_view tailWithin(std::string_view s, std::int64_t budget) {
  if (budget <= 0 || budget >= static_cast<std::int64_t>(s.size())) return s;
  std::size_t start = s.size();
  std::int64_t total = 0;
  while (start > 0) {
    std::size_t w = lastRuneWidth(s.substr(0, start));
    if (total + static_cast<std::int64_t>(w) > budget) break;
    total += static_cast<std::int64_t>(w);
    start -= w;
  }
  return s.substr(start);
}

// ---- value helpers ----

bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return s.find(p) != std::string_view::npos; });
}

// Comparison is exact and case-sensitive, which is why the key lists below name spellings such as
// "traceID" and "traceId" separately.
bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Null, an empty container and a string of only white space count as empty; false and 0 do not,
// because they carry information.
bool isEmptyPreviewValue(const Value& v) {
  if (v.is_null()) return true;
  if (v.is_object() || v.is_array()) return v.empty();
  if (v.is_string()) return strutil::TrimSpace(v.get_ref<const std::string&>()).empty();
  return false;
}

// Numbers kept as exact decimal text are deliberately not success codes.
bool isSuccessCode(const Value& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 0 || v.get<std::uint64_t>() == 200;
    return v.get<std::int64_t>() == 0 || v.get<std::int64_t>() == 200;
  }
  if (v.is_number_float()) return v.get<double>() == 0 || v.get<double>() == 200;
  if (v.is_string()) {
    std::string_view t = strutil::TrimSpace(v.get_ref<const std::string&>());
    // A blank code counts as success just like "0", "200" and "ok" in whatever case. A null code
    // does not, so it stays visible.
    return t.empty() || t == "0" || t == "200" || strutil::Lower(t) == "ok";
  }
  return false;
}

bool alwaysHidden(std::string_view key) {
  return oneOf(key, {"traceID", "traceId", "tenantId", "chatLink", "dateline", "auditLog", "auditInfo", "creatorId",
                     "gmtCreate", "businessID", "businessId", "modifierId", "requestKey", "rpcTraceId", "gmtModified",
                     "mcpMessageId", "buyerCookieId", "hawksightTraceId"});
}

bool hiddenWhenEmpty(std::string_view key) {
  return oneOf(key, {"key", "msg", "message", "innerMsg", "errorMsg", "errorMessage", "errorDTO", "errorDto",
                     "errorDTOList", "errorDtoList", "analyseTraceId"});
}

// For the receipt preview a success code is dropped on its own merits; the stdout variant below
// asks for more before it drops one.
bool shouldHidePreviewField(std::string_view key, const Value& v) {
  if (alwaysHidden(key)) return true;
  if (hiddenWhenEmpty(key) && isEmptyPreviewValue(v)) return true;
  return key == "code" && isSuccessCode(v);
}

// Stricter about "code" than the preview: it goes only when the same object also has a message or
// error member. {"code":200,"data":1} keeps its code, while {"code":200,"msg":""} loses both
// members.
bool shouldHideInlineAgentStdoutField(std::string_view key, const Value& v, const Value& map) {
  if (alwaysHidden(key)) return true;
  if (hiddenWhenEmpty(key) && isEmptyPreviewValue(v)) return true;
  if (key != "code" || !isSuccessCode(v)) return false;
  for (std::string_view k : {"msg", "message", "errorMsg", "errorMessage", "errorDTO", "errorDto", "errorDTOList",
                             "errorDtoList"}) {
    // Presence alone decides, so a null or empty message member, itself hidden from the output,
    // still lets the success code go.
    if (map.contains(std::string(k))) return true;
  }
  return false;
}

// Strings come out without JSON quotes, so values of different types can compare equal: the string
// "true" and the boolean true give the same text.
std::string defaultText(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (jsonstrict::IsNumber(v)) return jsonstrict::NumberText(v);
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return jsonstrict::Encode(v);
}

// The first name of a pair is the one dropped and the second is kept: "subject" disappears when it
// has the same text as "prodName". If either is missing or null, both stay.
bool isDuplicatePreviewField(std::string_view key, const Value& map) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPairs{{
      {"subject", "prodName"}, {"fullName", "firstName"}, {"timestamp", "sendTime"}}};
  for (const auto& [field, original] : kPairs) {
    if (key != field) continue;
    auto a = map.find(std::string(field));
    auto b = map.find(std::string(original));
    if (a == map.end() || b == map.end() || a->is_null() || b->is_null()) return false;
    return defaultText(*a) == defaultText(*b);
  }
  return false;
}

// Recognises a localised-text object and reduces it to its default text, returned untrimmed.
// {"defaultText":"Red","empty":false} gives "Red"; {"defaultText":"Red"} alone has no marker key
// and remains an ordinary object.
std::optional<std::string> localeTextValue(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto text = v.find("defaultText");
  if (text == v.end() || !text->is_string() || strutil::TrimSpace(text->get_ref<const std::string&>()).empty()) {
    return std::nullopt;
  }
  // The marker's value is not examined; its presence is what separates such an object from one
  // that merely has a "defaultText" member.
  for (const char* k : {"allLocales", "defaultLocale", "empty", "notEmpty", "present"}) {
    if (v.contains(k)) return text->get<std::string>();
  }
  return std::nullopt;
}

// Lowercases and drops everything but ASCII letters and digits, so "order_Count" and "orderCount"
// both become "ordercount" and one list entry covers the naming styles.
std::string compactKey(std::string_view key) {
  std::string out;
  for (char c : strutil::Lower(key)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

// Veto over the metric test, which matches substrings and is broad: "orderNo" contains "order" but
// is an identifier whose text must stay exact.
bool isNumericStringPreviewDenyKey(std::string_view key) {
  if (key.empty()) return true;
  std::string ck = compactKey(key);
  if (oneOf(ck, {"id", "no", "sku", "spu", "code", "zelid", "phone", "taskid", "userid", "mobile", "number",
                 "offerid", "traceid", "version", "memberid", "messageid", "productid", "requestid", "businessid",
                 "conversationid"})) {
    return true;
  }
  // These suffixes are tested on the original spelling. Lowercasing first would make "amountPaid"
  // end in "id" and wrongly block a metric; separators take the place of the capital in the
  // lowercase checks below.
  if (key.ends_with("Id") || key.ends_with("ID") || key.ends_with("No") || key.ends_with("NO")) return true;
  std::string lk = strutil::Lower(key);
  if (lk.ends_with("_id") || lk.ends_with("-id") || lk.ends_with("_no") || lk.ends_with("-no")) return true;
  return containsAny(lk, {"date", "time", "timestamp", "url", "link"});
}

// Looks for the words anywhere in the compacted key, so "totalPrice" and "click_rate" qualify.
// Callers must combine it with the deny test above.
bool isNumericStringPreviewMetricKey(std::string_view key) {
  return containsAny(compactKey(key),
                     {"count", "cnt", "rate", "ratio", "avg", "average", "pv", "uv", "click", "visitor", "amount",
                      "price", "score", "value", "percent", "crc", "order", "gmv", "imp", "imps", "impression",
                      "exposure", "feedback", "view", "views", "inquiry", "inquiries", "total", "quantity", "qty",
                      "stock", "sale", "sales", "payment", "revenue"});
}

// The integer part of "-?(0|[1-9]\d*)\.0+", else nullopt.
std::optional<std::string> zeroFractionInteger(std::string_view s) {
  // "12.00" gives "12" and "-3.0" gives "-3". "12", "12.", "12.5" and "007.0" give nullopt, so
  // text that would lose digits or has leading zeros is left alone.
  std::size_t i = 0;
  bool negative = !s.empty() && s[0] == '-';
  if (negative) ++i;
  std::size_t digitsStart = i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (i < s.size() && s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return std::nullopt;
  }
  std::size_t digitsEnd = i;
  if (i >= s.size() || s[i] != '.') return std::nullopt;
  ++i;
  if (i >= s.size()) return std::nullopt;
  for (; i < s.size(); ++i) {
    if (s[i] != '0') return std::nullopt;
  }
  std::string digits(s.substr(digitsStart, digitsEnd - digitsStart));
  if (digits == "0") return digits;  // no "-0"
  return negative ? "-" + digits : digits;
}

// As withoutEchoedSuccess: `v` unless the text becomes a number in `scratch`.
const Value& compactNumericStringForPreview(std::string_view key, const Value& v, Value& scratch) {
  // A key has to pass the metric test and escape the deny test. "12.00" under "price" becomes
  // "12", still stored as a JSON string; under "priceId" it stays "12.00".
  if (!v.is_string() || !isNumericStringPreviewMetricKey(key) || isNumericStringPreviewDenyKey(key)) return v;
  if (auto integer = zeroFractionInteger(v.get_ref<const std::string&>())) {
    scratch = *integer;
    return scratch;
  }
  return v;
}

// A map whose members come out in ascending key order whatever the writer.
Value sortedObject(std::map<std::string, Value>&& members) {
  Value out = Value::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}

// A "data" map repeating its parent's boolean "success" loses the copy.
// The member itself, or `scratch` holding it without the echoed flag: only a
// changed member is copied, so a large list is never duplicated per level.
const Value& withoutEchoedSuccess(std::string_view key, const Value& value, const Value& parent, Value& scratch) {
  // Both flags must be booleans and equal. {"success":true,"data":{"success":true,"n":7}} reduces
  // data to {"n":7}; a differing inner flag is a separate result and stays.
  if (key != "data" || !value.is_object()) return value;
  auto inner = value.find("success");
  auto outer = parent.find("success");
  if (inner == value.end() || outer == parent.end() || !inner->is_boolean() || !outer->is_boolean() ||
      inner->get<bool>() != outer->get<bool>()) {
    return value;
  }
  scratch = value;
  scratch.erase("success");
  return scratch;
}

// Declared ahead because the route and map helpers call it for their members while it calls them
// in turn.
Value agentPreviewValue(const Value& v, int depth);

// Detects command search results by shape and gives them a dedicated layout. Returning nullopt
// sends the value to the general preview, so nothing is lost when the shape does not fit.
std::optional<Value> routeSearchPreview(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto matches = v.find("matches");
  if (matches == v.end() || !matches->is_array() || matches->empty()) return std::nullopt;
  // Only the matches that will be shown are checked. With 12 matches the first 5 are validated and
  // copied; an odd entry further on does not reject the layout.
  std::size_t n = std::min(matches->size(), kRouteMatches);
  Value reduced = Value::array();
  for (std::size_t i = 0; i < n; ++i) {
    const Value& match = (*matches)[i];
    if (!match.is_object()) return std::nullopt;
    bool named = false;
    for (const char* k : {"path", "command"}) {
      auto it = match.find(k);
      if (it != match.end() && !it->is_null() && !strutil::TrimSpace(defaultText(*it)).empty()) named = true;
    }
    // One entry without a non-blank "path" or "command" rejects the whole layout, since its
    // summary tells the reader to pick a command from the matches.
    if (!named) return std::nullopt;
    std::map<std::string, Value> kept;
    for (const char* k : {"path", "command", "description", "required_params"}) {
      auto it = match.find(k);
      // Blank members are left out and the rest go through the general preview, so long
      // descriptions and nested parameters are shortened too.
      if (it != match.end() && !isEmptyPreviewValue(*it)) kept[k] = agentPreviewValue(*it, 1);
    }
    reduced.push_back(sortedObject(std::move(kept)));
  }
  // "query" and "count" are copied from the source, with null standing for an absent one. "count"
  // is therefore the source's figure and not the number of matches kept here.
  auto field = [&](const char* k) {
    auto it = v.find(k);
    return it == v.end() ? Value(nullptr) : *it;
  };
  std::map<std::string, Value> out;
  out["type"] = "route_search_results";
  out["summary"] =
      "This is a command/tool search result. Pick a concrete command path from matches, then call that command "
      "with required params.";
  out["query"] = field("query");
  out["count"] = field("count");
  out["matches"] = std::move(reduced);
  return sortedObject(std::move(out));
}

Value agentPreviewMap(const Value& m, int depth) {
  std::map<std::string, Value> out;
  // Lifts the product summary out of its deep nesting, where the depth limit could hide it. Each
  // lookup tolerates a missing or differently typed member and then leaves the structure to the
  // normal loop.
  if (auto desc = m.find("structuredDescDTO"); desc != m.end() && desc->is_object()) {
    if (auto summary = desc->find("productSummary"); summary != desc->end() && summary->is_object()) {
      if (auto text = summary->find("text"); text != summary->end()) {
        if (auto t = localeTextValue(*text)) out["product_summary_text"] = *t;
      }
    }
  }
  std::size_t taken = 0;
  // Sorted keys make the choice of shown members repeatable: which ones survive the limit does not
  // depend on the order in the input.
  for (const std::string& key : jsonstrict::SortedKeys(m)) {
    const Value& value = m.at(key);
    if (shouldHidePreviewField(key, value) || isDuplicatePreviewField(key, m)) continue;
    // The summary already stands for this structure. Skipping it before the counter moves leaves
    // its slot to another member.
    if (key == "structuredDescDTO" && out.contains("product_summary_text")) continue;
    // Checked after the filters, so hidden fields use up no slots. With 25 members and none
    // filtered out, 20 are shown and "_truncated_keys" is 5.
    if (taken == kShownKeys) {
      out["_truncated_keys"] = static_cast<std::int64_t>(m.size() - kShownKeys);
      break;
    }
    ++taken;
    if (auto text = localeTextValue(value)) {
      // The suffix tells the reader that a localised object was reduced to text: "subject" becomes
      // "subject_text", while "text" keeps its name.
      out[key == "title" ? "title_text" : key == "text" ? "text" : key + "_text"] = *text;
      continue;
    }
    // Storage for the helpers' changed copies. They return references that may point here, so both
    // must live until the recursive call has finished. One helper alters only objects and the
    // other only strings, so at most one copy is made.
    Value stripped, numeric;
    out[key] = agentPreviewValue(
        compactNumericStringForPreview(key, withoutEchoedSuccess(key, value, m, stripped), numeric), depth + 1);
  }
  return sortedObject(std::move(out));
}

// The order of tests matters: route results and localised texts are recognised before the depth
// check, so they are still rendered at depth 4 where an ordinary object becomes a marker.
Value agentPreviewValue(const Value& v, int depth) {
  if (auto route = routeSearchPreview(v)) return *route;
  if (auto text = localeTextValue(v)) return *text;
  if (v.is_null()) return v;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.size() <= kTextMemberBytes) return v;
    // Masked before the cut, which could otherwise keep part of a held secret.
    const std::string masked = errors::MaskRegisteredSecrets(s);
    // Masking can change the length, so the limit is tested again; a text that now fits is
    // returned without the truncation suffix.
    if (masked.size() <= kTextMemberBytes) return masked;
    return masked.substr(0, kTextMemberBytes) + "...(truncated)";
  }
  // Scalars pass at any depth; only containers are replaced. Both the array and the map branch add
  // 1 per level, which bounds how far ordinary nesting is followed.
  if ((v.is_array() || v.is_object()) && depth >= kPreviewMaxDepth) {
    return sortedObject({{"truncated", true}, {"type", FieldTypeName(v)}});
  }
  if (v.is_array()) {
    std::map<std::string, Value> out;
    out["type"] = ArrayTypeName(v);
    out["count"] = static_cast<std::int64_t>(v.size());
    // Present only when elements were left out. An array of 10 gives count 10, a sample of 3 and
    // truncated_items 7.
    if (v.size() > kSampleItems) out["truncated_items"] = static_cast<std::int64_t>(v.size() - kSampleItems);
    Value sample = Value::array();
    for (std::size_t i = 0; i < std::min(v.size(), kSampleItems); ++i) sample.push_back(agentPreviewValue(v[i], depth + 1));
    out["sample"] = std::move(sample);
    return sortedObject(std::move(out));
  }
  if (v.is_object()) return agentPreviewMap(v, depth);
  return v;
}

// This encoding decides whether a preview fits, so the oversized path must measure with the same
// escaping option or the two sizes would not be comparable.
std::string compactJSON(const Value& v) { return jsonstrict::Encode(v, {.escape_html = true}); }

Value buildTextPreview(std::string_view s, std::int64_t budget) {
  std::map<std::string, Value> out;
  auto bytes = static_cast<std::int64_t>(s.size());
  out["type"] = "text";
  // Counts newlines plus one: "a\nb" has 2 lines, and so does "a\n", while an empty text has 1.
  out["line_count"] = static_cast<std::int64_t>(std::count(s.begin(), s.end(), '\n') + 1);
  out["char_count"] = static_cast<std::int64_t>(strutil::RuneCount(s));
  out["byte_count"] = bytes;
  if (budget < bytes) {
    // Head and tail share the budget equally. For 10000 ASCII bytes and a budget of 8192, each
    // gets 4096 and omitted_bytes is 1808.
    std::int64_t half = std::max<std::int64_t>(budget / 2, 512);
    std::string_view head = headWithin(s, half);
    std::string_view tail = tailWithin(s, half);
    out["truncated"] = true;
    out["head"] = std::string(head);
    out["tail"] = std::string(tail);
    out["omitted_bytes"] = bytes - static_cast<std::int64_t>(head.size() + tail.size());
  } else {
    out["truncated"] = false;
    out["content"] = std::string(s);
  }
  return sortedObject(std::move(out));
}

// Last resort when the structural preview is itself too large. `j` is that encoded preview, so
// head, byte_count and omitted_bytes describe it and not the source value; only the type comes
// from `v`.
Value buildOversizedStructuralPreview(const Value& v, const std::string& j, std::int64_t budget) {
  if (budget < 1) budget = kDefaultPreviewBytes;
  auto total = static_cast<std::int64_t>(j.size());
  // Leaves 256 bytes for the other members. A small budget cannot spare that: 300 would leave 44,
  // so half of it, 150, is tried instead.
  std::int64_t h = budget - 256;
  if (h < 128) h = budget / 2;
  h = std::max<std::int64_t>(h, 0);
  for (;;) {
    // A head budget of 0 means no head here, not the whole text.
    std::string_view head = h > 0 ? headWithin(j, h) : std::string_view();
    Value preview = sortedObject({{"type", FieldTypeName(v)},
                                  {"truncated", true},
                                  {"byte_count", total},
                                  {"head", std::string(head)},
                                  {"omitted_bytes", total - static_cast<std::int64_t>(head.size())},
                                  {"summary", "preview truncated because the compact structural preview is still large"}});
    // The head is JSON text placed inside a JSON string, so its quotes are escaped again and the
    // encoded size can exceed the estimate. It has to be measured.
    auto encoded = static_cast<std::int64_t>(jsonstrict::EncodedSize(preview, {.escape_html = true}));
    if (encoded <= budget || h == 0) return preview;
    // Shrinks the head by the overshoot. With budget 8192, head 7936 and encoded size 9000, the
    // next head is 7128. The overshoot is positive here, so h falls each round and the loop ends,
    // at the latest with 0, when the result is returned even if over budget.
    h = std::max<std::int64_t>(0, budget + h - encoded);
  }
}

}  // namespace

Value BuildPreview(const Value& value, std::int64_t budgetBytes) {
  std::int64_t budget = budgetBytes > 0 ? budgetBytes : kDefaultPreviewBytes;
  if (value.is_string()) return buildTextPreview(value.get_ref<const std::string&>(), budget);
  if (value.is_object()) {
    auto success = value.find("success");
    auto data = value.find("data");
    // A successful envelope around a plain string is previewed as that string, giving the text the
    // full head and tail budget instead of the short limit for text members.
    if (success != value.end() && success->is_boolean() && success->get<bool>() && data != value.end() &&
        data->is_string()) {
      return buildTextPreview(data->get_ref<const std::string&>(), budget);
    }
  }
  // Reduce first, then measure: the budget applies to the encoded preview, so a huge value whose
  // sample is small still gets the structural form.
  Value preview = agentPreviewValue(value, 0);
  std::string encoded = compactJSON(preview);
  if (static_cast<std::int64_t>(encoded.size()) <= budget) return preview;
  return buildOversizedStructuralPreview(value, encoded, budget);
}

// Unlike the preview, this keeps all array elements and full strings. It removes only hidden,
// duplicate and echoed fields and sorts keys.
Value normalizeAgentStdoutValue(const Value& value, int depth) {
  // The cut-off returns the value whole, so below it noise fields and the original key order
  // remain. Arrays use up a level just as objects do.
  if (depth > kInlineMaxDepth || value.is_null()) return value;
  if (value.is_object()) {
    std::map<std::string, Value> out;
    for (const std::string& key : jsonstrict::SortedKeys(value)) {
      const Value& member = value.at(key);
      if (shouldHideInlineAgentStdoutField(key, member, value) || isDuplicatePreviewField(key, value)) continue;
      Value stripped;
      // `stripped` may back the argument, but the result is returned by value, so it can go out of
      // scope at the end of each pass.
      out[key] = normalizeAgentStdoutValue(withoutEchoedSuccess(key, member, value, stripped), depth + 1);
    }
    return sortedObject(std::move(out));
  }
  if (value.is_array()) {
    Value out = Value::array();
    // Elements are processed one by one in their original order, and null elements stay, so
    // positions in the array keep their meaning.
    for (const Value& element : value) out.push_back(normalizeAgentStdoutValue(element, depth + 1));
    return out;
  }
  return value;
}

Value NormalizeAgentStdout(const Value& value) { return normalizeAgentStdoutValue(value, 0); }

}  // namespace sellbox::output
