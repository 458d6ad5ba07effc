// Remote writes in flight, for the process's interrupt handling: the first
// interrupt lets a write already sent run to its answer (within the frame's
// grace period), so its outcome is recorded instead of becoming one a
// person must check, and no new write starts after it. The frame holds its
// cancellation back while a write is open; a second interrupt still ends
// the process at once.
#pragma once

#include <optional>

namespace sellbox::ctx {

// One open write: from just before its request is sent to its answer (or
// failure). Thread-safe; movable, closed once.
class OpenWrite {
 public:
  OpenWrite(OpenWrite&& other) noexcept : open_(other.open_) { other.open_ = false; }
  OpenWrite& operator=(OpenWrite&&) = delete;
  OpenWrite(const OpenWrite&) = delete;
  ~OpenWrite();

 private:
  friend std::optional<OpenWrite> BeginWrite();
  OpenWrite() = default;
  bool open_ = true;
};

// Opens a write; nullopt once StopNewWrites was called (the caller fails as
// cancelled and sends nothing).
[[nodiscard]] std::optional<OpenWrite> BeginWrite();

// From now on no write opens (the interrupt came).
void StopNewWrites();

// Whether StopNewWrites was called: the interrupt came, though its
// cancellation may still be held back.
[[nodiscard]] bool NewWritesStopped();

// Writes open now.
[[nodiscard]] int OpenWrites();

}  // namespace sellbox::ctx
