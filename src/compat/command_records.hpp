// Command records built from the live command tree and the catalog evidence
// its dynamic commands carry: the flat view of the tree the resolver
// repairs command lines against. Nothing is cached; every call rereads the
// tree. No function fails: annotations that are missing or do not decode
// contribute nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "compat/decision.hpp"

#include "ir/fwd.hpp"
namespace sellbox::compat {

inline constexpr std::string_view kAnnotationCatalogRevision = "sellbox.compatibility_catalog_revision";
inline constexpr std::string_view kAnnotationCatalogStatus = "sellbox.compatibility_catalog_status";
inline constexpr std::string_view kAnnotationCatalogSource = "sellbox.compatibility_catalog_source";
inline constexpr std::string_view kAnnotationCatalogFresh = "sellbox.compatibility_catalog_fresh";
inline constexpr std::string_view kAnnotationRPCName = "sellbox.compatibility_rpc_name";
inline constexpr std::string_view kAnnotationServiceIdentity = "sellbox.compatibility_service_identity";
inline constexpr std::string_view kAnnotationActionVersion = "sellbox.compatibility_action_version";
inline constexpr std::string_view kAnnotationServiceName = "sellbox.compatibility_service_name";
inline constexpr std::string_view kAnnotationIdempotent = "sellbox.compatibility_idempotent";
inline constexpr std::string_view kAnnotationLegacyPaths = "sellbox.compatibility_legacy_paths";
inline constexpr std::string_view kAnnotationDynamicMutating = "sellbox.dynamic_mutating";
inline constexpr std::string_view kAnnotationHiddenCandidates = "sellbox.compatibility_hidden_candidates";
inline constexpr std::string_view kAnnotationAgentDiscoveryHidden = "sellbox.agent_discovery_hidden";

// Annotation readers: trimmed, as stored, and the four evidence keys.
[[nodiscard]] std::string compatibilityAnnotation(const cobracmd::Command* cmd, std::string_view key);
[[nodiscard]] std::string compatibilityRawAnnotation(const cobracmd::Command* cmd, std::string_view key);
[[nodiscard]] CatalogEvidence compatibilityCatalogEvidence(const cobracmd::Command* cmd);

// Every command of the tree that agents may discover, as a record, followed by
// the hidden candidates; sorted by dotted path (byte order). Empty for no
// root.
[[nodiscard]] std::vector<CommandSpec> compatibilityCommandSpecs(cobracmd::Command* root);
// Canonical and alias paths of the non-candidate records, in record order.
[[nodiscard]] std::vector<std::vector<std::string>> compatibilityKnownCommandPaths(cobracmd::Command* root);
// The root's local then persistent flags, first of a name winning, by name.
[[nodiscard]] std::vector<FlagSpec> compatibilityRootFlagSpecs(cobracmd::Command* root);
// Local, persistent and inherited flags of a command, one per name, by name.
[[nodiscard]] std::vector<FlagSpec> compatibilityCommandFlagSpecs(cobracmd::Command* cmd);

// For a product/group/tool path: "product service tool" and "service tool"
// for the service name and its "-"/"_" variants.
[[nodiscard]] std::vector<std::vector<std::string>> compatibilityMCPServiceAliasPaths(
    const std::vector<std::string>& path, std::string_view serviceName);
// The exact legacy paths the command's annotation declares for its path.
[[nodiscard]] std::vector<LegacyPathSpec> compatibilityDeclaredLegacyPaths(const cobracmd::Command* cmd,
                                                                         const std::vector<std::string>& path);
[[nodiscard]] std::optional<bool> compatibilityIdempotent(const cobracmd::Command* cmd);

// Candidate records of tools that only compatibility candidate catalogs hold.
[[nodiscard]] std::vector<CommandSpec> compatibilityHiddenSpecs(const std::vector<ir::Catalog>& catalogs);
[[nodiscard]] std::vector<std::vector<std::string>> compatibilityHiddenAliases(const ir::Product& product,
                                                                               const ir::Tool& tool);
// The candidate records stored on the first command of the tree (pre-order)
// that carries them.
[[nodiscard]] std::vector<CommandSpec> compatibilityHiddenCommandSpecs(cobracmd::Command* root);

// Drop legacy paths that collide with real paths or are declared twice, and
// service aliases that are ambiguous or shadow a reserved root or group.
[[nodiscard]] std::vector<CommandSpec> validateCompatibilityLegacyPaths(std::vector<CommandSpec> specs);
[[nodiscard]] std::vector<CommandSpec> validateCompatibilityMCPServiceAliases(std::vector<CommandSpec> specs);

// Namespace bookkeeping of service aliases: the keys of root segments, and
// of second segments under the key of their root.
struct CompatibilityNamespace {
  std::vector<std::string> Roots;                                     // sorted, unique
  std::vector<std::pair<std::string, std::string>> GroupsUnderRoot;  // (root key, group key), sorted, unique
  [[nodiscard]] bool ReservedRoot(std::string_view key) const;
  [[nodiscard]] bool ReservedUnder(std::string_view rootKey, std::string_view key) const;
};
[[nodiscard]] CompatibilityNamespace reserveCompatibilityNamespace(const std::vector<CommandSpec>& specs);
// Trimmed, "_" made "-", lower-cased.
[[nodiscard]] std::string compatibilityServiceTokenKey(std::string_view token);

// Annotates the commands and all their descendants with the catalog's
// evidence and its hidden candidates (removed when there are none).
void attachCompatibilityCatalogEvidence(const std::vector<cobracmd::Command*>& commands, const ir::Catalog& catalog);
// The same, with the candidate records built only when first read; the
// catalog is kept until then.
void attachCompatibilityCatalogEvidence(const std::vector<cobracmd::Command*>& commands,
                                        std::shared_ptr<const ir::Catalog> catalog);

}  // namespace sellbox::compat
