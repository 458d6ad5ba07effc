#include "sitebuilder/manifest.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::sitebuilder {

nlohmann::ordered_json SiteManifestJSON(const SiteManifest&) { return nlohmann::ordered_json::object(); }
SiteManifest SiteManifestFromJSON(const nlohmann::ordered_json&) { return {}; }
nlohmann::ordered_json ManifestResultJSON(const ManifestResult&) { return nlohmann::ordered_json::object(); }
std::expected<ManifestResult, errors::Error> WriteSiteManifest(const std::string&, const std::string&,
                                                               const std::optional<RemoteOrigin>&) {
  return std::unexpected(errors::New("site manifest: not built yet"));
}
std::expected<ManifestResult, errors::Error> UpdateSiteManifest(const std::string&, const std::string&,
                                                                const std::string&) {
  return std::unexpected(errors::New("site manifest: not built yet"));
}
std::expected<SiteManifest, errors::Error> ReadSiteManifest(const std::string&) {
  return std::unexpected(errors::New("site manifest: not built yet"));
}
std::expected<NormalizedSupabaseURL, errors::Error> NormalizeSupabaseProjectURL(const std::string&) {
  return std::unexpected(errors::New("site manifest: not built yet"));
}
bool containsForbiddenSecret(const std::string&) { return true; }
std::string StripURLUserInfo(const std::string& text) { return text; }

}  // namespace sellbox::sitebuilder
