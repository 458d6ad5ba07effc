// JSON parameter files of the filter commands: --json-file (file values win
// over flags) and --params-file (flags win over file values). A file value
// marks its flag as given, so later checks treat it as a typed flag.
#pragma once

#include <nlohmann/json.hpp>  // the read record holds the object by value

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

struct FilterParamsFileOptions {
  std::string JSONFile;
  std::string ParamsFile;
};

// Adds --json-file, --params-file and the hidden --keep-json-file. `options`
// must outlive the command.
void addChatAnalysisFilterParamsFileFlags(cobracmd::Command& cmd, FilterParamsFileOptions& options);

struct FilterParamsFileRead {
  jsonstrict::Value Object;   // an object; empty when no file was read
  std::string CleanupPath;    // disposable-file candidate
  std::string CleanupFlag;    // the flag that named it ("--json-file")
  bool Read = false;
  bool FileWins = false;      // true exactly when --json-file is not blank
};

// Reads the file named by the options (both given and different: the
// conflicting-files error). Numbers keep their literal text.
[[nodiscard]] std::expected<FilterParamsFileRead, errors::Error> readChatAnalysisFilterParamsFile(
    std::string_view jsonFile, std::string_view paramsFile);

// One key of a command's parameter file, bound to the flag variable of the
// same name. The kind of the pointer fixes the JSON type the key accepts.
struct FilterParamBinding {
  std::string_view Key;
  std::variant<std::string*, std::vector<std::string>*, std::int64_t*, double*, bool*> Target;
};

// Checks the keys (unknown_params_file_key, sorted) and the value types
// (params_file_type_mismatch) of `object`; nothing is applied on failure.
[[nodiscard]] std::expected<void, errors::Error> decodeChatAnalysisFilterFileParams(
    const jsonstrict::Value& object, const std::vector<FilterParamBinding>& bindings);

// Applies every non-null key in binding order: with `fileWins`, or when the
// flag was not given, the variable takes the file value and the flag is
// marked as given. Call after decodeChatAnalysisFilterFileParams.
[[nodiscard]] std::expected<void, errors::Error> applyFileParams(
    cobracmd::Command& cmd, const jsonstrict::Value& object,
    const std::vector<FilterParamBinding>& bindings, bool fileWins);

// Read, decode and apply in one step (what a filter command's handler calls
// first). The returned record carries the clean-up candidate.
[[nodiscard]] std::expected<FilterParamsFileRead, errors::Error> loadChatAnalysisFilterParamsFile(
    cobracmd::Command& cmd, const FilterParamsFileOptions& options,
    const std::vector<FilterParamBinding>& bindings);

// After success only: removes a disposable --json-file unless
// --keep-json-file is set or it is one of the protected paths.
void cleanupChatAnalysisFilterParamsFile(cobracmd::Command& cmd, const FilterParamsFileRead& read,
                                         const std::vector<std::string>& protectedPaths);

// The flag itself was given, or another given flag shares its value (a
// compatibility alias). False without such a flag.
[[nodiscard]] bool filterFlagChanged(cobracmd::Command& cmd, std::string_view flagName);

// The contract's descriptions of --json-file and --params-file: `keys` says
// what the object's keys are, `schema` is the schema text with its example.
[[nodiscard]] std::vector<sellbox::app::StaticInputFile> filterParamsInputFiles(std::string_view keys,
                                                                                           std::string_view schema);

}  // namespace sellbox::app::chatanalysis
