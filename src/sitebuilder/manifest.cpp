/*
 * Creates, reads and updates the JSON manifest in a site project's root, and screens the addresses
 * that go into it. Field tables tie the structs to their JSON keys, and both encoding and the
 * lenient decoding run from them. Creation fills a struct and encodes it, whereas an update edits
 * the parsed JSON itself, so that keys without a field survive, and then reads the file back for
 * its result. An update finishes its checks on both addresses before it changes the object, and
 * writes last.
 */
#include "sitebuilder/manifest.hpp"

#include <time.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "sitebuilder/secret.hpp"
#include "sitebuilder/reasons.hpp"
#include "sitebuilder/util.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"

namespace sellbox::sitebuilder {
namespace {

std::string manifestExampleProjectURL() { return std::string("https://<project-ref>") + kSupabaseProjectDomain; }

// The last element of the directory as written, or of its absolute form
// when it ends in "." or "..".
std::string manifestSiteIdOf(const std::string& projectDir) {
  std::filesystem::path p(projectDir);
  std::error_code ec;
  // The error_code overload does not throw; if the absolute form can't be found, the path is used
  // as given.
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (!ec) p = abs;
  // Normalising works on the text alone and follows no links. "/work/shop/." becomes
  // "/work/shop/", the loop below cuts the trailing slash, and the id is "shop". A lone "/" is
  // left standing.
  p = p.lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return std::string(pathutils::BaseName(s));
}

// A database address is kept for reference only: it never stores a
// credential, so user information is cut and an address that still carries
// a key or password in its query is refused.
std::expected<std::string, errors::Error> manifestCleanDatabaseURL(const std::string& text) {
  std::string out = strutil::URLWithoutUserinfo(strutil::Trim(text));
  // Only this copy is lowered for matching; the returned address keeps its own case. The markers
  // must therefore be written in lower case.
  const std::string lower = strutil::Lower(out);
  for (const char* marker : {"password=", "passwd=", "apikey=", "token=", "secret=", "service_role", "sb_secret_",
                             "sbp_", "sk_live_", "sk_test_"}) {
    if (lower.find(marker) != std::string::npos) {
      return std::unexpected(SiteRefusal(
          reasons::kInvalidParameterValue,
          "manifest:update stores the database address without credentials; remove the password, key or token "
          "from --database-url",
          "Pass --database-url without its password, key or token, then retry."));
    }
  }
  return out;
}


// A hand-edited manifest may hold a credential; it is never shown.
struct ManifestDatabaseURLCodec : jsonstrict::fields::ValueCodec<std::string> {
  // Acts on encoding only. Decoding leaves the struct with the address as it stands in the file,
  // so code that shows databaseUrl without encoding the manifest bypasses this step.
  static jsonstrict::fields::Value Write(const std::string& v) {
    std::string database = strutil::URLWithoutUserinfo(v);
    // The cleaning function serves purely as a detector here: its refusal is dropped and the
    // address goes through Redact, since encoding has no way to report an error.
    if (!manifestCleanDatabaseURL(database)) database = Redact(database);
    return database;
  }
};

// The manifest is read as people may have left it: a member of another type
// (or null) stays empty and members of no field are passed over.
// No fault is ever reported, so a fault carries nothing.
struct ManifestReading {
  struct Error {};
  // With this rule {"name":5} reads as an empty name and the remaining members are still decoded.
  static constexpr jsonstrict::fields::Rules kRules{.wrong_type_absent = true};
  static Error WrongType(const jsonstrict::fields::Mismatch& /*m*/) { return {}; }
  static Error Missing(std::string_view /*key*/) { return {}; }
  static Error Unknown(std::string_view /*record*/, std::string_view /*key*/) { return {}; }
};

}  // namespace

// The type_identity argument is a tag that selects the table by type. Because the return type is
// deduced, each of these functions must be defined above the code that uses it, so the tables
// stand before the encode and decode calls. The static table is built on first use and shared
// afterwards.
const auto& FieldsOf(std::type_identity<SupabaseIntegration>) {
  namespace f = jsonstrict::fields;
  static const auto table = f::Record<SupabaseIntegration>(
      "supabase", f::Bytes::Frozen, f::Member("projectUrl", &SupabaseIntegration::projectUrl),
      f::Member("projectRef", &SupabaseIntegration::projectRef),
      f::Member("connectedAt", &SupabaseIntegration::connectedAt),
      f::Member("updatedAt", &SupabaseIntegration::updatedAt));
  return table;
}

const auto& FieldsOf(std::type_identity<SiteIntegrations>) {
  namespace f = jsonstrict::fields;
  // OmitEmpty drops the key when no Supabase project is set, instead of writing an empty value.
  static const auto table = f::Record<SiteIntegrations>(
      "integrations", f::Bytes::Frozen, f::Member("supabase", &SiteIntegrations::supabase, f::Emit::OmitEmpty));
  return table;
}

const auto& FieldsOf(std::type_identity<RemoteOrigin>) {
  namespace f = jsonstrict::fields;
  static const auto table =
      f::Record<RemoteOrigin>("remoteOrigin", f::Bytes::Frozen, f::Member("kind", &RemoteOrigin::kind),
                              f::Member("id", &RemoteOrigin::id), f::Member("sha256", &RemoteOrigin::sha256));
  return table;
}

// Keys in creation order, as the file has always had them.
const auto& FieldsOf(std::type_identity<SiteManifest>) {
  namespace f = jsonstrict::fields;
  // The order of members here is the order of keys in a new file. The struct's default
  // schemaVersion of 1 is meant for new manifests; decoding starts from 0, so a file without that
  // key reads as 0 and not as 1.
  static const auto table =
      f::Record<SiteManifest>(
          "siteManifest", f::Bytes::Frozen, f::Member("schemaVersion", &SiteManifest::schemaVersion),
          f::Member("siteId", &SiteManifest::siteId), f::Member("name", &SiteManifest::name),
          f::Member("kind", &SiteManifest::kind), f::Member("platform", &SiteManifest::platform),
          f::Member("devCommand", &SiteManifest::devCommand), f::Member("buildCommand", &SiteManifest::buildCommand),
          f::Member("outputDir", &SiteManifest::outputDir), f::Member("entry", &SiteManifest::entry),
          f::MemberWith<ManifestDatabaseURLCodec>("databaseUrl", &SiteManifest::databaseUrl),
          f::Member("createdBy", &SiteManifest::createdBy), f::Member("createdAt", &SiteManifest::createdAt),
          f::Member("updatedAt", &SiteManifest::updatedAt, f::Emit::OmitEmpty),
          f::Member("integrations", &SiteManifest::integrations, f::Emit::OmitEmpty),
          f::Member("remoteOrigin", &SiteManifest::remoteOrigin, f::Emit::OmitEmpty))
          // A manifest that says no version has none.
          .StartingFrom([](SiteManifest& m) { m.schemaVersion = 0; });
  return table;
}

// Both the file written at creation and the printed results pass through here, so both get the
// database address as ManifestDatabaseURLCodec writes it.
nlohmann::ordered_json SiteManifestJSON(const SiteManifest& m) { return jsonstrict::fields::Encode(m); }

SiteManifest SiteManifestFromJSON(const nlohmann::ordered_json& v) {
  // Whatever the value holds, it reads: the manifest is a file people edit.
  SiteManifest m;
  (void)jsonstrict::fields::Decode<ManifestReading>(v, m);
  return m;
}

nlohmann::ordered_json ManifestResultJSON(const ManifestResult& result) {
  nlohmann::ordered_json out;
  out["path"] = result.path;
  // Encoding the struct through SiteManifestJSON keeps the address screening in the printed result
  // too.
  out["value"] = SiteManifestJSON(result.value);
  return out;
}

std::expected<ManifestResult, errors::Error> WriteSiteManifest(const std::string& projectDir,
                                                               const std::string& siteName,
                                                               const std::optional<RemoteOrigin>& origin) {
  // Starts from a fresh struct and never reads an existing file, so calling this on a project that
  // has a manifest discards its integrations, database address and original creation time.
  SiteManifest m;
  m.siteId = manifestSiteIdOf(projectDir);
  // The id must be set first, because an empty site name falls back to it.
  m.name = siteName.empty() ? m.siteId : siteName;
  m.kind = "react-vite";
  m.platform = "veltrix-international";
  m.devCommand = "vite";
  m.buildCommand = "vite build";
  m.outputDir = "dist";
  m.entry = "index.html";
  m.createdBy = "tarvo-site-builder";
  m.createdAt = strutil::FormatRFC3339Local(std::chrono::system_clock::now());
  // Without an origin the optional stays empty and the key is left out of the file.
  m.remoteOrigin = origin;
  // The struct is copied into the result here, so fields have to be set above this line to be
  // reported.
  ManifestResult result{pathutils::JoinPath(projectDir, kSiteManifestFile), m};
  // Stored keeps the table's key order, whereas an update writes with Sorted.
  if (auto w = WriteJSON(result.path, SiteManifestJSON(m), JSONMembers::Stored); !w) {
    return std::unexpected(errors::Wrapf("write manifest", w.error()));
  }
  return result;
}

std::expected<SiteManifest, errors::Error> ReadSiteManifest(const std::string& projectDir) {
  const std::string path = pathutils::JoinPath(projectDir, kSiteManifestFile);
  auto text = pathutils::ReadFile(path);
  if (!text) return std::unexpected(errors::Wrapf("read manifest", text.error()));
  auto value = jsonstrict::Decode(*text);
  // SiteManifestFromJSON would accept an array or number and return an almost empty manifest, so
  // those are turned away here. The message picks its text by whether parsing succeeded, because
  // error() may only be read when there is no value.
  if (!value || !value->is_object()) {
    return std::unexpected(errors::New("manifest is not valid JSON: " +
                                       (value ? std::string("not a JSON object") : value.error().message)));
  }
  // The returned databaseUrl is the stored text, since screening happens on encoding.
  return SiteManifestFromJSON(*value);
}

std::expected<ManifestResult, errors::Error> UpdateSiteManifest(const std::string& projectDir,
                                                                const std::string& supabaseURL,
                                                                const std::string& databaseURL) {
  const std::string path = pathutils::JoinPath(projectDir, kSiteManifestFile);
  // A missing manifest is reported before missing parameters, and no manifest is created in its
  // place.
  if (!PathExists(path)) {
    return std::unexpected(SiteRefusal(
        reasons::kSiteManifestMissing,
        std::string(kSiteManifestFile) + " not found under cwd; manifest:update only updates existing site manifests",
        "Pass --cwd a project made by site-create or site-version-retrieve (they write " +
            std::string(kSiteManifestFile) + "), then retry."));
  }
  auto text = pathutils::ReadFile(path);
  if (!text) return std::unexpected(errors::Wrapf("read manifest", text.error()));
  auto parsed = DecodeProjectJSONObject(
      *text, "manifest is not valid JSON",
      "Fix " + std::string(kSiteManifestFile) + " so that it holds one JSON object, then retry.");
  if (!parsed) return std::unexpected(parsed.error());
  // Work continues on the JSON object rather than on a SiteManifest, which would drop the keys it
  // has no field for.
  nlohmann::ordered_json manifest = std::move(*parsed);
  if (supabaseURL.empty() && databaseURL.empty()) {
    return std::unexpected(SiteRefusal(reasons::kMissingRequiredParameter,
                                       "manifest:update requires --supabase-url <project-url> or --database-url <url>",
                                       "Pass --supabase-url or --database-url, then retry."));
  }
  // Both addresses are checked before anything changes, so a refusal
  // leaves the file as it was.
  std::optional<std::string> database;
  if (!databaseURL.empty()) {
    auto cleaned = manifestCleanDatabaseURL(databaseURL);
    if (!cleaned) return std::unexpected(cleaned.error());
    database = std::move(*cleaned);
  }
  std::optional<NormalizedSupabaseURL> supabase;
  if (!supabaseURL.empty()) {
    auto normalized = NormalizeSupabaseProjectURL(supabaseURL);
    if (!normalized) return std::unexpected(normalized.error());
    supabase = std::move(*normalized);
  }
  // One timestamp serves the whole update, so the manifest and its Supabase entry carry equal
  // times.
  const std::string now = strutil::FormatRFC3339Local(std::chrono::system_clock::now());
  manifest["updatedAt"] = now;
  if (database) manifest["databaseUrl"] = *database;
  if (supabase) {
    nlohmann::ordered_json integrations = nlohmann::ordered_json::object();
    // The existing object is copied so that other integrations are kept; a value of another type
    // is replaced by a new object. The Supabase entry below is treated the same way.
    if (auto it = manifest.find("integrations"); it != manifest.end() && it->is_object()) integrations = *it;
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    if (auto it = integrations.find("supabase"); it != integrations.end() && it->is_object()) entry = *it;
    entry["projectUrl"] = supabase->projectUrl;
    entry["projectRef"] = supabase->projectRef;
    // connectedAt keeps the time of the first connection, even when a later update names a
    // different project; updatedAt moves each time.
    if (!entry.contains("connectedAt")) entry["connectedAt"] = now;
    entry["updatedAt"] = now;
    integrations["supabase"] = std::move(entry);
    manifest["integrations"] = std::move(integrations);
    auto db = manifest.find("databaseUrl");
    // Runs after the explicit database address was stored, so that one wins. The project address
    // fills in only when the key is absent or holds an empty string; a null or a number there is
    // left alone.
    if (db == manifest.end() || (db->is_string() && db->get<std::string>().empty())) {
      manifest["databaseUrl"] = supabase->projectUrl;
    }
  }
  if (auto w = WriteJSON(path, manifest, JSONMembers::Sorted); !w) {
    return std::unexpected(errors::Wrapf("write updated manifest", w.error()));
  }
  ManifestResult result;
  result.path = path;
  // The write has already succeeded, so failing to read the file back is not an error: the path is
  // still returned and value keeps its defaults.
  if (auto back = pathutils::ReadFile(path)) {
    if (auto value = jsonstrict::Decode(*back)) result.value = SiteManifestFromJSON(*value);
  }
  return result;
}

bool containsForbiddenSecret(const std::string& text) {
  const std::string lower = strutil::Lower(text);
  for (const char* marker :
       {"postgres://", "postgresql://", "supabase_service_role", "service_role", "supabase_service_role_key",
        "database_url", "password=", "apikey=", "sb_secret_", "sbp_"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

namespace {
std::string supabaseURLStep() {
  return "Pass --supabase-url the project's public address, as " + manifestExampleProjectURL() + ", then retry.";
}
}  // namespace

std::expected<NormalizedSupabaseURL, errors::Error> NormalizeSupabaseProjectURL(const std::string& input) {
  const std::string text = strutil::Trim(input);
  // Runs before parsing so that a pasted key or connection string gets this specific message
  // instead of a general complaint about the form. None of the refusals in this function repeat
  // the input.
  if (containsForbiddenSecret(text)) {
    return std::unexpected(SiteRefusal(
        reasons::kInvalidParameterValue,
        "manifest:update only accepts the public Supabase project URL, not keys, tokens, passwords, or connection "
        "strings",
        supabaseURLStep()));
  }
  auto url = strutil::ParseURL(text);
  if (!url) {
    return std::unexpected(SiteRefusal(reasons::kInvalidParameterValue,
                                       "Supabase project URL must be a valid " + manifestExampleProjectURL() + " URL",
                                       supabaseURLStep()));
  }
  const std::string domain = kSupabaseProjectDomain;
  const std::string host = url->Hostname();
  // A bare "/" counts as no path, so an address copied from a browser is accepted.
  const bool isPublic = url->Scheme == "https" && url->HasAuthority && !url->HasUserinfo && url->RawQuery.empty() &&
                        url->RawFragment.empty() && (url->RawPath.empty() || url->RawPath == "/") &&
                        host.size() >= domain.size() && host.ends_with(domain);
  if (!isPublic) {
    return std::unexpected(SiteRefusal(reasons::kInvalidParameterValue,
                                       "Supabase project URL must be a public " + manifestExampleProjectURL() +
                                           " URL without credentials, path, query, or fragment",
                                       supabaseURLStep()));
  }
  // The suffix was confirmed above, so the subtraction can't wrap below zero.
  const std::string ref = host.substr(0, host.size() - domain.size());
  if (ref.empty() || ref.find('.') != std::string::npos) {
    return std::unexpected(SiteRefusal(reasons::kInvalidParameterValue,
                                       "Supabase project URL must include exactly one project ref before " + domain,
                                       supabaseURLStep()));
  }
  return NormalizedSupabaseURL{"https://" + host, ref};
}

}  // namespace sellbox::sitebuilder
