// The rewrite of a command line before the parser sees it, for dynamic tool
// commands: a string parameter flag without a value gets the empty-string
// sentinel, a string parameter flag and its value become one token (so a
// value starting with "-" stays a value), a bare --json-file/--params-file
// gets an explicit empty value, and parameter flags whose property the
// --json-file object holds are dropped so the file's values win. The file
// read here is kept as a snapshot for the parameter collection of the same
// invocation.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/params/json_file_snapshot.hpp"
#include "cli/params/params_file.hpp"
#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "ir/json_value.hpp"

namespace sellbox::cli {

// The object file reader of tool commands (default dependencies, the
// system's encoding fallback).
[[nodiscard]] std::expected<JSONObjectFile, errors::Error> readJSONObjectFileForCommand(cobracmd::Command* cmd,
                                                                                        std::string_view path,
                                                                                        std::string_view displayFlag);
using JSONObjectFileReader = std::function<std::expected<JSONObjectFile, errors::Error>(
    cobracmd::Command* cmd, std::string_view path, std::string_view displayFlag)>;

// `args` without the program name. Never fails; an unreadable --json-file
// drops every parameter flag (the collection reports the read error).
[[nodiscard]] std::vector<std::string> NormalizeDynamicEmptyStringArgs(cobracmd::Command* root,
                                                                       std::vector<std::string> args);
[[nodiscard]] std::vector<std::string> normalizeDynamicEmptyStringArgsWithReader(cobracmd::Command* root,
                                                                                 std::vector<std::string> args,
                                                                                 const JSONObjectFileReader& reader);

[[nodiscard]] cobracmd::Command* dynamicCommandTargetForArgs(cobracmd::Command* root,
                                                             const std::vector<std::string>& args);
[[nodiscard]] cobracmd::Command* matchingDynamicArgSubcommand(cobracmd::Command* cmd, std::string_view token);
[[nodiscard]] bool isKnownFlagToken(cobracmd::Command* cmd, std::string_view token);
// How a flag is named on the command line: --name or -n.
enum class FlagSpelling { Long, Shorthand };
[[nodiscard]] cobracmd::Flag* lookupFlagForDynamicArg(cobracmd::Command* cmd, std::string_view name,
                                                      FlagSpelling spelling);

// The --json-file object's top-level keys, or every key (`all`) when the
// file could not be read.
struct JsonFileBusinessKeys {
  std::set<std::string, std::less<>> Keys;
  bool All = false;
};
[[nodiscard]] JsonFileBusinessKeys jsonFileBusinessKeysForArgNormalization(cobracmd::Command* root,
                                                                           const std::vector<std::string>& args,
                                                                           const JSONObjectFileReader& reader);
[[nodiscard]] bool jsonFileBusinessKeysContainFlag(const JsonFileBusinessKeys& keys, const cobracmd::Flag* flag);

}  // namespace sellbox::cli
