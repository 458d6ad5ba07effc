#include "writeclaim/beside_flush.hpp"

#include <chrono>
#include <mutex>
#include <system_error>

#include "pathutils/pathutils.hpp"
#include "writeclaim/claim_internal.hpp"
#include "writeclaim/kept_answer.hpp"
#include "writeclaim/request_claim.hpp"

namespace sellbox::writeclaim {
namespace internal {
namespace {

struct Readied {
  std::mutex mu;
  std::unique_ptr<BesideFlush> flush;
};

Readied& readied() {
  static Readied r;
  return r;
}

}  // namespace

BesideFlush::BesideFlush(std::string dir) : dir_(std::move(dir)), durable_(done_.get_future().share()) {
  try {
    thread_ = std::jthread([this] { work(); });
  } catch (const std::system_error&) {
  }
}

BesideFlush::~BesideFlush() {
  Go waiting = Go::Waiting;
  if (go_.compare_exchange_strong(waiting, Go::Quit)) go_.notify_one();
}

void BesideFlush::Start() {
  held_.emplace(durable_);
  if (!thread_.joinable()) {
    run();
    return;
  }
  go_.store(Go::Flush);
  go_.notify_one();
}

const std::expected<void, errors::Error>& BesideFlush::Wait() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

void BesideFlush::work() {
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

void BesideFlush::run() {
  result_ = FlushClaimFolder(dir_);
  done_.set_value(result_.has_value());
}

std::unique_ptr<BesideFlush> TakeReadiedFlush(const std::string& dir) {
  Readied& r = readied();
  std::lock_guard hold(r.mu);
  if (!r.flush || r.flush->Dir() != dir) return nullptr;
  return std::move(r.flush);
}

std::function<std::expected<void, errors::Error>(const std::string& dir)> folderFlushForTesting;

std::expected<void, errors::Error> FlushClaimFolder(const std::string& dir) {
  return folderFlushForTesting ? folderFlushForTesting(dir) : pathutils::SyncDir(dir);
}

}  // namespace internal

ReadiedClaim ReadyRequestClaim() {
  auto dir = RequestClaimDir();
  if (!dir) return ReadiedClaim(false);
  internal::Readied& r = internal::readied();
  std::lock_guard hold(r.mu);
  if (r.flush) return ReadiedClaim(false);  // readied already, by its own handle
  r.flush = std::make_unique<internal::BesideFlush>(*dir);
  return ReadiedClaim(true);
}

ReadiedClaim::~ReadiedClaim() {
  if (!owner_) return;
  internal::Readied& r = internal::readied();
  std::unique_ptr<internal::BesideFlush> unused;  // let go after the lock, its thread joined
  std::lock_guard hold(r.mu);
  unused = std::move(r.flush);
}

}  // namespace sellbox::writeclaim
