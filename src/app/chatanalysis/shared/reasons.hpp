// The reason ids app/chatanalysis puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and reached through here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::chatanalysis::reasons {

using namespace ::sellbox::errors::reasons;

inline constexpr char kInvalidContent[] = "invalid_content";
inline constexpr char kMissingZelId[] = "missing_zel_id";
inline constexpr char kReceptionStrategyMutationOutcomeUnknown[] = "reception_strategy_mutation_outcome_unknown";
inline constexpr char kSelfNotFound[] = "self_not_found";
inline constexpr char kSendInProgress[] = "send_in_progress";
inline constexpr char kSendOutcomeUnknown[] = "send_outcome_unknown";
inline constexpr char kSendReceiptInvalid[] = "send_receipt_invalid";
inline constexpr char kSnapshotRefreshFailed[] = "snapshot_refresh_failed";
inline constexpr char kStrategyVersionCheckUnavailable[] = "strategy_version_check_unavailable";

}  // namespace sellbox::app::chatanalysis::reasons
