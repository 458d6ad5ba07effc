#include "sitebuilder/feature.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::sitebuilder {

std::string KnownFeatureList() {
  std::string out;
  for (auto name : kKnownFeatures) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}
nlohmann::ordered_json FeatureResultJSON(const FeatureResult&) { return nlohmann::ordered_json::object(); }
nlohmann::ordered_json AddFeaturesResultJSON(const AddFeaturesResult&) { return nlohmann::ordered_json::object(); }
std::pair<FeatureResult, std::optional<errors::Error>> ApplyFeatures(const std::string&,
                                                                     const std::vector<std::string>&, bool) {
  FeatureResult r;
  r.ok = false;
  return {r, errors::New("features: not built yet")};
}
std::expected<AddFeaturesResult, errors::Error> AddFeatures(const std::string&, const std::vector<std::string>&, bool,
                                                            bool) {
  return std::unexpected(errors::New("features: not built yet"));
}

}  // namespace sellbox::sitebuilder
