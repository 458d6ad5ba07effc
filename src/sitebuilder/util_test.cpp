#include "sitebuilder/util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "transport/loopback_http_server.hpp"

namespace sellbox::sitebuilder {
namespace {

namespace fs = std::filesystem;
using strutil::ScopedEnv;
using strutil::ScopedTempDir;
using strutil::WriteTestFile;

TEST(Settings, ListsFromTheEnvironment) {
  {
    ScopedEnv ports("TARVO_SITE_BUILDER_RESERVED_PORTS", nullptr);
    ScopedEnv words("TARVO_SITE_BUILDER_HOST_PROCESS_KEYWORDS", nullptr);
    EXPECT_EQ(ReservedHostPorts(), std::vector<int>{5173});
    EXPECT_EQ(HostProcessKeywords(), (std::vector<std::string>{"tarvo", "electron-vite", "kestrel/desktop",
                                                               "DezazAzuz", "Code Helper", "Code.app"}));
  }
  {
    ScopedEnv ports("TARVO_SITE_BUILDER_RESERVED_PORTS", "");
    ScopedEnv words("TARVO_SITE_BUILDER_HOST_PROCESS_KEYWORDS", "");
    EXPECT_TRUE(ReservedHostPorts().empty());
    EXPECT_TRUE(HostProcessKeywords().empty());
  }
  ScopedEnv ports("TARVO_SITE_BUILDER_RESERVED_PORTS", "3000, x , -4,5173, 0,99999999999");
  ScopedEnv words("TARVO_SITE_BUILDER_HOST_PROCESS_KEYWORDS", "  vite-host , ,my app ");
  EXPECT_EQ(ReservedHostPorts(), (std::vector<int>{3000, 5173}));
  EXPECT_EQ(HostProcessKeywords(), (std::vector<std::string>{"vite-host", "my app"}));
}

TEST(Settings, RegistryTmpRootAndWorkspaceFallBackInOrder) {
  ScopedEnv reg("TARVO_SITE_BUILDER_REGISTRY", "");
  ScopedEnv npm("npm_config_registry", nullptr);
  ScopedEnv tmp("TARVO_SITE_BUILDER_TMP", "");
  ScopedEnv tmpdir("TMPDIR", "/var/tmp");
  ScopedEnv w1("TARVO_WORKSPACE_DIR", "");
  ScopedEnv w2("TARVO_SITE_BUILDER_WORKSPACE", nullptr);
  ScopedEnv w3("WORKSPACE_DIR", nullptr);
  EXPECT_EQ(NpmRegistry(), kBuiltinNpmRegistry);
  {
    // The caches are the user's own, never a fixed name in the shared
    // temporary directory.
    ScopedEnv home("HOME", "/home/someone");
    ScopedEnv xdg("XDG_CACHE_HOME", nullptr);
    EXPECT_EQ(RuntimeTmpRoot(), "/home/someone/.cache/tarvo-site-builder");
    ScopedEnv xdg2("XDG_CACHE_HOME", "/xdg/cache");
    EXPECT_EQ(RuntimeTmpRoot(), "/xdg/cache/tarvo-site-builder");
  }
  EXPECT_FALSE(ResolveWorkspaceRoot().has_value());
  {
    ScopedEnv npm2("npm_config_registry", "https://npm.example/");
    ScopedEnv w("WORKSPACE_DIR", "rel/ws");
    EXPECT_EQ(NpmRegistry(), "https://npm.example/");
    const auto root = ResolveWorkspaceRoot();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->envName, "WORKSPACE_DIR");
    EXPECT_EQ(root->path, (fs::current_path() / "rel/ws").string());
  }
  ScopedEnv reg2("TARVO_SITE_BUILDER_REGISTRY", "https://mine.example/");
  ScopedEnv npm2("npm_config_registry", "https://npm.example/");
  ScopedEnv ws("TARVO_SITE_BUILDER_WORKSPACE", "/ws/b");
  ScopedEnv wsc("WORKSPACE_DIR", "/ws/c");
  EXPECT_EQ(NpmRegistry(), "https://mine.example/");
  EXPECT_EQ(ResolveWorkspaceRoot()->envName, "TARVO_SITE_BUILDER_WORKSPACE");
}

TEST(Lookup, TemplatesAndFeaturesUnderThePluginRoot) {
  ScopedTempDir dir{"sitebuilder-plugin"};
  fs::create_directories(dir.path() / "plugin/templates/base");
  fs::create_directories(dir.path() / "plugin/templates/features/auth");
  for (const auto& root : {dir.path() / "plugin", dir.path() / "plugin/templates"}) {
    ScopedEnv env("TARVO_SITE_BUILDER_PLUGIN_ROOT", root.c_str());
    const auto t = FindTemplateSource("base");
    EXPECT_EQ(t.dir, (dir.path() / "plugin/templates/base").string());
    ASSERT_FALSE(t.tried.empty());
    EXPECT_EQ(t.tried.front(), t.dir);
    EXPECT_EQ(FindFeatureSource("auth").dir, (dir.path() / "plugin/templates/features/auth").string());
    const auto missing = FindFeatureSource("nope");
    EXPECT_EQ(missing.dir, "");
    EXPECT_EQ(missing.tried.size(), PluginRootCandidates().size());
  }
  ScopedEnv env("TARVO_SITE_BUILDER_PLUGIN_ROOT", (dir.path() / "plugin").c_str());
  fs::create_directories(dir.path() / "own/base");
  EXPECT_EQ(FindTemplateSourceWithOverride("base", (dir.path() / "own").string()).dir,
            (dir.path() / "own/base").string());
  const auto fallback = FindTemplateSourceWithOverride("base", (dir.path() / "empty").string());
  EXPECT_EQ(fallback.dir, (dir.path() / "plugin/templates/base").string());
  EXPECT_EQ(fallback.tried.front(), (dir.path() / "empty/base").string());
  EXPECT_EQ(fallback.tried[1], fallback.dir);
}

TEST(Paths, InsideAndHash) {
  struct Case {
    const char* path;
    const char* root;
    bool inside;
  } cases[] = {
      {"/a/b", "/a/b", true},      {"/a/b/c", "/a/b", true},     {"/a/b/", "/a/b", true},
      {"/a/bc", "/a/b", false},    {"/a/b/../c", "/a/b", false}, {"/a", "/a/b", false},
      {"x/y", "x", true},          {"x", "/x", false},           {"/a/b/..c", "/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPathInside(c.path, c.root), c.inside) << c.path << " in " << c.root;
  const std::string hash = StablePathHash("some/dir");
  EXPECT_EQ(hash.size(), 16u);
  EXPECT_EQ(hash, StablePathHash((fs::current_path() / "some/dir").string()));
  EXPECT_NE(hash, StablePathHash("some/other"));
  const std::string cwd = fs::current_path().string();
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"/a/./b/../c/", "/a/c"}, {"/", "/"}, {"some/dir/", cwd + "/some/dir"}, {".", cwd}}) {
    EXPECT_EQ(AbsolutePath(in), want) << in;
  }
}

TEST(Ports, SkipsTakenAndReservedPorts) {
  int held = 0;
  auto server = transport::ListenLoopbackHTTP({.host = "127.0.0.1", .port = "0"},
                                              [](const transport::LoopbackHTTPRequest&) {
                                                return transport::LoopbackHTTPResponse{};
                                              });
  ASSERT_TRUE(server);
  held = (*server)->Port();
  EXPECT_FALSE(CanListen(held));
  const std::string reserved = std::to_string(held + 1);
  ScopedEnv env("TARVO_SITE_BUILDER_RESERVED_PORTS", reserved.c_str());
  const auto port = FindAvailablePort(held);
  ASSERT_TRUE(port);
  EXPECT_GT(*port, held + 1);
  {
    ScopedEnv def("TARVO_SITE_BUILDER_RESERVED_PORTS", nullptr);
    const auto first = FindAvailablePort(0);
    ASSERT_TRUE(first);
    EXPECT_NE(*first, 5173);
  }
}

TEST(WaitForHTTP, ReadyBelow500AndGivesUpAtTheDeadline) {
  std::atomic<int> calls{0};
  std::atomic<int> failFirst{2};
  auto server = transport::ListenLoopbackHTTP({.host = "127.0.0.1", .port = "0"},
                                              [&](const transport::LoopbackHTTPRequest& req) {
                                                ++calls;
                                                transport::LoopbackHTTPResponse r;
                                                if (req.path == "/down" || calls <= failFirst) {
                                                  r.status = 503;
                                                } else {
                                                  r.status = 404;
                                                }
                                                return r;
                                              });
  ASSERT_TRUE(server);
  std::thread serving([&] { (void)(*server)->Serve(); });
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->Port());
  EXPECT_TRUE(WaitForHTTP(base + "/up", std::chrono::seconds(5)));
  EXPECT_EQ(calls.load(), 3);  // two 503 answers waited through, then the 404
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitForHTTP(base + "/down", std::chrono::milliseconds(900)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(800));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  (void)(*server)->Shutdown(std::chrono::seconds(1));
  serving.join();
}

TEST(Files, ListCopyAndWriteJSON) {
  ScopedTempDir dir{"sitebuilder-files"};
  WriteTestFile(dir.path() / "src/b.txt", "b");
  WriteTestFile(dir.path() / "src/a/z.txt", "z");
  WriteTestFile(dir.path() / "src/c/.keep", "");
  fs::create_symlink("b.txt", dir.path() / "src/link");
  const auto files = ListFiles((dir.path() / "src").string());
  ASSERT_TRUE(files);
  const std::string s = (dir.path() / "src").string();
  EXPECT_EQ(*files, (std::vector<std::string>{s + "/a/z.txt", s + "/b.txt", s + "/c/.keep", s + "/link"}));
  EXPECT_TRUE(ListFiles((dir.path() / "missing").string())->empty());

  const auto copied = CopyDirectory(s, (dir.path() / "out/copy").string());
  EXPECT_FALSE(copied.error.has_value());
  EXPECT_EQ(copied.files, 4);
  EXPECT_EQ(strutil::ReadTestFile(dir.path() / "out/copy/link"), "b");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "out/copy/link"));
  EXPECT_TRUE(IsDirectory((dir.path() / "out/copy/c").string()));
  const auto failed = CopyDirectory((dir.path() / "missing").string(), (dir.path() / "out/none").string());
  EXPECT_TRUE(failed.error.has_value());

  const auto path = (dir.path() / "p.json").string();
  nlohmann::ordered_json v = {{"z", 1}, {"a", {{"y", "<b>&"}, {"x", nullptr}}}};
  ASSERT_TRUE(WriteJSON(path, v));
  EXPECT_EQ(strutil::ReadTestFile(path),
            "{\n  \"a\": {\n    \"x\": null,\n    \"y\": \"\\u003cb\\u003e\\u0026\"\n  },\n  \"z\": 1\n}\n");
  ASSERT_TRUE(WriteJSON(path, v, JSONMembers::Stored));
  EXPECT_EQ(strutil::ReadTestFile(path).substr(0, 9), "{\n  \"z\": ");
  EXPECT_FALSE(WriteJSON((dir.path() / "no/such/dir/p.json").string(), v));
}

}  // namespace
}  // namespace sellbox::sitebuilder
