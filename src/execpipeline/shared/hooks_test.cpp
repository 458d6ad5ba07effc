/*
 * Runs the hooks against real /bin/sh scripts written to a temporary directory, and checks the
 * returned values, the changed parameters and the captured warning text. HookFixture supplies the
 * directory, a script writer and a HookRun whose writer appends to stderr_text. The tests reuse
 * one ToolHooks value and swap single members between steps, so the later checks in a test depend
 * on what earlier steps left behind.
 */
#include "execpipeline/shared/hooks.hpp"
#include "strutil/scoped_temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace sellbox::execpipeline {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

ScriptHook Hook(std::string command) {
  ScriptHook h;
  h.Command = std::move(command);
  return h;
}

struct HookFixture : ::testing::Test {
  strutil::ScopedTempDir tempDir_{"execpipeline-hooks"};
  fs::path dir;
  std::string stderr_text;
  // The writer captures this, so a copy of run still appends to the same stderr_text.
  HookRun run{false, [this](std::string_view t) { stderr_text += t; }};

  void SetUp() override {
    dir = tempDir_.path();
  }

  // An executable /bin/sh script in the temp directory.
  std::string Script(const std::string& name, const std::string& body) {
    fs::path path = dir / name;
    // The stream is a temporary, closed at the end of this statement. The file is thus fully
    // written before it is run; Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // Sets the owner's execute bit, without which the script could not be started directly.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
};

TEST_F(HookFixture, ScriptSeesParametersArgumentsEnvAndWorkDir) {
  // The shell neither expands nor passes on a name holding "-", so that
  // entry is read from the environment the script was started with.
  const std::string body =
      R"sh(printf '%s|%s|%s|%s|%s|%s|%s' "$1" "$(tr '\0' '\n' < /proc/$$/environ | grep '^HOOK_OUTPUT-DIR=' | cut -d= -f2)" )sh"
      R"sh("$HOOK__RESULT_ID" "$HOOK_COUNT" "$HOOK_FLAG" "$HOOK_NAME" "$(pwd)")sh";
  ScriptHook hook = Hook(Script("env.sh", body));
  hook.Args = [](const Json& p) { return std::vector<std::string>{p.value("name", "")}; };
  hook.WorkDir = dir.string();
  hook.Env = {{"HOOK_NAME", "from-env"}};  // Env comes last and overrides a parameter's entry
  // The id is larger than a signed 64-bit integer can hold, and a double would round it, so the
  // digits expected below show that it reaches the script unchanged.
  Json params = {{"name", "shoes"}, {"output-dir", "/out"}, {"_result_id", 12345678901234567890u}, {"count", 3},
                 {"flag", true}};
  auto out = RunScriptHook(ctx::Context{}, hook, params, run);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // The first field is "shoes" from Args and the sixth "from-env", although both start from the
  // name parameter. The directory is made canonical because pwd may print the path with symbolic
  // links resolved.
  EXPECT_EQ(*out, "shoes|/out|12345678901234567890|3|true|from-env|" + fs::canonical(dir).string());
  EXPECT_EQ(stderr_text, "");
}

TEST_F(HookFixture, FailingScriptKeepsCauseAndShowsFilteredStderr) {
  // printf turns each \n into a line break, so the script writes three lines to standard error:
  // one plain, the marker and one record. Only the plain one is expected back.
  const std::string path = Script("fail.sh", R"(printf 'real problem\n#< CLIXML\n<Objs Version="1">\n' >&2; exit 3)");
  auto out = RunScriptHook(ctx::Context{}, Hook(path), Json::object(), run);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "script \"" + path + "\" failed: exit status 3");
  // The wrapped cause carries the bare reason, without the script's name.
  EXPECT_EQ(out.error().Unwrap().Text(), "exit status 3");
  EXPECT_EQ(stderr_text, "real problem\n");

  // This one fails at the start rather than by its exit status, and the NotExist condition must
  // survive the wrapping.
  auto missing = RunScriptHook(ctx::Context{}, Hook((dir / "absent.sh").string()), Json::object(), run);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist));
}

TEST_F(HookFixture, ScriptTimeOutKillsIt) {
  ScriptHook hook = Hook(Script("slow.sh", "sleep 30"));
  hook.Timeout = 150ms;
  auto start = std::chrono::steady_clock::now();
  auto out = RunScriptHook(ctx::Context{}, hook, Json::object(), run);
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().Text(), HasSubstr("timed out after 150ms"));
  EXPECT_TRUE(errors::Is(out.error(), errors::Condition::DeadlineExceeded));
  // The script would sleep for 30 seconds, so ending within 10 shows that the call did not wait
  // for it. The wide margin over 150ms keeps a slow machine from failing the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// In the third case the marker is recognised despite its blanks and the indented record is
// dropped, but "after" ends the block, so "<not-dropped>" stays. The last case has no marker and
// comes back unchanged.
TEST(FilterCLIXML, DropsMarkerAndRecordLines) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"#< CLIXML\n<Objs Version=\"1.1\">\n", ""},
      {"oops\n#< CLIXML\n<Objs>\n", "oops\n"},
      {"  #< CLIXML  \n <S>x</S>\nafter\n<not-dropped>", "after\n<not-dropped>"},
      {"<plain>\nline", "<plain>\nline"},
  };
  for (const auto& c : cases) EXPECT_EQ(filterCLIXML(c.in), c.want) << c.in;
}

TEST_F(HookFixture, PreHooksPoliciesParseOutputAndDryRun) {
  // The script creates this file, so its presence tells whether the script was really started.
  const fs::path marker = dir / "ran";
  ToolHooks hooks;
  hooks.PreFunc = [](const ctx::Context&, Json& p, bool dry) -> std::expected<void, errors::Error> {
    // Written before the error is returned, which lets the test see that changes made by a failing
    // function are kept.
    p["dry"] = dry;
    return std::unexpected(errors::New("quota"));
  };
  hooks.PreScript = Hook(Script("pre.sh", "touch '" + marker.string() + "'; echo 42"));
  hooks.PreScript->ParseOutput = [](std::string_view out, Json& p) -> std::expected<void, errors::Error> {
    p["parsed"] = std::string(out);
    return {};
  };
  hooks.OnPreFail = "warn";
  Json params = Json::object();
  ASSERT_TRUE(RunPreHooks(ctx::Context{}, hooks, params, run).has_value());
  EXPECT_EQ(stderr_text, "WARN: pre-func failed: quota\n");
  // Both entries are there because "warn" let the script run after the function failed. The line
  // feed that echo adds is passed to ParseOutput untrimmed.
  EXPECT_EQ(params, (Json{{"dry", false}, {"parsed", "42\n"}}));

  // A dry run tells the function and never starts the script.
  fs::remove(marker);
  Json dry_params = Json::object();
  HookRun dry = run;
  dry.DryRun = true;
  ASSERT_TRUE(RunPreHooks(ctx::Context{}, hooks, dry_params, dry).has_value());
  EXPECT_EQ(dry_params, (Json{{"dry", true}}));
  EXPECT_FALSE(fs::exists(marker));
  // Calls the script runner directly, since RunPreHooks skips the script itself in a dry run and
  // would not reach this check.
  auto direct = RunScriptHook(ctx::Context{}, *hooks.PreScript, Json::object(), dry);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, "");
  EXPECT_FALSE(fs::exists(marker));

  // An empty policy means abort, so the error comes back as the function gave it, with no
  // "pre-func failed" around it.
  hooks.OnPreFail = "";
  auto aborted = RunPreHooks(ctx::Context{}, hooks, params, run);
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().Text(), "quota");

  // A script failing under "ignore" goes on without parsing; a parse failure always fails.
  hooks.PreFunc = {};
  hooks.PreScript->Command = Script("bad.sh", "exit 1");
  hooks.PreScript->OnFail = "ignore";
  stderr_text.clear();
  EXPECT_TRUE(RunPreHooks(ctx::Context{}, hooks, params, run).has_value());
  // "ignore" differs from "warn" in that nothing is written.
  EXPECT_EQ(stderr_text, "");
  hooks.PreScript->Command = Script("ok.sh", "echo fine");
  hooks.PreScript->ParseOutput = [](std::string_view, Json&) -> std::expected<void, errors::Error> {
    return std::unexpected(errors::New("unreadable output"));
  };
  // OnFail is still "ignore" here, yet the error gets through, because the policy covers running
  // the script and not parsing its output.
  auto parse = RunPreHooks(ctx::Context{}, hooks, params, run);
  ASSERT_FALSE(parse.has_value());
  EXPECT_EQ(parse.error().Text(), "unreadable output");
}

TEST_F(HookFixture, PostHooksSeeResultMembersAndMayReplaceThePayload) {
  ToolHooks hooks;
  // The double underscore comes from joining "HOOK_" and the upper-cased key "_result_id".
  hooks.PostScript = Hook(Script("post.sh", R"sh(printf '%s' "$HOOK__RESULT_ID")sh"));
  hooks.PostScript->ParseOutput = [](std::string_view out, Json& p) -> std::expected<void, errors::Error> {
    p["seen"] = std::string(out);
    return {};
  };
  hooks.PostFunc = [](const ctx::Context&, Json& p, bool) -> std::expected<void, errors::Error> {
    // PostFunc uses "seen", which ParseOutput stored one stage earlier, so this also checks that
    // PostScript runs first.
    p["_post_payload"] = Json{{"id", p["_result_id"]}, {"seen", p["seen"]}};
    return {};
  };
  Json params = {{"q", "x"}};
  Json payload = {{"id", 7}, {"name", "n"}};
  ASSERT_TRUE(RunPostHooks(ctx::Context{}, hooks, params, payload, run).has_value());
  // The payload is replaced as a whole and not merged: "name" is gone.
  EXPECT_EQ(payload, (Json{{"id", 7}, {"seen", "7"}}));
  // _post_payload has been removed from the parameters, while the _result_ entries stay.
  EXPECT_EQ(params, (Json{{"q", "x"}, {"_result_id", 7}, {"_result_name", "n"}, {"seen", "7"}}));

  hooks.PostScript->Command = Script("warn.sh", "exit 2");
  hooks.PostScript->OnFail = "warn";
  hooks.PostFunc = {};
  // A list has no member names to copy, and with no _post_payload left by a hook it must come out
  // unchanged.
  Json array_payload = Json::array({1});
  ASSERT_TRUE(RunPostHooks(ctx::Context{}, hooks, params, array_payload, run).has_value());
  EXPECT_THAT(stderr_text, HasSubstr("WARN: post-script failed: script \""));
  EXPECT_EQ(array_payload, Json::array({1}));
}

}  // namespace
}  // namespace sellbox::execpipeline
