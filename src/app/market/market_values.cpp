// Value helpers shared by the market commands: input JSON read and unwrapped from tool envelopes (nested text
// payloads decoded), items found under their usual keys, fields picked by the first key present, numbers and
// prices parsed, and the price band, spread and concentration figures the reports show.
#include "app/market/market_values.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "app/frame/contracts/static_errors.hpp"
#include "jsonstrict/values.hpp"
#include "strutil/numparse.hpp"
#include "pathutils/input.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"

namespace sellbox::app::market {
namespace {

// Numbers of a nested text payload are doubles, as a plain decoder gives them.
void numbersToDoubles(MJ& value) {
  // Rewrites the tree in place. Doubles, texts, booleans and nulls stay as they are; integers
  // beyond 2^53 lose their last digits, so 9007199254740993 becomes 9007199254740992.
  if (value.is_number_integer() || value.is_number_unsigned()) {
    value = value.get<double>();
  } else if (jsonstrict::IsNumberLiteral(value)) {
    value = std::strtod(jsonstrict::NumberText(value).c_str(), nullptr);
  } else if (value.is_structured()) {
    for (MJ& element : value) numbersToDoubles(element);
  }
}

// The empty list the item lookups answer with; made on first use and never
// destroyed, so neither start nor exit pays for it.
const MJ& noItems() {
  // The parentheses matter: with braces the JSON library may take the argument as a one-element
  // list and build [[]].
  static const MJ* empty = new MJ(MJ::array());
  return *empty;
}

bool nonEmptyObject(const MJ& value) { return value.is_object() && !value.empty(); }

// Decimal or exponent notation, the whole text (no hexadecimal, no words).
std::optional<double> parseDecimal(std::string_view text) {
  // Filters before parsing, so that words such as "inf" and "nan" or a form like "0x10" never
  // reach the parser, which might accept them.
  for (char c : text) {
    if (!(strutil::IsASCIIDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  }
  return strutil::ParseFloat64(text);
}

double numberOf(const MJ& value) {
  if (value.is_number_float()) return value.get<double>();
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  // Reached for a number still held as its source text. Callers check jsonstrict::IsNumber first,
  // as nothing here rejects other kinds.
  return std::strtod(jsonstrict::NumberText(value).c_str(), nullptr);
}

}  // namespace

// Runs in a fixed order: check the path, read at most the allowed size, decode, unwrap. Each
// failing step returns at once, and from the read onward errors are classified against the
// resolved path, not the one passed in.
std::expected<MJ, errors::Error> readMarketJSON(std::string_view path) {
  auto resolved = validate::SafeInputPath(path);
  if (!resolved) return std::unexpected(resolved.error());
  auto text = textencoding::ReadInputFileUTF8(*resolved, pathutils::kJSONInput.maxBytes);
  if (!text) return std::unexpected(classifyInputFileError(*resolved, text.error()));
  jsonstrict::DecodeOptions options;
  // Keeps numbers as written, so a price of 12.50 is later shown as 12.50 and not as 12.5.
  options.numbers = jsonstrict::NumberMode::Exact;
  auto decoded = jsonstrict::Decode(*text, options);
  if (!decoded) {
    const jsonstrict::DecodeError& e = decoded.error();
    // Both kinds mean that something follows the first complete value, as in "{} {}", and they
    // share one fixed message. Other failures pass on the decoder's own words.
    const bool trailing =
        e.kind == jsonstrict::DecodeErrorKind::Trailing || e.kind == jsonstrict::DecodeErrorKind::MultipleValues;
    return std::unexpected(
        classifyInputFileError(*resolved, errors::New(trailing ? "extra data after JSON value" : e.message)));
  }
  return unwrapMarketInput(std::move(*decoded));
}

// Each round peels one layer, either a tool reply or a success envelope, and the loop ends at the
// first value that is neither. A reply whose text is {"success": true, "data": {"rows": [1]}}
// takes two rounds and leaves {"rows": [1.0]}. Arrays, scalars and empty objects end the loop by
// its condition.
MJ unwrapMarketInput(MJ value) {
  while (nonEmptyObject(value)) {
    const MJ* content = field(value, "content");
    // A non-empty content list decides alone: if its first part gives no JSON, the value is
    // returned as it stands and success and data are not looked at. An empty list falls through to
    // the envelope check.
    if (content && content->is_array() && !content->empty()) {
      const MJ& first = content->front();
      if (!first.is_object()) break;
      const std::string text = anyString(field(first, "text"));
      if (text.empty()) break;
      jsonstrict::DecodeOptions options;
      options.numbers = jsonstrict::NumberMode::Native;
      auto decoded = jsonstrict::Decode(text, options);
      if (!decoded) break;
      numbersToDoubles(*decoded);
      // Replaces the tree that content and first point into, so neither may be used after this;
      // the next round looks its members up again.
      value = std::move(*decoded);
      continue;
    }
    const MJ* success = field(value, "success");
    const MJ* data = field(value, "data");
    // A failed answer is kept whole: its data is no data, and its words say why.
    if (!success || !success->is_boolean() || !success->get<bool>() || !data || data->is_null()) break;
    // The payload lives inside value, so it is moved out to a variable of its own before its owner
    // is overwritten.
    MJ next = std::move(*value.find("data"));
    value = std::move(next);
  }
  return value;
}

// Looks for text under data.result first and turns to the top-level result only when the former is
// absent or not a string. A blank data.result is still the chosen one, so the value then comes
// back unchanged.
MJ unwrapAmazonNestedEnvelope(const MJ& value) {
  const MJ* text = nullptr;
  if (const MJ* data = field(value, "data"); data && data->is_object()) {
    if (const MJ* r = field(*data, "result"); r && r->is_string()) text = r;
  }
  if (!text) {
    if (const MJ* r = field(value, "result"); r && r->is_string()) text = r;
  }
  if (!text || strutil::Blank(text->get_ref<const std::string&>())) return value;
  jsonstrict::DecodeOptions options;
  options.numbers = jsonstrict::NumberMode::Exact;
  auto decoded = jsonstrict::Decode(text->get_ref<const std::string&>(), options);
  if (!decoded) return value;
  // A decoded object may itself be an envelope and is peeled further. An empty array or a scalar
  // counts as no payload, and the caller gets the original value back.
  if (decoded->is_object()) return unwrapMarketInput(std::move(*decoded));
  if (decoded->is_array() && !decoded->empty()) return *decoded;
  return value;
}

const MJ& itemsFromKey(const MJ& value, std::string_view key) {
  if (value.is_array()) return value;
  if (const MJ* list = field(value, key); list && list->is_array()) return *list;
  return noItems();
}

const MJ& genericItems(const MJ& value) {
  if (value.is_array()) return value;
  // The order of the keys is their priority, and the first one holding an array wins even when
  // that array is empty: {"data": [], "list": [1]} gives []. An object without a list inside does
  // not stop the search, so {"data": {"x": 1}, "products": [3]} gives [3].
  for (std::string_view key : {"data", "list", "result", "items", "products", "rankList"}) {
    const MJ* under = field(value, key);
    if (!under) continue;
    if (under->is_array()) return *under;
    if (under->is_object()) {
      for (std::string_view inner : {"list", "items", "data", "products", "rankList"}) {
        if (const MJ* list = field(*under, inner); list && list->is_array()) return *list;
      }
    }
  }
  return noItems();
}

const MJ& globalItems(const MJ& value) {
  // A result array under payload goes before the generic keys, so {"payload": {"result": [4]},
  // "data": [5]} gives [4].
  if (const MJ* payload = field(value, "payload"); payload && nonEmptyObject(*payload)) {
    if (const MJ* result = field(*payload, "result"); result && result->is_array()) return *result;
  }
  return genericItems(value);
}

MJ itemsOrSelf(const MJ& value) {
  const MJ& items = genericItems(value);
  // Also applies when a list was found but is empty: {"data": []} becomes one item, the object
  // itself.
  if (items.empty() && nonEmptyObject(value)) return MJ::array({value});
  return items;
}

const MJ* field(const MJ& object, std::string_view key) { return jsonstrict::Member(object, key); }

MJ valueAt(const MJ& object, std::string_view key) {
  const MJ* v = field(object, key);
  return v ? *v : MJ();
}

// Zero, false and empty containers count as present; only null and blank text are passed over. For
// price then moqPrice, {"price": " ", "moqPrice": 10} gives 10, but a price of 0 gives 0.
MJ firstPresent(const MJ& object, const MKeys& keys) {
  for (std::string_view key : keys) {
    const MJ* v = field(object, key);
    if (!v || v->is_null()) continue;
    if (v->is_string() && strutil::Blank(v->get_ref<const std::string&>())) continue;
    return *v;
  }
  return MJ();
}

const MJ& objectOf(const MJ& value) {
  static const MJ empty = MJ::object();
  return value.is_object() ? value : empty;
}

const MJ& objectAt(const MJ& object, std::string_view key) {
  const MJ* v = field(object, key);
  // An array is no object, so objectOf answers with its static empty object; the returned
  // reference does not point at the temporary.
  return v ? objectOf(*v) : objectOf(MJ::array());
}

// The key is chosen before its value is parsed: an unreadable text under the first key gives 0,
// not the number under the next one.
double numOf(const MJ& object, const MKeys& keys) { return num(firstPresent(object, keys)); }

std::string textOf(const MJ& object, const MKeys& keys) { return anyString(firstPresent(object, keys)); }

std::string anyString(const MJ& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return std::string(strutil::TrimSpace(value.get_ref<const std::string&>()));
  return std::string(strutil::TrimSpace(jsonstrict::plainTextForm(value)));
}

std::string anyString(const MJ* value) { return value ? anyString(*value) : std::string(); }

// Lists add up the tagValue of their elements, and an element without one adds 0. Objects count by
// their own tagValue, which may again be a list or an object.
double num(const MJ& value) {
  if (value.is_null()) return 0;
  if (value.is_array()) {
    double sum = 0;
    for (const MJ& element : value) sum += num(field(element, "tagValue"));
    return sum;
  }
  if (value.is_object()) return num(field(value, "tagValue"));
  if (jsonstrict::IsNumber(value)) return numberOf(value);
  std::string text = anyString(value);
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '$' || c == ',' || c == '%'; }),
             text.end());
  // Keeps the lower end of a range: "12-15" gives 12. A leading minus leaves nothing, so the text
  // "-7" reads as 0, while a JSON number -7 has already returned above with its sign.
  text = text.substr(0, text.find('-'));
  text = text.substr(0, text.find('~'));
  return parseDecimal(strutil::TrimSpace(text)).value_or(0);
}

double num(const MJ* value) { return value ? num(*value) : 0; }

double roundTo(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  // Scaling comes first, and that can land exactly on a half: 2.675 is stored slightly low, yet
  // times 100 it comes to 267.5 and rounds to 2.68.
  return std::round(x * scale) / scale;
}

std::string cut(std::string_view text, std::size_t count) { return strutil::RunePrefix(text, count); }

std::string thumbnail(std::string_view url) {
  if (strutil::Blank(url)) return "-";
  return fmt::format("![img]({})", url);
}

std::string link(std::string_view label, std::string_view url) {
  // The url is tested first, so without one the label comes back untouched, even when empty. With
  // a url but no usable label the result is "-" and the url is dropped.
  if (strutil::Blank(url)) return std::string(label);
  if (strutil::Blank(label) || label == "-") return "-";
  return fmt::format("[{}]({})", label, url);
}

MJ normalizePriceValue(const MJ& value) {
  const std::string text = anyString(value);
  // Without a tilde the value keeps its type, so a number stays a number; otherwise the result is
  // trimmed text.
  if (text.find('~') == std::string::npos) return value;
  std::string replaced = text;
  std::replace(replaced.begin(), replaced.end(), '~', '-');
  return replaced;
}

PriceRange parseMarketPriceRange(const MJ& value) {
  const std::string text = anyString(value);
  if (text.empty()) return {};
  // The tilde is tried before the hyphen: "2~3-4" splits into "2" and "3-4", and num reads the
  // latter as 3. An empty side counts as 0, so "~5" is 0 to 5.
  for (char sep : {'~', '-'}) {
    const std::size_t at = text.find(sep);
    if (at == std::string::npos) continue;
    return {num(MJ(text.substr(0, at))), num(MJ(text.substr(at + 1)))};
  }
  const double both = num(MJ(text));
  return {both, both};
}

// Share of the n largest values in the sum: for 1 to 6 and n = 5 it is 20 / 21, rounded to 0.95.
// The sort works on a copy, so the caller's order is kept.
double concentration(const std::vector<double>& values, int n) {
  std::vector<double> sorted = values;
  std::stable_sort(sorted.begin(), sorted.end(), std::greater<>());
  double total = 0;
  for (double v : sorted) total += v;
  if (total <= 0) return 0;
  // An n outside 1..size means all values, which gives 1. Without the n > 0 test, n = 0 would take
  // no value and give 0.
  const std::size_t k = n > 0 && static_cast<std::size_t>(n) <= sorted.size() ? static_cast<std::size_t>(n)
                                                                              : sorted.size();
  double top = 0;
  for (std::size_t i = 0; i < k; ++i) top += sorted[i];
  return roundTo(top / total, 2);
}

MJ priceBand(const std::vector<double>& values) {
  MJ band = MJ::object();
  // Must come before the figures below, which dereference the smallest and largest element and
  // divide by the count.
  if (values.empty()) {
    band["min"] = 0;
    band["max"] = 0;
    band["avg"] = 0;
    band["range"] = "-";
    return band;
  }
  double sum = 0;
  for (double v : values) sum += v;
  band["min"] = roundTo(*std::min_element(values.begin(), values.end()), 2);
  band["max"] = roundTo(*std::max_element(values.begin(), values.end()), 2);
  band["avg"] = roundTo(sum / static_cast<double>(values.size()), 2);
  band["range"] = priceRangeString(values);
  return band;
}

std::string priceRangeString(const std::vector<double>& values) {
  if (values.empty()) return "-";
  return fmt::format("{:.1f}-{:.1f}", *std::min_element(values.begin(), values.end()),
                     *std::max_element(values.begin(), values.end()));
}

double priceSpread(const std::vector<double>& values) {
  if (values.size() < 2) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  // Guards the division; a zero mean has no meaningful relative spread. For 10 and 20 the result
  // is 10 / 15, rounded to 0.67.
  if (mean <= 0) return 0;
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  return roundTo((*hi - *lo) / mean, 2);
}

std::size_t supplierCount(const std::vector<MJ>& rows) {
  std::set<std::string> names;
  for (const MJ& row : rows) {
    // Names are compared after trimming but with case kept: "A" and " A " are one supplier, "a" is
    // another. Rows without a name are not counted.
    std::string name = anyString(field(row, "supplierCnName"));
    if (!name.empty()) names.insert(std::move(name));
  }
  return names.size();
}

std::vector<std::string> keywords(const MJ& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    std::size_t seen = 0;
    for (const MJ& element : value) {
      // Stops before the sixth element. The limit counts elements read and applies to lists only;
      // text split at "|" has no such limit.
      if (seen++ == 5) break;
      if (nonEmptyObject(element)) {
        out.push_back(jsonstrict::firstNonEmptyString({anyString(field(element, "keyword")), anyString(element)}));
      } else {
        // Blank entries of a list are kept as "", so [null] gives one empty keyword, whereas blank
        // pieces of a split text are dropped.
        out.push_back(anyString(element));
      }
    }
  } else if (value.is_string()) {
    for (const std::string& piece : strutil::Split(value.get_ref<const std::string&>(), "|")) {
      std::string trimmed(strutil::TrimSpace(piece));
      if (!trimmed.empty()) out.push_back(std::move(trimmed));
    }
  }
  return out;
}

std::string formatPct(double x) {
  // Values from 0 to 1, both included, are taken as fractions: 0.256 and 25.6 both print 25.6%,
  // and 1 prints 100.0%. Just above 1, or below 0, the value is printed unscaled.
  const double pct = x >= 0 && x <= 1 ? x * 100 : x;
  return fmt::format("{:.1f}%", pct);
}

MJ textList(const std::vector<std::string>& texts) {
  MJ list = MJ::array();
  for (const std::string& t : texts) list.push_back(t);
  return list;
}

MJ rowsOrNull(std::vector<MJ> rows) {
  // No rows give null here, whereas textList turns an empty input into an empty array.
  if (rows.empty()) return MJ();
  MJ list = MJ::array();
  for (MJ& row : rows) list.push_back(std::move(row));
  return list;
}

}  // namespace sellbox::app::market
