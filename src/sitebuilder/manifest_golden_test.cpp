// The site manifest's stored form held byte for byte: what is written for a
// full and a minimal manifest, and what each kind of damage reads as.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "sitebuilder/manifest.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::sitebuilder {
namespace {

std::string manifestBytes(const SiteManifest& m) { return jsonstrict::Encode(SiteManifestJSON(m)); }

SiteManifest fullManifest() {
  SiteManifest m;
  m.schemaVersion = 3;
  m.siteId = "shop-1";
  m.name = "Shop One";
  m.kind = "react-vite";
  m.platform = "veltrix-international";
  m.devCommand = "vite";
  m.buildCommand = "vite build";
  m.outputDir = "dist";
  m.entry = "index.html";
  m.databaseUrl = "postgres://db.example.test:5432/app";
  m.createdBy = "tarvo-site-builder";
  m.createdAt = "2026-01-02T03:04:05+08:00";
  m.updatedAt = "2026-01-03T03:04:05+08:00";
  m.integrations = SiteIntegrations{SupabaseIntegration{"https://abc.supabase.co", "abc", "t1", "t2"}};
  m.remoteOrigin = RemoteOrigin{"template", "tpl-9", "ab12"};
  return m;
}

TEST(ManifestGolden, WrittenBytes) {
  SiteManifest minimal;
  SiteManifest noSupabase;
  noSupabase.integrations = SiteIntegrations{};
  SiteManifest credentials;
  credentials.databaseUrl = "postgres://user:pw@db.example.test/app";
  SiteManifest keyInQuery;
  keyInQuery.databaseUrl = "postgres://db.example.test/app?password=hunter2";
  const struct {
    const char* name;
    SiteManifest manifest;
    std::string bytes;
  } cases[] = {
      {"full", fullManifest(),
       R"({"schemaVersion":3,"siteId":"shop-1","name":"Shop One","kind":"react-vite","platform":"veltrix-international",)"
       R"("devCommand":"vite","buildCommand":"vite build","outputDir":"dist","entry":"index.html",)"
       R"("databaseUrl":"postgres://db.example.test:5432/app","createdBy":"tarvo-site-builder",)"
       R"("createdAt":"2026-01-02T03:04:05+08:00","updatedAt":"2026-01-03T03:04:05+08:00",)"
       R"("integrations":{"supabase":{"projectUrl":"https://abc.supabase.co","projectRef":"abc","connectedAt":"t1",)"
       R"("updatedAt":"t2"}},"remoteOrigin":{"kind":"template","id":"tpl-9","sha256":"ab12"}})"},
      {"minimal", minimal,
       R"({"schemaVersion":1,"siteId":"","name":"","kind":"","platform":"","devCommand":"","buildCommand":"",)"
       R"("outputDir":"","entry":"","databaseUrl":"","createdBy":"","createdAt":""})"},
      {"integrations without supabase", noSupabase,
       R"({"schemaVersion":1,"siteId":"","name":"","kind":"","platform":"","devCommand":"","buildCommand":"",)"
       R"("outputDir":"","entry":"","databaseUrl":"","createdBy":"","createdAt":"","integrations":{}})"},
      {"user information cut", credentials,
       R"({"schemaVersion":1,"siteId":"","name":"","kind":"","platform":"","devCommand":"","buildCommand":"",)"
       R"("outputDir":"","entry":"","databaseUrl":"postgres://db.example.test/app","createdBy":"","createdAt":""})"},
      {"key in the query hidden", keyInQuery,
       R"({"schemaVersion":1,"siteId":"","name":"","kind":"","platform":"","devCommand":"","buildCommand":"",)"
       R"("outputDir":"","entry":"","databaseUrl":"[REDACTED]","createdBy":"","createdAt":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(manifestBytes(c.manifest), c.bytes) << c.name;
}

// A damaged manifest reads what it can: a member of the wrong type, or null,
// is left empty, unknown members are passed over, and anything but an object
// is an empty manifest of schema version 0.
TEST(ManifestGolden, ReadsWhatItCan) {
  const std::string empty0 =
      R"({"schemaVersion":0,"siteId":"","name":"","kind":"","platform":"","devCommand":"","buildCommand":"",)"
      R"("outputDir":"","entry":"","databaseUrl":"","createdBy":"","createdAt":""})";
  const struct {
    const char* name;
    std::string input;
    std::string read;
  } cases[] = {
      {"not an object", "[1]", empty0},
      {"null", "null", empty0},
      {"empty object", "{}", empty0},
      {"wrong types left empty",
       R"({"schemaVersion":"2","siteId":5,"name":true,"kind":null,"updatedAt":[],"integrations":5,"remoteOrigin":"x"})",
       empty0},
      {"decimal or huge version", R"({"schemaVersion":2.0,"name":"a"})",
       R"({"schemaVersion":0,"siteId":"","name":"a","kind":"","platform":"","devCommand":"","buildCommand":"",)"
       R"("outputDir":"","entry":"","databaseUrl":"","createdBy":"","createdAt":""})"},
      {"unknown members passed over", R"({"zeta":1,"schemaVersion":7,"extra":{"a":1},"siteId":"s"})",
       R"({"schemaVersion":7,"siteId":"s","name":"","kind":"","platform":"","devCommand":"","buildCommand":"",)"
       R"("outputDir":"","entry":"","databaseUrl":"","createdBy":"","createdAt":""})"},
      {"nested damage",
       R"({"schemaVersion":1,"integrations":{"supabase":{"projectUrl":9,"projectRef":"r","other":1}},)"
       R"("remoteOrigin":{"kind":"template","id":null,"sha256":[]}})",
       R"({"schemaVersion":1,"siteId":"","name":"","kind":"","platform":"","devCommand":"","buildCommand":"",)"
       R"("outputDir":"","entry":"","databaseUrl":"","createdBy":"","createdAt":"",)"
       R"("integrations":{"supabase":{"projectUrl":"","projectRef":"r","connectedAt":"","updatedAt":""}},)"
       R"("remoteOrigin":{"kind":"template","id":"","sha256":""}})"},
      {"supabase of the wrong type", R"({"schemaVersion":1,"integrations":{"supabase":"x"},"remoteOrigin":{}})",
       R"({"schemaVersion":1,"siteId":"","name":"","kind":"","platform":"","devCommand":"","buildCommand":"",)"
       R"("outputDir":"","entry":"","databaseUrl":"","createdBy":"","createdAt":"","integrations":{},)"
       R"("remoteOrigin":{"kind":"","id":"","sha256":""}})"},
      {"repeated member: the last wins", R"({"schemaVersion":1,"name":"a","name":"b"})",
       R"({"schemaVersion":1,"siteId":"","name":"b","kind":"","platform":"","devCommand":"","buildCommand":"",)"
       R"("outputDir":"","entry":"","databaseUrl":"","createdBy":"","createdAt":""})"},
  };
  for (const auto& c : cases) {
    auto value = jsonstrict::Decode(c.input);
    ASSERT_TRUE(value.has_value()) << c.name;
    EXPECT_EQ(manifestBytes(SiteManifestFromJSON(*value)), c.read) << c.name;
  }
}

// A file written by the creation command and changed by the update command
// reads back whole, and the update keeps members it does not know.
TEST(ManifestGolden, StoredFileReadBack) {
  strutil::ScopedTempDir root{"sitebuilder-manifest-golden"};
  const std::string project = (root.path() / "shop-1").string();
  std::filesystem::create_directories(project);
  ASSERT_TRUE(WriteSiteManifest(project, "Shop", RemoteOrigin{"template", "tpl-1", "ff"}).has_value());
  auto read = ReadSiteManifest(project);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->name, "Shop");
  EXPECT_EQ(read->siteId, "shop-1");
  ASSERT_TRUE(read->remoteOrigin.has_value());
  EXPECT_EQ(*read->remoteOrigin, (RemoteOrigin{"template", "tpl-1", "ff"}));

  const std::string path = project + "/.tarvo-site.json";
  auto text = pathutils::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  auto doc = nlohmann::ordered_json::parse(*text);
  doc["localNote"] = "kept";
  strutil::WriteTestFile(path, doc.dump());
  auto updated = UpdateSiteManifest(project, "https://abc.supabase.co", "");
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  ASSERT_TRUE(updated->value.integrations && updated->value.integrations->supabase);
  EXPECT_EQ(updated->value.integrations->supabase->projectRef, "abc");
  EXPECT_EQ(updated->value.databaseUrl, "https://abc.supabase.co");
  EXPECT_EQ(updated->value.createdAt, read->createdAt);
  auto after = nlohmann::ordered_json::parse(pathutils::ReadFile(path).value_or("null"));
  EXPECT_EQ(after.value("localNote", ""), "kept");
}

}  // namespace
}  // namespace sellbox::sitebuilder
