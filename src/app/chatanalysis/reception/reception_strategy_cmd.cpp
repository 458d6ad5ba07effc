// `reception-strategy download|save|delete`: the online list read, the checks made against it, and the runs.
// The online list is the judge: an update is checked against its gmtModified, a delete runs only while the
// snapshot equals it, and a save whose answer failed is never sent again; the list decides what happened, and
// while it could not, save and delete wait for a download.
#include "app/chatanalysis/reception/reception_strategy_cmd.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/merchant_approval.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "errors/rate_limit.hpp"
#include "app/chatanalysis/shared/executor.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/shared/loaded_executor.hpp"
#include "app/chatanalysis/reception/reception_contracts.hpp"
#include "app/chatanalysis/reception/reception_payload.hpp"
#include "app/chatanalysis/reception/reception_snapshot.hpp"
#include "app/chatanalysis/reception/reception_write.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "storedata/chat_values.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/version.hpp"
#include "cache/store.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "executor/runner.hpp"
#include "executor/write_answer.hpp"
#include "strutil/strutil.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/strict.hpp"
#include "writeclaim/request_claim.hpp"
#include "writeclaim/write_claim.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using jsonstrict::Value;

constexpr std::string_view kListTool = "ulvo.qk.list-reception-strategies";
// Bound on the list reads in each of the three polling loops: the refresh, the save reconciliation
// and the delete confirmation. pauseAfter knows only attempts 1 and 2, so with 3 a loop sleeps at
// most 150 ms in total, and a larger value would make the added attempts follow one another
// without a pause.
constexpr int kListAttempts = 3;

// One read of the online list. The records and the artifact ids come from the same answer and
// travel together, because replaceReceptionSnapshot writes both into one snapshot.
struct OnlineList {
  std::vector<Value> records;
  std::vector<std::string> artifactIds;
};

// Pause after failed attempt `attempt` (1-based): 50 ms, then 100 ms.
void pauseAfter(int attempt) {
  // A third attempt matches neither test, so the loops can call this after their last failure
  // without delaying the error.
  if (attempt == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (attempt == 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The save and delete tools as the write-answer reader knows them.
ir::Tool receptionTool(std::string_view rpc) {
  // Only the RPC name is filled in; the other fields keep their defaults, so this object is fit
  // for reading an answer and not for making a call.
  ir::Tool tool;
  tool.RPCName = std::string(rpc);
  return tool;
}

// What a save's answer must show: a create names the strategy it made; an
// update's id is its own.
executor::WriteContract saveContract(const ReceptionSaveRequest& req) {
  if (req.strategyId.empty()) return executor::WriteContract{{"strategyId"}};
  return executor::WriteContract{};
}

// Renders ids for the conflict message: 7 and 9 become "[7 9]", and no ids become "[]".
std::string idList(const std::vector<std::string>& ids) { return "[" + strutil::Join(ids, " ") + "]"; }

// Counts instead of stopping at the first match, so a caller can tell an absent id (0) from a
// single one (1) and from a duplicated one (2 or more). Ids are compared in the text form
// chatAnalysisIDString gives them.
std::size_t countID(const std::vector<Value>& list, std::string_view id) {
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [&](const Value& r) {
    return storedata::chatAnalysisIDString(jsonstrict::Member(r, "strategyId")) == id;
  }));
}

// Reads the whole scene: the empty id passed to receptionToolArgs names no single strategy. A
// failed call and a failed expansion of the payload both come back as errors, never as an empty
// list. That distinction matters because the delete paths take an id that is not in the list as
// proof that the strategy is gone.
std::expected<OnlineList, errors::Error> listReceptionStrategies(const Executor& exec,
                                                                 std::string_view sceneType) {
  auto answer = exec.runTool(kListTool, receptionToolArgs(sceneType, ""));
  if (!answer) return std::unexpected(answer.error());
  auto expanded = expandArtifactPayload(std::move(*answer));
  if (!expanded) return std::unexpected(expanded.error());
  return OnlineList{findStrategyList(expanded->first, false), std::move(expanded->second)};
}

// Optimistic version check for an update: the save goes on only if the online gmtModified still
// equals the one the local edit was based on. It runs from the Decide step of a save, just before
// sending, and reads a fresh list each time. Each failure is marked as not retryable, since
// repeating the same request cannot repair a version that has moved on.
std::expected<void, errors::Error> verifyReceptionStrategyVersionBeforeSave(
    const Executor& exec, const ReceptionSaveRequest& req) {
  auto list = listReceptionStrategies(exec, req.sceneType);
  if (!list) return std::unexpected(list.error());
  const Value* record = findReceptionStrategy(list->records, req.strategyId);
  if (record == nullptr) {
    return std::unexpected(errors::NewValidation(
        fmt::format("strategy version check could not uniquely find strategyId {} in the current {} strategy list",
                    strutil::Quote(req.strategyId), req.sceneType),
        {errors::WithReason(reasons::kStrategyVersionCheckUnavailable),
         errors::WithHint("Download the current strategy list again and resolve the target before retrying."),
         errors::WithRetryable(false)}));
  }
  const std::string online = storedata::chatAnalysisIDString(jsonstrict::Member(*record, "gmtModified"));
  // Tested before the comparison below: an empty online value would equal an empty expected one,
  // and the update would pass without any version having been compared.
  if (online.empty()) {
    return std::unexpected(errors::NewValidation(
        fmt::format("strategy version check returned an empty gmtModified for strategyId {}",
                    strutil::Quote(req.strategyId)),
        {errors::WithReason(reasons::kStrategyVersionCheckUnavailable),
         errors::WithHint("Do not overwrite the strategy until the current online version can be verified."),
         errors::WithRetryable(false)}));
  }
  // Plain text comparison, with blanks trimmed from the expected side only; no time is parsed. An
  // expected " 1005 " matches an online "1005", while an online "1004" is a conflict just as
  // "1006" is, because any difference means the edit was based on another version.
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
std::expected<Value, errors::Error> refreshReceptionSnapshotAfterMutation(
    const Executor& exec, std::string_view sceneType, const std::string& dir, std::string_view strategyId,
    std::string_view mutation, std::string_view topic, std::string_view content) {
  // The directory is resolved and checked anew with `mutating` set, since this function is about
  // to replace it. A failure returns before any list read.
  auto paths = receptionSnapshotPathsMode(sceneType, dir, "", true);
  if (!paths) return std::unexpected(paths.error());
  // May be empty when a save's answer gave no id. The save is then looked for by topic and content
  // alone, and the delete test below is skipped.
  const std::string id = strutil::Trim(strategyId);
  errors::Error last;
  // Each round ends in one of four ways: list unreadable, change not yet visible, snapshot not
  // written, or done. The first three set `last` and try again with a fresh list. For example, a
  // save that shows up only in the second read costs one 50 ms pause and then returns from inside
  // the loop.
  for (int attempt = 1; attempt <= kListAttempts; ++attempt) {
    auto list = listReceptionStrategies(exec, sceneType);
    if (!list) {
      last = list.error();
    } else if (mutation == "delete" && !id.empty() && countID(list->records, id) == 1) {
      // The delete itself was accepted, so a strategy that is still listed is treated as a list
      // that lags behind, and is read again.
      last = errors::New("deleted strategy still appears in the online list");
    } else if (mutation == "save" && !receptionSaveVisible(list->records, id, topic, content)) {
      last = errors::New("saved strategy is not yet visible with the expected content in the online list");
    } else {
      // Written from the very list that passed the visibility test, so the new snapshot is known
      // to contain the change. A write failure also uses up an attempt, and the next round reads
      // the list again before writing.
      auto snapshot = replaceReceptionSnapshot(sceneType, paths->dir, paths->index, list->artifactIds,
                                                           list->records);
      if (snapshot) {
        // The marker goes only after the new snapshot is installed; removed earlier, it would be
        // lost if the replacement failed.
        removeReceptionSnapshotStale(paths->dir);
        return std::move(*snapshot);
      }
      last = snapshot.error();
    }
    pauseAfter(attempt);
  }
  // Reached only when all attempts failed, so `last` holds the reason of the latest one; earlier
  // reasons are dropped. This marker tells that the snapshot is behind a change that did take
  // effect, and so it does not block the next save or delete.
  markReceptionSnapshotStale(paths->dir, sceneType, id, mutation, last);
  // The callers do not fail the command with this error. They hand it to
  // setReceptionPartialSuccess, so that the result still says the online change was made.
  return std::unexpected(errors::NewValidation(
      fmt::format("reception strategy {} succeeded online, but the local snapshot refresh failed: {}", mutation,
                  last.Text()),
      {errors::WithReason(reasons::kSnapshotRefreshFailed), errors::WithCause(last)}));
}

// The strategy ids of the local snapshot, which was taken before the save
// was sent; nullopt when there is none to read.
std::optional<std::set<std::string>> snapshotIDs(const std::string& indexPath) {
  auto index = readJSONFile(indexPath);
  if (!index || !index->is_object()) return std::nullopt;
  const Value* strategies = jsonstrict::Member(*index, "strategies");
  // No array means "unknown" (nullopt), while an empty array gives an empty set, which means
  // "nothing was there before". saveShows treats the two differently: with an empty set each
  // online strategy counts as new, with nullopt none can be attributed to this run.
  if (strategies == nullptr || !strategies->is_array()) return std::nullopt;
  std::set<std::string> ids;
  for (const Value& s : *strategies) ids.insert(storedata::chatAnalysisIDString(jsonstrict::Member(s, "strategyId")));
  return ids;
}

// Whether the online list shows the save as this run's own: an update by
// its id; a create only by one matching strategy that the local snapshot
// did not hold already (an identical one made earlier is not this create).
bool saveShows(const std::vector<Value>& records, const ReceptionSaveRequest& req,
               const std::optional<std::set<std::string>>& before) {
  if (!req.strategyId.empty()) {
    return receptionSaveVisible(records, req.strategyId, req.topic, req.content);
  }
  // Without the earlier ids a matching strategy could be an old twin of this create, so the save
  // is not claimed as made.
  if (!before) return false;
  // Only strategies unknown to the earlier snapshot are searched. With 7 and 9 in the snapshot and
  // 7, 9 and 12 online, `added` holds just 12; if 9 has the same topic and content as the request,
  // it still cannot be mistaken for this create.
  std::vector<Value> added;
  for (const Value& r : records) {
    if (!before->contains(storedata::chatAnalysisIDString(jsonstrict::Member(r, "strategyId")))) added.push_back(r);
  }
  return receptionSaveVisible(added, "", req.topic, req.content);
}

// Settles a save whose answer is lost or confirms nothing, without sending it again. If the online
// list shows the save, the run ends as a partial success. If no list could be read, or the save is
// not in it, or the snapshot cannot be written, an outcome-unknown marker is left and an error
// returned, and later saves and deletes are refused until a download. `printed` is taken by value,
// so the caller's copy keeps its state whatever happens here.
std::expected<Value, errors::Error> reconcileReceptionSaveFailure(const Executor& exec, Value printed,
                                                                  const ReceptionSaveRequest& req,
                                                                  const ReceptionSnapshotPaths& paths,
                                                                  const errors::Error& saveErr) {
  constexpr std::string_view kUnwritten = "the online list was read, but the reconciled local snapshot could not be written";
  // Taken before the loop because the index still describes the time before the save; the
  // replacements below overwrite it with the online state. An update is recognised by its id and
  // needs no such set.
  const std::optional<std::set<std::string>> before =
      req.strategyId.empty() ? snapshotIDs(paths.index) : std::nullopt;
  // Holds the newest list that could be read, and a later failed read does not clear it. If
  // attempt 1 reads a list without the save and attempts 2 and 3 fail, the run reports "not
  // visible" from the first list instead of "could not be read".
  std::optional<OnlineList> lastList;
  errors::Error lastListErr;
  for (int attempt = 1; attempt <= kListAttempts; ++attempt) {
    auto list = listReceptionStrategies(exec, req.sceneType);
    if (!list) {
      lastListErr = list.error();
    } else if (saveShows(list->records, req, before)) {
      auto snapshot =
          replaceReceptionSnapshot(req.sceneType, paths.dir, paths.index, list->artifactIds, list->records);
      // Unlike the refresh after an answered save, a snapshot that cannot be written ends the
      // reconciliation at once, without another attempt. The marker is set first, so that the
      // state is on disk before the error is returned.
      if (!snapshot) {
        markReceptionSnapshotOutcomeUnknown(paths.dir, req.sceneType, req.strategyId, false,
                                                        snapshot.error());
        return std::unexpected(
            receptionSaveOutcomeError(saveErr, snapshot.error(), paths.dir, kUnwritten, req.sceneType));
      }
      removeReceptionSnapshotStale(paths.dir);
      // Reported as partial because the answer itself was lost, yet with success true, because the
      // strategy is online and the snapshot shows it. `retryable` is false to keep a caller from
      // sending the save a second time, which for a create would make a second strategy.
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
    pauseAfter(attempt);
  }
  // No attempt could read the list, so nothing is known about the save and the local snapshot is
  // left as it was.
  if (!lastList) {
    markReceptionSnapshotOutcomeUnknown(paths.dir, req.sceneType, req.strategyId, false, lastListErr);
    return std::unexpected(receptionSaveOutcomeError(
        saveErr, lastListErr, paths.dir, "the online strategy list could not be read after the failed save response",
        req.sceneType));
  }
  // The save was not found, but the last list read is still the best view of the online state, so
  // the snapshot is brought up to it before the unknown outcome is reported.
  auto snapshot =
      replaceReceptionSnapshot(req.sceneType, paths.dir, paths.index, lastList->artifactIds, lastList->records);
  if (!snapshot) {
    markReceptionSnapshotOutcomeUnknown(paths.dir, req.sceneType, req.strategyId, false, snapshot.error());
    return std::unexpected(receptionSaveOutcomeError(saveErr, snapshot.error(), paths.dir, kUnwritten, req.sceneType));
  }
  // Picks the wording that fits the evidence. An update of 42 that is listed with its old text
  // keeps this default; with 42 gone from the list the target is reported as disappeared; a create
  // without a readable earlier snapshot is told that the new strategy cannot be told from older
  // ones.
  std::string finding = "the expected strategy content is not visible in the reconciled online list";
  if (req.strategyId.empty() && !before) {
    finding = fmt::format("no local snapshot ({}) tells a strategy this create made from one that was online before",
                          strutil::Quote(paths.index));
  } else if (!req.strategyId.empty() && countID(lastList->records, req.strategyId) != 1) {
    finding = fmt::format("the update target strategyId {} disappeared from the reconciled online list",
                          strutil::Quote(req.strategyId));
  }
  // The `true` records that the snapshot is current although the save is unsettled. The marker
  // file lies beside the directory and not in it, so the replacement just made does not carry it
  // away.
  markReceptionSnapshotOutcomeUnknown(paths.dir, req.sceneType, req.strategyId, true, saveErr);
  // The second error is empty because the list was read and the snapshot written; only the save's
  // own failure is left to report.
  return std::unexpected(receptionSaveOutcomeError(saveErr, errors::Error(), paths.dir, finding, req.sceneType));
}

// The gate before a delete: the local snapshot, from which the target was chosen and shown, must
// equal the current online list. It changes nothing and returns the check with both digests and
// the target's details for the printed result. The dry run and the Decide step of a real delete
// both use it. The local index is examined first, so an unusable one is refused without an online
// call.
std::expected<Value, errors::Error> verifyReceptionSnapshot(const Executor& exec,
                                                            std::string_view sceneType, std::string_view strategyId,
                                                            const std::string& indexPath) {
  auto index = readJSONFile(indexPath);
  if (!index) {
    return std::unexpected(errors::NewValidation(
        fmt::format("cannot read local reception snapshot {}: {}", strutil::Quote(indexPath), index.error().Text()),
        {errors::WithReason(reasons::kInvalidInput),
         errors::WithHint("Download the current scene snapshot before deleting a reception strategy."),
         errors::WithCause(index.error())}));
  }
  // An index path can be given by hand, so the file may belong to the other scene; comparing it
  // would only report a misleading conflict.
  const std::string indexScene = strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(*index, "sceneType")));
  if (indexScene != sceneType) {
    return std::unexpected(errors::NewValidation(
        fmt::format("snapshot sceneType {} does not match requested sceneType {}", strutil::Quote(indexScene),
                    strutil::Quote(sceneType)),
        {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  // An index without a strategies array leaves this empty. Its digest can then match only an empty
  // online list, and the target check further down refuses that case.
  std::vector<Value> local;
  if (const Value* s = jsonstrict::Member(*index, "strategies"); s != nullptr && s->is_array()) {
    for (const Value& e : *s) {
      if (e.is_object()) local.push_back(e);
    }
  }
  // The digest is built from sorted triples, so order does not matter: 7 then 9 locally equals 9
  // then 7 online. A new gmtModified on either one changes it. Both sides go through the same
  // function, which is what makes them comparable.
  const std::string localDigest = receptionSnapshotDigest(sceneType, local);
  auto online = listReceptionStrategies(exec, sceneType);
  if (!online) return std::unexpected(online.error());
  const std::string remoteDigest = receptionSnapshotDigest(sceneType, online->records);
  // Points into online->records, so that list must stay alive and unchanged until the check object
  // is built. It may be null here and is tested only after the digests.
  const Value* target = findReceptionStrategy(online->records, strategyId);
  // The whole scene is compared, not just the target: an edit to any other strategy also stops the
  // delete. The test comes before the target check, so a target that vanished online is reported
  // as a conflict with the differing ids and not merely as unavailable.
  if (localDigest != remoteDigest) {
    const auto diff = receptionSnapshotDiff(local, online->records);
    return std::unexpected(errors::NewValidation(
        fmt::format("RECEPTION_SNAPSHOT_CONFLICT: local snapshot {} differs from the current {} strategy list "
                    "(local={}, remote={}; added={}, removed={}, modified={})",
                    strutil::Quote(indexPath), sceneType, localDigest, remoteDigest, idList(diff.addedStrategyIds),
                    idList(diff.removedStrategyIds), idList(diff.modifiedStrategyIds)),
        {errors::WithReason("reception_snapshot_conflict"),
         errors::WithHint("Refresh the scene snapshot, resolve the target again, show it to the merchant, and obtain "
                          "fresh confirmation."),
         errors::WithActions({"Do not delete with the stale confirmation; refresh the snapshot and reconfirm the "
                              "target."}),
         errors::WithRetryable(false)}));
  }
  // Equal digests say that the lists agree, not that the target is in them. With 7 and 9 on both
  // sides, a request to delete 12 gets this far and ends here.
  if (target == nullptr || findReceptionStrategy(local, strategyId) == nullptr) {
    return std::unexpected(errors::NewValidation(
        fmt::format("strategyId {} is not uniquely present in both the local and online {} snapshots",
                    strutil::Quote(strategyId), sceneType),
        {errors::WithReason("strategy_target_unavailable"),
         errors::WithHint("Refresh the snapshot and resolve the delete target again."), errors::WithRetryable(false)}));
  }
  // A field the online record lacks becomes null, so the target object has the same keys for every
  // strategy. It is called only after `target` was found not to be null.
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

struct Deps {
  std::shared_ptr<cache::Store> store;
  // Not owned: the flags object must outlive the commands that point to it.
  GlobalFlags* flags = nullptr;
  std::shared_ptr<executor::Runner> runner;
};

std::expected<std::unique_ptr<LoadedExecutor>, errors::Error> loadRun(cobracmd::Command& cmd, const Deps& deps) {
  return loadExecutor(cmd, deps.store.get(), *deps.flags, deps.runner);
}

struct DownloadFlags {
  std::string sceneType;
  std::string outputDir;
  std::string indexOutput;
};

// Rebuilds the snapshot from the online list. It does not ask refuseWhileReceptionOutcomeUnknown,
// because this is the run that ends such a state.
cobracmd::Result downloadReceptionStrategies(cobracmd::Command& cmd, const DownloadFlags& f, const Deps& deps) {
  const std::string scene = strutil::Trim(f.sceneType);
  if (auto ok = validateChatAnalysisSceneType(scene); !ok) return std::unexpected(ok.error());
  auto run = loadRun(cmd, deps);
  if (!run) return std::unexpected(run.error());
  // `mutating` is true, so a legacy directory is adopted here. A directory that is refused ends
  // the run before the list is requested.
  auto paths = receptionSnapshotPathsMode(scene, f.outputDir, f.indexOutput, true);
  if (!paths) return std::unexpected(paths.error());
  auto list = listReceptionStrategies((*run)->executor, scene);
  if (!list) return std::unexpected(list.error());
  auto snapshot = replaceReceptionSnapshot(scene, paths->dir, paths->index, list->artifactIds, list->records);
  // Returning here leaves the stale marker and any unsettled change in place; both are cleared
  // only once a new snapshot is really installed.
  if (!snapshot) return std::unexpected(snapshot.error());
  removeReceptionSnapshotStale(paths->dir);
  // The snapshot now shows the online state: a change whose outcome was
  // unknown is settled by it, and the next one is the agent's decision.
  settleReceptionChange((*run)->executor, paths->dir);
  return writeChatAnalysisWorkflowResult(cmd, *snapshot, &(*run)->metrics);
}

struct SaveFlags {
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
std::string saveDryRunLine(cobracmd::Command& cmd, const SaveFlags& f) {
  // --file and --content-file write into the same string, so only the Changed mark tells which one
  // was typed. A file given as a bare argument changes neither flag and is shown as --file.
  const cobracmd::Flag* content = cmd.Flags().Lookup("content-file");
  std::vector<std::string> words{cmd.CommandPath(), content != nullptr && content->Changed ? "--content-file" : "--file",
                                 strutil::POSIXShellWord(strutil::Trim(f.file))};
  const std::pair<const char*, const std::string*> given[] = {
      {"--scene-type", &f.sceneType}, {"--strategy-id", &f.strategyId},
      {"--expected-gmt-modified", &f.expectedGmtModified}, {"--output-dir", &f.outputDir},
      {"--topic", &f.topic}, {"--description", &f.description}};
  for (const auto& [flag, value] : given) {
    // Blank values were not given and are left out. The others are quoted as shell words, so a
    // topic with spaces is still a single argument when the line is pasted.
    if (strutil::Blank(*value)) continue;
    words.emplace_back(flag);
    words.push_back(strutil::POSIXShellWord(*value));
  }
  words.emplace_back("--dry-run --format json");
  return strutil::Join(words, " ");
}

cobracmd::Result saveReceptionStrategy(cobracmd::Command& cmd, const cobracmd::Args& args, SaveFlags f,
                                       const Deps& deps) {
  // A bare argument serves as the file only when neither file flag gave one; `f` is this
  // function's own copy, so the values bound to the flags are not altered.
  if (strutil::Blank(f.file) && !args.empty()) f.file = args.front();
  // Built before the approval test, the executor and any online call, so a bad file is reported by
  // itself even when --yes is absent.
  auto req = buildReceptionSavePayload(f.file, f.sceneType, f.strategyId, f.expectedGmtModified, f.topic,
                                                   f.description);
  if (!req) return std::unexpected(req.error());
  // The directory may be changed only by a confirmed, real save. With --dry-run, alone or beside
  // --yes, or with neither flag, the last argument is false and a legacy directory is not adopted.
  auto paths = receptionSnapshotPathsMode(req->sceneType, f.outputDir, "", f.yes && !f.dryRun);
  if (!paths) return std::unexpected(paths.error());
  Value printed = req->printed;
  printed["outputDir"] = paths->dir;
  printed["snapshotIndex"] = paths->index;
  // Tested before `yes`, so --dry-run wins when both are given. No executor is loaded on this
  // path, which is why there are no metrics to pass.
  if (f.dryRun) {
    printed["dryRun"] = true;
    return writeChatAnalysisWorkflowResult(cmd, printed, nullptr);
  }
  if (!f.yes) {
    return std::unexpected(merchantApprovalRequired(
        "reception strategy upload",
        fmt::format("Run with --dry-run first, show the summary to the merchant, then pass --yes. "
                    "The dry run: `{}`; once the merchant approves, the same line with --yes in place of --dry-run.",
                    saveDryRunLine(cmd, f))));
  }
  auto run = loadRun(cmd, deps);
  if (!run) return std::unexpected(run.error());
  // Refers into the object `run` owns, so `run` must stay in scope until the result is written.
  const Executor& exec = (*run)->executor;
  auto writes = receptionWritesOf(exec, kReceptionSaveTool, req->args);
  if (!writes) return std::unexpected(writes.error());
  // The door collects the callbacks that writeclaim::Perform calls below. They capture this
  // function's locals by reference and leave their findings in `answer` and `reconciled`, so the
  // door must not be used after this function returns.
  auto door = receptionDoor(exec, *writes, paths->dir, req->sceneType);
  if (!door) return std::unexpected(door.error());
  const std::string claimPath = receptionWriteClaimPath(paths->dir);
  // A create keeps its answer for the identical creates launched with it.
  // An update does not: its version check answers those (the version it
  // was checked against has moved on), and the same words asked again moments
  // later against another online version are another request.
  const bool keepsAnswer = req->strategyId.empty();
  // Starts as a success holding null, so `!answer` is true only if Send ran and the call failed.
  // The switch after Perform relies on this to tell a failed call from a refusal made before
  // anything was sent.
  std::expected<Value, errors::Error> answer = Value();
  // Empty while the online list was not needed to decide; otherwise it holds the reconciled result
  // or the reason why the outcome is still unknown. Once set, it takes the place of the ordinary
  // answer.
  std::optional<std::expected<Value, errors::Error>> reconciled;
  door->InSlot->Answers = [&](const std::string&) { return keepsAnswer; };
  // A reconciled save has no real answer to hand on, so an empty text is kept for it, as for an
  // update. A run that waited for it then reaches Decide with `waited` set.
  door->InSlot->KeepOf = [&](const writeclaim::Reading& read) {
    return keepsAnswer && !reconciled ? read.Answer : std::string();
  };
  door->Made = "the reception strategy save";
  // This very save went out in an interrupted run: the online list tells
  // whether it took effect; it is not sent again.
  door->Reconcile = [&](bool) -> std::expected<writeclaim::Decision, errors::Error> {
    // An earlier change left unsettled refuses before any call: this very
    // save, whose outcome its run gave as unknown, is told what that run said.
    if (auto ok = refuseWhileReceptionOutcomeUnknown(paths->dir, req->sceneType, "save"); !ok) {
      return std::unexpected(receptionSaveOutcomeError(
          errors::New(fmt::format("an earlier run sent this very save ({})", strutil::Quote(claimPath))), ok.error(),
          paths->dir, "its outcome is still unknown", req->sceneType));
    }
    // The same reconciliation as after a lost answer in this run. The answer of the interrupted
    // run no longer exists, so this error is made up in its place and ends up as errorMessage if
    // the save is found online.
    reconciled = reconcileReceptionSaveFailure(
        exec, printed, *req, *paths,
        errors::New(fmt::format("an earlier run sent this save and ended before its answer was recorded ({})",
                                strutil::Quote(claimPath))));
    if (!*reconciled) return std::unexpected(reconciled->error());
    // The false keeps Perform from sending; the printed result is taken from `reconciled`.
    return writeclaim::Decision{false, "reconciled"};
  };
  // Under the claim, past an identical save answered moments ago (a run
  // launched with this one, a create included): the state that decides a
  // new save is read now, whatever an identical run did while this one waited.
  door->Decide = [&](bool waited) -> std::expected<writeclaim::Decision, errors::Error> {
    // Asked under the claim and not at the start of the command, because another run may have left
    // its marker while this one waited.
    if (auto ok = refuseWhileReceptionOutcomeUnknown(paths->dir, req->sceneType, "save"); !ok) {
      return std::unexpected(ok.error());
    }
    // The identical save this run waited for left no answer to name (it was
    // refused, or reconciled from the list): what it did is online.
    if (waited) {
      return std::unexpected(errors::NewValidation(
          fmt::format("another run has just sent this very save ({}): it was not sent again", writes->request.Target),
          {errors::WithReason(std::string(writeclaim::kReasonInProgress)), errors::WithRetryable(false),
           errors::WithSnapshot(claimPath),
           errors::WithHint(fmt::format("Run `sellbox workflow chat-analysis reception-strategy download --scene-type "
                                        "{}` to see the online state that run left, then run the save again if it is "
                                        "still wanted.",
                                        req->sceneType))}));
    }
    if (!req->strategyId.empty()) {
      // The last check before Send. A create has no online version to compare and skips it.
      if (auto ok = verifyReceptionStrategyVersionBeforeSave(exec, *req); !ok) return std::unexpected(ok.error());
    }
    return writeclaim::Decision{};
  };
  door->Send = [&](writeclaim::SentUnderClaim ticket) -> std::expected<std::string, errors::Error> {
    // The ticket is moved into the call, so one claim covers one send. The decoded answer stays in
    // the outer variable for Read and for the printed result, while Perform receives only the
    // encoded text.
    answer = exec.runTool(kReceptionSaveTool, req->args, std::move(ticket));
    if (!answer) return std::unexpected(answer.error());
    return jsonstrict::Encode(*answer);
  };
  // The argument goes unused because `answer` already holds the same outcome in decoded form. The
  // verdict is Made, Limited or Unknown, and Unknown is given only after the online list failed to
  // settle the matter.
  door->Read = [&](const std::expected<std::string, errors::Error>&) {
    writeclaim::Reading read;
    // A failed call has no answer to encode, so the text "null" is recorded in its place.
    read.Answer = answer ? jsonstrict::Encode(*answer) : std::string("null");
    errors::Error failure;
    if (answer) {
      // A create answered without the strategy it made shows nothing: the
      // online list decides, as after a failed answer.
      const executor::WriteAnswer seen =
          executor::ReadWriteAnswer(*answer, saveContract(*req), {}, receptionTool("save_reception_strategy"));
      if (seen.Verdict != executor::WriteVerdict::Unknown) {
        read.Is = writeclaim::Verdict::Made;
        return read;
      }
      // An answer that arrived but confirms nothing is handled from here on like a call that
      // failed: both lead to the reconciliation below.
      failure = seen.Error;
    } else if (errors::FindRateLimit(answer.error())) {
      // A limit turned the save away before it ran: nothing to reconcile,
      // and the run ends with the limit.
      read.Is = writeclaim::Verdict::Limited;
      read.Error = answer.error();
      return read;
    } else {
      failure = answer.error();
    }
    // Done inside Read, before Perform returns, so that the verdict on the claim already includes
    // what the online list showed.
    reconciled = reconcileReceptionSaveFailure(exec, printed, *req, *paths, failure);
    // Unreconciled, the claim stays with the marker.
    read.Is = *reconciled ? writeclaim::Verdict::Made : writeclaim::Verdict::Unknown;
    if (!*reconciled) read.Error = reconciled->error();
    return read;
  };
  const writeclaim::Outcome done = writeclaim::Perform(exec.callContext(), *door);
  // Reconciled from the online list (this run's lost answer, or the
  // orphan of an interrupted one): the list is the outcome.
  if (reconciled) {
    if (!*reconciled) return std::unexpected(reconciled->error());
    return writeChatAnalysisWorkflowResult(cmd, **reconciled, &(*run)->metrics);
  }
  // Reached only when nothing was reconciled. A reconciled save can leave a failed `answer`
  // behind, and the first case would return that error instead of the reconciled result, so the
  // test above has to come first.
  switch (done.What) {
    case writeclaim::Happened::Answered:
      if (!answer) return std::unexpected(answer.error());
      break;
    case writeclaim::Happened::FoundDone:
      // Answered by the identical save a run launched with this one made
      // (from this folder or another).
      answer = jsonstrict::DecodeAny(done.Answer).value_or(Value());
      // Tells the reader of the result that this run did not send the save itself. A kept answer
      // that cannot be decoded is used as null.
      printed["mutationReconciled"] = true;
      break;
    case writeclaim::Happened::Limited:
    case writeclaim::Happened::Refused:
      // When the call itself failed, its own error is returned; otherwise the reason comes from a
      // step before sending, such as the version check, and is found in done.Why.
      if (!answer) return std::unexpected(answer.error());
      return std::unexpected(done.Why);
    default:
      return std::unexpected(done.Why);
  }
  printed["success"] = true;
  printed["status"] = "success";
  printed["result"] = *answer;
  Value request = Value::object();
  request["sceneType"] = req->sceneType;
  // Null and not an empty string for a create, so the summary is not given an id that does not
  // exist yet.
  request["strategyId"] = req->strategyId.empty() ? Value() : Value(req->strategyId);
  Value summary = receptionResultSummary(*answer, request);
  // For a create the request holds no id, so the new one has to come from the summary of the
  // answer. The refresh uses it to find the strategy in the online list.
  const std::string savedID = storedata::chatAnalysisIDString(jsonstrict::Member(summary, "strategyId"));
  printed["result_summary"] = std::move(summary);
  auto refreshed =
      refreshReceptionSnapshotAfterMutation(exec, req->sceneType, paths->dir, savedID, "save", req->topic, req->content);
  if (refreshed) {
    printed["snapshotRefreshed"] = true;
    printed["refreshedSnapshot"] = std::move(*refreshed);
  } else {
    // The save has taken effect, so a failed refresh becomes part of the result. Returned as an
    // error, it would look like a failed save and invite a second one.
    setReceptionPartialSuccess(printed, refreshed.error());
  }
  // Holds the raw answer only, not the printed result. It is written after the refresh, so an
  // unwritable path does not keep the snapshot from being updated.
  if (!strutil::Blank(f.resultOutput)) {
    if (auto ok = writeJSONFile(f.resultOutput, *answer); !ok) return std::unexpected(ok.error());
    printed["rawResultOutput"] = f.resultOutput;
  }
  return writeChatAnalysisWorkflowResult(cmd, printed, &(*run)->metrics);
}

struct DeleteFlags {
  std::string sceneType;
  std::string strategyId;
  std::string snapshotIndex;
  std::string outputDir;
  bool dryRun = false;
  bool yes = false;
};

// The fields that the dry run and the real delete have in common; status, check and answer are
// added by the caller.
Value deletePrinted(bool dryRun, const std::string& scene, const std::string& id, const ReceptionSnapshotPaths& paths) {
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
void setDeleteRefresh(Value& printed, std::expected<Value, errors::Error> refreshed) {
  if (refreshed) {
    printed["status"] = "success";
    printed["success"] = true;
    printed["snapshotRefreshed"] = true;
    printed["refreshedSnapshot"] = std::move(*refreshed);
  } else {
    // The delete stands even though the refresh failed, so the error is folded into the result and
    // not returned.
    setReceptionPartialSuccess(printed, refreshed.error());
  }
}

// Deletes one strategy. Input and approval are checked before anything is loaded; a dry run then
// stops after comparing the snapshot with the online list, and a real delete goes through the
// claim, where the same comparison is made again just before sending.
cobracmd::Result deleteReceptionStrategy(cobracmd::Command& cmd, const DeleteFlags& f, const Deps& deps) {
  const std::string scene = strutil::Trim(f.sceneType);
  if (auto ok = validateChatAnalysisSceneType(scene); !ok) return std::unexpected(ok.error());
  const std::string id = strutil::Trim(f.strategyId);
  if (id.empty()) {
    return std::unexpected(
        errors::NewValidation("--strategy-id is required", {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  // A dry run needs no approval, since it only reads.
  if (!f.yes && !f.dryRun) {
    return std::unexpected(merchantApprovalRequired("reception strategy delete"));
  }
  // Loaded ahead of the dry-run branch, unlike in save: the dry run of a delete has to read the
  // online list.
  auto run = loadRun(cmd, deps);
  if (!run) return std::unexpected(run.error());
  const Executor& exec = (*run)->executor;
  // As for save, only a confirmed real run may adopt a legacy directory. A given index path is
  // checked along with the directory.
  auto paths = receptionSnapshotPathsMode(scene, f.outputDir, f.snapshotIndex, f.yes && !f.dryRun);
  if (!paths) return std::unexpected(paths.error());
  auto writes = receptionWritesOf(exec, kReceptionDeleteTool, receptionToolArgs(scene, id));
  if (!writes) return std::unexpected(writes.error());
  // No door and no claim on this path, because nothing is sent.
  if (f.dryRun) {
    auto check = verifyReceptionSnapshot(exec, scene, id, paths->index);
    if (!check) return std::unexpected(check.error());
    Value printed = deletePrinted(true, scene, id, *paths);
    printed["snapshotCheck"] = std::move(*check);
    printed["status"] = "validated";
    return writeChatAnalysisWorkflowResult(cmd, printed, &(*run)->metrics);
  }
  auto door = receptionDoor(exec, *writes, paths->dir, scene);
  if (!door) return std::unexpected(door.error());
  Value printed = deletePrinted(false, scene, id, *paths);
  // Null until Send runs, as in save: a failed value here always means that the delete call itself
  // failed.
  std::expected<Value, errors::Error> answer = Value();
  // Set when Read had to look at the online list and has already refreshed the snapshot, so that
  // the end of this function does not do it a second time.
  std::optional<std::expected<Value, errors::Error>> refreshed;
  // Tells the code after Perform that an earlier, interrupted run made the delete and that there
  // is no answer to print.
  bool orphanDone = false;
  door->Made = "the reception strategy delete";
  // This very delete went out in an interrupted run: gone from the
  // online list means it took effect; still there proves nothing.
  door->Reconcile = [&](bool) -> std::expected<writeclaim::Decision, errors::Error> {
    // A change its run gave as unknown is settled only by a download.
    if (auto ok = refuseWhileReceptionOutcomeUnknown(paths->dir, scene, "delete"); !ok) {
      return std::unexpected(ok.error());
    }
    auto list = listReceptionStrategies(exec, scene);
    // A list that cannot be read decides nothing, so the run ends with this error and the delete
    // is not sent.
    if (!list) return std::unexpected(list.error());
    // A strategy that is still listed lets the run go on as a new delete; a count of 0 ends it
    // without sending.
    if (countID(list->records, id) != 0) return writeclaim::Decision{};
    orphanDone = true;
    return writeclaim::Decision{false, "deleted"};
  };
  // Under the claim, past the same delete answered moments ago (a run
  // launched with this one, though its refresh has moved the snapshot on):
  // the snapshot is checked against the online list now, whatever an
  // identical run did while this one waited.
  door->Decide = [&](bool) -> std::expected<writeclaim::Decision, errors::Error> {
    if (auto ok = refuseWhileReceptionOutcomeUnknown(paths->dir, scene, "delete"); !ok) {
      return std::unexpected(ok.error());
    }
    // Made under the claim, so the comparison is as close to the send as it can be. The result
    // goes into `printed`, where the merchant can see which strategy the check was about.
    auto check = verifyReceptionSnapshot(exec, scene, id, paths->index);
    if (!check) return std::unexpected(check.error());
    printed["snapshotCheck"] = std::move(*check);
    return writeclaim::Decision{};
  };
  door->Send = [&](writeclaim::SentUnderClaim ticket) -> std::expected<std::string, errors::Error> {
    answer = exec.runTool(kReceptionDeleteTool, receptionToolArgs(scene, id), std::move(ticket));
    if (!answer) return std::unexpected(answer.error());
    return jsonstrict::Encode(*answer);
  };
  // The advice for a delete whose outcome is lost: a download first, then a new decision. It names
  // the scene, so the command in it can be run as it stands.
  const writeclaim::UnknownOutcome lost{
      "the reception strategy delete",
      fmt::format("Run `sellbox workflow chat-analysis reception-strategy download --scene-type {}` to reconcile "
                  "the local snapshot with the online list (it settles the claim), then decide on a new change.",
                  scene),
      reasons::kReceptionStrategyMutationOutcomeUnknown, "delete_outcome_unknown"};
  door->Read = [&](const std::expected<std::string, errors::Error>&) {
    writeclaim::Reading read;
    // Attached before the verdict is known, so whichever branch ends in Unknown already carries
    // the advice.
    read.LostAs = lost;
    // No list is read after a failed call, unlike in save, and no outcome-unknown marker is
    // written. That is what lets the next identical delete get past the marker test in Reconcile
    // and look at the online list itself.
    if (!answer) {
      // A refusal settles the claim; a lost answer leaves it for the next
      // delete (or a download) to reconcile.
      read.Is = writeclaim::RefusedOutright(answer.error()) ? writeclaim::Verdict::Refused
                                                           : writeclaim::Verdict::Unknown;
      read.Answer = "null";
      read.Error = answer.error();
      return read;
    }
    read.Answer = jsonstrict::Encode(*answer);
    read.Is = writeclaim::Verdict::Made;
    // A success that confirms nothing: only the strategy gone from the
    // online list shows the delete made.
    const executor::WriteAnswer seen = executor::ReadWriteAnswer(
        *answer, executor::WriteContract{{}, true}, {}, receptionTool("delete_reception_strategy"));
    // The reading was set to Made above; it stands if the answer confirms the delete, and only an
    // unclear answer needs the list.
    if (seen.Verdict != executor::WriteVerdict::Unknown) return read;
    errors::Error last;
    for (int attempt = 1; attempt <= kListAttempts; ++attempt) {
      auto list = listReceptionStrategies(exec, scene);
      // Both halves are needed: a failed read must not pass for a list without the strategy. If 42
      // is listed in the first read and absent in the second, the delete counts as made after one
      // 50 ms pause.
      if (list && countID(list->records, id) == 0) {
        // The refresh reads the list again by itself. Its result is stored even when it is an
        // error, and the verdict stays Made, because the delete is proven by then.
        refreshed = refreshReceptionSnapshotAfterMutation(exec, scene, paths->dir, id, "delete", "", "");
        return read;
      }
      last = list ? errors::New("the strategy still appears in the online list") : list.error();
      pauseAfter(attempt);
    }
    // Takes back the Made set above: the answer was unclear and the strategy never left the list.
    read.Is = writeclaim::Verdict::Unknown;
    read.Error = errors::New(fmt::format("{}, and {}", seen.Error.Text(), last.Text()));
    // With this marker in place further saves and deletes are refused until a download; `false`
    // records that the local snapshot was not refreshed.
    markReceptionSnapshotOutcomeUnknown(paths->dir, scene, id, false, read.Error);
    return read;
  };
  const writeclaim::Outcome done = writeclaim::Perform(exec.callContext(), *door);
  // Tested before the switch because nothing was sent in this run: `answer` is still its initial
  // null, so the result and its summary are left out.
  if (orphanDone) {
    printed["mutationReconciled"] = true;
    setDeleteRefresh(printed, refreshReceptionSnapshotAfterMutation(exec, scene, paths->dir, id, "delete", "", ""));
    return writeChatAnalysisWorkflowResult(cmd, printed, &(*run)->metrics);
  }
  switch (done.What) {
    case writeclaim::Happened::Answered:
      break;
    case writeclaim::Happened::FoundDone:
      // Answered by the identical delete a run launched with this one made
      // (from this folder or another).
      answer = jsonstrict::DecodeAny(done.Answer).value_or(Value());
      printed["mutationReconciled"] = true;
      break;
    case writeclaim::Happened::Refused:
      // A failed call reports its own error; without one, the refusal came from a step before
      // sending, such as the snapshot check.
      if (!answer) return std::unexpected(answer.error());
      return std::unexpected(done.Why);
    default:
      return std::unexpected(done.Why);
  }
  printed["result"] = *answer;
  printed["result_summary"] = receptionResultSummary(*answer, receptionToolArgs(scene, id));
  // Uses the refresh Read has made, if there is one, and otherwise makes it now. A delete found
  // done by another run also gets here, so this directory is refreshed even when that run worked
  // in a different folder.
  setDeleteRefresh(printed, refreshed ? std::move(*refreshed)
                                      : refreshReceptionSnapshotAfterMutation(exec, scene, paths->dir, id, "delete",
                                                                              "", ""));
  return writeChatAnalysisWorkflowResult(cmd, printed, &(*run)->metrics);
}

constexpr const char* kSceneHelp = "AUTO_RECEPTION or CHAT_RECEPTION";

std::unique_ptr<cobracmd::Command> newChatAnalysisReceptionStrategyDownloadCommand(const Deps& deps) {
  auto cmd = cobracmd::NewCommand(
      "download", "Download reception strategies into SKILL.md files", {}, cobracmd::ArbitraryArgs());
  // The flag set writes through pointers into this object, and the Run closure shares ownership of
  // it, so the targets live as long as the command does.
  auto v = std::make_shared<DownloadFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->sceneType, flagnames::kFlagSceneType, "", "AUTO_RECEPTION", kSceneHelp);
  f.StringVar(&v->outputDir, flagnames::kFlagOutputDir, "", "",
              "Output directory; defaults to reception_strategies/auto_reception or reception_strategies/chat_reception");
  f.StringVar(&v->indexOutput, "index-output", "", "", "Optional index JSON path");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), receptionDownloadContract);
  cmd->Run = [v, deps](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return downloadReceptionStrategies(c, *v, deps);
  };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newChatAnalysisReceptionStrategySaveCommand(const Deps& deps) {
  auto cmd = cobracmd::NewCommand(
      "save", "Create or update a reception strategy from a Markdown file",
      "Create or update a reception strategy from a Markdown file.\n\n"
      "The upload waits for the merchant's --yes. Without it the command reads and checks the file first "
      "(a bad one is refused by name), then ends with confirmation_required naming the dry run whose "
      "summary to show the merchant; --yes goes on only after the merchant approved.");
  // The dry run an agent shows the merchant, then the upload that stops at
  // confirmation_required: --yes is the merchant's to give.
  cmd->Example =
      "sellbox workflow chat-analysis reception-strategy save --content-file content.md --dry-run --format json\n"
      "sellbox workflow chat-analysis reception-strategy save --content-file content.md --format json";
  cmd->ArgsRule = cobracmd::ArbitraryArgs();
  auto v = std::make_shared<SaveFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->file, "file", "f", "", "Markdown SKILL.md file");
  // Bound to the same string as --file, so either name works and the rest of the command sees a
  // single value.
  f.StringVar(&v->file, "content-file", "", "", "Markdown SKILL.md file");
  for (const char* flag : {"file", "content-file"}) (void)describeInputFileFlag(*cmd, flag, "Markdown");
  // No default here, unlike download and delete: an absent scene reaches buildReceptionSavePayload
  // as empty instead of silently becoming AUTO_RECEPTION.
  f.StringVar(&v->sceneType, flagnames::kFlagSceneType, "", "", kSceneHelp);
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
  attachStaticContract(cmd.get(), receptionSaveContract);
  // `format` and `output` are captured although the body does not use them: the flag set points
  // into both strings, and the closure is what keeps them alive. The flags are passed on as a
  // copy, which saveReceptionStrategy may change.
  cmd->Run = [v, deps, format, output](cobracmd::Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    return saveReceptionStrategy(c, args, *v, deps);
  };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newChatAnalysisReceptionStrategyDeleteCommand(const Deps& deps) {
  auto cmd = cobracmd::NewCommand(
      "delete", "Delete a reception strategy after explicit confirmation", {}, cobracmd::ArbitraryArgs());
  auto v = std::make_shared<DeleteFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  // Defaults to AUTO_RECEPTION, so deleting a strategy of the other scene needs the flag.
  f.StringVar(&v->sceneType, flagnames::kFlagSceneType, "", "AUTO_RECEPTION", kSceneHelp);
  f.StringVar(&v->strategyId, flagnames::kFlagStrategyId, "", "", "Strategy id to delete");
  f.StringVar(&v->snapshotIndex, "snapshot-index", "", "", "Local snapshot index; defaults to <output-dir>/index.json");
  f.StringVar(&v->outputDir, flagnames::kFlagOutputDir, "", "",
              "Snapshot directory refreshed after deletion; defaults by scene type");
  f.BoolVar(&v->dryRun, flagnames::kFlagDryRun, "", false,
            "Compare the local snapshot with the current online list without deleting");
  f.BoolVar(&v->yes, flagnames::kFlagYes, "", false, "Confirm merchant-approved deletion");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), receptionDeleteContract);
  cmd->Run = [v, deps](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return deleteReceptionStrategy(c, *v, deps);
  };
  return cmd;
}

}  // namespace

// Builds the command group. The store and the runner are shared by the three subcommands, while
// `flags` is kept only as a pointer, so the caller must keep it alive as long as the returned
// command may run.
std::unique_ptr<cobracmd::Command> newChatAnalysisReceptionStrategyCommand(std::shared_ptr<cache::Store> store,
                                                                           GlobalFlags& flags,
                                                                           std::shared_ptr<executor::Runner> runner) {
  const Deps deps{std::move(store), &flags, std::move(runner)};
  auto group = newCommandGroup("reception-strategy", "Download, save, or delete Veltrix reception strategies");
  attachStaticContract(group.get(), StaticCommandContract{});  // schema walks through it
  group->AddCommand(newChatAnalysisReceptionStrategyDownloadCommand(deps));
  group->AddCommand(newChatAnalysisReceptionStrategySaveCommand(deps));
  group->AddCommand(newChatAnalysisReceptionStrategyDeleteCommand(deps));
  return group;
}

}  // namespace sellbox::app::chatanalysis
