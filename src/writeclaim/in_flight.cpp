// The writes in flight in this process, from just before a request leaves
// to its answer: a run stopped meanwhile names their claims in its
// unknown-outcome error instead of a plain "rerun".
#include "writeclaim/in_flight.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/reasons.hpp"
#include "strutil/strutil.hpp"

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

std::vector<std::string>& stepsMade() {
  static std::vector<std::string> steps;
  return steps;
}

std::vector<nlohmann::ordered_json>& itemsMade() {
  static std::vector<nlohmann::ordered_json> items;
  return items;
}

}  // namespace

void NoteStepMade(std::string step) {
  std::lock_guard lock(sendingMutex());
  stepsMade().push_back(std::move(step));
}

void NoteStepMade(std::string step, nlohmann::ordered_json item) {
  std::lock_guard lock(sendingMutex());
  stepsMade().push_back(std::move(step));
  itemsMade().push_back(std::move(item));
}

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
  errors::Error err = first.claimPath.empty() ? UnsettledWriteError(first.how, cause)
                                              : LostAnswerError(ClaimFile(first.claimPath), first.how, cause);
  errors::Structured* s = err.Find();
  const auto& made = stepsMade();
  if (!made.empty() && s != nullptr) {
    auto details = s->Details && s->Details->is_object() ? *s->Details : nlohmann::ordered_json::object();
    details["madeSteps"] = made;
    details["madeCount"] = made.size();
    if (!itemsMade().empty()) details["madeItems"] = itemsMade();
    s->Details = std::make_shared<const nlohmann::ordered_json>(std::move(details));
    s->Hint += fmt::format(" Already made, their answers kept (a rerun answers them from those and does not send "
                           "them again): {}.",
                           strutil::Join(made, ", "));
  }
  // The claim keeps the step this answer gives, for the rerun it refuses.
  if (!first.claimPath.empty() && s != nullptr) (void)ClaimFile(first.claimPath).MarkStopped(s->Hint);
  return err;
}

}  // namespace sellbox::writeclaim
