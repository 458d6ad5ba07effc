/*
 * Connects the rewrite to real input: a reader built on the default JSON input dependencies, and
 * the entry point that runs with it.
 */
#include "cli/prepass.hpp"

namespace sellbox::cli {

// The command goes unused; the parameter is there to match JSONObjectFileReader.
std::expected<JSONObjectFile, errors::Error> readJSONObjectFileForCommand(cobracmd::Command*, std::string_view path,
                                                                          std::string_view displayFlag) {
  const DynamicJSONInputDependencies deps = defaultDynamicJSONInputDependencies();
  return readJSONObjectFileWithDependencies(path, displayFlag, deps.Decode, deps.ReadFile);
}

std::vector<std::string> NormalizeDynamicEmptyStringArgs(cobracmd::Command* root, std::vector<std::string> args) {
  return normalizeDynamicEmptyStringArgsWithReader(root, std::move(args), readJSONObjectFileForCommand);
}

}  // namespace sellbox::cli
