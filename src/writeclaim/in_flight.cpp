// The writes in flight in this process, from just before a request leaves
// to its answer: a run stopped meanwhile names their claims in its
// unknown-outcome error instead of a plain "rerun".
#include "writeclaim/in_flight.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "errors/reasons.hpp"

namespace sellbox::writeclaim {

namespace {

struct SendingEntry {
  std::uint64_t id;
  std::string claimPath;
  UnknownOutcome how;
};

std::mutex& sendingMutex() {
  static std::mutex m;
  return m;
}

std::vector<SendingEntry>& sendingNow() {
  static std::vector<SendingEntry> entries;
  return entries;
}

}  // namespace

Sending::Sending(std::string claimPath, UnknownOutcome how) {
  static std::atomic<std::uint64_t> next{1};
  id_ = next.fetch_add(1);
  std::lock_guard lock(sendingMutex());
  sendingNow().push_back({id_, std::move(claimPath), std::move(how)});
}

Sending::~Sending() {
  std::lock_guard lock(sendingMutex());
  auto& entries = sendingNow();
  std::erase_if(entries, [&](const SendingEntry& e) { return e.id == id_; });
}

std::optional<errors::Error> StoppedInFlightError() {
  std::lock_guard lock(sendingMutex());
  const auto& entries = sendingNow();
  if (entries.empty()) return std::nullopt;
  const SendingEntry& first = entries.front();
  const errors::Error cause =
      errors::NewAPI("the run was stopped while the write was on its way and no answer had come",
                     {errors::WithReason(errors::reasons::kRequestCanceled)});
  if (first.claimPath.empty()) return UnsettledWriteError(first.how, cause);
  return LostAnswerError(ClaimFile(first.claimPath), first.how, cause);
}

}  // namespace sellbox::writeclaim
