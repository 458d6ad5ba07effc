// `sellbox workflow chat-analysis reception-strategy download|save|delete`.
// save and delete change the store's online strategies: nothing remote
// without --yes, --dry-run wins, an update is checked against the online
// gmtModified first, a delete only runs while the local snapshot equals the
// online list. A failed save is never repeated: the online list decides what
// happened, and while it could not, save and delete wait for a download.
#include "app/chatanalysis/reception/reception_strategy_cmd.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "errors/rate_limit.hpp"
#include "app/chatanalysis/shared/executor.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/reception/reception_snapshot.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "storedata/chat_values.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/version.hpp"
#include "artifact/store.hpp"
#include "cache/store.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "discovery/bootstrap.hpp"
#include "executor/runner.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/strict.hpp"
#include "validate/path.hpp"
#include "writeclaim/request_claim.hpp"
#include "writeclaim/write_claim.hpp"
#include "pathutils/input.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using jsonstrict::Value;

constexpr std::string_view kRecvListTool = "ulvo.qk.list-reception-strategies";
constexpr std::string_view kRecvSaveTool = "ulvo.qk.save-reception-strategy";
constexpr std::string_view kRecvDeleteTool = "ulvo.qk.delete-reception-strategy";
constexpr int kRecvAttempts = 3;

struct RecvOnlineList {
  std::vector<Value> records;
  std::vector<std::string> artifactIds;
};

// Pause after failed attempt `attempt` (1-based): 50 ms, then 100 ms.
void recvPauseAfter(int attempt) {
  if (attempt == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (attempt == 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::string recvFirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!strutil::Blank(v)) return strutil::Trim(v);
  }
  return {};
}

std::string recvIDList(const std::vector<std::string>& ids) { return "[" + strutil::Join(ids, " ") + "]"; }

Value recvArgsObject(std::string_view sceneType, std::string_view strategyId) {
  Value v = Value::object();
  v["sceneType"] = std::string(sceneType);
  if (!strategyId.empty()) v["strategyId"] = std::string(strategyId);
  return v;
}

std::size_t recvCountID(const std::vector<Value>& list, std::string_view id) {
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [&](const Value& r) {
    return storedata::chatAnalysisIDString(jsonstrict::Member(r, "strategyId")) == id;
  }));
}

std::expected<RecvOnlineList, errors::Error> recvList(const ChatAnalysisExecutor& exec, std::string_view sceneType) {
  auto answer = exec.runTool(kRecvListTool, recvArgsObject(sceneType, ""));
  if (!answer) return std::unexpected(answer.error());
  auto expanded = chatAnalysisExpandArtifactPayload(std::move(*answer));
  if (!expanded) return std::unexpected(expanded.error());
  return RecvOnlineList{chatAnalysisFindStrategyList(expanded->first, false), std::move(expanded->second)};
}

std::expected<void, errors::Error> recvVerifyVersion(const ChatAnalysisExecutor& exec,
                                                     const ChatAnalysisReceptionSaveRequest& req) {
  auto list = recvList(exec, req.sceneType);
  if (!list) return std::unexpected(list.error());
  const Value* record = chatAnalysisFindReceptionStrategy(list->records, req.strategyId);
  if (record == nullptr) {
    return std::unexpected(errors::NewValidation(
        fmt::format("strategy version check could not uniquely find strategyId {} in the current {} strategy list",
                    strutil::Quote(req.strategyId), req.sceneType),
        {errors::WithReason(reasons::kStrategyVersionCheckUnavailable),
         errors::WithHint("Download the current strategy list again and resolve the target before retrying."),
         errors::WithRetryable(false)}));
  }
  const std::string online = storedata::chatAnalysisIDString(jsonstrict::Member(*record, "gmtModified"));
  if (online.empty()) {
    return std::unexpected(errors::NewValidation(
        fmt::format("strategy version check returned an empty gmtModified for strategyId {}",
                    strutil::Quote(req.strategyId)),
        {errors::WithReason(reasons::kStrategyVersionCheckUnavailable),
         errors::WithHint("Do not overwrite the strategy until the current online version can be verified."),
         errors::WithRetryable(false)}));
  }
  if (online != strutil::Trim(req.expectedGmtModified)) {
    return std::unexpected(errors::NewValidation(
        fmt::format("STRATEGY_VERSION_CONFLICT: strategyId {} changed online (local gmtModified={}, current "
                    "gmtModified={})",
                    strutil::Quote(req.strategyId), strutil::Quote(req.expectedGmtModified), strutil::Quote(online)),
        {errors::WithReason("strategy_version_conflict"),
         errors::WithHint("Preserve the local edit, download the latest strategy, show the diff, and obtain fresh "
                          "merchant confirmation before retrying."),
         errors::WithActions({"Do not retry automatically; preserve the local edit, download the latest strategy, "
                              "show the diff, and obtain fresh merchant confirmation."}),
         errors::WithRetryable(false)}));
  }
  return {};
}

// Re-reads the online list until the mutation shows, then rebuilds the
// snapshot; leaves the stale marker when it never does.
std::expected<Value, errors::Error> recvRefreshAfterMutation(const ChatAnalysisExecutor& exec,
                                                             std::string_view sceneType, const std::string& dir,
                                                             std::string_view strategyId, std::string_view mutation,
                                                             std::string_view topic, std::string_view content) {
  auto paths = chatAnalysisReceptionSnapshotPathsMode(sceneType, dir, "", true);
  if (!paths) return std::unexpected(paths.error());
  const std::string id = strutil::Trim(strategyId);
  errors::Error last;
  for (int attempt = 1; attempt <= kRecvAttempts; ++attempt) {
    auto list = recvList(exec, sceneType);
    if (!list) {
      last = list.error();
    } else if (mutation == "delete" && !id.empty() && recvCountID(list->records, id) == 1) {
      last = errors::New("deleted strategy still appears in the online list");
    } else if (mutation == "save" && !chatAnalysisReceptionSaveVisible(list->records, id, topic, content)) {
      last = errors::New("saved strategy is not yet visible with the expected content in the online list");
    } else {
      auto snapshot = chatAnalysisReplaceReceptionSnapshot(sceneType, paths->dir, paths->index, list->artifactIds,
                                                           list->records);
      if (snapshot) {
        chatAnalysisRemoveReceptionSnapshotStale(paths->dir);
        return std::move(*snapshot);
      }
      last = snapshot.error();
    }
    recvPauseAfter(attempt);
  }
  chatAnalysisMarkReceptionSnapshotStale(paths->dir, sceneType, id, mutation, last);
  return std::unexpected(errors::NewValidation(
      fmt::format("reception strategy {} succeeded online, but the local snapshot refresh failed: {}", mutation,
                  last.Text()),
      {errors::WithReason(reasons::kSnapshotRefreshFailed), errors::WithCause(last)}));
}

// The strategy ids of the local snapshot, which was taken before the save
// was sent; nullopt when there is none to read.
std::optional<std::set<std::string>> recvSnapshotIDs(const std::string& indexPath) {
  auto index = chatAnalysisReadJSONFile(indexPath);
  if (!index || !index->is_object()) return std::nullopt;
  const Value* strategies = jsonstrict::Member(*index, "strategies");
  if (strategies == nullptr || !strategies->is_array()) return std::nullopt;
  std::set<std::string> ids;
  for (const Value& s : *strategies) ids.insert(storedata::chatAnalysisIDString(jsonstrict::Member(s, "strategyId")));
  return ids;
}

// Whether the online list shows the save as this run's own: an update by
// its id; a create only by one matching strategy that the local snapshot
// did not hold already (an identical one made earlier is not this create).
bool recvSaveShows(const std::vector<Value>& records, const ChatAnalysisReceptionSaveRequest& req,
                   const std::optional<std::set<std::string>>& before) {
  if (!req.strategyId.empty()) {
    return chatAnalysisReceptionSaveVisible(records, req.strategyId, req.topic, req.content);
  }
  if (!before) return false;
  std::vector<Value> added;
  for (const Value& r : records) {
    if (!before->contains(storedata::chatAnalysisIDString(jsonstrict::Member(r, "strategyId")))) added.push_back(r);
  }
  return chatAnalysisReceptionSaveVisible(added, "", req.topic, req.content);
}

std::expected<Value, errors::Error> recvReconcileSaveFailure(const ChatAnalysisExecutor& exec, Value printed,
                                                             const ChatAnalysisReceptionSaveRequest& req,
                                                             const ReceptionSnapshotPaths& paths,
                                                             const errors::Error& saveErr) {
  constexpr std::string_view kUnwritten = "the online list was read, but the reconciled local snapshot could not be written";
  const std::optional<std::set<std::string>> before =
      req.strategyId.empty() ? recvSnapshotIDs(paths.index) : std::nullopt;
  std::optional<RecvOnlineList> lastList;
  errors::Error lastListErr;
  for (int attempt = 1; attempt <= kRecvAttempts; ++attempt) {
    auto list = recvList(exec, req.sceneType);
    if (!list) {
      lastListErr = list.error();
    } else if (recvSaveShows(list->records, req, before)) {
      auto snapshot =
          chatAnalysisReplaceReceptionSnapshot(req.sceneType, paths.dir, paths.index, list->artifactIds, list->records);
      if (!snapshot) {
        chatAnalysisMarkReceptionSnapshotOutcomeUnknown(paths.dir, req.sceneType, req.strategyId, false,
                                                        snapshot.error());
        return std::unexpected(
            chatAnalysisReceptionSaveOutcomeError(saveErr, snapshot.error(), paths.dir, kUnwritten, req.sceneType));
      }
      chatAnalysisRemoveReceptionSnapshotStale(paths.dir);
      printed["status"] = "partial_success";
      printed["success"] = true;
      printed["mutationSucceeded"] = true;
      printed["mutationReconciled"] = true;
      printed["snapshotRefreshed"] = true;
      printed["retryable"] = false;
      printed["errorReason"] = "save_response_failed_after_mutation";
      printed["errorMessage"] = saveErr.Text();
      printed["refreshedSnapshot"] = std::move(*snapshot);
      return printed;
    } else {
      lastList = std::move(*list);
    }
    recvPauseAfter(attempt);
  }
  if (!lastList) {
    chatAnalysisMarkReceptionSnapshotOutcomeUnknown(paths.dir, req.sceneType, req.strategyId, false, lastListErr);
    return std::unexpected(chatAnalysisReceptionSaveOutcomeError(
        saveErr, lastListErr, paths.dir, "the online strategy list could not be read after the failed save response",
        req.sceneType));
  }
  auto snapshot =
      chatAnalysisReplaceReceptionSnapshot(req.sceneType, paths.dir, paths.index, lastList->artifactIds, lastList->records);
  if (!snapshot) {
    chatAnalysisMarkReceptionSnapshotOutcomeUnknown(paths.dir, req.sceneType, req.strategyId, false, snapshot.error());
    return std::unexpected(chatAnalysisReceptionSaveOutcomeError(saveErr, snapshot.error(), paths.dir, kUnwritten, req.sceneType));
  }
  std::string finding = "the expected strategy content is not visible in the reconciled online list";
  if (req.strategyId.empty() && !before) {
    finding = fmt::format("no local snapshot ({}) tells a strategy this create made from one that was online before",
                          strutil::Quote(paths.index));
  } else if (!req.strategyId.empty() && recvCountID(lastList->records, req.strategyId) != 1) {
    finding = fmt::format("the update target strategyId {} disappeared from the reconciled online list",
                          strutil::Quote(req.strategyId));
  }
  chatAnalysisMarkReceptionSnapshotOutcomeUnknown(paths.dir, req.sceneType, req.strategyId, true, saveErr);
  return std::unexpected(chatAnalysisReceptionSaveOutcomeError(saveErr, errors::Error(), paths.dir, finding, req.sceneType));
}

// The claim names the strategy written (the digest stands for the whole
// payload): a content never lands in the claim or in its errors.
writeclaim::Write recvWrite(std::string_view tool, const Value& args) {
  jsonstrict::EncodeOptions options;
  options.sort_keys = true;
  const std::string sent = jsonstrict::Encode(args, options);
  const std::string id = storedata::chatAnalysisIDString(jsonstrict::Member(args, "strategyId"));
  return writeclaim::NameWrite(
      fmt::format("{} sceneType={} strategyId={}", tool,
                  storedata::chatAnalysisString(jsonstrict::Member(args, "sceneType")), id.empty() ? "(new)" : id),
      sent);
}

// The outcome-unknown answer of a change whose claim stays: only the online
// list, through a download, settles it.
writeclaim::UnknownOutcome recvUnknownOutcome(std::string_view sceneType, std::string subreason) {
  return {"an earlier reception strategy change",
          fmt::format("Run `sellbox workflow chat-analysis reception-strategy download --scene-type {}` to reconcile "
                      "the local snapshot with the online list (it settles the claim), then decide on a new change.",
                      sceneType),
          reasons::kReceptionStrategyMutationOutcomeUnknown, std::move(subreason)};
}

errors::Error recvClaimOutcomeError(const writeclaim::ClaimFile& claim, const writeclaim::Claim& record,
                                    std::string_view sceneType, const writeclaim::Write* asked = nullptr) {
  return writeclaim::OutcomeUnknownError(claim, record, recvUnknownOutcome(sceneType, "mutation_claim_unsettled"),
                                         asked);
}

// The answer of the last save or delete of the scene, kept beside its claim.
std::string recvAnswerPath(const writeclaim::ClaimFile& claim) { return claim.Path() + ".answer.json"; }

std::optional<Value> recvKeptAnswer(const std::string& path, const writeclaim::Write& write,
                                    std::chrono::milliseconds window) {
  auto kept = writeclaim::RecentAnswer(path, write, window);
  if (!kept) return std::nullopt;
  auto decoded = jsonstrict::DecodeAny(*kept);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::expected<Value, errors::Error> recvVerifySnapshot(const ChatAnalysisExecutor& exec, std::string_view sceneType,
                                                       std::string_view strategyId, const std::string& indexPath) {
  auto index = chatAnalysisReadJSONFile(indexPath);
  if (!index) {
    return std::unexpected(errors::NewValidation(
        fmt::format("cannot read local reception snapshot {}: {}", strutil::Quote(indexPath), index.error().Text()),
        {errors::WithReason(reasons::kInvalidInput),
         errors::WithHint("Download the current scene snapshot before deleting a reception strategy."),
         errors::WithCause(index.error())}));
  }
  const std::string indexScene = strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(*index, "sceneType")));
  if (indexScene != sceneType) {
    return std::unexpected(errors::NewValidation(
        fmt::format("snapshot sceneType {} does not match requested sceneType {}", strutil::Quote(indexScene),
                    strutil::Quote(sceneType)),
        {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  std::vector<Value> local;
  if (const Value* s = jsonstrict::Member(*index, "strategies"); s != nullptr && s->is_array()) {
    for (const Value& e : *s) {
      if (e.is_object()) local.push_back(e);
    }
  }
  const std::string localDigest = chatAnalysisReceptionSnapshotDigest(sceneType, local);
  auto online = recvList(exec, sceneType);
  if (!online) return std::unexpected(online.error());
  const std::string remoteDigest = chatAnalysisReceptionSnapshotDigest(sceneType, online->records);
  const Value* target = chatAnalysisFindReceptionStrategy(online->records, strategyId);
  if (localDigest != remoteDigest) {
    const auto diff = chatAnalysisReceptionSnapshotDiff(local, online->records);
    return std::unexpected(errors::NewValidation(
        fmt::format("RECEPTION_SNAPSHOT_CONFLICT: local snapshot {} differs from the current {} strategy list "
                    "(local={}, remote={}; added={}, removed={}, modified={})",
                    strutil::Quote(indexPath), sceneType, localDigest, remoteDigest, recvIDList(diff.addedStrategyIds),
                    recvIDList(diff.removedStrategyIds), recvIDList(diff.modifiedStrategyIds)),
        {errors::WithReason("reception_snapshot_conflict"),
         errors::WithHint("Refresh the scene snapshot, resolve the target again, show it to the merchant, and obtain "
                          "fresh confirmation."),
         errors::WithActions({"Do not delete with the stale confirmation; refresh the snapshot and reconfirm the "
                              "target."}),
         errors::WithRetryable(false)}));
  }
  if (target == nullptr || chatAnalysisFindReceptionStrategy(local, strategyId) == nullptr) {
    return std::unexpected(errors::NewValidation(
        fmt::format("strategyId {} is not uniquely present in both the local and online {} snapshots",
                    strutil::Quote(strategyId), sceneType),
        {errors::WithReason("strategy_target_unavailable"),
         errors::WithHint("Refresh the snapshot and resolve the delete target again."), errors::WithRetryable(false)}));
  }
  auto raw = [&](const char* key) {
    const Value* v = jsonstrict::Member(*target, key);
    return v ? *v : Value();
  };
  Value check = Value::object();
  check["consistent"] = true;
  check["localDigest"] = localDigest;
  check["remoteDigest"] = remoteDigest;
  Value t = Value::object();
  t["strategyId"] = std::string(strategyId);
  t["sceneType"] = std::string(sceneType);
  t["topic"] = raw("topic");
  t["description"] = raw("description");
  t["gmtModified"] = raw("gmtModified");
  check["target"] = std::move(t);
  return check;
}

// --- command runs ------------------------------------------------------------

struct RecvDeps {
  std::shared_ptr<cache::Store> store;
  GlobalFlags* flags = nullptr;
  std::shared_ptr<executor::Runner> runner;
};

struct RecvLoaded {
  LoadedCatalog loaded;
  ChatAnalysisWorkflowMetrics metrics;
  ChatAnalysisExecutor exec;
};

std::expected<std::unique_ptr<RecvLoaded>, errors::Error> recvLoad(cobracmd::Command& cmd, const RecvDeps& deps) {
  const ctx::Context context = cli::CommandContext();
  auto loaded =
      loadCatalogFromBackendWithBootstrap(context, deps.store.get(), *deps.flags, deps.runner, discovery::bootstrapCatalog);
  if (!loaded) return std::unexpected(loaded.error());
  auto out = std::make_unique<RecvLoaded>();
  out->loaded = std::move(*loaded);
  out->exec.cmd = &cmd;
  out->exec.cat = &out->loaded.catalog;
  out->exec.runner = out->loaded.runner;
  out->exec.metrics = &out->metrics;
  return out;
}

// A save or delete is claimed twice: by the scene's folder and by the
// request in the configuration folder's store, under the name the tool
// command gives the identical request, so either road meets the other's
// claim. The folder's write carries the request's digest: whoever settles
// the folder claim finds the request's claim by it.
struct RecvWrites {
  writeclaim::Write request;
  writeclaim::Write folder;
  writeclaim::Outgoing outgoing;  // what leaves, claimed as `request`
};

std::expected<RecvWrites, errors::Error> recvWritesOf(const ChatAnalysisExecutor& exec, std::string_view tool,
                                                      const Value& args) {
  auto request = exec.requestWriteOf(tool, args);
  if (!request) return std::unexpected(request.error());
  writeclaim::Write folder = recvWrite(tool, args);
  folder.Digest = request->Digest;
  auto outgoing = exec.outgoingOf(tool, args, *request);
  if (!outgoing) return std::unexpected(outgoing.error());
  return RecvWrites{std::move(*request), std::move(folder), std::move(*outgoing)};
}

// The request's claim beside the folder claim `record`, nullopt when the
// record names no save or delete (an older build's claim).
std::optional<writeclaim::ClaimFile> recvRequestClaimOf(const ChatAnalysisExecutor& exec,
                                                        const writeclaim::Claim& record) {
  const std::string_view target = record.Target;
  const std::string_view tool = target.substr(0, target.find(' '));
  if (tool != kRecvSaveTool && tool != kRecvDeleteTool) return std::nullopt;
  auto named = exec.requestWriteOf(tool, Value::object());
  if (!named) return std::nullopt;
  auto file = writeclaim::RequestClaimOf(writeclaim::Write{named->Target, record.Digest});
  if (!file) return std::nullopt;
  return std::move(*file);
}

// The folder claim `record` settled: the request's claim beside it goes too,
// unless a live run holds it.
void recvSettleRequestClaim(const ChatAnalysisExecutor& exec, const writeclaim::Claim& record) {
  auto request = recvRequestClaimOf(exec, record);
  if (!request) return;
  if (auto held = request->Examine(); held && held->State() != writeclaim::Standing::InProgress) {
    (void)request->Settle();
  }
}

// A live run sending the identical request holds its claim: a folder claim
// a dead run left is then not the one to answer by.
std::optional<errors::Error> recvHeldRequest(const writeclaim::Write& request) {
  auto file = writeclaim::RequestClaimOf(request);
  if (!file) return std::nullopt;
  if (auto held = file->Examine(); held && held->State() == writeclaim::Standing::InProgress) {
    return writeclaim::InProgressError(*file, *held->Record());
  }
  return std::nullopt;
}

// Sends `sendOnce` under the request's claim: refused (nothing sent) when
// the claim stands, kept when the outcome is unknown, marked made when the
// answer came but could not be recorded.
writeclaim::Ending recvSendClaimed(const writeclaim::Outgoing& request, const writeclaim::UnknownOutcome& how,
                                   std::optional<errors::Error>& refused, bool& unrecorded,
                                   const std::function<writeclaim::Ending(writeclaim::SentUnderClaim)>& sendOnce) {
  auto file = writeclaim::RequestClaimOf(request.Name);
  if (!file) {
    refused = file.error();
    return writeclaim::Ending::NotSent;
  }
  auto ticket = writeclaim::BeginRequest(*file, request, how);
  if (!ticket) {
    refused = ticket.error();
    return writeclaim::Ending::NotSent;
  }
  const writeclaim::Ending ending = sendOnce(std::move(*ticket));
  if (ending != writeclaim::Ending::Unknown) {
    (void)file->Settle();
  } else if (unrecorded) {
    (void)file->MarkMade();
  }
  return ending;
}

struct RecvDownloadFlags {
  std::string sceneType;
  std::string outputDir;
  std::string indexOutput;
};

cobracmd::Result recvDownloadRun(cobracmd::Command& cmd, const RecvDownloadFlags& f, const RecvDeps& deps) {
  const std::string scene = strutil::Trim(f.sceneType);
  if (auto ok = validateChatAnalysisSceneType(scene); !ok) return std::unexpected(ok.error());
  auto run = recvLoad(cmd, deps);
  if (!run) return std::unexpected(run.error());
  auto paths = chatAnalysisReceptionSnapshotPathsMode(scene, f.outputDir, f.indexOutput, true);
  if (!paths) return std::unexpected(paths.error());
  auto list = recvList((*run)->exec, scene);
  if (!list) return std::unexpected(list.error());
  auto snapshot = chatAnalysisReplaceReceptionSnapshot(scene, paths->dir, paths->index, list->artifactIds, list->records);
  if (!snapshot) return std::unexpected(snapshot.error());
  chatAnalysisRemoveReceptionSnapshotStale(paths->dir);
  // The snapshot now shows the online state: a change whose outcome was
  // unknown is settled by it, and the next one is the agent's decision.
  const writeclaim::ClaimFile claim(chatAnalysisReceptionWriteClaimPath(paths->dir));
  if (auto found = claim.Examine(); !found || found->State() != writeclaim::Standing::InProgress) {
    if (found && found->Record()) recvSettleRequestClaim((*run)->exec, *found->Record());
    (void)claim.Settle();
  }
  return writeChatAnalysisWorkflowResult(cmd, *snapshot, &(*run)->metrics);
}

struct RecvSaveFlags {
  std::string file;
  std::string sceneType;
  std::string strategyId;
  std::string expectedGmtModified;
  std::string outputDir;
  std::string topic;
  std::string description;
  std::string resultOutput;
  bool dryRun = false;
  bool yes = false;
};

// The dry run of this very save, as the merchant's summary comes from it:
// the file under the flag it was given by, and every other value given.
std::string recvSaveDryRunLine(cobracmd::Command& cmd, const RecvSaveFlags& f) {
  const cobracmd::Flag* content = cmd.Flags().Lookup("content-file");
  std::vector<std::string> words{cmd.CommandPath(), content != nullptr && content->Changed ? "--content-file" : "--file",
                                 strutil::POSIXShellWord(strutil::Trim(f.file))};
  const std::pair<const char*, const std::string*> given[] = {
      {"--scene-type", &f.sceneType}, {"--strategy-id", &f.strategyId},
      {"--expected-gmt-modified", &f.expectedGmtModified}, {"--output-dir", &f.outputDir},
      {"--topic", &f.topic}, {"--description", &f.description}};
  for (const auto& [flag, value] : given) {
    if (strutil::Blank(*value)) continue;
    words.emplace_back(flag);
    words.push_back(strutil::POSIXShellWord(*value));
  }
  words.emplace_back("--dry-run --format json");
  return strutil::Join(words, " ");
}

cobracmd::Result recvSaveRun(cobracmd::Command& cmd, const cobracmd::Args& args, RecvSaveFlags f,
                             const RecvDeps& deps) {
  if (strutil::Blank(f.file) && !args.empty()) f.file = args.front();
  auto req = chatAnalysisBuildReceptionSavePayload(f.file, f.sceneType, f.strategyId, f.expectedGmtModified, f.topic,
                                                   f.description);
  if (!req) return std::unexpected(req.error());
  auto paths = chatAnalysisReceptionSnapshotPathsMode(req->sceneType, f.outputDir, "", f.yes && !f.dryRun);
  if (!paths) return std::unexpected(paths.error());
  Value printed = req->printed;
  printed["outputDir"] = paths->dir;
  printed["snapshotIndex"] = paths->index;
  if (f.dryRun) {
    printed["dryRun"] = true;
    return writeChatAnalysisWorkflowResult(cmd, printed, nullptr);
  }
  if (!f.yes) {
    return std::unexpected(errors::NewValidation(
        "confirmation_required: reception strategy upload requires --yes after merchant approval",
        {errors::WithReason(reasons::kConfirmationRequired),
         errors::WithHint(fmt::format("Run with --dry-run first, show the summary to the merchant, then pass --yes. "
                                      "The dry run: `{}`; once the merchant approves, the same line with --yes in "
                                      "place of --dry-run.",
                                      recvSaveDryRunLine(cmd, f)))}));
  }
  const writeclaim::ClaimFile claim(chatAnalysisReceptionWriteClaimPath(paths->dir));
  // A damaged claim stops the command before anything is sent.
  auto found = claim.Examine();
  if (!found) return std::unexpected(found.error());
  auto run = recvLoad(cmd, deps);
  if (!run) return std::unexpected(run.error());
  const ChatAnalysisExecutor& exec = (*run)->exec;
  auto writes = recvWritesOf(exec, kRecvSaveTool, req->args);
  if (!writes) return std::unexpected(writes.error());
  const writeclaim::Write& write = writes->folder;
  const bool orphaned = found->State() == writeclaim::Standing::Orphaned;
  if (orphaned && (found->Record()->Target != write.Target || found->Record()->Digest != write.Digest)) {
    return std::unexpected(recvClaimOutcomeError(claim, *found->Record(), req->sceneType, &write));
  }
  if (orphaned) {
    if (auto held = recvHeldRequest(writes->request)) return std::unexpected(*held);
    // An earlier change left unsettled refuses before any call: this very
    // save, whose outcome its run gave as unknown, is told what that run said.
    if (auto ok = chatAnalysisRefuseWhileReceptionOutcomeUnknown(paths->dir, req->sceneType, "save"); !ok) {
      return std::unexpected(chatAnalysisReceptionSaveOutcomeError(
          errors::New(fmt::format("an earlier run sent this very save ({})", strutil::Quote(claim.Path()))), ok.error(),
          paths->dir, "its outcome is still unknown", req->sceneType));
    }
    // This very save went out in an interrupted run: the online list tells
    // whether it took effect; it is not sent again.
    auto reconciled = recvReconcileSaveFailure(
        exec, std::move(printed), *req, *paths,
        errors::New(fmt::format("an earlier run sent this save and ended before its answer was recorded ({})",
                                strutil::Quote(claim.Path()))));
    if (!reconciled) return std::unexpected(reconciled.error());
    recvSettleRequestClaim(exec, *found->Record());
    (void)claim.Settle();
    return writeChatAnalysisWorkflowResult(cmd, *reconciled, &(*run)->metrics);
  }
  const writeclaim::Guard guard{write, recvUnknownOutcome(req->sceneType, "mutation_claim_unsettled")};
  const std::string answerPath = recvAnswerPath(claim);
  // A create keeps its answer for the identical creates launched with it.
  // An update does not: its version check answers those (the version it
  // was checked against has moved on), and the same words asked again moments
  // later against another online version are another request.
  const bool keepsAnswer = req->strategyId.empty();
  std::expected<Value, errors::Error> answer = Value();
  // Under the claim: an identical save answered moments ago (a run launched
  // with this one, a create included) is this run's answer; otherwise the
  // state that decides a new save is read now, whatever an identical run
  // did while this one waited.
  const auto decide = [&](bool waited) -> std::expected<writeclaim::Decision, errors::Error> {
    if (auto kept = keepsAnswer ? recvKeptAnswer(answerPath, write, guard.Recent) : std::nullopt) {
      answer = std::move(*kept);
      return writeclaim::Decision{false, "kept"};
    }
    if (auto ok = chatAnalysisRefuseWhileReceptionOutcomeUnknown(paths->dir, req->sceneType, "save"); !ok) {
      return std::unexpected(ok.error());
    }
    // The identical save this run waited for left no answer to name (it was
    // refused, or reconciled from the list): what it did is online.
    if (waited) {
      return std::unexpected(errors::NewValidation(
          fmt::format("another run has just sent this very save ({}): it was not sent again", write.Target),
          {errors::WithReason(std::string(writeclaim::kReasonInProgress)), errors::WithRetryable(false),
           errors::WithSnapshot(claim.Path()),
           errors::WithHint(fmt::format("Run `sellbox workflow chat-analysis reception-strategy download --scene-type "
                                        "{}` to see the online state that run left, then run the save again if it is "
                                        "still wanted.",
                                        req->sceneType))}));
    }
    if (!req->strategyId.empty()) {
      if (auto ok = recvVerifyVersion(exec, *req); !ok) return std::unexpected(ok.error());
    }
    return writeclaim::Decision{};
  };
  std::optional<std::expected<Value, errors::Error>> reconciled;
  std::optional<errors::Error> unrecorded;
  std::optional<errors::Error> requestRefused;
  bool made = false;
  const auto sendOnce = [&](writeclaim::SentUnderClaim ticket) {
    answer = exec.runTool(kRecvSaveTool, req->args, std::move(ticket));
    if (answer) {
      if (keepsAnswer) {
        if (auto kept = writeclaim::KeepAnswer(answerPath, write, jsonstrict::Encode(*answer)); !kept) {
          // Saved, and nothing here records it: the claim stays, the answer
          // carries what the service said.
          unrecorded = writeclaim::UnrecordedAnswerError(claim, "the reception strategy save", *answer, kept.error());
          made = true;
          return writeclaim::Ending::Unknown;
        }
      }
      return writeclaim::Ending::Answered;
    }
    // A limit turned the save away before it ran: nothing to reconcile, and
    // the run ends with the limit.
    if (errors::FindRateLimit(answer.error())) return writeclaim::Ending::NotSent;
    reconciled = recvReconcileSaveFailure(exec, std::move(printed), *req, *paths, answer.error());
    // Unreconciled, the claim stays with the marker.
    return *reconciled ? writeclaim::Ending::Answered : writeclaim::Ending::Unknown;
  };
  const auto send = [&] {
    return recvSendClaimed(writes->outgoing, guard.Unknown, requestRefused, made, sendOnce);
  };
  auto done = writeclaim::Perform(cli::CommandContext(), claim, guard, decide, send);
  if (!done) return std::unexpected(done.error());
  if (requestRefused) return std::unexpected(*requestRefused);
  if (unrecorded) return std::unexpected(*unrecorded);
  if (reconciled) {
    if (!*reconciled) return std::unexpected(reconciled->error());
    return writeChatAnalysisWorkflowResult(cmd, **reconciled, &(*run)->metrics);
  }
  if (!answer) return std::unexpected(answer.error());
  // Answered by the identical save that was sent.
  if (!done->Sent) printed["mutationReconciled"] = true;
  printed["success"] = true;
  printed["status"] = "success";
  printed["result"] = *answer;
  Value request = Value::object();
  request["sceneType"] = req->sceneType;
  request["strategyId"] = req->strategyId.empty() ? Value() : Value(req->strategyId);
  Value summary = chatAnalysisReceptionResultSummary(*answer, request);
  const std::string savedID = storedata::chatAnalysisIDString(jsonstrict::Member(summary, "strategyId"));
  printed["result_summary"] = std::move(summary);
  auto refreshed = recvRefreshAfterMutation(exec, req->sceneType, paths->dir, savedID, "save", req->topic, req->content);
  if (refreshed) {
    printed["snapshotRefreshed"] = true;
    printed["refreshedSnapshot"] = std::move(*refreshed);
  } else {
    chatAnalysisSetReceptionPartialSuccess(printed, refreshed.error());
  }
  if (!strutil::Blank(f.resultOutput)) {
    if (auto ok = chatAnalysisWriteJSONFile(f.resultOutput, *answer); !ok) return std::unexpected(ok.error());
    printed["rawResultOutput"] = f.resultOutput;
  }
  return writeChatAnalysisWorkflowResult(cmd, printed, &(*run)->metrics);
}

struct RecvDeleteFlags {
  std::string sceneType;
  std::string strategyId;
  std::string snapshotIndex;
  std::string outputDir;
  bool dryRun = false;
  bool yes = false;
};

Value recvDeletePrinted(bool dryRun, const std::string& scene, const std::string& id,
                        const ReceptionSnapshotPaths& paths) {
  Value printed = Value::object();
  printed["dryRun"] = dryRun;
  printed["sceneType"] = scene;
  printed["strategyId"] = id;
  printed["snapshotIndex"] = paths.index;
  printed["outputDir"] = paths.dir;
  return printed;
}

// The refresh after a delete that took effect (a successful refresh has
// already removed the stale marker).
void recvSetDeleteRefresh(Value& printed, std::expected<Value, errors::Error> refreshed) {
  if (refreshed) {
    printed["status"] = "success";
    printed["success"] = true;
    printed["snapshotRefreshed"] = true;
    printed["refreshedSnapshot"] = std::move(*refreshed);
  } else {
    chatAnalysisSetReceptionPartialSuccess(printed, refreshed.error());
  }
}

cobracmd::Result recvDeleteRun(cobracmd::Command& cmd, const RecvDeleteFlags& f, const RecvDeps& deps) {
  const std::string scene = strutil::Trim(f.sceneType);
  if (auto ok = validateChatAnalysisSceneType(scene); !ok) return std::unexpected(ok.error());
  const std::string id = strutil::Trim(f.strategyId);
  if (id.empty()) {
    return std::unexpected(
        errors::NewValidation("--strategy-id is required", {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  if (!f.yes && !f.dryRun) {
    return std::unexpected(
        errors::NewValidation("confirmation_required: reception strategy delete requires --yes after merchant approval",
                              {errors::WithReason(reasons::kConfirmationRequired)}));
  }
  auto run = recvLoad(cmd, deps);
  if (!run) return std::unexpected(run.error());
  const ChatAnalysisExecutor& exec = (*run)->exec;
  auto paths = chatAnalysisReceptionSnapshotPathsMode(scene, f.outputDir, f.snapshotIndex, f.yes && !f.dryRun);
  if (!paths) return std::unexpected(paths.error());
  const writeclaim::ClaimFile claim(chatAnalysisReceptionWriteClaimPath(paths->dir));
  auto writes = recvWritesOf(exec, kRecvDeleteTool, recvArgsObject(scene, id));
  if (!writes) return std::unexpected(writes.error());
  const writeclaim::Write& write = writes->folder;
  if (f.dryRun) {
    auto check = recvVerifySnapshot(exec, scene, id, paths->index);
    if (!check) return std::unexpected(check.error());
    Value printed = recvDeletePrinted(true, scene, id, *paths);
    printed["snapshotCheck"] = std::move(*check);
    printed["status"] = "validated";
    return writeChatAnalysisWorkflowResult(cmd, printed, &(*run)->metrics);
  }
  auto found = claim.Examine();
  if (!found) return std::unexpected(found.error());
  if (found->State() == writeclaim::Standing::Orphaned) {
    if (found->Record()->Target != write.Target || found->Record()->Digest != write.Digest) {
      return std::unexpected(recvClaimOutcomeError(claim, *found->Record(), scene));
    }
    if (auto held = recvHeldRequest(writes->request)) return std::unexpected(*held);
    // This very delete went out in an interrupted run: gone from the
    // online list means it took effect; still there proves nothing.
    auto list = recvList(exec, scene);
    if (!list) return std::unexpected(list.error());
    if (recvCountID(list->records, id) != 0) {
      return std::unexpected(recvClaimOutcomeError(claim, *found->Record(), scene));
    }
    Value printed = recvDeletePrinted(false, scene, id, *paths);
    printed["mutationReconciled"] = true;
    recvSetDeleteRefresh(printed, recvRefreshAfterMutation(exec, scene, paths->dir, id, "delete", "", ""));
    recvSettleRequestClaim(exec, *found->Record());
    (void)claim.Settle();
    return writeChatAnalysisWorkflowResult(cmd, printed, &(*run)->metrics);
  }
  const std::string answerPath = recvAnswerPath(claim);
  const writeclaim::Guard guard{write, recvUnknownOutcome(scene, "mutation_claim_unsettled")};
  Value printed = recvDeletePrinted(false, scene, id, *paths);
  std::expected<Value, errors::Error> answer = Value();
  // Under the claim: the same delete answered moments ago (a run launched
  // with this one) is this run's answer, though its refresh has moved the
  // snapshot on; otherwise the snapshot is checked against the online list
  // now, whatever an identical run did while this one waited.
  const auto decide = [&](bool) -> std::expected<writeclaim::Decision, errors::Error> {
    if (auto kept = recvKeptAnswer(answerPath, write, guard.Recent)) {
      answer = std::move(*kept);
      return writeclaim::Decision{false, "kept"};
    }
    if (auto ok = chatAnalysisRefuseWhileReceptionOutcomeUnknown(paths->dir, scene, "delete"); !ok) {
      return std::unexpected(ok.error());
    }
    auto check = recvVerifySnapshot(exec, scene, id, paths->index);
    if (!check) return std::unexpected(check.error());
    printed["snapshotCheck"] = std::move(*check);
    return writeclaim::Decision{};
  };
  std::optional<errors::Error> unrecorded;
  std::optional<errors::Error> requestRefused;
  bool made = false;
  const auto sendOnce = [&](writeclaim::SentUnderClaim ticket) {
    answer = exec.runTool(kRecvDeleteTool, recvArgsObject(scene, id), std::move(ticket));
    if (answer) {
      if (auto kept = writeclaim::KeepAnswer(answerPath, write, jsonstrict::Encode(*answer)); !kept) {
        unrecorded = writeclaim::UnrecordedAnswerError(claim, "the reception strategy delete", *answer, kept.error());
        made = true;
        return writeclaim::Ending::Unknown;
      }
      return writeclaim::Ending::Answered;
    }
    // A refusal settles the claim; a lost answer leaves it for the next
    // delete (or a download) to reconcile.
    return writeclaim::RefusedOutright(answer.error()) ? writeclaim::Ending::NotSent : writeclaim::Ending::Unknown;
  };
  const auto send = [&] {
    return recvSendClaimed(writes->outgoing, guard.Unknown, requestRefused, made, sendOnce);
  };
  auto done = writeclaim::Perform(cli::CommandContext(), claim, guard, decide, send);
  if (!done) return std::unexpected(done.error());
  if (requestRefused) return std::unexpected(*requestRefused);
  if (unrecorded) return std::unexpected(*unrecorded);
  // Answered by the identical delete that was sent.
  if (!done->Sent) printed["mutationReconciled"] = true;
  if (!answer) {
    if (done->How != writeclaim::Ending::Unknown) return std::unexpected(answer.error());
    return std::unexpected(writeclaim::LostAnswerError(
        claim,
        {"the reception strategy delete",
         fmt::format("Run `sellbox workflow chat-analysis reception-strategy download --scene-type {}` to reconcile "
                     "the local snapshot with the online list (it settles the claim), then decide on a new change.",
                     scene),
         reasons::kReceptionStrategyMutationOutcomeUnknown, "delete_outcome_unknown"},
        answer.error()));
  }
  printed["result"] = *answer;
  printed["result_summary"] = chatAnalysisReceptionResultSummary(*answer, recvArgsObject(scene, id));
  recvSetDeleteRefresh(printed, recvRefreshAfterMutation(exec, scene, paths->dir, id, "delete", "", ""));
  return writeChatAnalysisWorkflowResult(cmd, printed, &(*run)->metrics);
}

StaticCommandContract recvMutatingContract() {
  StaticCommandContract c;
  c.Mutating = true;
  c.RequiresYes = true;
  c.SupportsDryRun = true;
  c.OutputFields = {
      {"status", "string", "success, validated (dry run) or partial_success"},
      {"success", "boolean", "Whether the change was made"},
      {"dryRun", "boolean", "true for a dry run"},
      {"sceneType", "string", "The scene of the strategy"},
      {"strategyId", "string", "The strategy changed"},
      {"payload", "object", "save: what is uploaded (mode, topic, content size, ...)"},
      {"outputDir", "string", "The snapshot directory"},
      {"snapshotIndex", "string", "The snapshot index"},
      {"snapshotCheck", "object", "delete: the local snapshot compared with the online list"},
      {"result", "object", "The tool's answer"},
      {"result_summary", "object", "Its summary"},
      {"snapshotRefreshed", "boolean", "Whether the snapshot was downloaded again after the change"},
      {"refreshedSnapshot", "object", "The snapshot index after the change"},
      {"rawResultOutput", "string", "save: where --result-output wrote the raw answer"},
      {"mutationSucceeded", "boolean", "The change was made though its answer failed"},
      {"mutationReconciled", "boolean",
       "The outcome was settled against the online list, or taken from the identical change a run launched with "
       "this one has just made (result is that change's answer; nothing was sent again)"},
      {"retryable", "boolean", "Whether running it again is safe"},
      {"errorReason", "string", "Why the answer failed after the change"},
      {"errorMessage", "string", "Its text"}};
  c.ExitCodes = {gatewayTokenMissingExit(), gatewayUnreachableExit(),
                 {30, reasons::kConfirmationRequired, "Without --yes: the merchant has not approved the change"},
                 {11, reasons::kReceptionStrategyMutationOutcomeUnknown,
                  "The change may have been made online without an answer that proves it (this run's, or an earlier "
                  "run's whose claim stands): check the online list before deleting error.details.claimPath"},
                 {130, reasons::kReceptionStrategyMutationOutcomeUnknown,
                  "Interrupted (SIGINT) while the change was on its way: as for 11"},
                 {143, reasons::kReceptionStrategyMutationOutcomeUnknown,
                  "Stopped (SIGTERM) while the change was on its way: as for 11"}};
  addRemoteWriteClaimExits(c.ExitCodes);
  return c;
}

StaticCommandContract recvDownloadContract() {
  StaticCommandContract c;
  c.OutputFields = {{"success", "boolean", "true"},
                    {"status", "string", "success"},
                    {"sceneType", "string", "The scene downloaded"},
                    {"outputDir", "string", "The snapshot directory"},
                    {"indexOutput", "string", "The index JSON written"},
                    {"artifactIds", "array", "The strategies' artifact ids"},
                    {"generatedAt", "string", "When the snapshot was made (CST)"},
                    {"snapshotDigest", "string", "Digest of the snapshot"},
                    {"count", "integer", "Strategies downloaded"},
                    {"strategies", "array", "The strategies and their SKILL.md files"}};
  c.ExitCodes = {gatewayTokenMissingExit(), gatewayUnreachableExit(),
                 {11, reasons::kMcpRateLimited,
                  "The service's rate limit turned the list away: nothing was written; run the same command after "
                  "error.retry_after_ms"}};
  return c;
}

StaticCommandContract recvSaveContract() {
  StaticCommandContract c = recvMutatingContract();
  c.ExitCodes.push_back({30, reasons::kInvalidInput,
                         "The strategy file lacks a topic, a description or a body (an update also its gmtModified), "
                         "refused before any confirmation: nothing was sent"});
  c.Constraints = {oneOfFlags({"content-file", "file"})};
  for (const char* flag : {"file", "content-file"}) {
    c.InputFiles.push_back(
        {flag, "markdown",
         "A SKILL.md strategy, as download wrote it and the agent edited: an optional front matter between --- lines "
         "(name is the topic, description, strategyId, sceneType, gmtModified; flags given win) and the strategy "
         "text as its body",
         nullptr,
         "---\nname: Price inquiries\ndescription: How to answer buyers who ask for a price\nsceneType: "
         "AUTO_RECEPTION\n---\n\nThank the buyer, ask for the quantity and destination, then quote within one "
         "hour.\n"});
  }
  return c;
}

StaticCommandContract recvDeleteContract() {
  StaticCommandContract c = recvMutatingContract();
  c.RequiredFlags["strategy-id"] = true;
  return c;
}

constexpr const char* kRecvSceneHelp = "AUTO_RECEPTION or CHAT_RECEPTION";

std::unique_ptr<cobracmd::Command> recvDownloadCommand(const RecvDeps& deps) {
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = "download";
  cmd->Short = "Download reception strategies into SKILL.md files";
  cmd->ArgsRule = cobracmd::ArbitraryArgs();
  auto v = std::make_shared<RecvDownloadFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->sceneType, flagnames::kFlagSceneType, "", "AUTO_RECEPTION", kRecvSceneHelp);
  f.StringVar(&v->outputDir, flagnames::kFlagOutputDir, "", "",
              "Output directory; defaults to reception_strategies/auto_reception or reception_strategies/chat_reception");
  f.StringVar(&v->indexOutput, "index-output", "", "", "Optional index JSON path");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), recvDownloadContract);
  cmd->Run = [v, deps](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return recvDownloadRun(c, *v, deps);
  };
  return cmd;
}

std::unique_ptr<cobracmd::Command> recvSaveCommand(const RecvDeps& deps) {
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = "save";
  cmd->Short = "Create or update a reception strategy from a Markdown file";
  cmd->Long = "Create or update a reception strategy from a Markdown file.\n\n"
              "The upload waits for the merchant's --yes. Without it the command reads and checks the file first "
              "(a bad one is refused by name), then ends with confirmation_required naming the dry run whose "
              "summary to show the merchant; --yes goes on only after the merchant approved.";
  // The dry run an agent shows the merchant, then the upload that stops at
  // confirmation_required: --yes is the merchant's to give.
  cmd->Example =
      "sellbox workflow chat-analysis reception-strategy save --content-file content.md --dry-run --format json\n"
      "sellbox workflow chat-analysis reception-strategy save --content-file content.md --format json";
  cmd->ArgsRule = cobracmd::ArbitraryArgs();
  auto v = std::make_shared<RecvSaveFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->file, "file", "f", "", "Markdown SKILL.md file");
  f.StringVar(&v->file, "content-file", "", "", "Markdown SKILL.md file");
  for (const char* flag : {"file", "content-file"}) (void)describeInputFileFlag(*cmd, flag, "Markdown");
  f.StringVar(&v->sceneType, flagnames::kFlagSceneType, "", "", kRecvSceneHelp);
  f.StringVar(&v->strategyId, flagnames::kFlagStrategyId, "", "", "Existing strategyId");
  f.StringVar(&v->expectedGmtModified, "expected-gmt-modified", "", "",
              "Downloaded gmtModified used only by the CLI pre-save version check");
  f.StringVar(&v->outputDir, flagnames::kFlagOutputDir, "", "",
              "Snapshot directory refreshed after upload; defaults by scene type");
  f.StringVar(&v->topic, "topic", "", "", "Strategy topic");
  f.StringVar(&v->description, "description", "", "", "Strategy description");
  f.StringVar(&v->resultOutput, "result-output", "", "", "Optional raw save result output");
  f.BoolVar(&v->dryRun, flagnames::kFlagDryRun, "", false, "Validate and print payload summary without uploading");
  f.BoolVar(&v->yes, flagnames::kFlagYes, "", false, "Confirm merchant-approved upload");
  // -f names the file here, so the output flags have no short forms.
  auto format = std::make_shared<std::string>();
  auto output = std::make_shared<std::string>();
  f.StringVar(format.get(), "format", "", "json", "Output format: json/table/raw/markdown");
  f.StringVar(output.get(), "output", "", "", "Write output to file");
  attachStaticContract(cmd.get(), recvSaveContract);
  cmd->Run = [v, deps, format, output](cobracmd::Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    return recvSaveRun(c, args, *v, deps);
  };
  return cmd;
}

std::unique_ptr<cobracmd::Command> recvDeleteCommand(const RecvDeps& deps) {
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = "delete";
  cmd->Short = "Delete a reception strategy after explicit confirmation";
  cmd->ArgsRule = cobracmd::ArbitraryArgs();
  auto v = std::make_shared<RecvDeleteFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->sceneType, flagnames::kFlagSceneType, "", "AUTO_RECEPTION", kRecvSceneHelp);
  f.StringVar(&v->strategyId, flagnames::kFlagStrategyId, "", "", "Strategy id to delete");
  f.StringVar(&v->snapshotIndex, "snapshot-index", "", "", "Local snapshot index; defaults to <output-dir>/index.json");
  f.StringVar(&v->outputDir, flagnames::kFlagOutputDir, "", "",
              "Snapshot directory refreshed after deletion; defaults by scene type");
  f.BoolVar(&v->dryRun, flagnames::kFlagDryRun, "", false,
            "Compare the local snapshot with the current online list without deleting");
  f.BoolVar(&v->yes, flagnames::kFlagYes, "", false, "Confirm merchant-approved deletion");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), recvDeleteContract);
  cmd->Run = [v, deps](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return recvDeleteRun(c, *v, deps);
  };
  return cmd;
}

}  // namespace

std::expected<void, errors::Error> validateChatAnalysisSceneType(std::string_view sceneType) {
  if (chatAnalysisReceptionSceneDir(strutil::Trim(sceneType)).empty()) {
    return std::unexpected(errors::NewValidation("sceneType must be AUTO_RECEPTION or CHAT_RECEPTION",
                                                 {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  return {};
}

std::string chatFindArtifactID(const Value& value) {
  if (!value.is_object()) return {};
  for (const char* key : {"artifact_id", "artifactId"}) {
    const std::string id = strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(value, key)));
    if (!id.empty()) return id;
  }
  for (const char* key : {"data", "preview", "object"}) {
    if (const Value* inner = jsonstrict::Member(value, key)) {
      if (std::string id = chatFindArtifactID(*inner); !id.empty()) return id;
    }
  }
  return {};
}

std::expected<std::pair<Value, std::vector<std::string>>, errors::Error> chatAnalysisExpandArtifactPayload(Value value) {
  std::vector<std::string> ids;
  for (int step = 0; step < 3; ++step) {
    const std::string id = chatFindArtifactID(value);
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) break;
    ids.push_back(id);
    auto read = artifact::DefaultStore().Read(id);
    if (!read) {
      return std::unexpected(errors::NewValidation("artifact_unavailable: " + read.error().Text(),
                                                   {errors::WithReason("artifact_unavailable"),
                                                    errors::WithCause(read.error())}));
    }
    value = std::move(read->first);
  }
  return std::make_pair(std::move(value), std::move(ids));
}

std::vector<Value> chatAnalysisFindStrategyList(const Value& value, bool includePreviews) {
  if (value.is_array()) {
    std::vector<Value> objects;
    for (const Value& item : value) {
      if (item.is_object()) objects.push_back(item);
    }
    const bool records = std::any_of(objects.begin(), objects.end(),
                                     [](const Value& o) { return o.contains("strategyId") || o.contains("topic"); });
    if (records) return objects;
    for (const Value& o : objects) {
      if (auto found = chatAnalysisFindStrategyList(o, includePreviews); !found.empty()) return found;
    }
    return {};
  }
  if (!value.is_object()) return {};
  static constexpr std::string_view kFirst[] = {"data", "strategies", "items", "list", "result", "object"};
  for (std::string_view key : kFirst) {
    if (const Value* inner = jsonstrict::Member(value, key)) {
      if (auto found = chatAnalysisFindStrategyList(*inner, includePreviews); !found.empty()) return found;
    }
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (std::find(std::begin(kFirst), std::end(kFirst), key) != std::end(kFirst)) continue;
    if (!includePreviews && (key == "preview" || key == "sample")) continue;
    if (auto found = chatAnalysisFindStrategyList(it.value(), includePreviews); !found.empty()) return found;
  }
  return {};
}

const Value* chatAnalysisFindReceptionStrategy(const std::vector<Value>& list, std::string_view strategyId) {
  const std::string id = strutil::Trim(strategyId);
  const Value* found = nullptr;
  for (const Value& r : list) {
    if (storedata::chatAnalysisIDString(jsonstrict::Member(r, "strategyId")) != id) continue;
    if (found != nullptr) return nullptr;
    found = &r;
  }
  return found;
}

bool chatAnalysisReceptionSaveVisible(const std::vector<Value>& list, std::string_view strategyId,
                                      std::string_view topic, std::string_view content) {
  const std::string id = strutil::Trim(strategyId);
  const std::string wantTopic = strutil::Trim(topic);
  const std::string wantContent = strutil::Trim(content);
  int matches = 0;
  for (const Value& r : list) {
    const bool named = !id.empty() ? storedata::chatAnalysisIDString(jsonstrict::Member(r, "strategyId")) == id
                                   : strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(r, "topic"))) == wantTopic;
    if (named && strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(r, "content"))) == wantContent) ++matches;
  }
  return matches == 1;
}

ChatAnalysisReceptionSnapshotDiff chatAnalysisReceptionSnapshotDiff(const std::vector<Value>& local,
                                                                    const std::vector<Value>& online) {
  auto stamps = [](const std::vector<Value>& list) {
    std::map<std::string, std::string> out;
    for (const Value& r : list) {
      out[storedata::chatAnalysisIDString(jsonstrict::Member(r, "strategyId"))] =
          storedata::chatAnalysisIDString(jsonstrict::Member(r, "gmtModified"));
    }
    return out;
  };
  const auto l = stamps(local);
  const auto o = stamps(online);
  ChatAnalysisReceptionSnapshotDiff diff;
  for (const auto& [id, stamp] : o) {
    auto it = l.find(id);
    if (it == l.end()) {
      diff.addedStrategyIds.push_back(id);
    } else if (it->second != stamp) {
      diff.modifiedStrategyIds.push_back(id);
    }
  }
  for (const auto& [id, stamp] : l) {
    if (!o.contains(id)) diff.removedStrategyIds.push_back(id);
  }
  return diff;
}

const Value* chatAnalysisFindResultField(const Value& value, std::string_view key, int depth) {
  if (depth < 0) return nullptr;
  if (value.is_object()) {
    if (const Value* hit = jsonstrict::Member(value, key)) return hit;
    for (const char* inner : {"data", "result", "response", "body"}) {
      if (const Value* v = jsonstrict::Member(value, inner)) {
        if (const Value* hit = chatAnalysisFindResultField(*v, key, depth - 1)) return hit;
      }
    }
    return nullptr;
  }
  if (value.is_array()) {
    for (const Value& item : value) {
      if (const Value* hit = chatAnalysisFindResultField(item, key, depth - 1)) return hit;
    }
  }
  return nullptr;
}

Value chatAnalysisReceptionResultSummary(const Value& answer, const Value& request) {
  Value s = Value::object();
  s["hasResult"] = !answer.is_null();
  for (const char* key : {"sceneType", "strategyId"}) {
    const std::string text = storedata::chatAnalysisIDString(jsonstrict::Member(request, key));
    if (!text.empty()) s[key] = text;
  }
  for (const char* key : {"success", "businessSuccess", "requestId", "traceId", "strategyId", "sceneType", "errorCode"}) {
    const Value* v = chatAnalysisFindResultField(answer, key, 4);
    if (v == nullptr || v->is_null()) continue;
    if (v->is_boolean()) {
      s[key] = v->get<bool>();
    } else if (std::string text = storedata::chatAnalysisIDString(*v); !text.empty()) {
      s[key] = text;
    }
  }
  return s;
}

std::expected<ChatAnalysisReceptionSaveRequest, errors::Error> chatAnalysisBuildReceptionSavePayload(
    std::string_view file, std::string_view sceneType, std::string_view strategyId,
    std::string_view expectedGmtModified, std::string_view topic, std::string_view description) {
  if (strutil::Blank(file)) {
    return std::unexpected(
        errors::NewValidation("content file is required", {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  auto text = textencoding::ReadInputFileUTF8(strutil::Trim(file), pathutils::kTextInput.maxBytes);
  if (!text) return std::unexpected(validate::UnreadableInputFileError(strutil::Trim(file), text.error()));
  const ChatFrontmatter fm = chatSplitFrontmatter(*text);
  auto field = [&](const char* key) -> std::string_view {
    auto it = fm.fields.find(key);
    return it == fm.fields.end() ? std::string_view() : std::string_view(it->second);
  };
  ChatAnalysisReceptionSaveRequest req;
  req.topic = recvFirstNonEmpty({topic, field("name"), field("topic")});
  const std::string desc = recvFirstNonEmpty({description, field("description")});
  req.strategyId = recvFirstNonEmpty({strategyId, field("strategyId"), field("strategy_id")});
  const std::string expected = recvFirstNonEmpty({expectedGmtModified, field("gmtModified"), field("gmt_modified")});
  req.sceneType = recvFirstNonEmpty({sceneType, field("sceneType"), field("scene_type"), "AUTO_RECEPTION"});
  req.content = fm.body;
  if (auto ok = validateChatAnalysisSceneType(req.sceneType); !ok) return std::unexpected(ok.error());
  const bool update = !req.strategyId.empty();
  if (update) req.expectedGmtModified = expected;

  std::vector<std::string> problems;
  if (req.topic.empty()) problems.emplace_back("missing topic: pass --topic or frontmatter name/topic");
  if (desc.empty()) problems.emplace_back("missing description: pass --description or frontmatter description");
  if (req.content.empty()) problems.emplace_back("empty content after removing frontmatter");
  if (update && expected.empty()) {
    problems.emplace_back(
        "missing gmtModified for update: preserve downloaded frontmatter gmtModified or pass --expected-gmt-modified");
  }
  if (!problems.empty()) {
    // Checked before any confirmation is asked: the hint names the file to fix.
    return std::unexpected(errors::NewValidation(
        strutil::Join(problems, "; "),
        {errors::WithReason(reasons::kInvalidInput),
         errors::WithHint(fmt::format("Fix {} as the message says (its front matter, its body, or the flags that "
                                      "stand in for them), then run it again.",
                                      strutil::POSIXShellWord(strutil::Trim(file))))}));
  }

  req.args = Value::object();
  req.args["topic"] = req.topic;
  req.args["description"] = desc;
  req.args["sceneType"] = req.sceneType;
  req.args["content"] = req.content;
  if (update) req.args["strategyId"] = req.strategyId;

  Value payload = Value::object();
  payload["mode"] = update ? "update" : "create";
  payload["sceneType"] = req.sceneType;
  payload["strategyId"] = update ? Value(req.strategyId) : Value();
  payload["expectedGmtModified"] = update ? Value(req.expectedGmtModified) : Value();
  payload["topic"] = req.topic;
  payload["description"] = desc;
  payload["contentChars"] = static_cast<std::int64_t>(req.content.size());
  payload["contentLines"] = static_cast<std::int64_t>(std::count(req.content.begin(), req.content.end(), '\n') + 1);
  req.printed = Value::object();
  req.printed["payload"] = std::move(payload);
  return req;
}

errors::Error chatAnalysisReceptionSaveOutcomeError(const errors::Error& saveErr, const errors::Error& reconcileErr,
                                                    std::string_view snapshotDir, std::string_view finding,
                                                    std::string_view sceneType) {
  // The step of the run that lost the answer and of every rerun it refuses.
  const std::string download =
      sceneType.empty() ? std::string()
                        : fmt::format(" Run `sellbox workflow chat-analysis reception-strategy download --scene-type "
                                      "{}` to reconcile the local snapshot with the online list first.",
                                      sceneType);
  std::string message = fmt::format("reception strategy save outcome is unknown: upstream returned {}; "
                                    "reconciliation found that {}",
                                    saveErr.Text(), finding);
  if (reconcileErr) message += "; reconciliation error: " + reconcileErr.Text();
  errors::Options options = {
      errors::WithReason(reasons::kReceptionStrategyMutationOutcomeUnknown),
      errors::WithHint("Do not retry the save and do not convert this update into a create. Preserve the original "
                       "draft metadata and resolve the online state first." + download),
      errors::WithActions({fmt::format("Do not retry or convert the update into a create. Keep strategyId and "
                                       "gmtModified in the draft; inspect the reconciled snapshot at {} and recover "
                                       "explicitly before any new write.{}",
                                       snapshotDir, download)}),
      errors::WithSnapshot(std::string(snapshotDir)),
      errors::WithCause(saveErr),
  };
  if (const errors::Structured* found = saveErr.Find(); found != nullptr && !found->ServerDiag.IsEmpty()) {
    options.push_back(errors::WithServerDiag(found->ServerDiag));
  }
  // Whatever the server said, repeating an unconfirmed save is never safe.
  options.push_back(errors::WithRetryable(false));
  return errors::newError(errors::Category::API, std::move(message), options);
}

void chatAnalysisSetReceptionPartialSuccess(Value& result, const errors::Error& refreshErr) {
  result["status"] = "partial_success";
  result["success"] = true;
  result["mutationSucceeded"] = true;
  result["snapshotRefreshed"] = false;
  result["retryable"] = false;
  result["errorReason"] = reasons::kSnapshotRefreshFailed;
  result["errorMessage"] = refreshErr.Text();
}

std::unique_ptr<cobracmd::Command> newChatAnalysisReceptionStrategyCommand(std::shared_ptr<cache::Store> store,
                                                                           GlobalFlags& flags,
                                                                           std::shared_ptr<executor::Runner> runner) {
  const RecvDeps deps{std::move(store), &flags, std::move(runner)};
  auto group = newCommandGroup("reception-strategy", "Download, save, or delete Veltrix reception strategies");
  attachStaticContract(group.get(), StaticCommandContract{});  // schema walks through it
  group->AddCommand(recvDownloadCommand(deps));
  group->AddCommand(recvSaveCommand(deps));
  group->AddCommand(recvDeleteCommand(deps));
  return group;
}

}  // namespace sellbox::app::chatanalysis
