// The site manifest `.tarvo-site.json` every site project carries in its
// root: what the site is, how it is run and built, the database and Supabase
// project it was connected to, and where its code came from when that was a
// remote source. Also the screen that keeps keys and connection strings out
// of the Supabase project address.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "errors/error.hpp"

namespace sellbox::sitebuilder {

inline constexpr const char* kSiteManifestFile = ".tarvo-site.json";
// The domain under which the Supabase platform serves projects, with its dot.
inline constexpr const char* kSupabaseProjectDomain = ".supabase.co";

// Code of the project that was fetched from a remote tool rather than taken
// from the built-in template. A project with an origin is remote code: the
// install command runs the package manager with lifecycle scripts disabled
// unless the seller confirms.
struct RemoteOrigin {
  std::string kind;    // "template" (a get_template_files zip)
  std::string id;      // the template id the archive was stored under
  std::string sha256;  // hex SHA-256 of the archive bytes as received
  bool operator==(const RemoteOrigin&) const = default;
};

struct SupabaseIntegration {
  std::string projectUrl;
  std::string projectRef;
  std::string connectedAt;
  std::string updatedAt;
};

struct SiteIntegrations {
  std::optional<SupabaseIntegration> supabase;
};

struct SiteManifest {
  int schemaVersion = 1;
  std::string siteId;
  std::string name;
  std::string kind;
  std::string platform;
  std::string devCommand;
  std::string buildCommand;
  std::string outputDir;
  std::string entry;
  std::string databaseUrl;
  std::string createdBy;
  std::string createdAt;
  std::string updatedAt;                         // left out when empty
  std::optional<SiteIntegrations> integrations;  // left out when absent
  std::optional<RemoteOrigin> remoteOrigin;      // JSON key "remoteOrigin"; left out when absent
};
// Keys in creation order; "databaseUrl" shown without any user name or
// password it may carry.
[[nodiscard]] nlohmann::ordered_json SiteManifestJSON(const SiteManifest& manifest);
// Decodes what it can; a field of the wrong type stays empty.
[[nodiscard]] SiteManifest SiteManifestFromJSON(const nlohmann::ordered_json& value);

struct ManifestResult {
  std::string path;
  SiteManifest value;
};
[[nodiscard]] nlohmann::ordered_json ManifestResultJSON(const ManifestResult& result);

struct NormalizedSupabaseURL {
  std::string projectUrl;
  std::string projectRef;
};

// Creates or replaces the manifest of a new project; an empty site name
// means the site id (the directory's last element).
[[nodiscard]] std::expected<ManifestResult, errors::Error> WriteSiteManifest(
    const std::string& projectDir, const std::string& siteName,
    const std::optional<RemoteOrigin>& origin = std::nullopt);
// Sets the Supabase project and/or the database address of an existing
// manifest, keeping every key it does not know. A database address loses
// any user name and password before it is stored; one that still carries a
// key or password is refused.
[[nodiscard]] std::expected<ManifestResult, errors::Error> UpdateSiteManifest(const std::string& projectDir,
                                                                              const std::string& supabaseURL,
                                                                              const std::string& databaseURL);
// The manifest of a project as stored (for the install and publish
// commands); the read or parse error otherwise.
[[nodiscard]] std::expected<SiteManifest, errors::Error> ReadSiteManifest(const std::string& projectDir);

[[nodiscard]] std::expected<NormalizedSupabaseURL, errors::Error> NormalizeSupabaseProjectURL(const std::string& text);
[[nodiscard]] bool containsForbiddenSecret(const std::string& text);

}  // namespace sellbox::sitebuilder
