/*
 * Turns what lies in a directory (package.json, lock files, a few known paths) into a ProjectInfo,
 * prints it as JSON, and decides whether features may be added there. InspectProject does the
 * probing and reports read and parse failures as flags in its result; ValidateAddProject turns
 * those flags into refusals. PackageManager only builds command lines and starts no process. The
 * functions keep no state between calls, so an answer holds for the directory as it was when
 * asked.
 */
#include "sitebuilder/project.hpp"

#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "sitebuilder/runner.hpp"
#include "sitebuilder/reasons.hpp"
#include "sitebuilder/util.hpp"

namespace sellbox::sitebuilder {
namespace {

std::string in(const std::string& dir, const char* name) { return pathutils::JoinPath(dir, name); }

// The string-valued entries of an object member; nothing for other values.
void stringEntries(const jsonstrict::Value& pkg, const char* section, std::map<std::string, std::string>& out) {
  const auto* obj = jsonstrict::Member(pkg, section);
  if (obj == nullptr || !obj->is_object()) return;
  for (const auto& [k, v] : obj->items()) {
    // Assigns rather than inserts: when several sections are read into one map, the later section
    // wins for a repeated name. A value that is not a string is skipped and leaves an earlier
    // entry standing.
    if (v.is_string()) out[k] = v.get<std::string>();
  }
}

}  // namespace

// The keys print in the order they are assigned here, so moving a line changes the output text.
nlohmann::ordered_json ProjectInfoJSON(const ProjectInfo& info) {
  nlohmann::ordered_json out;
  out["cwd"] = info.cwd;
  out["hasPackageJson"] = info.hasPackageJson;
  out["packageJsonValid"] = info.packageJsonValid;
  if (!info.packageJsonError.empty()) out["packageJsonError"] = info.packageJsonError;
  out["packageManager"] = info.packageManager;
  out["hasReact"] = info.hasReact;
  out["hasVite"] = info.hasVite;
  out["isReactVite"] = info.isReactVite;
  out["hasApiRoutes"] = info.hasApiRoutes;
  out["hasSupabase"] = info.hasSupabase;
  out["hasEnvExample"] = info.hasEnvExample;
  return out;
}

// projectDir matters only to npm, whose cache folder is derived from it. Any name other than the
// three tested gets npm's arguments.
CommandLine PackageManager::Install(const std::string& projectDir) const {
  if (name == "pnpm") return {name, {"install", "--prefer-offline"}};
  if (name == "yarn" || name == "bun") return {name, {"install"}};
  return {name, {"install", "--cache", ProjectNpmCacheDir(projectDir), "--no-audit", "--no-fund", "--prefer-offline"}};
}

CommandLine PackageManager::Run(const std::string& script, const std::vector<std::string>& extra) const {
  CommandLine line{name, {}};
  if (name != "yarn") line.args.emplace_back("run");
  line.args.push_back(script);
  // npm hands what follows "--" to the script; without it npm would take
  // the script's flags as its own.
  if (name == "npm") line.args.emplace_back("--");
  line.args.insert(line.args.end(), extra.begin(), extra.end());
  return line;
}

std::expected<nlohmann::ordered_json, errors::Error> ReadPackageJSON(const std::string& projectDir) {
  const std::string path = in(projectDir, "package.json");
  auto text = pathutils::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return DecodeProjectJSONObject(*text, "parse " + path, kFixPackageJSON);
}

// stat follows symbolic links, so a link to a regular loader file counts, while a directory of
// that name does not.
bool PlugAndPlayInstall(const std::string& projectDir) {
  for (const char* loader : {".pnp.cjs", ".pnp.js"}) {
    struct stat st {};
    if (::stat(pathutils::JoinPath(projectDir, loader).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

bool DependenciesInstalled(const std::string& projectDir) {
  return IsDirectory(pathutils::JoinPath(projectDir, "node_modules")) || PlugAndPlayInstall(projectDir);
}

PackageManager DetectPackageManager(const std::string& projectDir) {
  // The order is the priority: with both yarn.lock and bun.lock present the answer is yarn.
  const std::pair<const char*, const char*> locks[] = {
      {"pnpm-lock.yaml", "pnpm"}, {"yarn.lock", "yarn"}, {"bun.lockb", "bun"}, {"bun.lock", "bun"}};
  for (const auto& [file, manager] : locks) {
    if (PathExists(in(projectDir, file))) return {manager};
  }
  return {"npm"};
}

ProjectInfo InspectProject(const std::string& projectDir) {
  ProjectInfo info;
  info.cwd = projectDir;
  auto pkg = ReadPackageJSON(projectDir);
  if (!pkg) {
    // A missing file keeps packageJsonValid true, so that "absent" and "broken" stay distinct.
    // Every other error, including a file that exists but cannot be read, is reported as present
    // and invalid.
    if (errors::Is(pkg.error(), errors::Condition::NotExist)) {
      info.hasPackageJson = false;
      info.packageJsonValid = true;
    } else {
      info.hasPackageJson = true;
      info.packageJsonValid = false;
      info.packageJsonError = pkg.error().Text();
    }
  } else {
    info.hasPackageJson = true;
    info.packageJsonValid = true;
    std::map<std::string, std::string> deps;
    stringEntries(*pkg, "dependencies", deps);
    // Read second on purpose of the override: a devDependencies string replaces the one from
    // dependencies.
    stringEntries(*pkg, "devDependencies", deps);
    // An empty version counts as not installed. With react "18" in dependencies and "" in
    // devDependencies, the map ends with "" and hasReact is false.
    const auto has = [&deps](const char* n) {
      const auto it = deps.find(n);
      return it != deps.end() && !it->second.empty();
    };
    info.hasReact = has("react");
    info.hasVite = has("vite");
    bool viteConfig = false;
    // Other spellings, such as vite.config.cjs, do not count as a config.
    for (const char* f : {"vite.config.js", "vite.config.mjs", "vite.config.ts"}) {
      viteConfig = viteConfig || PathExists(in(projectDir, f));
    }
    std::map<std::string, std::string> scripts;
    stringEntries(*pkg, "scripts", scripts);
    // A script needs only to be a string, even an empty one: "dev": "" counts, while "build": 1
    // was already dropped by stringEntries.
    info.isReactVite =
        info.hasReact && info.hasVite && (scripts.contains("dev") || scripts.contains("build") || viteConfig);
  }
  // From here on nothing depends on package.json, so these fields are filled even when it is
  // missing or invalid.
  info.packageManager = DetectPackageManager(projectDir).name;
  info.hasApiRoutes = IsDirectory(in(projectDir, "api"));
  info.hasSupabase = IsDirectory(in(projectDir, "supabase"));
  info.hasEnvExample = PathExists(in(projectDir, ".env.example"));
  return info;
}

// The inspection is returned with every outcome, so a caller can show it beside a refusal. The
// checks must stay in this order: isReactVite is also false for a missing or invalid package.json,
// and testing it first would hide the more exact reason.
std::pair<ProjectInfo, std::optional<errors::Error>> ValidateAddProject(const std::string& projectDir,
                                                                        bool allowNonProject) {
  ProjectInfo info = InspectProject(projectDir);
  // Skips all the checks below, the one for invalid JSON included.
  if (allowNonProject) return {std::move(info), std::nullopt};
  if (!info.hasPackageJson) {
    return {std::move(info),
            SiteRefusal(reasons::kSiteNotAProject, "add requires an existing React/Vite project with package.json",
                        "Pass --cwd a site project (site-create makes one), or --allow-non-project to merge into "
                        "a plain directory.")};
  }
  if (!info.packageJsonValid) {
    std::string text = "package.json is not valid JSON: " + info.packageJsonError;
    return {std::move(info), SiteRefusal(reasons::kSiteProjectInvalid, std::move(text),
                                         kFixPackageJSON)};
  }
  if (!info.isReactVite) {
    return {std::move(info),
            SiteRefusal(reasons::kSiteNotAProject,
                        "add requires a React/Vite project (package.json with react and vite, plus a dev/build "
                        "script or vite config)",
                        "Pass --cwd a React/Vite project, or --allow-non-project to merge into it anyway.")};
  }
  return {std::move(info), std::nullopt};
}

}  // namespace sellbox::sitebuilder
