// The fetch-all translation contract: a fixed document that tells agents and
// reviewers how each section of the analysis brief's fetch-all answer becomes
// rows of the canonical local tables, and which further sources the local
// store collects on demand. It is rebuilt on every call and never changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonstrict/json.hpp"

namespace sellbox::app::businessdata {

inline constexpr std::string_view kTranslationContractSchema = "fetch-all-data-translation-contract/v1";
inline constexpr std::string_view kTranslationLegacyEntry = "sellbox workflow analysis-brief fetch-all-data";

struct FieldTranslation {
  std::vector<std::string> SourceFields;
  std::string CanonicalField;
  std::string Semantics;

  bool operator==(const FieldTranslation&) const = default;
};

struct SourceTranslation {
  std::vector<std::string> LegacyKeys;  // never empty
  std::string CommandPath;
  std::vector<std::string> ResponseShapes;
  std::string RequestSemantics;
  std::string Completeness;
  std::vector<std::string> CanonicalDatasets;
  std::string CanonicalPriority;
  std::vector<FieldTranslation> FieldTranslations;
  std::optional<std::vector<std::string>> LineageOnlyFields;       // omitted when absent
  std::optional<std::vector<std::string>> IntentionalCorrections;  // omitted when absent
  std::string ParityStatus;  // "code_ready", "code_ready_limited_window" or "lineage_only"

  bool operator==(const SourceTranslation&) const = default;
};

struct FollowupSourceContract {
  std::string ID;
  std::vector<std::string> CommandPaths;
  std::optional<std::vector<std::string>> Variants;  // omitted when absent
  std::string Acquisition;
  std::vector<std::string> CanonicalDatasets;
  std::string CoverageStatus;  // "code_ready_on_demand" or "needs_canonical_table"
  std::optional<std::vector<std::string>> Notes;  // omitted when absent

  bool operator==(const FollowupSourceContract&) const = default;
};

struct TranslationContract {
  std::string Schema{kTranslationContractSchema};
  std::string LegacyEntry{kTranslationLegacyEntry};
  std::vector<std::string> Principles;
  std::vector<SourceTranslation> Sources;  // by first legacy key
  std::vector<FollowupSourceContract> FollowupSources;  // by id

  bool operator==(const TranslationContract&) const = default;
};

// A freshly built contract.
[[nodiscard]] TranslationContract localStoreAnalyticsFetchAllTranslationContract();
// The freshly built follow-up sources (the contract's `followup_sources`).
[[nodiscard]] std::vector<FollowupSourceContract> localStoreAnalyticsFollowupSourceContract();

// The document, keys in contract order.
[[nodiscard]] jsonstrict::Value translationContractJSON(const TranslationContract& contract);

}  // namespace sellbox::app::businessdata
