// The claimed sequence of one write: wait out a live owner, take the claim,
// decide under it, send, and settle by how the write ended.
#include "writeclaim/write_claim.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ctx/context.hpp"
#include "ctx/write_window.hpp"
#include "errors/reasons.hpp"
#include "strutil/strutil.hpp"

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

// The claim's folder flush on a thread of its own, started before the
// claim is taken (a thread's start costs about as much as the rest of
// taking it) and held at the send gate once it runs; run in place when no
// thread can start.
class BesideFlush {
 public:
  explicit BesideFlush(const ClaimFile& file) : file_(file), durable_(done_.get_future().share()) {
    try {
      thread_ = std::jthread([this] { awaitStart(); });
    } catch (const std::system_error&) {
    }
  }
  BesideFlush(const BesideFlush&) = delete;
  BesideFlush& operator=(const BesideFlush&) = delete;
  ~BesideFlush() {
    Go waiting = Go::Waiting;
    if (go_.compare_exchange_strong(waiting, Go::Quit)) go_.notify_one();
  }

  // The claim is taken: from now on requests wait for its flush.
  void Start() {
    held_.emplace(durable_);
    if (!thread_.joinable()) {
      run();
      return;
    }
    go_.store(Go::Flush);
    go_.notify_one();
  }

  // Waits for the flush Start began: whether the claim is durable.
  const std::expected<void, errors::Error>& Wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  enum class Go { Waiting, Flush, Quit };

  void awaitStart() {
    // Read here while the claim is named: its record and the look at a kept
    // answer need it, and the reading is slow.
    (void)ThisProcessStarted();
    // The claim is taken within a fraction of a millisecond, and a wake from
    // a sleep costs a good part of that again: the start is polled first.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (go_.load() == Go::Waiting && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    go_.wait(Go::Waiting);
    if (go_.load() == Go::Flush) run();
  }

  void run() {
    result_ = file_.FlushFolder();
    done_.set_value(result_.has_value());
  }

  const ClaimFile& file_;
  std::atomic<Go> go_{Go::Waiting};
  std::promise<bool> done_;
  std::shared_future<bool> durable_;
  std::optional<ctx::HeldFlush> held_;
  std::expected<void, errors::Error> result_;
  std::jthread thread_;  // last: joined before the rest goes
};

}  // namespace

std::expected<Performed, errors::Error> Perform(const ctx::Context& context, const ClaimFile& file, const Guard& guard,
                                                const DecideFunc& decide, const SendFunc& send) {
  using clock = std::chrono::steady_clock;
  constexpr auto kPoll = std::chrono::milliseconds(25);
  const auto deadline = clock::now() + guard.Wait;
  const std::stop_token stop = context.StopToken();
  Performed done;
  std::optional<BesideFlush> flush;
  if (guard.FlushBesideSend) flush.emplace(file);
  for (;;) {
    auto found = file.Examine();
    if (!found) return std::unexpected(found.error());
    if (found->State == Standing::Orphaned) {
      auto decided = decide(done.Waited);
      if (!decided) return std::unexpected(decided.error());
      if (decided->Needed) {
        if (found->Record->Made) return std::unexpected(MadeEarlierError(file, *found->Record, &guard.Name));
        return std::unexpected(OutcomeUnknownError(file, *found->Record, guard.Unknown, &guard.Name));
      }
      // The state records the write the gone owner made: that is its outcome.
      done.DoneBy = std::move(decided->DoneBy);
      done.SettleFailure = settleReported(file);
      return done;
    }
    if (found->State == Standing::InProgress) {
      if (stop.stop_requested()) return std::unexpected(interruptedWhileWaiting(file));
      // This process's own claim is a write it has in flight: waiting on it
      // could only wait for itself.
      if (clock::now() >= deadline || OwnedByThisProcess(*found->Record)) {
        return std::unexpected(InProgressError(file, *found->Record));
      }
      done.Waited = true;
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    if (auto begun = file.Begin(guard.Name, guard.SendAtOnce ? BeginAs::Sending : BeginAs::Deciding,
                                guard.FlushBesideSend ? Flush::ByCaller : Flush::InBegin);
        !begun) {
      if (!IsInProgress(begun.error())) return std::unexpected(begun.error());
      done.Waited = true;  // another run took it between the look and the claim
      continue;
    }
    break;
  }
  if (flush) flush->Start();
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
    (void)file.Settle();
    return std::unexpected(interruptedWhileWaiting(file));
  }
  // From here the write may reach the remote side: a claim left after this
  // point is an outcome nobody knows. Unmarked, nothing is sent.
  if (!guard.SendAtOnce) {
    if (auto marked = file.MarkSending(); !marked) {
      (void)file.Settle();
      return std::unexpected(marked.error());
    }
  }
  done.Sent = true;
  {
    const Sending onItsWay(file.Path(), guard.Unknown);
    done.How = send();
  }
  if (flush) {
    // A claim that did not become durable held every request at the gate:
    // nothing left, unless an answer came by a road that does not pass it.
    if (const auto& durable = flush->Wait(); !durable && done.How != Ending::Answered) {
      (void)file.Settle();
      return std::unexpected(UnavailableError(file.Path(), durable.error()));
    }
  }
  if (done.How != Ending::Unknown) done.SettleFailure = settleReported(file);
  return done;
}

}  // namespace sellbox::writeclaim
