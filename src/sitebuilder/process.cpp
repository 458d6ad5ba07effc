// The managed processes of site projects: each project's process table in .tarvo/site-builder, its logs and active
// preview file, and the per-user registry of previews across projects, each rewritten under a lock. A recorded pid is
// only signalled while its command line (or start time) still proves it is the process recorded; the table reads
// strictly, the registry forgivingly.
#include "sitebuilder/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>

#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/fields_passfail.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "procspawn/detached.hpp"
#include "procspawn/spawn.hpp"
#include "sitebuilder/runner.hpp"
#include "sitebuilder/util.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::sitebuilder {
namespace {

constexpr const char* kSbpStateSubdir = ".tarvo/site-builder";
constexpr const char* kSbpRegistryFile = "global-previews.json";

// The lock beside a state file, held around each read-modify-write of it.
// A directory where no lock file can be made cannot take the write either,
// so going on without the lock loses nothing.
std::optional<pathutils::FileLock> sbpLock(const std::string& target) {
  if (target.empty()) return std::nullopt;
  auto lock = pathutils::FileLock::Acquire(target + ".lock");
  if (!lock) return std::nullopt;
  return std::optional<pathutils::FileLock>(std::move(*lock));
}

// The process table fails whole on a member of the wrong type; the
// preview registry reads such a member as absent and keeps the rest.
namespace sbpf = jsonstrict::fields;
using SbpStrictDialect = sbpf::PassFail<sbpf::Rules{}>;
using SbpForgivingDialect = sbpf::PassFail<sbpf::Rules{.wrong_type_absent = true}>;

std::vector<std::string> sbpTokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n') ++j;
    if (j > i) {
      std::string token(text.substr(i, j - i));
      // Package managers retitle themselves and drop the separator.
      if (token != "--") out.push_back(std::move(token));
    }
    i = j;
  }
  return out;
}

// Whether a live command line is the one recorded: the same arguments at its
// end, and the recorded program (by name) before them, either itself or run
// by an interpreter ("node /usr/bin/npm run dev ...").
bool sbpCommandMatches(const std::string& recorded, const std::string& live) {
  const auto rec = sbpTokens(recorded);
  const auto got = sbpTokens(live);
  if (rec.empty() || got.size() < rec.size()) return false;
  const std::size_t nargs = rec.size() - 1;
  const std::size_t head = got.size() - nargs;
  for (std::size_t k = 0; k < nargs; ++k) {
    if (got[head + k] != rec[1 + k]) return false;
  }
  const std::string program(pathutils::SlashBase(rec[0]));
  for (std::size_t k = 0; k < head; ++k) {
    if (pathutils::SlashBase(got[k]) == program) return true;
  }
  return false;
}

enum class SbpStartedWhen { Before, After, Unknown };

// Whether the process with this pid began no later than the entry was
// recorded (whole seconds, and the system's start time may read a second
// early), so it cannot be a later process that reuses the pid.
SbpStartedWhen sbpStartedWhen(const ProcessEntry& entry) {
  const auto recorded = strutil::ParseRFC3339Time(entry.startedAt);
  const auto started = procspawn::ProcessStartTime(entry.pid);
  if (!recorded || !started) return SbpStartedWhen::Unknown;
  return *started <= *recorded + std::chrono::seconds(2) ? SbpStartedWhen::Before : SbpStartedWhen::After;
}

// A pid recorded long ago may now belong to another program: only signal
// it when its command line is the recorded one, or, where a program has
// rewritten its own command line, when it already ran at the recorded start.
bool sbpIsRecordedProcess(const ProcessEntry& entry, const std::string& live) {
  const auto when = sbpStartedWhen(entry);
  if (live.empty()) return when != SbpStartedWhen::After;
  if (sbpCommandMatches(entry.command, live)) return true;
  return when == SbpStartedWhen::Before;
}

std::string sbpAbsolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return {};
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void sbpEraseProcess(const std::string& projectDir, const std::string& name, bool& had) {
  had = false;
  if (!IsDirectory(stateDir(projectDir))) return;
  auto lock = sbpLock(processesPath(projectDir));
  auto table = ReadProcesses(projectDir);
  had = table.erase(name) > 0;
  (void)WriteProcesses(projectDir, table);
}

}  // namespace

static const auto& FieldsOf(std::type_identity<ProcessEntry>) {
  namespace f = jsonstrict::fields;
  using E = ProcessEntry;
  constexpr auto omit = f::Emit::OmitEmpty;
  static const auto table = f::Record<E>(
      "process entry", f::Bytes::Frozen, f::Member("pid", &E::pid), f::Member("command", &E::command),
      f::Member("cwd", &E::cwd), f::Member("logFile", &E::logFile), f::Member("startedAt", &E::startedAt),
      f::Member("url", &E::url, omit), f::Member("port", &E::port, omit));
  return table;
}

static const auto& FieldsOf(std::type_identity<GlobalPreviewEntry>) {
  namespace f = jsonstrict::fields;
  using E = GlobalPreviewEntry;
  constexpr auto omit = f::Emit::OmitEmpty;
  static const auto table = f::Record<E>(
      "preview entry", f::Bytes::Frozen, f::Member("cwd", &E::cwd), f::Member("mode", &E::mode),
      f::Member("pid", &E::pid), f::Member("url", &E::url, omit), f::Member("port", &E::port, omit),
      f::Member("logFile", &E::logFile, omit), f::Member("startedAt", &E::startedAt));
  return table;
}

nlohmann::ordered_json ProcessEntryJSON(const ProcessEntry& e) { return jsonstrict::fields::Encode(e); }

nlohmann::ordered_json GlobalPreviewEntryJSON(const GlobalPreviewEntry& e) { return jsonstrict::fields::Encode(e); }

nlohmann::ordered_json StopResultJSON(const StopResult& r) {
  nlohmann::ordered_json out;
  out["ok"] = r.ok;
  out["code"] = r.code;
  out["name"] = r.name;
  if (r.pid != 0) out["pid"] = r.pid;
  if (!r.logFile.empty()) out["logFile"] = r.logFile;
  if (!r.matchedKeyword.empty()) out["matchedKeyword"] = r.matchedKeyword;
  if (!r.command.empty()) out["command"] = r.command;
  return out;
}

// Only named here: the folders are made by what writes into them, so that
// reading a project's previews leaves it as it was.
std::string stateDir(const std::string& projectDir) { return pathutils::JoinPath(projectDir, kSbpStateSubdir); }

namespace {
void sbpMakeStateDir(const std::string& projectDir) {
  (void)pathutils::MkdirAll(pathutils::JoinPath(stateDir(projectDir), "logs"), 0755);
}
bool sbpHasStateDir(const std::string& projectDir) { return IsDirectory(stateDir(projectDir)); }
}  // namespace

std::string processesPath(const std::string& projectDir) {
  return pathutils::JoinPath(stateDir(projectDir), "processes.json");
}

std::string logFilePath(const std::string& projectDir, const std::string& name) {
  return pathutils::JoinPath(pathutils::JoinPath(stateDir(projectDir), "logs"), name + ".log");
}

std::string activePreviewFile(const std::string& projectDir) {
  return pathutils::JoinPath(stateDir(projectDir), "active-preview.txt");
}

ProcessTable ReadProcesses(const std::string& projectDir) {
  auto text = pathutils::ReadFile(processesPath(projectDir));
  if (!text) return {};
  auto value = jsonstrict::Decode(*text);
  if (!value || !value->is_object()) return {};
  ProcessTable table;
  for (const auto& [name, item] : value->items()) {
    if (item.is_null()) continue;
    ProcessEntry entry;
    if (!item.is_object() || !jsonstrict::fields::Decode<SbpStrictDialect>(item, entry)) return {};
    table[name] = std::move(entry);
  }
  return table;
}

std::expected<void, errors::Error> WriteProcesses(const std::string& projectDir, const ProcessTable& table) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, entry] : table) out[name] = ProcessEntryJSON(entry);
  sbpMakeStateDir(projectDir);
  return WriteJSON(processesPath(projectDir), out, JSONMembers::Stored);
}

std::expected<ProcessEntry, errors::Error> StartManagedProcess(const std::string& projectDir, const std::string& name,
                                                               const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               const std::string& url, int port) {
  sbpMakeStateDir(projectDir);
  const std::string logPath = logFilePath(projectDir, name);
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errors::Wrapf("open log file", errors::FromErrno("open", logPath, errno)));
  const std::string header = "\n--- start " + strutil::FormatRFC3339Local(std::chrono::system_clock::now()) + " :: " + program + " " + strutil::Join(args, " ") + " ---\n";
  (void)pathutils::WriteAll(fd, header);

  procspawn::DetachedRequest req;
  // A path is taken from here, before the child moves to the project.
  req.program = program.find('/') == std::string::npos ? procspawn::LookPath(program) : sbpAbsolute(program);
  if (req.program.empty()) {
    ::close(fd);
    return std::unexpected(errors::New("start process: exec: \"" + program + "\": executable file not found in PATH"));
  }
  req.args = args;
  auto env = ProjectCommandEnv(projectDir);
  if (!env) {
    ::close(fd);
    return std::unexpected(errors::Wrapf("start process", env.error()));
  }
  req.env = std::move(*env);
  req.output_fd = fd;
  req.work_dir = projectDir;
  auto pid = procspawn::StartDetached(req);
  ::close(fd);
  if (!pid) return std::unexpected(errors::Wrapf("start process", pid.error()));

  ProcessEntry entry;
  entry.pid = *pid;
  entry.command = program + " " + strutil::Join(args, " ");
  entry.cwd = projectDir;
  entry.logFile = logPath;
  entry.startedAt = strutil::FormatRFC3339Local(std::chrono::system_clock::now());
  entry.url = url;
  entry.port = port;
  {
    auto lock = sbpLock(processesPath(projectDir));
    auto table = ReadProcesses(projectDir);
    table[name] = entry;
    (void)WriteProcesses(projectDir, table);
    // Registered under the table's lock, so a stop that follows at once
    // finds both entries.
    registerGlobalPreview(projectDir, name, entry);
  }
  return entry;
}

StopResult StopManagedProcess(const std::string& projectDir, const std::string& name) {
  StopResult result;
  result.name = name;
  if (!sbpHasStateDir(projectDir)) {
    unregisterGlobalPreview(projectDir, name);
    result.code = "NOT_RUNNING";
    return result;
  }
  auto lock = sbpLock(processesPath(projectDir));
  auto table = ReadProcesses(projectDir);
  auto it = table.find(name);
  if (it == table.end()) {
    unregisterGlobalPreview(projectDir, name);
    result.code = "NOT_RUNNING";
    return result;
  }
  const ProcessEntry entry = it->second;
  bool signalled = false;
  if (entry.pid > 0 && isProcessAlive(entry.pid)) {
    const std::string live = InspectProcessCommand(entry.pid);
    const std::string keyword = MatchHostProcessKeyword(live);
    if (!keyword.empty()) {
      result.ok = false;
      result.code = "HOST_PROCESS_REFUSED";
      result.pid = entry.pid;
      result.command = live;
      result.matchedKeyword = keyword;
      result.logFile = entry.logFile;
      return result;
    }
    if (sbpIsRecordedProcess(entry, live)) {
      killProcessGroup(entry.pid);
      killProcess(entry.pid);
      signalled = true;
    } else {
      // The recorded process is gone and its pid now serves another program.
      result.command = live;
    }
  }
  table.erase(name);
  (void)WriteProcesses(projectDir, table);
  unregisterGlobalPreview(projectDir, name);
  clearActivePreview(projectDir);
  // The interrupt is only a request, so a server that was asked stays
  // alive a moment longer; what it was when asked decides the code.
  result.code = signalled ? "STOPPED" : "STALE_REMOVED";
  result.pid = entry.pid;
  result.logFile = entry.logFile;
  return result;
}

void RemoveManagedProcess(const std::string& projectDir, const std::string& name) {
  bool had = false;
  sbpEraseProcess(projectDir, name, had);
  unregisterGlobalPreview(projectDir, name);
  if (had) clearActivePreview(projectDir);
}

bool isProcessAlive(int pid) {
  if (pid <= 0) return false;
  return procspawn::ProcessAlive(pid);
}

void killProcess(int pid) {
  if (pid <= 0) return;
  (void)::kill(pid, SIGINT);
}

void killProcessGroup(int pid) {
  if (pid <= 0) return;
  // The server runs in a group of its own (it leads it), so the request
  // reaches the package manager, its shell and the server it started.
  (void)::kill(-pid, SIGINT);
}

std::string InspectProcessCommand(int pid) {
  if (pid <= 0) return {};
  procspawn::Request req;
  req.program = "ps";
  req.args = {"-o", "command=", "-p", std::to_string(pid)};
  req.env = procspawn::ChildEnvironment();
  req.max_output_bytes = 64 * 1024;
  req.timeout = std::chrono::seconds(10);
  auto run = procspawn::Run(ctx::Context::Background(), req);
  if (!run || run->exit_code != 0 || run->timed_out) return {};
  return strutil::Trim(run->out);
}

std::string MatchHostProcessKeyword(const std::string& commandLine) {
  if (commandLine.empty()) return {};
  const std::string lowered = strutil::Lower(commandLine);
  for (const auto& keyword : HostProcessKeywords()) {
    if (keyword.empty()) continue;
    if (lowered.find(strutil::Lower(keyword)) != std::string::npos) return keyword;
  }
  return {};
}

std::string globalPreviewsPath() {
  std::vector<std::string> candidates;
  auto home = pathutils::UserHomeDir();
  candidates.push_back(home ? pathutils::JoinPath(*home, kSbpStateSubdir) : std::string(kSbpStateSubdir));
  candidates.push_back(RuntimeTmpRoot());
  for (const auto& dir : candidates) {
    if (dir.empty()) continue;
    (void)pathutils::MkdirAll(dir, 0755);
    const std::string probe = pathutils::JoinPath(dir, ".write-probe");
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    ::close(fd);
    ::unlink(probe.c_str());
    return pathutils::JoinPath(dir, kSbpRegistryFile);
  }
  return {};
}

namespace {

GlobalPreviews sbpReadRegistryAt(const std::string& path) {
  if (path.empty()) return {};
  auto text = pathutils::ReadFile(path);
  if (!text) return {};
  auto value = jsonstrict::Decode(*text);
  if (!value || !value->is_object()) return {};
  GlobalPreviews out;
  for (const auto& [key, item] : value->items()) {
    if (!item.is_object()) continue;
    GlobalPreviewEntry entry;
    (void)jsonstrict::fields::Decode<SbpForgivingDialect>(item, entry);
    out[key] = std::move(entry);
  }
  return out;
}

void sbpWriteRegistryAt(const std::string& path, const GlobalPreviews& previews) {
  if (path.empty()) return;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, entry] : previews) out[key] = GlobalPreviewEntryJSON(entry);
  (void)WriteJSON(path, out, JSONMembers::Stored);
}

}  // namespace

GlobalPreviews readGlobalPreviews() { return sbpReadRegistryAt(globalPreviewsPath()); }

void writeGlobalPreviews(const GlobalPreviews& previews) { sbpWriteRegistryAt(globalPreviewsPath(), previews); }

GlobalPreviews pruneGlobalPreviews(const GlobalPreviews& previews) {
  GlobalPreviews out;
  for (const auto& [key, entry] : previews) {
    if (entry.pid > 0 && isProcessAlive(entry.pid)) out[key] = entry;
  }
  return out;
}

std::string globalPreviewKey(const std::string& projectDir, const std::string& name) {
  return sbpAbsolute(projectDir) + "::" + name;
}

void registerGlobalPreview(const std::string& projectDir, const std::string& name, const ProcessEntry& entry) {
  const std::string path = globalPreviewsPath();
  if (path.empty()) return;
  auto lock = sbpLock(path);
  auto previews = pruneGlobalPreviews(sbpReadRegistryAt(path));
  GlobalPreviewEntry g;
  g.cwd = projectDir;
  g.mode = name;
  g.pid = entry.pid;
  g.url = entry.url;
  g.port = entry.port;
  g.logFile = entry.logFile;
  g.startedAt = entry.startedAt;
  previews[globalPreviewKey(projectDir, name)] = std::move(g);
  sbpWriteRegistryAt(path, previews);
}

void unregisterGlobalPreview(const std::string& projectDir, const std::string& name) {
  const std::string path = globalPreviewsPath();
  if (path.empty()) return;
  auto lock = sbpLock(path);
  auto previews = sbpReadRegistryAt(path);
  if (previews.erase(globalPreviewKey(projectDir, name)) == 0) return;
  sbpWriteRegistryAt(path, previews);
}

GlobalPreviews pruneStoredGlobalPreviews() {
  const std::string path = globalPreviewsPath();
  if (path.empty()) return {};
  auto lock = sbpLock(path);
  const auto read = sbpReadRegistryAt(path);
  auto pruned = pruneGlobalPreviews(read);
  if (pruned.size() < read.size()) sbpWriteRegistryAt(path, pruned);
  return pruned;
}

void writeActivePreview(const std::string& projectDir, const std::string& url) {
  if (url.empty()) return;
  sbpMakeStateDir(projectDir);
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0644;
  opts.applyUmask = true;
  opts.sync = false;
  (void)pathutils::WriteFileAtomic(activePreviewFile(projectDir), url, opts);
}

void clearActivePreview(const std::string& projectDir) { ::unlink(activePreviewFile(projectDir).c_str()); }

}  // namespace sellbox::sitebuilder
