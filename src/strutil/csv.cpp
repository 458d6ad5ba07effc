/*
 * Writes and reads delimited text. On the way out each field is tested for quoting, then appended
 * as it is or wrapped with its inner quotes doubled. Reading is a single forward pass in which one
 * index moves through fields and records, while the line number and line start are kept for error
 * positions. A syntax error ends the pass, and the result still carries the records completed
 * before it.
 */
#include "strutil/csv.hpp"

#include "strutil/utf8.hpp"

namespace sellbox::strutil {

bool CSVFieldNeedsQuotes(std::string_view field, char delimiter) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  for (char c : field) {
    if (c == delimiter || c == '"' || c == '\r' || c == '\n') return true;
  }
  // Only leading space counts: " a" is quoted, "a " is not. An invalid first byte does not ask for
  // quotes.
  const Rune first = DecodeRune(field, 0);
  return first.valid && IsSpaceRune(first.cp);
}

void AppendCSVField(std::string& out, std::string_view field, char delimiter) {
  if (!CSVFieldNeedsQuotes(field, delimiter)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void AppendCSVFields(std::string& out, const std::vector<std::string>& fields, char delimiter) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(delimiter);
    AppendCSVField(out, fields[i], delimiter);
  }
}

void AppendCSVRecord(std::string& out, const std::vector<std::string>& fields, char delimiter) {
  AppendCSVFields(out, fields, delimiter);
  out.push_back('\n');
}

std::string CSVError::Text() const {
  std::string out;
  if (RecordLine != 0 && RecordLine != Line) out = "record on line " + std::to_string(RecordLine) + "; ";
  out += "parse error on line " + std::to_string(Line) + ", column " + std::to_string(Column) + ": " + Message;
  return out;
}

CSVRecords ReadCSV(std::string_view s, const CSVReadOptions& options) {
  const char delim = options.Delimiter;
  CSVRecords out;
  std::size_t i = 0;
  int line = 1;
  while (i < s.size()) {
    // Empty lines are no records.
    const bool crlf = s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n';
    // Width of the line ending found here, or 0 if a record starts. CR LF is taken as 2 so that it
    // counts as one line.
    const std::size_t empty = s[i] == '\n' ? 1 : crlf ? 2 : s[i] == '\r' && options.LoneCREndsRecord ? 1 : 0;
    if (empty > 0) {
      i += empty;
      ++line;
      if (options.ForWriteBack) out.Records.emplace_back();
      continue;
    }
    std::vector<std::string> record;
    const int recordLine = line;
    std::size_t lineStart = i;
    for (;;) {
      std::string field;
      if (i < s.size() && s[i] == '"') {
        ++i;
        bool closed = false;
        while (i < s.size()) {
          if (s[i] == '"') {
            if (i + 1 < s.size() && s[i + 1] == '"') {
              field.push_back('"');
              i += 2;
              continue;
            }
            ++i;
            closed = true;
            break;
          }
          if (s[i] == '\n') {
            ++line;
            lineStart = i + 1;
          }
          // Drops just the CR; the next turn meets the LF, counts the line and appends it.
          if (!options.ForWriteBack && s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
            ++i;  // CR LF inside a quoted field reads as LF
            continue;
          }
          field.push_back(s[i++]);
        }
        if (!closed) {
          out.Error = CSVError{line, recordLine, static_cast<int>(i - lineStart) + 1, "extraneous or missing \" in quoted-field"};
          return out;
        }
        // A closing quote must be followed by a delimiter, a record end or the end of the data.
        // For "a"b the index stands at 3, so the error names column 4.
        if (i < s.size() && s[i] != delim && s[i] != '\n' &&
            !(s[i] == '\r' && (options.LoneCREndsRecord || i + 1 == s.size() || s[i + 1] == '\n'))) {
          out.Error = CSVError{line, recordLine, static_cast<int>(i - lineStart) + 1, "extraneous or missing \" in quoted-field"};
          return out;
        }
      } else {
        while (i < s.size() && s[i] != delim && s[i] != '\n' &&
               !(s[i] == '\r' && (options.LoneCREndsRecord || (i + 1 < s.size() && s[i + 1] == '\n')))) {
          if (s[i] == '"') {
            out.Error = CSVError{line, recordLine, static_cast<int>(i - lineStart) + 1, "bare \" in non-quoted-field"};
            return out;
          }
          field.push_back(s[i++]);
        }
        // A CR that ends the data belongs to no field.
        if (i == s.size() && !field.empty() && field.back() == '\r') field.pop_back();
      }
      // A false from the callback ends the read early: finished records are returned, the one in
      // progress is dropped, and no error is set here.
      if (options.ChargeField && !options.ChargeField(field.size())) return out;
      record.push_back(std::move(field));
      // Going round again even at the end of the data is what gives "a," its second, empty field.
      if (i < s.size() && s[i] == delim) {
        ++i;
        continue;
      }
      const bool cr = i < s.size() && s[i] == '\r';
      if (cr) ++i;
      if (i < s.size() && s[i] == '\n') {
        ++i;
        ++line;
      } else if (cr && options.LoneCREndsRecord) {
        ++line;
      }
      break;
    }
    out.Records.push_back(std::move(record));
  }
  return out;
}

}  // namespace sellbox::strutil
