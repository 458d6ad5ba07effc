// The flush that makes a claim durable, run on a thread of its own beside
// the work before the send, and what can be readied for it while the
// request is still being built.
#pragma once

#include <atomic>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ctx/write_window.hpp"
#include "errors/error.hpp"

namespace sellbox::writeclaim::internal {

// The flush of one claims folder on a thread started before the claim is
// taken (a thread's start costs about as much as the rest of taking it),
// held at the send gate once it runs; run in place when no thread can
// start. The thread first reads this process's start, which taking the
// claim needs and which is slow to read.
class BesideFlush {
 public:
  explicit BesideFlush(std::string dir);
  BesideFlush(const BesideFlush&) = delete;
  BesideFlush& operator=(const BesideFlush&) = delete;
  ~BesideFlush();

  [[nodiscard]] const std::string& Dir() const { return dir_; }
  // The claim is taken: from now on requests wait for its flush.
  void Start();
  // Waits for the flush Start began: whether the claim is durable.
  [[nodiscard]] const std::expected<void, errors::Error>& Wait();

 private:
  enum class Go { Waiting, Flush, Quit };
  void work();
  void run();

  const std::string dir_;
  std::atomic<Go> go_{Go::Waiting};
  std::promise<bool> done_;
  std::shared_future<bool> durable_;
  std::optional<ctx::HeldFlush> held_;
  std::expected<void, errors::Error> result_;
  std::jthread thread_;  // last: joined before the rest goes
};

// The flusher readied for `dir` (ReadyRequestClaim), taken once; null when
// none was.
[[nodiscard]] std::unique_ptr<BesideFlush> TakeReadiedFlush(const std::string& dir);

}  // namespace sellbox::writeclaim::internal
