// Reads a command's JSON input from its JSON file flag, a legacy file flag or inline text, with positioned
// errors and per-file encodings. Precedence is fixed: the JSON file flag first (two file flags must name one
// file), then inline-first or legacy file, then inline. Only a file read through --json-file is a cleanup
// candidate, a disposable one the command deletes unless --keep-json-file is given; other flags' files never are.
#include "app/frame/contracts/static_json_input.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <tuple>

#include "app/frame/reasons.hpp"
#include "cli/params/params_file.hpp"
#include "cobracmd/command.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/json.hpp"
#include "validate/path.hpp"
#include "validate/temp_json_cleanup.hpp"

namespace sellbox::app {

namespace {

using strutil::Trim;

constexpr std::string_view kInvalidParameterValue = frame::reasons::kInvalidParameterValue;
// Written with dashes because it is compared with flag names as messages show them; kKeepFlag has
// none because the command's flag set looks names up without them.
constexpr std::string_view kCleanupFlag = "--json-file";
constexpr std::string_view kKeepFlag = "keep-json-file";
constexpr std::string_view kEncodingHint =
    "Save the JSON parameter file as UTF-8 or UTF-16 text. Across PowerShell versions, write UTF-8 with "
    "`[IO.File]::WriteAllText($path, $json, [Text.UTF8Encoding]::new($false))`. UTF-8 takes precedence; ambiguous "
    "legacy encodings are not guessed, and invalid legacy bytes fail closed.";

// Errors built here share the reason invalid_parameter_value, and the subreason tells them apart,
// e.g. json_file_read_failed from json_file_not_json_object. An empty cause is left off, not
// attached as an empty error.
errors::Error invalidValue(std::string message, std::string subreason, std::string hint, errors::Error cause = {}) {
  errors::Options opts{errors::WithReason(std::string(kInvalidParameterValue)),
                       errors::WithSubreason(std::move(subreason)), errors::WithHint(std::move(hint))};
  if (cause) opts.push_back(errors::WithCause(std::move(cause)));
  return errors::NewValidation(std::move(message), opts);
}

// Names the input in messages: a file as its flag plus the quoted path, inline text as its flag
// alone.
std::string sourceLabel(const StaticJSONSource& source) {
  if (source.IsFile) return fmt::format("{} {}", source.Flag, strutil::Quote(source.Path));
  return source.Flag;
}

// If the path cannot be made absolute, the caller's fallback is used, so this step cannot fail a
// read.
std::string absoluteOr(std::string_view path, const std::string& fallback) {
  auto abs = validate::AbsPath(path);
  return abs ? *abs : fallback;
}

// Whether GB18030 is tried as a fallback encoding depends on the platform, so the same file bytes
// may decode on one system and be refused on another. The readers ask here and pass the answer
// down as a parameter.
bool allowGB18030ForProcess() { return textencoding::PlatformJSONDecodeOptions().AllowGB18030Fallback; }

// Found, Value and Source are set together here, which is why callers may dereference Value once
// they have seen Found. Cleanup fields stay at their defaults; the JSON file branch fills them
// afterwards.
StaticJSONReadResult foundValue(jsonstrict::Value value, StaticJSONSource source) {
  StaticJSONReadResult r;
  r.Value = std::make_shared<jsonstrict::Value>(std::move(value));
  r.Found = true;
  r.Source = std::move(source);
  return r;
}

// Decoding borrows the source, which is moved into the result only afterwards, so an error can
// still name the flag.
std::expected<StaticJSONReadResult, errors::Error> decodeInline(const std::string& text, StaticJSONSource source) {
  auto value = decodeStaticJSON(text, source);
  if (!value) return std::unexpected(value.error());
  return foundValue(std::move(*value), std::move(source));
}

}  // namespace

// Picks the flag that hints tell the user to rerun with. A file source falls back to its own flag,
// but an inline one such as --json cannot take a file path, so it falls back to --json-file.
std::string preferredStaticJSONFileFlag(const StaticJSONSource& source) {
  if (!Trim(source.PreferredFlag).empty()) return Trim(source.PreferredFlag);
  if (source.IsFile && !Trim(source.Flag).empty()) return source.Flag;
  return std::string(kCleanupFlag);
}

// Under the legacy policy a relative path is cleaned and made absolute before the check, so the
// check judges the absolute form. Absolute paths, and any path without that policy, reach it as
// they were given. Either way the check has the last word.
std::expected<std::string, errors::Error> safeStaticJSONInputPath(std::string_view path, std::string_view flag,
                                                                  bool legacyPathPolicy) {
  std::string checked(path);
  const std::string trimmed = Trim(path);
  if (legacyPathPolicy && !trimmed.empty()) {
    const std::string clean = validate::CleanPath(trimmed);
    if (clean.front() != '/') checked = absoluteOr(clean, checked);
  }
  return validate::SafeInputPathForFlag(checked, flag);
}

// The action offers both ways out, because giving both flags is allowed as long as they name the
// same file.
errors::Error newStaticJSONFileConflictError(std::string_view jsonFileFlag, std::string_view legacyFileFlag) {
  return errors::NewValidation(
      fmt::format("{} and {} point to different files", jsonFileFlag, legacyFileFlag),
      {errors::WithReason(std::string(kInvalidParameterValue)), errors::WithSubreason("json_file_flag_conflict"),
       errors::WithHint(fmt::format("Keep one input file flag. Prefer {} <file.json>; use {} only for compatibility.",
                                    jsonFileFlag, legacyFileFlag)),
       errors::WithActions({fmt::format("Remove one of {} or {}, or make both point to the same JSON file.",
                                        jsonFileFlag, legacyFileFlag)})});
}

// A file with broken JSON needs an edit, so its hint steers away from shell quoting; inline text
// may have been damaged by the shell, so its hint moves the JSON to a file.
std::string staticJSONInvalidHint(const StaticJSONSource& source) {
  const std::string preferred = preferredStaticJSONFileFlag(source);
  if (source.IsFile) {
    return fmt::format("Fix the JSON syntax in the file and rerun with {} <file.json>; do not change shell quoting.",
                       preferred);
  }
  return fmt::format(
      "Put the JSON in a file and rerun with {} <file.json>; do not pass complex JSON inline on Windows.", preferred);
}

// Takes up to 30 bytes on either side of the offset, clamped to the text. In 200 bytes, offset 10
// gives the range 0 to 40 and offset 190 gives 160 to 200. An offset 30 or more past the end gives
// an empty snippet, and the caller then leaves the context line out.
std::string jsonContextSnippet(std::string_view data, std::int64_t byteOffset) {
  if (data.empty()) return {};
  const auto size = static_cast<std::int64_t>(data.size());
  std::size_t begin = static_cast<std::size_t>(std::clamp<std::int64_t>(byteOffset - 30, 0, size));
  std::size_t end = static_cast<std::size_t>(std::clamp<std::int64_t>(byteOffset + 30, 0, size));
  // Keep whole characters at both edges so the message stays valid UTF-8.
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(data[i]) & 0xC0) == 0x80; };
  while (begin < end && continuation(begin)) ++begin;
  while (end > begin && end < data.size() && continuation(end)) --end;
  // Moving both edges inward to character boundaries can use up the whole range.
  if (begin >= end) return {};
  std::string out;
  out.reserve(end - begin);
  // Line feeds become spaces and carriage returns vanish, so the snippet stays on one line of the
  // message.
  for (char c : data.substr(begin, end - begin)) {
    if (c == '\r') continue;
    out.push_back(c == '\n' ? ' ' : c);
  }
  return out;
}

// A failure that carries a position gets line, column, context and a guess at the cause; any other
// failure, such as bad encoding, gets its text only. The failure is kept as cause in both cases.
errors::Error staticJSONInvalidError(std::string_view data, const StaticJSONSource& source,
                                     const errors::Error& failure) {
  const std::string label = sourceLabel(source);
  std::string message;
  if (const validate::JSONDecodeError* pos = errors::As<validate::JSONDecodeError>(failure)) {
    message = fmt::format("{} invalid JSON at line {} column {} (byte {}): {}", label, pos->Line, pos->Column,
                          pos->ByteOffset, pos->Text());
    if (const std::string snippet = jsonContextSnippet(data, pos->ByteOffset); !snippet.empty()) {
      message += fmt::format("\n  Context: ...{}...", snippet);
    }
    // Input cut short is an unclosed bracket or string, not a bad value.
    const std::size_t end = data.find_last_not_of(" \t\r\n");
    // Length of the text without trailing whitespace. For {"a":1 followed by a newline it is 6, so
    // a failure reported at byte 6 or later means the text ran out, while an earlier one points at
    // a bad token. Blank text counts as 0 and therefore as cut short.
    const auto contentBytes = static_cast<std::int64_t>(end == std::string_view::npos ? 0 : end + 1);
    if (pos->ByteOffset >= contentBytes) {
      message += "\n  Hint: The JSON ends before every { [ and \" is closed; add the missing } ] or \".";
    } else {
      message += "\n  Hint: Common causes: Python NaN/None, N/A placeholders. Use null for missing values.";
    }
  } else {
    message = fmt::format("{} must contain valid JSON: {}", label, failure.Text());
  }
  return invalidValue(std::move(message), source.IsFile ? "json_file_invalid_json" : "inline_json_invalid_json",
                      staticJSONInvalidHint(source), failure);
}

// The order of the checks decides which error the user sees: encoding first, then syntax with its
// position, then ambiguity. The ambiguity check works on the text, not on the decoded value,
// because a duplicate key can no longer be seen once an object has been built.
std::expected<jsonstrict::Value, errors::Error> decodeStaticJSON(std::string_view data,
                                                                 const StaticJSONSource& source) {
  if (!jsonstrict::ValidUTF8(data)) {
    return std::unexpected(staticJSONInvalidError(data, source, textencoding::ErrInvalidJSONTextEncoding()));
  }
  auto value = validate::DecodeSingleJSONValue(data);
  if (!value) return std::unexpected(staticJSONInvalidError(data, source, value.error()));
  // Read as a parameter file is: a lone surrogate or a key given twice would
  // send something other than what the text says.
  if (auto ok = cli::RefuseAmbiguousJSONText(
          data, {sourceLabel(source), preferredStaticJSONFileFlag(source), source.IsFile ? "json_file" : "inline_json"});
      !ok) {
    return std::unexpected(ok.error());
  }
  return value;
}

// Null becomes an empty object only where the source allows it. Arrays, strings and numbers are
// refused even though they are valid JSON, with a subreason that depends on file or inline origin.
std::expected<jsonstrict::Value, errors::Error> staticJSONMapValue(const jsonstrict::Value& value,
                                                                   const StaticJSONSource& source) {
  if (value.is_object()) return value;
  if (value.is_null() && source.AllowNull) return jsonstrict::Value::object();
  return std::unexpected(invalidValue(
      fmt::format("{} must contain a JSON object", sourceLabel(source)),
      source.IsFile ? "json_file_not_json_object" : "inline_json_not_json_object",
      fmt::format("Write a JSON object such as {{\"key\":\"value\"}} to a file and rerun with {} <file.json>.",
                  preferredStaticJSONFileFlag(source))));
}

// Returns the decoded value with the absolute path of the file, which the caller may need for
// cleanup. The steps are path check, bounded read, conversion to UTF-8, then the same decoding as
// inline text gets.
std::expected<std::pair<jsonstrict::Value, std::string>, errors::Error> readStaticJSONFileForSourceWithOptions(
    std::string_view path, const StaticJSONSource& given, bool legacyPathPolicy, bool allowGB18030) {
  StaticJSONSource source = given;
  // Flag has to be filled in first because PreferredFlag copies it: with both blank, both become
  // --file.
  if (Trim(source.Flag).empty()) source.Flag = "--file";
  if (Trim(source.PreferredFlag).empty()) source.PreferredFlag = source.Flag;
  // Forced on whatever the caller passed, since it selects the json_file_ subreasons and puts the
  // path into the label.
  source.IsFile = true;
  if (source.Path.empty()) source.Path = std::string(path);

  auto accepted = safeStaticJSONInputPath(path, source.Flag, legacyPathPolicy);
  if (!accepted) return std::unexpected(accepted.error());
  // Opens the path the check returned, not the one that was typed, so what was checked is what is
  // read.
  auto raw = pathutils::ReadInputFile(*accepted, {.bound = pathutils::kJSONInput});
  if (!raw) {
    return std::unexpected(invalidValue(
        fmt::format("{} could not be read: {}", sourceLabel(source), pathutils::InputFailureText(raw.error())),
        "json_file_read_failed",
        fmt::format("Check that the file exists and rerun with {} <file.json>.", preferredStaticJSONFileFlag(source)),
        raw.error()));
  }
  // Line, column and byte positions in later errors therefore refer to the UTF-8 text, which for a
  // UTF-16 file differs from offsets in the file itself.
  auto text = textencoding::DecodeJSONToUTF8(*raw, {allowGB18030});
  if (!text) {
    // A UTF-16 file cut short is a read problem, not a syntax one.
    const bool cutUTF16 = textencoding::LegacyDecodeToUTF8WouldFail(*raw);
    return std::unexpected(invalidValue(
        fmt::format("{} has invalid text encoding: {}", sourceLabel(source), text.error().Text()),
        cutUTF16 ? "json_file_read_failed" : "json_file_invalid_json", std::string(kEncodingHint), text.error()));
  }
  auto value = decodeStaticJSON(*text, source);
  if (!value) return std::unexpected(value.error());
  // Built from the path as typed; the accepted path stands in if that cannot be made absolute.
  return std::pair{std::move(*value), absoluteOr(Trim(path), *accepted)};
}

// Plain variant: no legacy path policy, and the platform's answer on GB18030.
std::expected<std::pair<jsonstrict::Value, std::string>, errors::Error> readStaticJSONFileForSource(
    std::string_view path, const StaticJSONSource& source) {
  return readStaticJSONFileForSourceWithOptions(path, source, false, allowGB18030ForProcess());
}

// The flag decides, not the file's name or place: ("/t/p.json", "--json-file") gives the path and
// true, the same path under --file gives an empty path and false. Being a candidate deletes
// nothing yet.
std::pair<std::string, bool> staticJSONFileCleanupCandidate(std::string_view path, std::string_view flag) {
  if (!Trim(path).empty() && Trim(flag) == kCleanupFlag) return {std::string(path), true};
  return {};
}

// Blank values count as absent, so a flag given as spaces does not take part in the precedence. A
// source that loses is not decoded: broken inline text goes unnoticed when a file flag is used.
std::expected<StaticJSONReadResult, errors::Error> readStaticJSONValueWithCleanup(const StaticJSONInputRequest& req) {
  const std::string inlineJSON = Trim(req.InlineJSON);
  const std::string legacyPath = Trim(req.LegacyFilePath);
  const std::string jsonPath = Trim(req.JSONFilePath);
  const std::string inlineFlag = Trim(req.InlineFlag).empty() ? "--json" : Trim(req.InlineFlag);
  const std::string legacyFlag = Trim(req.LegacyFileFlag).empty() ? "--file" : Trim(req.LegacyFileFlag);
  // Falls back to the legacy flag's name, not to --json-file. With no JSONFileFlag and a legacy
  // flag --input, messages name --input and the file is no cleanup candidate.
  const std::string jsonFlag = Trim(req.JSONFileFlag).empty() ? legacyFlag : Trim(req.JSONFileFlag);
  const bool allowGB18030 = allowGB18030ForProcess();

  // Both paths are checked even though one file will be read, so a refused legacy path fails the
  // command. Only the legacy path gets the legacy policy.
  if (!jsonPath.empty() && !legacyPath.empty()) {
    auto a = validate::SafeInputPathForFlag(jsonPath, jsonFlag);
    if (!a) return std::unexpected(a.error());
    auto b = safeStaticJSONInputPath(legacyPath, legacyFlag, req.LegacyPathPolicy);
    if (!b) return std::unexpected(b.error());
    if (!strutil::EqualFold(validate::CleanPath(*a), validate::CleanPath(*b))) {
      return std::unexpected(newStaticJSONFileConflictError(jsonFlag, legacyFlag));
    }
  }
  if (!jsonPath.empty()) {
    // The last field switches AllowNull off whatever the request says, so a later map conversion
    // refuses a file containing null here but may accept it from the legacy flag or inline.
    StaticJSONSource source{jsonFlag, jsonPath, true, jsonFlag, false};
    auto file = readStaticJSONFileForSourceWithOptions(jsonPath, source, false, allowGB18030);
    if (!file) return std::unexpected(file.error());
    StaticJSONReadResult r = foundValue(std::move(file->first), std::move(source));
    // Uses the resolved path, so a later cleanup does not depend on the working directory. It runs
    // after a successful decode, which means a file that failed to parse is not offered for
    // deletion.
    std::tie(r.CleanupPath, r.Cleanup) = staticJSONFileCleanupCandidate(file->second, jsonFlag);
    return r;
  }
  // Shared by both inline branches. Its preferred flag is the JSON file flag, so hints about
  // broken inline text point to a file.
  const StaticJSONSource inlineSource{inlineFlag, "", false, jsonFlag, req.AllowNull};
  if (req.InlineFirst && !inlineJSON.empty()) return decodeInline(inlineJSON, inlineSource);
  if (!legacyPath.empty()) {
    StaticJSONSource source{legacyFlag, legacyPath, true, jsonFlag, req.AllowNull};
    auto file = readStaticJSONFileForSourceWithOptions(legacyPath, source, req.LegacyPathPolicy, allowGB18030);
    if (!file) return std::unexpected(file.error());
    return foundValue(std::move(file->first), std::move(source));
  }
  if (!inlineJSON.empty()) return decodeInline(inlineJSON, inlineSource);
  // Absent optional input is a success with Found false and no Value; callers must test Found
  // before they use the value.
  if (!req.Required) return StaticJSONReadResult{};
  std::string missing = Trim(req.MissingMessage);
  if (missing.empty()) missing = fmt::format("{} or {} is required", jsonFlag, inlineFlag);
  return std::unexpected(errors::NewValidation(
      std::move(missing),
      {errors::WithReason(frame::reasons::kMissingRequiredParameter),
       errors::WithHint(fmt::format("Pass {} <file.json> to avoid shell quoting issues on Windows.", jsonFlag))}));
}

// Reports through fields instead of std::expected, because the cleanup candidate has to travel
// next to the object or the error.
StaticJSONMapResult readStaticJSONMapWithCleanup(const StaticJSONInputRequest& in) {
  StaticJSONMapResult out;
  auto read = readStaticJSONValueWithCleanup(in);
  if (!read) {
    out.Err = read.error();
    return out;
  }
  // Copied before the object check, so a file holding an array, for example, comes back with Err
  // set and its cleanup fields filled.
  out.CleanupPath = read->CleanupPath;
  out.Cleanup = read->Cleanup;
  out.Found = read->Found;
  // Neither Err nor Object is set in this case; only Found tells absent input from a parsed
  // object.
  if (!read->Found) return out;
  auto object = staticJSONMapValue(*read->Value, read->Source);
  if (!object) {
    out.Err = object.error();
    return out;
  }
  out.Object = std::make_shared<jsonstrict::Value>(std::move(*object));
  return out;
}

// Drops the cleanup fields, so a caller that wants the file removed has to ask for that
// separately. The checks run in this order because Object is set only when there is no error and
// something was found.
std::expected<jsonstrict::Value, errors::Error> readStaticJSONMapOrEmpty(const StaticJSONInputRequest& in) {
  StaticJSONMapResult r = readStaticJSONMapWithCleanup(in);
  if (r.Err) return std::unexpected(r.Err);
  if (!r.Found) return jsonstrict::Value::object();
  return std::move(*r.Object);
}

// A file path wins and the inline value is then ignored. The path goes in as the JSON file flag,
// so a file containing null is refused here, whereas null given inline yields an empty object.
std::expected<jsonstrict::Value, errors::Error> readJSONMapArgWithFile(std::string_view inlineValue,
                                                                       std::string_view inlineFlag,
                                                                       std::string_view filePath,
                                                                       std::string_view fileFlag) {
  if (!Trim(filePath).empty()) {
    StaticJSONInputRequest req;
    req.JSONFilePath = std::string(filePath);
    req.JSONFileFlag = std::string(fileFlag);
    return readStaticJSONMapOrEmpty(req);
  }
  return readJSONMapArgForFlag(inlineValue, inlineFlag, fileFlag);
}

// Accepts inline JSON or @path: {"a":1} is decoded directly and @p.json reads p.json. Blank text
// means an empty object, and null is accepted in both forms.
std::expected<jsonstrict::Value, errors::Error> readJSONMapArgForFlag(std::string_view value, std::string_view flag,
                                                                      std::string_view preferredFileFlag) {
  const std::string trimmed = Trim(value);
  if (trimmed.empty()) return jsonstrict::Value::object();
  if (trimmed.front() == '@') {
    // Only the leading @ is removed. Valid JSON cannot start with that character, so the prefix
    // takes nothing away from inline input.
    const std::string path = trimmed.substr(1);
    const StaticJSONSource source{std::string(flag), path, true, std::string(preferredFileFlag), true};
    auto file = readStaticJSONFileForSource(path, source);
    if (!file) return std::unexpected(file.error());
    return staticJSONMapValue(file->first, source);
  }
  const StaticJSONSource source{std::string(flag), "", false, std::string(preferredFileFlag), true};
  auto decoded = decodeStaticJSON(trimmed, source);
  if (!decoded) return std::unexpected(decoded.error());
  return staticJSONMapValue(*decoded, source);
}

namespace {

// A bool flag value that keeps its own storage (the flag may be added to any
// command, which then owns it).
class OwnedBool final : public cobracmd::Value {
 public:
  // A spelling outside the two lists, such as "yes" or "tRUE", is refused and the previous value
  // stays.
  std::expected<void, errors::Error> Set(std::string_view text) override {
    // The same spellings the parser accepts for its own bool flags.
    if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
      v_ = true;
    } else if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
      v_ = false;
    } else {
      return std::unexpected(
          errors::New(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", strutil::Quote(text))));
    }
    return {};
  }
  // Must give exactly "true" or "false": staticJSONFileKeepRequested compares this text, as it
  // does the type name below.
  std::string String() const override { return v_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }

 private:
  bool v_ = false;
};

}  // namespace

// May be called more than once for a command: an existing flag is kept with its value, since it is
// added only when the lookup finds none. Hiding is repeated each time and also covers a flag that
// was there before.
void addStaticJSONFileKeepFlag(cobracmd::Command& cmd) {
  if (cmd.Flags().Lookup(kKeepFlag) == nullptr) {
    cobracmd::Flag& f = cmd.Flags().Var(std::make_unique<OwnedBool>(), std::string(kKeepFlag), "",
                                        "Keep temp parameter JSON files after successful parse");
    // Lets the bare --keep-json-file mean true, without a value after it.
    f.NoOptDefVal = "true";
  }
  // Fails only for a missing flag, and the flag exists by now.
  (void)cmd.Flags().MarkHidden(kKeepFlag);
}

// A missing flag means no. The type is tested as well, so a string flag of the same name holding
// "true" does not count as a request to keep files.
bool staticJSONFileKeepRequested(cobracmd::Command& cmd) {
  const cobracmd::Flag* f = cmd.LookupFlag(kKeepFlag);
  return f != nullptr && f->value && f->value->Type() == "bool" && f->value->String() == "true";
}

// For callers that hold the result of a read: path and candidate are its CleanupPath and Cleanup.
// Call it once the input has been accepted, since the file may be gone afterwards.
void cleanupStaticJSONFileForCommand(cobracmd::Command& cmd, std::string_view path, bool candidate,
                                     const std::vector<std::string>& protectedPaths) {
  if (!candidate) return;
  validate::CleanupDisposableJSONInputFile(path, staticJSONFileKeepRequested(cmd), protectedPaths);
}

// For callers that know only the typed path and its flag; whether the file is a candidate is
// worked out from these.
void cleanupStaticJSONFilePathForCommand(cobracmd::Command& cmd, std::string_view path, std::string_view flag,
                                         const std::vector<std::string>& protectedPaths) {
  cleanupStaticJSONFilePathWithKeep(path, flag, staticJSONFileKeepRequested(cmd), protectedPaths);
}

// Does nothing, without an error, for a blank path, a refused path, a flag other than --json-file
// or a keep request. Cleanup is an extra after the command's work, so a refusal here must not fail
// it.
void cleanupStaticJSONFilePathWithKeep(std::string_view path, std::string_view flag, bool keep,
                                       const std::vector<std::string>& protectedPaths) {
  const std::string trimmed = Trim(path);
  if (trimmed.empty()) return;
  // The path check is repeated because this path comes straight from the caller and not from a
  // finished read.
  auto accepted = validate::SafeInputPathForFlag(trimmed, flag);
  if (!accepted) return;
  // Made absolute before the candidate test, so deletion gets the same form of path as after
  // readStaticJSONValueWithCleanup.
  const std::string abs = absoluteOr(trimmed, *accepted);
  auto [candidatePath, candidate] = staticJSONFileCleanupCandidate(abs, flag);
  if (!candidate || keep) return;
  validate::CleanupDisposableJSONInputFile(candidatePath, keep, protectedPaths);
}

}  // namespace sellbox::app
