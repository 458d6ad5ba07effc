/*
 * Writes a result as JSON, Markdown or a plain table. Write settles the format and hands over to
 * WriteJSON, RenderMarkdown or RenderTable; the table is built as one string and then written. The
 * JSONForm travels along and decides whether keys are sorted or keep their own order. Cell text
 * and headings are sanitized for the terminal before their width is measured, so columns line up
 * with what is printed.
 */
#include "output/writer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "validate/sanitize.hpp"
#include "output/markdown.hpp"
#include "output/scalarfmt/scalarfmt.hpp"

namespace sellbox::output {
namespace {

using strutil::DisplayWidth;
using validate::SanitizeForTerminal;

// Left-aligned in `width` terminal columns: a column holds its widest text
// by display width, so text after a CJK cell lines up with the rows above.
void appendPadded(std::string& out, std::string_view text, size_t width) {
  // Text wider than the column is never cut, it just gets no padding.
  out += text;
  const size_t columns = DisplayWidth(text);
  if (columns < width) out.append(width - columns, ' ');
}

void writeKeyValue(std::string& out, const Value& map, bool ownOrder) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  if (!ownOrder) std::sort(keys.begin(), keys.end());
  size_t width = 0;
  std::vector<std::string> shown;
  for (const auto& k : keys) {
    // The width comes from the sanitized key, since that is what gets printed; the raw key is
    // still needed for the lookup below.
    shown.push_back(SanitizeForTerminal(k));
    width = std::max(width, DisplayWidth(shown.back()));
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    appendPadded(out, shown[i], width);
    out += "  ";
    out += CellText(map.at(keys[i]));
    out += "\n";
  }
}

void writeList(std::string& out, const Value& list, bool ownOrder) {
  if (list.empty()) {
    out += "No results\n";
    return;
  }
  // The first element picks the layout: unless it is an object, each element is printed on its own
  // line without headings.
  if (!list.front().is_object()) {
    for (const auto& item : list) out += CellText(item) + "\n";
    return;
  }
  std::set<std::string> columnSet;
  std::vector<std::string> columns;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    for (auto it = item.begin(); it != item.end(); ++it) {
      // The set drops repeated keys and the vector remembers the order in which they were first
      // met, so rows [{"z":1},{"a":2,"z":3}] give z, then a.
      if (columnSet.insert(it.key()).second) columns.push_back(it.key());
    }
  }
  // Columns in the order first met when the rows keep their own order (a
  // filter built them), else in byte order.
  if (!ownOrder) std::sort(columns.begin(), columns.end());
  std::vector<std::string> headers;
  std::vector<size_t> widths;
  for (const auto& c : columns) {
    headers.push_back(strutil::Upper(SanitizeForTerminal(c)));
    widths.push_back(DisplayWidth(headers.back()));
  }
  // Rows are collected before anything is printed, because a late cell can still widen its column.
  std::vector<std::vector<std::string>> rows;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    std::vector<std::string> row;
    for (size_t i = 0; i < columns.size(); ++i) {
      auto it = item.find(columns[i]);
      // A row without this key gets the same empty cell as a null, which keeps the later cells in
      // their columns.
      row.push_back(it == item.end() ? CellText(Value()) : CellText(*it));
      widths[i] = std::max(widths[i], DisplayWidth(row.back()));
    }
    rows.push_back(std::move(row));
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    appendPadded(out, headers[i], widths[i]);
    out += "  ";
  }
  out += "\n";
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      appendPadded(out, row[i], widths[i]);
      out += "  ";
    }
    out += "\n";
  }
}

std::expected<void, errors::Error> writeText(std::ostream& os, std::string_view text) {
  os.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!os) return std::unexpected(errors::New("write output: stream failure"));
  return {};
}

}  // namespace

// Sorted keys make the text independent of insertion order, so equal objects give equal strings.
std::string marshalJSONNoHTMLEscape(const Value& value) {
  jsonstrict::EncodeOptions opts;
  opts.sort_keys = true;
  return jsonstrict::Encode(value, opts);
}

std::string MeasuredJSON(const Value& value) {
  jsonstrict::EncodeOptions opts;
  opts.escape_html = true;
  return jsonstrict::Encode(value, opts);
}

// Uses the same options as MeasuredJSON, and the two must change together for the size to describe
// that text.
std::int64_t MeasuredJSONBytes(const Value& value) {
  jsonstrict::EncodeOptions opts;
  opts.escape_html = true;
  return static_cast<std::int64_t>(jsonstrict::EncodedSize(value, opts));
}

// Shared sorts keys, Ordered keeps their order and escapes HTML characters, and a form that is
// neither, such as Filtered, does neither.
jsonstrict::EncodeOptions JSONFormEncoding(JSONForm form) {
  jsonstrict::EncodeOptions opts;
  opts.sort_keys = form == JSONForm::Shared;
  opts.escape_html = form == JSONForm::Ordered;
  return opts;
}

std::string EncodeJSON(const Value& value, JSONForm form) { return jsonstrict::Encode(value, JSONFormEncoding(form)); }

std::expected<void, errors::Error> WriteJSON(std::ostream& os, const Value& value, JSONForm form) {
  // Streamed: a large result is never held a second time as text.
  jsonstrict::EncodeTo(os, value, JSONFormEncoding(form));
  // A failed stream stays failed, so the check after this newline also reports a failure that
  // encoding left on the stream.
  return writeText(os, "\n");
}

std::string ScalarString(const Value& value) {
  // A person reads a null cell as empty.
  if (value.is_null()) return "";
  // Literals come before the number checks so their exact digits are printed. Apart from null, the
  // scalar forms match scalarfmt::String.
  if (jsonstrict::IsNumberLiteral(value)) return jsonstrict::NumberText(value);
  if (value.is_number_float()) return scalarfmt::FormatFloat(value.get<double>(), 64);
  if (value.is_number()) return value.dump();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) return value.get<std::string>();
  return marshalJSONNoHTMLEscape(value);
}

std::string CellText(const Value& value) { return SanitizeForTerminal(ScalarString(value)); }

std::string RenderTable(const Value& value) { return RenderTable(value, JSONForm::Shared); }

// The one member of a list payload that holds its rows (an array of
// objects, such as "items"), or none when there is not exactly one.
const char* listPayloadMember(const Value& map) {
  const char* found = nullptr;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const Value& v = it.value();
    // An empty array does not qualify, since it cannot show that it holds objects.
    if (!v.is_array() || v.empty() || !std::all_of(v.begin(), v.end(), [](const Value& e) { return e.is_object(); })) {
      continue;
    }
    // Two candidates leave no clear choice, so the whole object is printed as key and value lines.
    if (found != nullptr) return nullptr;
    // The pointer refers to the map's own key and is valid only while the map lives unchanged.
    found = it.key().c_str();
  }
  return found;
}

std::string RenderTable(const Value& value, JSONForm form) {
  // Only a filter's result keeps its own key order in a table; the other forms are sorted.
  const bool ownOrder = form == JSONForm::Filtered;
  std::string out;
  if (value.is_object()) {
    // A list payload prints its rows as a table, its other fields above it.
    if (const char* rows = listPayloadMember(value)) {
      // For {"items":[{"id":1}],"total":2} the line "total  2" comes first, then a blank line,
      // then the table with the heading ID. With no other members the blank line is left out as
      // well.
      Value rest = Value::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() != rows) rest[it.key()] = it.value();
      }
      if (!rest.empty()) {
        writeKeyValue(out, rest, ownOrder);
        out += "\n";
      }
      writeList(out, value.at(rows), ownOrder);
      return out;
    }
    writeKeyValue(out, value, ownOrder);
  } else if (value.is_array()) {
    writeList(out, value, ownOrder);
  } else {
    out += CellText(value) + "\n";
  }
  return out;
}

std::expected<void, errors::Error> Write(std::ostream& os, const Value& value, Format format, int fd,
                                         JSONForm form) {
  // Must come before the switch, which has no case of its own for Auto and would print a table.
  if (format == Format::Auto) format = ResolveFormatForWriter("auto", fd);
  switch (format) {
    case Format::JSON:
      return WriteJSON(os, value, form);
    case Format::Raw:
      return WriteJSON(os, value, form);
    case Format::Markdown: {
      // Without a usable view the answer is still printed, as JSON; the renderer's error is not
      // passed on.
      auto md = RenderMarkdown(value, "", "");
      if (!md) return WriteJSON(os, value);
      return writeText(os, md->Text);
    }
    default:
      return writeText(os, RenderTable(value, form));
  }
}

}  // namespace sellbox::output
