// Helpers shared by the product-research workflow commands: JSON and CSV files read and written, tool envelopes
// unwrapped and their records counted, cells parsed, and the JSON inputs (--json, --json-file, --file) read. Relative
// input paths stay inside the working directory, and a --json-file the agent wrote is cleaned up after the run.
#include "app/productresearch/jungle_scout_common.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/frame/contracts/static_errors.hpp"
#include "app/frame/contracts/static_json_input.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/productresearch/reasons.hpp"
#include "app/productresearch/report_patterns.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/csv.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"

namespace sellbox::app::productresearch {
namespace {

// Walks arrays and object values to any depth and stops at the first NaN or infinity. Only float
// values are tested; a string that reads "NaN" passes.
bool hasNonFinite(const JSJSON& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (hasNonFinite(item)) return true;
    }
  }
  return false;
}

}  // namespace

// The ASIN goes into the link as given, without trimming or escaping.
std::string jungleScoutProductURL(std::string_view asin) {
  return fmt::format("https://www.{}/dp/{}", kUSProductPageHost, asin);
}

std::expected<void, errors::Error> writeJungleScoutJSON(const std::string& path, const JSJSON& value) {
  // The check runs before anything is written, so a value JSON cannot express leaves an existing
  // file at the path untouched.
  if (hasNonFinite(value)) {
    return std::unexpected(errors::New(fmt::format("write {}: json: unsupported value: NaN or Inf", path)));
  }
  jsonstrict::EncodeOptions options;
  options.indent = 2;
  // Sorted keys make equal values give the same text, whatever order their members were added in.
  options.sort_keys = true;
  options.escape_html = true;
  pathutils::AtomicWriteOptions write;
  write.mode = 0644;
  return pathutils::WriteFileAtomic(path, jsonstrict::Encode(value, options), write);
}

std::expected<JSJSON, errors::Error> readJungleScoutJSON(const std::string& path) {
  auto text = textencoding::ReadInputFileUTF8(path, pathutils::kJSONInput.maxBytes);
  if (!text) return std::unexpected(classifyInputFileError(path, text.error()));
  auto value = jsonstrict::DecodeFirst(*text);
  if (value) return std::move(*value);
  errors::Error failure = errors::New(value.error().message);
  // Only the first 1000 bytes are searched for the hint, and only after parsing has failed. A NaN
  // further into the file still fails, but with the plain parser message.
  const std::string_view head = std::string_view(*text).substr(0, 1000);
  if (strutil::Contains(head, "NaN") || strutil::Contains(head, "Infinity")) {
    failure = errors::Wrap(fmt::format("input file {} contains NaN or Infinity (invalid JSON); replace with null "
                                       "before writing: {}",
                                       path, value.error().message),
                           failure);
  }
  return std::unexpected(classifyInputFileError(path, failure));
}

// The column list sets both the header and the field order. A row without a column gets an empty
// field there, and row keys that are not in the list are not written.
std::expected<void, errors::Error> writeJungleScoutCSV(const std::string& path,
                                                       const std::vector<std::string>& columns,
                                                       const std::vector<std::map<std::string, JSJSON>>& rows) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path, so there is no directory to create.
  if (!dir.empty()) {
    if (auto made = pathutils::MkdirAll(dir, 0755); !made) return made;
  }
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out.push_back(',');
    strutil::AppendCSVField(out, columns[i]);
  }
  out.push_back('\n');
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) out.push_back(',');
      auto it = row.find(columns[i]);
      strutil::AppendCSVField(out, it == row.end() ? std::string() : jungleScoutCSVValue(it->second));
    }
    out.push_back('\n');
  }
  pathutils::AtomicWriteOptions write;
  // Mode 0666 is narrowed by the process umask, as for a file created in the ordinary way: a umask
  // of 022 leaves 0644.
  write.mode = 0666;
  write.applyUmask = true;
  return pathutils::WriteFileAtomic(path, out, write);
}

std::expected<std::vector<std::vector<std::string>>, errors::Error> parseJungleScoutCSVRecords(std::string_view text) {
  strutil::CSVRecords read = strutil::ReadCSV(text);
  // One malformed record fails the whole text; the records read before it are not returned.
  if (read.Error) return std::unexpected(errors::New(read.Error->Text()));
  return std::move(read.Records);
}

std::expected<std::vector<JSCSVRow>, errors::Error> readJungleScoutCSV(const std::string& path) {
  std::vector<JSCSVRow> rows;
  struct stat st{};
  // A file that does not exist is an empty table, not an error, which lets the indicators fall
  // back to their no-data values. Any other stat failure goes on to the read below, which reports
  // it.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return rows;
  auto text = pathutils::ReadInputFile(path, {.bound = pathutils::kTextInput});
  if (!text) return std::unexpected(classifyInputFileError(path, text.error()));
  auto records = parseJungleScoutCSVRecords(*text);
  if (!records) return std::unexpected(classifyInputFileError(path, records.error()));
  if (records->empty()) return rows;
  std::vector<std::string> header = std::move(records->front());
  // A UTF-8 byte order mark would otherwise become part of the first column's name, and lookups of
  // that column would find nothing.
  if (!header.empty() && header[0].size() >= 3 && header[0].starts_with("\xEF\xBB\xBF")) header[0].erase(0, 3);
  for (std::size_t r = 1; r < records->size(); ++r) {
    const auto& record = (*records)[r];
    JSCSVRow row;
    // Short records are padded with empty cells, so each row holds every header column; extra
    // cells are dropped. If a header name occurs twice, the later column's cell wins.
    for (std::size_t i = 0; i < header.size(); ++i) row[header[i]] = i < record.size() ? record[i] : std::string();
    rows.push_back(std::move(row));
  }
  return rows;
}

// A null pointer and a JSON null both become an empty cell. Arrays and objects are written as JSON
// text in one cell, with sorted keys so that equal values give equal cells.
std::string jungleScoutCSVValue(const JSJSON* value) {
  if (!value || value->is_null()) return "";
  if (jsonstrict::IsNumber(*value)) return jsonstrict::NumberText(*value);
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  jsonstrict::EncodeOptions compact;
  compact.sort_keys = true;
  compact.escape_html = true;
  return jsonstrict::Encode(*value, compact);
}

// Absent, null and whitespace-only values are blank. A number 0 and false are not, since they
// become the texts "0" and "false".
bool jungleScoutBlank(const JSJSON* value) { return strutil::Blank(jungleScoutCSVValue(value)); }

// Only the presence of both keys counts, so a failed reply with success false and data null is an
// envelope too.
bool jungleScoutIsEnvelope(const JSJSON& value) {
  return value.is_object() && value.contains("success") && value.contains("data");
}

// Some replies carry their payload as JSON text in "result", either at the top or inside "data".
// That text is parsed and, if it holds an envelope, its data is returned:
// {"result":"{\"success\":true,\"data\":{\"a\":1}}"} gives {"a":1}. Whenever a step does not
// apply, the value comes back unchanged.
JSJSON jungleScoutUnwrapNestedEnvelope(const JSJSON& value) {
  if (!value.is_object()) return value;
  const JSJSON* text = jsonstrict::Member(value, "result");
  if (!text || !text->is_string()) {
    // A top-level "result" that is not a string is set aside here, so that the one inside "data"
    // still gets its turn.
    text = nullptr;
    if (const JSJSON* data = jsonstrict::Member(value, "data"); data && data->is_object()) {
      if (const JSJSON* inner = jsonstrict::Member(*data, "result"); inner && inner->is_string()) text = inner;
    }
  }
  if (!text) return value;
  const std::string& candidate = text->get_ref<const std::string&>();
  if (strutil::Blank(candidate)) return value;
  auto parsed = jsonstrict::Decode(candidate);
  if (!parsed) return value;
  if (parsed->is_object()) {
    if (jungleScoutIsEnvelope(*parsed)) return (*parsed)["data"];
    return *parsed;
  }
  // An empty array or a bare scalar in the text does not replace the outer value, which may hold
  // more.
  if (parsed->is_array() && !parsed->empty()) return *parsed;
  return value;
}

// The list is looked for in "data" itself, then under the known keys, then in attributes.brands.
// Anything that is not an object after unwrapping counts as 0, and so does an object without a
// recognised list.
std::int64_t countJungleScoutRecords(const JSJSON& value) {
  const JSJSON u = jungleScoutUnwrapNestedEnvelope(value);
  if (!u.is_object()) return 0;
  const JSJSON* d = jsonstrict::Member(u, "data");
  // Without usable data the object itself is searched, so {"products":[1,2]} counts 2.
  if (!d || d->is_null()) d = &u;
  if (d->is_array()) return static_cast<std::int64_t>(d->size());
  if (!d->is_object()) return 0;
  // The key order matters: the first key that holds an array gives the count, even if that array
  // is empty.
  for (const char* key : {"data", "results", "keywords", "products", "brands"}) {
    if (const JSJSON* list = jsonstrict::Member(*d, key); list && list->is_array()) {
      return static_cast<std::int64_t>(list->size());
    }
  }
  if (const JSJSON* attributes = jsonstrict::Member(*d, "attributes"); attributes && attributes->is_object()) {
    if (const JSJSON* brands = jsonstrict::Member(*attributes, "brands"); brands && brands->is_array()) {
      return static_cast<std::int64_t>(brands->size());
    }
  }
  return 0;
}

// Envelopes and JSON text are unwrapped first, then "data" is searched by recursion, then the
// caller's keys, then the same keys under "attributes". With the key "products",
// {"data":{"products":[1,2]}} yields two items through the recursion.
std::vector<JSJSON> jungleScoutItems(const JSJSON& given, const std::vector<std::string_view>& keys) {
  JSJSON value = jungleScoutIsEnvelope(given) ? given["data"] : given;
  value = jungleScoutUnwrapNestedEnvelope(value);
  if (value.is_array()) return {value.begin(), value.end()};
  if (!value.is_object()) return {};
  if (const JSJSON* data = jsonstrict::Member(value, "data")) {
    std::vector<JSJSON> inner = jungleScoutItems(*data, keys);
    // An empty result from "data" does not end the search; the keys beside it are still tried.
    if (!inner.empty()) return inner;
  }
  for (std::string_view key : keys) {
    if (const JSJSON* list = jsonstrict::Member(value, key); list && list->is_array()) {
      return {list->begin(), list->end()};
    }
  }
  if (const JSJSON* attributes = jsonstrict::Member(value, "attributes"); attributes && attributes->is_object()) {
    for (std::string_view key : keys) {
      if (const JSJSON* list = jsonstrict::Member(*attributes, key); list && list->is_array()) {
        return {list->begin(), list->end()};
      }
    }
  }
  return {};
}

// Dollar signs and commas are removed wherever they stand, so "$1,200.50" gives 1200.5. The rest
// must be one whole number: "4-6", "5 kg" and an empty cell give 0, so callers cannot tell a bad
// cell from a real zero.
double parseFloat(std::string_view text) {
  std::string cleaned;
  for (char c : text) {
    if (c != '$' && c != ',') cleaned.push_back(c);
  }
  const std::string trimmed = strutil::Trim(cleaned);
  if (trimmed.empty()) return 0;
  // Hexadecimal and other strtod extensions are not numbers of a table cell.
  const std::string lower = strutil::Lower(trimmed);
  std::string_view body = lower;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body.starts_with("0x")) return 0;
  // The plain words "inf", "infinity" and "nan" do pass and return those values, which is why
  // callers test for finite results before casting to an integer.
  if (body.starts_with("inf") && body != "inf" && body != "infinity") return 0;
  if (body.starts_with("nan") && body != "nan") return 0;
  // strtod sets errno on a range error but never clears it, so an older ERANGE would make a good
  // number read as 0.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(trimmed.c_str(), &end);
  // Text left over after the number, or a value out of range such as "1e999", gives 0.
  if (end != trimmed.c_str() + trimmed.size() || errno == ERANGE) return 0;
  return v;
}

std::string mustAbs(std::string_view path) {
  auto abs = validate::AbsPath(path);
  // If the path cannot be made absolute it is returned as given, so callers always get some path
  // and no error.
  return abs ? *abs : std::string(path);
}

std::expected<void, errors::Error> checkJungleScoutDir(std::string_view dir, std::string_view flag) {
  // A blank value means the flag was not given, which is not an error here.
  if (strutil::Blank(dir)) return {};
  return pathutils::CheckDirectoryPath(mustAbs(dir), /*mustExist=*/false,
                                       fmt::format("Point {} at a round directory (or one to create), then retry.", flag));
}

// Halves round away from zero, subject to how the scaled value is held in binary: 80.39 to one
// decimal gives 80.4. NaN and infinity pass through, and writeJungleScoutJSON then refuses them.
double jungleScoutRound(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

errors::Error jungleScoutMissing(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kMissingRequiredParameter)});
}

errors::Error jungleScoutInvalid(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidParameterValue)});
}

std::expected<JSJSONInput, errors::Error> jungleScoutInputJSONWithCleanup(const std::string& file,
                                                                          const std::string& jsonFile,
                                                                          const std::string& json) {
  StaticJSONInputRequest req;
  req.InlineJSON = json;
  req.InlineFlag = "--json";
  req.LegacyFilePath = file;
  req.LegacyFileFlag = "--file";
  req.JSONFilePath = jsonFile;
  req.JSONFileFlag = "--json-file";
  req.Required = true;
  req.MissingMessage = "--json-file, --file, or --json is required";
  auto read = readStaticJSONValueWithCleanup(req);
  if (!read) {
    errors::Error err = read.error();
    // Only a failed file read gets the hint about waiting for write_file. The error is copied
    // because the found one is const; other errors go back unchanged.
    if (const errors::Structured* s = err.Find(); s && s->Subreason == "json_file_read_failed") {
      errors::Structured copy = *s;
      copy.Hint = "Ensure write_file completes BEFORE calling this command. Do not parallelize write_file with this "
                  "bash call.";
      err = errors::FromStructured(std::move(copy));
    }
    return std::unexpected(err);
  }
  JSJSONInput in;
  // The value pointer is never left null: with no value read it points to a JSON null, so callers
  // can dereference it.
  in.value = read->Value ? read->Value : std::make_shared<JSJSON>();
  // The path stays empty for inline JSON, which tells callers whether a file was the source.
  if (read->Source.IsFile) in.path = read->Source.Path;
  return in;
}

void jungleScoutCleanupJSONFile(cobracmd::Command& cmd, const std::string& jsonFile, const std::string& written) {
  // The command's output and the file it has just written are listed as paths to keep, in case
  // either is the same file as the JSON input.
  std::vector<std::string> keep = {commandOutputPath(&cmd)};
  if (!written.empty()) keep.push_back(written);
  cleanupStaticJSONFilePathForCommand(cmd, jsonFile, "--json-file", keep);
}

// A file wins when both are given, and the text is then ignored. The text is tested for empty, not
// blank, so a single space is accepted as input.
std::expected<std::string, errors::Error> jungleScoutInputText(const std::string& file, const std::string& text) {
  if (!file.empty()) {
    // The same path rule as the JSON inputs' --file: a relative path stays
    // inside the working directory.
    auto resolved = validate::SafeInputPathForFlag(file, "--file");
    if (!resolved) return std::unexpected(resolved.error());
    auto read = textencoding::ReadInputFileUTF8(*resolved, pathutils::kTextInput.maxBytes);
    if (!read) return std::unexpected(classifyInputFileError(file, read.error()));
    return std::move(*read);
  }
  if (!text.empty()) return text;
  return std::unexpected(jungleScoutMissing("--file or --text is required"));
}

// One character from U+4E00 to U+9FFF is enough for "zh", even in mostly English text. Everything
// else, including empty text and kana without such characters, gives "en".
std::string jungleScoutLanguage(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const strutil::Rune r = strutil::DecodeRune(text, pos);
    if (r.valid && r.cp >= 0x4E00 && r.cp <= 0x9FFF) return "zh";
    // Invalid bytes are stepped over by the decoder's size, so they do not end the scan.
    pos += r.size;
  }
  return "en";
}

}  // namespace sellbox::app::productresearch
