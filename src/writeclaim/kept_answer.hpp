// The kept answer of a write, which answers the same write asked again by
// a run launched with the one that sent it.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "writeclaim/claim_file.hpp"

namespace sellbox::writeclaim {

// The answer of a write, kept at `path` beside its claim once it came, so
// that the same write (target and bytes) asked again within `window` (a run
// launched with the one that sent it) is answered by it and not sent twice.
// nullopt when there is none, it is older, dated in the future, of another
// write, or unreadable. Only an answer that proves what was written is kept:
// a refusal made nothing, so the same write asked again is sent again.
// `keptSince`, when given: an answer kept before it is not recent either (a
// run that began after the write was answered is a deliberate rerun).
[[nodiscard]] std::optional<std::string> RecentAnswer(
    const std::string& path, const Write& write, std::chrono::milliseconds window,
    std::optional<std::chrono::system_clock::time_point> keptSince = std::nullopt);

// The latest instant this process can have begun (its start is known to a
// clock tick); nullopt when it cannot be read.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> ThisProcessStarted();

struct KeepAnswerOptions {
  // Flushed to disk, and replaced whole. A kept answer that only spares
  // runs launched together a second send may skip both: it is then written
  // in place, which only the holder of the write's claim may do; lost or
  // torn in a crash, it lets the next run send as a deliberate rerun would.
  bool durable = true;
};
// Makes the file a non-durable KeepAnswer will write at `path`, so that
// keeping the answer later only writes it (making a file is the slow part).
// Only the holder of the write's claim may; a failure is left for
// KeepAnswer to meet.
void PrepareAnswer(const std::string& path);

[[nodiscard]] std::expected<void, errors::Error> KeepAnswer(const std::string& path, const Write& write,
                                                            std::string_view answer, KeepAnswerOptions keep = {});

}  // namespace sellbox::writeclaim
