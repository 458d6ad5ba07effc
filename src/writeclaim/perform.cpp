// The claimed sequence of one write: wait out a live owner, take the claim,
// decide under it, send, and settle by how the write ended.
#include "writeclaim/write_claim.hpp"

#include <chrono>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "ctx/context.hpp"
#include "errors/reasons.hpp"
#include "strutil/strutil.hpp"
#include "writeclaim/claim_internal.hpp"

namespace sellbox::writeclaim {

namespace {

// A run stopped while it waited for another's claim sent nothing.
errors::Error interruptedWhileWaiting(const ClaimFile& file) {
  return errors::NewAPI(
      fmt::format("the write was not sent: the run was interrupted while another run held {}", strutil::Quote(file.Path())),
      {errors::WithReason(errors::reasons::kRequestCanceled), errors::WithSubreason(errors::reasons::kWriteNotSent),
       errors::WithRetryable(false), errors::WithSnapshot(file.Path()),
       errors::WithHint("Nothing was sent by this run; run the command again when it may finish.")});
}

std::optional<errors::Error> settleReported(const ClaimFile& file) {
  if (auto gone = file.Settle(); !gone) return SettleFailed(file, gone.error());
  return std::nullopt;
}

// A made write's claim that cannot go is marked made: a rerun says so.
// One that sent nothing keeps no answer.
std::optional<errors::Error> settleEnding(const ClaimFile& file, Ending how) {
  if (how != Ending::Answered) internal::ForgetNotedAnswer(file.Path());
  return how == Ending::Answered ? internal::SettleAnswered(file, {}) : settleReported(file);
}

}  // namespace

std::expected<Performed, errors::Error> PerformClaim(const ctx::Context& context, const ClaimFile& file, const Guard& guard,
                                                const DecideFunc& decide, const SendFunc& send) {
  using clock = std::chrono::steady_clock;
  constexpr auto kPoll = std::chrono::milliseconds(25);
  const auto deadline = clock::now() + guard.Wait;
  const std::stop_token stop = context.StopToken();
  Performed done;
  for (;;) {
    auto found = file.Examine();
    if (!found) return std::unexpected(found.error());
    if (found->State() == Standing::Orphaned) {
      auto decided = decide(done.Waited);
      if (!decided) return std::unexpected(decided.error());
      if (decided->Needed) {
        if (found->Record()->Made) return std::unexpected(MadeEarlierError(file, *found->Record(), &guard.Name));
        return std::unexpected(OutcomeUnknownError(file, *found->Record(), guard.Unknown, &guard.Name));
      }
      // The state records the write the gone owner made: that is its outcome.
      done.DoneBy = std::move(decided->DoneBy);
      done.SettleFailure = settleReported(file);
      return done;
    }
    if (found->State() == Standing::InProgress) {
      if (stop.stop_requested()) return std::unexpected(interruptedWhileWaiting(file));
      // This process's own claim is a write it has in flight: waiting on it
      // could only wait for itself.
      if (clock::now() >= deadline || OwnedByThisProcess(*found->Record())) {
        return std::unexpected(InProgressError(file, *found->Record()));
      }
      done.Waited = true;
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    if (auto begun = file.Begin(guard.Name, guard.SendAtOnce ? BeginAs::Sending : BeginAs::Deciding,
                                guard.SweptByCaller ? Sweep::ByCaller : Sweep::InBegin);
        !begun) {
      if (!IsInProgress(begun.error())) return std::unexpected(begun.error());
      done.Waited = true;  // another run took it between the look and the claim
      continue;
    }
    break;
  }
  // Under the claim: what the state says now decides, whatever was read
  // before the claim.
  auto decided = decide(done.Waited);
  if (!decided || !decided->Needed) {
    auto failure = settleReported(file);
    if (!decided) return std::unexpected(decided.error());
    done.DoneBy = std::move(decided->DoneBy);
    done.SettleFailure = std::move(failure);
    return done;
  }
  if (stop.stop_requested()) {
    SettleOrWarn(file);
    return std::unexpected(interruptedWhileWaiting(file));
  }
  // From here the write may reach the remote side: a claim left after this
  // point is an outcome nobody knows. Unmarked, nothing is sent.
  if (!guard.SendAtOnce) {
    if (auto marked = file.MarkSending(); !marked) {
      SettleOrWarn(file);
      return std::unexpected(marked.error());
    }
  }
  done.Sent = true;
  {
    const Sending onItsWay(guard.StopClaim.empty() ? file.Path() : guard.StopClaim, guard.Unknown);
    done.How = send();
  }
  if (done.How != Ending::Unknown) done.SettleFailure = settleEnding(file, done.How);
  return done;
}

}  // namespace sellbox::writeclaim
