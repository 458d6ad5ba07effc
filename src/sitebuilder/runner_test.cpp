/*
 * Runs the child-process helpers against real shells, scripts and scratch directories, and checks
 * both the result structs and what is left on disk. The environment tests steer ProjectCommandEnv
 * through process-wide state, either by swapping environ or by setting variables, so that state
 * must be put back before anything else reads it. The command tests use short sh scripts to
 * produce a failed start, an exit status, an overlong output and a time-out. The package.json
 * tests share a fixture that writes a manifest, calls EnsureRollupWasmOverride, then parses the
 * file again to compare it with the returned report.
 */
#include "sitebuilder/runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "sitebuilder/util.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

// POSIX leaves this declaration to the program. Replacing the pointer allows a list that holds one
// name twice, which setenv cannot build.
extern char** environ;

namespace sellbox::sitebuilder {
namespace {

namespace fs = std::filesystem;
using strutil::ScopedEnv;
using strutil::ScopedTempDir;
using strutil::WriteTestFile;

// Position matters here as well as content. The second npm_config_cache, at index 4 of the input,
// is dropped, so PNPM_HOME moves from index 5 to index 4, while the first one keeps index 1 and
// takes the new value.
TEST(ProjectCommandEnv, OverridesInPlaceAndAppendsTheRest) {
  ScopedTempDir dir{"sitebuilder-env"};
  const std::string project = (dir.path() / "site").string();
  // An inherited environment that names npm's cache twice.
  std::vector<std::string> fake = {"A=1",
                                   "npm_config_cache=/old/one",
                                   "PATH=/custom/bin:/usr/bin",
                                   "B=2",
                                   "npm_config_cache=/old/two",
                                   "PNPM_HOME=/old/pnpm",
                                   "TARVO_SITE_BUILDER_TMP=" + (dir.path() / "rt").string(),
                                   "TARVO_SITE_BUILDER_REGISTRY=https://reg.example/"};
  // Holds pointers into the strings of fake, so fake must stay unchanged and alive while environ
  // points here.
  std::vector<char*> fakeEnv;
  for (auto& e : fake) fakeEnv.push_back(e.data());
  // Readers of environ stop at a null pointer, not at a count.
  fakeEnv.push_back(nullptr);
  char** saved = environ;
  environ = fakeEnv.data();
  const auto made = ProjectCommandEnv(project, {{"PNPM_HOME", "/mine"}, {"EXTRA", "x"}});
  // Restored before the first assertion: ASSERT_TRUE returns from the test on failure and would
  // leave environ pointing at destroyed locals.
  environ = saved;
  ASSERT_TRUE(made) << made.error().Text();
  const auto& env = *made;

  const std::string npmCache = (dir.path() / "rt/npm-cache").string() + "/" + StablePathHash(project);
  // Guards the fixed indexes below, since reading past the end of the vector is undefined.
  ASSERT_GE(env.size(), 6u);
  EXPECT_EQ(env[0], "A=1");
  EXPECT_EQ(env[1], "npm_config_cache=" + npmCache);
  // The inherited PATH is appended whole, without removing duplicates, which is why /usr/bin
  // appears twice.
  EXPECT_EQ(env[2], "PATH=" + project + "/node_modules/.bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:" +
                        "/sbin:/custom/bin:/usr/bin");
  EXPECT_EQ(env[3], "B=2");
  EXPECT_EQ(env[4], "PNPM_HOME=/mine");
  const auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  EXPECT_TRUE(has("EXTRA=x"));
  EXPECT_TRUE(has("npm_config_registry=https://reg.example/"));
  EXPECT_TRUE(has("NPM_CONFIG_CACHE=" + npmCache));
  EXPECT_TRUE(has("npm_config_store_dir=" + (dir.path() / "rt/pnpm-store/global").string()));
  EXPECT_TRUE(has("NO_UPDATE_NOTIFIER=1"));
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("npm_config_cache="); }),
            1);
  EXPECT_TRUE(fs::is_directory(npmCache));
  EXPECT_TRUE(fs::is_directory(dir.path() / "rt/yarn-cache" / StablePathHash(project)));
  EXPECT_TRUE(fs::is_directory(dir.path() / "rt/bun-cache" / StablePathHash(project)));
  // The project's own pnpm home is created even though the extra entry points PNPM_HOME elsewhere.
  EXPECT_TRUE(fs::is_directory(dir.path() / "rt/pnpm-home" / StablePathHash(project)));
}

// A child started for a project never sees the program's secrets, and its
// caches are this user's alone: a link planted at the cache root refuses the
// child instead of pointing installs into someone else's directory.
TEST(ProjectCommandEnv, DropsSecretsAndRefusesALinkedCacheRoot) {
  ScopedTempDir dir{"sitebuilder-env-safe"};
  const std::string project = (dir.path() / "site").string();
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "linked");
  {
    ScopedEnv root("TARVO_SITE_BUILDER_TMP", (dir.path() / "rt").c_str());
    ScopedEnv token("TARVO_GATEWAY_TOKEN", "tok123");
    ScopedEnv ak("ZEL_WEXO_AK", "wexo-key-value-0123456789abcdef0123456789");
    ScopedEnv plain("SELLBOX_PLAIN_SETTING", "kept");
    const auto made = ProjectCommandEnv(project);
    ASSERT_TRUE(made) << made.error().Text();
    for (const auto& e : *made) {
      EXPECT_FALSE(e.starts_with("TARVO_GATEWAY_TOKEN=")) << e;
      EXPECT_FALSE(e.starts_with("ZEL_WEXO_AK=")) << e;
    }
    // The control for the two checks above: an ordinary inherited variable still gets through.
    EXPECT_NE(std::find(made->begin(), made->end(), "SELLBOX_PLAIN_SETTING=kept"), made->end());
    // The mask keeps the nine permission bits, so this demands exactly 0700.
    EXPECT_EQ(fs::status(dir.path() / "rt").permissions() & fs::perms::all, fs::perms::owner_all);
  }
  ScopedEnv root("TARVO_SITE_BUILDER_TMP", (dir.path() / "linked").c_str());
  const auto refused = ProjectCommandEnv(project);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find((dir.path() / "linked").string()), std::string::npos) << refused.error().Text();
  // Nothing was created through the link, so the refusal comes before the cache directories are
  // made.
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  // The program true would exit with 0 if it were started, so status -1 shows that no child ran.
  const auto run = RunProjectCommand(ctx::Context::Background(), project, "true", {}, 5);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.status, -1);
  EXPECT_NE(run.error.find("site builder cache directory"), std::string::npos) << run.error;
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST(RunCommand, Outcomes) {
  ScopedTempDir dir{"sitebuilder-run"};
  const auto ctx = ctx::Context::Background();

  const auto missing = RunCommand(ctx, "sellbox-no-such-program", {"x"}, dir.str(), {}, 5);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.status, -1);
  EXPECT_FALSE(missing.error.empty());
  EXPECT_EQ(missing.command, "sellbox-no-such-program x");

  const auto three = RunCommand(ctx, "sh", {"-c", "pwd; echo oops >&2; exit 3"}, dir.str(), {}, 5);
  EXPECT_FALSE(three.ok);
  EXPECT_EQ(three.status, 3);
  EXPECT_EQ(three.stdoutTail, dir.str() + "\n");
  EXPECT_EQ(three.stderrTail, "oops\n");
  const auto j = CommandResultJSON(three);
  EXPECT_FALSE(j.contains("error"));
  EXPECT_FALSE(j.contains("timedOutAfterSeconds"));
  EXPECT_EQ(j.begin().key(), "ok");

  // 20,000 bytes of output, a secret at the end.
  const auto big = RunCommand(ctx, "sh", {"-c", "head -c 19980 /dev/zero | tr '\\0' a; echo; echo PASSWORD=hunter2"},
                              dir.str(), {"PATH=/usr/bin:/bin"}, 5);
  // Masking lengthens the last line from 17 to 20 bytes. A tail of exactly 12,000 therefore means
  // the cut follows the masking; cutting first would give 12,003.
  EXPECT_TRUE(big.ok);
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(big.stdoutTail.size(), kCommandTailBytes);
  EXPECT_TRUE(big.stdoutTail.ends_with("a\nPASSWORD=[REDACTED]\n"));

  // The given list replaces the environment, so HOME is unset. It has no PATH either, yet sh is
  // found, because the lookup uses this process's PATH.
  const auto env = RunCommand(ctx, "sh", {"-c", "echo \"$ONLY\"; echo \"${HOME:-unset}\""}, dir.str(),
                              {"ONLY=yes"}, 5);
  EXPECT_EQ(env.stdoutTail, "yes\nunset\n");

  const auto start = std::chrono::steady_clock::now();
  const auto slow = RunCommand(ctx, "sh", {"-c", "echo 'npm warn config' >&2; exec sleep 30"}, dir.str(), {}, 1);
  // Ten seconds lies well above the 1-second limit and well below the 30-second sleep, so a slow
  // machine passes but a missed kill does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(slow.ok);
  EXPECT_EQ(slow.status, -1);
  // Status -1 is shared with a program that could not start. An empty error together with
  // timedOutAfterSeconds tells the two apart.
  EXPECT_TRUE(slow.error.empty());
  // The record says it was stopped, so its last output is not taken as the cause.
  EXPECT_EQ(slow.stderrTail, "npm warn config\n");
  EXPECT_EQ(CommandResultJSON(slow)["timedOutAfterSeconds"], 1);
}

TEST(CommandVersion, InstalledOrNot) {
  ScopedTempDir dir{"sitebuilder-version"};
  const auto tool = dir.path() / "tool";
  // Exits with 1 for any other first argument, so success proves that --version was passed. The
  // padding around the number checks trimming.
  WriteTestFile(tool, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '  9.1.0 '; else exit 1; fi\n");
  fs::permissions(tool, fs::perms::owner_all);
  const auto bad = dir.path() / "bad";
  WriteTestFile(bad, "#!/bin/sh\necho out; echo err >&2; exit 2\n");
  fs::permissions(bad, fs::perms::owner_all);
  const auto ctx = ctx::Context::Background();

  const auto ok = CommandVersion(ctx, tool.string());
  EXPECT_TRUE(ok.installed);
  EXPECT_EQ(ok.version, "9.1.0");
  const auto failed = CommandVersion(ctx, bad.string());
  EXPECT_FALSE(failed.installed);
  // On failure the error text is stderr followed by stdout.
  EXPECT_EQ(failed.error, "err\nout\n");
  const auto absent = CommandVersion(ctx, "sellbox-no-such-program");
  EXPECT_FALSE(absent.installed);
  EXPECT_EQ(VersionInfoJSON(absent).dump(), R"({"installed":false})");
}

// No package.json exists until write is called, which the first check of SkipsAndRefusals depends
// on.
class RollupOverride : public ::testing::Test {
 protected:
  ScopedTempDir dir_{"sitebuilder-rollup"};
  std::string pkgPath() const { return (dir_.path() / "package.json").string(); }
  void write(std::string_view text) { WriteTestFile(pkgPath(), text); }
  nlohmann::json file() const { return nlohmann::json::parse(strutil::ReadTestFile(pkgPath())); }
};

TEST_F(RollupOverride, YarnAddsPinAndResolutionsOnce) {
  // A resolutions value that is not an object is replaced by one instead of stopping the change.
  write(R"({"name":"s","devDependencies":{"vite":"^5.0.0"},"resolutions":"bad"})");
  const auto first = EnsureRollupWasmOverride(dir_.str(), "yarn");
  EXPECT_EQ(first, nlohmann::json::parse(R"({"ok":true,"changed":true,"package":"rollup",
                                             "override":"npm:@rollup/wasm-node@4.24.4"})"));
  const auto pkg = file();
  EXPECT_EQ(pkg["devDependencies"]["@rollup/wasm-node"], "4.24.4");
  EXPECT_EQ(pkg["resolutions"]["rollup"], "npm:@rollup/wasm-node@4.24.4");
  EXPECT_EQ(pkg["resolutions"]["**/rollup"], "npm:@rollup/wasm-node@4.24.4");
  EXPECT_EQ(pkg["devDependencies"]["vite"], "^5.0.0");
  const std::string text = strutil::ReadTestFile(pkgPath());
  // The input began with name; the rewritten file has its keys sorted and is indented by two
  // spaces.
  EXPECT_TRUE(text.starts_with("{\n  \"devDependencies\": {"));
  EXPECT_TRUE(text.ends_with("}\n"));

  const auto mtime = fs::last_write_time(pkgPath());
  const auto second = EnsureRollupWasmOverride(dir_.str(), "yarn");
  EXPECT_EQ(second["changed"], false);
  // An unchanged modification time shows that the second call did not rewrite the file with equal
  // content.
  EXPECT_EQ(fs::last_write_time(pkgPath()), mtime);
}

TEST_F(RollupOverride, FormsOfEachManager) {
  write(R"({"dependencies":{"rollup":"4"},"pnpm":{"overrides":{"rollup":1,"other":"x"}}})");
  EXPECT_EQ(EnsureRollupWasmOverride(dir_.str(), "pnpm")["changed"], true);
  auto pkg = file();
  // The non-string rollup entry is replaced, and its neighbour is kept.
  EXPECT_EQ(pkg["pnpm"]["overrides"], nlohmann::json::parse(R"({"rollup":"npm:@rollup/wasm-node@4.24.4","other":"x"})"));
  EXPECT_FALSE(pkg.contains("overrides"));

  write(R"({"devDependencies":{"@rollup/wasm-node":"4.24.4"},"overrides":{"rollup":"npm:@rollup/wasm-node@4.24.4"}})");
  // With bun, npm's top-level overrides form is what counts, so a manifest already holding the pin
  // and that override needs no change.
  EXPECT_EQ(EnsureRollupWasmOverride(dir_.str(), "bun")["changed"], false);
  write(R"({"devDependencies":{"vite":"5"}})");
  EXPECT_EQ(EnsureRollupWasmOverride(dir_.str(), "npm")["changed"], true);
  EXPECT_EQ(file()["overrides"]["rollup"], "npm:@rollup/wasm-node@4.24.4");
}

TEST_F(RollupOverride, SkipsAndRefusals) {
  EXPECT_EQ(EnsureRollupWasmOverride(dir_.str(), "npm"),
            nlohmann::json::parse(R"({"ok":true,"skipped":true,"reason":"package.json not found"})"));
  // An array that contains vite does not count as using it; the name must be a key of a dependency
  // object.
  write(R"({"dependencies":{"react":"18"},"devDependencies":["vite"]})");
  EXPECT_EQ(EnsureRollupWasmOverride(dir_.str(), "npm"),
            nlohmann::json::parse(R"({"ok":true,"skipped":true,"reason":"project does not use Vite/Rollup"})"));
  // The first text does not parse; the second is valid JSON but not an object. Both give the same
  // code.
  for (const char* bad : {"{", "[]"}) {
    write(bad);
    const auto r = EnsureRollupWasmOverride(dir_.str(), "npm");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["code"], "INVALID_PACKAGE_JSON");
    EXPECT_FALSE(r["message"].get<std::string>().empty());
  }
  // Root ignores permission bits, so the write would succeed and the check would fail.
  if (::geteuid() != 0) {
    write(R"({"devDependencies":{"vite":"5"}})");
    // The manifest stays readable, and its own mode is untouched. The failure thus comes from the
    // directory, where no new entry can be created.
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
    const auto r = EnsureRollupWasmOverride(dir_.str(), "npm");
    // Write permission must return before cleanup, since entries cannot be removed from a
    // read-only directory.
    fs::permissions(dir_.path(), fs::perms::owner_all);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["code"], "PACKAGE_JSON_WRITE_FAILED");
  }
}

}  // namespace
}  // namespace sellbox::sitebuilder
