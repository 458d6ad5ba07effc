// Annotation keys that command nodes carry between the parts of one
// invocation. Shared by several command families; keep the texts stable.
#pragma once

#include "cli/shared/annotations.hpp"

#include <string_view>

namespace sellbox::app {

inline constexpr std::string_view kRequestedArgs = "sellbox.requested_args";
inline constexpr std::string_view kNormalizedArgs = "sellbox.normalized_args";
inline constexpr std::string_view kDynamicBootstrapError = "sellbox.dynamic_bootstrap_error";
inline constexpr std::string_view kDynamicBootstrapFallback = "sellbox.dynamic_bootstrap_fallback";
inline constexpr std::string_view kStaticContract = "sellbox.static_contract";
// "true": the command's payload is made of ordered records, written in their
// own key order with "<", ">" and "&" escaped (output::JSONForm::Ordered) on
// standard output, in the --output file and in what --jq yields.
inline constexpr std::string_view kOrderedDataOutput = "sellbox.output.ordered_data";
// "true" while a command's own output is captured to be replaced by another
// document: --jq and --fields apply to the document printed in its place,
// so the command itself writes its output unfiltered.
inline constexpr std::string_view kOutputFiltersDeferred = "sellbox.output.filters_deferred";
// "true": --format table prints only a list of records that the filters
// leave, and refuses any other shape (output::RenderOptions::TableOfRecordsOnly).
inline constexpr std::string_view kTableOfRecordsOnly = "sellbox.output.table_of_records_only";
inline constexpr std::string_view kRefuseUnknownFlags = "sellbox.refuse_unknown_flags";
inline constexpr std::string_view kContractMarkerRendered = "sellbox.contract_marker_rendered";
inline constexpr std::string_view kAgentDiscoveryHidden = "sellbox.agent_discovery_hidden";
inline constexpr std::string_view kPreserveSuccessfulOutput = "sellbox.preserve_successful_output";
// "true" for the run under way: the result it prints reports a state read or
// a preview, so its `status` "failed" is not this run's failure.
inline constexpr std::string_view kFailedStatusIsOutcome = "sellbox.failed_status_is_outcome";
// "true": the command's positional arguments are secrets, masked wherever
// arguments are recorded (telemetry, recovery snapshots).
inline constexpr std::string_view kSecretPositionals = "sellbox.secret_positionals";
inline constexpr std::string_view kDynamicCommand = cli::kAnnotationDynamicCommand;
inline constexpr std::string_view kDynamicCommandPath = cli::kAnnotationDynamicPath;
inline constexpr std::string_view kDynamicCommandString = cli::kAnnotationDynamicString;
inline constexpr std::string_view kDynamicSourceKind = cli::kAnnotationDynamicSourceKind;
inline constexpr std::string_view kDynamicProduct = cli::kAnnotationDynamicProduct;
inline constexpr std::string_view kDynamicTool = cli::kAnnotationDynamicTool;
inline constexpr std::string_view kCompatibilityRPCName = cli::kAnnotationCompatibilityRPCName;
inline constexpr std::string_view kDynamicRouteDomain = cli::kAnnotationDynamicRouteDomain;
inline constexpr std::string_view kDynamicMutating = cli::kAnnotationDynamicMutating;
inline constexpr std::string_view kDynamicPaginated = cli::kAnnotationDynamicPaginated;
inline constexpr std::string_view kDynamicIdempotent = cli::kAnnotationDynamicIdempotent;
inline constexpr std::string_view kCompatibilityExecutionReceipt = cli::kAnnotationCompatibilityReceipt;
inline constexpr std::string_view kCompatibilitySuggestion = "sellbox.compatibility_suggestion";
inline constexpr std::string_view kIgnoredUnknownFlags = "sellbox.ignored_unknown_flags";
inline constexpr std::string_view kLocalStoreAnalyticsRecoveryContext = "sellbox.local_store_analytics_recovery_context";
inline constexpr std::string_view kUlvoQMVStaticIncomplete = "sellbox.ulvo_qmv_static_incomplete";
inline constexpr std::string_view kCommandSurfaceDenied = "sellbox.command_surface_denied";
inline constexpr std::string_view kArtifactOutput = "sellbox.artifact_output";

}  // namespace sellbox::app
