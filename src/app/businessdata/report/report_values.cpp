#include "app/businessdata/report/report_values.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "app/businessdata/group_cmd.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::businessdata {

namespace {

using bdrvJSON = jsonstrict::Value;

// Shortest digits that read back to `x`, never in exponent form: a brief
// must show 1500000, not 1.5e+06.
std::string bdrvFixedDecimal(double x) {
  if (!std::isfinite(x)) return x != x ? "NaN" : (x > 0 ? "+Inf" : "-Inf");
  if (x == 0) return "0";  // -0 as well
  // The fixed form of the largest double has 309 digits.
  std::array<char, 400> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed);
  if (res.ec != std::errc()) return fmt::format("{}", x);
  return std::string(buf.data(), res.ptr);
}

// A decimal floating-point number spelled out in full; white space, trailing
// text, infinities and NaN all fail.
std::optional<double> bdrvParseDecimal(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double out = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}


std::string bdrvTypeName(const bdrvJSON& value) {
  if (jsonstrict::IsNumberLiteral(value)) return "number";
  return value.type_name();
}

errors::Error bdrvFieldError(std::string_view field, std::string_view want, const bdrvJSON& got) {
  return errors::New(fmt::format("field {} must be {}, not {}", field, want, bdrvTypeName(got)));
}

std::expected<std::string, errors::Error> bdrvString(const bdrvJSON& object, std::string_view key,
                                                     std::string_view field) {
  const bdrvJSON* v = jsonstrict::Member(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::unexpected(bdrvFieldError(field, "a string", *v));
  return v->get<std::string>();
}

std::expected<std::vector<std::string>, errors::Error> bdrvStrings(const bdrvJSON& object, std::string_view key,
                                                                   std::string_view field) {
  std::vector<std::string> out;
  const bdrvJSON* v = jsonstrict::Member(object, key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return std::unexpected(bdrvFieldError(field, "a list of strings", *v));
  for (const auto& item : *v) {
    if (!item.is_string()) return std::unexpected(bdrvFieldError(field, "a list of strings", item));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::int64_t, errors::Error> bdrvInteger(const bdrvJSON& object, std::string_view key,
                                                       std::string_view field) {
  const bdrvJSON* v = jsonstrict::Member(object, key);
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  return std::unexpected(bdrvFieldError(field, "a 64-bit integer", *v));
}

std::expected<bool, errors::Error> bdrvBool(const bdrvJSON& object, std::string_view key, std::string_view field) {
  const bdrvJSON* v = jsonstrict::Member(object, key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) return std::unexpected(bdrvFieldError(field, "a boolean", *v));
  return v->get<bool>();
}

std::expected<businessDataQueryResultEvidence, errors::Error> bdrvEvidence(const bdrvJSON& object) {
  businessDataQueryResultEvidence out;
  const bdrvJSON* v = jsonstrict::Member(object, "evidence");
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_object()) return std::unexpected(bdrvFieldError("evidence", "an object", *v));
  if (auto known = businessDataRefuseUnknownKeys(*v, {"id", "resultHash", "snapshotIds", "durationMs"}); !known) {
    return std::unexpected(errors::Wrapf("field evidence", known.error()));
  }
  auto id = bdrvString(*v, "id", "evidence.id");
  if (!id) return std::unexpected(id.error());
  auto hash = bdrvString(*v, "resultHash", "evidence.resultHash");
  if (!hash) return std::unexpected(hash.error());
  auto snapshots = bdrvStrings(*v, "snapshotIds", "evidence.snapshotIds");
  if (!snapshots) return std::unexpected(snapshots.error());
  auto duration = bdrvInteger(*v, "durationMs", "evidence.durationMs");
  if (!duration) return std::unexpected(duration.error());
  out.ID = std::move(*id);
  out.ResultHash = std::move(*hash);
  out.SnapshotIDs = std::move(*snapshots);
  out.DurationMs = *duration;
  return out;
}

}  // namespace

std::expected<businessDataReportQueryResult, errors::Error> decodeBusinessDataReportQueryResult(
    const jsonstrict::Value& value) {
  if (!value.is_object()) return std::unexpected(errors::New("query result must be a JSON object"));
  if (auto known =
          businessDataRefuseUnknownKeys(value, {"namespace", "columns", "rows", "rowCount", "truncated", "evidence"});
      !known) {
    return std::unexpected(known.error());
  }
  businessDataReportQueryResult out;
  auto ns = bdrvString(value, "namespace", "namespace");
  if (!ns) return std::unexpected(ns.error());
  out.Namespace = std::move(*ns);
  auto columns = bdrvStrings(value, "columns", "columns");
  if (!columns) return std::unexpected(columns.error());
  out.Columns = std::move(*columns);
  if (const bdrvJSON* rows = jsonstrict::Member(value, "rows"); rows != nullptr && !rows->is_null()) {
    if (!rows->is_array()) return std::unexpected(bdrvFieldError("rows", "a list of objects", *rows));
    for (const auto& row : *rows) {
      if (!row.is_object() && !row.is_null()) return std::unexpected(bdrvFieldError("rows", "a list of objects", row));
      out.Rows.push_back(row);
    }
  }
  auto count = bdrvInteger(value, "rowCount", "rowCount");
  if (!count) return std::unexpected(count.error());
  out.RowCount = *count;
  auto truncated = bdrvBool(value, "truncated", "truncated");
  if (!truncated) return std::unexpected(truncated.error());
  out.Truncated = *truncated;
  auto evidence = bdrvEvidence(value);
  if (!evidence) return std::unexpected(evidence.error());
  out.Evidence = std::move(*evidence);
  return out;
}

std::expected<businessDataReportQueryResult, errors::Error> decodeBusinessDataReportQueryResultFile(
    const std::string& absolutePath) {
  businessDataReportQueryResult out;
  auto decoded = decodeBusinessDataJSONFile(absolutePath, [&](const jsonstrict::Value& value)
                                                              -> std::expected<void, errors::Error> {
    auto result = decodeBusinessDataReportQueryResult(value);
    if (!result) return std::unexpected(result.error());
    out = std::move(*result);
    return {};
  });
  if (!decoded) return std::unexpected(decoded.error());
  return out;
}

jsonstrict::Value businessDataReportQueryResultJSON(const businessDataReportQueryResult& result) {
  bdrvJSON evidence = bdrvJSON::object();
  evidence["id"] = result.Evidence.ID;
  evidence["resultHash"] = result.Evidence.ResultHash;
  evidence["snapshotIds"] = bdrvJSON::array();
  for (const auto& id : result.Evidence.SnapshotIDs) evidence["snapshotIds"].push_back(id);
  evidence["durationMs"] = result.Evidence.DurationMs;

  bdrvJSON out = bdrvJSON::object();
  out["namespace"] = result.Namespace;
  out["columns"] = bdrvJSON::array();
  for (const auto& column : result.Columns) out["columns"].push_back(column);
  out["rows"] = bdrvJSON::array();
  for (const auto& row : result.Rows) out["rows"].push_back(row);
  out["rowCount"] = result.RowCount;
  out["truncated"] = result.Truncated;
  out["evidence"] = std::move(evidence);
  return out;
}

std::string businessDataValueText(const jsonstrict::Value& value) {
  switch (value.type()) {
    case bdrvJSON::value_t::null:
    case bdrvJSON::value_t::discarded:
      return {};
    case bdrvJSON::value_t::string:
      return value.get<std::string>();
    case bdrvJSON::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case bdrvJSON::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case bdrvJSON::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case bdrvJSON::value_t::number_float:
      return bdrvFixedDecimal(value.get<double>());
    case bdrvJSON::value_t::binary:
      if (jsonstrict::IsNumberLiteral(value)) {
        // A literal kept exact by the reader still shows as the number it
        // stands for; one too large for a double keeps its own spelling.
        const std::string literal = jsonstrict::NumberText(value);
        if (auto parsed = bdrvParseDecimal(literal)) return bdrvFixedDecimal(*parsed);
        return literal;
      }
      return jsonstrict::Encode(value);
    case bdrvJSON::value_t::object:
    case bdrvJSON::value_t::array:
      return jsonstrict::Encode(value);
  }
  return {};
}

std::optional<double> businessDataReportNumber(const jsonstrict::Value* record, std::string_view key) {
  if (record == nullptr) return std::nullopt;
  const bdrvJSON* v = jsonstrict::Member(*record, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return static_cast<double>(v->get<std::int64_t>());
  if (v->is_number_unsigned()) return static_cast<double>(v->get<std::uint64_t>());
  if (v->is_number_float()) return v->get<double>();
  return bdrvParseDecimal(strutil::TrimSpace(businessDataValueText(*v)));
}

std::string businessDataReportText(const jsonstrict::Value* record, std::string_view key) {
  if (record == nullptr) return {};
  const bdrvJSON* v = jsonstrict::Member(*record, key);
  if (v == nullptr || v->is_null()) return {};
  return std::string(strutil::TrimSpace(businessDataValueText(*v)));
}

std::string businessDataFormatRatio(double value) {
  std::string text = fmt::format("{:.2f}", value * 100);
  while (text.ends_with('0') && text.find('.') != std::string::npos) text.pop_back();
  while (text.ends_with('.')) text.pop_back();
  // A tiny negative share rounds to zero, not to "-0".
  if (text == "-0") text = "0";
  return text + "%";
}

std::vector<jsonstrict::Value> filterBusinessDataReportRows(const std::vector<jsonstrict::Value>& records,
                                                            std::string_view periodLabel,
                                                            std::string_view recordType) {
  std::vector<jsonstrict::Value> out;
  for (const auto& record : records) {
    if (!periodLabel.empty() && businessDataReportText(&record, "_period_label") != periodLabel) continue;
    if (!recordType.empty() && businessDataReportText(&record, "_record_type") != recordType) continue;
    out.push_back(record);
  }
  return out;
}

}  // namespace sellbox::app::businessdata
