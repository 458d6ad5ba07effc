#include "app/chatanalysis/reception/reception_write.hpp"

#include <fmt/format.h>

#include <utility>

#include "app/chatanalysis/reception/reception_snapshot.hpp"
#include "app/chatanalysis/shared/executor.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/strict.hpp"
#include "storedata/chat_values.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using jsonstrict::Value;

// The claim names the strategy written (the digest stands for the whole
// payload): a content never lands in the claim or in its errors.
writeclaim::Write folderWrite(std::string_view tool, const Value& args) {
  jsonstrict::EncodeOptions options;
  options.sort_keys = true;
  const std::string sent = jsonstrict::Encode(args, options);
  const std::string id = storedata::chatAnalysisIDString(jsonstrict::Member(args, "strategyId"));
  return writeclaim::NameWrite(
      fmt::format("{} sceneType={} strategyId={}", tool,
                  storedata::chatAnalysisString(jsonstrict::Member(args, "sceneType")), id.empty() ? "(new)" : id),
      sent);
}

// The request's claim beside the folder claim `record`, nullopt when the
// record names no save or delete (an older build's claim).
std::optional<writeclaim::ClaimFile> requestClaimOf(const Executor& exec, const writeclaim::Claim& record) {
  const std::string_view target = record.Target;
  const std::string_view tool = target.substr(0, target.find(' '));
  if (tool != kReceptionSaveTool && tool != kReceptionDeleteTool) return std::nullopt;
  auto named = exec.requestWriteOf(tool, Value::object());
  if (!named) return std::nullopt;
  auto file = writeclaim::RequestClaimOf(exec.callContext(), writeclaim::Write{named->Target, record.Digest});
  if (!file) return std::nullopt;
  return std::move(*file);
}

}  // namespace

writeclaim::UnknownOutcome receptionUnknownOutcome(std::string_view sceneType, std::string subreason) {
  return {"an earlier reception strategy change",
          fmt::format("Run `sellbox workflow chat-analysis reception-strategy download --scene-type {}` to reconcile "
                      "the local snapshot with the online list (it settles the claim), then decide on a new change.",
                      sceneType),
          reasons::kReceptionStrategyMutationOutcomeUnknown, std::move(subreason)};
}

errors::Error receptionClaimOutcomeError(const writeclaim::ClaimFile& claim, const writeclaim::Claim& record,
                                         std::string_view sceneType, const writeclaim::Write* asked) {
  return writeclaim::OutcomeUnknownError(claim, record, receptionUnknownOutcome(sceneType, "mutation_claim_unsettled"),
                                         asked);
}

writeclaim::ClaimFile receptionWriteClaim(const std::string& dir) {
  return writeclaim::ClaimFile(receptionWriteClaimPath(dir), writeclaim::AnswerName::AfterClaim);
}

std::optional<Value> keptReceptionAnswer(const writeclaim::ClaimFile& claim, const writeclaim::Write& write,
                                         std::chrono::milliseconds window) {
  auto kept = writeclaim::RecentAnswer(claim, write, window);
  if (!kept) return std::nullopt;
  auto decoded = jsonstrict::DecodeAny(*kept);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::expected<ReceptionWrites, errors::Error> receptionWritesOf(const Executor& exec,
                                                                std::string_view tool, const Value& args) {
  auto request = exec.requestWriteOf(tool, args);
  if (!request) return std::unexpected(request.error());
  writeclaim::Write folder = folderWrite(tool, args);
  folder.Digest = request->Digest;
  auto outgoing = exec.outgoingOf(tool, args, *request);
  if (!outgoing) return std::unexpected(outgoing.error());
  return ReceptionWrites{std::move(*request), std::move(folder), std::move(*outgoing)};
}

void settleReceptionRequestClaim(const Executor& exec, const writeclaim::Claim& record) {
  auto request = requestClaimOf(exec, record);
  if (!request) return;
  if (auto held = request->Examine(); held && held->State() != writeclaim::Standing::InProgress) {
    writeclaim::SettleOrWarn(*request);
  }
}

std::optional<errors::Error> heldReceptionRequest(const Executor& exec, const writeclaim::Write& request) {
  auto file = writeclaim::RequestClaimOf(exec.callContext(), request);
  if (!file) return std::nullopt;
  if (auto held = file->Examine(); held && held->State() == writeclaim::Standing::InProgress) {
    return writeclaim::InProgressError(*file, *held->Record());
  }
  return std::nullopt;
}

writeclaim::Ending sendReceptionClaimed(const Executor& exec, const writeclaim::Outgoing& request,
                                        const writeclaim::UnknownOutcome& how, std::optional<errors::Error>& refused,
                                        bool& unrecorded, const std::expected<Value, errors::Error>& answer,
                                        std::optional<Value>& found,
                                        const std::function<writeclaim::Ending(writeclaim::SentUnderClaim)>& sendOnce) {
  const ctx::Context context = exec.callContext();
  auto file = writeclaim::RequestClaimOf(context, request.Name);
  if (!file) {
    refused = file.error();
    return writeclaim::Ending::NotSent;
  }
  writeclaim::Door door{*file, request, writeclaim::Guard{request.Name, how}, {}, {}, {}, {}, {}};
  // The scene's folder claim already waits for a run of this folder; one
  // from another folder holding the request is answered at once.
  door.Rules.Wait = std::chrono::milliseconds(0);
  door.Rules.SendAtOnce = true;
  door.Kept = {.Window = door.Rules.Recent};
  std::optional<writeclaim::Ending> ending;
  door.Send = [&](writeclaim::SentUnderClaim ticket) -> std::expected<std::string, errors::Error> {
    ending = sendOnce(std::move(ticket));
    return std::string("null");
  };
  // The send reads the service's answer itself (the online list decides a
  // save or delete whose answer shows nothing); the door is told its ending.
  door.Read = [&](const std::expected<std::string, errors::Error>&) {
    writeclaim::Reading read;
    switch (*ending) {
      case writeclaim::Ending::Answered:
        read.Is = writeclaim::Verdict::Made;
        break;
      case writeclaim::Ending::NotSent:
        read.Is = writeclaim::Verdict::Refused;
        break;
      case writeclaim::Ending::Unknown:
        // Made but unrecorded: the claim stays, marked made.
        read.Is = unrecorded ? writeclaim::Verdict::Made : writeclaim::Verdict::Unknown;
        if (unrecorded) read.Unrecorded = errors::New("the change's answer could not be kept");
        break;
    }
    read.Answer = answer ? jsonstrict::Encode(*answer) : std::string("null");
    return read;
  };
  writeclaim::Outcome done = writeclaim::Perform(context, door);
  if (ending) return *ending;
  if (done.What == writeclaim::Happened::FoundDone) {
    // The identical request a run launched with this one made moments ago
    // (from another folder): its answer is this run's.
    found = jsonstrict::DecodeAny(done.Answer).value_or(Value());
    return writeclaim::Ending::Answered;
  }
  refused = std::move(done.Why);
  return writeclaim::Ending::NotSent;
}

writeclaim::Ending keepReceptionAnswer(const writeclaim::ClaimFile& claim, const writeclaim::Write& write,
                                       const Value& answer, std::string_view what,
                                       std::optional<errors::Error>& unrecorded, bool& made) {
  if (auto kept = writeclaim::KeepAnswer(claim, write, jsonstrict::Encode(answer)); !kept) {
    unrecorded = writeclaim::UnrecordedAnswerError(claim, what, answer, kept.error());
    made = true;
    return writeclaim::Ending::Unknown;
  }
  return writeclaim::Ending::Answered;
}

errors::Error receptionSaveOutcomeError(const errors::Error& saveErr, const errors::Error& reconcileErr,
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

void setReceptionPartialSuccess(Value& result, const errors::Error& refreshErr) {
  result["status"] = "partial_success";
  result["success"] = true;
  result["mutationSucceeded"] = true;
  result["snapshotRefreshed"] = false;
  result["retryable"] = false;
  result["errorReason"] = reasons::kSnapshotRefreshFailed;
  result["errorMessage"] = refreshErr.Text();
}

}  // namespace sellbox::app::chatanalysis
