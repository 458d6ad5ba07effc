// The background fetch-messages job: starts a detached worker for an all-pending run, the worker's service that
// records each outcome, and the status read of its job file (progress, result, staleness).
// The job file is the only link between the starter and the worker, and both merge into it rather than rewrite
// it; a job counts as stale only once its heartbeat is five minutes old and its pid is no longer alive.
#include "app/chatanalysis/download/background_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>

#include "app/frame/args_annotations.hpp"
#include "app/chatanalysis/shared/background_job_file.hpp"
#include "biztime/dates.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/collect/manifest_lock.hpp"
#include "app/chatanalysis/collect/parts_manifest.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "storedata/chat_values.hpp"
#include "app/chatanalysis/download/worker_launch.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "execpipeline/selfexe.hpp"
#include "procspawn/detached.hpp"
#include "procspawn/spawn.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

namespace fs = std::filesystem;
using Value = jsonstrict::Value;
using Clock = std::chrono::system_clock;

constexpr std::int64_t kBgStaleSeconds = 300;
constexpr double kBgResumeSeconds = 90;

std::string bgText(const Value& obj, std::string_view key) { return storedata::chatAnalysisString(jsonstrict::Member(obj, key)); }
std::string bgID(const Value& obj, std::string_view key) { return storedata::chatAnalysisIDString(jsonstrict::Member(obj, key)); }

std::string bgAbsClean(std::string_view path) {
  fs::path p{std::string(path)};
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p.lexically_normal().string() : abs.lexically_normal().string();
}

std::optional<Clock::time_point> bgParseRFC3339(std::string_view s) {
  auto t = strutil::ParseRFC3339(s, /*lowerCaseAllowed=*/true);
  if (!t) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t->UnixSeconds) +
                                                                       std::chrono::nanoseconds(t->Nanos)));
}

// RFC 3339 in +08:00 with nanoseconds, trailing zeros of the fraction dropped.
std::string bgNanoTimestamp(Clock::time_point t) {
  return ClockText(t, ClockFraction::Kept);
}

std::vector<std::string> bgPollArgs(const std::string& jobFile) {
  return {"sellbox", "workflow", "chat-analysis", "fetch-messages", "--job-status", jobFile, "--format", "json"};
}

// The spec of the message job; returns its absolute path.
std::expected<std::string, errors::Error> bgWriteWorkerSpec(cobracmd::Command* cmd, const FetchMessagesOptions& o,
                                                            const std::string& jobFile, const std::string& resultFile,
                                                            const std::string& specFile) {
  MessageWorkerRequestV1 m;
  auto absolute = [](std::string_view path, std::string* out) -> std::expected<void, errors::Error> {
    auto abs = workerAbsoluteOptionalPath(path);
    if (!abs) return std::unexpected(abs.error());
    *out = *abs;
    return {};
  };
  std::string jobAbs;
  std::string resultAbs;
  std::string specAbs;
  for (auto [path, out] : {std::pair{std::string_view(jobFile), &jobAbs}, std::pair{std::string_view(resultFile), &resultAbs},
                           std::pair{std::string_view(specFile), &specAbs}, std::pair{std::string_view(o.InputFile), &m.InputFile},
                           std::pair{std::string_view(o.ResumeManifest), &m.ResumeManifest},
                           std::pair{std::string_view(o.ConversationOut), &m.ConversationOut}}) {
    if (auto ok = absolute(path, out); !ok) return std::unexpected(ok.error());
  }
  const bool defaultOutput = strutil::Trim(o.OutputDir) == "data" && !o.OutputDirChanged;
  if (!defaultOutput) {
    if (auto ok = absolute(o.OutputDir, &m.OutputDir); !ok) return std::unexpected(ok.error());
  }
  m.OutputDirChanged = o.OutputDirChanged;
  m.MaxParallel = o.MaxParallel;
  m.MaxRunSeconds = o.MaxRunSeconds;
  m.ChunkSize = o.ChunkSize;
  m.RenderCompact = o.RenderCompact;
  m.BuyerFilterID = o.BuyerFilterID;
  m.GenerateSidecars = o.GenerateSidecars;
  m.AllPending = o.AllPending;
  const WorkerRuntimeV1 rt = workerRuntimeFromCommand(cmd);
  if (auto written = writeWorkerSpecV1(specAbs, kWorkerSpecSchema, kWorkerKindFetchMessages,
                                                   rt.Backend, rt.TimeoutSeconds, rt.Debug, nullptr, &m, jobAbs, resultAbs);
      !written) {
    return std::unexpected(written.error());
  }
  return specAbs;
}

void bgEnsureOutcomeKeys(Value& payload) {
  if (!payload.contains("status")) payload["status"] = "failed";
  if (!payload.contains("error_reason")) payload["error_reason"] = nullptr;
}

}  // namespace

// --- replaceable operations ---------------------------------------------

WorkerIdentityFunc& workerIdentityOp() {
  static WorkerIdentityFunc op = workerIdentity;
  return op;
}

StartDetachedFunc& startDetachedOp() {
  static StartDetachedFunc op = startDetachedCommand;
  return op;
}

std::expected<int, errors::Error> workerIdentity(const std::string& worker) {
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0) {
    errors::Error cause = errors::FromErrno("stat", "/proc/self/exe", errno);
    return std::unexpected(errors::Wrap("stat current executable: " + cause.Text(), cause));
  }
  struct stat other {};
  if (::stat(worker.c_str(), &other) != 0) {
    errors::Error cause = errors::FromErrno("stat", worker, errno);
    return std::unexpected(errors::Wrap("stat worker executable: " + cause.Text(), cause));
  }
  return self.st_dev == other.st_dev && self.st_ino == other.st_ino ? 1 : 2;
}

std::expected<int, errors::Error> startDetachedCommand(const std::string& executable,
                                                                   const std::vector<std::string>& args,
                                                                   const std::vector<std::string>& env, int outputFd) {
  procspawn::DetachedRequest req;
  req.program = executable;
  req.args = args;
  req.env = env;
  req.output_fd = outputFd;
  return procspawn::StartDetached(req);
}

// --- argument lists -----------------------------------------------------

std::vector<std::string> backgroundWorkerArgs(std::string_view jobFile, std::string_view resultFile,
                                                          const FetchMessagesOptions& o) {
  std::vector<std::string> args{"workflow",   "chat-analysis",         "fetch-messages", "--all-pending",
                                "--background-worker", "--job-file", std::string(jobFile), "--job-result-file",
                                std::string(resultFile), "--format", "json"};
  auto add = [&](std::string flag, std::string value) {
    args.push_back(std::move(flag));
    args.push_back(std::move(value));
  };
  if (!strutil::Trim(o.InputFile).empty()) add("--input-file", o.InputFile);
  if (!strutil::Trim(o.ResumeManifest).empty()) add("--resume-manifest", o.ResumeManifest);
  if (!strutil::Trim(o.OutputDir).empty() && o.OutputDirChanged) add("--output-dir", o.OutputDir);
  if (o.MaxParallel > 0) add("--max-parallel", std::to_string(o.MaxParallel));
  if (o.ChunkSize > 0) add("--chunk-size", std::to_string(o.ChunkSize));
  if (o.MaxRunSeconds > 0) add("--max-run-seconds", formatSeconds(o.MaxRunSeconds));
  if (!o.RenderCompact) args.emplace_back("--render-compact=false");
  return args;
}

std::vector<std::string> backgroundRootArgs(const std::vector<std::string>& requested) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < requested.size(); ++i) {
    std::string a = strutil::Trim(requested[i]);
    if (a == "--debug" || a == "-v") {
      out.push_back(a);
    } else if (a == "--token") {
      ++i;  // its value goes with it: a secret never reaches a process list
    } else if (a.starts_with("--token=")) {
      continue;
    } else if (a == "--backend" || a == "--timeout" || a == "--compact-output") {
      if (i + 1 < requested.size()) {
        out.push_back(a);
        out.push_back(requested[++i]);
      }
    } else if (a.starts_with("--backend=") || a.starts_with("--timeout=") || a.starts_with("--compact-output=")) {
      out.push_back(a);
    }
  }
  return out;
}

std::vector<std::string> backgroundRootArgs(cobracmd::Command* cmd) {
  if (cmd == nullptr) return {};
  return backgroundRootArgs(requestedArgsFromCommand(cmd));
}

std::expected<std::string, errors::Error> jobOutputDir(const FetchMessagesOptions& o) {
  std::string outDir = strutil::Trim(o.OutputDir);
  if (!strutil::Trim(o.ResumeManifest).empty() && outDir == "data" && !o.OutputDirChanged) {
    return fs::path(bgAbsClean(strutil::Trim(o.ResumeManifest))).parent_path().string();
  }
  if (!outDir.empty()) {
    if (auto abs = ensureChatAnalysisDir(outDir)) return *abs;
  }
  if (!strutil::Trim(o.InputFile).empty()) return fs::path(bgAbsClean(strutil::Trim(o.InputFile))).parent_path().string();
  return ensureChatAnalysisDir("data");
}

std::string newJobID(const FetchMessagesOptions& o, Clock::time_point now) {
  ChatCSTClock c = chatCSTClock(now);
  std::string stamp = fmt::format("{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                                  c.second);
  std::string digest = strutil::SHA1Hex(o.InputFile + "|" + o.ResumeManifest + "|" + bgNanoTimestamp(now));
  return "job_" + stamp + "_" + digest.substr(0, 8);
}

// --- start --------------------------------------------------------------

std::expected<Value, errors::Error> startChatAnalysisBackgroundJob(cobracmd::Command* cmd,
                                                                   const FetchMessagesOptions& options) {
  auto outDir = jobOutputDir(options);
  if (!outDir) return std::unexpected(outDir.error());
  fs::path jobDir = fs::path(*outDir) / ".chat_analysis_jobs";
  std::error_code ec;
  fs::create_directories(jobDir, ec);
  if (ec) return std::unexpected(errors::WithErrno(fmt::format("create job directory {}: {}", jobDir.string(), ec.message()), ec));
  fs::permissions(jobDir, fs::perms(0755), ec);
  const Clock::time_point now = Clock::now();
  const std::string id = newJobID(options, now);
  const std::string jobFile = (jobDir / (id + ".json")).string();
  const std::string logFile = (jobDir / (id + ".log")).string();
  const std::string resultFile = (jobDir / (id + ".result.json")).string();

  // SELLBOX_BIN passes the executable integrity inspection here before
  // anything is started from it.
  auto exe = execpipeline::resolveSellboxBinary();
  if (!exe) return std::unexpected(exe.error());
  auto identity = workerIdentityOp()(*exe);
  if (!identity) return std::unexpected(errors::Wrapf("determine chat-analysis worker protocol", identity.error()));
  if (*identity != 1 && *identity != 2) {
    return std::unexpected(
        errors::New(fmt::format("determine chat-analysis worker protocol: invalid binary identity {}", *identity)));
  }
  // The running executable re-enters through a worker spec file, which keeps
  // every setting off the process list; another executable gets the explicit
  // fetch-messages command line, which every build understands.
  const bool specForm = *identity == 1;
  const std::string protocol = specForm ? "v1" : "legacy";
  std::vector<std::string> args;
  if (specForm) {
    auto spec = bgWriteWorkerSpec(cmd, options, jobFile, resultFile, (jobDir / (id + ".worker-spec")).string());
    if (!spec) return std::unexpected(spec.error());
    args = {"__internal-worker", "--spec", *spec};
  } else {
    args = backgroundRootArgs(cmd);
    for (auto& a : backgroundWorkerArgs(jobFile, resultFile, options)) args.push_back(std::move(a));
  }

  Value commandArgs = Value::array();
  commandArgs.push_back(fs::path(*exe).filename().string());
  for (const auto& a : args) commandArgs.push_back(a);
  std::string stamp = jobTimestamp(now);
  Value job{{"schema", "chat_analysis_job_v1"},
            {"job_id", id},
            {"status", "started"},
            {"created_at", stamp},
            {"updated_at", stamp},
            {"heartbeat_at", stamp},
            {"command", *exe},
            {"command_args", commandArgs},
            {"args", args},
            {"job_file", jobFile},
            {"log_file", logFile},
            {"result_file", resultFile}};
  if (std::string m = strutil::Trim(options.ResumeManifest); !m.empty()) job["manifest_file"] = m;
  if (auto written = writeJSONFileAtomic(jobFile, job); !written) return std::unexpected(written.error());

  int logFd = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) return std::unexpected(errors::FromErrno("open", logFile, errno));
  logWorkerLaunch(logFd, kWorkerKindFetchMessages, protocol, "selected", 0, nullptr);
  auto pid = startDetachedOp()(*exe, args, procspawn::CurrentEnvironment(), logFd);
  errors::Error startErr = pid ? errors::Error{} : pid.error();
  logWorkerLaunch(logFd, kWorkerKindFetchMessages, protocol, "finished", pid ? *pid : 0,
                              pid ? nullptr : &startErr);
  ::close(logFd);
  if (!pid) {
    (void)mergeJobFile(jobFile, Value{{"status", "failed"},
                                                  {"error_reason", "worker_start_failed"},
                                                  {"error_message", startErr.Text()}});
    return std::unexpected(startErr);
  }
  // Merged into the file as it stands: the worker may already have written
  // its first update, which a rewrite from our copy would undo. The spec
  // form's worker records its own pid.
  if (!specForm) (void)mergeJobFile(jobFile, Value{{"pid", *pid}});

  Value payload{{"status", "started"},
                {"analysis_ready", false},
                {"background", true},
                {"all_pending", true},
                {"job_file", jobFile},
                {"log_file", logFile},
                {"result_file", resultFile},
                {"poll_command_args", bgPollArgs(jobFile)}};
  addStructuredResumeCommands(payload, *exe);
  return payload;
}

// --- worker -------------------------------------------------------------

std::expected<void, errors::Error> runChatAnalysisBackgroundWorkerService(const ctx::Context& context,
                                                                          const AllPendingDeps& deps,
                                                                          const FetchMessagesOptions& options) {
  const std::string& jobFile = options.JobFile;
  auto stampNow = [] { return jobTimestamp(Clock::now()); };
  {
    std::string now = stampNow();
    (void)mergeJobFile(
        jobFile, Value{{"status", "running"}, {"updated_at", now}, {"heartbeat_at", now}, {"pid", ::getpid()}});
  }
  FetchMessagesOptions run = options;
  run.Background = false;
  run.BackgroundWorker = false;
  run.JobStatus.clear();
  auto result = runChatAnalysisFetchMessagesAllPendingService(context, deps, run);
  if (!result) {
    std::string now = stampNow();
    (void)mergeJobFile(jobFile, Value{{"status", "failed"},
                                                  {"updated_at", now},
                                                  {"heartbeat_at", now},
                                                  {"exit_code", 1},
                                                  {"error_reason", "worker_failed"},
                                                  {"error_message", result.error().Text()}});
    return std::unexpected(result.error());
  }
  Value payload = result->payload;
  if (!payload.is_object() || payload.empty()) {
    payload = Value{{"status", "failed"}, {"analysis_ready", false}, {"error_reason", "empty_result"}};
  }
  Value publicPayload = publicMessagePayload(payload);
  if (auto written = writeJSONFileAtomic(options.JobResultFile, publicPayload); !written) {
    (void)mergeJobFile(jobFile, Value{{"status", "failed"},
                                                  {"error_reason", "result_write_failed"},
                                                  {"error_message", written.error().Text()},
                                                  {"exit_code", 1}});
    return std::unexpected(written.error());
  }
  std::string status = "completed";
  if (!storedata::chatAnalysisBoolDefault(jsonstrict::Member(payload, "analysis_ready"), false)) {
    status = bgID(payload, "status");
    if (status.empty()) status = "partial_success";
  }
  std::string now = stampNow();
  (void)mergeJobFile(
      jobFile, Value{{"status", status}, {"updated_at", now}, {"heartbeat_at", now}, {"exit_code", 0}});
  return {};
}

std::expected<void, errors::Error> runChatAnalysisBackgroundWorker(cobracmd::Command&,
                                                                   const AllPendingDeps& deps,
                                                                   const FetchMessagesOptions& options) {
  return runChatAnalysisBackgroundWorkerService(cli::CommandContext(), deps, options);
}

// --- status -------------------------------------------------------------

bool jobIsStale(const Value& job, Clock::time_point now) {
  std::string status = bgID(job, "status");
  if (status == "completed" || status == "failed" || status == "partial_success") return false;
  std::string heartbeat = bgID(job, "heartbeat_at");
  if (heartbeat.empty()) return false;
  auto at = bgParseRFC3339(heartbeat);
  if (!at) return false;
  if (now - *at < std::chrono::seconds(kBgStaleSeconds)) return false;
  auto pid = storedata::chatAnalysisInt64(jsonstrict::Member(job, "pid"));
  if (pid && *pid > 0 && processAlive(*pid)) return false;
  return true;
}

std::expected<Value, errors::Error> readChatAnalysisJobStatus(std::string_view jobFile) {
  auto job = readJSONFile(jobFile);
  if (!job) return std::unexpected(job.error());
  const Value& j = *job;
  std::string exe;
  if (auto resolved = execpipeline::resolveSellboxBinary()) exe = *resolved;

  if (std::string resultFile = bgID(j, "result_file"); !resultFile.empty()) {
    if (auto result = readJSONFile(resultFile); result && result->is_object()) {
      Value payload = std::move(*result);
      for (const char* key : {"job_file", "log_file", "result_file"}) {
        if (std::string v = bgID(j, key); !v.empty()) payload[key] = v;
      }
      if (storedata::chatAnalysisBoolDefault(jsonstrict::Member(payload, "analysis_ready"), false)) {
        payload["status"] = "completed";
        if (auto verified = verifyFinalArtifacts(payload); !verified) {
          payload["status"] = "failed";
          payload["analysis_ready"] = false;
          payload["error_reason"] = "missing_final_artifact";
          payload["error_message"] = verified.error().Text();
        }
      } else if (bgText(payload, "status") == "completed") {
        payload["status"] = "failed";
        payload["analysis_ready"] = false;
        payload["error_reason"] = "completed_without_analysis_ready";
      }
      bgEnsureOutcomeKeys(payload);
      if (!exe.empty()) addStructuredResumeCommands(payload, exe);
      return payload;
    }
  }

  std::string status = bgID(j, "status");
  Value payload{{"status", status.empty() ? "running" : status},
                {"analysis_ready", false},
                {"background", true},
                {"all_pending", true},
                {"job_file", std::string(jobFile)},
                {"log_file", bgText(j, "log_file")},
                {"result_file", bgText(j, "result_file")}};
  if (auto part = storedata::chatAnalysisInt64(jsonstrict::Member(j, "current_part")); part && *part > 0) payload["current_part"] = *part;
  if (std::string v = bgID(j, "error_reason"); !v.empty()) payload["error_reason"] = v;
  if (std::string v = bgID(j, "error_message"); !v.empty()) payload["error_message"] = v;
  std::string manifestFile = bgID(j, "manifest_file");
  if (!manifestFile.empty()) {
    if (auto manifest = readJSONFile(manifestFile)) {
      payload["resume_manifest"] = manifestFile;
      payload["manifest_status"] = manifestStatusOf(*manifest);
      std::int64_t next = nextPendingManifestPart(*manifest);
      payload["next_part"] = next > 0 ? Value(next) : Value(nullptr);
    }
  }
  if (status == "completed") {
    payload["status"] = "failed";
    payload["error_reason"] = "completed_without_result";
  } else if (status == "failed") {
    if (bgID(j, "error_reason").empty()) payload["error_reason"] = "worker_failed";
  } else if (jobIsStale(j)) {
    payload["status"] = "stale";
    payload["error_reason"] = "worker_heartbeat_timeout";
    if (!manifestFile.empty()) payload["next_command_args"] = nextAllPendingCommandArgs(manifestFile, kBgResumeSeconds);
  } else if (status == "partial_success" && !manifestFile.empty()) {
    payload["next_command_args"] = nextAllPendingCommandArgs(manifestFile, kBgResumeSeconds);
  } else {
    payload["poll_command_args"] = bgPollArgs(std::string(jobFile));
  }
  bgEnsureOutcomeKeys(payload);
  if (!exe.empty()) addStructuredResumeCommands(payload, exe);
  return payload;
}

}  // namespace sellbox::app::chatanalysis
