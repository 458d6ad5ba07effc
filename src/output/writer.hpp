// The writers of each output format.
//
// JSON text form of every writer: compact, no HTML escaping, object keys in
// ascending byte order at every level, one value followed by "\n"; or, where
// a writer is given JSONForm::Ordered, the value's own order, HTML-escaped.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>

#include "errors/error.hpp"
#include "output/format.hpp"

namespace sellbox::jsonstrict {
struct EncodeOptions;
}

namespace sellbox::output {

using Value = nlohmann::ordered_json;

// The encoder options of a JSON form (compact).
[[nodiscard]] jsonstrict::EncodeOptions JSONFormEncoding(JSONForm form);

// The JSON text form without the final "\n".
[[nodiscard]] std::string marshalJSONNoHTMLEscape(const Value& value);
// Compact JSON with "<", ">" and "&" escaped: the form sizes are measured on
// when they are compared with budgets.
[[nodiscard]] std::string MeasuredJSON(const Value& value);
[[nodiscard]] std::int64_t MeasuredJSONBytes(const Value& value);

// Writes the JSON text form (or the ordered form, see JSONForm) and "\n";
// fails when the stream reports a failure.
[[nodiscard]] std::expected<void, errors::Error> WriteJSON(std::ostream& os, const Value& value,
                                                           JSONForm form = JSONForm::Shared);
// Compact, without the final "\n".
[[nodiscard]] std::string EncodeJSON(const Value& value, JSONForm form);

// Writes the value in the format: Auto is first resolved against `fd` (a
// negative fd is no terminal, so Auto gives JSON); JSON, raw (the JSON text
// form), Markdown (the registered agent view, JSON when it fails) or table.
// `form` is the JSON text's, for JSON and raw.
[[nodiscard]] std::expected<void, errors::Error> Write(std::ostream& os, const Value& value, Format format,
                                                       int fd = -1, JSONForm form = JSONForm::Shared);

// The plain-text table: maps as aligned key/value lines, lists of maps as
// columns with upper-case headers, other lists one cell per line, an empty
// list "No results".
[[nodiscard]] std::string RenderTable(const Value& value);
// As above; in the filtered form maps and columns keep the value's own order
// (the order a filter built them in).
[[nodiscard]] std::string RenderTable(const Value& value, JSONForm form);

// The text form of one value in a table cell (null "<nil>", numbers as
// their shortest text, strings as they are, lists and maps as compact JSON),
// made terminal-safe.
[[nodiscard]] std::string CellText(const Value& value);
// The scalar text form: integers in decimal, number literals unchanged,
// doubles in the shortest form that reads back (whole numbers up to 2^53 - 1
// without fraction, exponent form outside 1e-4 .. 1e6).
[[nodiscard]] std::string ScalarString(const Value& value);

}  // namespace sellbox::output
