// Child processes of site projects: the per-project cache directories under
// the runtime temporary root, the environment every child of a project gets,
// the runner that captures a child's redacted output tail, the version
// probe, and the switch of a project to the WebAssembly build of its bundler.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::sitebuilder {

inline constexpr std::size_t kCommandTailBytes = 12000;
inline constexpr int kInstallTimeoutSeconds = 600;

// The outcome of one child process.
struct CommandResult {
  bool ok = false;
  int status = -1;  // exit status; -1 when it could not run or none exists
  std::string command;
  std::string cwd;
  std::string stdoutTail;  // last 12,000 bytes, redacted
  std::string stderrTail;
  std::string error;  // why it could not run; left out of the JSON when empty
  // Set when the child was killed at its time-out: its last output is then
  // not the reason it failed.
  int timedOutAfterSeconds = 0;
};
[[nodiscard]] nlohmann::ordered_json CommandResultJSON(const CommandResult& result);

struct VersionInfo {
  bool installed = false;
  std::string version;
  std::string error;
};
[[nodiscard]] nlohmann::ordered_json VersionInfoJSON(const VersionInfo& info);

// Cache directories of one project, directly under RuntimeTmpRoot.
[[nodiscard]] std::string ProjectNpmCacheDir(const std::string& projectDir);
[[nodiscard]] std::string ProjectPnpmStoreDir(const std::string& projectDir);  // shared by all projects
[[nodiscard]] std::string ProjectPnpmHome(const std::string& projectDir);
[[nodiscard]] std::string ProjectYarnCacheDir(const std::string& projectDir);
[[nodiscard]] std::string ProjectBunCacheDir(const std::string& projectDir);

// This process's environment with the package managers pointed at the
// project's caches and registry, the project's own tools first on PATH, and
// update and audit chatter off; `extra` is added last and wins. Secrets the
// program holds are not passed on (procspawn::ChildEnvironment). Makes the
// cache root private first, then creates the cache directories 0700
// (failures ignored). Fails, naming the directory, when the cache root is a
// link or another user's.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> ProjectCommandEnv(
    const std::string& projectDir, const std::map<std::string, std::string>& extra = {});

// The outcome of a child that was never started: status -1 and `why`.
[[nodiscard]] CommandResult RefusedCommand(const std::string& name, const std::vector<std::string>& args,
                                           const std::string& dir, const errors::Error& why);

// Runs `name` (found on this process's PATH) in `dir` with exactly `env`
// (this process's environment when empty), killing its process group after
// timeoutSeconds (600 when 0 or less) or when the context stops. Never fails:
// every outcome is a CommandResult.
[[nodiscard]] CommandResult RunCommand(const ctx::Context& context, const std::string& name,
                                       const std::vector<std::string>& args, const std::string& dir,
                                       const std::vector<std::string>& env, int timeoutSeconds);
// RunCommand in the project directory with ProjectCommandEnv of the project.
[[nodiscard]] CommandResult RunProjectCommand(const ctx::Context& context, const std::string& projectDir,
                                              const std::string& name, const std::vector<std::string>& args,
                                              int timeoutSeconds);
// `name --version` under the caller's context alone.
[[nodiscard]] VersionInfo CommandVersion(const ctx::Context& context, const std::string& name);

inline constexpr const char* kRollupWasmVersion = "4.24.4";
inline constexpr const char* kRollupWasmOverride = "npm:@rollup/wasm-node@4.24.4";

// Pins @rollup/wasm-node and overrides rollup with it in the form of the
// given package manager ("pnpm", "yarn", else npm's), so installs never need
// the bundler's native binaries. Returns the report object; writes
// package.json only when something changed.
[[nodiscard]] nlohmann::json EnsureRollupWasmOverride(const std::string& projectDir,
                                                      const std::string& packageManagerName);

}  // namespace sellbox::sitebuilder
