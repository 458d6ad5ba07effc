// The `recovery` group: read the failures captured in the recovery store,
// derive a plan and an analysis bundle from one of them, and close it with
// an outcome (optionally with what was tried, read from an execution file).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "recovery/recovery.hpp"

namespace sellbox::app {

// Attempts written as a legacy count are expanded one record per attempt;
// a larger count is refused rather than filling memory.
inline constexpr std::int64_t kMaxLegacyRecoveryAttempts = 1000;

[[nodiscard]] std::unique_ptr<cobracmd::Command> newRecoveryCommand(recovery::Store store);

// The record `plan` and `execute` work on: --last (the newest capture) or
// --event-id, never both, one of them required.
[[nodiscard]] std::expected<recovery::EventRecord, errors::Error> loadRecoveryRecord(const recovery::Store& store,
                                                                                      bool last,
                                                                                      std::string_view eventID);

// The record's stored context, else one built from its snapshot.
[[nodiscard]] recovery::FailureContext recoveryContextForRecord(const recovery::EventRecord& record);

// "recovered", "failed" or "handoff" in any case and with blanks around;
// otherwise the invalid_recovery_outcome error.
[[nodiscard]] std::expected<std::string, errors::Error> parseRecoveryOutcome(std::string_view text);
// "unknown" (also for blank), "user" or "rule" in any case.
[[nodiscard]] std::expected<std::string, errors::Error> parseDecisionOwner(std::string_view text);

// The execution details of `path` for a finalize of `eventID` (trimmed)
// with the parsed `outcome`. Errors are validation errors with reason
// invalid_parameter_value (or invalid_recovery_outcome for a bad outcome).
[[nodiscard]] std::expected<recovery::ExecutionDetails, errors::Error> loadRecoveryExecution(
    std::string_view eventID, std::string_view outcome, std::string_view path);

// The attempts of an execution file: `attempts` (null pointer when absent)
// as a list of attempt objects or a legacy count, else the legacy `attempt`
// count.
[[nodiscard]] std::expected<std::vector<recovery::ActionAttempt>, errors::Error> decodeRecoveryAttempts(
    const nlohmann::ordered_json* attempts, std::int64_t attempt, const std::vector<std::string>& actions,
    std::string_view result, std::string_view errorSummary);
// `count` identical attempts (none below 1) summarising the actions.
[[nodiscard]] std::vector<recovery::ActionAttempt> legacyRecoveryAttempts(std::int64_t count,
                                                                           const std::vector<std::string>& actions,
                                                                           std::string_view result,
                                                                           std::string_view errorSummary);

// The invalid_parameter_value error of an execution file that is no valid
// JSON or does not decode; `path` as the user wrote it.
[[nodiscard]] errors::Error executionFileJSONError(std::string_view path, const errors::Error& err);

}  // namespace sellbox::app
