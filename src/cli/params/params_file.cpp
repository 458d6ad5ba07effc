// A tool command's JSON parameter file (--json-file and its older spellings): read as one object, refused when it
// holds invalid Unicode or duplicate keys, its keys checked against the tool's input schema. Keys naming output flags
// set those flags unless given on the command line; any other key the schema lacks is an error and nothing is sent.
#include "cli/params/params_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "cli/compat/compat_prepare.hpp"
#include "cli/params/json_file_snapshot.hpp"
#include "cli/shared/reasons.hpp"
#include "cliapi/flags.hpp"
#include "pathutils/input.hpp"
#include "strutil/strutil.hpp"
#include "validate/json.hpp"
#include "validate/path.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/scanner.hpp"

namespace sellbox::cli {

using json = nlohmann::ordered_json;

namespace {

// readInputFileLimited puts this reason on its size error and isInputTooLargeError looks for it,
// so both have to use the same constant.
constexpr std::string_view kReason = reasons::kInvalidParameterValue;

// Common builder of the errors here. An empty hint, an empty action list and an empty cause are
// left out of the result, so callers pass {} for a part they do not have.
errors::Error validationError(std::string message, std::string_view reason, std::string subreason, std::string hint,
                              errors::Error cause, std::vector<std::string> actions = {}) {
  errors::Options options{errors::WithReason(std::string(reason)), errors::WithSubreason(std::move(subreason))};
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  if (!actions.empty()) options.push_back(errors::WithActions(std::move(actions)));
  if (cause) options.push_back(errors::WithCause(std::move(cause)));
  return errors::NewValidation(std::move(message), options);
}

std::string q(std::string_view s) { return strutil::Quote(s); }

// "json-file" becomes "--json-file", and blank text becomes "--params-file", so that messages can
// always name a flag.
std::string normalizedDisplayFlag(std::string_view displayFlag) {
  std::string flag = strutil::Trim(displayFlag);
  if (flag.empty()) return "--params-file";
  if (!flag.starts_with("--")) flag = "--" + flag;
  return flag;
}

std::string readFileHint(std::string_view flag) {
  return fmt::format("Use a readable local JSON file path for {}.", flag);
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string flagValueText(const cobracmd::Flag* flag) {
  return flag != nullptr && flag->value ? flag->value->String() : std::string();
}

// Gives the same way out twice: the hint for a reader, and an action that names the outer file
// flag together with the replacement flag. The expected type is free text, such as "string or
// string array".
errors::Error localFlagTypeMismatch(std::string_view displayFlag, std::string_view name, std::string_view expected,
                                    const json& value) {
  const std::string fragment = paramsFileLocalFlagCommandFragment(name);
  return validationError(
      fmt::format("JSON parameter file local flag {} expects {}, got {}", q(name), expected, paramsFileValueType(value)),
      kReason, "params_file_local_flag_type_mismatch",
      fmt::format("Fix {} in the JSON parameter file or pass {} with a valid value on the command line.", q(name),
                  fragment),
      {},
      {fmt::format("Update {} in the JSON parameter file to a valid {} value, or remove it and rerun with {} {}.",
                   q(name), expected, paramsFileFlagUsage(displayFlag), fragment)});
}

errors::Error localFlagInvalidValue(std::string_view displayFlag, std::string_view name, std::string_view value,
                                    std::string_view allowed) {
  const std::string fragment = paramsFileLocalFlagCommandFragment(name);
  return validationError(
      fmt::format("JSON parameter file local flag {} has invalid value {}", q(name), q(value)), kReason,
      "params_file_local_flag_invalid_value",
      fmt::format("Use one of {} for {}, or pass {} with a valid value on the command line.", allowed, q(name),
                  fragment),
      {},
      {fmt::format("Update {} in the JSON parameter file to one of {}, or remove it and rerun with {} {}.", q(name),
                   allowed, paramsFileFlagUsage(displayFlag), fragment)});
}

// Matches without regard to case or surrounding blanks and returns the lowered form, so " JSON "
// yields "json". The error quotes the text as the file has it. allowedText only words the message
// and has to be kept in step with allowed.
std::expected<std::string, errors::Error> enumFlagValue(std::string_view displayFlag, std::string_view name,
                                                        const json& value,
                                                        std::initializer_list<std::string_view> allowed,
                                                        std::string_view allowedText) {
  if (!value.is_string()) return std::unexpected(localFlagTypeMismatch(displayFlag, name, "string", value));
  const auto& text = value.get_ref<const std::string&>();
  std::string lowered = strutil::Lower(strutil::TrimView(text));
  if (!isOneOf(lowered, allowed)) {
    return std::unexpected(localFlagInvalidValue(displayFlag, name, text, allowedText));
  }
  return lowered;
}

// Turns a promotable key's JSON value into the text its flag would get on the command line. It
// expects one of the names of paramsFilePromotableLocalFlagNames: a name without a branch of its
// own falls through to the jq rule, so a new promotable flag needs a look here as well.
std::expected<std::string, errors::Error> normalizeParamsFilePromotableLocalFlag(std::string_view displayFlag,
                                                                                 std::string_view name,
                                                                                 const json& value) {
  if (name == "fields") {
    if (value.is_string()) return strutil::Trim(value.get_ref<const std::string&>());
    if (value.is_array()) {
      std::vector<std::string> parts;
      for (const json& element : value) {
        // One blank or non-string element refuses the whole list. ["id", " name "] becomes
        // "id,name", and an empty array becomes empty text.
        if (!element.is_string() || strutil::TrimView(element.get_ref<const std::string&>()).empty()) {
          return std::unexpected(localFlagTypeMismatch(displayFlag, name, "string or string array", value));
        }
        parts.push_back(strutil::Trim(element.get_ref<const std::string&>()));
      }
      return strutil::Join(parts, ",");
    }
    return std::unexpected(localFlagTypeMismatch(displayFlag, name, "string or string array", value));
  }
  if (name == "format") {
    return enumFlagValue(displayFlag, name, value, {"auto", "json", "table", "raw", "markdown"},
                         "auto/json/table/raw/markdown");
  }
  if (name == "compact-output") {
    return enumFlagValue(displayFlag, name, value, {"auto", "off", "force"}, "auto/off/force");
  }
  // jq
  if (!value.is_string()) return std::unexpected(localFlagTypeMismatch(displayFlag, name, "string", value));
  // Trimmed but not lowered, because letter case matters in a jq filter.
  return strutil::Trim(value.get_ref<const std::string&>());
}

// Sets the flags in the name order of the map and stops at the first failure; flags set before
// that keep their new values.
std::expected<void, errors::Error> applyPromotedParamsFileLocalFlags(
    cobracmd::Command* cmd, const std::map<std::string, std::string>& promoted) {
  for (const auto& [name, text] : promoted) {
    cobracmd::Flag* flag = cmd->LookupFlag(name);
    if (flag == nullptr || !flag->value) {
      return std::unexpected(paramsFileValidationError(
          fmt::format("JSON parameter file local flag {} is not supported by this command", q(name)),
          "params_file_local_flag_unsupported",
          fmt::format("Remove {} from the JSON parameter file and pass supported local flags on the command line.",
                      q(name)),
          {}));
    }
    // The command line has precedence over the file, so a flag given there is left alone.
    if (localFlagExplicitlyChanged(cmd, name)) continue;
    if (auto set = flag->value->Set(text); !set) {
      return std::unexpected(paramsFileValidationError(
          fmt::format("JSON parameter file local flag {} has invalid value {}: {}", q(name), q(text),
                      set.error().Text()),
          "params_file_local_flag_invalid_value",
          fmt::format("Fix {} in the JSON parameter file or pass --{} with a valid value on the command line.",
                      q(name), name),
          set.error()));
    }
    // Set is called on the value itself and not through a flag set, so the mark is made by hand.
    // Without it, code that asks for Changed, such as localFlagExplicitlyChanged, would take the
    // flag as not given.
    flag->Changed = true;
  }
  return {};
}

}  // namespace

errors::Error paramsFileValidationError(std::string message, std::string subreason, std::string hint,
                                        errors::Error cause) {
  return validationError(std::move(message), kReason, std::move(subreason), std::move(hint), std::move(cause));
}

// Rewords the size refusal of the path reader and lets other errors through as they are.
// isInputTooLargeError recognises the new message by its words "exceeds 10 MB", so the two texts
// have to change together.
std::expected<std::string, errors::Error> readInputFileLimited(const std::string& path) {
  auto data = pathutils::ReadInputFile(path, {.bound = {kMaxParamInputBytes, "a parameter file"}});
  if (data) return data;
  const auto* refusal = errors::As<pathutils::InputRefusal>(data.error());
  if (refusal != nullptr && refusal->kind == pathutils::InputRefusal::Kind::TooLarge) {
    return std::unexpected(errors::NewValidation(
        "input file exceeds 10 MB limit",
        {errors::WithReason(std::string(kReason)),
         errors::WithHint("Use a smaller file or split the payload before retrying.")}));
  }
  return data;
}

// Goes by reason and message text rather than by type, so that an error of another InputFileReader
// is recognised as well if it uses the same wording.
bool isInputTooLargeError(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s != nullptr && strutil::EqualFold(s->Reason, kReason) &&
         strutil::Contains(strutil::Lower(s->Message), "exceeds 10 mb");
}

// Pairs the limited reader with the decoding rules of a given Windows code page;
// defaultDynamicJSONInputDependencies takes those of the running platform.
DynamicJSONInputDependencies dynamicJSONInputDependenciesFor(unsigned codePage) {
  return {readInputFileLimited, textencoding::JSONDecodeOptionsForWindowsCodePage(codePage)};
}

DynamicJSONInputDependencies defaultDynamicJSONInputDependencies() {
  return {readInputFileLimited, textencoding::PlatformJSONDecodeOptions()};
}

bool sameSelectedParamsFilePath(std::string_view jsonFilePath, std::string_view jsonFileFlag,
                                std::string_view paramsFilePath, std::string_view paramsFileFlag) {
  auto a = validate::SafeInputPathForFlag(jsonFilePath, jsonFileFlag);
  auto b = validate::SafeInputPathForFlag(paramsFilePath, paramsFileFlag);
  if (a && b) return strutil::EqualFold(*a, *b);
  // When either path is refused there is nothing resolved to compare, so the texts as typed
  // decide. "./a.json" and "a.json" then count as different.
  return strutil::TrimView(jsonFilePath) == strutil::TrimView(paramsFilePath);
}

// Decides which file flag is in force; reading the file is left to the caller. A flag counts only
// if it was changed, --json-file wins when both were, and a conflict is reported through Err with
// Selected already true, so callers have to look at Err first.
ParamsFileSelection selectedParamsFile(cobracmd::Command* cmd) {
  ParamsFileSelection selection;
  if (cmd == nullptr) return selection;
  cobracmd::Flag* jsonFlag = cmd->LookupFlag(kJSONFileFlag);
  cobracmd::Flag* paramsFlag = cmd->LookupFlag(kParamsFileFlag);
  const bool jsonChanged = jsonFlag != nullptr && jsonFlag->Changed;
  const bool paramsChanged = paramsFlag != nullptr && paramsFlag->Changed;
  if (!jsonChanged && !paramsChanged) return selection;

  const std::string jsonPath = jsonChanged ? flagValueText(jsonFlag) : std::string();
  const std::string paramsPath = paramsChanged ? flagValueText(paramsFlag) : std::string();
  selection.Selected = true;
  if (jsonChanged && paramsChanged) {
    const std::string a = strutil::Trim(jsonPath);
    const std::string b = strutil::Trim(paramsPath);
    // The conflict needs two non-blank paths. With an empty --json-file and a filled --params-file
    // the selection still goes to --json-file, and readJSONObjectFileWithDependencies then refuses
    // the empty path.
    if (!a.empty() && !b.empty() && !sameSelectedParamsFilePath(a, "--json-file", b, "--params-file")) {
      selection.Err = paramsFileValidationError(
          fmt::format("--json-file and --params-file point to different files ({} vs {})", q(a), q(b)),
          "params_file_flag_conflict",
          "Use only --json-file <file.json>, or point --params-file at the same path during migration.", {});
      return selection;
    }
  }
  if (jsonChanged) {
    selection.FlagName = std::string(kJSONFileFlag);
    selection.DisplayFlag = "--json-file";
    selection.Path = jsonPath;
    // Set for --json-file alone; collectParamsFile hands it on with the parameters.
    selection.FileValuesWin = true;
  } else {
    selection.FlagName = std::string(kParamsFileFlag);
    selection.DisplayFlag = "--params-file";
    selection.Path = paramsPath;
  }
  return selection;
}

namespace {

// Line and column (from 1, columns in bytes) of byte `offset` of `text`.
std::pair<std::size_t, std::size_t> lineColumnOf(std::string_view text, std::size_t offset) {
  // The cut is clamped to the text, so an offset at or past its end does not throw.
  const std::string_view head = text.substr(0, std::min(offset, text.size()));
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  const std::size_t lineStart = head.rfind('\n');
  return {line, offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1};
}

}  // namespace

// Refuses text that a lenient parser would accept while quietly changing or dropping part of it.
// It makes two passes, first for invalid bytes and unpaired surrogates, then for duplicate keys.
// Other syntax errors are not reported here: such text passes unless one of the two is found, so
// callers have to parse it on their own.
std::expected<void, errors::Error> RefuseAmbiguousJSONText(std::string_view text, const AmbiguousJSONSource& source) {
  jsonstrict::Scanner scanner(text);
  std::vector<jsonstrict::Irregular> irregular;
  // The list has to be registered before the first token is read, as the scanner fills it while it
  // advances.
  scanner.RecordIrregular(&irregular);
  jsonstrict::Token token;
  // Ends at the first irregular spot, at the end of the text, or where the scanner cannot go on;
  // only the first of these leads to an error here.
  while (irregular.empty() && scanner.Next(token) && token.kind != jsonstrict::TokenKind::End) {
  }
  if (!irregular.empty()) {
    const auto [line, column] = lineColumnOf(text, irregular.front().start);
    const std::string spelled(text.substr(irregular.front().start, irregular.front().end - irregular.front().start));
    return std::unexpected(paramsFileValidationError(
        fmt::format("{} holds {} at line {} column {}, which is no Unicode character", source.Name,
                    irregular.front().escape ? "the unpaired surrogate escape " + q(spelled) : std::string("an invalid byte"),
                    line, column),
        source.SubreasonStem + "_invalid_unicode",
        fmt::format("Nothing was sent. Write the character itself, or a surrogate pair (\\ud83d\\ude00), in {}.",
                    source.Flag),
        {}));
  }
  jsonstrict::DecodeOptions strict;
  strict.reject_duplicate_keys = true;
  // Only the duplicate-key failure is taken up; any other decode error is dropped on purpose of
  // the contract above.
  if (auto decoded = jsonstrict::Decode(text, strict);
      !decoded && decoded.error().kind == jsonstrict::DecodeErrorKind::DuplicateKey) {
    return std::unexpected(paramsFileValidationError(
        fmt::format("{}: {} at line {} column {}", source.Name, decoded.error().message, decoded.error().line,
                    decoded.error().column),
        source.SubreasonStem + "_duplicate_key",
        fmt::format("Nothing was sent. Give each key once in {}: which of its values was meant cannot be told.",
                    source.Flag),
        {}));
  }
  return {};
}

// Goes from path to object in fixed steps: path check, read, conversion to UTF-8, parse, object
// test, ambiguity test. Each step works on the result of an earlier one, and its failure gets a
// subreason of its own. Reader and decoding rules are passed in, so the function does not depend
// on the platform by itself.
std::expected<JSONObjectFile, errors::Error> readJSONObjectFileWithDependencies(
    std::string_view rawPath, std::string_view rawDisplayFlag, const textencoding::JSONDecodeOptions& decode,
    const InputFileReader& reader) {
  const std::string flag = normalizedDisplayFlag(rawDisplayFlag);
  const std::string path = strutil::Trim(rawPath);
  if (path.empty()) {
    return std::unexpected(paramsFileValidationError(
        fmt::format("{} path must not be empty", flag), "params_file_missing",
        fmt::format("Pass a JSON object file path, for example `{} ./params.json`.", flag), {}));
  }
  auto checked = validate::SafeInputPathForFlag(path, flag);
  if (!checked) {
    return std::unexpected(paramsFileValidationError(
        fmt::format("invalid {} path {}: {}", flag, q(path), checked.error().Text()), "params_file_read_failed",
        readFileHint(flag), checked.error()));
  }
  // The reader gets the checked path, while messages go on quoting the path as the user typed it.
  auto bytes = reader(*checked);
  if (!bytes) {
    const bool tooLarge = isInputTooLargeError(bytes.error());
    return std::unexpected(paramsFileValidationError(
        fmt::format("read {} {}: {}", flag, q(path), bytes.error().Text()),
        tooLarge ? "params_file_too_large" : "params_file_read_failed",
        tooLarge ? fmt::format("Use a {} file smaller than 10 MB, or split the payload into a smaller request.", flag)
                 : readFileHint(flag),
        bytes.error()));
  }
  // Parsing and the ambiguity test both work on this converted text, so the reported lines,
  // columns and bytes refer to its UTF-8 form and can differ from byte positions in a UTF-16 file.
  auto text = textencoding::DecodeJSONToUTF8(*bytes, decode);
  if (!text) {
    return std::unexpected(paramsFileValidationError(
        fmt::format("decode {} {} text encoding: {}", flag, q(path), text.error().Text()),
        textencoding::LegacyDecodeToUTF8WouldFail(*bytes) ? "params_file_read_failed" : "params_file_invalid_json",
        "Save the JSON parameter file as UTF-8 or UTF-16 text. Across PowerShell versions, write UTF-8 with "
        "`[IO.File]::WriteAllText($path, $json, [Text.UTF8Encoding]::new($false))`. UTF-8 takes precedence; "
        "ambiguous legacy encodings are not guessed, and invalid legacy bytes fail closed.",
        text.error()));
  }
  auto value = validate::DecodeSingleJSONValue(*text);
  if (!value) {
    // The cause tells the position only if it is a JSONDecodeError; otherwise the message has to
    // do without line and column.
    const auto* positioned = errors::As<validate::JSONDecodeError>(value.error());
    std::string message;
    std::string hint = "Fix the JSON syntax in the file. Do not change shell quoting; regenerate the JSON object file "
                       "if needed.";
    if (positioned != nullptr) {
      message = fmt::format("{} {} {} at line {} column {} (byte {}): {}", flag, q(path), positioned->Expectation,
                            positioned->Line, positioned->Column, positioned->ByteOffset, positioned->Text());
      // Here the text holds something other than exactly one value, for example two objects in a
      // row, and the general hint about syntax would not say so.
      if (positioned->Expectation == validate::kExpectOneJSONValue) {
        hint = "Fix the JSON syntax in the file. Keep exactly one JSON object in the parameter file.";
      }
    } else {
      message = fmt::format("{} {} must contain valid JSON: {}", flag, q(path), value.error().Text());
    }
    return std::unexpected(
        paramsFileValidationError(std::move(message), "params_file_invalid_json", std::move(hint), value.error()));
  }
  if (!value->is_object()) {
    return std::unexpected(paramsFileValidationError(
        fmt::format("{} {} must contain a JSON object", flag, q(path)), "params_file_not_json_object",
        "Write business parameters as an object like {\"field\":\"value\"}, not an array or scalar.", {}));
  }
  // Comes after the parse, so broken JSON is reported with its parse position first. It needs the
  // text, since the parsed value no longer shows a repeated key.
  if (auto ok = RefuseAmbiguousJSONText(*text, {fmt::format("{} {}", flag, q(path)), flag, "params_file"}); !ok) {
    return std::unexpected(ok.error());
  }
  JSONObjectFile out;
  out.Object = std::move(*value);
  auto absolute = validate::AbsPath(path);
  // Falls back to the checked path when no absolute form can be made, so a successful read still
  // names its file.
  out.CleanupPath = absolute ? *absolute : *checked;
  return out;
}

// Reads --json-file through a snapshot kept for the command, so that several passes over one run
// see the same content even if the file changes in between. --params-file, or a call without a
// command, reads the file anew.
std::expected<JSONObjectFile, errors::Error> readSelectedJSONObjectFile(cobracmd::Command* cmd,
                                                                        std::string_view flagName,
                                                                        std::string_view displayFlag,
                                                                        std::string_view path) {
  const DynamicJSONInputDependencies deps = defaultDynamicJSONInputDependencies();
  if (flagName != kJSONFileFlag || cmd == nullptr) {
    return readJSONObjectFileWithDependencies(path, displayFlag, deps.Decode, deps.ReadFile);
  }
  if (auto snapshot = sharedDynamicJSONFileSnapshotFor(cmd, path)) {
    // Failures are kept in the snapshot as well, so a later pass gets the same error without a
    // second read.
    if (snapshot->Err) return std::unexpected(snapshot->Err);
    return JSONObjectFile{snapshot->Object, snapshot->CleanupPath};
  }
  auto read = readJSONObjectFileWithDependencies(path, displayFlag, deps.Decode, deps.ReadFile);
  DynamicJSONFileSnapshot snapshot;
  snapshot.Path = strutil::Trim(path);
  if (read) {
    // Copied and not moved, because the same result is also returned to the caller.
    snapshot.Object = read->Object;
    snapshot.CleanupPath = read->CleanupPath;
  } else {
    snapshot.Err = read.error();
  }
  storeDynamicJSONFileSnapshot(cmd, std::move(snapshot));
  return read;
}

bool localFlagExplicitlyChanged(cobracmd::Command* cmd, std::string_view name) {
  if (cmd == nullptr) return false;
  if (const cobracmd::Flag* flag = cmd->LookupFlag(name); flag != nullptr && flag->Changed) return true;
  // The command may have a flag of its own that hides the root's. A value given to the root's flag
  // still counts as a choice made on the command line.
  const cobracmd::Flag* rootFlag = cmd->Root().PersistentFlags().Lookup(name);
  return rootFlag != nullptr && rootFlag->Changed;
}

// The static list lives as long as the program, so callers may keep the reference. Each name needs
// its conversion in normalizeParamsFilePromotableLocalFlag.
const std::vector<std::string>& paramsFilePromotableLocalFlagNames() {
  static const std::vector<std::string> names{"format", "fields", "jq", "compact-output"};
  return names;
}

// Names that a file may not set: a fixed set first, then the inherited flags that are not listed
// yet. A promotable name among the inherited specs would land here as well, which is why
// collectParamsFile asks for promotable keys first.
std::vector<std::string> paramsFileNonPromotableLocalFlagNames() {
  std::vector<std::string> names{"output", "yes", "dry-run"};
  const auto specs = cliapi::DynamicInheritedFlagSpecs();
  // The token is listed only if the command line has such a flag. The last loop would add it
  // anyway; this one gives it its place after "dry-run".
  for (const auto& spec : specs) {
    if (spec.Name == "token") names.emplace_back("token");
  }
  for (const char* name : {"token-stdin", "debug", "json-file", "params-file", "keep-json-file", "time", "timeout"}) {
    names.emplace_back(name);
  }
  for (const auto& spec : specs) {
    if (std::find(names.begin(), names.end(), spec.Name) == names.end()) names.push_back(spec.Name);
  }
  return names;
}

// Leaves keep-json-file out of what is advertised. The key is still refused in a file, since
// collectParamsFile goes by the full list.
std::vector<std::string> paramsFileAdvertisedNonPromotableLocalFlagNames() {
  std::vector<std::string> names = paramsFileNonPromotableLocalFlagNames();
  std::erase(names, "keep-json-file");
  return names;
}

// Gives a template for a message, with a placeholder where the value goes: "debug" gives
// "--debug=<true|false>", and a name without a rule, such as "color", gives "--color <value>".
std::string paramsFileLocalFlagCommandFragment(std::string_view rawName) {
  const std::string name = strutil::Trim(rawName);
  if (isOneOf(name, {"yes", "wait", "async", "debug", "dry-run", "token-stdin"})) {
    return fmt::format("--{}=<true|false>", name);
  }
  if (name == "time") return "--time <preset>";
  if (name == "token") return "--token <token>";
  if (name == "output") return "--output <file>";
  if (name == "backend") return "--backend <backend>";
  if (name == "timeout") return "--timeout <seconds>";
  if (name == "json-file") return "--json-file <file.json>";
  if (name == "params-file") return "--params-file <file.json>";
  if (name == "wait-timeout" || name == "poll-interval") return fmt::format("--{} <duration>", name);
  if (name == "keep-json-file") return "--keep-json-file=<true|false>";
  return fmt::format("--{} <value>", name);
}

// Repeats the file's value only for a boolean on a switch: "yes" with true gives "--yes=true". Any
// other value, a token among them, is never echoed; the placeholder form is used instead.
std::string paramsFileLocalFlagCommandFragmentForValue(std::string_view name, const json& value) {
  const std::string trimmed = strutil::Trim(name);
  if (value.is_boolean() &&
      isOneOf(trimmed, {"yes", "dry-run", "debug", "token-stdin", "async", "wait", "keep-json-file"})) {
    return fmt::format("--{}={}", name, value.get<bool>() ? "true" : "false");
  }
  return paramsFileLocalFlagCommandFragment(name);
}

// Anything that is not the --params-file flag is shown as --json-file. The result is also compared
// as text below to tell the two flags apart, so its spelling matters beyond the messages.
std::string paramsFileFlagUsage(std::string_view displayFlag) {
  const std::string flag = strutil::Trim(displayFlag);
  if (flag == "--params-file" || flag == "params-file") return "--params-file <file.json>";
  return "--json-file <file.json>";
}

std::string paramsFileNonPromotableLocalFlagHint(std::string_view rawName, std::string_view flagUsage,
                                                 std::string_view fragment) {
  const std::string name = strutil::Trim(rawName);
  if (name == "token" || name == "token-stdin") {
    return fmt::format(
        "Do not put credentials in --json-file/--params-file. Remove {} and use auth configuration or pass {} "
        "explicitly when appropriate.",
        q(name), fragment);
  }
  if (name == "output") {
    return "Do not put local file write targets in --json-file/--params-file. Keep only business parameters in the "
           "JSON object and pass --output <file> explicitly on the command line.";
  }
  if (name == "json-file" || name == "params-file") {
    return fmt::format(
        "Nested JSON file references are not supported. Keep only business parameters in the JSON object and pass "
        "the outer {} on the command line.",
        flagUsage);
  }
  if (name == "keep-json-file") {
    // Holds only if the caller's flagUsage came from paramsFileFlagUsage, as it does in
    // paramsFileLocalFlagNotPromotedError.
    if (flagUsage == paramsFileFlagUsage("--params-file")) {
      return "Remove cleanup controls from the JSON object. Legacy --params-file inputs are retained automatically; "
             "--keep-json-file only applies to --json-file cleanup.";
    }
    return "Do not put cleanup controls in --json-file/--params-file. Pass --keep-json-file explicitly only when "
           "debugging.";
  }
  return fmt::format("Move {} out of the JSON parameter file and pass it on the command line as {}.", q(name),
                     fragment);
}

errors::Error paramsFileLocalFlagNotPromotedError(std::string_view displayFlag, std::string_view name,
                                                  const json& value) {
  const std::string usage = paramsFileFlagUsage(displayFlag);
  const std::string fragment = paramsFileLocalFlagCommandFragmentForValue(name, value);
  std::string action;
  // The general wording would append the flag fragment to the outer file flag and so advise naming
  // a file flag twice; a nested reference therefore gets a sentence without it.
  if (name == "json-file" || name == "params-file") {
    action = fmt::format("Remove the nested {} key from the JSON parameter file and rerun with the outer {}.", q(name),
                         usage);
  } else if (name == "keep-json-file" && usage == paramsFileFlagUsage("--params-file")) {
    action = fmt::format(
        "Remove {} from the JSON parameter file and rerun with {}; legacy --{} inputs are retained automatically.",
        q(name), usage, "params-file");
  } else {
    action = fmt::format("Remove {} from the JSON parameter file and rerun with {} {}.", q(name), usage, fragment);
  }
  return validationError(
      fmt::format("JSON parameter file contains local sellbox flag {}, which cannot be promoted automatically",
                  q(name)),
      kReason, "local_flag_in_params_file_not_promoted", paramsFileNonPromotableLocalFlagHint(name, usage, fragment),
      {}, {std::move(action)});
}

// Splits the file's keys into three groups: schema properties are converted into Params,
// promotable flags are set on the command, and anything else is an error. The schema is asked
// first, so a property named "format" stays a business parameter. Without a file flag the result
// is an empty collection, not an error.
std::expected<ParamsFileCollection, errors::Error> collectParamsFile(cobracmd::Command* cmd,
                                                                     const FlagHintIndex& hints,
                                                                     const ir::Tool& tool) {
  ParamsFileSelection selection = selectedParamsFile(cmd);
  if (selection.Err) return std::unexpected(selection.Err);
  ParamsFileCollection out;
  if (!selection.Selected) return out;
  const std::string& flag = selection.DisplayFlag;
  if (!tool.InputSchema) {
    return std::unexpected(paramsFileValidationError(
        fmt::format("{} requires an input schema for this command", flag), "params_file_schema_missing",
        fmt::format("Run `sellbox schema <command.path> --format json` and use {} only with commands that declare "
                    "inputSchema.",
                    flag),
        {}));
  }
  const auto& properties = tool.InputSchema->Properties;

  // The collection is the last reader of the file: it takes the snapshot
  // of the pre-pass over instead of copying it.
  auto read = [&]() -> std::expected<JSONObjectFile, errors::Error> {
    if (selection.FlagName == kJSONFileFlag) {
      // Taking the snapshot hands its object over, so it can be moved out. If none was stored, the
      // call below reads the file, and stores a snapshot of its own for --json-file.
      if (auto taken = takeDynamicJSONFileSnapshotFor(cmd, selection.Path)) {
        if (taken->Err) return std::unexpected(taken->Err);
        return JSONObjectFile{std::move(taken->Object), std::move(taken->CleanupPath)};
      }
    }
    return readSelectedJSONObjectFile(cmd, selection.FlagName, flag, selection.Path);
  }();
  if (!read) return std::unexpected(read.error());
  // Runs before the keys are listed, so the schema check sees the names as they are after the
  // compatibility mapping.
  auto object = normalizeCompatibilityInput(std::move(*read->Object), tool);
  if (!object) return std::unexpected(object.error());

  // Sorted keys make it predictable which of several bad keys is reported first, whatever their
  // order in the file.
  const std::vector<std::string> keys = jsonstrict::SortedKeys(*object);
  const auto& promotable = paramsFilePromotableLocalFlagNames();
  auto isPromotable = [&](const std::string& key) {
    return std::find(promotable.begin(), promotable.end(), key) != promotable.end();
  };

  for (const std::string& key : keys) {
    // A flag already given on the command line is passed over before its file value is looked at,
    // so even a badly typed value for it raises no error.
    if (properties.contains(key) || !isPromotable(key) || localFlagExplicitlyChanged(cmd, key)) continue;
    auto text = normalizeParamsFilePromotableLocalFlag(flag, key, (*object)[key]);
    if (!text) return std::unexpected(text.error());
    out.PromotedFlags[key] = std::move(*text);
  }
  // Runs after the loop has converted all promoted values, so a value of the wrong type is
  // reported before any flag is touched.
  if (auto applied = applyPromotedParamsFileLocalFlags(cmd, out.PromotedFlags); !applied) {
    return std::unexpected(applied.error());
  }

  const std::vector<std::string> nonPromotable = paramsFileNonPromotableLocalFlagNames();
  json params = json::object();
  for (const std::string& key : keys) {
    json& value = (*object)[key];
    if (auto it = properties.find(key); it != properties.end()) {
      // The value is moved out of the object and must not be read again under this key; the error
      // branches below see only keys that were not moved.
      auto converted = normalizeStructuredParamValue(key, std::move(value), kValueSourceParamsFile, it->second,
                                                     flagHintFor(hints, key));
      if (!converted) return std::unexpected(converted.error());
      params[key] = std::move(*converted);
      continue;
    }
    // Dealt with by the first loop: either promoted, or overridden by the command line.
    if (isPromotable(key)) continue;
    // Separates a known local flag, which gets advice on how to pass it, from a key that nothing
    // knows. Without this step "timeout" would be reported as an unknown parameter.
    if (std::find(nonPromotable.begin(), nonPromotable.end(), key) != nonPromotable.end()) {
      return std::unexpected(paramsFileLocalFlagNotPromotedError(flag, key, value));
    }
    return std::unexpected(validationError(
        fmt::format("{} contains unknown parameter {}", flag, q(key)), reasons::kUnknownParameter, "unknown_params_file_key",
        fmt::format("Remove the key from {} or run `sellbox schema <command.path> --format json` to inspect accepted "
                    "parameters.",
                    flag),
        {}));
  }
  out.Params = std::move(params);
  // Given for --json-file alone; a --params-file stays out of the cleanup, as the hint on
  // keep-json-file tells the user.
  if (selection.FlagName == kJSONFileFlag) out.CleanupPath = read->CleanupPath;
  out.FileValuesWin = selection.FileValuesWin;
  out.DisplayFlag = flag;
  return out;
}

// Looks ahead for a "yes" key, so that it can be refused before the user is asked to confirm. An
// empty error means nothing to refuse. A conflict between the flags or a failed read also returns
// empty here, because collectParamsFile reports those itself.
errors::Error rejectParamsFileYesBeforeConfirmation(cobracmd::Command* cmd, const ir::Tool& tool) {
  ParamsFileSelection selection = selectedParamsFile(cmd);
  if (selection.Err || !selection.Selected) return {};
  // Where the schema has a "yes" property, the key is ordinary business data and no attempt to
  // confirm.
  if (tool.InputSchema && tool.InputSchema->Properties.contains("yes")) return {};
  auto read = readSelectedJSONObjectFile(cmd, selection.FlagName, selection.DisplayFlag, selection.Path);
  if (!read || !read->Object->contains("yes")) return {};
  return paramsFileLocalFlagNotPromotedError(selection.DisplayFlag, "yes", (*read->Object)["yes"]);
}

}  // namespace sellbox::cli
