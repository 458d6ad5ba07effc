/*
 * Starts the child programs a site project needs and turns their outcome into results that can be
 * reported as JSON. A project command first gets an environment whose caches lie below a private
 * root; if that root or a cache is refused, the command is reported as failed without being
 * started. Output is captured whole, redacted and then cut to its tail. Separate helpers ask a
 * program for its version and edit package.json so that Rollup's WebAssembly build is used.
 */
#include "sitebuilder/runner.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "jsonstrict/json.hpp"
#include "pathutils/beneath.hpp"
#include "pathutils/pathutils.hpp"
#include "procspawn/spawn.hpp"
#include "sitebuilder/secret.hpp"
#include "sitebuilder/util.hpp"
#include "errors/error.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::sitebuilder {
namespace {

// Keeps the end and drops the front: with n = 3, "abcdef" gives "def". The count is in bytes.
std::string lastBytes(std::string text, std::size_t n) {
  if (text.size() > n) text.erase(0, text.size() - n);
  return text;
}

// Gives root/kind/hash, with the hash taken from the project's path, so two projects get separate
// caches and one project finds its own again. The root is a parameter so that callers can pass the
// one they have already checked.
std::string cacheDirUnder(const std::string& root, const char* kind, const std::string& projectDir) {
  return pathutils::JoinPath(pathutils::JoinPath(root, kind), StablePathHash(projectDir));
}

std::string cacheDir(const char* kind, const std::string& projectDir) {
  return cacheDirUnder(RuntimeTmpRoot(), kind, projectDir);
}

// RuntimeTmpRoot made private (0700, owned by this user, not a link). When
// something else stands there (a link, another user's directory) the child
// is refused before it starts: installs trust the cache (--prefer-offline),
// and a cache someone else can write runs their code. A root that cannot be
// made at all (a file above it) holds nothing to trust, and the child's own
// failure tells the rest.
std::expected<std::string, errors::Error> privateCacheRoot() {
  const std::string root = RuntimeTmpRoot();
  auto ok = pathutils::EnsurePrivateDir(root);
  struct stat st {};
  // Uses lstat because a link has to be seen as itself, even one that points nowhere. If creation
  // failed but an entry exists, it is refused; if nothing exists there, the path is returned all
  // the same.
  if (!ok && ::lstat(root.c_str(), &st) == 0) {
    return std::unexpected(errors::Wrapf("site builder cache directory " + strutil::Quote(root), ok.error()));
  }
  return root;
}
// A child's output is held whole so the tail is redacted with its context;
// this bounds a runaway writer.
constexpr std::size_t kMaxCapturedBytes = 256u * 1024 * 1024;

}  // namespace

// The first six keys are written for any result. The error and the timeout appear only when they
// are set, so a reader can test for their presence.
nlohmann::ordered_json CommandResultJSON(const CommandResult& r) {
  nlohmann::ordered_json out;
  out["ok"] = r.ok;
  out["status"] = r.status;
  out["command"] = r.command;
  out["cwd"] = r.cwd;
  out["stdoutTail"] = r.stdoutTail;
  out["stderrTail"] = r.stderrTail;
  if (!r.error.empty()) out["error"] = r.error;
  if (r.timedOutAfterSeconds > 0) out["timedOutAfterSeconds"] = r.timedOutAfterSeconds;
  return out;
}

nlohmann::ordered_json VersionInfoJSON(const VersionInfo& info) {
  nlohmann::ordered_json out;
  out["installed"] = info.installed;
  if (!info.version.empty()) out["version"] = info.version;
  if (!info.error.empty()) out["error"] = info.error;
  return out;
}

// These functions only work out paths. Creating the directories and checking them is left to
// ProjectCommandEnv, which must arrive at the same layout.
std::string ProjectNpmCacheDir(const std::string& projectDir) { return cacheDir("npm-cache", projectDir); }
// Ignores the project: there is one pnpm store for all of them, unlike the other caches.
std::string ProjectPnpmStoreDir(const std::string&) {
  return pathutils::JoinPath(pathutils::JoinPath(RuntimeTmpRoot(), "pnpm-store"), "global");
}
std::string ProjectPnpmHome(const std::string& projectDir) { return cacheDir("pnpm-home", projectDir); }
std::string ProjectYarnCacheDir(const std::string& projectDir) { return cacheDir("yarn-cache", projectDir); }
std::string ProjectBunCacheDir(const std::string& projectDir) { return cacheDir("bun-cache", projectDir); }

// Builds the child's complete environment as NAME=value entries. Values from extra win over the
// settings made here, and those win over the inherited ones. An error means that a cache location
// was refused and the command must not run.
std::expected<std::vector<std::string>, errors::Error> ProjectCommandEnv(
    const std::string& projectDir, const std::map<std::string, std::string>& extra) {
  auto privateRoot = privateCacheRoot();
  if (!privateRoot) return std::unexpected(privateRoot.error());
  const std::string& root = *privateRoot;
  const std::string npmCache = cacheDirUnder(root, "npm-cache", projectDir);
  const std::string pnpmStore = pathutils::JoinPath(pathutils::JoinPath(root, "pnpm-store"), "global");
  const std::string pnpmHome = cacheDirUnder(root, "pnpm-home", projectDir);
  const std::string yarnCache = cacheDirUnder(root, "yarn-cache", projectDir);
  const std::string bunCache = cacheDirUnder(root, "bun-cache", projectDir);
  // Each cache is made below the private root one directory at a time
  // without following links: a link planted inside it would hand the
  // child's trusted cache to whatever it names, so the child is refused.
  auto below = pathutils::Beneath::Open(root);
  for (const auto* dir : {&npmCache, &pnpmStore, &pnpmHome, &yarnCache, &bunCache}) {
    // The root could not be opened, so there is no cache to prepare. The loop ends and the child
    // is left to meet the problem itself.
    if (!below) break;
    auto rel = below->Relative(*dir);
    if (!rel) continue;
    auto made = below->OpenDir(*rel, /*create=*/true, 0700);
    // Only a refusal, such as a link in the way, stops the command. Other failures to create a
    // directory are passed over here.
    if (!made && pathutils::AsBeneathRefusal(made.error()) != nullptr) {
      return std::unexpected(errors::Wrapf("site builder cache directory " + strutil::Quote(*dir), made.error()));
    }
  }

  // Order decides which program is found: the project's own tools come first, then the fixed
  // system directories, and the inherited PATH last.
  std::vector<std::string> pathEntries = {pathutils::JoinPath(pathutils::JoinPath(projectDir, "node_modules"), ".bin"),
                                          "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin",
                                          "/sbin"};
  if (const char* p = std::getenv("PATH")) pathEntries.emplace_back(p);
  std::vector<std::string> kept;
  for (auto& e : pathEntries) {
    // Drops empty entries and repeats while keeping the first position. The inherited PATH is
    // compared as one string, so directories inside it may still repeat the fixed ones.
    if (!e.empty() && std::find(kept.begin(), kept.end(), e) == kept.end()) kept.push_back(std::move(e));
  }

  std::vector<std::pair<std::string, std::string>> overrides = {
      {"npm_config_audit", "false"},
      {"npm_config_fund", "false"},
      {"npm_config_update_notifier", "false"},
      {"NO_UPDATE_NOTIFIER", "1"},
      {"PATH", strutil::Join(kept, ":")},
      {"npm_config_cache", npmCache},
      {"NPM_CONFIG_CACHE", npmCache},
      {"npm_config_store_dir", pnpmStore},
      {"PNPM_HOME", pnpmHome},
      {"YARN_CACHE_FOLDER", yarnCache},
      {"BUN_INSTALL_CACHE_DIR", bunCache},
      {"npm_config_registry", NpmRegistry()},
  };
  // A name that is already listed has its value replaced in place, so that the list never holds
  // two values for one name.
  for (const auto& [name, value] : extra) {
    auto it = std::find_if(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == name; });
    if (it != overrides.end()) {
      it->second = value;
    } else {
      overrides.emplace_back(name, value);
    }
  }

  std::vector<std::string> out;
  std::set<std::string> placed;
  for (auto& entry : procspawn::ChildEnvironment()) {
    // The name is the part before the first equals sign: PATH=/a:/b gives PATH.
    const std::string name = entry.substr(0, entry.find('='));
    auto it = std::find_if(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == name; });
    if (it == overrides.end()) {
      // An overridden variable is written once, at the place where the inherited one first stood,
      // and later duplicates are dropped. Without that, a child could pick up the old value from a
      // second entry.
      out.push_back(std::move(entry));
    } else if (placed.insert(name).second) {
      out.push_back(name + "=" + it->second);
    }
  }
  // Adds the overrides whose names did not occur in the inherited environment.
  for (const auto& [name, value] : overrides) {
    if (!placed.contains(name)) out.push_back(name + "=" + value);
  }
  return out;
}

// Shapes a refusal like a command that ran and failed, so callers handle one type. The status is
// -1, since no process gave an exit code.
CommandResult RefusedCommand(const std::string& name, const std::vector<std::string>& args, const std::string& dir,
                             const errors::Error& why) {
  CommandResult result;
  result.command = name;
  for (const auto& a : args) result.command += " " + a;
  result.cwd = dir;
  result.status = -1;
  result.error = why.Text();
  return result;
}

CommandResult RunCommand(const ctx::Context& context, const std::string& name, const std::vector<std::string>& args,
                         const std::string& dir, const std::vector<std::string>& env, int timeoutSeconds) {
  // Zero or a negative number selects the install timeout and does not mean running without a
  // limit.
  if (timeoutSeconds <= 0) timeoutSeconds = kInstallTimeoutSeconds;
  CommandResult result;
  result.command = name;
  // The joined text is for display. The child gets the arguments as a list, so a space inside one
  // does not split it.
  for (const auto& a : args) result.command += " " + a;
  result.cwd = dir;

  procspawn::Request req;
  req.program = name;
  req.args = args;
  // An empty list stands for the default child environment, not for a child without variables.
  req.env = env.empty() ? procspawn::ChildEnvironment() : env;
  req.work_dir = dir;
  req.max_output_bytes = kMaxCapturedBytes;
  req.timeout = std::chrono::seconds(timeoutSeconds);
  auto run = procspawn::Run(context, req);
  if (!run) {
    result.status = -1;
    result.error = run.error().Text();
    return result;
  }
  // Redaction comes before the cut. The other way round, a secret could lose its front at the cut
  // and no longer be recognised.
  result.stdoutTail = lastBytes(Redact(run->out), kCommandTailBytes);
  result.stderrTail = lastBytes(Redact(run->err), kCommandTailBytes);
  result.status = run->exit_code;
  result.ok = run->exit_code == 0 && !run->timed_out && !run->canceled;
  if (run->timed_out) result.timedOutAfterSeconds = timeoutSeconds;
  // A child that timed out or was canceled may still show exit code 0. It becomes -1, so that
  // status 0 does not appear beside ok false.
  if (!result.ok && result.status == 0) result.status = -1;
  return result;
}

CommandResult RunProjectCommand(const ctx::Context& context, const std::string& projectDir, const std::string& name,
                                const std::vector<std::string>& args, int timeoutSeconds) {
  auto env = ProjectCommandEnv(projectDir);
  if (!env) return RefusedCommand(name, args, projectDir, env.error());
  return RunCommand(context, name, args, projectDir, *env, timeoutSeconds);
}

// A program that could not be run gives installed false with no error, while one that ran and
// failed also gives the end of its output. That lets a caller tell a missing tool from a broken
// one.
VersionInfo CommandVersion(const ctx::Context& context, const std::string& name) {
  procspawn::Request req;
  req.program = name;
  req.args = {"--version"};
  req.env = procspawn::ChildEnvironment();
  req.max_output_bytes = 1024 * 1024;
  VersionInfo info;
  auto run = procspawn::Run(context, req);
  if (!run) return info;
  if (run->exit_code != 0 || run->timed_out || run->canceled) {
    info.error = lastBytes(run->err + run->out, 1000);
    return info;
  }
  info.installed = true;
  // Both streams are joined, so a version printed to stderr is found as well.
  info.version = strutil::Trim(lastBytes(run->out + run->err, 1000));
  return info;
}

// Changes package.json so that installs resolve rollup to its WebAssembly build. A missing file,
// or a project without Vite or Rollup, is skipped with ok true; content that is not a JSON object
// is a failure. The file is written only if a value really changed, so a repeated call leaves it
// alone.
nlohmann::json EnsureRollupWasmOverride(const std::string& projectDir, const std::string& packageManagerName) {
  const std::string path = pathutils::JoinPath(projectDir, "package.json");
  auto text = pathutils::ReadFile(path);
  if (!text) return {{"ok", true}, {"skipped", true}, {"reason", "package.json not found"}};
  auto decoded = jsonstrict::Decode(*text);
  if (!decoded || !decoded->is_object()) {
    return {{"ok", false},
            {"code", "INVALID_PACKAGE_JSON"},
            {"message", decoded ? std::string("package.json is not a JSON object") : decoded.error().message}};
  }
  auto& pkg = *decoded;
  bool usesBundler = false;
  for (const char* section : {"dependencies", "devDependencies"}) {
    const auto* deps = jsonstrict::Member(pkg, section);
    if (deps == nullptr || !deps->is_object()) continue;
    for (const char* n : {"vite", "rollup", "@rollup/wasm-node"}) usesBundler = usesBundler || deps->contains(n);
  }
  if (!usesBundler) return {{"ok", true}, {"skipped", true}, {"reason", "project does not use Vite/Rollup"}};

  bool changed = false;
  // Returns a copy, or an empty object when the key is missing or holds something else. Edits to
  // it have no effect until it is assigned back to its parent.
  const auto objectOf = [](const jsonstrict::Value& parent, const char* key) {
    const auto* v = jsonstrict::Member(parent, key);
    return v != nullptr && v->is_object() ? *v : jsonstrict::Value::object();
  };
  // Returns whether it had to write, and also records that in changed, which decides about saving
  // the file at the end.
  const auto setIfDifferent = [&changed](jsonstrict::Value& obj, const char* key, const char* want) {
    const auto it = obj.find(key);
    if (it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == want) return false;
    obj[key] = want;
    changed = true;
    return true;
  };

  auto dev = objectOf(pkg, "devDependencies");
  if (setIfDifferent(dev, "@rollup/wasm-node", kRollupWasmVersion)) pkg["devDependencies"] = dev;
  // Each package manager reads the replacement from its own place: pnpm from pnpm.overrides, yarn
  // from resolutions, and the rest from a top-level overrides.
  if (packageManagerName == "pnpm") {
    auto pnpm = objectOf(pkg, "pnpm");
    auto overrides = objectOf(pnpm, "overrides");
    setIfDifferent(overrides, "rollup", kRollupWasmOverride);
    pnpm["overrides"] = overrides;
    pkg["pnpm"] = pnpm;
  } else if (packageManagerName == "yarn") {
    auto resolutions = objectOf(pkg, "resolutions");
    // The second pattern is written together with the first, when the entry for rollup was missing
    // or different.
    if (setIfDifferent(resolutions, "rollup", kRollupWasmOverride)) resolutions["**/rollup"] = kRollupWasmOverride;
    pkg["resolutions"] = resolutions;
  } else {
    auto overrides = objectOf(pkg, "overrides");
    setIfDifferent(overrides, "rollup", kRollupWasmOverride);
    pkg["overrides"] = overrides;
  }
  if (changed) {
    // A write that failed must not read as done: the install would then run
    // with the native binaries after all.
    if (auto written = WriteJSON(path, pkg, JSONMembers::Sorted); !written) {
      return {{"ok", false}, {"code", "PACKAGE_JSON_WRITE_FAILED"}, {"message", written.error().Text()}};
    }
  }
  return {{"ok", true}, {"changed", changed}, {"package", "rollup"}, {"override", kRollupWasmOverride}};
}

}  // namespace sellbox::sitebuilder
