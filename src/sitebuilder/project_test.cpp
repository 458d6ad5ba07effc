/*
 * Checks the inspection, the add check and the package manager command lines against real
 * temporary directories. The fixture gives each test its own directory, and the table tests make a
 * new one per case, so a file left by one case cannot decide the next. Command lines are compared
 * as values; no package manager is run.
 */
#include "sitebuilder/project.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "sitebuilder/runner.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::sitebuilder {
namespace {

namespace fs = std::filesystem;
using strutil::ScopedTempDir;
using strutil::WriteTestFile;

// GoogleTest builds a new fixture object for each test, so dir_ is not shared between them.
class Project : public ::testing::Test {
 protected:
  ScopedTempDir dir_{"sitebuilder-project"};
  void write(const std::string& rel, std::string_view text = "") { WriteTestFile(dir_.path() / rel, text); }
  ProjectInfo inspect() { return InspectProject(dir_.str()); }
};

TEST_F(Project, EmptyDirectory) {
  const auto info = inspect();
  // Comparing the dumped text pins the key order as well as the values, and shows that
  // packageJsonError is left out when there is no error.
  EXPECT_EQ(ProjectInfoJSON(info).dump(),
            nlohmann::ordered_json({{"cwd", dir_.str()},
                                    {"hasPackageJson", false},
                                    {"packageJsonValid", true},
                                    {"packageManager", "npm"},
                                    {"hasReact", false},
                                    {"hasVite", false},
                                    {"isReactVite", false},
                                    {"hasApiRoutes", false},
                                    {"hasSupabase", false},
                                    {"hasEnvExample", false}})
                .dump());
  EXPECT_FALSE(ValidateAddProject(dir_.str(), true).second.has_value());
  const auto refused = ValidateAddProject(dir_.str(), false);
  ASSERT_TRUE(refused.second);
  EXPECT_EQ(refused.second->Text(), "add requires an existing React/Vite project with package.json");
  // A directory that does not exist reads as one without package.json.
  EXPECT_FALSE(InspectProject((dir_.path() / "missing").string()).hasPackageJson);
}

TEST_F(Project, InvalidPackageJson) {
  // "[]" and "\"x\"" are well-formed JSON but not objects, and "{" is cut short; all must end in
  // the same flags.
  for (const char* text : {"[]", "{", "\"x\""}) {
    write("package.json", text);
    const auto info = inspect();
    EXPECT_TRUE(info.hasPackageJson) << text;
    EXPECT_FALSE(info.packageJsonValid) << text;
    EXPECT_FALSE(info.packageJsonError.empty()) << text;
    // Were the key left out, operator[] would add a null here, which does not equal the non-empty
    // text checked above.
    EXPECT_EQ(ProjectInfoJSON(info)["packageJsonError"], info.packageJsonError);
    const auto refused = ValidateAddProject(dir_.str(), false);
    ASSERT_TRUE(refused.second);
    EXPECT_EQ(refused.second->Text(), "package.json is not valid JSON: " + info.packageJsonError);
  }
}

TEST_F(Project, ReactViteRule) {
  // configFile is the one extra file to create, or null for none; the three flags are the expected
  // hasReact, hasVite and isReactVite. The second row fails on its numeric build script, the
  // fourth on a config name that is not looked for. In the last, the dependencies array and the
  // numeric vite version are ignored, so only react is found.
  struct Case {
    const char* pkg;
    const char* configFile;
    bool react, vite, reactVite;
  } cases[] = {
      {R"({"dependencies":{"react":"18"},"devDependencies":{"vite":"5"},"scripts":{"dev":"vite"}})", nullptr, true,
       true, true},
      {R"({"dependencies":{"react":"18","vite":"5"},"scripts":{"build":1}})", nullptr, true, true, false},
      {R"({"dependencies":{"react":"18","vite":"5"}})", "vite.config.ts", true, true, true},
      {R"({"dependencies":{"react":"18","vite":"5"}})", "vite.config.cjs", true, true, false},
      // The empty entry of devDependencies replaces the version.
      {R"({"dependencies":{"react":"18","vite":"5"},"devDependencies":{"react":""},"scripts":{"dev":""}})", nullptr,
       false, true, false},
      {R"({"dependencies":["react"],"devDependencies":{"vite":5,"react":"18"},"scripts":{"dev":"x"}})", nullptr,
       true, false, false},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir{"sitebuilder-rv"};
    WriteTestFile(dir.path() / "package.json", c.pkg);
    if (c.configFile) WriteTestFile(dir.path() / c.configFile, "");
    const auto info = InspectProject(dir.str());
    EXPECT_EQ(info.hasReact, c.react) << c.pkg;
    EXPECT_EQ(info.hasVite, c.vite) << c.pkg;
    EXPECT_EQ(info.isReactVite, c.reactVite) << c.pkg << " " << (c.configFile ? c.configFile : "");
    const auto check = ValidateAddProject(dir.str(), false);
    // Each row has a valid package.json, so a refusal can come only from isReactVite being false.
    EXPECT_EQ(check.second.has_value(), !c.reactVite);
    if (check.second) {
      // The prefix tells this refusal from the one for a missing package.json, which begins "add
      // requires an existing".
      EXPECT_TRUE(check.second->Text().starts_with("add requires a React/Vite project ("));
    }
  }
}

TEST_F(Project, FlagsOfTheTree) {
  fs::create_directories(dir_.path() / "api");
  // The name alone is not enough for hasSupabase: it must be a directory.
  write("supabase", "a file, not a directory");
  // The reverse case: hasEnvExample asks only whether the path exists, so a directory satisfies
  // it.
  fs::create_directories(dir_.path() / ".env.example");
  const auto info = inspect();
  EXPECT_TRUE(info.hasApiRoutes);
  EXPECT_FALSE(info.hasSupabase);
  EXPECT_TRUE(info.hasEnvExample);
}

TEST(PackageManagers, LockFilesDecideAndCommandLines) {
  struct Case {
    // Rows with two locks fix the priority: yarn.lock beats bun.lock, and pnpm-lock.yaml beats
    // yarn.lock.
    std::vector<const char*> locks;
    const char* want;
  } cases[] = {
      {{}, "npm"},
      {{"bun.lock"}, "bun"},
      {{"bun.lockb"}, "bun"},
      {{"yarn.lock", "bun.lock"}, "yarn"},
      {{"pnpm-lock.yaml", "yarn.lock"}, "pnpm"},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir{"sitebuilder-pm"};
    // The packageManager field must have no influence: it names yarn in every case, yet the row
    // without a lock file still expects npm.
    WriteTestFile(dir.path() / "package.json", R"({"packageManager":"yarn@4"})");
    for (const char* lock : c.locks) WriteTestFile(dir.path() / lock, "");
    EXPECT_EQ(DetectPackageManager(dir.str()).name, c.want);
    EXPECT_EQ(InspectProject(dir.str()).packageManager, c.want);
  }
  using V = std::vector<std::string>;
  // The "--" is there even when no extra arguments follow it.
  EXPECT_EQ(PackageManager{"npm"}.Run("build"), (CommandLine{"npm", V{"run", "build", "--"}}));
  EXPECT_EQ(PackageManager{"npm"}.Run("dev", {"--port", "5174"}),
            (CommandLine{"npm", V{"run", "dev", "--", "--port", "5174"}}));
  // yarn takes the script name directly, with neither "run" nor "--".
  EXPECT_EQ(PackageManager{"yarn"}.Run("dev", {"--host"}), (CommandLine{"yarn", V{"dev", "--host"}}));
  EXPECT_EQ(PackageManager{"pnpm"}.Run("build"), (CommandLine{"pnpm", V{"run", "build"}}));
  EXPECT_EQ(PackageManager{"bun"}.Run("build"), (CommandLine{"bun", V{"run", "build"}}));
  EXPECT_EQ(PackageManager{"pnpm"}.Install("/p"), (CommandLine{"pnpm", V{"install", "--prefer-offline"}}));
  EXPECT_EQ(PackageManager{"yarn"}.Install("/p"), (CommandLine{"yarn", V{"install"}}));
  // Must stay in scope through the last check, which expects the npm cache under this root. The
  // Install comparison calls ProjectNpmCacheDir on its expected side too, so by itself it would
  // not notice a changed location.
  strutil::ScopedEnv tmp("TARVO_SITE_BUILDER_TMP", "/rt");
  EXPECT_EQ(PackageManager{"npm"}.Install("/p"),
            (CommandLine{"npm", V{"install", "--cache", ProjectNpmCacheDir("/p"), "--no-audit", "--no-fund",
                                  "--prefer-offline"}}));
  EXPECT_TRUE(ProjectNpmCacheDir("/p").starts_with("/rt/npm-cache/"));
}

}  // namespace
}  // namespace sellbox::sitebuilder
