// Remote writes in flight, for the process's interrupt handling: the first
// interrupt lets a write already sent run to its answer (within the frame's
// grace period), so its outcome is recorded instead of becoming one a
// person must check, and no new write starts after it. The frame holds its
// cancellation back while a write is open; a second interrupt still ends
// the process at once.
#pragma once

#include <cstdint>
#include <future>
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

// A write's claim is made durable by one folder flush; it runs beside the
// work that comes before the send, and the send waits for it here. While a
// held flush is under way every request of the process waits at the gate
// (HTTP requests pass it before their first byte), and none leaves once
// one failed. Thread-safe; released when it goes.
class HeldFlush {
 public:
  // `durable` is true once the flush is done, false when it failed.
  explicit HeldFlush(std::shared_future<bool> durable);
  HeldFlush(const HeldFlush&) = delete;
  HeldFlush& operator=(const HeldFlush&) = delete;
  ~HeldFlush();

 private:
  std::uint64_t id_;
};

// Waits for every flush held now; false when one of them failed, and then
// nothing may be sent.
[[nodiscard]] bool PassSendGate();

}  // namespace sellbox::ctx
