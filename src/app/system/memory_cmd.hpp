// The `memory` group: skills leave short outcome records in an append-only
// log (outcomes.jsonl in the memory directory of the configuration
// directory) and read the latest one back.
//
// Each record is one line of compact JSON. Appends are single O_APPEND
// writes of a whole line, so concurrent writers never interleave within a
// line; a line that does not decode (a torn or hand-edited one) is skipped
// by readers and never hides the records around it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app {

struct MemoryOutcome {
  std::string Skill;       // skill
  std::string Status;      // status
  std::string ArtifactID;  // artifact_id, omitted when empty
  // summary: a JSON object, omitted when null or empty.
  std::shared_ptr<const nlohmann::ordered_json> Summary;
  // created_at, RFC 3339 in UTC; nullopt is the zero time.
  std::optional<std::chrono::system_clock::time_point> CreatedAt;
};

// {skill, status, artifact_id?, summary?, created_at}.
[[nodiscard]] nlohmann::ordered_json memoryOutcomeJSON(const MemoryOutcome& record);

// The commands and readers below take the configuration folder the
// command's start resolved.

// <configuration directory>/memory/outcomes.jsonl.
[[nodiscard]] std::string memoryOutcomePath(const std::string& configDir);

// Appends one record (directory 0700, file 0600, both created when missing)
// and returns it. File system failures come back as plain errors.
[[nodiscard]] std::expected<MemoryOutcome, errors::Error> appendMemoryOutcome(
    const std::string& configDir, std::string_view skill, std::string_view status, std::string_view artifactID,
    const nlohmann::ordered_json& summary, std::chrono::system_clock::time_point at);

// The last decodable record of the log, or the last one whose skill equals
// `skill` when it is not blank; nullopt when there is none (also for a
// missing log). Only a read failure other than a missing file is an error.
[[nodiscard]] std::expected<std::optional<MemoryOutcome>, errors::Error> latestMemoryOutcome(const std::string& configDir,
                                                                                          std::string_view skill);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newMemoryCommand(const std::string& configDir);

}  // namespace sellbox::app
