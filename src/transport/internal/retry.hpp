// Not for use outside src/transport: the retry schedule shared by the MCP
// client and the gateway proxy client.
#pragma once

#include <chrono>
#include <expected>

#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::transport_internal {

// Attempts are numbered from 0; the delay doubles from the first up to the cap.
inline constexpr int kLastAttempt = 2;
inline constexpr std::chrono::milliseconds kFirstDelay{10};
inline constexpr std::chrono::milliseconds kMaxDelay{80};

// Waits `delay` unless the context ends first.
[[nodiscard]] std::expected<void, errors::Error> SleepFor(const ctx::Context& context, std::chrono::milliseconds delay);

// The HTTP status an error carries, 0 when it carries none.
int StatusOf(const errors::Error& err);

}  // namespace sellbox::transport_internal
