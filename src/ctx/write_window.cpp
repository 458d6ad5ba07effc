#include "ctx/write_window.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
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

namespace {

struct Gate {
  std::mutex mu;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::shared_future<bool>> held;
};

Gate& gate() {
  static Gate g;
  return g;
}

}  // namespace

HeldFlush::HeldFlush(std::shared_future<bool> durable) {
  Gate& g = gate();
  std::lock_guard hold(g.mu);
  id_ = ++g.next;
  g.held.emplace(id_, std::move(durable));
}

HeldFlush::~HeldFlush() {
  Gate& g = gate();
  std::lock_guard hold(g.mu);
  g.held.erase(id_);
}

bool PassSendGate() {
  std::vector<std::shared_future<bool>> pending;
  {
    Gate& g = gate();
    std::lock_guard hold(g.mu);
    if (g.held.empty()) return true;
    for (const auto& [id, durable] : g.held) pending.push_back(durable);
  }
  // Waited for outside the lock: a flush may take a while on a busy disk.
  // It takes a fraction of a millisecond on a quiet one, and waking from a
  // sleep would add a good part of that again, so the wait polls first.
  using clock = std::chrono::steady_clock;
  bool all = true;
  for (const auto& durable : pending) {
    const auto until = clock::now() + std::chrono::milliseconds(2);
    while (durable.wait_for(std::chrono::seconds(0)) != std::future_status::ready && clock::now() < until) {
      std::this_thread::yield();
    }
    all = durable.get() && all;
  }
  return all;
}

}  // namespace sellbox::ctx
