// Managed processes of site projects: preview servers started released from
// the invocation, tracked in the project's state directory (a table of
// processes, one log per process, the active-preview marker) and in a
// per-user registry of active previews across projects. Every operation
// reads its files afresh and replaces them whole under a lock file, so two
// invocations updating one table at once both keep their entries.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/error.hpp"

namespace sellbox::sitebuilder {

// One managed process of a project.
struct ProcessEntry {
  int pid = 0;
  std::string command;    // the program, then its arguments, single spaces
  std::string cwd;        // the project directory as the caller passed it
  std::string logFile;
  std::string startedAt;  // local RFC 3339, whole seconds
  std::string url;        // left out of the JSON when empty
  int port = 0;           // left out of the JSON when 0
};
[[nodiscard]] nlohmann::ordered_json ProcessEntryJSON(const ProcessEntry& entry);

// One active preview in the per-user registry.
struct GlobalPreviewEntry {
  std::string cwd;  // as the caller passed it, not made absolute
  std::string mode;
  int pid = 0;
  std::string url;      // omitted when empty
  int port = 0;         // omitted when 0
  std::string logFile;  // omitted when empty
  std::string startedAt;
};
[[nodiscard]] nlohmann::ordered_json GlobalPreviewEntryJSON(const GlobalPreviewEntry& entry);

// The answer of a stop.
struct StopResult {
  bool ok = true;  // false only for HOST_PROCESS_REFUSED
  std::string code;  // NOT_RUNNING, HOST_PROCESS_REFUSED, STOPPED, STALE_REMOVED
  std::string name;
  int pid = 0;                 // omitted when 0
  std::string logFile;         // omitted when empty
  std::string matchedKeyword;  // omitted when empty
  std::string command;         // the command line looked up; omitted when empty
};
[[nodiscard]] nlohmann::ordered_json StopResultJSON(const StopResult& result);

// Process name -> entry.
using ProcessTable = std::map<std::string, ProcessEntry>;
// "<absolute project>::<name>" -> entry.
using GlobalPreviews = std::map<std::string, GlobalPreviewEntry>;

// Paths of a project's state. Each computation also creates the logs
// directory (0755), ignoring failure.
[[nodiscard]] std::string stateDir(const std::string& projectDir);
[[nodiscard]] std::string processesPath(const std::string& projectDir);
[[nodiscard]] std::string logFilePath(const std::string& projectDir, const std::string& name);
[[nodiscard]] std::string activePreviewFile(const std::string& projectDir);

// A missing, unreadable, undecodable or null table is empty; null entries
// are absent.
[[nodiscard]] ProcessTable ReadProcesses(const std::string& projectDir);
// Replaces processes.json whole (by rename). Takes no lock: the operations
// below hold the table's lock around their own read and write.
[[nodiscard]] std::expected<void, errors::Error> WriteProcesses(const std::string& projectDir,
                                                                const ProcessTable& table);

// Starts `program` (looked up on PATH) released, in the project directory
// with the project's environment, its output appended to the name's log;
// records it in the table and the registry. Fails with "open log file: %w"
// or "start process: %w".
[[nodiscard]] std::expected<ProcessEntry, errors::Error> StartManagedProcess(const std::string& projectDir,
                                                                             const std::string& name,
                                                                             const std::string& program,
                                                                             const std::vector<std::string>& args,
                                                                             const std::string& url, int port);
// Stops the named process (interrupt to its group, then to it) and forgets
// it. A host process is refused and left alone; an entry whose pid now
// belongs to another program is forgotten without a signal. Never fails.
[[nodiscard]] StopResult StopManagedProcess(const std::string& projectDir, const std::string& name);
// Forgets the entry without stopping anything.
void RemoveManagedProcess(const std::string& projectDir, const std::string& name);

// False for pid <= 0; exited but unreaped processes count as gone.
[[nodiscard]] bool isProcessAlive(int pid);
// SIGINT to the process / to its process group; failures ignored.
void killProcess(int pid);
void killProcessGroup(int pid);
// `ps -o command= -p <pid>`, trimmed; "" when it cannot be told.
[[nodiscard]] std::string InspectProcessCommand(int pid);
// The first configured host keyword found in the command line, ignoring
// case, as configured; "" when none.
[[nodiscard]] std::string MatchHostProcessKeyword(const std::string& commandLine);

// global-previews.json in the first writable registry directory (home, then
// the runtime temporary root); "" when none is writable.
[[nodiscard]] std::string globalPreviewsPath();
[[nodiscard]] GlobalPreviews readGlobalPreviews();
void writeGlobalPreviews(const GlobalPreviews& previews);
// Only the entries of live processes.
[[nodiscard]] GlobalPreviews pruneGlobalPreviews(const GlobalPreviews& previews);
[[nodiscard]] std::string globalPreviewKey(const std::string& projectDir, const std::string& name);
void registerGlobalPreview(const std::string& projectDir, const std::string& name, const ProcessEntry& entry);
void unregisterGlobalPreview(const std::string& projectDir, const std::string& name);
// Prunes the registry of dead processes under its lock, writing it back
// only when something was dropped; returns what is left.
[[nodiscard]] GlobalPreviews pruneStoredGlobalPreviews();

void writeActivePreview(const std::string& projectDir, const std::string& url);
void clearActivePreview(const std::string& projectDir);

}  // namespace sellbox::sitebuilder
