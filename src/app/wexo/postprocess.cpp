// Post-processing of the product finder's answers: the tool envelope unwrapped (its error or isError text becomes the
// error), product items extracted and normalised to one record shape, dimension tags filtered by crowd type, and the
// products picked for comparison. Values are read as the finder reads them: lenient numbers, ids as text, truthiness.
#include "app/wexo/postprocess.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "jsonstrict/values.hpp"
#include "app/wexo/settings.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::wexo {
namespace {

// One shared null, so findWexoGet can return a reference even when it has no stored value to refer
// to.
const Value& nullValue() {
  static const Value kNull;
  return kNull;
}

// Used when an envelope signals failure but gives no usable text, so a caller does not receive an
// error with an empty message.
constexpr std::string_view kEnvelopeFailure = "MCP 工具调用失败";

// An exponent counts too, so "1e5" is treated as a float text and "15" as an integer text.
bool hasDot(std::string_view text) { return text.find_first_of(".eE") != std::string_view::npos; }

// Float syntax as the finder reads it: an optional sign, then what
// from_chars takes (decimal or exponent form, inf, nan).
std::optional<double> parseFloat(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The sign is taken off here because from_chars does not accept a leading '+'. A second sign is
  // then refused, since from_chars would accept the '-' of "+-5" by itself.
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  }
  double out = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
  // The whole text must be consumed: "12abc" stops at 'a' and yields nothing rather than 12.
  if (ptr != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    out = std::numeric_limits<double>::infinity();  // 1e400 reads as +Inf
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -out : out;
}

// Accepts whole decimal integers within the 64-bit signed range. "12.0", "1e3" and an overflowing
// text give nullopt, which findWexoIntOf uses as the signal to try the float reading for number
// literals.
std::optional<std::int64_t> parseInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

// Drops the fraction towards zero, so 12.9 gives 12 and -12.9 gives -12. The range is tested
// before the cast because casting a double that does not fit is undefined. The upper test is >=
// 2^63 since the largest int64 has no exact double.
std::optional<std::int64_t> truncToInt(double d) {
  d = std::trunc(d);
  if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::string fixedShortest(double d) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return findWexoFloatRepr(d);
  return std::string(buf, r.ptr);
}

// Keys under which a product list may sit. Their order is the search priority in
// findWexoExtractProductItems, so reordering them can change which list is returned.
const std::vector<std::string_view>& containerKeys() {
  static const std::vector<std::string_view> keys = {"data", "items", "products", "similar_products"};
  return keys;
}

// Copies the object elements in order and silently skips the others, so callers may treat each
// returned item as an object.
std::vector<Value> mapElements(const Value& list) {
  std::vector<Value> out;
  for (const Value& e : list) {
    if (e.is_object()) out.push_back(e);
  }
  return out;
}

// Spelled out as a table because the word breaks around digits follow no single rule:
// "isOldPrice60" becomes "is_old_price_60" while "lgt3m24hAvg" becomes "lgt_3m_24h_avg". The
// right-hand names must equal the tags in findWexoDimensionOrder, or the crowd filter will not
// recognise them.
const std::map<std::string, std::string, std::less<>>& snakeCaseTable() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"rfdQualityRate", "rfd_quality_rate"},
      {"isOfficialInspect", "is_official_inspect"},
      {"certName", "cert_name"},
      {"noIpComplaint", "no_ip_complaint"},
      {"coreDecisionAttr", "core_decision_attr"},
      {"isYxpzbf", "is_yxpzbf"},
      {"isOldPrice60", "is_old_price_60"},
      {"isPriceStable30d", "is_price_stable_30d"},
      {"isPostFeeGood", "is_post_fee_good"},
      {"lgt3m24hAvg", "lgt_3m_24h_avg"},
      {"isHasInventory", "is_has_inventory"},
      {"invoiceContent", "invoice_content"},
      {"isLateShipCompensate", "is_late_ship_compensate"},
      {"rebuyCnt30d", "rebuy_cnt_30d"},
      {"payOrdCnt30d", "pay_ord_cnt_30d"},
      {"favorCnt30d", "favor_cnt_30d"},
      {"cartCnt30d", "cart_cnt_30d"},
      {"chatCnt30d", "chat_cnt_30d"},
      {"puhuoCnt30d", "puhuo_cnt_30d"},
      {"favorUv7d", "favor_uv_7d"},
      {"cartUv7d", "cart_uv_7d"},
      {"chatUv7d", "chat_uv_7d"},
      {"puhuoUv7d", "puhuo_uv_7d"},
      {"payOrdByr7d", "pay_ord_byr_7d"},
      {"polingDates", "poling_dates"},
      {"payOrdByr30d", "pay_ord_byr_30d"},
      {"isOfficialPartner", "is_official_partner"},
      {"isFactoryVerified", "is_factory_verified"},
      {"shopYearCount", "shop_year_count"},
      {"customerScale", "customer_scale"},
      {"repeatedRate", "repeated_rate"},
      {"slrNewItemCnt180d", "slr_new_item_cnt_180d"},
  };
  return table;
}

// The raw value of `key` when present and not null, else that of `fallback`.
Value presentOr(const Value& item, std::string_view key, std::string_view fallback) {
  // Null decides here, not truthiness, so a real zero survives: {"price": 0, "currentPrice": 5}
  // gives 0, where findWexoFirstTruthy would move on to 5.
  const Value& v = findWexoGet(item, key);
  if (!v.is_null()) return v;
  return findWexoGet(item, fallback);
}

std::string textOfFirstTruthy(const Value& item, std::initializer_list<std::string_view> keys) {
  // Null means that none of the keys held a truthy value. It is turned into "" here because
  // findWexoPyStr would write it as "None".
  Value v = findWexoFirstTruthy(item, keys);
  return v.is_null() ? std::string() : findWexoPyStr(v);
}

}  // namespace

std::expected<Value, errors::Error> findWexoParseJSON(std::string_view text) {
  jsonstrict::DecodeOptions options;
  // Exact mode is why the readers below test jsonstrict::IsNumberLiteral: a number may arrive as
  // its source text in a binary-typed value, not as a native integer or double.
  options.numbers = jsonstrict::NumberMode::Exact;
  auto decoded = jsonstrict::Decode(text, options);
  if (decoded) return std::move(*decoded);
  // Two kinds of leftover input share one message; other failures pass on the decoder's own text.
  switch (decoded.error().kind) {
    case jsonstrict::DecodeErrorKind::Trailing:
    case jsonstrict::DecodeErrorKind::MultipleValues:
      return std::unexpected(errors::New("extra data after JSON value"));
    default:
      return std::unexpected(errors::New(decoded.error().message));
  }
}

std::string findWexoMarshalJSON(const Value& value) {
  jsonstrict::EncodeOptions options;
  options.escape_html = true;
  return jsonstrict::Encode(value, options);
}

// Null, false, numeric zero, "" and empty containers are false. Text is judged by length alone, so
// the strings "0" and "false" are true.
bool findWexoTruthy(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return false;
    case Value::value_t::boolean:
      return value.get<bool>();
    case Value::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Value::value_t::number_float:
      return value.get<double>() != 0;
    case Value::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Value::value_t::object:
    case Value::value_t::array:
      return !value.empty();
    case Value::value_t::binary:
      // A number literal is stored as binary, so it must be converted before the test: 0 and 0.0
      // are both false. Binary data that is not a number counts as true.
      if (jsonstrict::IsNumberLiteral(value)) {
        auto f = parseFloat(jsonstrict::NumberText(value));
        return f && *f != 0;
      }
      return true;
    default:
      return true;
  }
}

// Appends ".0" to a finite value whose text shows neither point nor exponent, so a float stays
// distinguishable from an integer. Infinity and NaN keep their text unchanged.
std::string findWexoFloatRepr(double value) {
  std::string text = jsonstrict::defaultTextForm(Value(value));
  if (std::isfinite(value) && !hasDot(text)) text += ".0";
  return text;
}

std::string findWexoPyStr(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "None";
    case Value::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Value::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Value::value_t::number_float:
      return findWexoFloatRepr(value.get<double>());
    case Value::value_t::string:
      return value.get<std::string>();
    case Value::value_t::object:
    case Value::value_t::array:
      return findWexoMarshalJSON(value);
    case Value::value_t::binary:
      if (jsonstrict::IsNumberLiteral(value)) {
        std::string text = jsonstrict::NumberText(value);
        // Only texts with a point or exponent go through double. An integer text is returned as
        // written, so an id longer than 64 bits keeps all its digits.
        if (hasDot(text)) {
          if (auto f = parseFloat(text)) return findWexoFloatRepr(*f);
        }
        return text;
      }
      return jsonstrict::defaultTextForm(value);
    default:
      return jsonstrict::defaultTextForm(value);
  }
}

// The second member tells whether a number could be read, which separates a real 0 from a failure.
// Strings are trimmed first; null, booleans and containers give {0.0, false}.
std::pair<double, bool> findWexoFloatOf(const Value& value) {
  if (value.is_string()) {
    auto f = parseFloat(strutil::TrimView(value.get_ref<const std::string&>()));
    return f ? std::pair{*f, true} : std::pair{0.0, false};
  }
  if (jsonstrict::IsNumberLiteral(value)) {
    auto f = parseFloat(jsonstrict::NumberText(value));
    return f ? std::pair{*f, true} : std::pair{0.0, false};
  }
  if (value.is_number_integer() || value.is_number_unsigned() || value.is_number_float()) {
    return {value.get<double>(), true};
  }
  return {0.0, false};
}

// As findWexoFloatOf, the flag marks success. Strings must hold a plain integer, so the string
// "12.5" fails, while the number 12.5 is truncated to 12.
std::pair<std::int64_t, bool> findWexoIntOf(const Value& value) {
  if (value.is_string()) {
    auto i = parseInt(strutil::TrimView(value.get_ref<const std::string&>()));
    return i ? std::pair{*i, true} : std::pair{std::int64_t{0}, false};
  }
  if (jsonstrict::IsNumberLiteral(value)) {
    std::string text = jsonstrict::NumberText(value);
    // The integer reading comes first because a double cannot hold every integer above 2^53. Only
    // texts such as 12.5 or 1e3 fall through to the float path, giving 12 and 1000.
    if (auto i = parseInt(text)) return {*i, true};
    if (auto f = parseFloat(text)) {
      if (auto t = truncToInt(*f)) return {*t, true};
    }
    return {0, false};
  }
  if (value.is_number_integer()) return {value.get<std::int64_t>(), true};
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // Values above the int64 maximum are reported as unreadable; a plain cast would turn them
    // negative.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {0, false};
    return {static_cast<std::int64_t>(u), true};
  }
  if (value.is_number_float()) {
    if (auto t = truncToInt(value.get<double>())) return {*t, true};
  }
  return {0, false};
}

// Differs from findWexoPyStr in two ways that matter for ids: null becomes "" instead of "None",
// and a whole float loses its fraction, so 12345.0 gives "12345" instead of "12345.0". Strings are
// kept as they are, untrimmed.
std::string findWexoIDStr(const Value& value) {
  if (value.is_null()) return "";
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) return findWexoPyStr(value);
    return fixedShortest(d);
  }
  if (jsonstrict::IsNumberLiteral(value)) {
    std::string text = jsonstrict::NumberText(value);
    if (hasDot(text)) {
      auto f = parseFloat(text);
      // Only a whole, finite value is rewritten: the literal 1.0e5 becomes "100000", while 12.5
      // keeps its source text.
      if (f && std::isfinite(*f) && std::trunc(*f) == *f) return fixedShortest(*f);
    }
    return text;
  }
  return findWexoPyStr(value);
}

// The result refers into the given map or to the shared null, so the map must outlive it and must
// not be changed while it is in use. A missing key and a stored null look the same here;
// findWexoHas tells them apart.
const Value& findWexoGet(const Value& map, std::string_view key) {
  if (!map.is_object()) return nullValue();
  auto it = map.find(key);
  return it == map.end() ? nullValue() : *it;
}

bool findWexoHas(const Value& map, std::string_view key) { return map.is_object() && map.contains(key); }

// Returns a copy of the first truthy value in the order of the keys, or null. Zero, "" and empty
// containers are passed over, so fields where zero carries meaning go through presentOr instead.
Value findWexoFirstTruthy(const Value& map, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Value& v = findWexoGet(map, key);
    if (findWexoTruthy(v)) return v;
  }
  return nullptr;
}

// Works on the display text, so the boolean true ("True"), the integer 1, "y" and " Y " all match.
// The float 1.0 does not, as its text is "1.0".
bool findWexoYFlag(const Value& value) {
  const std::string text = strutil::Upper(strutil::Trim(findWexoPyStr(value)));
  return text == "Y" || text == "TRUE" || text == "1";
}

// Collects the "value" texts of a list whose elements are objects or JSON strings holding objects.
// Elements that do not parse, are not objects or have a falsy value are skipped without an error,
// so the output may be shorter than the input and positions do not correspond.
std::vector<std::string> findWexoParseItems(const Value& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Value& element : value) {
    Value e = element;
    if (e.is_string()) {
      auto parsed = findWexoParseJSON(e.get<std::string>());
      if (!parsed) continue;
      e = std::move(*parsed);
    }
    if (!e.is_object()) continue;
    const Value& v = findWexoGet(e, "value");
    if (findWexoTruthy(v)) out.push_back(findWexoPyStr(v));
  }
  return out;
}

// Decodes one layer of JSON text and hands back the original value when it is not a string, is
// blank or does not parse. Callers therefore check the resulting type rather than an error. Text
// such as "123" comes back as a number.
Value findWexoLoadsIfJSON(const Value& value) {
  if (!value.is_string()) return value;
  const std::string& text = value.get_ref<const std::string&>();
  if (strutil::Blank(text)) return value;
  auto parsed = findWexoParseJSON(text);
  return parsed ? std::move(*parsed) : value;
}

// Peels one call's layers in a fixed order: JSON text, error, result, isError, content. For
// example {"result": {"content": [{"text": "{\"data\": []}"}]}} loses "result", then its first
// text is unwrapped by a recursive call that decodes it to {"data": []}. Each recursion works on a
// value nested inside the previous one, so it ends.
std::expected<Value, errors::Error> findWexoUnwrap(const Value& input) {
  Value current = findWexoLoadsIfJSON(input);
  if (current.is_object()) {
    const Value& error = findWexoGet(current, "error");
    // Tested before "result", so a truthy error wins when both are present. A null or empty error
    // does not count as a failure.
    if (findWexoTruthy(error)) {
      std::string text;
      if (error.is_object()) {
        // A missing message leaves the text empty and so leads to the fallback; without the null
        // check the message would read "None".
        const Value& message = findWexoGet(error, "message");
        if (!message.is_null()) text = findWexoPyStr(message);
      } else {
        text = findWexoPyStr(error);
      }
      if (text.empty()) text = kEnvelopeFailure;
      return std::unexpected(errors::New(text));
    }
    if (current.contains("result")) {
      // The child is taken out into its own value first, because replacing the parent destroys the
      // object the child lives in.
      Value inner = current["result"];
      current = std::move(inner);
    }
  }
  if (!current.is_object()) return current;
  const Value& content = findWexoGet(current, "content");
  // The empty test must precede front(), which is undefined on an empty array.
  const bool firstIsMap = content.is_array() && !content.empty() && content.front().is_object();
  if (findWexoTruthy(findWexoGet(current, "isError"))) {
    if (firstIsMap) {
      const Value& text = findWexoGet(content.front(), "text");
      if (!text.is_null()) {
        std::string message = findWexoPyStr(text);
        if (!message.empty()) return std::unexpected(errors::New(message));
      }
    }
    return std::unexpected(errors::New(std::string(kEnvelopeFailure)));
  }
  if (current.contains("content")) {
    // Only the first content element is read. If it has no "text" the content array itself is the
    // result, and content that is not an array becomes an empty one.
    if (firstIsMap && content.front().contains("text")) return findWexoUnwrap(content.front()["text"]);
    return content.is_array() ? content : Value::array();
  }
  return current;
}

// Searches level by level and returns the first array found, so a shallow list beats a deeper one.
// Finding no list is not an error but an empty result; only a failed unwrap gives an error.
std::expected<std::vector<Value>, errors::Error> findWexoExtractProductItems(const Value& value) {
  auto unwrapped = findWexoUnwrap(value);
  if (!unwrapped) return std::unexpected(unwrapped.error());
  // Unwrapping may end on a string, as with {"result": "{\"data\": []}"}, where the result is
  // taken out but not decoded. This second decode covers that case.
  Value root = findWexoLoadsIfJSON(*unwrapped);
  if (root.is_array()) return mapElements(root);
  if (!root.is_object()) return std::vector<Value>{};
  std::vector<Value> frontier;
  // Arrays under all four keys are tried before any nested object is entered: {"data": {"items":
  // [a]}, "products": [b]} yields b. An empty array also counts as found and ends the search.
  for (std::string_view key : containerKeys()) {
    if (!root.contains(key)) continue;
    Value loaded = findWexoLoadsIfJSON(root[std::string(key)]);
    if (loaded.is_array()) return mapElements(loaded);
  }
  for (std::string_view key : containerKeys()) {
    if (!root.contains(key)) continue;
    Value loaded = findWexoLoadsIfJSON(root[std::string(key)]);
    if (loaded.is_object() && !loaded.empty()) frontier.push_back(std::move(loaded));
  }
  // The frontier starts with the objects directly under the root, so two passes reach lists two
  // and three keys deep. {"data": {"data": {"items": [...]}}} is found in the second pass; one
  // more level would not be.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<Value> next;
    for (const Value& map : frontier) {
      for (std::string_view key : containerKeys()) {
        if (!map.contains(key)) continue;
        Value loaded = findWexoLoadsIfJSON(map.at(std::string(key)));
        if (loaded.is_array()) return mapElements(loaded);
        // Nested objects wait for the next pass, so the rest of this level is searched for an
        // array before going deeper.
        if (loaded.is_object() && !loaded.empty()) next.push_back(std::move(loaded));
      }
    }
    frontier = std::move(next);
  }
  return std::vector<Value>{};
}

// Brings mixed tag lists to one shape of {"type", "value"} texts. Both the list and its elements
// may be JSON text. ["fast", {"type": "a", "value": ""}] gives just [{"type": "", "value":
// "fast"}], because entries with an empty value are dropped. Input that is not a list gives an
// empty array.
Value findWexoNormalizeTagList(const Value& value) {
  Value out = Value::array();
  if (!findWexoTruthy(value)) return out;
  Value list = findWexoLoadsIfJSON(value);
  if (!list.is_array()) return out;
  for (const Value& raw : list) {
    Value element = findWexoLoadsIfJSON(raw);
    Value entry = Value::object();
    if (element.is_object()) {
      entry["type"] = element.contains("type") ? findWexoPyStr(element["type"]) : std::string();
      entry["value"] = element.contains("value") ? findWexoPyStr(element["value"]) : std::string();
    } else if (findWexoTruthy(element)) {
      entry["type"] = "";
      entry["value"] = findWexoPyStr(element);
    } else {
      continue;
    }
    if (entry["value"].get_ref<const std::string&>().empty()) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

// Renames known camel-case keys and keeps unknown ones; values that are not objects are returned
// unchanged. When both spellings of a tag are present they land on one key, and the one met later
// supplies the value.
Value findWexoNormalizeDimensionKeys(const Value& value) {
  if (!value.is_object()) return value;
  const auto& table = snakeCaseTable();
  bool any = false;
  for (const auto& [key, _] : value.items()) {
    if (table.contains(key)) {
      any = true;
      break;
    }
  }
  if (!any) return value;
  Value out = Value::object();
  for (const auto& [key, v] : value.items()) {
    auto it = table.find(key);
    out[it == table.end() ? key : it->second] = v;
  }
  return out;
}

std::string findWexoOfferURL(std::string_view id) { return fmt::format("https://{}/offer/{}.html", kOfferHost, id); }

// Reads each field from its snake-case name first, then from its alternatives. Missing fields get
// a fixed default (null, "", [] or {}), so the record has the same keys whatever the item holds.
// The crowd filter depends on the dimension fields made here.
Value findWexoNormalizeProduct(const Value& item) {
  Value r = Value::object();
  // The raw id is kept so that its truthiness can be tested below: an id of 0 or "" gives neither
  // a product id nor a built offer address.
  Value pid = findWexoFirstTruthy(item, {"product_id", "itemId", "offerId"});
  r["product_id"] = findWexoIDStr(pid);
  r["title"] = textOfFirstTruthy(item, {"title", "subject"});
  r["image_url"] = textOfFirstTruthy(item, {"image_url", "imageUrl", "image"});
  Value detail = findWexoFirstTruthy(item, {"detail_url", "detailUrl"});
  if (!detail.is_null()) {
    r["detail_url"] = findWexoPyStr(detail);
  } else if (findWexoTruthy(pid)) {
    r["detail_url"] = findWexoOfferURL(findWexoIDStr(pid));
  } else {
    r["detail_url"] = "";
  }
  // Truthiness applies here, so a score of 0 is stored as null, unlike price, sold_count and
  // stock_amount, where zero is kept.
  r["similarity_score"] = findWexoFirstTruthy(item, {"similarity_score", "score"});
  r["price"] = presentOr(item, "price", "currentPrice");
  r["sku_id"] = findWexoFirstTruthy(item, {"sku_id", "skuId"});
  r["sku_title"] = textOfFirstTruthy(item, {"sku_title", "skuTitle"});
  r["yx_index"] = presentOr(item, "yx_index", "yxIndex");
  r["quantity_begin"] = presentOr(item, "quantity_begin", "quantityBegin");
  const Value& unit = findWexoGet(item, "unit");
  r["unit"] = unit.is_null() ? std::string() : findWexoPyStr(unit);
  r["supplier"] = textOfFirstTruthy(item, {"supplier", "company"});
  r["sold_count"] = presentOr(item, "sold_count", "soldOut");
  r["stock_amount"] = presentOr(item, "stock_amount", "storeAmount");
  r["user_id"] = findWexoIDStr(findWexoFirstTruthy(item, {"user_id", "userId"}));
  r["member_id"] = findWexoIDStr(findWexoFirstTruthy(item, {"member_id", "memberId"}));
  r["category_id"] = findWexoFirstTruthy(item, {"category_id", "cateId"});
  Value promotions = findWexoFirstTruthy(item, {"promotion_tags", "promotionTags"});
  r["promotion_tags"] = promotions.is_null() ? Value::array() : promotions;
  r["service_infos"] = findWexoNormalizeTagList(findWexoFirstTruthy(item, {"service_infos", "serviceInfos"}));
  r["selling_points"] = findWexoNormalizeTagList(findWexoFirstTruthy(item, {"selling_points", "sellingPoints"}));
  const std::pair<std::string_view, std::string_view> dims[] = {
      {"quality_tags", "qualityTags"},
      {"price_tags", "priceTags"},
      {"service_tags", "serviceTags"},
      {"old_reputation_tags", "oldReputationTags"},
      {"new_reputation_tags", "newReputationTags"},
      {"merchant_reputation_tags", "merchantReputationTags"},
  };
  for (const auto& [snake, camel] : dims) {
    Value v = findWexoFirstTruthy(item, {snake, camel});
    // A truthy value that is not an object passes through as it is;
    // findWexoFilterItemDimensionTags later skips it.
    r[std::string(snake)] = v.is_null() ? Value::object() : findWexoNormalizeDimensionKeys(v);
  }
  // Holds the item as received. The crowd filter changes only the top-level dimension fields, so
  // the full tag set can still be read here.
  r["raw"] = item.is_object() ? item : Value::object();
  return r;
}

std::expected<FindWexoNormalized, errors::Error> findWexoNormalizeProducts(const Value& response) {
  auto unwrapped = findWexoUnwrap(response);
  if (!unwrapped) return std::unexpected(unwrapped.error());
  Value root = findWexoLoadsIfJSON(*unwrapped);
  FindWexoNormalized out;
  // Crowd types are read only at the top level of the unwrapped answer, whereas the products may
  // sit deeper. If the answer is a bare list, this is null and no filtering takes place.
  const Value& crowd = findWexoGet(root, "crowdTypes");
  if (crowd.is_array() && findWexoTruthy(crowd)) {
    for (const Value& c : crowd) out.crowdTypes.push_back(findWexoPyStr(c));
  }
  // Starts again from the response, as the extraction does its own unwrapping.
  auto items = findWexoExtractProductItems(response);
  if (!items) return std::unexpected(items.error());
  for (const Value& item : *items) out.products.push_back(findWexoNormalizeProduct(item));
  if (!out.crowdTypes.empty()) {
    // Must follow normalisation: the filter matches snake-case tags, which the records have only
    // after findWexoNormalizeDimensionKeys.
    for (Value& record : out.products) findWexoFilterItemDimensionTags(record, out.crowdTypes);
  }
  return out;
}

// --- crowd filter ---

const std::vector<FindWexoDimension>& findWexoDimensionOrder() {
  // The order within each list matters twice: it fixes the order of a merged whitelist, and it
  // decides which tags fill up a dimension that has too few.
  static const std::vector<FindWexoDimension> order = {
      {"quality_tags",
       {"rfd_quality_rate", "is_official_inspect", "cert_name", "no_ip_complaint", "core_decision_attr", "is_yxpzbf"}},
      {"price_tags", {"is_old_price_60", "is_price_stable_30d", "is_post_fee_good"}},
      {"service_tags", {"lgt_3m_24h_avg", "is_has_inventory", "invoice_content", "is_late_ship_compensate"}},
      {"old_reputation_tags",
       {"rebuy_cnt_30d", "pay_ord_cnt_30d", "favor_cnt_30d", "cart_cnt_30d", "chat_cnt_30d", "puhuo_cnt_30d"}},
      {"new_reputation_tags",
       {"favor_uv_7d", "cart_uv_7d", "chat_uv_7d", "puhuo_uv_7d", "pay_ord_byr_7d", "poling_dates",
        "pay_ord_byr_30d"}},
      {"merchant_reputation_tags",
       {"is_official_partner", "is_factory_verified", "shop_year_count", "customer_scale", "repeated_rate",
        "slr_new_item_cnt_180d"}},
  };
  return order;
}

namespace {

using Whitelist = std::map<std::string_view, std::vector<std::string_view>>;

// Tags preferred for each crowd type. The order inside a list has no effect, since
// findWexoMergeWhitelist sorts by the default order. An empty list does not hide the dimension: it
// is then filled from the default order.
const std::map<std::string_view, Whitelist>& crowdWhitelist() {
  static const std::map<std::string_view, Whitelist> table = {
      {"distribution",
       {{"quality_tags", {}},
        {"price_tags", {"is_post_fee_good"}},
        {"service_tags", {"is_late_ship_compensate", "lgt_3m_24h_avg", "is_has_inventory"}},
        {"old_reputation_tags", {}},
        {"new_reputation_tags", {}},
        {"merchant_reputation_tags", {}}}},
      {"instant_retail",
       {{"quality_tags", {"is_official_inspect"}},
        {"price_tags", {"is_post_fee_good"}},
        {"service_tags", {"is_late_ship_compensate", "lgt_3m_24h_avg", "is_has_inventory", "invoice_content"}},
        {"old_reputation_tags", {}},
        {"new_reputation_tags", {}},
        {"merchant_reputation_tags", {}}}},
      {"cross_border",
       {{"quality_tags", {"is_official_inspect"}},
        {"price_tags", {"is_post_fee_good"}},
        {"service_tags", {"lgt_3m_24h_avg", "is_has_inventory"}},
        {"old_reputation_tags", {}},
        {"new_reputation_tags", {}},
        {"merchant_reputation_tags", {}}}},
  };
  return table;
}

// A floor for filling up, not a cap: the four service_tags of "instant_retail" all stay when
// present.
constexpr std::size_t kMinimumDimensionTags = 3;

}  // namespace

std::vector<std::string> findWexoMergeWhitelist(const std::vector<std::string>& crowdTypes,
                                                std::string_view dimension) {
  const std::vector<std::string_view>* order = nullptr;
  for (const auto& d : findWexoDimensionOrder()) {
    if (d.name == dimension) order = &d.tags;
  }
  if (!order) return {};
  // Forms the union over the crowd types, ignoring unknown ones. For "distribution" with
  // "cross_border", service_tags gives lgt_3m_24h_avg, is_has_inventory, is_late_ship_compensate,
  // in default order and without duplicates.
  std::set<std::string_view> wanted;
  for (const std::string& crowd : crowdTypes) {
    auto c = crowdWhitelist().find(crowd);
    if (c == crowdWhitelist().end()) continue;
    auto d = c->second.find(dimension);
    if (d == c->second.end()) continue;
    wanted.insert(d->second.begin(), d->second.end());
  }
  std::vector<std::string> out;
  for (std::string_view tag : *order) {
    if (wanted.contains(tag)) out.emplace_back(tag);
  }
  return out;
}

// Takes whitelisted tags first, then default-order tags, then leftover keys, the last two only
// until the minimum is reached. With whitelist is_official_inspect, minimum 3 and a quality map
// that also has rfd_quality_rate, cert_name and no_ip_complaint, the result is
// is_official_inspect, rfd_quality_rate, cert_name. A map with fewer tags than the minimum keeps
// them all.
Value findWexoFilterDimensionMap(const Value& map, const std::vector<std::string>& whitelist,
                                 const std::vector<std::string_view>& order, std::size_t minimum) {
  if (!map.is_object() || map.empty()) return map;
  Value out = Value::object();
  for (const std::string& tag : whitelist) {
    if (map.contains(tag)) out[tag] = map.at(tag);
  }
  for (std::string_view tag : order) {
    if (out.size() >= minimum) break;
    if (map.contains(tag) && !out.contains(tag)) out[std::string(tag)] = map.at(std::string(tag));
  }
  for (const auto& [key, v] : map.items()) {
    if (out.size() >= minimum) break;
    if (!out.contains(key)) out[key] = v;
  }
  return out;
}

void findWexoFilterItemDimensionTags(Value& record, const std::vector<std::string>& crowdTypes) {
  std::vector<std::string> known;
  for (const std::string& c : crowdTypes) {
    if (crowdWhitelist().contains(c)) known.push_back(c);
  }
  // Without a recognised crowd type the record must stay whole. Going on with an empty whitelist
  // would still cut each dimension down to the minimum.
  if (known.empty() || !record.is_object()) return;
  for (const auto& dim : findWexoDimensionOrder()) {
    auto it = record.find(dim.name);
    if (it == record.end() || !it->is_object() || it->empty()) continue;
    *it = findWexoFilterDimensionMap(*it, findWexoMergeWhitelist(known, dim.name), dim.tags, kMinimumDimensionTags);
  }
}

// --- comparison ---

std::vector<Value> findWexoSelectCompareProducts(const std::vector<Value>& products, int limit) {
  std::vector<Value> candidates;
  for (const Value& p : products) {
    // Besides dropping entries with nothing to show, this guarantees that the identity lookup
    // further down finds a truthy field.
    if (findWexoTruthy(findWexoGet(p, "title")) || findWexoTruthy(findWexoGet(p, "detail_url"))) {
      candidates.push_back(p);
    }
  }
  if (candidates.empty()) return {};
  struct Winner {
    std::size_t index;
    std::string_view label;
  };
  std::vector<Winner> winners;
  std::vector<std::size_t> idx(candidates.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  // The first of `order` by `before`, ties kept in their order.
  auto firstBy = [](std::vector<std::size_t> order, auto before) {
    // Sorts its own copy of the indexes, so idx stays in input order for the next ranking. The
    // list must not be empty, which the early return and the check on priced ensure.
    std::stable_sort(order.begin(), order.end(), before);
    return order.front();
  };

  auto salesKey = [&](std::size_t i) -> std::int64_t {
    const Value& v = findWexoGet(candidates[i], "sold_count");
    // Missing or unreadable sales count as 0. If nobody has sales, the tie goes to the first
    // candidate.
    return findWexoTruthy(v) ? findWexoIntOf(v).first : 0;
  };
  winners.push_back({firstBy(idx, [&](auto a, auto b) { return salesKey(a) > salesKey(b); }), "销量最高"});

  std::vector<std::size_t> priced;
  for (std::size_t i : idx) {
    if (!findWexoGet(candidates[i], "price").is_null()) priced.push_back(i);
  }
  if (!priced.empty()) {
    auto priceKey = [&](std::size_t i) {
      auto [f, ok] = findWexoFloatOf(findWexoGet(candidates[i], "price"));
      // A price that is present but unreadable ranks as infinity, behind the finite ones, yet it
      // can still win when no other product has a price.
      return ok ? f : std::numeric_limits<double>::infinity();
    };
    winners.push_back({firstBy(priced, [&](auto a, auto b) { return priceKey(a) < priceKey(b); }), "价格最低"});
  }

  auto overallKey = [&](std::size_t i) -> double {
    const Value& v = findWexoGet(candidates[i], "yx_index");
    return findWexoTruthy(v) ? findWexoFloatOf(v).first : 0;
  };
  winners.push_back({firstBy(idx, [&](auto a, auto b) { return overallKey(a) > overallKey(b); }), "综合最优"});

  // Three parallel lists: position i in each describes the same winning product.
  std::vector<std::string> identities;
  std::vector<std::vector<std::string>> labels;
  std::vector<Value> out;
  for (const Winner& w : winners) {
    const Value& product = candidates[w.index];
    std::string identity = findWexoPyStr(findWexoFirstTruthy(product, {"product_id", "detail_url", "title"}));
    auto seen = std::find(identities.begin(), identities.end(), identity);
    if (seen != identities.end()) {
      // A product that wins again gets another label instead of a second entry. If A leads in
      // sales and overall and B in price, the output is A with "销量最高 且 综合最优", then B with "价格最低".
      labels[static_cast<std::size_t>(seen - identities.begin())].emplace_back(w.label);
      continue;
    }
    identities.push_back(identity);
    labels.push_back({std::string(w.label)});
    out.push_back(product);
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i]["_compare_label"] = strutil::Join(labels[i], " 且 ");
  // Cut only after the labels are joined, so a kept product shows all its wins. A limit of 0 gives
  // an empty list.
  if (limit >= 0 && static_cast<std::size_t>(limit) < out.size()) out.resize(static_cast<std::size_t>(limit));
  return out;
}

}  // namespace sellbox::app::wexo
