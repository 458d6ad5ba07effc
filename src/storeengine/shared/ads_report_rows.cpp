// Pure readers of advertising, contact and conversation replies: report rows in whatever shape the marketplace sends
// (nested candidates, tab-separated text, column envelopes), the report-SQL request of the first advertising call,
// and loose contact and conversation lists. Nothing fails (an unrecognised value gives an empty result), and table
// names taken from a remote answer reach SQL only after a plain-identifier check.
#include "storeengine/shared/ads_report_rows.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <tuple>
#include <utility>

#include "storedata/values.hpp"
#include "jsonstrict/values.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {

namespace {

using SacontractValue = jsonstrict::Value;
using SacontractRows = std::vector<SacontractValue>;
using SacontractPath = std::vector<std::string_view>;

// Walks nested objects below this depth only: the candidate search visits a
// value along several routes, so unbounded nesting would cost exponentially.
constexpr int sacontractMaxCandidateDepth = 12;

std::string sacontractText(const SacontractValue* value) { return storedata::cleanAnalysisBriefString(value); }

const SacontractValue& sacontractUnwrap(const SacontractValue& value) { return storedata::analysisBriefUnwrap(value); }

const SacontractValue* sacontractWalk(const SacontractValue& from, const SacontractPath& path) {
  const SacontractValue* current = &from;
  for (std::string_view key : path) {
    if (!current->is_object()) return nullptr;
    current = jsonstrict::Member(*current, key);
    if (current == nullptr) return nullptr;
  }
  return current;
}

const std::array<SacontractPath, 17>& sacontractCandidatePaths() {
  static const std::array<SacontractPath, 17> paths = {
      SacontractPath{},
      SacontractPath{"data"},
      SacontractPath{"data", "data"},
      SacontractPath{"data", "list"},
      SacontractPath{"data", "rows"},
      SacontractPath{"data", "records"},
      SacontractPath{"list"},
      SacontractPath{"rows"},
      SacontractPath{"records"},
      SacontractPath{"items"},
      SacontractPath{"values"},
      SacontractPath{"table_meta", "data"},
      SacontractPath{"data", "table_meta", "data"},
      SacontractPath{"result"},
      SacontractPath{"result", "data"},
      SacontractPath{"result", "rows"},
      SacontractPath{"returnValue"},
  };
  return paths;
}

// --- tab-separated records ---

struct SacontractRecord {
  std::vector<std::string> fields;
  bool broken = false;
};

// Reads records of tab-separated fields: quotes may enclose tabs and line
// breaks, a doubled quote inside quotes is one quote, leading spaces of a
// field are skipped and blank lines passed over. A record that breaks the
// quoting rules is marked broken and reading resumes on the next line.
std::vector<SacontractRecord> sacontractReadTSV(std::string_view text) {
  std::string input;
  input.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    input.push_back(text[i]);
  }
  std::vector<SacontractRecord> records;
  std::size_t pos = 0;
  const std::size_t n = input.size();
  while (pos < n) {
    if (input[pos] == '\n') {  // blank line
      ++pos;
      continue;
    }
    SacontractRecord record;
    std::string field;
    bool done = false;
    while (!done) {
      while (pos < n && input[pos] == ' ') ++pos;
      field.clear();
      if (pos < n && input[pos] == '"') {
        ++pos;
        bool closed = false;
        while (pos < n) {
          if (input[pos] == '"') {
            if (pos + 1 < n && input[pos + 1] == '"') {
              field.push_back('"');
              pos += 2;
              continue;
            }
            ++pos;
            closed = true;
            break;
          }
          field.push_back(input[pos++]);
        }
        if (!closed || (pos < n && input[pos] != '\t' && input[pos] != '\n')) {
          record.broken = true;
          while (pos < n && input[pos] != '\n') ++pos;
          if (pos < n) ++pos;
          break;
        }
      } else {
        while (pos < n && input[pos] != '\t' && input[pos] != '\n') {
          if (input[pos] == '"') record.broken = true;
          field.push_back(input[pos++]);
        }
      }
      record.fields.push_back(field);
      if (pos >= n) {
        done = true;
      } else if (input[pos] == '\t') {
        ++pos;
        if (pos >= n) {
          record.fields.emplace_back();
          done = true;
        }
      } else {  // line break
        ++pos;
        done = true;
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}

SacontractRows sacontractRowsFromText(const SacontractValue& text, int depth);
SacontractRows sacontractRowsFromCandidate(const SacontractValue& candidate, int depth);

SacontractRows sacontractTSVMember(const SacontractValue& object, bool includeEnvelope) {
  for (std::string_view key : {"tsvData", "tsv_data"}) {
    if (const SacontractValue* tsv = jsonstrict::Member(object, key)) {
      SacontractRows rows = localStoreAnalyticsAdsRowsFromTSV(*tsv);
      if (!rows.empty()) return rows;
    }
  }
  if (includeEnvelope) return localStoreAnalyticsAdsRowsFromColumnEnvelope(object);
  return {};
}

SacontractRows sacontractSliceElements(const SacontractValue& list, int depth) {
  SacontractRows out;
  if (!list.is_array()) return out;
  for (const SacontractValue& element : list) {
    SacontractRows part;
    if (element.is_object()) {
      part = sacontractTSVMember(element, true);
    } else if (element.is_string()) {
      part = sacontractRowsFromText(element, depth + 1);
    }
    for (SacontractValue& row : part) out.push_back(std::move(row));
  }
  return out;
}

SacontractRows sacontractRowsFromText(const SacontractValue& text, int depth) {
  const std::string trimmed = strutil::Trim(text.get_ref<const std::string&>());
  if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
    if (auto decoded = jsonstrict::Decode(trimmed)) {
      SacontractRows rows = sacontractRowsFromCandidate(*decoded, depth + 1);
      if (!rows.empty()) return rows;
    }
  }
  if (trimmed.find('\t') != std::string::npos && trimmed.find('\n') != std::string::npos) {
    return localStoreAnalyticsAdsRowsFromTSV(SacontractValue(trimmed));
  }
  return {};
}

SacontractRows sacontractRowsFromCandidate(const SacontractValue& candidate, int depth) {
  if (depth > sacontractMaxCandidateDepth) return {};
  const SacontractValue& value = sacontractUnwrap(candidate);
  if (value.is_array()) {
    if (value.empty()) return {};
    SacontractRows rows = sacontractSliceElements(value, depth);
    if (!rows.empty()) return rows;
    return SacontractRows(value.begin(), value.end());
  }
  if (value.is_object()) {
    if (SacontractRows rows = sacontractTSVMember(value, true); !rows.empty()) return rows;
    const auto& paths = sacontractCandidatePaths();
    for (std::size_t i = 1; i < paths.size(); ++i) {
      if (const SacontractValue* next = sacontractWalk(value, paths[i])) {
        if (SacontractRows rows = sacontractRowsFromCandidate(*next, depth + 1); !rows.empty()) return rows;
      }
    }
    // Sorted key order keeps the winner the same from run to run.
    for (const std::string& key : jsonstrict::SortedKeys(value)) {
      const SacontractValue& member = value.at(key);
      if (!member.is_array() && !member.is_object() && !member.is_string()) continue;
      if (SacontractRows rows = sacontractRowsFromCandidate(member, depth + 1); !rows.empty()) return rows;
    }
    return {};
  }
  if (value.is_string()) return sacontractRowsFromText(value, depth);
  return {};
}

const SacontractValue* sacontractPresent(const SacontractValue& object, std::string_view key) {
  return storedata::analysisBriefPresent(object, key);
}

// The text of `key`, or of `alternative` when `key` is missing or null.
std::string sacontractTextOr(const SacontractValue* object, std::string_view key, std::string_view alternative) {
  if (object == nullptr || !object->is_object()) return "";
  if (const SacontractValue* v = sacontractPresent(*object, key)) return sacontractText(v);
  return sacontractText(sacontractPresent(*object, alternative));
}

}  // namespace

std::vector<SacontractValue> localStoreAnalyticsAdsDataRows(const SacontractValue& answer) {
  const SacontractValue& unwrapped = sacontractUnwrap(answer);
  for (const SacontractPath& path : sacontractCandidatePaths()) {
    if (const SacontractValue* candidate = sacontractWalk(unwrapped, path)) {
      if (SacontractRows rows = sacontractRowsFromCandidate(*candidate, 0); !rows.empty()) return rows;
    }
  }
  return {};
}

std::vector<SacontractValue> localStoreAnalyticsAdsRowsFromCandidate(const SacontractValue& candidate) {
  return sacontractRowsFromCandidate(candidate, 0);
}

std::vector<SacontractValue> localStoreAnalyticsAdsRowsFromSliceElements(const SacontractValue& list) {
  return sacontractSliceElements(list, 0);
}

std::vector<SacontractValue> localStoreAnalyticsAdsRowsFromTSV(const SacontractValue& value) {
  const std::string text = sacontractText(&value);
  if (text.empty() || text.find('\t') == std::string::npos) return {};
  std::vector<SacontractRecord> records = sacontractReadTSV(text);
  if (records.empty() || records.front().broken) return {};
  const std::vector<std::string> header = localStoreAnalyticsCleanAdsHeader(records.front().fields);
  if (!localStoreAnalyticsLooksLikeAdsHeader(header)) return {};
  SacontractRows rows;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const SacontractRecord& record = records[r];
    if (record.broken) continue;
    const bool allBlank = std::all_of(record.fields.begin(), record.fields.end(),
                                      [](const std::string& f) { return strutil::Trim(f).empty(); });
    if (allBlank) continue;
    SacontractValue row = SacontractValue::object();
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i].empty()) continue;
      row[header[i]] = i < record.fields.size() ? strutil::Trim(record.fields[i]) : std::string();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> localStoreAnalyticsCleanAdsHeader(const std::vector<std::string>& cells) {
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  std::vector<std::string> out;
  out.reserve(cells.size());
  for (const std::string& cell : cells) {
    std::string_view view = cell;
    if (view.size() > 2 && view.starts_with(bom)) view.remove_prefix(bom.size());
    out.push_back(strutil::Trim(view));
  }
  return out;
}

bool localStoreAnalyticsLooksLikeAdsHeader(const std::vector<std::string>& cells) {
  static constexpr std::array<std::string_view, 12> names = {
      "日期", "花费", "曝光量", "点击量", "全站商机量", "statdate",
      "date", "spend", "cost", "impressions", "clicks", "businessleads"};
  for (const std::string& cell : cells) {
    const std::string lowered = strutil::Lower(strutil::Trim(cell));
    if (std::find(names.begin(), names.end(), lowered) != names.end()) return true;
  }
  return false;
}

std::vector<SacontractValue> localStoreAnalyticsAdsRowsFromColumnEnvelope(const SacontractValue& object) {
  if (!object.is_object()) return {};
  const SacontractValue* columns = nullptr;
  for (std::string_view key : {"columns", "headers", "fields"}) {
    if ((columns = sacontractPresent(object, key)) != nullptr) break;
  }
  if (columns == nullptr) return {};
  const std::vector<std::string> names = localStoreAnalyticsAdsColumns(*columns);
  if (names.empty() || !localStoreAnalyticsLooksLikeAdsHeader(names)) return {};
  for (std::string_view key : {"rows", "data", "values", "records"}) {
    const SacontractValue* list = jsonstrict::Member(object, key);
    if (list == nullptr || !list->is_array() || list->empty()) continue;
    SacontractRows rows;
    for (const SacontractValue& element : *list) {
      if (element.is_array() && !element.empty()) {
        SacontractValue row = SacontractValue::object();
        for (std::size_t i = 0; i < names.size() && i < element.size(); ++i) {
          if (!names[i].empty()) row[names[i]] = element[i];
        }
        if (!row.empty()) rows.push_back(std::move(row));
      } else if (element.is_object()) {
        rows.push_back(element);
      }
    }
    if (!rows.empty()) return rows;
  }
  return {};
}

std::vector<std::string> localStoreAnalyticsAdsColumns(const SacontractValue& columns) {
  std::vector<std::string> names;
  if (!columns.is_array()) return names;
  for (const SacontractValue& element : columns) {
    if (element.is_object()) {
      std::string name;
      for (std::string_view key : {"name", "field", "key", "title", "label"}) {
        name = sacontractText(jsonstrict::Member(element, key));
        if (!name.empty()) break;
      }
      names.push_back(std::move(name));
    } else {
      names.push_back(sacontractText(&element));
    }
  }
  return names;
}

std::optional<SacontractValue> localStoreAnalyticsAdsReportSQLParams(const SacontractValue& answer) {
  return localStoreAnalyticsAdsReportSQLParamsFromCandidate(sacontractUnwrap(answer), 0);
}

std::optional<SacontractValue> localStoreAnalyticsAdsReportSQLParamsFromCandidate(const SacontractValue& candidate, int depth) {
  if (depth > 8) return std::nullopt;
  const SacontractValue& value = sacontractUnwrap(candidate);
  if (value.is_object()) {
    if (const SacontractValue* invoke = jsonstrict::Member(value, "invoke"); invoke != nullptr && invoke->is_object()) {
      if (auto found = localStoreAnalyticsNormalizeAdsSQLParams(*invoke)) return found;
    }
    if (auto found = localStoreAnalyticsNormalizeAdsSQLParams(value)) return found;
    for (std::string_view key : {"data", "result", "returnValue", "payload", "params", "arguments", "request"}) {
      if (const SacontractValue* next = sacontractPresent(value, key)) {
        if (auto found = localStoreAnalyticsAdsReportSQLParamsFromCandidate(*next, depth + 1)) return found;
      }
    }
    for (std::string_view key : {"links", "actions", "operations", "items", "list", "rows", "records"}) {
      const SacontractValue* list = jsonstrict::Member(value, key);
      if (list == nullptr || !list->is_array()) continue;
      for (const SacontractValue& element : *list) {
        if (auto found = localStoreAnalyticsAdsReportSQLParamsFromCandidate(element, depth + 1)) return found;
      }
    }
  } else if (value.is_array()) {
    for (const SacontractValue& element : value) {
      if (auto found = localStoreAnalyticsAdsReportSQLParamsFromCandidate(element, depth + 1)) return found;
    }
  }
  return std::nullopt;
}

std::optional<SacontractValue> localStoreAnalyticsNormalizeAdsSQLParams(const SacontractValue& object) {
  if (!object.is_object()) return std::nullopt;
  if (const SacontractValue* params = jsonstrict::Member(object, "params"); params != nullptr && params->is_object()) {
    if (auto found = localStoreAnalyticsNormalizeAdsSQLParams(*params)) return found;
  }
  const SacontractValue* filter = nullptr;
  if (const SacontractValue* f = jsonstrict::Member(object, "filters"); f != nullptr && f->is_object() && !f->empty()) {
    filter = f;
  } else if (const SacontractValue* g = jsonstrict::Member(object, "filter"); g != nullptr && g->is_object()) {
    filter = g;
  }

  // Table names come from the remote answer and end up inside SQL: only
  // plain identifier characters are accepted.
  std::string tableName;
  for (auto [from, key, alternative] : {std::tuple{filter, "tableName", "table_name"},
                                        std::tuple{filter, "tempTableName", "temp_table_name"},
                                        std::tuple{&object, "tableName", "table_name"},
                                        std::tuple{&object, "tempTableName", "temp_table_name"}}) {
    std::string candidate = sacontractTextOr(from, key, alternative);
    if (localStoreAnalyticsSafeTableName(candidate)) {
      tableName = std::move(candidate);
      break;
    }
  }
  std::string sessionId = sacontractTextOr(filter, "sessionId", "session_id");
  if (sessionId.empty()) sessionId = sacontractTextOr(&object, "sessionId", "session_id");

  const std::string entityType = sacontractText(jsonstrict::Member(object, "entityType"));
  if (strutil::Lower(entityType) != "report_sql" && tableName.empty() && sessionId.empty()) return std::nullopt;

  SacontractValue params = SacontractValue::object();
  params["entityType"] = entityType.empty() ? std::string("report_sql") : entityType;
  const std::string include = sacontractText(jsonstrict::Member(object, "include"));
  params["include"] = include.empty() ? std::string("data") : include;

  SacontractValue filters = filter != nullptr ? *filter : SacontractValue::object();
  if (!tableName.empty() && sacontractTextOr(&filters, "tableName", "tempTableName").empty()) {
    filters["tableName"] = tableName;
  }
  if (!sessionId.empty() && sacontractTextOr(&filters, "sessionId", "session_id").empty()) {
    filters["sessionId"] = sessionId;
  }

  std::string identifier;
  for (const std::string& candidate : {sacontractText(jsonstrict::Member(filters, "tableName")),
                                       sacontractText(jsonstrict::Member(filters, "tempTableName")), tableName}) {
    if (localStoreAnalyticsSafeTableName(candidate)) {
      identifier = candidate;
      break;
    }
  }
  if (identifier.empty()) identifier = "ADS_BRIEF";
  // A filter table name that failed the identifier check is not passed on.
  if (const SacontractValue* given = jsonstrict::Member(filters, "tableName");
      given != nullptr && !sacontractText(given).empty() && !localStoreAnalyticsSafeTableName(sacontractText(given))) {
    filters["tableName"] = identifier;
  }

  // The query text comes from the remote answer: whatever it says, only the
  // select composed here from the checked identifier is passed on.
  filters["sql1"] = "SELECT * FROM " + quoteLocalStoreAnalyticsSQLIdentifier(identifier) + " LIMIT 50";
  params["filters"] = std::move(filters);

  const auto firstPresent = [&object](std::initializer_list<std::string_view> keys, SacontractValue fallback) {
    for (std::string_view key : keys) {
      if (const SacontractValue* v = jsonstrict::Member(object, key)) return *v;
    }
    return fallback;
  };
  params["pageIndex"] = firstPresent({"pageIndex", "pageNo", "page"}, SacontractValue(1));
  params["pageSize"] = firstPresent({"pageSize", "limit", "size"}, SacontractValue(50));
  return params;
}

std::string quoteLocalStoreAnalyticsSQLIdentifier(std::string_view identifier) {
  const std::string trimmed = strutil::Trim(identifier);
  std::string out = "\"";
  for (char c : trimmed) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool localStoreAnalyticsSQLUsesUnquotedTableName(std::string_view sql, std::string_view tableName) {
  const std::string name = strutil::Trim(tableName);
  if (name.empty() || name.find('-') == std::string::npos) return false;
  if (sql.find(name) == std::string_view::npos) return false;
  return sql.find(quoteLocalStoreAnalyticsSQLIdentifier(name)) == std::string_view::npos;
}

bool localStoreAnalyticsSafeTableName(std::string_view tableName) {
  if (tableName.empty()) return false;
  return std::all_of(tableName.begin(), tableName.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '_' || c == '-';
  });
}

std::string localStoreAnalyticsBundleText(const SacontractValue* value) {
  if (value == nullptr || value->is_object() || value->is_array()) return "";
  return strutil::Trim(jsonstrict::defaultTextForm(*value));
}

std::string localStoreAnalyticsBundleText(const SacontractValue& value) { return localStoreAnalyticsBundleText(&value); }

namespace {

std::optional<SacontractRows> sacontractTopLevelRows(const SacontractValue& value) {
  if (value.is_object()) return SacontractRows{value};
  if (value.is_array()) {
    for (const SacontractValue& element : value) {
      if (!element.is_object()) return std::nullopt;
    }
    return SacontractRows(value.begin(), value.end());
  }
  if (value.is_string()) {
    if (auto decoded = jsonstrict::Decode(strutil::Trim(value.get_ref<const std::string&>()))) {
      if (!decoded->is_string()) return sacontractTopLevelRows(*decoded);
    }
  }
  return std::nullopt;
}

const SacontractValue* sacontractFirstPath(const SacontractValue& reply, std::initializer_list<SacontractPath> paths) {
  for (const SacontractPath& path : paths) {
    if (const SacontractValue* found = sacontractWalk(reply, path)) return found;
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<SacontractValue>> localStoreAnalyticsContactRows(const SacontractValue& reply) {
  const SacontractValue& unwrapped = sacontractUnwrap(reply);
  if (unwrapped.is_array()) return sacontractTopLevelRows(unwrapped);
  const SacontractValue* found = sacontractFirstPath(
      reply, {SacontractPath{"data", "data"}, SacontractPath{"data", "contacts"}, SacontractPath{"contacts"}, SacontractPath{"data", "items"}, SacontractPath{"items"}});
  if (found == nullptr) return std::nullopt;
  return sacontractTopLevelRows(*found);
}

bool localStoreAnalyticsConversationPayloadRecognized(const SacontractValue& reply) {
  const SacontractValue& unwrapped = sacontractUnwrap(reply);
  if (unwrapped.is_array()) return sacontractTopLevelRows(unwrapped).has_value();
  const SacontractValue* found = sacontractFirstPath(reply, {SacontractPath{"data", "conversations"}, SacontractPath{"conversations"},
                                                   SacontractPath{"data", "items"}, SacontractPath{"items"}, SacontractPath{"data", "list"},
                                                   SacontractPath{"list"}});
  return found != nullptr && sacontractTopLevelRows(*found).has_value();
}

}  // namespace sellbox::storeengine
