// Identical writes inside one run are one write. Parallel steps of one run
// (the routes of a batch) may ask for the same remote write: its claim is
// this very process's, so waiting on it could only wait for itself, and
// sending it again would make it twice. Here writes that meet the same
// claim go one at a time, and the first one's kept result answers every
// identical one after it. The run's context carries them, so two runs of
// one process (a test's) never answer each other.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ctx/context.hpp"

namespace sellbox::ctx {

// `T` is what a write returns to its caller (its answer or its failure).
// Thread-safe; one instance per kind of write, living as long as the run.
template <class T>
class SameWrite {
 public:
  // Whether a result answers the same write asked again in this run: the
  // write made, or its outcome unknown. Any other (nothing made) lets the
  // next one send on its own.
  using Keeps = std::function<bool(const T&)>;

  // Runs `send` for the write `same`, one at a time with every other write
  // sharing `claim` (the claim they all take), unless a kept result of
  // `same` answers it.
  T Once(std::string_view claim, std::string_view same, const std::function<T()>& send, const Keeps& keeps) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      auto& found = slots_[std::string(claim)];
      if (!found) found = std::make_shared<Slot>();
      slot = found;
    }
    std::lock_guard turn(slot->turn);
    if (auto kept = slot->kept.find(std::string(same)); kept != slot->kept.end()) return kept->second;
    T result = send();
    if (keeps(result)) slot->kept.emplace(std::string(same), result);
    return result;
  }

  // The same where the write and its claim are one name.
  T Once(std::string_view same, const std::function<T()>& send, const Keeps& keeps) {
    return Once(same, same, send, keeps);
  }

 private:
  struct Slot {
    std::mutex turn;
    std::map<std::string, T> kept;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

// The identical writes of one run, each kind of write in its own book.
class SameWrites {
 public:
  // The book of `kind`, one `T` per kind (the caller's to keep apart).
  template <class T>
  SameWrite<T>& Of(std::string_view kind) {
    std::lock_guard lock(mu_);
    auto& book = books_[std::string(kind)];
    if (!book) book = std::make_shared<SameWrite<T>>();
    return *std::static_pointer_cast<SameWrite<T>>(book);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<void>> books_;
};

inline constexpr std::string_view kSameWritesKey = "sellbox.same_writes";

// `context` for a run whose parallel steps may ask for the same write: a
// fresh set of books for all of them.
[[nodiscard]] inline Context WithSameWrites(const Context& context) {
  return context.WithValue(std::string(kSameWritesKey), std::make_shared<SameWrites>());
}

// SameWrite::Once in the book `kind` of the run `context` carries; without
// one, `send` on its own.
template <class T>
T OnceInRun(const Context& context, std::string_view kind, std::string_view claim, std::string_view same,
            const std::function<T()>& send, const typename SameWrite<T>::Keeps& keeps) {
  const std::any* found = context.Value(kSameWritesKey);
  const auto* writes = found != nullptr ? std::any_cast<std::shared_ptr<SameWrites>>(found) : nullptr;
  if (writes == nullptr || !*writes) return send();
  return (*writes)->template Of<T>(kind).Once(claim, same, send, keeps);
}

}  // namespace sellbox::ctx
