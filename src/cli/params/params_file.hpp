// Business parameters of a tool command given as one JSON object file
// (--json-file, or the older --params-file): selection of the file, its
// guarded reading (size cap, text encodings, exactly one object), the check
// of every key against the input schema, and the few output flags that may
// travel inside the file.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/params/normalize.hpp"
#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "ir/json_value.hpp"
#include "ir/model.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::cli {

// Parameter files, @file values and standard input are read up to this many
// bytes; one more is refused.
inline constexpr std::size_t kMaxParamInputBytes = 10485760;

inline constexpr std::string_view kJSONFileFlag = "json-file";
inline constexpr std::string_view kParamsFileFlag = "params-file";

// Reads a whole regular file of at most kMaxParamInputBytes. Errors: the
// system's "open <path>: ..." / "read <path>: ...", "<path> is a directory,
// not a regular file" (likewise a named pipe or device, refused without
// blocking), or "input file exceeds 10 MB limit" (reason
// invalid_parameter_value).
[[nodiscard]] std::expected<std::string, errors::Error> readInputFileLimited(const std::string& path);
// The 10 MB error above (a structured invalid_parameter_value whose message
// says "exceeds 10 mb", in any case).
[[nodiscard]] bool isInputTooLargeError(const errors::Error& err);

using InputFileReader = std::function<std::expected<std::string, errors::Error>(const std::string& path)>;
struct DynamicJSONInputDependencies {
  InputFileReader ReadFile;
  textencoding::JSONDecodeOptions Decode;
};
// GB18030 fallback only for the code pages 936 and 54936.
[[nodiscard]] DynamicJSONInputDependencies dynamicJSONInputDependenciesFor(unsigned codePage);
// The limited reader and the process's own fallback setting.
[[nodiscard]] DynamicJSONInputDependencies defaultDynamicJSONInputDependencies();

struct ParamsFileSelection {
  std::string FlagName;     // "json-file" or "params-file"
  std::string DisplayFlag;  // "--json-file" or "--params-file"
  std::string Path;         // untrimmed
  bool FileValuesWin = false;
  bool Selected = false;
  errors::Error Err;
};
[[nodiscard]] ParamsFileSelection selectedParamsFile(cobracmd::Command* cmd);
[[nodiscard]] bool sameSelectedParamsFilePath(std::string_view jsonFilePath, std::string_view jsonFileFlag,
                                              std::string_view paramsFilePath, std::string_view paramsFileFlag);

struct JSONObjectFile {
  ir::JSONValue Object;  // always an object on success
  std::string CleanupPath;
};
// Errors are validation errors (reason invalid_parameter_value) with the
// subreasons params_file_missing, params_file_read_failed,
// params_file_too_large, params_file_invalid_json, params_file_not_json_object.
[[nodiscard]] std::expected<JSONObjectFile, errors::Error> readJSONObjectFileWithDependencies(
    std::string_view path, std::string_view displayFlag, const textencoding::JSONDecodeOptions& decode,
    const InputFileReader& reader);
// For --json-file, reuses the argument pre-pass's snapshot of the same path
// and stores a new snapshot after a read.
[[nodiscard]] std::expected<JSONObjectFile, errors::Error> readSelectedJSONObjectFile(cobracmd::Command* cmd,
                                                                                      std::string_view flagName,
                                                                                      std::string_view displayFlag,
                                                                                      std::string_view path);

struct ParamsFileCollection {
  ir::JSONValue Params;  // an object; absent when no file is selected
  std::map<std::string, std::string> PromotedFlags;
  std::string CleanupPath;  // --json-file only
  bool FileValuesWin = false;
  std::string DisplayFlag;
};
// Reads the selected file, promotes the allowed output flags it holds (unless
// given on the command line) and converts every schema property. Errors:
// the selection's error unchanged, the read errors above, and validation
// errors for a missing schema, local flags in the file and unknown keys.
[[nodiscard]] std::expected<ParamsFileCollection, errors::Error> collectParamsFile(cobracmd::Command* cmd,
                                                                                   const FlagHintIndex& hints,
                                                                                   const ir::Tool& tool);
// A "yes" key in the selected file, when the schema declares no such
// property: the not-promoted error. Every other case, read errors included,
// gives an empty error.
[[nodiscard]] errors::Error rejectParamsFileYesBeforeConfirmation(cobracmd::Command* cmd, const ir::Tool& tool);

// The command's own, persistent or inherited flag, or the root's persistent
// flag, of that name is marked changed.
[[nodiscard]] bool localFlagExplicitlyChanged(cobracmd::Command* cmd, std::string_view name);

[[nodiscard]] const std::vector<std::string>& paramsFilePromotableLocalFlagNames();
[[nodiscard]] std::vector<std::string> paramsFileNonPromotableLocalFlagNames();
[[nodiscard]] std::vector<std::string> paramsFileAdvertisedNonPromotableLocalFlagNames();
[[nodiscard]] std::string paramsFileLocalFlagCommandFragment(std::string_view name);
[[nodiscard]] std::string paramsFileLocalFlagCommandFragmentForValue(std::string_view name,
                                                                     const nlohmann::ordered_json& value);
[[nodiscard]] std::string paramsFileFlagUsage(std::string_view displayFlag);
[[nodiscard]] std::string paramsFileNonPromotableLocalFlagHint(std::string_view name, std::string_view flagUsage,
                                                               std::string_view fragment);
[[nodiscard]] errors::Error paramsFileLocalFlagNotPromotedError(std::string_view displayFlag, std::string_view name,
                                                                const nlohmann::ordered_json& value);

// Validation error with reason invalid_parameter_value, the subreason and
// hint given, and the cause when not empty.
[[nodiscard]] errors::Error paramsFileValidationError(std::string message, std::string subreason,
                                                      std::string hint, errors::Error cause);

// Where JSON text came from, for the refusal below: `Name` as the message
// says it (the flag, and the file it was read from), the flag the hint
// points at, and the stem of the subreasons.
struct AmbiguousJSONSource {
  std::string Name;          // "--json-file \"p.json\"", "--send-request"
  std::string Flag;          // "--json-file"
  std::string SubreasonStem;  // "params_file": params_file_invalid_unicode, params_file_duplicate_key
};

// JSON text that decodes to something other than what it says, refused
// before anything is sent, whichever road it came by (a parameter file, a
// flag's value inline or from @file, standard input): a string or key
// holding an unpaired surrogate escape ("\ud800" would go out as U+FFFD),
// or a key given twice at any depth (one of its values would go out
// silently). The error (invalid_parameter_value) names the line and column.
[[nodiscard]] std::expected<void, errors::Error> RefuseAmbiguousJSONText(std::string_view text,
                                                                       const AmbiguousJSONSource& source);

}  // namespace sellbox::cli
