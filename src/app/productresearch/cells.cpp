// The round's shared readers. Absence is never a failure here: a missing
// member, cell or table reads as empty, which is what every step expects.
#include "app/productresearch/cells.hpp"

#include <algorithm>
#include <limits>

#include "pathutils/pathutils.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::productresearch {

std::string reportsDir(const std::string& base) { return pathutils::JoinPath(base, "reports"); }
std::string dataDir(const std::string& base) { return pathutils::JoinPath(base, "data"); }

// Member gives a null pointer for an absent key; it is passed on as it is, and jungleScoutCSVValue
// turns it into the empty text.
std::string cellText(const JSJSON& object, std::string_view key) {
  return jungleScoutCSVValue(jsonstrict::Member(object, key));
}

std::string valueString(const JSJSON& object, std::string_view key) { return strutil::Trim(cellText(object, key)); }

// The order of the keys is their priority. A member holding only spaces counts as empty, so the
// search moves on to the next alias.
std::string firstNonEmpty(const JSJSON& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (std::string v = valueString(object, key); !v.empty()) return v;
  }
  return "";
}

std::string firstNonBlankCell(const JSCSVRow& row, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = row.find(std::string(key));
    if (it != row.end() && !strutil::Blank(it->second)) return strutil::Trim(it->second);
  }
  return "";
}

// Unlike firstNonBlankCell, this returns the cell untrimmed.
std::string cell(const JSCSVRow& row, const std::string& key) {
  auto it = row.find(key);
  return it == row.end() ? std::string() : it->second;
}

double cellNumber(const JSCSVRow& row, const std::string& key) { return parseFloat(cell(row, key)); }

// The read error is dropped here, so a caller cannot tell a missing file from a table with no
// rows.
std::vector<JSCSVRow> tableOrEmpty(const std::string& dir, std::string_view name) {
  auto rows = readJungleScoutCSV(pathutils::JoinPath(dir, name));
  return rows ? std::move(*rows) : std::vector<JSCSVRow>{};
}

// The comparison uses a lower-case copy, but the result keeps its own case: " NaN " gives "" and "
// Acme " gives "Acme".
std::string cleanString(std::string_view text) {
  std::string t = strutil::Trim(text);
  const std::string lower = strutil::Lower(t);
  if (lower.empty() || lower == "nan" || lower == "none" || lower == "<nil>") return "";
  return t;
}

// Runs are not checked to be numbers: "1.2.3" is one run, and so is a lone ".". Any other
// character ends a run, so "1.5-2.0 kg" gives "1.5" and "2.0".
std::vector<std::string> digitDotRuns(std::string_view text) {
  std::vector<std::string> runs;
  std::string current;
  for (char c : text) {
    if (strutil::IsASCIIDigit(c) || c == '.') {
      current.push_back(c);
    } else if (!current.empty()) {
      runs.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it must be cleared before the next run
      // starts.
      current.clear();
    }
  }
  if (!current.empty()) runs.push_back(std::move(current));
  return runs;
}

// Cell values stay strings, and a limit above the row count gives all the rows.
JSJSON rowsToJSON(const std::vector<JSCSVRow>& rows, std::size_t limit) {
  JSJSON out = JSJSON::array();
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) {
    JSJSON row = JSJSON::object();
    for (const auto& [k, v] : rows[i]) row[k] = v;
    out.push_back(std::move(row));
  }
  return out;
}

JSJSON sortedColumns(const std::vector<JSCSVRow>& rows) {
  JSJSON out = JSJSON::array();
  if (rows.empty()) return out;
  for (const auto& [k, v] : rows.front()) out.push_back(k);  // a std::map iterates in byte order
  return out;
}

JSJSON numericStats(const std::vector<JSCSVRow>& rows, const std::string& column) {
  JSJSON stats = JSJSON::object();
  // Returning early avoids a division by zero and keeps the infinite starting bounds out of the
  // result.
  if (rows.empty()) return stats;
  double sum = 0;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (const auto& row : rows) {
    const double v = cellNumber(row, column);
    sum += v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // Only the mean is rounded. Cells 10, 20 and 60 give mean 30, min 10 and max 60.
  stats["mean"] = jungleScoutRound(sum / static_cast<double>(rows.size()), 2);
  stats["min"] = lo;
  stats["max"] = hi;
  return stats;
}

// An absent member and a member that is null both come back as JSON null.
JSJSON copied(const JSJSON& attributes, std::string_view key) {
  const JSJSON* v = jsonstrict::Member(attributes, key);
  return v ? *v : JSJSON();
}

}  // namespace sellbox::app::productresearch
