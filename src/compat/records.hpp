// How a compatibility decision is recorded on the root command for the
// later stages of the invocation (execution receipt, error envelope,
// pre-run hook), and how a recorded block refuses the command.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

#include "cobracmd/fwd.hpp"
#include "compat/decision.hpp"
#include "errors/error.hpp"

namespace sellbox::compat {

inline constexpr std::string_view kAnnotationDecision = "sellbox.compatibility_decision";
inline constexpr std::string_view kAnnotationRequestedPath = "sellbox.compatibility_requested_path";
inline constexpr std::string_view kAnnotationSuggestion = "sellbox.compatibility_suggestion";
inline constexpr std::string_view kAnnotationBlockReason = "sellbox.compatibility_block_reason";
inline constexpr std::string_view kAnnotationBlockSubreason = "sellbox.compatibility_block_subreason";
inline constexpr std::string_view kAnnotationExecutionReceipt = "sellbox.compatibility_execution_receipt";
inline constexpr std::string_view kAnnotationAmbiguousFlagError = "sellbox.compatibility_ambiguous_flag_error";
inline constexpr std::string_view kAnnotationFlagErrorInstalled = "sellbox.compatibility_flag_error_installed";

// Rewrites the root's decision record, requested path, suggestion and block
// annotations for this decision. Nothing happens without a root.
void setCompatibilityDecision(cobracmd::Command* root, const Mode& mode, const Decision& decision);

// The suggestion object recorded on the command's root, or none.
[[nodiscard]] std::optional<nlohmann::json> compatibilitySuggestionFromCommand(cobracmd::Command* cmd);

// The validation error of the block recorded on the command's root; an empty
// error when there is none.
[[nodiscard]] errors::Error compatibilityBlockError(cobracmd::Command* cmd);

// Switches the reporting of an ambiguous long-flag spelling as its recorded
// block on or off; the flag error handler that does it is installed on the
// root once.
void configureCompatibilityAmbiguousFlagError(cobracmd::Command* root, bool enabled);

}  // namespace sellbox::compat
