// The fetch-messages all-pending run and its resume: fetches an input and, once it is split, runs each pending
// part of the parts manifest (child manifests included) until the parts are merged into the final messages file.
// Each part runs under its manifest lock, and the manifest on disk is what carries progress: a run that spends
// its time budget ends not ready with the command that resumes it, and the final artifacts are checked last.
#include "app/chatanalysis/collect/all_pending.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "app/chatanalysis/shared/reasons.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "app/chatanalysis/shared/background_job_file.hpp"
#include "app/chatanalysis/collect/buyer_message_fetch.hpp"
#include "app/chatanalysis/shared/executor.hpp"
#include "app/chatanalysis/collect/job_flags.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/collect/manifest_lock.hpp"
#include "app/chatanalysis/collect/merge_messages.hpp"
#include "app/chatanalysis/collect/parts_manifest.hpp"
#include "app/chatanalysis/ready/render_compact.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "storedata/chat_values.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"
#include "pathutils/input.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace fs = std::filesystem;
using Value = jsonstrict::Value;
using Clock = std::chrono::system_clock;

std::string apText(const Value& obj, std::string_view key) { return storedata::chatAnalysisString(jsonstrict::Member(obj, key)); }
std::string apID(const Value& obj, std::string_view key) { return storedata::chatAnalysisIDString(jsonstrict::Member(obj, key)); }

// The value of `key`, or null so that a merge removes it from a record.
Value apCopyOrNull(const Value& obj, std::string_view key) {
  const Value* v = jsonstrict::Member(obj, key);
  return v != nullptr ? *v : Value(nullptr);
}

// The run's payload turned failed: not ready for analysis, `reason` says why.
void apFail(Value& payload, std::string reason) {
  payload["status"] = "failed";
  payload["analysis_ready"] = false;
  payload["error_reason"] = std::move(reason);
}

// The counts and summary a part's fetch reports, copied (null where it
// gave none) into a manifest update or the part's result.
void apCopyPartCounts(Value& into, const Value& r) {
  for (const char* key : {"totalInputConversations", "totalConversationsWithMessages", "totalMessages",
                          "totalFailedConversations", "failure_summary_file"}) {
    into[key] = apCopyOrNull(r, key);
  }
}

std::string apAbsClean(std::string_view path) {
  fs::path p{std::string(path)};
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p.lexically_normal().string();
  return abs.lexically_normal().string();
}

bool apTrueValue(const Value* v) { return storedata::chatAnalysisBoolDefault(v, false); }
bool apAnalysisReady(const Value& payload) { return apTrueValue(jsonstrict::Member(payload, "analysis_ready")); }

std::int64_t apIntOr(const Value& obj, std::string_view key, std::int64_t fallback) {
  auto v = storedata::chatAnalysisInt64(jsonstrict::Member(obj, key));
  return v ? *v : fallback;
}

Value apNextPartValue(std::int64_t next) { return next > 0 ? Value(next) : Value(nullptr); }

// The final messages file of a buyer-snapshot manifest.
std::string apBuyerMessageOutputFromManifest(const Value& manifest) {
  return buyerMessageOutputFromManifest(manifest);
}

// POSIX single-quoting for a copy-paste command line.

// A held manifest lock that also keeps the run's held-lock set right.
class ApHeldLock {
 public:
  ApHeldLock(ManifestLock lock, std::set<std::string>& held, std::string key)
      : lock_(std::move(lock)), held_(&held), key_(std::move(key)) {
    held_->insert(key_);
  }
  ApHeldLock(ApHeldLock&& o) noexcept : lock_(std::move(o.lock_)), held_(o.held_), key_(std::move(o.key_)) {
    o.held_ = nullptr;
  }
  ApHeldLock& operator=(ApHeldLock&&) = delete;
  ApHeldLock(const ApHeldLock&) = delete;
  ApHeldLock& operator=(const ApHeldLock&) = delete;
  ~ApHeldLock() {
    if (held_ != nullptr) held_->erase(key_);
    lock_.Release();
  }

 private:
  ManifestLock lock_;
  std::set<std::string>* held_;
  std::string key_;
};

Value apEmptyManifest() { return Value::object(); }

class AllPendingRunner {
 public:
  AllPendingRunner(cobracmd::Command* cmd, Executor exec, FetchMessagesOptions options,
                               MessageFetch fetch)
      : cmd_(cmd), exec_(std::move(exec)), options_(std::move(options)), fetch_(std::move(fetch)) {
    if (!fetch_) {
      fetch_ = [](const Executor& e, const FetchMessagesOptions& o) { return fetchMessages(e, o); };
    }
    if (options_.MaxRunSeconds > 0 && std::isfinite(options_.MaxRunSeconds)) {
      deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(options_.MaxRunSeconds));
    }
    jobFile_ = options_.JobFile;
  }

  void holdLock(const std::string& cleanedPath) { held_.insert(cleanedPath); }

  std::expected<Value, errors::Error> run(const std::string& inputFile, const std::string& resumeManifest,
                                          const std::string& conversationOut) {
    if (!strutil::Blank(resumeManifest)) return runManifest(resumeManifest, conversationOut);
    if (strutil::Blank(inputFile)) {
      return std::unexpected(errors::NewValidation("--input-file or --resume-manifest is required with --all-pending",
                                                   {errors::WithReason(reasons::kMissingRequiredParameter)}));
    }
    std::string predicted;
    std::optional<ApHeldLock> freshLock;
    if (auto p = predictSplitManifestPath(inputFile, options_.OutputDir)) {
      predicted = *p;
      std::string key = apAbsClean(predicted);
      if (held_.count(key) == 0) {
        auto lock = acquireManifestLock(predicted);
        if (!lock) {
          if (isManifestLocked(lock.error())) {
            return terminalManifestFailurePayload(predicted, apEmptyManifest(), reasons::kManifestLocked, 0,
                                                              lock.error());
          }
          return std::unexpected(lock.error());
        }
        freshLock.emplace(std::move(*lock), held_, key);
      }
    }
    // A failed prediction leaves the input's problem to the initial fetch.
    if (!predicted.empty()) {
      if (auto manifest = reusableFreshManifest(inputFile, predicted, options_.ChunkSize)) {
        Value refreshed = refreshFreshManifestSource(predicted, *manifest, inputFile);
        updateJob({{"manifest_file", predicted}, {"manifest_status", manifestStatusOf(refreshed)}});
        return runManifest(predicted, conversationOut);
      }
    }
    auto result = runInitialInput(inputFile);
    if (!result) return std::unexpected(result.error());
    std::string manifest = apID(*result, "resume_manifest");
    if (manifest.empty()) return finalizeDirectPayload(std::move(*result));
    return runManifest(manifest, conversationOut);
  }

  std::expected<Value, errors::Error> runManifestPart(const std::string& manifestPath, std::int64_t partNumber) {
    auto manifest = readJSONFile(manifestPath);
    if (!manifest) return std::unexpected(manifest.error());
    auto part = manifestPartByNumber(*manifest, partNumber);
    if (!part) return std::unexpected(part.error());
    std::string partFile = apID(*part, "part_file");
    std::string messageFile = apID(*part, "message_file");
    if (messageFile.empty() && partNumber >= 1) {
      if (const Value* expected = jsonstrict::Member(*manifest, "expectedMessageFiles"); expected && expected->is_array() &&
                                                                               expected->size() >= static_cast<std::size_t>(partNumber)) {
        messageFile = storedata::chatAnalysisIDString((*expected)[static_cast<std::size_t>(partNumber - 1)]);
      }
    }
    if (partFile.empty() || messageFile.empty()) {
      return std::unexpected(errors::NewValidation("manifest part is missing part_file or message_file",
                                                   {errors::WithReason(reasons::kInvalidInput)}));
    }
    if (std::string child = apID(*part, "child_resume_manifest"); !child.empty()) {
      return finishChildManifest(manifestPath, partNumber, child, messageFile);
    }

    FetchMessagesOptions partOptions = fetchOptions(partFile);
    partOptions.OutputDir = fs::path(messageFile).parent_path().string();
    partOptions.ConversationOut.clear();
    partOptions.BuyerFilterID.clear();
    auto result = fetch_(exec_, partOptions);
    if (!result) {
      (void)updateManifestPart(manifestPath, partNumber,
                                           Value{{"status", "failed"}, {"errorMsg", result.error().Text()}});
      return std::unexpected(result.error());
    }
    const Value& r = *result;
    if (std::string child = apID(r, "resume_manifest"); !child.empty()) {
      Value updates = Value::object();
      for (const char* key : {"status", "output_file", "compact_file", "totalInputConversations",
                              "totalConversationsWithMessages", "totalMessages", "totalFailedConversations",
                              "totalPendingConversations", "failure_summary_file"}) {
        updates[key] = apCopyOrNull(r, key);
      }
      updates["child_resume_manifest"] = child;
      (void)updateManifestPart(manifestPath, partNumber, updates);
      return finishChildManifest(manifestPath, partNumber, child, messageFile);
    }

    std::string outputFile = apID(r, "output_file");
    Value compact = apCopyOrNull(r, "compact_file");
    if (!outputFile.empty() && !storedata::chatAnalysisSameFilePath(outputFile, messageFile)) {
      if (auto copied = copyUTF8File(outputFile, messageFile); !copied) {
        return std::unexpected(copied.error());
      }
      auto written = writeCompactFile(messageFile, "", partFile);
      if (!written) return std::unexpected(written.error());
      compact = *written;
    }
    struct stat st {};
    if (::stat(messageFile.c_str(), &st) != 0) {
      errors::Error err = errors::FromErrno("stat", messageFile, errno);
      (void)updateManifestPart(manifestPath, partNumber,
                                           Value{{"status", "failed"}, {"errorMsg", err.Text()}});
      return std::unexpected(err);
    }
    Value updates{{"totalPendingConversations", nullptr},
                  {"child_resume_manifest", nullptr},
                  {"status", apCopyOrNull(r, "status")},
                  {"output_file", messageFile},
                  {"compact_file", compact}};
    apCopyPartCounts(updates, r);
    if (auto updated = updateManifestPart(manifestPath, partNumber, updates); !updated) {
      return std::unexpected(updated.error());
    }
    Value out{{"status", "completed"},
              {"analysis_ready", true},
              {"collection_status", apCopyOrNull(r, "status")},
              {"output_file", messageFile},
              {"compact_file", compact}};
    apCopyPartCounts(out, r);
    out["totalPendingConversations"] = 0;
    return out;
  }

 private:
  FetchMessagesOptions fetchOptions(const std::string& inputFile) const {
    FetchMessagesOptions o = options_;
    o.InputFile = inputFile;
    o.ResumeManifest.clear();
    o.Part = 0;
    o.AllPending = false;
    o.Background = false;
    o.BackgroundWorker = false;
    o.JobStatus.clear();
    o.JobFile.clear();
    o.JobResultFile.clear();
    o.MaxRunSeconds = remainingSeconds();
    return o;
  }

  std::expected<Value, errors::Error> runInitialInput(const std::string& inputFile) {
    return fetch_(exec_, fetchOptions(inputFile));
  }

  std::expected<Value, errors::Error> runManifest(const std::string& manifestPath, const std::string& conversationOut) {
    if (strutil::Blank(manifestPath)) {
      return std::unexpected(errors::NewValidation("manifest path is required",
                                                   {errors::WithReason(reasons::kMissingRequiredParameter)}));
    }
    const std::string P = apAbsClean(strutil::Trim(manifestPath));
    updateJob({{"manifest_file", P}});
    std::optional<ApHeldLock> lock;
    if (held_.count(P) == 0) {
      auto acquired = acquireManifestLock(P);
      if (!acquired) {
        if (isManifestLocked(acquired.error())) {
          auto m = readJSONFile(P);
          return terminalManifestFailurePayload(P, m ? *m : apEmptyManifest(), reasons::kManifestLocked, 0,
                                                            acquired.error());
        }
        return std::unexpected(acquired.error());
      }
      lock.emplace(std::move(*acquired), held_, P);
    }

    while (true) {
      auto manifest = readJSONFile(P);
      if (!manifest) return std::unexpected(manifest.error());
      std::string out = conversationOut;
      if (strutil::Blank(out)) out = apBuyerMessageOutputFromManifest(*manifest);
      Value status = manifestStatusOf(*manifest);
      std::int64_t next = nextPendingManifestPart(*manifest);
      if (next <= 0) {
        auto again = readJSONFile(P);
        if (!again) return std::unexpected(again.error());
        if (manifestReadyToMerge(*again)) return mergeManifest(P, *again, out);
        return terminalManifestFailurePayload(P, *again, reasons::kManifestNotReady, 0, {});
      }
      if (deadlineExceeded()) return notReadyPayload(P, *manifest, "partial_success", "run_budget_exceeded", next, {});
      std::string key = manifestPartAttemptKey(P, next);
      if (attempted_.count(key) != 0) {
        return notReadyPayload(P, *manifest, allPendingStatusFromManifest(status), "part_already_attempted",
                               next, {});
      }
      attempted_.insert(key);
      updateJob({{"current_part", next}, {"manifest_status", status}});
      auto part = runManifestPart(P, next);
      auto reread = readJSONFile(P);
      const Value& latest = reread ? *reread : *manifest;
      if (!part) return terminalManifestFailurePayload(P, latest, "part_failed", next, part.error());
      if (apAnalysisReady(*part)) continue;
      std::string reason = apID(*part, "error_reason");
      if (reason.empty()) reason = "part_not_ready";
      return notReadyPayload(P, latest, apText(*part, "status"), reason, next, {});
    }
  }

  std::expected<Value, errors::Error> mergeManifest(const std::string& P, const Value& manifest,
                                                    const std::string& conversationOut) {
    std::string dir = !strutil::Blank(conversationOut) ? fs::path(strutil::Trim(conversationOut)).parent_path().string()
                                                : manifestOutputDir(P, options_);
    auto merged = mergeMessages(P, dir, strutil::Trim(conversationOut));
    if (!merged) return terminalManifestFailurePayload(P, manifest, "merge_failed", 0, merged.error());
    Value payload = std::move(*merged);
    if (!payload.is_object()) payload = Value::object();
    payload["status"] = "completed";
    payload["analysis_ready"] = true;
    payload["all_pending"] = true;
    payload["resume_manifest"] = P;
    payload["manifest_status"] = manifestStatusOf(manifest);
    if (auto verified = verifyFinalArtifacts(payload); !verified) {
      apFail(payload, "missing_final_artifact");
      payload["error_message"] = verified.error().Text();
    } else if (strutil::Blank(conversationOut) && allConversationsFailed(payload)) {
      apFail(payload, reasons::kCollectionFailed);
    }
    return payload;
  }

  std::expected<Value, errors::Error> finishChildManifest(const std::string& P, std::int64_t partNumber,
                                                          const std::string& child, const std::string& messageFile) {
    auto payload = run("", child, messageFile);
    if (!payload) return std::unexpected(payload.error());
    if (!apAnalysisReady(*payload)) return payload;
    const Value& r = *payload;
    std::string collection = "partial_success";
    if (allConversationsFailed(r)) {
      collection = "failed";
    } else if (apIntOr(r, "totalFailedConversations", 0) <= 0) {
      collection = "success";
    }
    Value updates{{"totalPendingConversations", nullptr},
                  {"child_resume_manifest", nullptr},
                  {"status", collection},
                  {"output_file", messageFile}};
    Value out{{"status", "completed"},
              {"analysis_ready", true},
              {"collection_status", collection},
              {"output_file", messageFile}};
    for (const char* key : {"compact_file", "totalInputConversations", "totalConversationsWithMessages",
                            "totalMessages", "totalFailedConversations"}) {
      updates[key] = apCopyOrNull(r, key);
      out[key] = apCopyOrNull(r, key);
    }
    if (auto updated = updateManifestPart(P, partNumber, updates); !updated) {
      return std::unexpected(updated.error());
    }
    out["totalPendingConversations"] = 0;
    return out;
  }

  Value finalizeDirectPayload(Value payload) const {
    if (!payload.is_object()) payload = Value::object();
    if (apIntOr(payload, "totalPendingConversations", 0) <= 0) {
      std::string status = apText(payload, "status");
      payload["collection_status"] = apCopyOrNull(payload, "status");
      payload["all_pending"] = true;
      if (status == "failed") {
        apFail(payload, reasons::kCollectionFailed);
      } else {
        payload["status"] = "completed";
        payload["analysis_ready"] = true;
        if (auto verified = verifyFinalArtifacts(payload); !verified) {
          apFail(payload, "missing_final_artifact");
          payload["error_message"] = verified.error().Text();
        }
      }
      return payload;
    }
    payload["analysis_ready"] = false;
    payload["error_reason"] = "pending_conversations";
    payload["next_command_args"] = nextAllPendingCommandArgs(apID(payload, "resume_manifest"), 0);
    return payload;
  }

  Value notReadyPayload(const std::string& P, const Value& manifest, std::string status, std::string_view reason,
                        std::int64_t failedPart, const errors::Error& cause) const {
    if (strutil::Blank(status) || status == "completed") status = "partial_success";
    Value payload{{"status", status},
                  {"analysis_ready", false},
                  {"all_pending", true},
                  {"resume_manifest", P},
                  {"manifest_status", manifestStatusOf(manifest)},
                  {"next_part", apNextPartValue(nextPendingManifestPart(manifest))},
                  {"next_command_args", nextAllPendingCommandArgs(P, options_.MaxRunSeconds)},
                  {"error_reason", reason}};
    if (failedPart > 0) payload["failed_part"] = failedPart;
    if (cause) payload["error_message"] = cause.Text();
    return payload;
  }

  bool deadlineExceeded() const { return deadline_.has_value() && Clock::now() > *deadline_; }

  double remainingSeconds() const {
    if (!deadline_) return 0;
    double left = std::chrono::duration<double>(*deadline_ - Clock::now()).count();
    return std::max(left, 0.001);
  }

  // Progress for a background job's readers; a failure never stops the run.
  void updateJob(const Value& fields) const {
    if (strutil::Blank(jobFile_)) return;
    (void)modifyJobFile(jobFile_, [&](Value& job) {
      mergeJobFields(job, fields);
      std::string now = jobTimestamp(Clock::now());
      job["updated_at"] = now;
      job["heartbeat_at"] = now;
      if (apText(job, "status") == "started") job["status"] = "running";
    });
  }

  cobracmd::Command* cmd_;
  Executor exec_;
  FetchMessagesOptions options_;
  MessageFetch fetch_;
  std::set<std::string> attempted_;
  std::set<std::string> held_;
  std::optional<Clock::time_point> deadline_;
  std::string jobFile_;
};

// Every final payload names its outcome, also when nothing went wrong.
void apEnsureOutcomeKeys(Value& payload) {
  if (!payload.is_object()) payload = Value::object();
  if (!payload.contains("status")) payload["status"] = "failed";
  if (!payload.contains("error_reason")) payload["error_reason"] = nullptr;
}

Executor apExecutor(std::optional<ctx::Context> context, cobracmd::Command* cmd, const LoadedCatalog& loaded,
                                WorkflowMetrics* metrics) {
  Executor e;
  e.ctx = std::move(context);
  e.cmd = cmd;
  e.cat = &loaded.catalog;
  e.runner = loaded.runner;
  e.metrics = metrics;
  return e;
}

}  // namespace

std::expected<AllPendingResult, errors::Error> runChatAnalysisFetchMessagesAllPendingService(
    const ctx::Context& context, const AllPendingDeps& deps, const FetchMessagesOptions& options) {
  if (context.StopToken().stop_requested()) {
    return std::unexpected(errors::WithCondition("context canceled", errors::Condition::Canceled));
  }
  JobFlagValues source;
  source.InputFile = options.InputFile;
  source.ResumeManifest = options.ResumeManifest;
  if (auto valid = validateChatAnalysisAllPendingSource(source); !valid) return std::unexpected(valid.error());
  if (!deps.loadCatalog) return std::unexpected(errors::NewInternal("chat-analysis catalog loader is not configured"));
  auto loaded = deps.loadCatalog(context);
  if (!loaded) return std::unexpected(loaded.error());
  // The catalog must outlive the executor that points into it.
  auto holder = std::make_shared<LoadedCatalog>(std::move(*loaded));
  AllPendingResult out;
  out.metrics = std::make_shared<WorkflowMetrics>();
  AllPendingRunner runner(nullptr, apExecutor(context, nullptr, *holder, out.metrics.get()), options,
                                      deps.fetch);
  auto payload = runner.run(options.InputFile, options.ResumeManifest, options.ConversationOut);
  if (!payload) return std::unexpected(payload.error());
  out.payload = std::move(*payload);
  apEnsureOutcomeKeys(out.payload);
  return out;
}

std::expected<AllPendingResult, errors::Error> runChatAnalysisFetchMessagesAllPending(
    cobracmd::Command&, const AllPendingDeps& deps, const FetchMessagesOptions& options) {
  return runChatAnalysisFetchMessagesAllPendingService(cli::CommandContext(), deps, options);
}

std::expected<Value, errors::Error> runLockedManifestPart(cobracmd::Command* cmd,
                                                                      std::string_view manifestPath,
                                                                      std::int64_t partNumber,
                                                                      const Executor& executor,
                                                                      const FetchMessagesOptions& options,
                                                                      const MessageFetch& fetch) {
  std::string path(manifestPath);
  auto manifest = readJSONFile(path);
  if (!manifest) return std::unexpected(manifest.error());
  auto part = manifestPartByNumber(*manifest, partNumber);
  if (!part) return std::unexpected(part.error());
  if (!manifestPartPending(*part)) {
    return std::unexpected(errors::NewValidation(
        fmt::format("manifest part {} is already terminal and cannot be rerun", partNumber),
        {errors::WithReason("part_not_pending"),
         errors::WithHint("Continue pending parts or run merge-messages after every part reaches a terminal state.")}));
  }
  AllPendingRunner runner(cmd, executor, options, fetch);
  runner.holdLock(apAbsClean(path));
  auto payload = runner.runManifestPart(path, partNumber);
  if (!payload) return std::unexpected(payload.error());
  auto after = readJSONFile(path);
  if (!after) return std::unexpected(after.error());
  Value out = std::move(*payload);
  out["resume_manifest"] = path;
  out["part"] = partNumber;
  out["manifest_status"] = manifestStatusOf(*after);
  if (auto record = manifestPartByNumber(*after, partNumber)) {
    out["part_status"] = apText(*record, "status");
  }
  if (manifestReadyToMerge(*after)) {
    out["merge_command"] =
        fmt::format("sellbox workflow chat-analysis merge-messages --manifest {} --format json",
                    strutil::POSIXShellQuote(path));
    out["merge_command_args"] =
        strutil::Blank(path) ? Value::array()
                      : Value{"sellbox", "workflow", "chat-analysis", "merge-messages", "--manifest", path, "--format",
                              "json"};
  }
  return out;
}

std::expected<void, errors::Error> runChatAnalysisFetchMessagesResume(cobracmd::Command& cmd,
                                                                      const AllPendingDeps& deps,
                                                                      const FetchMessagesOptions& options) {
  const std::string& resume = options.ResumeManifest;
  auto manifest = readJSONFile(resume);
  if (!manifest) return std::unexpected(manifest.error());
  if (options.Part > 0) {
    std::string path = apAbsClean(strutil::Trim(resume));
    auto lock = acquireManifestLock(path);
    if (!lock) {
      if (isManifestLocked(lock.error())) {
        Value payload = terminalManifestFailurePayload(path, *manifest, reasons::kManifestLocked, 0, lock.error());
        return writeChatAnalysisWorkflowResult(cmd, payload, nullptr);
      }
      return std::unexpected(lock.error());
    }
    if (!deps.loadCatalog) return std::unexpected(errors::NewInternal("chat-analysis catalog loader is not configured"));
    ctx::Context context = cli::CommandContext();
    auto loaded = deps.loadCatalog(context);
    if (!loaded) return std::unexpected(loaded.error());  // the lock goes with `lock`
    WorkflowMetrics metrics;
    auto payload = runLockedManifestPart(&cmd, path, options.Part,
                                                     apExecutor(std::nullopt, &cmd, *loaded, &metrics), options,
                                                     deps.fetch);
    if (!payload) return std::unexpected(payload.error());
    auto written = writeChatAnalysisWorkflowResult(cmd, *payload, &metrics);
    lock->Release();
    return written;
  }
  std::int64_t next = nextPendingManifestPart(*manifest);
  Value report{{"status", "resume_ready"}, {"resume_manifest", resume}};
  for (const char* key : {"partFiles", "expectedMessageFiles", "parts"}) report[key] = apCopyOrNull(*manifest, key);
  report["manifest_status"] = manifestStatusOf(*manifest);
  report["next_part"] = apNextPartValue(next);
  auto nextCommand = nextPartCommand(resume, next);
  report["next_command"] = next > 0 && nextCommand ? Value(*nextCommand) : Value(nullptr);
  report["next_action"] =
      "Run fetch-messages --resume-manifest <manifest> --part N for unfinished parts, then merge-messages.";
  report["sourceConversationFile"] = apCopyOrNull(*manifest, "sourceConversationFile");
  return writeChatAnalysisWorkflowResult(cmd, report, nullptr);
}

// --- small operations ---------------------------------------------------

std::optional<Value> reusableFreshManifest(std::string_view inputFile, std::string_view manifestPath,
                                                       std::int64_t chunkSize) {
  if (strutil::Blank(inputFile) || strutil::Blank(manifestPath)) return std::nullopt;
  auto input = readJSONFile(inputFile);
  auto manifest = readJSONFile(manifestPath);
  if (!input || !manifest || !input->is_object() || !manifest->is_object()) return std::nullopt;
  std::vector<Value> conversations = storedata::chatAnalysisExtractConversations(*input);
  auto context = storedata::chatAnalysisParseConversationContext(inputFile, *input);
  if (!context) return std::nullopt;
  const std::int64_t chunk = chunkSize < 1 ? 20 : chunkSize;
  const auto total = static_cast<std::int64_t>(conversations.size());
  const std::int64_t n = (total + chunk - 1) / chunk;
  if (n < 1) return std::nullopt;
  const Value& m = *manifest;
  if (apText(m, "scope") != context->scope || apText(m, "startDate") != context->startDate ||
      apText(m, "endDate") != context->endDate) {
    return std::nullopt;
  }
  auto sourceTotal = storedata::chatAnalysisInt64(jsonstrict::Member(m, "sourceTotalConversations"));
  auto manifestChunk = storedata::chatAnalysisInt64(jsonstrict::Member(m, "chunkSize"));
  if (!sourceTotal || *sourceTotal != total || !manifestChunk || *manifestChunk != chunk) return std::nullopt;
  auto totalParts = storedata::chatAnalysisInt64(jsonstrict::Member(m, "totalParts"));
  std::vector<std::string> partFiles = storedata::chatAnalysisStringSlice(jsonstrict::Member(m, "partFiles"));
  std::vector<std::string> messageFiles = storedata::chatAnalysisStringSlice(jsonstrict::Member(m, "expectedMessageFiles"));
  std::int64_t objectParts = 0;
  if (const Value* parts = jsonstrict::Member(m, "parts"); parts && parts->is_array()) {
    for (const auto& p : *parts) objectParts += p.is_object() ? 1 : 0;
  }
  if (!totalParts || *totalParts != n || static_cast<std::int64_t>(partFiles.size()) != n ||
      static_cast<std::int64_t>(messageFiles.size()) != n || objectParts != n) {
    return std::nullopt;
  }
  for (std::int64_t i = 1; i <= n; ++i) {
    auto part = manifestPartByNumber(m, i);
    if (!part) return std::nullopt;
    std::string partFile = apID(*part, "part_file");
    std::string messageFile = apID(*part, "message_file");
    if (partFile.empty() || messageFile.empty()) return std::nullopt;
    if (!storedata::chatAnalysisSameFilePath(partFile, partFiles[static_cast<std::size_t>(i - 1)]) ||
        !storedata::chatAnalysisSameFilePath(messageFile, messageFiles[static_cast<std::size_t>(i - 1)])) {
      return std::nullopt;
    }
    auto partDoc = readJSONFile(partFile);
    if (!partDoc || !partDoc->is_object()) return std::nullopt;
    auto from = static_cast<std::size_t>((i - 1) * chunk);
    auto to = static_cast<std::size_t>(std::min(i * chunk, total));
    std::vector<Value> slice(conversations.begin() + static_cast<std::ptrdiff_t>(from),
                             conversations.begin() + static_cast<std::ptrdiff_t>(to));
    if (!sameConversationSlice(storedata::chatAnalysisExtractConversations(*partDoc), slice)) return std::nullopt;
    std::error_code ec;
    if (!manifestPartPending(*part) && !fs::exists(messageFile, ec)) return std::nullopt;
  }
  return m;
}

Value refreshFreshManifestSource(std::string_view manifestPath, const Value& manifest,
                                             std::string_view inputFile) {
  if (storedata::chatAnalysisSameFilePath(apText(manifest, "sourceConversationFile"), inputFile)) return manifest;
  Value copy = manifest;
  copy["sourceConversationFile"] = std::string(inputFile);
  if (!writeJSONFile(manifestPath, copy)) return manifest;
  return copy;
}

bool sameConversationSlice(const std::vector<Value>& a, const std::vector<Value>& b) {
  if (a.size() != b.size()) return false;
  std::vector<Value> na = storedata::chatAnalysisNormalizeConversationZelIDs(a);
  std::vector<Value> nb = storedata::chatAnalysisNormalizeConversationZelIDs(b);
  for (std::size_t i = 0; i < na.size(); ++i) {
    if (jsonstrict::Encode(na[i]) != jsonstrict::Encode(nb[i])) return false;
  }
  return true;
}

bool allConversationsFailed(const Value& payload) {
  std::int64_t total = apIntOr(payload, "totalInputConversations", 0);
  if (total < 1) return false;
  auto failed = storedata::chatAnalysisInt64(jsonstrict::Member(payload, "totalFailedConversations"));
  if (!failed || *failed < total) return false;
  auto withMessages = storedata::chatAnalysisInt64(jsonstrict::Member(payload, "totalConversationsWithMessages"));
  auto messages = storedata::chatAnalysisInt64(jsonstrict::Member(payload, "totalMessages"));
  return (!withMessages || *withMessages == 0) && (!messages || *messages == 0);
}

Value terminalManifestFailurePayload(std::string_view manifestPath, const Value& manifest,
                                                 std::string_view reason, std::int64_t failedPart,
                                                 const errors::Error& cause) {
  Value payload{{"status", "failed"},
                {"analysis_ready", false},
                {"all_pending", true},
                {"resume_manifest", std::string(manifestPath)},
                {"manifest_status", manifestStatusOf(manifest)},
                {"error_reason", std::string(reason)}};
  if (failedPart > 0) payload["failed_part"] = failedPart;
  if (cause) payload["error_message"] = cause.Text();
  return payload;
}

std::expected<Value, errors::Error> manifestPartByNumber(const Value& manifest, std::int64_t partNumber) {
  for (const Value& part : manifestParts(manifest)) {
    auto n = storedata::chatAnalysisInt64(jsonstrict::Member(part, "part"));
    if ((n ? *n : 0) == partNumber) return part;
  }
  return std::unexpected(
      errors::NewValidation("manifest part not found", {errors::WithReason(reasons::kInvalidParameterValue)}));
}

std::string manifestPartAttemptKey(std::string_view manifestPath, std::int64_t partNumber) {
  return apAbsClean(manifestPath) + "#" + std::to_string(partNumber);
}

std::string allPendingStatusFromManifest(const Value& manifestStatus) {
  return apIntOr(manifestStatus, "failedParts", 0) >= 1 ? "failed" : "partial_success";
}

std::expected<void, errors::Error> verifyFinalArtifacts(const Value& payload) {
  for (const char* key : {"output_file", "compact_file"}) {
    std::string path = apID(payload, key);
    if (path.empty()) return std::unexpected(errors::New(fmt::format("{} is empty", key)));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      errors::Error cause = errors::FromErrno("stat", path, errno);
      return std::unexpected(errors::Wrap(fmt::format("{} missing: {}", key, cause.Text()), cause));
    }
  }
  return {};
}

std::expected<void, errors::Error> copyUTF8File(std::string_view source, std::string_view destination) {
  auto text = textencoding::ReadInputFileUTF8(std::string(source), pathutils::kJSONInput.maxBytes);
  if (!text) return std::unexpected(text.error());
  fs::path dest{std::string(destination)};
  if (dest.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) {
      return std::unexpected(
          errors::WithErrno(fmt::format("create directory {}: {}", dest.parent_path().string(), ec.message()), ec));
    }
    fs::permissions(dest.parent_path(), fs::perms(0755), ec);
  }
  return writeWorkspaceFile(dest.string(), *text, 0600);
}

std::string manifestOutputDir(std::string_view manifestPath, const FetchMessagesOptions& options) {
  std::string dir = strutil::Trim(options.OutputDir);
  if (!dir.empty() && (dir != "data" || options.OutputDirChanged)) {
    if (auto abs = ensureChatAnalysisDir(dir)) return *abs;
  }
  return fs::path(std::string(manifestPath)).parent_path().string();
}

std::vector<std::string> nextAllPendingCommandArgs(std::string_view manifestPath, double maxRunSeconds) {
  if (strutil::Blank(manifestPath)) return {};
  std::vector<std::string> args{"sellbox",           "workflow",           "chat-analysis", "fetch-messages",
                                "--resume-manifest", std::string(manifestPath), "--all-pending"};
  if (maxRunSeconds > 0) {
    args.emplace_back("--max-run-seconds");
    args.push_back(formatSeconds(maxRunSeconds));
  }
  args.emplace_back("--format");
  args.emplace_back("json");
  return args;
}

std::string formatSeconds(double seconds) {
  char buf[64];
  // Fixed notation: the shortest digits that read back exactly, never an
  // exponent (a command line reader may not accept one).
  auto res = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (res.ec != std::errc()) return fmt::format("{}", seconds);
  return std::string(buf, res.ptr);
}

}  // namespace sellbox::app::chatanalysis
