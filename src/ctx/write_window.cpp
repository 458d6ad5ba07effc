#include "ctx/write_window.hpp"

#include <mutex>
#include <vector>

namespace sellbox::ctx {
namespace {

// The count and the gate change together, so a write never opens after the
// gate closed while the frame reads no open write.
std::mutex& windowMutex() {
  static std::mutex mu;
  return mu;
}
int open = 0;
bool stopped = false;

std::mutex& flushMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<std::shared_future<bool>>& pendingFlushes() {
  static std::vector<std::shared_future<bool>> flushes;
  return flushes;
}

// Waits for every flush handed in so far; false when one failed (it stays
// failed for every write after).
bool flushesDone() {
  std::lock_guard hold(flushMutex());
  bool ok = true;
  for (const auto& flush : pendingFlushes()) ok = flush.get() && ok;
  return ok;
}

}  // namespace

OpenWrite::~OpenWrite() {
  if (!open_) return;
  std::lock_guard hold(windowMutex());
  --open;
}

std::optional<OpenWrite> BeginWrite() {
  std::lock_guard hold(windowMutex());
  if (stopped) return std::nullopt;
  ++open;
  return OpenWrite();
}

void AwaitBeforeWrites(std::shared_future<bool> flush) {
  std::lock_guard hold(flushMutex());
  pendingFlushes().push_back(std::move(flush));
}

bool FlushesBeforeWritesDone() { return flushesDone(); }

void StopNewWrites() {
  std::lock_guard hold(windowMutex());
  stopped = true;
}

bool NewWritesStopped() {
  std::lock_guard hold(windowMutex());
  return stopped;
}

int OpenWrites() {
  std::lock_guard hold(windowMutex());
  return open;
}

}  // namespace sellbox::ctx
