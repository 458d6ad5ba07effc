/*
 * Turns the JSON of a query result into a typed record and back, and renders its cells as text,
 * numbers and percentages. Decoding and encoding share the field tables returned by FieldsOf,
 * while BdrvDialect words the errors and BdrvRowsCodec handles the rows. Rows stay raw JSON after
 * decoding, so a cell is interpreted only when reportText or reportNumber looks it up by key. Both
 * rest on valueText, and filterBusinessDataReportRows picks rows through reportText.
 */
#include "app/businessdata/report/report_values.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "app/businessdata/group_cmd.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::businessdata {

namespace {

using BdrvJSON = jsonstrict::Value;

// Shortest digits that read back to `x`, never in exponent form: a brief
// must show 1500000, not 1.5e+06.
std::string bdrvFixedDecimal(double x) {
  if (!std::isfinite(x)) return x != x ? "NaN" : (x > 0 ? "+Inf" : "-Inf");
  if (x == 0) return "0";  // -0 as well
  // The fixed form of the largest double has 309 digits.
  std::array<char, 400> buf{};
  // Very small values need the most room: 5e-324 takes 326 characters, "0." with 323 zeros and a
  // 5, so the buffer must not shrink to the 309 digits of the largest.
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed);
  if (res.ec != std::errc()) return fmt::format("{}", x);
  return std::string(buf.data(), res.ptr);
}

// A decimal floating-point number spelled out in full; white space, trailing
// text, infinities and NaN all fail.
std::optional<double> bdrvParseDecimal(std::string_view text) {
  // from_chars does not accept a leading plus, so one is dropped. It stays when another sign
  // follows, which makes "+-5" fail instead of reading as -5.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double out = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
  // The end pointer check refuses "12abc", the error code refuses "1e999", and isfinite refuses
  // "inf" and "nan", which from_chars does parse.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}


std::string bdrvTypeName(const BdrvJSON& value) {
  // Asked first because a number kept as a literal is stored as a binary value, and type_name
  // would call it "binary" in the message.
  if (jsonstrict::IsNumberLiteral(value)) return "number";
  return value.type_name();
}

errors::Error bdrvFieldError(std::string_view field, std::string_view want, const BdrvJSON& got) {
  return errors::New(fmt::format("field {} must be {}, not {}", field, want, bdrvTypeName(got)));
}

// Unknown keys and wrong types refused, null read as absent; a member of
// the evidence is named "evidence.<key>".
struct BdrvDialect {
  using Error = errors::Error;
  static constexpr jsonstrict::fields::Rules kRules = jsonstrict::fields::kStrict;
  static Error WrongType(const jsonstrict::fields::Mismatch& m) {
    namespace f = jsonstrict::fields;
    if (m.expected == f::Expect::Object) {
      // An object expected with no member name means the top-level value itself was something
      // else.
      if (m.member.empty()) return errors::New("query result must be a JSON object");
      return bdrvFieldError(m.member, "an object", m.found);
    }
    // A field inside a nested record gets the record's key in front, as in "evidence.id".
    const std::string field = m.record_key.empty() ? std::string(m.field) : fmt::format("{}.{}", m.record_key, m.field);
    switch (m.expected) {
      case f::Expect::Bool: return bdrvFieldError(field, "a boolean", m.found);
      case f::Expect::Integer:
      case f::Expect::IntegerRange: return bdrvFieldError(field, "a 64-bit integer", m.found);
      case f::Expect::List:
      case f::Expect::TextItem: return bdrvFieldError(field, "a list of strings", m.found);
      default: return bdrvFieldError(field, "a string", m.found);
    }
  }
  static Error Missing(std::string_view key) { return errors::New(fmt::format("field {} is missing", key)); }
  static Error Unknown(std::string_view record, std::string_view key) { return UnknownIn(record, {}, key); }
  static Error UnknownIn(std::string_view /*record*/, std::string_view member, std::string_view key) {
    errors::Error err = errors::New(fmt::format("unknown field {}", strutil::Quote(key)));
    return member.empty() ? err : errors::Wrapf(fmt::format("field {}", member), err);
  }
};

// Rows are objects or null, kept as given.
struct BdrvRowsCodec {
  static bool Empty(const std::vector<BdrvJSON>& rows) { return rows.empty(); }
  static bool Same(const std::vector<BdrvJSON>& a, const std::vector<BdrvJSON>& b) { return a == b; }
  static BdrvJSON Write(const std::vector<BdrvJSON>& rows) {
    BdrvJSON out = BdrvJSON::array();
    for (const auto& row : rows) out.push_back(row);
    return out;
  }
  template <class D>
  static jsonstrict::fields::Result<D> Read(const BdrvJSON& v, std::string_view key, std::vector<BdrvJSON>& out) {
    if (!v.is_array()) return std::unexpected(bdrvFieldError(key, "a list of objects", v));
    for (const auto& row : v) {
      // The error reports the type of the offending row, not of the list: [5] gives "must be a
      // list of objects, not number".
      if (!row.is_object() && !row.is_null()) return std::unexpected(bdrvFieldError(key, "a list of objects", row));
      out.push_back(row);
    }
    return {};
  }
};

}  // namespace

// The return type is deduced, so the definition has to stand before the code that uses the table.
// The strings are the exact JSON keys, and since unknown keys are refused, renaming one changes
// which input is accepted.
const auto& FieldsOf(std::type_identity<QueryResultEvidence>) {
  namespace f = jsonstrict::fields;
  using E = QueryResultEvidence;
  static const auto table =
      f::Record<E>("evidence", f::Bytes::Frozen, f::Member("id", &E::ID), f::Member("resultHash", &E::ResultHash),
                   f::Member("snapshotIds", &E::SnapshotIDs), f::Member("durationMs", &E::DurationMs));
  return table;
}

const auto& FieldsOf(std::type_identity<ReportQueryResult>) {
  namespace f = jsonstrict::fields;
  using R = ReportQueryResult;
  static const auto table = f::Record<R>(
      "query result", f::Bytes::Frozen, f::Member("namespace", &R::Namespace), f::Member("columns", &R::Columns),
      f::MemberWith<BdrvRowsCodec>("rows", &R::Rows), f::Member("rowCount", &R::RowCount),
      f::Member("truncated", &R::Truncated), f::Member("evidence", &R::Evidence));
  return table;
}

std::expected<ReportQueryResult, errors::Error> decodeBusinessDataReportQueryResult(
    const jsonstrict::Value& value) {
  ReportQueryResult out;
  // Fields may already be filled when decoding fails, so the partial record is dropped and the
  // error alone is returned.
  if (auto ok = jsonstrict::fields::Decode<BdrvDialect>(value, out); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<ReportQueryResult, errors::Error> decodeBusinessDataReportQueryResultFile(
    const std::string& absolutePath) {
  return decodeBusinessDataJSONFileAs(absolutePath, decodeBusinessDataReportQueryResult);
}

jsonstrict::Value reportQueryResultJSON(const ReportQueryResult& result) {
  return jsonstrict::fields::Encode(result);
}

// Strings come back without quotes and untrimmed, objects and lists as encoded JSON, and null as
// empty text, so a caller cannot tell null from an empty string here.
std::string valueText(const jsonstrict::Value& value) {
  switch (value.type()) {
    case BdrvJSON::value_t::null:
    case BdrvJSON::value_t::discarded:
      return {};
    case BdrvJSON::value_t::string:
      return value.get<std::string>();
    case BdrvJSON::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case BdrvJSON::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case BdrvJSON::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case BdrvJSON::value_t::number_float:
      return bdrvFixedDecimal(value.get<double>());
    case BdrvJSON::value_t::binary:
      if (jsonstrict::IsNumberLiteral(value)) {
        // A literal kept exact by the reader still shows as the number it
        // stands for; one too large for a double keeps its own spelling.
        const std::string literal = jsonstrict::NumberText(value);
        if (auto parsed = bdrvParseDecimal(literal)) return bdrvFixedDecimal(*parsed);
        return literal;
      }
      return jsonstrict::Encode(value);
    case BdrvJSON::value_t::object:
    case BdrvJSON::value_t::array:
      return jsonstrict::Encode(value);
  }
  return {};
}

// A missing record, a missing key, null and text that is not a number all give nothing, so callers
// can tell "no value" from a real 0.
std::optional<double> reportNumber(const jsonstrict::Value* record, std::string_view key) {
  if (record == nullptr) return std::nullopt;
  const BdrvJSON* v = jsonstrict::Member(*record, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // is_number_integer is true for unsigned values as well. Without the second test, one above the
  // signed 64-bit maximum would be read as signed and turn negative.
  if (v->is_number_integer() && !v->is_number_unsigned()) return static_cast<double>(v->get<std::int64_t>());
  if (v->is_number_unsigned()) return static_cast<double>(v->get<std::uint64_t>());
  if (v->is_number_float()) return v->get<double>();
  // Text such as " 12.5 " counts as 12.5, while "12%" and "true" give nothing.
  return bdrvParseDecimal(strutil::TrimSpace(valueText(*v)));
}

std::string reportText(const jsonstrict::Value* record, std::string_view key) {
  if (record == nullptr) return {};
  const BdrvJSON* v = jsonstrict::Member(*record, key);
  if (v == nullptr || v->is_null()) return {};
  return std::string(strutil::TrimSpace(valueText(*v)));
}

// Takes a share where 1 means 100%. 0.125 becomes "12.50" and then "12.5%"; 0.5 becomes "50.00",
// loses its zeros and then its point, and ends as "50%".
std::string formatRatio(double value) {
  std::string text = fmt::format("{:.2f}", value * 100);
  while (text.ends_with('0') && text.find('.') != std::string::npos) text.pop_back();
  while (text.ends_with('.')) text.pop_back();
  // A tiny negative share rounds to zero, not to "-0".
  if (text == "-0") return "0%";
  return text + "%";
}

std::vector<jsonstrict::Value> filterBusinessDataReportRows(const std::vector<jsonstrict::Value>& records,
                                                            std::string_view periodLabel,
                                                            std::string_view recordType) {
  std::vector<jsonstrict::Value> out;
  for (const auto& record : records) {
    // An empty filter lets every row through. With a filter set, a row that lacks the key reads as
    // empty text and is dropped. The row's text is trimmed but the filter is not, so a filter with
    // outer spaces matches nothing.
    if (!periodLabel.empty() && reportText(&record, "_period_label") != periodLabel) continue;
    if (!recordType.empty() && reportText(&record, "_record_type") != recordType) continue;
    out.push_back(record);
  }
  return out;
}

}  // namespace sellbox::app::businessdata
