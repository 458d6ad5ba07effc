// Feature templates: integrations (payments, database, orders,
// subscriptions, edge functions) added to a site project from directories
// of the plugin installation, with their files, npm packages and example
// environment variables; dependencies are applied first.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/error.hpp"
#include "sitebuilder/project.hpp"

namespace sellbox::sitebuilder {

// The only feature names accepted, in the order they are listed to users.
inline constexpr std::array<std::string_view, 5> kKnownFeatures = {
    "stripe-checkout", "supabase-basic", "supabase-stripe-orders", "supabase-stripe-subscriptions",
    "supabase-edge-functions"};
// The known names joined by ", ".
[[nodiscard]] std::string KnownFeatureList();

struct FeatureResult {
  bool ok = true;
  std::vector<std::string> applied;
  int filesCopied = 0;
  std::vector<std::string> filesSkipped;
  std::vector<std::string> filesOverwritten;
  std::vector<std::string> packageDependenciesAdded;  // "name@version"
  std::vector<std::string> envKeysAdded;
};
// Empty lists print as null.
[[nodiscard]] nlohmann::ordered_json FeatureResultJSON(const FeatureResult& result);

struct AddFeaturesResult {
  FeatureResult features;
  ProjectInfo project;
};
// {"ok":true,"code":"ADD_OK","features","project"}
[[nodiscard]] nlohmann::ordered_json AddFeaturesResultJSON(const AddFeaturesResult& result);

// Applies the features in order, sharing one applied set. On the first
// failure it stops and returns the partial result (ok false) with the error;
// what was written before stays in the project.
[[nodiscard]] std::pair<FeatureResult, std::optional<errors::Error>> ApplyFeatures(
    const std::string& projectDir, const std::vector<std::string>& features, bool force);
// The site-add operation: checks the project, applies, inspects again.
[[nodiscard]] std::expected<AddFeaturesResult, errors::Error> AddFeatures(const std::string& projectDir,
                                                                          const std::vector<std::string>& features,
                                                                          bool force, bool allowNonProject);

}  // namespace sellbox::sitebuilder
