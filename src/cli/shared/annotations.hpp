// The annotation keys through which the rest of the program recognises
// dynamic commands and follows their compatibility decisions.
#pragma once

#include <string_view>

namespace sellbox::cli {

// Each key is a string_view over a literal, so it lives as long as the program and copies of it
// may be kept. Annotations are matched by exact text, so a key spelled out by hand elsewhere stops
// matching once the value here changes.
inline constexpr std::string_view kAnnotationDynamicCommand = "sellbox.dynamic_command";
// The key text keeps the word command that the constant drops, here and in the next key.
inline constexpr std::string_view kAnnotationDynamicPath = "sellbox.dynamic_command_path";
inline constexpr std::string_view kAnnotationDynamicString = "sellbox.dynamic_command_string";
inline constexpr std::string_view kAnnotationDynamicSourceKind = "sellbox.dynamic_source_kind";
inline constexpr std::string_view kAnnotationDynamicProduct = "sellbox.dynamic_product";
inline constexpr std::string_view kAnnotationDynamicTool = "sellbox.dynamic_tool";
inline constexpr std::string_view kAnnotationDynamicMutating = "sellbox.dynamic_mutating";
inline constexpr std::string_view kAnnotationDynamicPaginated = "sellbox.dynamic_paginated";
inline constexpr std::string_view kAnnotationDynamicIdempotent = "sellbox.dynamic_idempotent";
inline constexpr std::string_view kAnnotationDynamicRouteDomain = "sellbox.dynamic_route_domain";
// A different key from kAnnotationDynamicIdempotent: setting one leaves the other unset.
inline constexpr std::string_view kAnnotationCompatibilityIdempotent = "sellbox.compatibility_idempotent";
inline constexpr std::string_view kAnnotationCompatibilityRPCName = "sellbox.compatibility_rpc_name";
inline constexpr std::string_view kAnnotationCompatibilityServiceIdentity = "sellbox.compatibility_service_identity";
inline constexpr std::string_view kAnnotationCompatibilityServiceName = "sellbox.compatibility_service_name";
inline constexpr std::string_view kAnnotationCompatibilityActionVersion = "sellbox.compatibility_action_version";
inline constexpr std::string_view kAnnotationCompatibilityLegacyPaths = "sellbox.compatibility_legacy_paths";
inline constexpr std::string_view kAnnotationCompatibilityDecision = "sellbox.compatibility_decision";
inline constexpr std::string_view kAnnotationCompatibilityRequestedPath = "sellbox.compatibility_requested_path";
// The key text ends in execution_receipt while the constant says only Receipt, so a search for one
// does not find the other.
inline constexpr std::string_view kAnnotationCompatibilityReceipt = "sellbox.compatibility_execution_receipt";
// The four catalog keys also sit under the sellbox.compatibility_ prefix, although their constants
// leave it out. Code that picks keys by that prefix takes them in too.
inline constexpr std::string_view kAnnotationCatalogSource = "sellbox.compatibility_catalog_source";
inline constexpr std::string_view kAnnotationCatalogRevision = "sellbox.compatibility_catalog_revision";
inline constexpr std::string_view kAnnotationCatalogStatus = "sellbox.compatibility_catalog_status";
inline constexpr std::string_view kAnnotationCatalogFresh = "sellbox.compatibility_catalog_fresh";
// "true" when --jq holds a provider-declared output view (written against
// the full envelope), which follows the answer's shape when it is printed.
inline constexpr std::string_view kAnnotationJQFromView = "sellbox.jq_from_output_view";

}  // namespace sellbox::cli
