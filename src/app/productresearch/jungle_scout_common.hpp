// What the steps of a Jungle Scout research round share: the round's JSON
// and CSV files (written sorted, indented and HTML-safe; read with literal
// numbers), record lists inside tool answers, cell texts and numbers, and
// the agent's JSON and text inputs.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::productresearch {

using JSJSON = jsonstrict::Value;

// One table row: column name to cell text.
using JSCSVRow = std::map<std::string, std::string>;

// The detail page of an ASIN on the United States marketplace.
[[nodiscard]] std::string jungleScoutProductURL(std::string_view asin);

// Two-space indent, keys in byte order, "<>&" escaped, no final newline,
// mode 0644, an existing file replaced. The directory must exist. A
// non-finite number is refused and nothing is written.
[[nodiscard]] std::expected<void, errors::Error> writeJungleScoutJSON(const std::string& path, const JSJSON& value);

// The first JSON value of the file (numbers keep their literal text); the
// failures are classified input-file errors.
[[nodiscard]] std::expected<JSJSON, errors::Error> readJungleScoutJSON(const std::string& path);

// Header then rows; quoted only where needed; LF line ends, no BOM. The
// directory is created; a failed write leaves no partial file.
[[nodiscard]] std::expected<void, errors::Error> writeJungleScoutCSV(const std::string& path,
                                                                     const std::vector<std::string>& columns,
                                                                     const std::vector<std::map<std::string, JSJSON>>& rows);

// Rows keyed by the first record's cells; a missing file gives no rows.
[[nodiscard]] std::expected<std::vector<JSCSVRow>, errors::Error> readJungleScoutCSV(const std::string& path);

// Parsed records of CSV text; strict about quotes, records may differ in
// length. The error's text is the parser's message.
[[nodiscard]] std::expected<std::vector<std::vector<std::string>>, errors::Error> parseJungleScoutCSVRecords(
    std::string_view text);

// Text of a value in a cell: "" for null or absent, literal numbers, compact
// sorted HTML-safe JSON for objects and arrays.
[[nodiscard]] std::string jungleScoutCSVValue(const JSJSON* value);
[[nodiscard]] inline std::string jungleScoutCSVValue(const JSJSON& value) { return jungleScoutCSVValue(&value); }

[[nodiscard]] bool jungleScoutBlank(const JSJSON* value);

// An object with both `success` and `data`.
[[nodiscard]] bool jungleScoutIsEnvelope(const JSJSON& value);
[[nodiscard]] JSJSON jungleScoutUnwrapNestedEnvelope(const JSJSON& value);
[[nodiscard]] std::int64_t countJungleScoutRecords(const JSJSON& value);
[[nodiscard]] std::vector<JSJSON> jungleScoutItems(const JSJSON& value, const std::vector<std::string_view>& keys);

// "$" and "," removed, trimmed, read as a double; 0 when unreadable.
[[nodiscard]] double parseFloat(std::string_view text);
// Absolute against the working directory; unchanged when that fails.
[[nodiscard]] std::string mustAbs(std::string_view path);
// A round or data directory named by `flag`, checked before any work: a
// file, pipe or impossible name there is refused (exit 30); an empty value
// passes, left to the command's own required-flag check.
[[nodiscard]] std::expected<void, errors::Error> checkJungleScoutDir(std::string_view dir, std::string_view flag);
// Halves away from zero.
[[nodiscard]] double jungleScoutRound(double value, int decimals);

// `missing_required_parameter` validation error.
[[nodiscard]] errors::Error jungleScoutMissing(std::string message);
[[nodiscard]] errors::Error jungleScoutInvalid(std::string message);

struct JSJSONInput {
  std::shared_ptr<JSJSON> value;  // never null
  std::string path;               // the file read; empty for --json
};
[[nodiscard]] std::expected<JSJSONInput, errors::Error> jungleScoutInputJSONWithCleanup(const std::string& file,
                                                                                        const std::string& jsonFile,
                                                                                        const std::string& json);
// Removes the disposable --json-file after a successful envelope.
void jungleScoutCleanupJSONFile(cobracmd::Command& cmd, const std::string& jsonFile, const std::string& written);

[[nodiscard]] std::expected<std::string, errors::Error> jungleScoutInputText(const std::string& file,
                                                                             const std::string& text);

// "zh" when a code point lies in U+4E00..U+9FFF, else "en".
[[nodiscard]] std::string jungleScoutLanguage(std::string_view text);

}  // namespace sellbox::app::productresearch
