// The readers the round's steps share: where a round keeps its files, the
// text of a JSON member or CSV cell, and small summaries of a CSV table. A
// missing member, cell or table reads as empty, never as a failure.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/productresearch/jungle_scout_common.hpp"

namespace sellbox::app::productresearch {

// The round's reports and data folders under its base directory.
[[nodiscard]] std::string reportsDir(const std::string& base);
[[nodiscard]] std::string dataDir(const std::string& base);

// The cell text of a JSON member ("" when absent).
[[nodiscard]] std::string cellText(const JSJSON& object, std::string_view key);
// The trimmed cell text of a member.
[[nodiscard]] std::string valueString(const JSJSON& object, std::string_view key);
// The first member of `keys` whose trimmed text is not empty.
[[nodiscard]] std::string firstNonEmpty(const JSJSON& object, std::initializer_list<std::string_view> keys);
// The member itself, or null when absent.
[[nodiscard]] JSJSON copied(const JSJSON& attributes, std::string_view key);

// The first cell of `keys` that is not blank, trimmed.
[[nodiscard]] std::string firstNonBlankCell(const JSCSVRow& row, std::initializer_list<std::string_view> keys);
[[nodiscard]] std::string cell(const JSCSVRow& row, const std::string& key);
[[nodiscard]] double cellNumber(const JSCSVRow& row, const std::string& key);
// The rows of dir/name, none when the file is missing or unreadable.
[[nodiscard]] std::vector<JSCSVRow> tableOrEmpty(const std::string& dir, std::string_view name);

// The trimmed text, "" for the placeholders a data export writes (nan, none, <nil>).
[[nodiscard]] std::string cleanString(std::string_view text);
// Every run of digits and dots, in order.
[[nodiscard]] std::vector<std::string> digitDotRuns(std::string_view text);

// The first `limit` rows as objects.
[[nodiscard]] JSJSON rowsToJSON(const std::vector<JSCSVRow>& rows, std::size_t limit);
// The first row's column names, in byte order.
[[nodiscard]] JSJSON sortedColumns(const std::vector<JSCSVRow>& rows);
// {mean, min, max} of a column; {} for no rows.
[[nodiscard]] JSJSON numericStats(const std::vector<JSCSVRow>& rows, const std::string& column);

}  // namespace sellbox::app::productresearch
