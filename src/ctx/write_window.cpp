#include "ctx/write_window.hpp"

#include <mutex>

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

}  // namespace sellbox::ctx
