// The stand-in doubles of a --jq filter's numbers, as NumberTable chooses them.
// Numbers are compared as exact decimals, by their digits, never by a double:
// two that one double cannot tell apart must still get stand-ins apart and in order.
#include "output/internal/exact_numbers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "strutil/strutil.hpp"

namespace sellbox::output_internal {
namespace {

using Value = jsonstrict::Value;

// Parses "[-]int[.frac][(e|E)[+-]exp]" (JSON number syntax, or the %e form).
Decimal parseDecimal(std::string_view t) {
  // The result is digits times ten to the exponent, with no zeros at either end of digits, so
  // equal values have equal fields. "-12.50e3" collects 1250 with exponent 3 - 2 = 1, then drops
  // the last zero: 125 with exponent 2, negative.
  Decimal d;
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) d.negative = t[i++] == '-';
  std::string digits;
  long fracDigits = 0;
  bool inFrac = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '.') {
      inFrac = true;
    } else if (c >= '0' && c <= '9') {
      digits += c;
      if (inFrac) fracDigits++;
    } else {
      break;
    }
  }
  long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) exp = std::strtol(std::string(t.substr(i + 1)).c_str(), nullptr, 10);
  exp -= fracDigits;
  size_t lead = digits.find_first_not_of('0');
  // Zero has a single form, empty digits without a sign, so -0 equals 0 and 0.00.
  if (lead == std::string::npos) return Decimal{false, "", 0};
  digits.erase(0, lead);
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    exp++;
  }
  d.digits = std::move(digits);
  d.exponent = exp;
  return d;
}

// Orders the absolute values: <0, 0, >0.
int compareMagnitude(const Decimal& a, const Decimal& b) {
  // Empty digits mean zero, which is below every other magnitude.
  if (a.digits.empty() || b.digits.empty()) return a.digits.empty() ? (b.digits.empty() ? 0 : -1) : 1;
  // Digit count plus exponent gives the place of the leading digit. 125e2 and 9e4 both give 5, so
  // the digit strings decide: "125" sorts before "9", as 12500 is less than 90000.
  const long ma = static_cast<long>(a.digits.size()) + a.exponent;
  const long mb = static_cast<long>(b.digits.size()) + b.exponent;
  if (ma != mb) return ma < mb ? -1 : 1;
  // Same leading position: digit strings compare as the values do (a longer
  // one only adds non-zero digits).
  const int c = a.digits.compare(b.digits);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The double's exact value; a double's decimal expansion is finite and 800
// significant digits cover it.
Decimal exactDecimal(double x) {
  // x must be finite: the text "inf" has no digits and would parse as zero. The buffer has room
  // for the sign, the 800 decimals and the exponent.
  std::vector<char> buf(1024);
  std::snprintf(buf.data(), buf.size(), "%.800e", x);
  return parseDecimal(buf.data());
}

// Bit patterns serve as map keys, which keeps -0.0 apart from 0.0.
uint64_t bitsOf(double d) {
  uint64_t b = 0;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// The same number with the other sign, as the JSON layer reads it.
std::optional<Value> negated(const Value& v) {
  // Works on the text rather than on a double, so no digit is lost in changing the sign.
  std::string text = jsonstrict::NumberText(v);
  if (text.empty()) return std::nullopt;
  if (text.front() == '-') {
    text.erase(0, 1);
  } else {
    text.insert(0, 1, '-');
  }
  auto decoded = jsonstrict::Decode(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

std::string shortestText(double x) {
  // to_chars would write "inf", which is not JSON. 1e1000 is a valid number beyond the range of a
  // double, so it reads back as infinity.
  if (std::isinf(x)) return x < 0 ? "-1e1000" : "1e1000";
  char buf[64];
  // Without a format to_chars gives the shortest text that reads back as the same double. It adds
  // no terminating null, hence the end pointer.
  auto written = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, written.ptr);
}

template <class F>
void NumberTable::collectPlain(const Value& v, F& note) {
  // Visits only numbers that stay plain doubles; those with an entry in the table are skipped by
  // plainDouble.
  switch (v.type()) {
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      if (auto plain = plainDouble(v)) note(*plain);
      return;
    case Value::value_t::array:
    case Value::value_t::object:
      for (const Value& item : v) collectPlain(item, note);
      return;
    default:
      return;
  }
}

void NumberTable::gather(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
    // Binary values are passed on too; noteNumber drops those that jsonstrict does not count as
    // numbers.
    case Value::value_t::binary:
      noteNumber(v);
      return;
    case Value::value_t::array:
    case Value::value_t::object:
      for (const Value& item : v) gather(item);
      return;
    default:
      return;
  }
}

void NumberTable::gatherProgram(const Value& v) {
  if (auto plain = plainDouble(v)) {
    programPlain_.push_back(*plain);
    return;
  }
  const std::string text = jsonstrict::NumberText(v);
  const double d = std::strtod(text.c_str(), nullptr);
  if (readsBack(d, parseDecimal(text))) {
    programPlain_.push_back(d);
  } else {
    noteNumber(v);
  }
}

void NumberTable::assign(const Value& input, bool strings) {
  // After the numbers, so a number's own spelling is the one printed.
  if (strings) gatherStrings(input);
  if (moved_.empty() && spelled_.empty()) return;
  // Only plain numbers at or above the lowest double a stand-in may take
  // can be in its way; from 2^53 on there are none.
  double lowest = std::numeric_limits<double>::infinity();
  // One step below the rounded value, because pick may go there when the exact number lies under
  // its double.
  for (const auto& [key, entry] : moved_) lowest = std::min(lowest, std::nextafter(entry.rounded, 0.0));
  std::unordered_set<uint64_t> taken;  // magnitudes
  auto notePlain = [&](double d) {
    if (std::fabs(d) >= lowest) taken.insert(bitsOf(std::fabs(d)));
    // A plain number with the same double as a specially spelled one makes the output undecidable,
    // so neither spelling is favoured.
    if (auto it = spelled_.find(bitsOf(d)); it != spelled_.end()) it->second.ambiguous = true;
  };
  collectPlain(input, notePlain);
  // Program numbers block a double but do not make a spelling ambiguous.
  for (double d : programPlain_) {
    if (std::fabs(d) >= lowest) taken.insert(bitsOf(std::fabs(d)));
  }
  for (const auto& [bits, spelled] : spelled_) {
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    taken.insert(bitsOf(std::fabs(d)));
    if (!spelled.ambiguous) restore_.emplace(bits, spelled.original);
  }

  std::vector<Moved*> order;
  order.reserve(moved_.size());
  for (auto& [key, entry] : moved_) order.push_back(&entry);
  // pick relies on this order. 9007199254740992 and 9007199254740993 both round to the first, so
  // the exact digits must decide which comes first.
  std::sort(order.begin(), order.end(), [](const Moved* a, const Moved* b) {
    if (a->rounded != b->rounded) return a->rounded < b->rounded;
    return compareMagnitude(a->magnitude, b->magnitude) < 0;
  });
  double last = -1;
  for (Moved* entry : order) {
    entry->standIn = pick(*entry, last, taken);
    // The fallback in pick can return less than last, so the maximum is kept.
    last = std::max(last, entry->standIn);
    taken.insert(bitsOf(entry->standIn));
    // Fills in the sign that did not occur, so a filter that negates the number still gets its
    // exact digits back.
    if (!entry->positive && entry->negative) entry->positive = negated(*entry->negative);
    if (!entry->negative && entry->positive) entry->negative = negated(*entry->positive);
    if (entry->positive) restore_.emplace(bitsOf(entry->standIn), *entry->positive);
    if (entry->negative) restore_.emplace(bitsOf(-entry->standIn), *entry->negative);
  }
}

// Meaningful after assign. A number that was never gathered falls back to its nearest double.
double NumberTable::standIn(const Value& v) const {
  if (auto plain = plainDouble(v)) return *plain;
  const std::string text = jsonstrict::NumberText(v);
  auto it = texts_.find(text);
  if (it == texts_.end()) return std::strtod(text.c_str(), nullptr);
  const Text& t = it->second;
  if (!t.moved) return t.value;
  return t.negative ? -t.moved->standIn : t.moved->standIn;
}

bool NumberTable::isMoved(const Value& v) const {
  if (plainDouble(v)) return false;
  auto it = texts_.find(jsonstrict::NumberText(v));
  return it != texts_.end() && it->second.moved != nullptr;
}

// Includes the signs that assign added, not just those seen in the input.
std::vector<std::pair<double, std::string>> NumberTable::movedTexts() const {
  std::vector<std::pair<double, std::string>> out;
  for (const auto& [key, entry] : moved_) {
    if (entry.positive) out.emplace_back(entry.standIn, jsonstrict::NumberText(*entry.positive));
    if (entry.negative) out.emplace_back(-entry.standIn, jsonstrict::NumberText(*entry.negative));
  }
  return out;
}

std::vector<std::pair<std::string, double>> NumberTable::movedSpellings() const {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [text, t] : texts_) {
    if (t.moved) out.emplace_back(text, t.negative ? -t.moved->standIn : t.moved->standIn);
  }
  for (const auto& [raw, text] : stringNumbers_) {
    if (texts_.contains(raw)) continue;
    auto it = texts_.find(text);
    if (it != texts_.end() && it->second.moved) {
      out.emplace_back(raw, it->second.negative ? -it->second.moved->standIn : it->second.moved->standIn);
    }
  }
  return out;
}

// Null means the double has no recorded original. The pointer refers into the table and is valid
// only as long as the entry is.
const Value* NumberTable::restore(double d) const {
  if (restore_.empty()) return nullptr;
  auto it = restore_.find(bitsOf(d));
  return it == restore_.end() ? nullptr : &it->second;
}

std::optional<double> NumberTable::plainDouble(const Value& v) {
  double d = 0;
  if (v.is_number_float()) {
    d = v.get<double>();
  } else if (v.is_number_unsigned()) {
    // Must be tested before is_number_integer, which is true for unsigned values as well: the
    // largest uint64 read as int64 would become -1 and pass as plain.
    d = static_cast<double>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    d = static_cast<double>(v.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  // Strictly below 2^53, where integers convert exactly. 9007199254740993 rounds to 2^53 itself
  // and is turned away.
  if (std::fabs(d) < kTwoPow53) return d;
  return std::nullopt;
}

bool NumberTable::readsBack(double d, const Decimal& value) {
  // "0.10" and the shortest text "0.1" are the same decimal, so they match; 0.1000000000000000001
  // has the same double but other digits, and does not.
  return std::fabs(d) < kTwoPow53 && parseDecimal(shortestText(d)) == value;
}

// Returns whether the number is tracked in texts_; plain numbers and non-numbers are not.
bool NumberTable::noteNumber(const Value& v) {
  if (plainDouble(v) || !jsonstrict::IsNumber(v)) return false;
  std::string text = jsonstrict::NumberText(v);
  if (auto seen = texts_.find(text); seen != texts_.end()) {
    if (!seen->second.moved) noteSpelling(seen->second.value, v);
    return true;
  }
  Text t;
  t.value = std::strtod(text.c_str(), nullptr);
  const Decimal value = parseDecimal(text);
  if (readsBack(t.value, value)) {
    texts_.emplace(std::move(text), t);
    noteSpelling(t.value, v);
    return true;
  }
  Decimal magnitude = value;
  magnitude.negative = false;
  // Spelling does not matter here: 10000000000000000 and 1e16 both become digits 1 and exponent
  // 16.
  std::string key = magnitude.digits + "e" + std::to_string(magnitude.exponent);
  auto [it, added] = moved_.try_emplace(std::move(key));
  Moved& entry = it->second;
  if (added) {
    entry.magnitude = std::move(magnitude);
    entry.rounded = std::fabs(t.value);
  }
  std::optional<Value>& first = value.negative ? entry.negative : entry.positive;
  // The first spelling seen for each sign is the one printed back.
  if (!first) first = v;
  // texts_ points into moved_, so entries must stay in place while the map grows and must not be
  // erased.
  t.moved = &entry;
  t.negative = value.negative;
  texts_.emplace(std::move(text), t);
  return true;
}

void NumberTable::noteSpelling(double d, const Value& v) {
  auto [it, added] = spelled_.try_emplace(bitsOf(d));
  if (added) {
    it->second.original = v;
  } else if (jsonstrict::NumberText(it->second.original) != jsonstrict::NumberText(v)) {
    // After two spellings such as 0.10 and 0.100 the double alone cannot tell which was meant, so
    // assign restores neither.
    it->second.ambiguous = true;
  }
}

// Strings that spell numbers count as well, since a filter can turn them into numbers.
void NumberTable::gatherStrings(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      constexpr std::size_t kLongestNumberText = 512;
      if (s.empty() || s.size() > kLongestNumberText || !(strutil::IsASCIIDigit(s[0]) || s[0] == '-')) return;
      // Cheap tests before decoding: "12 apples" stops here, while "2024-03-01" has only permitted
      // characters and is left to Decode.
      if (s.find_first_not_of("0123456789.eE+-") != std::string::npos) return;
      auto decoded = jsonstrict::Decode(s);
      if (!decoded || !jsonstrict::IsNumber(*decoded)) return;
      if (auto plain = plainDouble(*decoded)) {
        programPlain_.push_back(*plain);
        return;
      }
      const std::string text = jsonstrict::NumberText(*decoded);
      const double d = std::strtod(text.c_str(), nullptr);
      // Exact as a double, so it is only reserved; the string's spelling is not to be restored.
      if (!texts_.contains(text) && readsBack(d, parseDecimal(text))) {
        programPlain_.push_back(d);
        return;
      }
      if (!texts_.contains(text)) noteNumber(*decoded);
      stringNumbers_.emplace(s, text);
      return;
    }
    case Value::value_t::array:
    case Value::value_t::object:
      for (const Value& item : v) gatherStrings(item);
      return;
    default:
      return;
  }
}

// Expects entries in ascending order. With 9007199254740992 given out as last, 9007199254740993
// rounds to that same double, finds nothing free below it and climbs to 9007199254740994.
double NumberTable::pick(const Moved& entry, double last, const std::unordered_set<uint64_t>& taken) {
  const double inf = std::numeric_limits<double>::infinity();
  auto free = [&](double d) { return d > last && !taken.contains(bitsOf(d)); };
  const double own = entry.rounded;
  if (free(own)) return own;
  // Zero has no magnitude below it, and exactDecimal cannot take infinity.
  if (std::isfinite(own) && own > 0) {
    const double below = std::nextafter(own, 0.0);
    if (free(below) && compareMagnitude(entry.magnitude, exactDecimal(own)) < 0) return below;
  }
  double next = own > last ? own : std::nextafter(last, inf);
  while (std::isfinite(next) && !free(next)) next = std::nextafter(next, inf);
  // Infinity can be given out once. 1e400 takes it; 1e401 then finds nothing above and gets the
  // largest finite double that is free.
  if (free(next)) return next;
  // Past the largest double only the order is given up.
  for (double d = std::numeric_limits<double>::max(); d > 0; d = std::nextafter(d, 0.0)) {
    if (!taken.contains(bitsOf(d))) return d;
  }
  return own;
}

}  // namespace sellbox::output_internal
