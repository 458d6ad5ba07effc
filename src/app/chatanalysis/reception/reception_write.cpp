/*
 * Guards reception strategy changes with write claims and words the results of changes that went
 * only partly right. A change is first turned into a request and its outgoing form, and the door
 * built from these holds a claim in a slot tied to the snapshot directory. If an answer is lost,
 * that claim stays open, and a later download settles it through the same slot without sending
 * anything. Saving and settling must therefore be given the same directory. The remaining
 * functions build the error for an unknown save outcome and the result for a change whose snapshot
 * refresh failed.
 */
#include "app/chatanalysis/reception/reception_write.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "app/chatanalysis/reception/reception_snapshot.hpp"
#include "app/chatanalysis/shared/executor.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {
using jsonstrict::Value;

// The hint names the download because that is the run which settles the claim. The scene has to be
// the one of the blocked change, or the user would refresh the other snapshot.
writeclaim::UnknownOutcome receptionUnknownOutcome(std::string_view sceneType, std::string subreason) {
  return {"an earlier reception strategy change",
          fmt::format("Run `sellbox workflow chat-analysis reception-strategy download --scene-type {}` to reconcile "
                      "the local snapshot with the online list (it settles the claim), then decide on a new change.",
                      sceneType),
          reasons::kReceptionStrategyMutationOutcomeUnknown, std::move(subreason)};
}

// The outgoing form is derived from the request, so the request comes first and is moved into the
// result only once both exist. The first failure is returned as it is.
std::expected<ReceptionWrites, errors::Error> receptionWritesOf(const Executor& exec,
                                                                std::string_view tool, const Value& args) {
  auto request = exec.requestWriteOf(tool, args);
  if (!request) return std::unexpected(request.error());
  auto outgoing = exec.outgoingOf(tool, args, *request);
  if (!outgoing) return std::unexpected(outgoing.error());
  return ReceptionWrites{std::move(*request), std::move(*outgoing)};
}

std::expected<writeclaim::Door, errors::Error> receptionDoor(const Executor& exec, const ReceptionWrites& writes,
                                                             const std::string& dir, std::string_view sceneType) {
  auto door = writeclaim::DoorOf(exec.callContext(), writes.outgoing);
  if (!door) return std::unexpected(door.error());
  door->Rules.Unknown = receptionUnknownOutcome(sceneType, "mutation_claim_unsettled");
  // Copies the window from the rules that DoorOf has just filled in, so kept answers and recent
  // changes are judged over the same span.
  door->Kept = {.Window = door->Rules.Recent};
  writeclaim::Slot slot = writeclaim::SlotAt(receptionWriteClaimPath(dir), {}, {}, writeclaim::AnswerName::AfterClaim);
  // The slot keeps the answer before the request's claim goes: a record
  // that fails leaves that claim marked made too.
  slot.RecordsFirst = true;
  // The online list shows a strategy, not which change made it: another
  // change's orphan is never settled by it.
  slot.ReconcilesItsOwnOnly = true;
  door->InSlot = std::move(slot);
  return door;
}

void settleReceptionChange(const Executor& exec, const std::string& dir) {
  // Nothing is sent: the slot's orphan, and the request's claim it names,
  // are found done by the download; a free slot needs nothing.
  auto door = writeclaim::DoorOf(exec.callContext(),
                                 writeclaim::Outgoing{std::string(kReceptionSaveTool), "{}",
                                                      writeclaim::Write{"reception-strategy-download", "download"}});
  // Settling is best effort: without a door it does nothing, and the caller is not told.
  if (!door) return;
  door->Rules.Wait = std::chrono::milliseconds(0);  // a live change is its run's to settle
  // Path and answer naming must stay equal to those in receptionDoor, or the slot looked at here
  // would not be the one a save left behind.
  door->InSlot = writeclaim::SlotAt(receptionWriteClaimPath(dir), {}, {}, writeclaim::AnswerName::AfterClaim);
  const auto downloaded = [](bool) -> std::expected<writeclaim::Decision, errors::Error> {
    return writeclaim::Decision{false, "downloaded"};
  };
  // Both questions get the same answer, whether an orphan is found or not, so neither path asks
  // for a change to be sent.
  door->Reconcile = downloaded;
  door->Decide = downloaded;
  // A backstop: should the door ever come to sending, it gets an error and no request goes out.
  door->Send = [](writeclaim::SentUnderClaim) -> std::expected<std::string, errors::Error> {
    return std::unexpected(errors::New("a download sends no change"));
  };
  // Any reply is read as refused, so nothing here can be recorded as a change that succeeded. The
  // error from the sender above is passed on.
  door->Read = [](const std::expected<std::string, errors::Error>& reply) {
    writeclaim::Reading read;
    read.Is = writeclaim::Verdict::Refused;
    read.Error = reply ? errors::Error() : reply.error();
    return read;
  };
  // A settle failure is noted by the door for the run's end.
  (void)writeclaim::Perform(exec.callContext(), *door);
}

// An empty scene leaves out the download step, which otherwise goes into both the hint and the
// action. Its text starts with a blank so that it can be appended directly.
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
  // Server diagnostics, such as the trace id, are copied from the save error only when there are
  // some.
  if (const errors::Structured* found = saveErr.Find(); found != nullptr && !found->ServerDiag.IsEmpty()) {
    options.push_back(errors::WithServerDiag(found->ServerDiag));
  }
  // Whatever the server said, repeating an unconfirmed save is never safe.
  options.push_back(errors::WithRetryable(false));
  return errors::newError(errors::Category::API, std::move(message), options);
}

// The change took effect and only the local refresh failed, so success stays true while retryable
// is false: a repeat would make the change twice. Other keys already in the result are kept.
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
