/*
 * Tests the scaffold in three layers: the configuration text made from the template, the files
 * left in a temporary project, and the build command run against a fake npx. CompileBuildTest
 * extends CompileScaffoldTest, adding the fake tool and a package.json to the same temporary
 * project, so neither Node nor a registry is needed. Failures are provoked through the file
 * system, the script or PATH.
 */
#include "sitebuilder/compile_scaffold.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "sitebuilder/test_support.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::sitebuilder {
namespace {

namespace fs = std::filesystem;
using strutil::ReadTestFile;
using strutil::ScopedEnv;
using strutil::ScopedTempDir;
using strutil::WriteTestFile;

// The newline on both sides is part of the search, so a count of 1 means the placeholder fills
// exactly one whole line. The generator depends on this: an empty replacement then leaves a blank
// line and no half statement.
TEST(CompileConfigTest, TemplateKeepsEachPlaceholderAloneOnItsLine) {
  const std::string tmpl(CompileConfigTemplate());
  for (const char* word : {"__REACT_IMPORT__", "__TAILWIND_IMPORT__", "__REACT_PLUGIN__", "__TAILWIND_PLUGIN__"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(testing::CountOf(tmpl, std::string("\n") + word + "\n"), 1);
  }
  EXPECT_NE(tmpl.find("name: 'kestrel-hash-router'"), std::string::npos);
  EXPECT_NE(tmpl.find("name: 'kestrel-inline'"), std::string::npos);
  EXPECT_NE(tmpl.find("about:srcdoc"), std::string::npos);
  // A lower bound on the size notices an embedded text that was cut short or paired with a wrong
  // size constant.
  EXPECT_GT(tmpl.size(), 5000u);
}

TEST(CompileConfigTest, PluginsFollowWhatTheProjectDependsOn) {
  const std::string both = generateCompileConfig(true, true);
  EXPECT_NE(both.find("\nimport react from '@vitejs/plugin-react'\nimport tailwindcss from '@tailwindcss/vite'\n"),
            std::string::npos);
  const auto react = both.find("    react(),\n");
  const auto hash = both.find("    kestrelHashRouter(),\n");
  const auto inl = both.find("    kestrelInline(),\n");
  const auto tailwind = both.find("    tailwindcss(),\n");
  ASSERT_NE(react, std::string::npos);
  ASSERT_NE(tailwind, std::string::npos);
  // Offsets in the text stand for positions in the plugins array. The two middle entries need no
  // ASSERT of their own: npos is the largest size_t, so a missing one fails the comparison in
  // which it stands on the left.
  EXPECT_LT(react, hash);
  EXPECT_LT(hash, inl);
  EXPECT_LT(inl, tailwind);

  const std::string neither = generateCompileConfig(false, false);
  // The first double underscore left in the text has to be the one that starts __DEV__. A
  // placeholder left standing ahead of it would make the two offsets differ.
  EXPECT_EQ(neither.find("__"), neither.find("__DEV__"));
  EXPECT_EQ(neither.find("react()"), std::string::npos);
  EXPECT_EQ(neither.find("@tailwindcss/vite"), std::string::npos);
  // Both import placeholders became empty but kept their newlines, hence two blank lines between
  // the imports; the plugins array below shows the same effect with one blank line at each end.
  EXPECT_NE(neither.find("import { defineConfig } from 'vite'\n\n\nimport {"), std::string::npos);
  EXPECT_NE(neither.find("plugins: [\n\n    kestrelHashRouter(),\n    kestrelInline(),\n\n  ],"), std::string::npos);
}

// GoogleTest constructs a new fixture object for each test, so each one starts with its own
// temporary directory.
class CompileScaffoldTest : public ::testing::Test {
 protected:
  std::string project() const { return dir_.str(); }
  std::string config() const { return ReadTestFile(dir_.path() / ".tarvo" / "vite.compile.config.mjs"); }
  ScopedTempDir dir_{"sitebuilder-compile"};
};

TEST_F(CompileScaffoldTest, DetectsPluginsInEitherDependencyList) {
  struct Case {
    const char* pkg;
    bool react;
    bool tailwind;
  };
  // The third case is the subtle one: an array of names is not a dependency object, so React is
  // not found, while the number 1 as a version still counts for Tailwind. Text that does not parse
  // yields false for both.
  const Case cases[] = {
      {R"({"dependencies":{"@vitejs/plugin-react":"^4"},"devDependencies":{"@tailwindcss/vite":""}})", true, true},
      {R"({"devDependencies":{"@vitejs/plugin-react":"x"}})", true, false},
      {R"({"dependencies":["@vitejs/plugin-react"],"devDependencies":{"@tailwindcss/vite":1}})", false, true},
      {R"({"dependencies":{"react":"19"}})", false, false},
      {"not json", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pkg);
    WriteTestFile(dir_.path() / "package.json", c.pkg);
    const auto found = detectCompilePlugins(project());
    EXPECT_EQ(found.react, c.react);
    EXPECT_EQ(found.tailwind, c.tailwind);
  }
}

TEST_F(CompileScaffoldTest, MakesThePackageAnEsModuleOnce) {
  WriteTestFile(dir_.path() / "package.json", R"({"name":"shop","type":"commonjs","a":{"z":1,"b":2.50}})");
  ASSERT_TRUE(EnsureCompileScaffold(project()).has_value());
  // Keys are sorted at both depths, commonjs is replaced, and 2.50 keeps its trailing zero, so
  // numbers have to pass through decoding and encoding with their original spelling.
  const std::string expected =
      "{\n  \"a\": {\n    \"b\": 2.50,\n    \"z\": 1\n  },\n  \"name\": \"shop\",\n  \"type\": \"module\"\n}";
  EXPECT_EQ(ReadTestFile(dir_.path() / "package.json"), expected);

  // Already a module: the file is not rewritten, whatever its layout.
  const std::string own = "{ \"type\": \"module\", \"name\": \"shop\" }\n";
  WriteTestFile(dir_.path() / "package.json", own);
  ASSERT_TRUE(EnsureCompileScaffold(project()).has_value());
  EXPECT_EQ(ReadTestFile(dir_.path() / "package.json"), own);

  WriteTestFile(dir_.path() / "package.json", "{broken");
  // Called directly rather than through the scaffold, to show that a file that cannot be parsed
  // counts as success and keeps its bytes.
  ASSERT_TRUE(ensureEsmPackageType(project()).has_value());
  EXPECT_EQ(ReadTestFile(dir_.path() / "package.json"), "{broken");
}

TEST_F(CompileScaffoldTest, WritesTheConfigurationWithoutAPackageJson) {
  WriteTestFile(dir_.path() / ".tarvo" / "vite.compile.config.mjs", "stale");
  auto rel = EnsureCompileScaffold(project());
  ASSERT_TRUE(rel.has_value()) << rel.error().Text();
  EXPECT_EQ(*rel, ".tarvo/vite.compile.config.mjs");
  // Without a package.json no plugin can be detected, so the stale text must give way to the
  // variant with neither. The scaffold must not create a package.json on the way either.
  EXPECT_EQ(config(), generateCompileConfig(false, false));
  EXPECT_FALSE(fs::exists(dir_.path() / "package.json"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / ".tarvo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(CompileScaffoldTest, ScaffoldFailuresAreNamed) {
  // Obstacles of the wrong file type are used instead of permission bits, which would not stop a
  // test run as root.
  WriteTestFile(dir_.path() / ".tarvo", "a file in the way");
  auto blocked = EnsureCompileScaffold(project());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Text().starts_with("create .tarvo dir: ")) << blocked.error().Text();

  fs::remove(dir_.path() / ".tarvo");
  // A directory now sits where the configuration file belongs, so creating .tarvo succeeds and the
  // write is the step that fails.
  fs::create_directories(dir_.path() / ".tarvo" / "vite.compile.config.mjs");
  auto unwritable = EnsureCompileScaffold(project());
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_TRUE(unwritable.error().Text().starts_with("write compile config: ")) << unwritable.error().Text();

  // The same obstacle reached through the build adds the outer prefix. The scaffold error returns
  // before any command starts, so this test needs no fake npx.
  auto build = RunCompileBuild(ctx::Context::Background(), project());
  ASSERT_FALSE(build.has_value());
  EXPECT_TRUE(build.error().Text().starts_with("compile scaffold: write compile config: ")) << build.error().Text();
}

// npx stood in for by a script that records its arguments and builds dist
// unless told to fail.
class CompileBuildTest : public CompileScaffoldTest {
 protected:
  // The script's directory goes in front of the inherited PATH, so npx resolves to the script
  // while other commands are still found.
  CompileBuildTest()
      : bin_("sitebuilder-compile-bin"),
        path_("PATH", (bin_.str() + ":" + ::getenv("PATH")).c_str()),
        tmp_("TARVO_SITE_BUILDER_TMP", (dir_.path() / "rt").c_str()) {
    WriteTestFile(bin_.path() / "npx",
                  "#!/bin/sh\n"
                  "echo \"$*\" > args.txt\n"
                  "if [ -f fail ]; then echo \"error during build: boom\" >&2; exit 3; fi\n"
                  "/bin/mkdir -p dist\n");
    // The file must be executable, or looking up npx in PATH would not settle on it.
    fs::permissions(bin_.path() / "npx", fs::perms::owner_all);
    // Only Tailwind is named, which is why the generated configuration is later compared with
    // generateCompileConfig(false, true). The type is already module, so the scaffold leaves this
    // file alone.
    WriteTestFile(dir_.path() / "package.json", R"({"type":"module","devDependencies":{"@tailwindcss/vite":"4"}})");
  }
  // Declaration order matters: bin_ has to exist before path_ is built from it, and destruction in
  // reverse order drops the PATH override before the directory it points to.
  ScopedTempDir bin_;
  ScopedEnv path_;
  ScopedEnv tmp_;
};

TEST_F(CompileBuildTest, RunsViteWithTheGeneratedConfiguration) {
  auto result = RunCompileBuild(ctx::Context::Background(), project());
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->code, "COMPILE_BUILD_OK");
  EXPECT_EQ(result->packageManager, "npx");
  EXPECT_EQ(result->npmCache, "");
  EXPECT_EQ(result->artifacts, std::vector<std::string>{"dist"});
  // Finding args.txt in the project directory also shows that the command runs there, which the
  // relative configuration path depends on.
  EXPECT_EQ(ReadTestFile(dir_.path() / "args.txt"), "--no-install vite build --config .tarvo/vite.compile.config.mjs\n");
  EXPECT_EQ(config(), generateCompileConfig(false, true));

  const auto json = BuildResultJSON(*result);
  EXPECT_EQ(json["command"], "npx --no-install vite build --config .tarvo/vite.compile.config.mjs");
  EXPECT_EQ(json["status"], 0);
  EXPECT_FALSE(json.contains("error"));
}

TEST_F(CompileBuildTest, AFailedBuildIsAResult) {
  WriteTestFile(dir_.path() / "fail", "");
  // The script exits with 3 before it creates dist, so this directory made by hand is the only
  // artifact left to report.
  fs::create_directories(dir_.path() / "build");
  auto result = RunCompileBuild(ctx::Context::Background(), project());
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->code, "COMPILE_BUILD_FAILED");
  EXPECT_EQ(result->command.status, 3);
  EXPECT_EQ(result->command.stderrTail, "error during build: boom\n");
  EXPECT_EQ(result->artifacts, std::vector<std::string>{"build"});

  fs::remove_all(dir_.path() / "build");
  // PATH now names a directory that does not exist, so npx cannot be started at all. That is still
  // a value with ok false, told apart from a failed build by the filled error text.
  ScopedEnv noPath("PATH", (dir_.path() / "empty").c_str());
  auto missing = RunCompileBuild(ctx::Context::Background(), project());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->ok);
  EXPECT_FALSE(missing->command.error.empty());
  // With the build directory removed there is nothing to list, and an empty list is written as
  // null, not as an empty array.
  EXPECT_EQ(BuildResultJSON(*missing)["artifacts"], nullptr);
}

}  // namespace
}  // namespace sellbox::sitebuilder
