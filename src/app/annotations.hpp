// Annotation keys that command nodes carry between the parts of one
// invocation. Shared by several command families; keep the texts stable.
#pragma once

#include <string_view>

namespace sellbox::app {

// Fixes the text of each annotation key once, so that code setting an annotation and code reading
// it later share one spelling. Nothing here runs: the constants are compile-time views of string
// literals, which live as long as the program, so a view of a key cannot outlive its text. A
// mistyped constant name fails to build, whereas a mistyped literal would compile and simply not
// match.
inline constexpr std::string_view kRequestedArgs = "sellbox.requested_args";
inline constexpr std::string_view kNormalizedArgs = "sellbox.normalized_args";
// Error and fallback are two keys, so setting one says nothing about the other.
inline constexpr std::string_view kDynamicBootstrapError = "sellbox.dynamic_bootstrap_error";
inline constexpr std::string_view kDynamicBootstrapFallback = "sellbox.dynamic_bootstrap_fallback";
inline constexpr std::string_view kStaticContract = "sellbox.static_contract";
inline constexpr std::string_view kContractMarkerRendered = "sellbox.contract_marker_rendered";
inline constexpr std::string_view kAgentDiscoveryHidden = "sellbox.agent_discovery_hidden";
inline constexpr std::string_view kPreserveSuccessfulOutput = "sellbox.preserve_successful_output";
// This text is also the start of the path and string keys below, so keys have to be compared
// whole; a prefix test for this one would match those two as well.
inline constexpr std::string_view kDynamicCommand = "sellbox.dynamic_command";
inline constexpr std::string_view kDynamicCommandPath = "sellbox.dynamic_command_path";
inline constexpr std::string_view kDynamicCommandString = "sellbox.dynamic_command_string";
inline constexpr std::string_view kDynamicSourceKind = "sellbox.dynamic_source_kind";
inline constexpr std::string_view kDynamicProduct = "sellbox.dynamic_product";
inline constexpr std::string_view kDynamicTool = "sellbox.dynamic_tool";
inline constexpr std::string_view kCompatibilityRPCName = "sellbox.compatibility_rpc_name";
inline constexpr std::string_view kDynamicRouteDomain = "sellbox.dynamic_route_domain";
inline constexpr std::string_view kDynamicMutating = "sellbox.dynamic_mutating";
inline constexpr std::string_view kDynamicPaginated = "sellbox.dynamic_paginated";
inline constexpr std::string_view kDynamicIdempotent = "sellbox.dynamic_idempotent";
inline constexpr std::string_view kCompatibilityExecutionReceipt = "sellbox.compatibility_execution_receipt";
inline constexpr std::string_view kCompatibilitySuggestion = "sellbox.compatibility_suggestion";
inline constexpr std::string_view kIgnoredUnknownFlags = "sellbox.ignored_unknown_flags";
inline constexpr std::string_view kLocalStoreAnalyticsRecoveryContext = "sellbox.local_store_analytics_recovery_context";
inline constexpr std::string_view kUlvoQMVStaticIncomplete = "sellbox.ulvo_qmv_static_incomplete";
inline constexpr std::string_view kCommandSurfaceDenied = "sellbox.command_surface_denied";
inline constexpr std::string_view kArtifactOutput = "sellbox.artifact_output";

}  // namespace sellbox::app
