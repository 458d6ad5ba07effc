// The launcher that a scheduler runs for a monitor: a POSIX shell script
// beside the configuration that finds a working program, proves it knows the
// monitor commands and starts one run. The pinned program runs only while
// its SHA-256 matches the one taken when the launcher was written; other
// programs (the environment's, the newest installed version) are tried only
// once the pinned file is gone. Also the command line the scheduler runs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "competitoranalysis/monitor/monitor.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

inline constexpr int MONITOR_RUNTIME_REVISION = 2;
inline constexpr std::string_view kMonitorLocalPluginID = "local_veltrix-com-storehand";
inline constexpr std::string_view kMonitorLauncherKindShell = "sh";
inline constexpr std::string_view kMonitorLauncherKindBatch = "cmd";

// Writes `.competitor-workflow/run-monitor.sh` (0600) beside the
// configuration and returns the binding to store in it (kind "sh"). Both
// paths must be absolute; the program must exist ("inspect sellbox CLI:
// ...") and not be a directory. Nothing is written on a failure, and a
// failed write ("write monitor runtime launcher: ...") leaves an earlier
// launcher as it was.
[[nodiscard]] std::expected<MonitorRuntimeBinding, errors::Error> PrepareMonitorRuntimeLauncher(
    const ctx::Context& context, const std::string& config_path, const std::string& cli_path);

// Deletes the launcher beside the configuration; a missing one is no error.
[[nodiscard]] std::expected<void, errors::Error> RemoveMonitorRuntimeLauncher(const std::string& config_path);

// "/bin/sh '<launcher>'" for kind "sh"; the launcher path must be absolute.
// Kind "cmd" needs Windows and is refused here, as is any other kind.
[[nodiscard]] std::expected<std::string, errors::Error> MonitorRuntimeScheduleCommand(
    const MonitorRuntimeBinding& binding);

// --- internal, for the launcher's tests -----------------------------------

struct MonitorManagedCLIInfo {
  std::string tool_dir;  // up to and including "tools/sellbox"
  std::string version;   // the version directory's name
};
// Both empty for a program outside the managed layout.
[[nodiscard]] MonitorManagedCLIInfo monitorManagedCLIInfo(std::string_view cli_path);
// Up to and including "plugins/data/cli-tools/plugins", or empty.
[[nodiscard]] std::string monitorManagedCLIPluginsRoot(std::string_view cli_path);
// The launcher text of `kind` for the binding; `cli_sha256` is the pinned
// program's digest (64 lower-case hex digits).
[[nodiscard]] std::expected<std::string, errors::Error> monitorRuntimeLauncherPayload(
    std::string_view config_path, const MonitorRuntimeBinding& binding, std::string_view kind,
    std::string_view cli_sha256);

}  // namespace sellbox::competitoranalysis
