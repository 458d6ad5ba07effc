// How long the process frame lets a command run on after the first
// interrupt before it ends the process with the signal's exit code.
#pragma once

#include <chrono>

namespace sellbox::app {

// The frame's own grace: a step that ignores the interrupt is cut off then.
inline constexpr std::chrono::milliseconds kDefaultInterruptGrace{2000};

// A command with a bounded stop of its own (a server that finishes the
// requests in flight) asks for that long; the larger of all requests and the
// default counts. Thread-safe; a second interrupt still ends the process at
// once.
void requestInterruptGrace(std::chrono::milliseconds grace);
[[nodiscard]] std::chrono::milliseconds interruptGrace();

}  // namespace sellbox::app
