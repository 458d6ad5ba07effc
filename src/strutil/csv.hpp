// Comma-separated values: the one writer and the one reader of the program.
// Both follow RFC 4180 with the usual relaxations of spreadsheet exports.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::strutil {

// A field is quoted when it holds the delimiter, a quote or a line break,
// when it begins with white space (a reader would trim it), or when it is the
// lone `\.` that ends data for some database loaders. An empty field is never
// quoted. Quotes inside are doubled.
[[nodiscard]] bool CSVFieldNeedsQuotes(std::string_view field, char delimiter = ',');
void AppendCSVField(std::string& out, std::string_view field, char delimiter = ',');
// The fields joined by the delimiter, without a line end.
void AppendCSVFields(std::string& out, const std::vector<std::string>& fields, char delimiter = ',');
// One record ended by LF.
void AppendCSVRecord(std::string& out, const std::vector<std::string>& fields, char delimiter = ',');

// Records with a chosen delimiter: quoted fields may hold delimiters, doubled
// quotes and line breaks (CR LF inside reads as LF); empty lines are skipped;
// a CR before LF is dropped, a lone CR is data; a bare quote in an unquoted
// field or an unclosed quoted field is an error at a 1-based line and column
// (byte) where it was found.
struct CSVError {
  int Line = 0;
  int RecordLine = 0;  // where the faulty record began
  int Column = 0;
  std::string Message;

  // "parse error on line L, column C: ...", led by "record on line R; " when
  // the record began on an earlier line.
  [[nodiscard]] std::string Text() const;
};
struct CSVRecords {
  std::vector<std::vector<std::string>> Records;
  std::optional<CSVError> Error;
};
struct CSVReadOptions {
  char Delimiter = ',';
  // Called with each field's size before it is kept; false stops reading
  // and returns the records so far without an error (a caller's budget).
  std::function<bool(std::size_t)> ChargeField;
  // For an editor that writes the table back and must leave what it did not
  // touch as it was: CR LF inside a quoted field stays CR LF, and an empty
  // line is an empty record.
  bool ForWriteBack = false;
  // A CR outside quotes ends the record as CR LF and LF do, as the Python
  // and spreadsheet readers take a file saved with CR line ends.
  bool LoneCREndsRecord = false;
};
[[nodiscard]] CSVRecords ReadCSV(std::string_view content, const CSVReadOptions& options = {});

}  // namespace sellbox::strutil
