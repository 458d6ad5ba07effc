// The launcher that a scheduler runs for a monitor: a POSIX shell script
// beside the configuration that finds a working program (the pinned one,
// checked by SHA-256; the one the environment names; the newest installed
// version), proves it knows the monitor commands and starts one run. Also
// the command line the scheduler must register.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "competitoranalysis/monitor/monitor.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

struct MonitorRuntimeBinding;

inline constexpr int MONITOR_RUNTIME_REVISION = 2;
inline constexpr std::string_view kMonitorLocalPluginID = "local_veltrix-com-storehand";

// Writes `.competitor-workflow/run-monitor.sh` (0600) beside the
// configuration and returns the binding to store in it. Both paths must be
// absolute; the program must exist and not be a directory. Nothing is
// written on a failure, and a failed write leaves an earlier launcher as it
// was ("write monitor runtime launcher: ...").
[[nodiscard]] std::expected<MonitorRuntimeBinding, errors::Error> PrepareMonitorRuntimeLauncher(
    const ctx::Context& context, const std::string& config_path, const std::string& cli_path);

// Deletes the launcher beside the configuration; a missing one is no error.
[[nodiscard]] std::expected<void, errors::Error> RemoveMonitorRuntimeLauncher(const std::string& config_path);

// "/bin/sh '<launcher>'" for kind "sh"; the launcher path must be absolute.
[[nodiscard]] std::expected<std::string, errors::Error> MonitorRuntimeScheduleCommand(
    const MonitorRuntimeBinding& binding);

struct MonitorManagedCLIInfo {
  std::string tool_dir;  // up to and including "tools/sellbox"
  std::string version;   // the version directory's name
};
// Both empty for a program outside the managed layout.
[[nodiscard]] MonitorManagedCLIInfo monitorManagedCLIInfo(std::string_view cli_path);
// Up to and including "plugins/data/cli-tools/plugins", or empty.
[[nodiscard]] std::string monitorManagedCLIPluginsRoot(std::string_view cli_path);
// `text` in single quotes, each inner quote written as '"'"'.
[[nodiscard]] std::string monitorPOSIXShellQuote(std::string_view text);

}  // namespace sellbox::competitoranalysis
