// The JSON envelope of hand-written commands and of the root's failure path:
// {success, data, meta} or {success: false, error, meta}.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "agentcontract/contract.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app {

using cobracmd::Command;

// The error of a result that reports its own failure (`success` or `ok`
// false, or `status` "error"), with the result as its details; an empty
// error for any other value. The success writers below return it unprinted.
[[nodiscard]] errors::Error payloadReportedFailure(const nlohmann::ordered_json& data);
// payloadReportedFailure, and for a command whose contract declares the
// reported-failure exit (or the result's own reason) also a result whose `status` is "failed" (or names a
// failure of the whole run, "<what>_failed") while no
// count of things made (successCount, succeeded...) is above zero and `ok` is
// not true: nothing it attempted succeeded. Its subreason is the result's own
// reason word (`reason`, `error_reason`), else that status, else
// "<command>_failed". Every
// success writer returns it unprinted.
[[nodiscard]] errors::Error resultReportedFailure(const Command* cmd, const nlohmann::ordered_json& data);
// Marks the run under way as printing a state read or a preview: its result's
// `status` "failed" reports something else's failure, and it exits 0.
void keepFailedStatusAsOutcome(Command& cmd);

[[nodiscard]] std::expected<void, errors::Error> writeSuccessEnvelopeJSON(Command* cmd,
                                                                          const nlohmann::ordered_json& data);
[[nodiscard]] std::expected<void, errors::Error> writeSuccessEnvelopeJSONWithMeta(
    Command* cmd, const nlohmann::ordered_json& data, const nlohmann::ordered_json* extraMeta);

// Prints the error envelope and the stderr summary; returns the error whose
// exit code counts (the given one, or the failure to print).
[[nodiscard]] errors::Error writeErrorEnvelopeJSON(Command* cmd, const errors::Error& err,
                                                   std::string_view recoveryEventID);

[[nodiscard]] std::expected<void, errors::Error> writeSuccessEnvelopeJSONWithOutputProjection(
    Command* cmd, const nlohmann::ordered_json& full, const nlohmann::ordered_json& projected);

[[nodiscard]] nlohmann::ordered_json commandEnvelopeMeta(Command* cmd);
[[nodiscard]] nlohmann::ordered_json errorEnvelopeMeta(Command* cmd);
[[nodiscard]] bool commandResolvesJSON(Command* cmd);
[[nodiscard]] std::optional<agentcontract::CompatibilityReceipt> compatibilityExecutionReceiptFromCommand(
    Command* cmd);
void applyV2ErrorContract(nlohmann::ordered_json& payload, const errors::Error& err);
void addLocalStoreAnalyticsRecoveryContext(nlohmann::ordered_json& payload, Command* cmd);
void addAnalysisBriefDetailErrorContext(nlohmann::ordered_json& payload, Command* cmd);
[[nodiscard]] bool shouldApplyFiltersToErrorEnvelope(Command* cmd);
[[nodiscard]] nlohmann::ordered_json errorPayloadForCommand(Command* cmd, const errors::Error& err);
void ensureErrorPayloadSummary(nlohmann::ordered_json& payload, const errors::Error& err);
void writeStructuredErrorSummary(std::ostream* w, const nlohmann::ordered_json& payload);
[[nodiscard]] std::string staticCommandPath(const Command* cmd);

}  // namespace sellbox::app
