#include "executor/write_outcome.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <optional>

#include "errors/display.hpp"
#include "ir/command.hpp"
#include "jsonstrict/json.hpp"
#include "mcp2cli/call_args.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "errors/rate_limit.hpp"
#include "writeclaim/door.hpp"
#include "writeclaim/request_claim.hpp"
#include "writeclaim/write_claim.hpp"

namespace sellbox::executor {

bool IsRemoteWrite(const ir::Tool& tool) { return ir::IsMutatingCall(tool, ir::JSONValue()); }

bool IsRemoteWrite(const ir::Tool& tool, const ir::JSONValue& args) { return ir::IsMutatingCall(tool, args); }

namespace {

// The write's own name: the tool and where the request goes, and the digest
// of the arguments it carries, members in byte order.
writeclaim::Write writeOf(const ir::Product& product, const ir::Tool& tool, const Request& request) {
  std::string target = ir::ToolPath(product, tool);
  if (!strutil::Blank(request.Target)) target += " through " + request.Target;
  // Its digest is the request's, so the claim's file is the one every road
  // sending this request meets.
  writeclaim::Write write = RequestWriteOf(product, tool, request);
  write.Target = std::move(target);
  return write;
}

// The tool as the service reads it: the proxy is told the RPC name alone, so
// a workflow that sends the same request by that name meets this claim.
std::string serviceNameOf(const ir::Product& product, const ir::Tool& tool) {
  std::string rpc = strutil::Trim(tool.RPCName);
  return rpc.empty() ? ir::ToolPath(product, tool) : rpc;
}

// The unknown outcome of a write of `tool`: its step is the read `check`
// names (or that none can show it), for the instant the write was tried.
writeclaim::UnknownOutcome unknownOutcomeOf(const ir::Product& product, const ir::Tool& tool, CheckStep check) {
  writeclaim::UnknownOutcome how;
  how.What = fmt::format("`{}`", ir::CommandString(product, tool));
  how.Subreason = "write_answer_lost";
  how.ResendAt = std::move(check);
  return how;
}

// Whether a failed call of `tool` leaves its outcome unknown and is not yet
// said to: a write whose failure proves nothing.
bool unsettled(const errors::Error& err, const ir::Tool& tool) {
  return err && IsRemoteWrite(tool) && !writeclaim::IsOutcomeUnknown(err) && !writeclaim::RefusedOutright(err);
}

// An answer a stopped run held answers its rerun this long (as long as a
// spec's stored results live).
constexpr auto kHeldAnswerLife = std::chrono::hours(24);

}  // namespace

writeclaim::Write RequestWriteOf(const ir::Product& product, const ir::Tool& tool, const Request& request) {
  // The runner's reading of its request where it made one, else its
  // arguments read by the tool's schema.
  if (request.Named) return writeclaim::NameRequest(serviceNameOf(product, tool), *request.Named);
  return writeclaim::NameRequest(
      serviceNameOf(product, tool),
      mcp2cli::ArgumentsAsRead(request.Arguments ? *request.Arguments : nlohmann::ordered_json::object(), tool));
}

std::expected<std::optional<CatalogClaim>, errors::Error> ClaimOfWrite(const ctx::Context& context,
                                                                        const ir::Product& product,
                                                                        const ir::Tool& tool, const Request& request,
                                                                        CheckStep check) {
  if (!IsRemoteWrite(tool, request.Arguments)) return std::nullopt;
  writeclaim::Write write = writeOf(product, tool, request);
  // Named by the tool and the digest of what is sent, never by what the
  // caller typed nor by the gateway it goes through: the same request sent
  // elsewhere meets this claim.
  auto stem = writeclaim::RequestClaimStem(context, serviceNameOf(product, tool), write.Digest);
  if (!stem) return std::unexpected(stem.error());
  writeclaim::Outgoing sent = OutgoingOf(tool, request, write);
  CatalogClaim claim{writeclaim::ClaimFile(*stem + ".claim"), std::move(write),
                     unknownOutcomeOf(product, tool, std::move(check)), ir::CommandString(product, tool),
                     std::move(sent)};
  return std::optional<CatalogClaim>(std::move(claim));
}

namespace {

// The write found made by a kept answer: answered by it, not sent again.
errors::Error foundDoneError(const CatalogClaim& claim, const writeclaim::Outcome& done,
                             std::chrono::milliseconds window) {
  if (done.FromStoppedRun) {
    nlohmann::ordered_json details{{"claimPath", claim.File.Path()}, {"answerPath", claim.File.AnswerPath()}};
    if (auto answer = jsonstrict::Decode(done.Answer); answer && !answer->is_null()) details["answer"] = std::move(*answer);
    return errors::NewValidation(
        fmt::format("`{}` with these very parameters was made by an earlier run that was stopped before it printed "
                    "the answer; it was not sent again",
                    claim.Command),
        {errors::WithReason(std::string(writeclaim::kReasonInProgress)),
         errors::WithSubreason(std::string(kAnsweredByStoppedRun)), errors::WithRetryable(false),
         errors::WithSnapshot(claim.File.Path()), errors::WithDetails(std::move(details)),
         errors::WithHint("Use that run's answer (error.details.answer when it was small enough to keep): the write "
                          "was made once.")});
  }
  return writeclaim::MadeByRunLaunchedWithError(claim.File, fmt::format("`{}`", claim.Command), done.Answer, window,
                                                done.ByThisRun);
}

}  // namespace

namespace {

// The door of a catalog write: an identical run in flight is answered at
// once (waiting for it could only end in the same answer), the store is
// swept of old answers by the door now and then, and a settle failure is
// said on the command's warnings.
writeclaim::Door catalogDoor(const CatalogClaim& claim) {
  writeclaim::Door door{claim.File, claim.Request, writeclaim::Guard{claim.Name, claim.Unknown}, {}, {}, {}, {}, {}};
  door.Rules.Wait = std::chrono::milliseconds(0);
  door.Rules.SendAtOnce = true;
  door.Rules.SweptByCaller = true;
  door.SweepNowAndThen = true;
  door.Kept = {.Window = door.Rules.Recent, .HeldLife = kHeldAnswerLife};
  door.SaysSettleFailure = true;
  return door;
}

// A failed send read as the door reads it: an unknown outcome keeps the
// claim, a limit or a refusal lets it go.
writeclaim::Reading failedReading(const errors::Error& err) {
  writeclaim::Reading read;
  read.Error = err;
  if (writeclaim::IsOutcomeUnknown(err)) {
    read.Is = writeclaim::Verdict::Unknown;
  } else {
    read.Is = errors::FindRateLimit(err) ? writeclaim::Verdict::Limited : writeclaim::Verdict::Refused;
  }
  return read;
}

}  // namespace

std::expected<void, errors::Error> PerformClaimedWrite(const ctx::Context& context, const CatalogClaim& claim,
                                                       const std::function<SentCall(writeclaim::SentUnderClaim)>& send,
                                                       std::ostream& warnings) {
  writeclaim::Door door = catalogDoor(claim);
  std::optional<SentCall> sent;
  door.Send = [&](writeclaim::SentUnderClaim ticket) -> std::expected<std::string, errors::Error> {
    sent = send(std::move(ticket));
    if (sent->Failure) return std::unexpected(*sent->Failure);
    return sent->Answer;
  };
  door.Read = [&](const std::expected<std::string, errors::Error>& reply) {
    if (!reply) return failedReading(reply.error());
    writeclaim::Reading read;
    read.Is = writeclaim::Verdict::Made;
    read.Answer = *reply;
    read.Unrecorded = sent->Unrecorded;
    return read;
  };
  writeclaim::Outcome done = writeclaim::Perform(context, door);
  if (done.SettleFailure) warnings << "warning: " << errors::PublicMessage(*done.SettleFailure) << "\n";
  if (done.What == writeclaim::Happened::FoundDone) return std::unexpected(foundDoneError(claim, done, door.Rules.Recent));
  // Nothing was sent: the door's reason is the command's.
  if (!sent) return std::unexpected(std::move(done.Why));
  // Made, and its payload or kept answer could not be recorded: the
  // unrecorded error.
  if (done.What == writeclaim::Happened::Unknown && !sent->Failure) return std::unexpected(std::move(done.Why));
  return {};
}

errors::Error MadeWriteFailure(const CatalogClaim& claim, const nlohmann::ordered_json& answer,
                               const errors::Error& err) {
  return MarkedMade(claim, answer, writeclaim::UnrecordedAnswerError(claim.File, claim.Unknown.What, answer, err));
}

errors::Error MarkedMade(const CatalogClaim& claim, const nlohmann::ordered_json& answer, errors::Error failure) {
  auto marked = writeclaim::MarkMadeAgain(claim.File.Path(), claim.Name, jsonstrict::Encode(answer));
  const errors::Structured* s = failure.Find();
  if (marked || s == nullptr) return failure;
  // Unmarked (the store cannot be written), a rerun still refuses the
  // write, as an unknown outcome.
  errors::Structured record = *s;
  record.Hint += fmt::format(" The claim could not be marked made ({}): a rerun calls its outcome unknown.",
                             marked.error().Text());
  return errors::FromStructured(std::move(record));
}


errors::Error LostWriteFailure(const errors::Error& err, const CatalogClaim& claim, const ir::Tool& tool) {
  // A claimed call is a write, whatever its tool's name says.
  ir::Tool write = tool;
  write.MutatingOverride = true;
  if (!writeclaim::IsOutcomeUnknown(err) && !unsettled(err, write)) return err;
  const errors::Error* cause = &err;
  if (writeclaim::IsOutcomeUnknown(err)) {
    if (const errors::Structured* s = err.Find(); s != nullptr && s->Cause) cause = &s->Cause;
  }
  return writeclaim::LostAnswerError(claim.File, claim.Unknown, *cause);
}

errors::Error SettleWriteFailure(const errors::Error& err, const ir::Product& product, const ir::Tool& tool,
                                 CheckStep check, std::chrono::system_clock::time_point attempt) {
  if (!unsettled(err, tool)) return err;
  return writeclaim::UnsettledWriteError(unknownOutcomeOf(product, tool, std::move(check)), err, attempt);
}

std::expected<Result, errors::Error> RunClaimedWrite(const ctx::Context& context, Runner& runner,
                                                     Invocation invocation, CheckStep check, std::ostream& warnings) {
  const ir::Product product = invocation.Product;
  const ir::Tool tool = invocation.Tool;
  auto claimed = ClaimOfWrite(context, product, tool, runner.RequestOf(context, invocation), std::move(check));
  if (!claimed) return std::unexpected(claimed.error());
  if (!*claimed) {
    auto ran = runner.Run(context, std::move(invocation));
    if (!ran) return std::unexpected(std::move(ran.error().Error));
    return std::move(*ran);
  }
  const CatalogClaim& claim = **claimed;
  std::optional<Result> made;
  errors::Error unrecorded;
  writeclaim::Door door = catalogDoor(claim);
  door.Send = [&](writeclaim::SentUnderClaim ticket) -> std::expected<std::string, errors::Error> {
    auto ran = runner.RunWrite(context, std::move(invocation), std::move(ticket));
    if (!ran) return std::unexpected(LostWriteFailure(ran.error().Error, claim, tool));
    // The service accepted the write: from here on it is reported as made,
    // and a record that cannot be kept leaves the claim marked so.
    auto answer = ran->OutputPayload();
    const nlohmann::ordered_json kept = answer && *answer ? **answer : nlohmann::ordered_json();
    if (!answer) unrecorded = answer.error();
    made = std::move(*ran);
    return jsonstrict::Encode(kept);
  };
  door.Read = [&](const std::expected<std::string, errors::Error>& reply) {
    writeclaim::Reading read;
    if (reply) {
      read.Is = writeclaim::Verdict::Made;
      read.Answer = *reply;
      read.Unrecorded = unrecorded;
      return read;
    }
    return failedReading(reply.error());
  };
  writeclaim::Outcome done = writeclaim::Perform(context, door);
  if (done.SettleFailure) warnings << "warning: " << errors::PublicMessage(*done.SettleFailure) << "\n";
  switch (done.What) {
    case writeclaim::Happened::Answered:
      if (!made) return std::unexpected(errors::NewInternal(fmt::format("`{}` ended without an answer", claim.Command)));
      return std::move(*made);
    case writeclaim::Happened::FoundDone:
      return std::unexpected(foundDoneError(claim, done, door.Rules.Recent));
    default:
      return std::unexpected(std::move(done.Why));
  }
}

}  // namespace sellbox::executor
