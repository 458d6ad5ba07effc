// The compatibility model: what a command line can name (command and flag
// records with their catalog evidence), every repair applied to it as data,
// and the decision that says which vector the parser receives.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sellbox::compat {

// A string with a kind of its own, so that a mode is never passed where an
// outcome is expected. Values are the plain texts the rest of the program
// and the annotations use.
//
// The named values below are StringKindConstants: made at compile time, so
// no start-up code builds them and no exit destroys them. A constant
// converts to its kind wherever one is expected and compares with it.
template <typename Tag>
struct StringKindConstant {
  std::string_view text;

  [[nodiscard]] constexpr std::string_view str() const { return text; }
  [[nodiscard]] constexpr bool empty() const { return text.empty(); }

  constexpr bool operator==(const StringKindConstant&) const = default;
  constexpr auto operator<=>(const StringKindConstant&) const = default;
};

template <typename Tag>
class StringKind {
 public:
  StringKind() = default;
  StringKind(const char* text) : value_(text ? text : "") {}  // NOLINT: literals read naturally
  StringKind(StringKindConstant<Tag> constant) : value_(constant.text) {}  // NOLINT: as literals
  explicit StringKind(std::string text) : value_(std::move(text)) {}
  explicit StringKind(std::string_view text) : value_(text) {}

  [[nodiscard]] const std::string& str() const { return value_; }
  [[nodiscard]] bool empty() const { return value_.empty(); }

  bool operator==(const StringKind&) const = default;
  auto operator<=>(const StringKind&) const = default;
  friend bool operator==(const StringKind& a, std::string_view b) { return a.value_ == b; }
  friend bool operator==(const StringKind& a, const char* b) { return a.value_ == std::string_view(b ? b : ""); }
  friend bool operator==(const StringKind& a, StringKindConstant<Tag> b) { return a.value_ == b.text; }
  friend auto operator<=>(const StringKind& a, StringKindConstant<Tag> b) { return std::string_view(a.value_) <=> b.text; }

 private:
  std::string value_;
};

struct ModeTag {};
struct OutcomeTag {};
struct TransformationTypeTag {};
struct ProofLevelTag {};
struct CatalogStatusTag {};
struct CatalogSourceTag {};

using Mode = StringKind<ModeTag>;
using Outcome = StringKind<OutcomeTag>;
using TransformationType = StringKind<TransformationTypeTag>;
using ProofLevel = StringKind<ProofLevelTag>;
using CatalogStatus = StringKind<CatalogStatusTag>;
using CatalogSource = StringKind<CatalogSourceTag>;

inline constexpr StringKindConstant<ModeTag> kModeOff{"off"};
inline constexpr StringKindConstant<ModeTag> kModeSafe{"safe"};
inline constexpr StringKindConstant<ModeTag> kModeShadow{"shadow"};
inline constexpr StringKindConstant<ModeTag> kModeSuggest{"suggest"};

inline constexpr StringKindConstant<OutcomeTag> kOutcomeUnchanged{"unchanged"};
inline constexpr StringKindConstant<OutcomeTag> kOutcomeAutoExecute{"auto_execute"};
inline constexpr StringKindConstant<OutcomeTag> kOutcomeReject{"reject"};
inline constexpr StringKindConstant<OutcomeTag> kOutcomeSuggest{"suggest"};

inline constexpr StringKindConstant<ProofLevelTag> kProofA{"A"};
inline constexpr StringKindConstant<ProofLevelTag> kProofB{"B"};
inline constexpr StringKindConstant<ProofLevelTag> kProofC{"C"};

inline constexpr StringKindConstant<TransformationTypeTag> kTransformUnicodeDash{"unicode_dash"};
inline constexpr StringKindConstant<TransformationTypeTag> kTransformDuplicateRoot{"duplicate_root"};
inline constexpr StringKindConstant<TransformationTypeTag> kTransformSchemaRootPrefix{"schema_root_prefix"};
inline constexpr StringKindConstant<TransformationTypeTag> kTransformDottedCommandPath{"dotted_command_path"};
inline constexpr StringKindConstant<TransformationTypeTag> kTransformDeclaredLegacyPath{"declared_legacy_path"};
inline constexpr StringKindConstant<TransformationTypeTag> kTransformMCPServiceAlias{"mcp_service_alias"};
inline constexpr StringKindConstant<TransformationTypeTag> kTransformSchemaOperatorPosition{"schema_operator_position"};
inline constexpr StringKindConstant<TransformationTypeTag> kTransformUniqueMissingPrefix{"unique_missing_prefix"};
inline constexpr StringKindConstant<TransformationTypeTag> kTransformCaseInsensitiveFlag{"case_insensitive_flag"};
inline constexpr StringKindConstant<TransformationTypeTag> kTransformRelocateLocalFlag{"relocate_local_flag"};

inline constexpr StringKindConstant<CatalogStatusTag> kCatalogStatusComplete{"complete"};
inline constexpr StringKindConstant<CatalogStatusTag> kCatalogStatusPartial{"partial"};
inline constexpr StringKindConstant<CatalogStatusTag> kCatalogStatusFallback{"fallback"};

inline constexpr StringKindConstant<CatalogSourceTag> kCatalogSourceLive{"live"};
inline constexpr StringKindConstant<CatalogSourceTag> kCatalogSourceSeed{"seed"};
inline constexpr StringKindConstant<CatalogSourceTag> kCatalogSourceLastGood{"last_good"};

// The evidence texts of the transformations, one per repair step.
inline constexpr std::string_view kEvidenceRootFlagDash = "flag_dash_codepoint_equivalence";
inline constexpr std::string_view kEvidenceDuplicateRoot = "argv_excludes_executable_and_remainder_is_known_command";
inline constexpr std::string_view kEvidenceSchemaRootPrefix = "schema_path_has_duplicate_cli_root_and_known_remainder";
inline constexpr std::string_view kEvidenceDottedPath = "resolver_supplied_exact_known_command_path";
inline constexpr std::string_view kEvidenceDeclaredLegacyPath = "catalog_declared_exact_canonical_equivalence";
inline constexpr std::string_view kEvidenceMCPServiceAlias = "explicit_mcp_service_identity_alias";
inline constexpr std::string_view kEvidenceSchemaOperator = "schema_operator_repositioned_without_exact_command_collision";
inline constexpr std::string_view kEvidenceUniqueSuffixPrefix = "catalog_unique_contiguous_suffix:";
inline constexpr std::string_view kEvidenceFlagCasefold = "unique_registered_long_flag_casefold";
inline constexpr std::string_view kEvidenceLeafFlagDash = "resolved_leaf_flag_dash_codepoint_equivalence";
inline constexpr std::string_view kEvidenceRelocateLocalFlag = "existing_leaf_flags_stably_relocated_after_resolved_path";

// The mode named by SELLBOX_COMPAT_MODE's text: trimmed and lower-cased,
// empty is "safe", an unknown word "off".
[[nodiscard]] Mode ParseMode(std::string_view text);
// ParseMode of the environment variable SELLBOX_COMPAT_MODE.
[[nodiscard]] Mode ModeFromEnv();

struct CatalogEvidence {
  std::string Revision;  // blank: unknown
  CatalogStatus Status;
  CatalogSource Source;
  bool Fresh = false;  // only meaningful with source "last_good"
  bool operator==(const CatalogEvidence&) const = default;
};

struct FlagSpec {
  std::string Name;       // long name without dashes
  std::string Shorthand;  // one letter without dash, or empty
  bool TakesValue = false;
  bool operator==(const FlagSpec&) const = default;
};

struct LegacyPathSpec {
  std::vector<std::string> Path;
  bool SafeForMutation = false;
  bool operator==(const LegacyPathSpec&) const = default;
};

struct CommandSpec {
  std::vector<std::string> Path;  // canonical path below the root; never empty
  std::vector<std::vector<std::string>> Aliases;
  std::vector<std::vector<std::string>> ServiceAliases;
  std::vector<FlagSpec> Flags;
  CatalogEvidence Evidence;
  std::string RPCName;
  std::string MCPServiceIdentity;
  std::string ActionVersion;
  bool Executable = false;
  bool CandidateOnly = false;
  bool Mutating = false;
  std::optional<bool> Idempotent;  // nullopt: unknown
  std::string ConfirmationFlag;
  std::vector<LegacyPathSpec> LegacyPaths;
  bool operator==(const CommandSpec&) const = default;
};

struct Transformation {
  TransformationType Type;
  ProofLevel Level;
  std::vector<std::string> From;
  std::vector<std::string> To;
  std::string Evidence;
  bool operator==(const Transformation&) const = default;
};

struct ResolverInput {
  std::string RootName;
  std::vector<std::vector<std::string>> KnownPaths;
  std::vector<CommandSpec> Commands;
  std::vector<FlagSpec> RootFlags;
  std::vector<FlagSpec> DefaultFlags;  // for records built from KnownPaths when Commands is empty
  CatalogEvidence Catalog;              // reported when no command resolves
  std::string CLIVersion;               // for the caller's records; no repair reads it
};

struct Decision {
  std::vector<std::string> OriginalArgs;
  std::vector<std::string> NormalizedArgs;
  std::vector<std::string> ResolvedArgs;
  std::vector<Transformation> Transformations;
  CatalogEvidence Catalog;
  compat::Outcome Outcome = kOutcomeUnchanged;
  std::string OriginalTarget;
  std::string ResolvedTarget;
  bool TargetChanged = false;
  std::string BlockingReason;
  std::string BlockingSubreason;
  bool AllTokensConsumed = true;
  bool ParameterLoss = false;
  int ConsumedSyntaxTokens = 0;
  int GeneratedTokens = 0;
  bool Safe = true;

  // The resolved vector may run unattended: auto-executed, lossless, safe,
  // unblocked, and something was actually repaired.
  [[nodiscard]] bool CanApplySafe() const;
  // The vector the parser runs: the resolved one only in mode "safe" when
  // CanApplySafe holds, the typed one otherwise.
  [[nodiscard]] std::vector<std::string> ArgsForMode(const Mode& mode) const;
  // The vector the command tree is searched with. A blocked but lossless
  // repair in mode "safe" still finds the resolved command, so that its
  // block can be reported against it; otherwise ArgsForMode.
  [[nodiscard]] std::vector<std::string> ResolutionArgsForMode(const Mode& mode) const;

  bool operator==(const Decision&) const = default;
};

// JSON form of command records: keys are the field names as written above,
// Idempotent null when unknown. Decoding fails (nullopt) on a text that is
// not an array of such objects or a field of the wrong type; missing keys
// keep their zero values.
void to_json(nlohmann::json& j, const CatalogEvidence& e);
void to_json(nlohmann::json& j, const FlagSpec& f);
void to_json(nlohmann::json& j, const LegacyPathSpec& l);
void to_json(nlohmann::json& j, const CommandSpec& s);
[[nodiscard]] std::string encodeCommandSpecs(const std::vector<CommandSpec>& specs);
[[nodiscard]] std::optional<std::vector<CommandSpec>> decodeCommandSpecs(std::string_view text);

// The path segments joined with ".".
[[nodiscard]] std::string dottedPath(const std::vector<std::string>& path);

}  // namespace sellbox::compat
