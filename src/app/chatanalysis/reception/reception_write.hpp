// The claimed write of a reception strategy save or delete: the claims it
// is sent under, the answer kept beside the folder's claim, and the errors
// and result keys of a change whose answer did not settle what happened.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"
#include "writeclaim/door.hpp"
#include "writeclaim/request_claim.hpp"
#include "writeclaim/write_claim.hpp"

namespace sellbox::app::chatanalysis {

struct Executor;

inline constexpr std::string_view kReceptionSaveTool = "ulvo.qk.save-reception-strategy";
inline constexpr std::string_view kReceptionDeleteTool = "ulvo.qk.delete-reception-strategy";

// A save or delete is claimed twice: by the scene's folder and by the
// request in the configuration folder's store, under the name the tool
// command gives the identical request, so either road meets the other's
// claim. The folder's write carries the request's digest: whoever settles
// the folder claim finds the request's claim by it.
struct ReceptionWrites {
  writeclaim::Write request;
  writeclaim::Write folder;
  writeclaim::Outgoing outgoing;  // what leaves, claimed as `request`
};


[[nodiscard]] std::expected<ReceptionWrites, errors::Error> receptionWritesOf(const Executor& exec,
                                                                              std::string_view tool,
                                                                              const jsonstrict::Value& args);

// The outcome-unknown answer of a change whose claim stays: only the online
// list, through a download, settles it.
[[nodiscard]] writeclaim::UnknownOutcome receptionUnknownOutcome(std::string_view sceneType, std::string subreason);
[[nodiscard]] errors::Error receptionClaimOutcomeError(const writeclaim::ClaimFile& claim,
                                                       const writeclaim::Claim& record, std::string_view sceneType,
                                                       const writeclaim::Write* asked = nullptr);

// The claim of a save or delete of the scene whose snapshot is `dir`; the
// answer of its last one is kept beside it.
[[nodiscard]] writeclaim::ClaimFile receptionWriteClaim(const std::string& dir);
[[nodiscard]] std::optional<jsonstrict::Value> keptReceptionAnswer(const writeclaim::ClaimFile& claim,
                                                                   const writeclaim::Write& write,
                                                                   std::chrono::milliseconds window);

// The folder claim `record` settled: the request's claim beside it goes too,
// unless a live run holds it.
void settleReceptionRequestClaim(const Executor& exec, const writeclaim::Claim& record);
// A live run sending the identical request holds its claim: a folder claim
// a dead run left is then not the one to answer by.
[[nodiscard]] std::optional<errors::Error> heldReceptionRequest(const Executor& exec,
                                                               const writeclaim::Write& request);
// Sends `sendOnce` through the door under the request's claim: refused
// (nothing sent) when the claim stands, kept when the outcome is unknown,
// marked made when the answer came but could not be recorded (`unrecorded`).
// `answer` is what `sendOnce` leaves of the service's answer, kept by the
// door for the identical requests launched with this one; a request such a
// run made moments ago is not sent, and `found` gets its answer.
[[nodiscard]] writeclaim::Ending sendReceptionClaimed(
    const Executor& exec, const writeclaim::Outgoing& request, const writeclaim::UnknownOutcome& how,
    std::optional<errors::Error>& refused, bool& unrecorded, const std::expected<jsonstrict::Value, errors::Error>& answer,
    std::optional<jsonstrict::Value>& found, const std::function<writeclaim::Ending(writeclaim::SentUnderClaim)>& sendOnce);

// Keeps a change's answer beside its claim for the identical runs launched
// with it. Unkept, the change took effect and nothing here records it: the
// claim stays (Unknown), `unrecorded` carries what the service said about
// `what`, and `made` is set.
[[nodiscard]] writeclaim::Ending keepReceptionAnswer(const writeclaim::ClaimFile& claim,
                                                     const writeclaim::Write& write, const jsonstrict::Value& answer,
                                                     std::string_view what, std::optional<errors::Error>& unrecorded,
                                                     bool& made);

[[nodiscard]] errors::Error receptionSaveOutcomeError(const errors::Error& saveErr,
                                                                  const errors::Error& reconcileErr,
                                                                  std::string_view snapshotDir,
                                                                  std::string_view finding,
                                                                  std::string_view sceneType = {});
void setReceptionPartialSuccess(jsonstrict::Value& result, const errors::Error& refreshErr);

}  // namespace sellbox::app::chatanalysis
