#include "config/config.hpp"

#include "strutil/scoped_temp_dir.hpp"
#include "strutil/strutil.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace sellbox::config {
namespace {

namespace fs = std::filesystem;

using Env = std::map<std::string, std::string>;

EnvLookup lookupOf(Env env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

class TempDir : public ::testing::Test {
 protected:
  std::string write(const std::string& rel, const std::string& content) {
    fs::path path = root_ / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    return path.string();
  }
  strutil::ScopedTempDir dir_{"sellbox-config"};
  fs::path root_ = dir_.path();
};

using BackendResolverTest = TempDir;

TEST_F(BackendResolverTest, Precedence) {
  const std::string kinds = "(valid: kestrel-gateway, remote-registry)";
  struct Case {
    std::string flag;
    Env env;
    std::optional<std::string> prefs;  // content of preferences.json; nullopt = no file
    std::string kind, source, reason;  // expected choice, or:
    std::string error;                 // expected error ("<path>" stands for the file)
  };
  const Case cases[] = {
      {" remote-registry ", {{"SELLBOX_BACKEND", "bogus"}}, "{\"backend\":\"bogus\"}", "remote-registry", "flag",
       "set via --backend flag", ""},
      {"Remote-Registry", {{"SELLBOX_BACKEND", "remote-registry"}}, std::nullopt, "", "", "",
       "invalid --backend value \"Remote-Registry\" " + kinds},
      {"", {{"SELLBOX_BACKEND", " remote-registry"}}, "{\"backend\":\"bogus\"}", "remote-registry", "env",
       "set via SELLBOX_BACKEND env var", ""},
      {"", {{"SELLBOX_BACKEND", "kestrel"}}, std::nullopt, "", "", "", "invalid SELLBOX_BACKEND=\"kestrel\" " + kinds},
      {"  ", {{"SELLBOX_BACKEND", " \t"}}, "{\"backend\":\" remote-registry \",\"other\":1}", "remote-registry",
       "preferences", "set in <path>", ""},
      {"", {}, "{\"backend\":\"x\"}", "", "", "", "invalid backend \"x\" in <path> " + kinds},
      {"", {}, "{\"backend\":5}", "", "", "", "parse <path>: cannot unmarshal number into field \"backend\" of type string"},
      {"", {}, "[1]", "", "", "", "parse <path>: cannot unmarshal array into an object"},
      {"", {}, "not json", "", "", "", "parse <path>: invalid character 'o' in literal null (expecting 'u')"},
      {"", {}, "{}", "kestrel-gateway", "default", "default (PR2 strong-binding policy)", ""},
      {"", {}, "{\"backend\":\"  \"}", "kestrel-gateway", "default", "default (PR2 strong-binding policy)", ""},
      {"", {}, "", "kestrel-gateway", "default", "default (PR2 strong-binding policy)", ""},
      {"", {}, std::nullopt, "kestrel-gateway", "default", "default (PR2 strong-binding policy)", ""},
  };
  std::string path = (root_ / "preferences.json").string();
  auto expand = [&](std::string text) {
    if (auto at = text.find("<path>"); at != std::string::npos) text.replace(at, 6, path);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag + " | " + c.prefs.value_or("<none>"));
    fs::remove(path);
    if (c.prefs) write("preferences.json", *c.prefs);
    BackendResolver resolver{c.flag, lookupOf(c.env), root_.string()};
    auto got = resolver.Resolve();
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), expand(c.error));
      // A damaged preferences file is the user's to mend: named as a bad input file.
      const bool file = c.error.starts_with("parse ");
      EXPECT_EQ(got.error().IsStructured(), file);
      if (file) {
        EXPECT_EQ(got.error().Find()->Reason, "invalid_input_file");
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Kind, c.kind);
    EXPECT_EQ(got->Source, c.source);
    EXPECT_EQ(got->Reason, expand(c.reason));
    EXPECT_EQ(got->Path, c.source == "preferences" ? path : "");
  }
}

TEST_F(BackendResolverTest, UnreadablePreferencesAndNoSources) {
  fs::create_directories(root_ / "preferences.json");  // a directory cannot be read as a file
  auto got = BackendResolver{"", nullptr, root_.string()}.Resolve();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("read " + (root_ / "preferences.json").string() + ": ", 0), 0u)
      << got.error().Text();

  auto fallback = BackendResolver{}.Resolve();
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->Source, "default");
}

TEST(RuntimeConfigValidate, AddressRules) {
  struct Case {
    std::string url;
    std::string error;  // "" = valid
    std::vector<std::string> domains;
  };
  const Case cases[] = {
      {" https://Registry.Example.COM:8443/mcp ", "", {"registry.example.com"}},
      {"http://127.0.0.1:8080/x", "", {"127.0.0.1"}},
      {"http://LOCALHOST", "", {"localhost"}},
      {"http://[::1]:9/", "", {"::1"}},
      {"HTTPS://h.example", "", {"h.example"}},
      {"http://example.com", "non-loopback registry_url must use https: http://example.com", {"example.com"}},
      {"http://127.0.0.2", "non-loopback registry_url must use https: http://127.0.0.2", {"127.0.0.2"}},
      {"   ", "registry_url is empty", {}},
      {"ftp://h.example", "unsupported registry_url scheme \"ftp\"", {"h.example"}},
      {"h.example/mcp", "registry_url must be an absolute URL: h.example/mcp", {}},
      {"localhost:8080", "registry_url must be an absolute URL: localhost:8080", {}},
      {"https:///path", "registry_url must be an absolute URL: https:///path", {}},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host", {}},
      {"https://h:80x", "parse \"https://h:80x\": invalid port \":80x\" after host", {}},
      {"://h", "parse \"://h\": missing protocol scheme", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(mergeTrustedDomains(c.url), c.domains);
    // Through the environment source: the error has no path.
    auto got = RuntimeLoader{lookupOf({{"SELLBOX_MCP_URL", c.url}}), nullptr, ""}.Load();
    RuntimeConfig direct{c.url, {}, "env", "/etc/x.json"};
    auto validated = direct.Validate();
    if (c.error == "registry_url is empty") {
      ASSERT_TRUE(got);  // a blank variable is no source
      EXPECT_EQ(got->Source, "built_in");
      ASSERT_FALSE(validated);
      EXPECT_EQ(validated.error().Text(), "registry_url_invalid (/etc/x.json): registry_url is empty");
      continue;
    }
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Source, "env");
      EXPECT_EQ(got->RegistryURL, strutil::Trim(c.url));
      EXPECT_EQ(got->TrustedDomains, c.domains);
      EXPECT_TRUE(validated);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "registry_url_invalid: " + c.error);
    const Error* record = errors::As<Error>(got.error());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Kind, "registry_url_invalid");
    EXPECT_EQ(record->Path, "");
    ASSERT_FALSE(validated);
    EXPECT_EQ(errors::As<Error>(validated.error())->Path, "/etc/x.json");
  }
}

using RuntimeLoaderTest = TempDir;

TEST_F(RuntimeLoaderTest, SourcesInOrder) {
  const std::string builtin = "https://builtin.example/mcp";
  write("pkg/package.json", "{}");
  std::string packaged = (root_ / "pkg/vendor/sellbox").string();
  write("pkg/vendor/sellbox", "");
  write("other/Vendor/sellbox", "");
  write("other/package.json", "{}");
  write("app/bin/sellbox-runtime.json", "{\"registry_url\":\" https://Beside.example \"}");
  write("app/sellbox-runtime.json", "not json");
  write("up/sellbox-runtime.json", "{\"registry_url\":\"https://parent.example\"}");
  write("broken/bin/sellbox-runtime.json", "{\"registry_url\":");
  write("empty/bin/sellbox-runtime.json", "{}");
  std::string named = write("named.json", "{\"registry_url\":\"http://localhost:9000\"}");
  auto at = [&](const std::string& rel) { return (root_ / rel).string(); };

  struct Case {
    std::string name;
    std::string exe;  // "" = executable unknown
    Env env;
    std::string builtin;
    std::string url, source, path;  // expected, or:
    std::string error;              // "<root>" stands for the temp dir
  };
  const Case cases[] = {
      {"packaged ignores env", packaged, {{"SELLBOX_MCP_URL", "https://env.example"}}, builtin, builtin,
       "packaged_binary", "", ""},
      {"packaged with empty built-in", packaged, {}, "", "", "packaged_binary", "", ""},
      {"Vendor does not count", at("other/Vendor/sellbox"), {{"SELLBOX_MCP_URL", "https://env.example"}}, builtin,
       "https://env.example", "env", "", ""},
      {"env before named file", "", {{"SELLBOX_MCP_URL", "https://env.example"}, {"SELLBOX_RUNTIME_CONFIG", named}},
       builtin, "https://env.example", "env", "", ""},
      {"named file", at("app/bin/sellbox"), {{"SELLBOX_MCP_URL", " "}, {"SELLBOX_RUNTIME_CONFIG", " " + named}},
       builtin, "http://localhost:9000", "env_runtime_config", named, ""},
      {"named file missing", "", {{"SELLBOX_RUNTIME_CONFIG", at("nope.json")}}, builtin, "", "", "",
       "runtime_config_read_failed (<root>/nope.json): open <root>/nope.json: No such file or directory"},
      {"beside wins over parent", at("app/bin/sellbox"), {}, builtin, "https://Beside.example",
       "adjacent_runtime_config", at("app/bin/sellbox-runtime.json"), ""},
      {"parent directory", at("up/bin/sellbox"), {}, builtin, "https://parent.example", "adjacent_runtime_config",
       at("up/sellbox-runtime.json"), ""},
      {"broken file hides built-in", at("broken/bin/sellbox"), {}, builtin, "", "", "",
       "runtime_config_parse_failed (<root>/broken/bin/sellbox-runtime.json): unexpected end of JSON input"},
      {"file without address", at("empty/bin/sellbox"), {}, builtin, "", "", "",
       "registry_url_invalid (<root>/empty/bin/sellbox-runtime.json): registry_url is empty"},
      {"built-in", at("none/bin/sellbox"), {}, builtin, builtin, "built_in", "", ""},
      {"nothing at all", "", {}, "", "", "built_in", "", ""},
      {"invalid built-in", "", {}, "http://builtin.example", "", "", "",
       "registry_url_invalid: non-loopback registry_url must use https: http://builtin.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeLoader loader{lookupOf(c.env), nullptr, c.builtin};
    if (!c.exe.empty()) {
      loader.Executable = [exe = c.exe]() -> std::expected<std::string, errors::Error> { return " " + exe + " "; };
    }
    auto got = loader.Load();
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      std::string want = c.error;
      for (auto pos = want.find("<root>"); pos != std::string::npos; pos = want.find("<root>")) {
        want.replace(pos, 6, root_.string());
      }
      EXPECT_EQ(got.error().Text(), want);
      EXPECT_NE(errors::As<Error>(got.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->RegistryURL, c.url);
    EXPECT_EQ(got->Source, c.source);
    EXPECT_EQ(got->Path, c.path);
    EXPECT_EQ(got->TrustedDomains, mergeTrustedDomains(c.url));
  }
}

TEST_F(RuntimeLoaderTest, FailingExecutableLookupAndPackagedLayout) {
  RuntimeLoader loader{nullptr, [] { return std::expected<std::string, errors::Error>(std::unexpected(errors::New("x"))); },
                       ""};
  auto got = loader.Load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Source, "built_in");

  write("a/package.json", "{}");
  EXPECT_TRUE(IsPackagedBinary((root_ / "a/vendor/sellbox").string()));
  EXPECT_FALSE(IsPackagedBinary((root_ / "b/vendor/sellbox").string()));
  EXPECT_FALSE(IsPackagedBinary("  "));
}

}  // namespace
}  // namespace sellbox::config
