// What a site project is: its package.json, its package manager (by lock
// file) with the command lines that install and run scripts, and the flags
// the site commands print; and whether a directory may receive features.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/error.hpp"

namespace sellbox::sitebuilder {

struct ProjectInfo {
  std::string cwd;  // exactly as the caller gave it
  bool hasPackageJson = false;
  bool packageJsonValid = true;
  std::string packageJsonError;  // left out of the JSON when empty
  std::string packageManager;
  bool hasReact = false;
  bool hasVite = false;
  bool isReactVite = false;
  bool hasApiRoutes = false;
  bool hasSupabase = false;
  bool hasEnvExample = false;
};
[[nodiscard]] nlohmann::ordered_json ProjectInfoJSON(const ProjectInfo& info);

struct CommandLine {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const CommandLine&) const = default;
};

// One of "pnpm", "yarn", "bun", "npm", with its command lines.
struct PackageManager {
  std::string name;
  [[nodiscard]] CommandLine Install(const std::string& projectDir) const;
  [[nodiscard]] CommandLine Run(const std::string& script, const std::vector<std::string>& extra = {}) const;
};

// package.json of the directory as a JSON object; the read or parse error
// unchanged (a missing file carries the not-exist condition).
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> ReadPackageJSON(const std::string& projectDir);
// By the first lock file present: pnpm-lock.yaml, yarn.lock, bun.lockb,
// bun.lock; npm without one.
[[nodiscard]] PackageManager DetectPackageManager(const std::string& projectDir);
// The project's install keeps its packages outside node_modules by design:
// a Plug'n'Play loader (.pnp.cjs or .pnp.js) stands in the project.
[[nodiscard]] bool PlugAndPlayInstall(const std::string& projectDir);
// The project's dependencies are installed: node_modules, or a
// Plug'n'Play install.
[[nodiscard]] bool DependenciesInstalled(const std::string& projectDir);
[[nodiscard]] ProjectInfo InspectProject(const std::string& projectDir);
// The inspection, and an error when the directory is no React/Vite project
// with a valid package.json (unless allowNonProject).
[[nodiscard]] std::pair<ProjectInfo, std::optional<errors::Error>> ValidateAddProject(const std::string& projectDir,
                                                                                      bool allowNonProject);

}  // namespace sellbox::sitebuilder
