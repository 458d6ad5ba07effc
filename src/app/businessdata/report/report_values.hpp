// The saved answer of the host's local_data_query (one result page), its
// strict reader, and the small value readers that the report and query
// code share: number, text and ratio of a record value, and the filter of
// report records by period label and record type.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::businessdata {

struct QueryResultEvidence {
  std::string ID;
  std::string ResultHash;
  std::vector<std::string> SnapshotIDs;
  std::int64_t DurationMs = 0;
  bool operator==(const QueryResultEvidence&) const = default;
};

// One saved local_data_query result (JSON keys namespace, columns, rows,
// rowCount, truncated, evidence {id, resultHash, snapshotIds, durationMs}).
// A null row is kept as null.
struct ReportQueryResult {
  std::string Namespace;
  std::vector<std::string> Columns;
  std::vector<jsonstrict::Value> Rows;
  std::int64_t RowCount = 0;
  bool Truncated = false;
  QueryResultEvidence Evidence;
  bool operator==(const ReportQueryResult&) const = default;
};

// Strict: no key outside the format at the top level or inside evidence,
// each key of its type. Plain errors.
[[nodiscard]] std::expected<ReportQueryResult, errors::Error> decodeBusinessDataReportQueryResult(
    const jsonstrict::Value& value);

// The same read from a file through the group's JSON reader; the error is the
// reader's plain message.
[[nodiscard]] std::expected<ReportQueryResult, errors::Error> decodeBusinessDataReportQueryResultFile(
    const std::string& absolutePath);

// The host's shape, keys in the order above.
[[nodiscard]] jsonstrict::Value reportQueryResultJSON(const ReportQueryResult& result);

// Report sections: section name to its records in order (JSON objects).
using ReportSections = std::map<std::string, std::vector<jsonstrict::Value>>;

// The number of record[key]: a JSON number as it is, a string (or any other
// value's text) trimmed and parsed as a decimal; nothing for no record, a
// missing key, null or a text that does not parse.
[[nodiscard]] std::optional<double> reportNumber(const jsonstrict::Value* record, std::string_view key);

// The trimmed default text of a value (valueText); empty for no
// record, a missing key or null.
[[nodiscard]] std::string reportText(const jsonstrict::Value* record, std::string_view key);

// The default text of one value: strings as they are, booleans true/false,
// numbers in plain decimal notation with the fewest digits that read back to
// the same value (1000000 is "1000000", never an exponent form), other
// values as compact JSON; null is empty.
[[nodiscard]] std::string valueText(const jsonstrict::Value& value);

// The number times 100, fixed with two decimals, trailing zeros and point
// dropped, then "%": 0.1234 -> "12.34%", 0.5 -> "50%".
[[nodiscard]] std::string formatRatio(double value);

// The records whose _period_label equals `periodLabel` (when non-empty) and
// whose _record_type equals `recordType` (when non-empty), in order.
[[nodiscard]] std::vector<jsonstrict::Value> filterBusinessDataReportRows(const std::vector<jsonstrict::Value>& records,
                                                                          std::string_view periodLabel,
                                                                          std::string_view recordType);

}  // namespace sellbox::app::businessdata
