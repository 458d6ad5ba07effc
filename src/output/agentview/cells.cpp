/*
 * Turns JSON values into the text of Markdown cells and reshapes one date-keyed payload form into
 * flat rows. A value first becomes text through FormatValue or FormatScalar, and that text then
 * goes through EscapeCell or EscapeInline. Both clean before they escape, so a caller hands them
 * raw text once. The functions share no state, and their order matters only in that escaping comes
 * last.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "output/agentview/views.hpp"
#include "output/scalarfmt/scalarfmt.hpp"
#include "strutil/utf8.hpp"
#include "validate/sanitize.hpp"

namespace sellbox::output::agentview_internal {
namespace {

// Checks the shape only, so 2024-99-99 passes. The size test must come first because the indexing
// relies on it.
bool isDateKey(std::string_view k) {
  if (k.size() != 10 || k[4] != '-' || k[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (k[i] < '0' || k[i] > '9') return false;
  }
  return true;
}

// Writes into a second string, so inserted text isn't scanned again even when it holds the
// searched character, as the escaped pipe does.
void replaceAll(std::string& s, char from, std::string_view to) {
  if (s.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  s = std::move(out);
}

}  // namespace

std::string FormatScalar(const Value& value) {
  // Numbers print as the JSON wrote them, never through a float round trip.
  if (jsonstrict::IsNumber(value)) return jsonstrict::NumberText(value);
  return validate::SanitizeForTerminal(scalarfmt::String(value));
}

std::string FormatValue(const Value& value) {
  if (value.is_null()) return {};
  if (value.is_object()) return fmt::format("{} fields", value.size());
  if (value.is_array()) return fmt::format("{} items", value.size());
  return FormatScalar(value);
}

std::string CleanCell(std::string_view text) {
  // Most cells are printable ASCII with single blanks: nothing to clean.
  bool plain = !text.starts_with(' ') && !text.ends_with(' ');
  for (size_t i = 0; plain && i < text.size(); ++i) {
    const char c = text[i];
    // The index i - 1 can't underflow: a leading blank has already made plain false, so the loop
    // isn't entered.
    plain = (c > ' ' && c < 0x7f) || (c == ' ' && text[i - 1] != ' ');
  }
  if (plain) return std::string(text);
  const std::string clean = validate::SanitizeForTerminal(text);
  std::string out;
  out.reserve(clean.size());
  bool pendingSpace = false;
  for (size_t i = 0; i < clean.size();) {
    const auto r = strutil::DecodeRune(clean, i);
    if (r.valid && strutil::IsSpaceRune(r.cp)) {
      // A run of spaces is held back until another character arrives, which drops leading and
      // trailing runs.
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out += ' ';
      pendingSpace = false;
      out.append(clean, i, r.size);
    }
    i += r.size;
  }
  return out;
}

std::string EscapeCell(std::string_view text) {
  std::string s = CleanCell(text);
  replaceAll(s, '|', "\\|");
  return s;
}

std::string EscapeInline(std::string_view text) {
  std::string s = CleanCell(text);
  replaceAll(s, '#', "\\#");
  return s;
}

std::optional<Value> ExpandSingleArrayBuckets(const Value& value) {
  if (!value.is_array() || value.empty()) return std::nullopt;
  for (const Value& item : value) {
    if (!item.is_object() || item.empty()) return std::nullopt;
    for (auto it = item.begin(); it != item.end(); ++it) {
      if (!isDateKey(it.key()) || !it.value().is_array()) return std::nullopt;
    }
  }
  Value out = Value::array();
  for (const Value& item : value) {
    std::vector<std::string> dates;
    for (auto it = item.begin(); it != item.end(); ++it) dates.push_back(it.key());
    // Objects here keep insertion order, hence the sort; dates in this form sort by time as plain
    // text.
    std::sort(dates.begin(), dates.end());
    for (const std::string& date : dates) {
      for (const Value& element : item.at(date)) {
        // An element with its own statDate keeps it. Under 2024-01-02, {"a":1} gains that date,
        // while a bare 5 passes unchanged.
        if (element.is_object() && !element.contains("statDate")) {
          Value copy = element;
          copy["statDate"] = date;
          out.push_back(std::move(copy));
        } else {
          out.push_back(element);
        }
      }
    }
  }
  return out;
}

}  // namespace sellbox::output::agentview_internal
