/*
 * Checks the runtime environment for the desktop application, the gateway token, the configuration
 * folder and the workspace root. The command runs the four checks in a fixed order, derives
 * recommendations from their results and passes both to the shared reporter, which prints them and
 * decides the outcome. Each check is independent and turns its own failures into a record, so one
 * bad result does not stop the others. The name in a record is the link to its recommendation.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <ostream>

#include "app/frame/commands/no_args_command.hpp"
#include "app/system/doctor_cmd.hpp"
#include "cli/tool_run.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "transport/gateway_address.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "transport/http.hpp"

namespace sellbox::app {
namespace {

// Describes the command's output and exit codes as metadata; it does not influence the run. The
// field names must stay in step with the keys of the JSON data.
StaticCommandContract doctorEnvContract() {
  StaticCommandContract c;
  c.Idempotent = true;
  c.OutputFields = {{"checks", "array", "Environment diagnostic check results"},
                    {"summary", "object", "Counts of pass/warn/fail/skip"},
                    {"recommendations", "array", "Agent-actionable next steps for environment issues"}};
  c.ExitCodes = {{0, "success", "All environment checks passed"},
                 {70, "env_issues_detected", "One or more environment issues detected"}};
  return c;
}

// The order of the calls is the order of the report. The last text is a suffix: the reporter puts
// the number of failed checks before it, as in "1 environment issue(s) detected".
std::expected<void, errors::Error> runDoctorEnv(cobracmd::Command& cmd, const GlobalFlags& flags,
                                                const DoctorDeps& deps) {
  auto http = diagnosticsHTTPClient(deps.http);
  std::vector<CheckResult> checks;
  checks.push_back(doctorEnvCheckTarvoDesktop(checkTimeout(flags), *http));
  checks.push_back(doctorEnvCheckGatewayToken());
  checks.push_back(doctorEnvCheckConfigDir(deps.configDir));
  checks.push_back(doctorEnvCheckWorkspaceRoot());
  return reportCheckRun(cmd, checks, doctorEnvRecommendations(checks, deps.configDir), false, "environment issue(s) detected");
}

}  // namespace

// Tries the resolved addresses in turn, and the first one that answers decides the result. The
// time-out covers the whole loop: with 5 seconds, an address that takes 3 seconds to fail leaves
// at most 2 for the next.
CheckResult doctorEnvCheckTarvoDesktop(std::chrono::seconds timeout, transport::HTTPClient& http) {
  // A steady clock keeps the deadline right even if the system time is changed during the probe.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> unreachable;
  for (const std::string& address : transport::gateway::ResolveURLs()) {
    const std::string url = address + "/health";
    // The report names the address without credentials written into it.
    const std::string base = strutil::URLWithoutUserinfo(address);
    // A malformed address ends the check at once, without trying the addresses after it.
    if (!strutil::ParseURL(url)) {
      return {"tarvo_desktop", "fail", fmt::format("Cannot construct health check request for {}/health", base), "", {}};
    }
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      // The check's one time-out is spent: the rest count as unreachable.
      unreachable.push_back(base);
      continue;
    }
    transport::HTTPRequest request;
    request.method = "GET";
    request.url = url;
    request.timeout = remaining;
    auto response = http.Do(cli::CommandContext(), request);  // an interrupt ends the probe
    if (!response) {
      unreachable.push_back(base);
      continue;
    }
    if (response->status == 200) {
      return {"tarvo_desktop", "pass", fmt::format("Tarvo Desktop is running (HTTP 200 at {})", base), "", {}};
    }
    // Reached by every status except 200, even 204 or a redirect. Something is listening there, so
    // this is a warning and later addresses are not tried.
    return {"tarvo_desktop", "warn",
            fmt::format("Tarvo Desktop responded with HTTP {} at {}", response->status, base),
            "Tarvo Desktop is running but may be in an unhealthy state. Try restarting it.", {}};
  }
  // Reached only when no address answered, so the message lists each one that was tried or ran out
  // of time.
  return {"tarvo_desktop", "fail",
          fmt::format("Tarvo Desktop is not running ({} unreachable)", strutil::Join(unreachable, ", ")),
          "Launch Tarvo Desktop application. The kestrel-gateway backend requires it to be running.", {}};
}

CheckResult doctorEnvCheckGatewayToken() {
  // The token's value is never shown, only whether one is there.
  if (gatewayTokenPresent()) {
    return {"gateway_token", "pass", "Gateway token is set", "", {}};
  }
  return {"gateway_token", "warn",
          "TARVO_GATEWAY_TOKEN not set (also checked KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD)",
          "This token is normally injected by Tarvo Desktop. If running outside Desktop, set it manually or use "
          "--backend=remote-registry.",
          {}};
}

// A missing folder is only a warning, while a non-directory at that path is a failure. For a real
// directory the check creates, writes and removes a small file, because permission bits alone
// would not reveal a read-only mount or a full disk.
CheckResult doctorEnvCheckConfigDir(const std::string& dir) {
  auto isDir = doctorCheckIsDirectory(
      dir, "config_dir", "Cannot access config directory",
      {"config_dir", "warn", fmt::format("Config directory does not exist: {}", dir),
       "The directory will be created on first use. This is normal for fresh installations.", {}});
  if (!isDir) return isDir.error();
  if (!*isDir) {
    return {"config_dir", "fail", fmt::format("Config path exists but is not a directory: {}", dir), "", {}};
  }
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The time stamp in nanoseconds makes a clash with an existing name unlikely.
  const std::string probe = dir + "/.doctor_write_test_" + std::to_string(nanos.count());
  // Exclusive create: the probe never replaces or follows an existing entry.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A short write counts as a failure, so all four bytes must be accepted.
  bool written = fd >= 0 && ::write(fd, "test", 4) == 4;
  // The close comes first in the expression so that it runs even after a failed write; the other
  // way round, the descriptor would leak. Its result matters because some file systems report
  // write errors only on close.
  if (fd >= 0) written = (::close(fd) == 0) && written;
  // Removed only if this call created it. When the exclusive open fails, the name may belong to an
  // entry that must be left alone.
  if (fd >= 0) (void)::unlink(probe.c_str());
  if (!written) {
    return {"config_dir", "fail", fmt::format("Config directory is not writable: {}", dir),
            "Check file permissions on the config directory.", {}};
  }
  return {"config_dir", "pass", fmt::format("Config directory OK: {}", dir), "", {}};
}

// An unset variable warns, but one that is set must name an existing directory, so a missing path
// is a failure here, unlike in the configuration folder check.
CheckResult doctorEnvCheckWorkspaceRoot() {
  const std::string root = envValue("TARVO_WORKSPACE_ROOT");
  if (root.empty()) {
    return {"workspace_root", "warn", "TARVO_WORKSPACE_ROOT not set",
            "Without a workspace root, file operations and export features may fail on relative paths.", {}};
  }
  auto isDir = doctorCheckIsDirectory(
      root, "workspace_root", "Cannot stat TARVO_WORKSPACE_ROOT",
      {"workspace_root", "fail", fmt::format("TARVO_WORKSPACE_ROOT points to non-existent path: {}", root),
       "Update TARVO_WORKSPACE_ROOT to point to a valid directory.", {}});
  if (!isDir) return isDir.error();
  if (*isDir) return {"workspace_root", "pass", fmt::format("Workspace root valid: {}", root), "", {}};
  return {"workspace_root", "fail", fmt::format("TARVO_WORKSPACE_ROOT is not a directory: {}", root), "", {}};
}

// Joins one command for each resolved address: A and B give "curl -s A/health or curl -s
// B/health". Credentials are removed because the text ends up in the report.
std::string doctorEnvGatewayHealthHint() {
  std::vector<std::string> parts;
  for (const std::string& base : transport::gateway::ResolveURLs()) {
    parts.push_back("curl -s " + strutil::URLWithoutUserinfo(base) + "/health");
  }
  return strutil::Join(parts, " or ");
}

std::vector<Recommendation> doctorEnvRecommendations(const std::vector<CheckResult>& checks,
                                                     const std::string& configDir) {
  // The names compared here must match those set by the checks. An unknown name gets an empty
  // action.
  return recommendationsFor(checks, [&](const CheckResult& c) -> std::string {
    if (c.Name == "tarvo_desktop") {
      return "Launch Tarvo Desktop application or verify it is running with: " + doctorEnvGatewayHealthHint();
    }
    if (c.Name == "gateway_token") {
      return "Launch sellbox from within Tarvo Desktop, or set: export TARVO_GATEWAY_TOKEN=<token>";
    }
    if (c.Name == "config_dir") {
      return fmt::format("Create and fix permissions: mkdir -p {} && chmod 755 {}", configDir, configDir);
    }
    if (c.Name == "workspace_root") return "Set environment variable: export TARVO_WORKSPACE_ROOT=/path/to/project";
    return "";
  });
}

std::unique_ptr<cobracmd::Command> newDoctorEnvCommand(const GlobalFlags& flags, DoctorDeps deps) {
  auto cmd = newNoArgsCommand("env", "Diagnose runtime environment problems",
                              "Diagnose runtime environment state for Tarvo Desktop integration.\n\n"
                              "Checks whether Tarvo Desktop is reachable, gateway token is configured,\n"
                              "config directory is accessible, and workspace root is valid.");
  // The command runs after option parsing, so the closure keeps a pointer and reads the flags
  // then; a copy taken here would hold the values from before parsing.
  const GlobalFlags* g = &flags;
  cmd->Run = [g, deps](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return runDoctorEnv(c, *g, deps);
  };
  attachStaticContract(cmd.get(), doctorEnvContract);
  return cmd;
}

}  // namespace sellbox::app
