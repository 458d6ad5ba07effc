// Rendering of the built-in profiles: one titled table (or a field table)
// of the rows the view selects.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "jsonstrict/dotted_path.hpp"
#include "output/agentview/views.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::output::agentview_internal {
namespace {

using agentview::Profile;
using agentview::View;
using Labels = std::map<std::string, std::string>;

// Used when a view sets a limit of zero or less.
constexpr int kDefaultLimit = 30;
constexpr size_t kMaxDerivedColumns = 10;
constexpr size_t kMaxObjectFields = 10;

// Follows object members only; a step into a list or a scalar finds nothing. The leading "$" and
// "." are optional, so "$.data.rows" and "data.rows" select the same value. A null pointer means
// the path doesn't exist, whereas a JSON null at its end still gives a valid pointer.
const Value* selectPath(const Value& value, std::string_view path) {
  path = strutil::TrimView(path);
  if (path.empty() || path == "$" || path == ".") return &value;
  if (path.front() == '$') path.remove_prefix(1);
  if (!path.empty() && path.front() == '.') path.remove_prefix(1);
  if (path.empty()) return &value;
  const Value* cur = &value;
  for (const std::string& seg : strutil::Split(path, ".")) {
    // An empty segment, as in "a..b", makes the whole path fail.
    if (seg.empty() || !cur->is_object()) return nullptr;
    auto it = cur->find(seg);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// The number 0 and false count as content and get rendered, while a string of blanks counts as
// empty.
bool isEmptyValue(const Value& v) {
  if (v.is_null()) return true;
  if (v.is_array() || v.is_object()) return v.empty();
  if (v.is_string()) return strutil::TrimView(v.get_ref<const std::string&>()).empty();
  return false;
}

// The key exactly as written first (keys may hold dots), then the path.
const Value* valueAtDottedPath(const Value& row, const std::string& column) {
  if (!row.is_object()) return nullptr;
  if (auto it = row.find(column); it != row.end()) return &*it;
  return jsonstrict::MemberAtDottedPath(row, column);
}

// A blank label is treated like a missing one, so a column header falls back to the field name.
std::string labelFor(const Labels& labels, const std::string& field) {
  if (auto it = labels.find(field); it != labels.end()) {
    std::string l = strutil::Trim(it->second);
    if (!l.empty()) return l;
  }
  return field;
}

void writeTableHeader(std::string& out, const std::vector<std::string>& columns, const Labels& labels) {
  out += '|';
  for (const auto& c : columns) out += " " + EscapeCell(labelFor(labels, c)) + " |";
  out += "\n|";
  for (size_t i = 0; i < columns.size(); ++i) out += " --- |";
  out += '\n';
}

void writeTableRow(std::string& out, const Value& row, const std::vector<std::string>& columns) {
  // Stands in for a missing field. FormatValue prints null as nothing, so the cell is blank and
  // the row keeps its width.
  static const Value null;
  out += '|';
  for (const auto& c : columns) {
    const Value* v = valueAtDottedPath(row, c);
    out += " " + EscapeCell(FormatValue(v ? *v : null)) + " |";
  }
  out += '\n';
}

// Keys are sorted within a row, but a later row's new keys go behind those already found: rows
// with b, d and then a, b give b, d, a. An empty result means that no row had any keys, and
// renderArrayTable then prints a bullet list.
std::vector<std::string> columnsForRows(const Value& rows) {
  std::vector<std::string> cols;
  for (const Value& row : rows) {
    if (!row.is_object()) continue;
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    for (auto& k : keys) {
      if (std::find(cols.begin(), cols.end(), k) != cols.end()) continue;
      cols.push_back(std::move(k));
      // Checking right after each push keeps the list from growing past the cap.
      if (cols.size() == kMaxDerivedColumns) return cols;
    }
  }
  return cols;
}

void renderArrayTable(output::MarkdownRendering& r, const Value& rows, std::vector<std::string> columns,
                      const Labels& labels, int limit) {
  auto& m = r.Metrics;
  if (rows.empty()) {
    r.Text += "No results\n";
    return;
  }
  if (columns.empty()) columns = columnsForRows(rows);
  // The sign is tested before the cast, since a negative int would become a huge size_t.
  const size_t shown = std::min(rows.size(), static_cast<size_t>(limit > 0 ? limit : kDefaultLimit));
  m.RowsTotal = static_cast<std::int64_t>(rows.size());
  m.Lossy = m.Truncated = rows.size() > shown;
  if (columns.empty()) {
    // Entries without columns, such as plain scalars, print as bullets, so no table or column is
    // counted.
    for (size_t i = 0; i < shown; ++i) r.Text += "- " + EscapeCell(FormatValue(rows[i])) + "\n";
    m.RowCount = m.RowsShown = static_cast<std::int64_t>(shown);
  } else {
    writeTableHeader(r.Text, columns, labels);
    for (size_t i = 0; i < shown; ++i) {
      if (!rows[i].is_object()) continue;  // still counts against the limit
      writeTableRow(r.Text, rows[i], columns);
      ++m.RowCount;
    }
    // Counts the rows written, which can be fewer than shown when the list mixes objects with
    // other values.
    m.RowsShown = m.RowCount;
    m.TableCount = 1;
    m.ColumnsShown = m.ColumnsTotal = static_cast<std::int64_t>(columns.size());
  }
  if (rows.size() > shown) r.Text += fmt::format("\nShowing {} / {} rows.\n", shown, rows.size());
}

// Joins nested keys with dots and stores copies, so the result doesn't depend on the payload. A
// list is reduced to a text such as "3 items", and an empty object leaves no entry.
void flattenObject(const Value& object, const std::string& prefix, std::vector<std::pair<std::string, Value>>& out) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string name = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it.value().is_object()) {
      flattenObject(it.value(), name, out);
    } else if (it.value().is_array()) {
      out.emplace_back(std::move(name), fmt::format("{} items", it.value().size()));
    } else {
      out.emplace_back(std::move(name), it.value());
    }
  }
}

void renderObject(output::MarkdownRendering& r, const Value& object, const Labels& labels) {
  std::vector<std::pair<std::string, Value>> fields;
  flattenObject(object, "", fields);
  // Sorting comes before the cap, so the names decide which ten fields are shown, not the member
  // order of the JSON.
  std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const size_t shown = std::min(fields.size(), kMaxObjectFields);
  r.Text += "| Field | Value |\n| --- | --- |\n";
  for (size_t i = 0; i < shown; ++i) {
    r.Text += fmt::format("| {} | {} |\n", EscapeCell(labelFor(labels, fields[i].first)),
                          EscapeCell(FormatValue(fields[i].second)));
  }
  auto& m = r.Metrics;
  m.TableCount = 1;
  m.RowCount = m.RowsShown = static_cast<std::int64_t>(shown);
  m.RowsTotal = static_cast<std::int64_t>(fields.size());
  m.ColumnsShown = m.ColumnsTotal = 2;
  // With 14 fields, 10 are printed and 4 counted as omitted, which also sets the two flags below.
  m.OmittedFields = static_cast<std::int64_t>(fields.size() - shown);
  m.Lossy = m.Truncated = m.OmittedFields > 0;
}

}  // namespace

std::optional<output::MarkdownRendering> RenderProfile(const Profile& profile, const Value& payload) {
  auto vit = profile.Views.find(profile.DefaultView);
  if (vit == profile.Views.end()) return std::nullopt;
  const View& view = vit->second;
  const Value* selected = selectPath(payload, view.Rows);
  if (!selected) return std::nullopt;

  output::MarkdownRendering r;
  // Returns before the title is added, so an empty selection prints just its message, and the
  // counters keep their defaults.
  if (isEmptyValue(*selected)) {
    const std::string empty = strutil::Trim(view.Empty);
    r.Text = (empty.empty() ? std::string("No results") : empty) + "\n";
    return r;
  }
  // The value below may refer to this copy, so it has to live until rendering is done.
  std::optional<Value> expanded = ExpandSingleArrayBuckets(*selected);
  const Value& value = expanded ? *expanded : *selected;
  // Configured columns turn a single object into a table of one row; without them its fields are
  // listed one per line by renderObject.
  if (value.is_object() && !view.Columns.empty()) {
    writeTableHeader(r.Text, view.Columns, profile.FieldLabels);
    writeTableRow(r.Text, value, view.Columns);
    auto& m = r.Metrics;
    m.TableCount = m.RowCount = m.RowsShown = m.RowsTotal = 1;
    m.ColumnsShown = m.ColumnsTotal = static_cast<std::int64_t>(view.Columns.size());
  } else if (value.is_object()) {
    renderObject(r, value, profile.FieldLabels);
  } else if (value.is_array()) {
    renderArrayTable(r, value, view.Columns, profile.FieldLabels, view.Limit);
  } else {
    r.Text = EscapeCell(FormatScalar(value)) + "\n";
  }
  // The title is put in front at the end because the scalar branch assigns r.Text and would wipe
  // out a heading written earlier.
  if (!strutil::TrimView(view.Title).empty()) r.Text = "### " + EscapeInline(view.Title) + "\n\n" + r.Text;
  return r;
}

}  // namespace sellbox::output::agentview_internal
