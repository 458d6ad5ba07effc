// The reason ids app/chatanalysis puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::chatanalysis::reasons {

using errors::reasons::kAuthError;
using errors::reasons::kBusinessError;
using errors::reasons::kCliInternalError;
using errors::reasons::kCliUnclassifiedError;
using errors::reasons::kCliWaitCancelled;
using errors::reasons::kCollectionFailed;
using errors::reasons::kConfirmationRequired;
using errors::reasons::kConflictingFlags;
using errors::reasons::kConflictingParameterAliases;
using errors::reasons::kDesktopNotAttached;
using errors::reasons::kFileNotReadable;
using errors::reasons::kInvalidData;
using errors::reasons::kInvalidFlagCombination;
using errors::reasons::kInvalidInput;
using errors::reasons::kInvalidJsonStructure;
using errors::reasons::kInvalidParameterValue;
using errors::reasons::kManifestLocked;
using errors::reasons::kManifestNotReady;
using errors::reasons::kMcpInvalidResponse;
using errors::reasons::kMcpRateLimited;
using errors::reasons::kMcpUnclassifiedError;
using errors::reasons::kMcpUpstreamRejected;
using errors::reasons::kMissingRequiredFile;
using errors::reasons::kMissingRequiredParameter;
using errors::reasons::kRecipientUnavailable;
using errors::reasons::kResourceLimitExceeded;
using errors::reasons::kSourceContractInvalid;
using errors::reasons::kTimeout;
using errors::reasons::kTransportError;
using errors::reasons::kUnknownParameter;
using errors::reasons::kValidationError;

// From here on the ids are spelled out in this header instead of being taken from errors::reasons.
// Each is an inline constexpr array, so every file that includes the header shares one definition.
// A constant's name may change freely, but its text may not, since callers compare the text.
inline constexpr char kInvalidContent[] = "invalid_content";
inline constexpr char kMissingZelId[] = "missing_zel_id";
// The save and delete contracts of the reception commands declare this one id for exit codes 11,
// 130 and 143. A caller that must tell a missing answer from an interrupt or a stop therefore
// needs the exit code as well. It stands for a change that may already be online, so it must not
// be folded into an ordinary failure id.
inline constexpr char kReceptionStrategyMutationOutcomeUnknown[] = "reception_strategy_mutation_outcome_unknown";
inline constexpr char kSelfNotFound[] = "self_not_found";
inline constexpr char kSendInProgress[] = "send_in_progress";
inline constexpr char kSendOutcomeUnknown[] = "send_outcome_unknown";
inline constexpr char kSendReceiptInvalid[] = "send_receipt_invalid";
inline constexpr char kSnapshotRefreshFailed[] = "snapshot_refresh_failed";
inline constexpr char kStrategyVersionCheckUnavailable[] = "strategy_version_check_unavailable";

}  // namespace sellbox::app::chatanalysis::reasons
