// The writes in flight in this process, from just before a request leaves
// to its answer: a run stopped meanwhile names their claims in its
// unknown-outcome error instead of a plain "rerun".
#include "writeclaim/in_flight.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <ostream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/display.hpp"
#include "errors/reasons.hpp"
#include "errors/secrets.hpp"
#include "strutil/strutil.hpp"
#include "writeclaim/claim_internal.hpp"
#include "writeclaim/kept_answer.hpp"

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

std::size_t& madeNoted() {
  static std::size_t count = 0;
  return count;
}

std::vector<nlohmann::ordered_json>& itemsMade() {
  static std::vector<nlohmann::ordered_json> items;
  return items;
}

// The writes this run sent under a claim, one entry a claim: the answer
// noted as it came, until the claim's settle keeps it beside the claim for
// runs launched with this one, and the answer of one made, for the run's
// end (EndRun). One list under the one lock, so an answer kept and a write
// made are never two records that can disagree.
struct RunWrite {
  std::string ClaimPath;
  Write Name;
  std::optional<std::string> Unkept;  // noted, not yet kept beside its claim
  std::optional<std::string> Made;    // made: its answer, registered secrets masked
  std::size_t MadeSeq = 0;            // the order writes were noted made in
};

std::vector<RunWrite>& runWrites() {
  static std::vector<RunWrite> writes;
  return writes;
}

RunWrite& runWriteOf(const std::string& claimPath) {
  auto& writes = runWrites();
  for (RunWrite& w : writes) {
    if (w.ClaimPath == claimPath) return w;
  }
  writes.push_back({claimPath, {}, std::nullopt, std::nullopt, 0});
  return writes.back();
}

std::vector<errors::Error>& unsettledClaims() {
  static std::vector<errors::Error> warnings;
  return warnings;
}

bool answerUnwritten(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s != nullptr && (s->Reason == errors::reasons::kWriteOutputFailed || s->Reason == "artifact_write_failed");
}

// The claim of a made write marked made, taken again where it was settled;
// a claim another run holds now is left to it. The failure to say.
std::optional<errors::Error> markMade(const internal::MadeWrite& made) {
  const ClaimFile file(made.ClaimPath);
  auto found = file.Examine();
  if (!found) return found.error();
  if (found->State() == Standing::Free) {
    if (auto begun = file.Begin(made.Name, BeginAs::Sending, Sweep::ByCaller); !begun) return begun.error();
  } else if (!OwnedByThisProcess(*found->Record())) {
    return std::nullopt;
  }
  if (auto marked = file.MarkMade(made.Answer); !marked) return marked.error();
  return std::nullopt;
}

}  // namespace

std::expected<void, errors::Error> MarkMadeAgain(const std::string& claimPath, const Write& write,
                                                std::string_view answer) {
  if (auto failed = markMade({claimPath, write, std::string(answer)})) return std::unexpected(std::move(*failed));
  return {};
}

void internal::NoteMadeWrite(const ClaimFile& claim, const Write& write, std::string_view answer) {
  std::lock_guard lock(sendingMutex());
  // A write noted again (its answer kept, then its claim settled) is one,
  // the latest of the run.
  RunWrite& w = runWriteOf(claim.Path());
  w.Name = write;
  w.Made = errors::MaskRegisteredSecrets(answer);
  w.MadeSeq = ++madeNoted();
}

void NoteAnswer(const std::string& claimPath, const Write& write, std::string_view answer) {
  if (claimPath.empty()) return;
  std::lock_guard lock(sendingMutex());
  RunWrite& w = runWriteOf(claimPath);
  if (!w.Made) w.Name = write;
  w.Unkept = std::string(answer);
}

std::optional<std::pair<Write, std::string>> internal::TakeNotedAnswer(const std::string& claimPath) {
  std::lock_guard lock(sendingMutex());
  auto& writes = runWrites();
  auto it = std::find_if(writes.begin(), writes.end(), [&](const RunWrite& w) { return w.ClaimPath == claimPath; });
  if (it == writes.end() || !it->Unkept) return std::nullopt;
  std::pair<Write, std::string> noted{it->Name, std::move(*it->Unkept)};
  it->Unkept.reset();
  if (!it->Made) writes.erase(it);
  return noted;
}

void internal::ForgetNotedAnswer(const std::string& path) { (void)TakeNotedAnswer(path); }

std::size_t internal::MadeWritesNoted() {
  std::lock_guard lock(sendingMutex());
  return madeNoted();
}

std::optional<std::string> internal::MadeAnswerSince(std::size_t mark) {
  std::lock_guard lock(sendingMutex());
  if (madeNoted() <= mark) return std::nullopt;
  const RunWrite* last = nullptr;
  for (const RunWrite& w : runWrites()) {
    if (w.Made && (last == nullptr || w.MadeSeq > last->MadeSeq)) last = &w;
  }
  if (last == nullptr) return std::nullopt;
  return *last->Made;
}

void internal::NoteUnsettled(errors::Error warning) {
  std::lock_guard lock(sendingMutex());
  unsettledClaims().push_back(std::move(warning));
}

errors::Error EndRun(const errors::Error& err, std::ostream& warnings) {
  std::vector<internal::MadeWrite> made;
  std::vector<errors::Error> unsettled;
  {
    std::lock_guard lock(sendingMutex());
    std::vector<const RunWrite*> inOrder;
    for (const RunWrite& w : runWrites()) {
      if (w.Made) inOrder.push_back(&w);
    }
    std::sort(inOrder.begin(), inOrder.end(),
              [](const RunWrite* a, const RunWrite* b) { return a->MadeSeq < b->MadeSeq; });
    for (const RunWrite* w : inOrder) made.push_back({w->ClaimPath, w->Name, *w->Made});
    unsettled = std::exchange(unsettledClaims(), {});
  }
  for (const errors::Error& w : unsettled) warnings << "warning: " << w.Text() << "\n";
  if (!err || made.empty() || !answerUnwritten(err)) {
    warnings.flush();
    return err;
  }
  // The claims of the store, where a copy of the same write looks: the
  // folder claim beside a record a rerun reads stays settled by it.
  std::vector<internal::MadeWrite> stored;
  for (const internal::MadeWrite& w : made) {
    if (internal::InRequestStore(w.ClaimPath)) stored.push_back(w);
  }
  if (!stored.empty()) made = std::move(stored);
  for (const internal::MadeWrite& w : made) {
    if (!internal::InRequestStore(w.ClaimPath)) continue;
    if (auto failed = markMade(w)) {
      warnings << "warning: the write " << w.Name.Target << " was made, and its claim " << strutil::Quote(w.ClaimPath)
               << " could not be marked so (" << failed->Text()
               << "): the same write asked again may be taken for an unknown outcome\n";
    }
  }
  warnings.flush();
  return internal::UnprintedWritesError(made, err);
}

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
