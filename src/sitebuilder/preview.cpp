// The preview dev server and the other site commands that run the project's package manager: start, logs, status,
// restart, install, build and doctor, with their JSON results. A preview already running in the project's process
// table is reused, not started again; a new one is ready at its first answer, or fails when its process ends first.
#include "sitebuilder/preview.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "sitebuilder/project.hpp"
#include "sitebuilder/util.hpp"
#include "sitebuilder/reasons.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::sitebuilder {
namespace {

using SbvClock = std::chrono::steady_clock;

std::int64_t sbvMillisSince(SbvClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SbvClock::now() - start).count();
}

// Waits for the first answer below 500, giving up early once the server's
// process has ended (a dev script that fails at once) or the command is
// cancelled.
bool sbvWaitReady(const ctx::Context& context, const std::string& url, int pid,
                  std::chrono::milliseconds timeout) {
  const auto deadline = SbvClock::now() + timeout;
  const auto stop = context.StopToken();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SbvClock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    if (WaitForHTTP(url, std::min(left, std::chrono::milliseconds(300)))) return true;
    if (!isProcessAlive(pid)) return false;
    if (stop.stop_requested()) return false;
  }
}

nlohmann::ordered_json sbvStatusEntryJSON(const PreviewStatusEntry& e) {
  nlohmann::ordered_json out;
  if (!e.cwd.empty()) out["cwd"] = e.cwd;
  out["mode"] = e.mode;
  out["pid"] = e.pid;
  if (!e.url.empty()) out["url"] = e.url;
  if (e.port != 0) out["port"] = e.port;
  if (!e.logFile.empty()) out["logFile"] = e.logFile;
  if (!e.startedAt.empty()) out["startedAt"] = e.startedAt;
  out["running"] = e.running;
  return out;
}

// The command result's own fields after the record's, its "ok" not repeated.
void sbvAppendCommand(nlohmann::ordered_json& out, const CommandResult& command) {
  const auto fields = CommandResultJSON(command);
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it.key() != "ok") out[it.key()] = it.value();
  }
}

// The install command of the package manager, with lifecycle scripts off
// when asked: a flag for npm, pnpm, bun and classic yarn; later yarn
// releases refuse the flag and take the setting from the environment.
struct SbvInstallCall {
  CommandLine line;
  std::map<std::string, std::string> env;
};

SbvInstallCall sbvInstallCall(const ctx::Context& context, const std::string& projectDir, const PackageManager& pm,
                              const InstallOptions& options) {
  SbvInstallCall call{pm.Install(projectDir), {}};
  if (!options.ignoreScripts) return call;
  if (pm.name == "yarn") {
    const auto version = CommandVersion(context, "yarn");
    if (version.installed && !version.version.empty() && version.version[0] != '0' && version.version[0] != '1') {
      call.env["YARN_ENABLE_SCRIPTS"] = "false";
      return call;
    }
  }
  call.line.args.emplace_back("--ignore-scripts");
  return call;
}

CommandResult sbvRunInstall(const ctx::Context& context, const std::string& projectDir, const PackageManager& pm,
                            const InstallOptions& options) {
  const auto call = sbvInstallCall(context, projectDir, pm, options);
  if (call.env.empty()) {
    return RunProjectCommand(context, projectDir, call.line.program, call.line.args, kInstallTimeoutSeconds);
  }
  auto env = ProjectCommandEnv(projectDir, call.env);
  if (!env) return RefusedCommand(call.line.program, call.line.args, projectDir, env.error());
  return RunCommand(context, call.line.program, call.line.args, projectDir, *env, kInstallTimeoutSeconds);
}

nlohmann::ordered_json sbvPackageRunJSON(const PackageRunResult& r) {
  return nlohmann::ordered_json::object({{"ok", r.ok},
                                         {"code", r.code},
                                         {"packageManager", r.packageManager},
                                         {"npmCache", r.npmCache},
                                         {"durationMs", r.durationMs}});
}

}  // namespace

nlohmann::ordered_json StartPreviewResultJSON(const StartPreviewResult& r) {
  nlohmann::ordered_json out;
  out["ok"] = r.ok;
  out["code"] = r.code;
  out["mode"] = r.mode;
  out["url"] = r.url;
  out["pid"] = r.pid;
  out["logFile"] = r.logFile;
  out["ready"] = r.ready;
  return out;
}

nlohmann::ordered_json PreviewLogsResultJSON(const PreviewLogsResult& r) {
  nlohmann::ordered_json out;
  out["ok"] = r.ok;
  out["mode"] = r.mode;
  out["running"] = r.running;
  if (r.pid != 0) out["pid"] = r.pid;
  out["logFile"] = r.logFile;
  out["logTail"] = r.logTail;
  return out;
}

nlohmann::ordered_json PreviewStatusResultJSON(const PreviewStatusResult& r) {
  nlohmann::ordered_json out;
  out["ok"] = r.ok;
  out["code"] = r.code;
  if (!r.cwd.empty()) out["cwd"] = r.cwd;
  if (!r.registry.empty()) out["registry"] = r.registry;
  out["count"] = r.count;
  if (r.previews.empty()) {
    out["previews"] = nullptr;
  } else {
    auto list = nlohmann::ordered_json::array();
    for (const auto& e : r.previews) list.push_back(sbvStatusEntryJSON(e));
    out["previews"] = std::move(list);
  }
  return out;
}

nlohmann::ordered_json RestartPreviewResultJSON(const RestartPreviewResult& r) {
  nlohmann::ordered_json out;
  out["ok"] = r.ok;
  out["code"] = r.code;
  out["mode"] = r.mode;
  out["stopped"] = StopResultJSON(r.stopped);
  out["started"] = StartPreviewResultJSON(r.started);
  return out;
}

nlohmann::ordered_json InstallResultJSON(const InstallResult& r) {
  nlohmann::ordered_json out = sbvPackageRunJSON(r);
  auto report = jsonstrict::Decode(r.rollupOverride);
  out["rollupWasmOverride"] = report ? *report : nlohmann::ordered_json(nullptr);
  if (r.ignoreScripts) out["ignoreScripts"] = true;
  sbvAppendCommand(out, r.command);
  return out;
}

nlohmann::ordered_json BuildResultJSON(const BuildResult& r) {
  nlohmann::ordered_json out = sbvPackageRunJSON(r);
  if (r.artifacts.empty()) {
    out["artifacts"] = nullptr;
  } else {
    out["artifacts"] = r.artifacts;
  }
  sbvAppendCommand(out, r.command);
  return out;
}

nlohmann::ordered_json DoctorResultJSON(const DoctorResult& r) {
  nlohmann::ordered_json out;
  out["ok"] = r.ok;
  out["cwd"] = r.cwd;
  out["project"] = ProjectInfoJSON(r.project);
  out["node"] = VersionInfoJSON(r.node);
  auto managers = nlohmann::ordered_json::object();
  for (const auto& [name, info] : r.packageManagers) managers[name] = VersionInfoJSON(info);
  out["packageManagers"] = std::move(managers);
  out["secretHygiene"] = SecretScanResultJSON(r.secretHygiene);
  return out;
}

namespace {
errors::Error sbvModeRefusal() {
  return SiteRefusal(reasons::kInvalidParameterValue, "mode must be vite", "Pass --mode vite (or leave it out), then retry.");
}
}  // namespace

std::expected<StartPreviewResult, errors::Error> StartPreview(const ctx::Context& context,
                                                              const std::string& projectDir, const std::string& mode,
                                                              int port, std::chrono::milliseconds readyTimeout) {
  if (!mode.empty() && mode != kPreviewMode) return std::unexpected(sbvModeRefusal());
  if (port > 0) {
    const auto reserved = ReservedHostPorts();
    if (std::find(reserved.begin(), reserved.end(), port) != reserved.end()) {
      return std::unexpected(SiteRefusal(reasons::kInvalidParameterValue,
                                         "port " + std::to_string(port) + " is reserved for the host environment",
                                         "Pass --port 0 (any free port) or another port, then retry."));
    }
  }
  StartPreviewResult result;
  result.mode = kPreviewMode;
  {
    const auto table = ReadProcesses(projectDir);
    auto it = table.find(kPreviewMode);
    if (it != table.end() && it->second.pid > 0 && isProcessAlive(it->second.pid)) {
      writeActivePreview(projectDir, it->second.url);
      result.code = "ALREADY_RUNNING";
      result.url = it->second.url;
      result.pid = it->second.pid;
      result.logFile = it->second.logFile;
      result.ready = true;
      return result;
    }
  }
  auto found = FindAvailablePort(port);
  if (!found) return std::unexpected(errors::Wrapf("no available port", found.error()));
  const std::string url = "http://127.0.0.1:" + std::to_string(*found);

  const auto pm = DetectPackageManager(projectDir);
  const auto line = pm.Run("dev", {"--host", "127.0.0.1", "--port", std::to_string(*found)});
  if (!CommandVersion(context, line.program).installed) {
    return std::unexpected(SiteRefusal(reasons::kSiteToolMissing,
                                       line.program + " is not installed or not available on PATH",
                                       "Install " + line.program + " (it comes with Node.js), then retry."));
  }
  auto entry = StartManagedProcess(projectDir, kPreviewMode, line.program, line.args, url, *found);
  if (!entry) return std::unexpected(entry.error());

  const bool ready = sbvWaitReady(context, url, entry->pid, readyTimeout);
  if (!ready && (entry->pid <= 0 || !isProcessAlive(entry->pid))) {
    RemoveManagedProcess(projectDir, kPreviewMode);
    return std::unexpected(SiteRefusal(
        reasons::kSitePreviewNotReady, "preview process exited before becoming ready: " + ReadTail(entry->logFile, 0),
        "Fix what the log says (site-preview-logs --cwd " + strutil::Quote(projectDir) +
            "; a missing module means running site-install first), then retry."));
  }
  writeActivePreview(projectDir, url);
  result.code = ready ? "PREVIEW_STARTED" : "PREVIEW_STARTING";
  result.url = url;
  result.pid = entry->pid;
  result.logFile = entry->logFile;
  result.ready = ready;
  return result;
}

PreviewLogsResult PreviewLogs(const std::string& projectDir, const std::string& mode) {
  PreviewLogsResult result;
  result.mode = mode.empty() ? std::string(kPreviewMode) : mode;
  const auto table = ReadProcesses(projectDir);
  auto it = table.find(result.mode);
  if (it != table.end()) {
    result.logFile = it->second.logFile;
    result.pid = it->second.pid;
    result.running = it->second.pid > 0 && isProcessAlive(it->second.pid);
  } else {
    result.logFile = logFilePath(projectDir, result.mode);
  }
  result.logTail = ReadTail(result.logFile, 0);
  return result;
}

PreviewStatusResult PreviewStatus(const std::string& projectDir, bool all) {
  PreviewStatusResult result;
  if (all) {
    result.code = "GLOBAL_PREVIEW_STATUS";
    result.registry = globalPreviewsPath();
    for (const auto& [key, e] : pruneStoredGlobalPreviews()) {
      result.previews.push_back(PreviewStatusEntry{e.cwd, e.mode, e.pid, e.url, e.port, e.logFile, e.startedAt,
                                                   e.pid > 0 && isProcessAlive(e.pid)});
    }
  } else {
    result.code = "PREVIEW_STATUS";
    result.cwd = projectDir;
    for (const auto& [name, e] : ReadProcesses(projectDir)) {
      result.previews.push_back(PreviewStatusEntry{projectDir, name, e.pid, e.url, e.port, e.logFile, e.startedAt,
                                                   e.pid > 0 && isProcessAlive(e.pid)});
    }
  }
  result.count = static_cast<int>(result.previews.size());
  return result;
}

std::expected<RestartPreviewResult, errors::Error> RestartPreview(const ctx::Context& context,
                                                                  const std::string& projectDir,
                                                                  const std::string& mode, int port,
                                                                  std::chrono::milliseconds readyTimeout) {
  if (!mode.empty() && mode != kPreviewMode) return std::unexpected(sbvModeRefusal());
  RestartPreviewResult result;
  result.code = "PREVIEW_RESTARTED";
  result.mode = kPreviewMode;
  result.stopped = StopManagedProcess(projectDir, kPreviewMode);
  auto started = StartPreview(context, projectDir, kPreviewMode, port, readyTimeout);
  if (!started) return std::unexpected(started.error());
  result.started = std::move(*started);
  return result;
}

std::expected<InstallResult, errors::Error> InstallDependencies(const ctx::Context& context,
                                                                const std::string& projectDir,
                                                                const InstallOptions& options) {
  const auto pm = DetectPackageManager(projectDir);
  InstallResult result;
  result.packageManager = pm.name;
  result.npmCache = ProjectNpmCacheDir(projectDir);
  result.rollupOverride = EnsureRollupWasmOverride(projectDir, pm.name).dump();
  result.ignoreScripts = options.ignoreScripts;
  const auto start = SbvClock::now();
  result.command = sbvRunInstall(context, projectDir, pm, options);
  result.durationMs = sbvMillisSince(start);
  result.ok = result.command.ok;
  result.code = result.ok ? "INSTALL_OK" : "INSTALL_FAILED";
  return result;
}

std::expected<BuildResult, errors::Error> RunBuild(const ctx::Context& context, const std::string& projectDir) {
  auto pkg = ReadPackageJSON(projectDir);
  if (!pkg) return std::unexpected(pkg.error().IsStructured() ? pkg.error() : errors::Wrapf("package.json", pkg.error()));
  bool hasBuild = false;
  if (auto scripts = pkg->find("scripts"); scripts != pkg->end() && scripts->is_object()) {
    auto build = scripts->find("build");
    hasBuild = build != scripts->end() && build->is_string();
  }
  if (!hasBuild) {
    return std::unexpected(SiteRefusal(reasons::kSiteProjectInvalid, "package.json has no build script",
                                       "Add a \"build\" script to package.json (e.g. \"vite build\"), then retry."));
  }

  const auto pm = DetectPackageManager(projectDir);
  const auto line = pm.Run("build");
  // A build whose dependencies were never installed is a missing tool, as
  // for a publish: said before the run, with the step that installs them.
  bool declaresDependencies = false;
  for (const char* key : {"dependencies", "devDependencies"}) {
    auto deps = pkg->find(key);
    declaresDependencies = declaresDependencies || (deps != pkg->end() && deps->is_object() && !deps->empty());
  }
  if (declaresDependencies && !DependenciesInstalled(projectDir)) {
    return std::unexpected(SiteRefusal(reasons::kSiteToolMissing,
                                       "the project's dependencies are not installed (node_modules is missing)",
                                       "Run `sellbox ulvo storefront site-install --cwd " + strutil::Quote(projectDir) + "`, then retry."));
  }
  const auto start = SbvClock::now();
  auto run = RunProjectCommand(context, projectDir, line.program, line.args, kInstallTimeoutSeconds);
  // Only site-install fetches packages: a missing native binding gets the
  // bundler override written, and the failed record points to site-install.
  if (!run.ok && looksLikeNativeBindingIssue(run)) (void)EnsureRollupWasmOverride(projectDir, pm.name);
  BuildResult result;
  for (const char* dir : {"dist", "build", ".next"}) {
    if (IsDirectory(projectDir + "/" + dir)) result.artifacts.emplace_back(dir);
  }
  result.durationMs = sbvMillisSince(start);
  result.packageManager = pm.name;
  result.npmCache = ProjectNpmCacheDir(projectDir);
  result.ok = run.ok;
  result.code = run.ok ? "BUILD_OK" : "BUILD_FAILED";
  result.command = std::move(run);
  return result;
}

bool looksLikeNativeBindingIssue(const CommandResult& result) {
  static constexpr const char* kSigns[] = {"@rollup/rollup-",     "@rollup/wasm-node",
                                           "cannot find native binding", "err_dlopen_failed",
                                           "code signature",      "not valid for use in process",
                                           "library validation",  "different team ids",
                                           "team id",             "mach-o file",
                                           ".node"};
  const std::string text = strutil::Lower(result.stdoutTail + result.stderrTail + result.error);
  return std::any_of(std::begin(kSigns), std::end(kSigns),
                     [&](const char* sign) { return text.find(sign) != std::string::npos; });
}

DoctorResult Doctor(const ctx::Context& context, const std::string& projectDir) {
  DoctorResult result;
  result.cwd = projectDir;
  result.project = InspectProject(projectDir);
  // The runtime is probed like the package managers, so a missing or broken
  // Node.js shows up in the report.
  result.node = CommandVersion(context, "node");
  for (const char* name : {"npm", "pnpm", "yarn", "bun"}) {
    result.packageManagers.emplace_back(name, CommandVersion(context, name));
  }
  result.secretHygiene = ScanSecretHygiene(projectDir);
  return result;
}

}  // namespace sellbox::sitebuilder
