#include "sitebuilder/manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::sitebuilder {
namespace {

namespace fs = std::filesystem;
using strutil::ScopedTempDir;
using strutil::WriteTestFile;

nlohmann::ordered_json readJSON(const std::string& path) {
  auto text = pathutils::ReadFile(path);
  EXPECT_TRUE(text.has_value()) << path;
  return nlohmann::ordered_json::parse(text.value_or("null"));
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

class Manifest : public ::testing::Test {
 protected:
  ScopedTempDir root_{"sitebuilder-manifest"};
  std::string project_ = (root_.path() / "shop-1").string();
  std::string file_ = project_ + "/.tarvo-site.json";
  void SetUp() override { fs::create_directories(project_); }
};

TEST_F(Manifest, WriteFillsCreationValuesInOrder) {
  auto written = WriteSiteManifest(project_, "");
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_EQ(written->path, file_);
  const auto file = readJSON(file_);
  EXPECT_EQ(keysOf(file),
            (std::vector<std::string>{"schemaVersion", "siteId", "name", "kind", "platform", "devCommand",
                                      "buildCommand", "outputDir", "entry", "databaseUrl", "createdBy", "createdAt"}));
  EXPECT_EQ(file["schemaVersion"], 1);
  EXPECT_EQ(file["siteId"], "shop-1");
  EXPECT_EQ(file["name"], "shop-1");
  EXPECT_EQ(file["kind"], "react-vite");
  EXPECT_EQ(file["buildCommand"], "vite build");
  EXPECT_EQ(file["databaseUrl"], "");
  EXPECT_TRUE(strutil::ParseRFC3339(file["createdAt"].get<std::string>()).has_value()) << file["createdAt"];
  EXPECT_EQ(ManifestResultJSON(*written)["value"].dump(), file.dump());

  // A given name is kept apart from the id; a remote origin is recorded.
  auto named = WriteSiteManifest(project_ + "/", "My Shop", RemoteOrigin{"template", "t1", "ab12"});
  ASSERT_TRUE(named) << named.error().Text();
  const auto again = readJSON(file_);
  EXPECT_EQ(again["siteId"], "shop-1");
  EXPECT_EQ(again["name"], "My Shop");
  EXPECT_EQ(again["remoteOrigin"].dump(), R"({"kind":"template","id":"t1","sha256":"ab12"})");
  auto read = ReadSiteManifest(project_);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->remoteOrigin, (RemoteOrigin{"template", "t1", "ab12"}));
}

TEST_F(Manifest, UpdateDatabaseOnly) {
  ASSERT_TRUE(WriteSiteManifest(project_, ""));
  auto file = readJSON(file_);
  file["custom"] = {{"keep", true}};
  file["integrations"] = {{"other", {{"x", 1}}}};
  WriteTestFile(file_, file.dump());

  auto updated = UpdateSiteManifest(project_, "", "  postgres://db.example.com:5432/app \n");
  ASSERT_TRUE(updated) << updated.error().Text();
  const auto after = readJSON(file_);
  EXPECT_EQ(after["databaseUrl"], "postgres://db.example.com:5432/app");
  EXPECT_EQ(after["custom"]["keep"], true);
  EXPECT_EQ(after["integrations"]["other"]["x"], 1);
  EXPECT_FALSE(after["integrations"].contains("supabase"));
  EXPECT_EQ(after["createdAt"], file["createdAt"]);
  // The whole file is rewritten in key order.
  auto keys = keysOf(after);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(updated->value.updatedAt, after["updatedAt"]);
  // The printed value shows only what the record knows.
  const auto shown = ManifestResultJSON(*updated)["value"];
  EXPECT_FALSE(shown.contains("custom"));
  EXPECT_EQ(shown["integrations"].dump(), "{}");
}

TEST_F(Manifest, DatabaseCredentialsNeverStoredOrShown) {
  ASSERT_TRUE(WriteSiteManifest(project_, ""));
  auto updated = UpdateSiteManifest(project_, "", "postgresql://postgres:hunter2@db.abc.supabase.co:5432/postgres");
  ASSERT_TRUE(updated) << updated.error().Text();
  auto text = pathutils::ReadFile(file_).value_or("");
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(readJSON(file_)["databaseUrl"], "postgresql://db.abc.supabase.co:5432/postgres");

  // A key left in the query is refused and nothing is written.
  const std::string before = pathutils::ReadFile(file_).value_or("");
  for (const char* url : {"postgres://db.example.com/app?password=hunter2", "https://x.example.com/?apikey=abc",
                          "postgres://db/app?sslkey=sb_secret_abcdef"}) {
    auto refused = UpdateSiteManifest(project_, "", url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().Text().find("hunter2"), std::string::npos);
  }
  EXPECT_EQ(pathutils::ReadFile(file_).value_or(""), before);

  // A manifest edited by hand with a password does not show it.
  SiteManifest m;
  m.databaseUrl = "postgres://u:pw@db.example.com/app";
  EXPECT_EQ(SiteManifestJSON(m)["databaseUrl"], "postgres://db.example.com/app");
  m.databaseUrl = "https://db.example.com/app?password=hunter2";
  EXPECT_EQ(SiteManifestJSON(m)["databaseUrl"].get<std::string>().find("hunter2"), std::string::npos);
}

TEST_F(Manifest, SupabaseUpdates) {
  ASSERT_TRUE(WriteSiteManifest(project_, ""));
  auto first = UpdateSiteManifest(project_, " https://abcref.supabase.co/ ", "");
  ASSERT_TRUE(first) << first.error().Text();
  auto file = readJSON(file_);
  const auto& sb = file["integrations"]["supabase"];
  EXPECT_EQ(sb["projectUrl"], "https://abcref.supabase.co");
  EXPECT_EQ(sb["projectRef"], "abcref");
  EXPECT_EQ(sb["connectedAt"], sb["updatedAt"]);
  EXPECT_EQ(file["databaseUrl"], "https://abcref.supabase.co");
  ASSERT_TRUE(first->value.integrations && first->value.integrations->supabase);
  EXPECT_EQ(first->value.integrations->supabase->projectRef, "abcref");

  // A later update keeps connectedAt and the database address it set.
  auto edited = file;
  edited["integrations"]["supabase"]["connectedAt"] = "2020-01-01T00:00:00Z";
  edited["integrations"]["supabase"]["updatedAt"] = "2020-01-01T00:00:00Z";
  WriteTestFile(file_, edited.dump());
  ASSERT_TRUE(UpdateSiteManifest(project_, "https://other.supabase.co:8443", ""));
  file = readJSON(file_);
  EXPECT_EQ(file["integrations"]["supabase"]["connectedAt"], "2020-01-01T00:00:00Z");
  EXPECT_NE(file["integrations"]["supabase"]["updatedAt"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(file["integrations"]["supabase"]["projectUrl"], "https://other.supabase.co");
  EXPECT_EQ(file["databaseUrl"], "https://abcref.supabase.co");

  // A database address in the same call wins over the project address.
  ASSERT_TRUE(WriteSiteManifest(project_, ""));
  ASSERT_TRUE(UpdateSiteManifest(project_, "https://abcref.supabase.co", "postgres://db.example.com/app"));
  EXPECT_EQ(readJSON(file_)["databaseUrl"], "postgres://db.example.com/app");
}

TEST_F(Manifest, RefusedUpdatesLeaveTheFileAlone) {
  auto missing = UpdateSiteManifest(project_, "https://abc.supabase.co", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            ".tarvo-site.json not found under cwd; manifest:update only updates existing site manifests");
  EXPECT_FALSE(fs::exists(file_));

  ASSERT_TRUE(WriteSiteManifest(project_, ""));
  const std::string before = pathutils::ReadFile(file_).value_or("");
  auto none = UpdateSiteManifest(project_, "", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "manifest:update requires --supabase-url <project-url> or --database-url <url>");
  auto bad = UpdateSiteManifest(project_, "http://abc.supabase.co", "postgres://db.example.com/app");
  ASSERT_FALSE(bad);
  EXPECT_EQ(pathutils::ReadFile(file_).value_or(""), before);

  WriteTestFile(file_, "[1]");
  auto notObject = UpdateSiteManifest(project_, "", "postgres://db/app");
  ASSERT_FALSE(notObject);
  EXPECT_TRUE(notObject.error().Text().starts_with("manifest is not valid JSON: ")) << notObject.error().Text();
}

TEST(SupabaseURL, Normalisation) {
  const std::string forbidden =
      "manifest:update only accepts the public Supabase project URL, not keys, tokens, passwords, or connection "
      "strings";
  const std::string notPublic =
      "Supabase project URL must be a public https://<project-ref>.supabase.co URL without credentials, path, "
      "query, or fragment";
  const std::string oneRef = "Supabase project URL must include exactly one project ref before .supabase.co";
  struct Case {
    const char* input;
    std::string want;  // error text; empty for success
    const char* url = "";
    const char* ref = "";
  };
  const Case cases[] = {
      {"https://abc.supabase.co", "", "https://abc.supabase.co", "abc"},
      {"HTTPS://abc.supabase.co:443/", "", "https://abc.supabase.co", "abc"},
      {"https://abc.supabase.co/?x=SERVICE_ROLE", forbidden},
      {"https://abc.supabase.co?APIKEY=1", forbidden},
      {"postgresql://u@abc.supabase.co", forbidden},
      {"sb_secret_abcdefghijkl", forbidden},
      {"http://abc.supabase.co", notPublic},
      {"https://abc.supabase.co/rest/v1", notPublic},
      {"https://abc.supabase.co?x=1", notPublic},
      {"https://abc.supabase.co#top", notPublic},
      {"https://user:pw@abc.supabase.co", notPublic},
      {"https://abc.example.com", notPublic},
      {"https://abc.SUPABASE.CO", notPublic},
      {"https://supabase.co", notPublic},
      {"https://.supabase.co", oneRef},
      {"https://a.b.supabase.co", oneRef},
      {"https://ab c.supabase.co", "Supabase project URL must be a valid https://<project-ref>.supabase.co URL"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeSupabaseProjectURL(c.input);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.input << ": " << got.error().Text();
      EXPECT_EQ(got->projectUrl, c.url) << c.input;
      EXPECT_EQ(got->projectRef, c.ref) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().Text(), c.want) << c.input;
    }
  }
}

}  // namespace
}  // namespace sellbox::sitebuilder
