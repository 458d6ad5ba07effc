// The claimed write of a reception strategy save or delete: the claims it
// is sent under, the answer kept beside the folder's claim, and the errors
// and result keys of a change whose answer did not settle what happened.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"
#include "writeclaim/door.hpp"

namespace sellbox::app::chatanalysis {

struct Executor;

inline constexpr std::string_view kReceptionSaveTool = "ulvo.qk.save-reception-strategy";
inline constexpr std::string_view kReceptionDeleteTool = "ulvo.qk.delete-reception-strategy";

// A save or delete leaves through the door from the scene folder's slot,
// named by the request as the tool command names the identical one, so
// either road meets the other's claim.
struct ReceptionWrites {
  writeclaim::Write request;
  writeclaim::Outgoing outgoing;  // what leaves, claimed as `request`
};

[[nodiscard]] std::expected<ReceptionWrites, errors::Error> receptionWritesOf(const Executor& exec,
                                                                              std::string_view tool,
                                                                              const jsonstrict::Value& args);

// The outcome-unknown answer of a change whose claim stays: only the online
// list, through a download, settles it.
[[nodiscard]] writeclaim::UnknownOutcome receptionUnknownOutcome(std::string_view sceneType, std::string subreason);

// The door of `writes` sent from the slot of the scene whose snapshot is
// `dir`; the answer of its last change is kept beside the slot. The caller
// gives its Decide, Reconcile, Send and Read.
[[nodiscard]] std::expected<writeclaim::Door, errors::Error> receptionDoor(const Executor& exec,
                                                                          const ReceptionWrites& writes,
                                                                          const std::string& dir,
                                                                          std::string_view sceneType);

// The snapshot of `dir` now shows the online state: a change its slot left
// unsettled is settled by it, with the request's claim it names (a live
// run's is left to it).
void settleReceptionChange(const Executor& exec, const std::string& dir);

[[nodiscard]] errors::Error receptionSaveOutcomeError(const errors::Error& saveErr,
                                                                  const errors::Error& reconcileErr,
                                                                  std::string_view snapshotDir,
                                                                  std::string_view finding,
                                                                  std::string_view sceneType = {});
void setReceptionPartialSuccess(jsonstrict::Value& result, const errors::Error& refreshErr);

}  // namespace sellbox::app::chatanalysis
