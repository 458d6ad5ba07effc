/*
 * Tests the artifact commands at two levels: the selector check and the compaction decision are
 * called directly, and whole command lines run through a root command over a store in a temporary
 * directory. The fixture writes artifacts straight into that store with a chosen clock and
 * lifetime, then runs the commands against it. Environment overrides point the commands at the
 * same directory and switch agent mode, on which automatic compaction depends. Each run builds a
 * new root first, so a test may run several command lines in a row.
 */
#include "app/system/artifact_cmd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/frame/args_annotations.hpp"
#include "app/frame/root_test_support.hpp"
#include "artifact/store.hpp"
#include "cobracmd/command.hpp"
#include "errors/test_support.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Runs each selector against one value under different strict flags and compares the error reason,
// with an empty reason standing for acceptance.
TEST(ArtifactSelectorTest, StrictFlagsCheckTheSelectorResults) {
  // The value offers one case of each kind: an array that yields nothing, an array with a null in
  // it, and a plain string. A key that is absent, such as .missing, yields a single null rather
  // than no result.
  const ojson value = {{"items", ojson::array()}, {"rows", {1, nullptr}}, {"name", "x"}};
  struct Case {
    const char* jq;
    bool requireResult, requireNonNull;
    const char* reason;  // empty: accepted
  } cases[] = {
      {"", false, false, ""},
      {".items[]", false, false, ""},  // nothing to check without a strict flag
      {"", true, false, "invalid_parameter_value"},
      {"  ", false, true, "invalid_parameter_value"},
      {".items[]", true, false, "selector_no_match"},
      {".missing", true, false, ""},
      {".missing", false, true, "selector_null"},
      {".rows[]", true, false, ""},
      {".rows[]", false, true, "selector_null"},
      {".name", false, true, ""},
      {".[", true, false, "jq_parse_error"},
      {".name | error(\"boom\")", true, false, "jq_eval_error"},
  };
  for (const Case& c : cases) {
    auto r = validateArtifactSelector(value, c.jq, c.requireResult, c.requireNonNull);
    // A passing check is mapped to an empty string, so accepted and refused cases share one
    // comparison.
    EXPECT_EQ(r ? std::string() : errors::ReasonOf(r.error()), c.reason) << c.jq << " " << c.requireResult;
  }
  // The reason alone would not show that the error carries the expression, the stage and the exit
  // code, so one failure is examined in full.
  auto noMatch = validateArtifactSelector(value, ".items[]", true, false);
  ASSERT_FALSE(noMatch);
  const errors::Structured* s = noMatch.error().Find();
  EXPECT_EQ(s->Message, "artifact selector produced no result");
  EXPECT_EQ(s->JQExpr, ".items[]");
  EXPECT_EQ(s->JQStage, "artifact_get");
  EXPECT_EQ(s->ExitCode, 30);
  auto noJQ = validateArtifactSelector(value, "", true, false);
  EXPECT_EQ(noJQ.error().Find()->Subreason, "strict_selector_requires_jq");
}

// sellbox with the root's shared output flags and the artifact group, over an
// artifact store in a private directory.
class ArtifactCommandTest : public ::testing::Test, protected frametest::RootRig {
  // Declared before the other members, so it is destroyed after them and the directory outlasts
  // the environment overrides that point into it.
  strutil::ScopedTempDir tempDir_{"sellbox-artifact-cmd"};

 protected:
  void SetUp() override {
    dir_ = tempDir_.path();
    // The commands find their store through this variable, while store() and artifactCount() open
    // the same directory by path. All three must agree, or the tests would look at different
    // stores.
    artifactDir_.emplace("SELLBOX_ARTIFACT_DIR", (dir_ / "artifacts").c_str());
    // Agent mode is off by default, so a test that expects automatic compaction has to switch it
    // on itself.
    agentMode_.emplace("SELLBOX_AGENT_MODE", "off");
  }

  // Writes an artifact as if at the given moment. The clock passed to the store returns that fixed
  // time, which lets a test create an artifact that has already expired. The zero lifetime is what
  // tests pass when expiry does not matter.
  artifact::StoredArtifact store(const ojson& value, artifact::TimePoint at = std::chrono::system_clock::now(),
                                 std::chrono::nanoseconds ttl = 0ns) {
    artifact::Store s(artifact::StoreConfig{(dir_ / "artifacts").string(), "", [at] { return at; }});
    artifact::WriteOptions opts;
    opts.Command = "sellbox ulvo qk list";
    opts.TTL = ttl;
    auto written = s.Write(value, opts);
    EXPECT_TRUE(written.has_value()) << written.error().Text();
    // A failed write has already been recorded as a test failure above, so an empty record is
    // returned and the test can go on without reading a missing value.
    return written.value_or(artifact::StoredArtifact{});
  }

  // The flags are bound to the fixture's strings, so a test can also set a flag's value by
  // assigning to the member, as CompactionDecision does with compact_.
  void build() {
    cobracmd::Command& root = newRoot("auto");
    auto& pf = root.PersistentFlags();
    pf.StringVar(&jq_, "jq", "", "", "jq filter expression");
    pf.StringVar(&fields_, "fields", "", "", "Comma-separated field selection");
    pf.StringVar(&output_, "output", "o", "", "Write output to file");
    pf.StringVar(&compact_, "compact-output", "", "auto", "Compact large Agent JSON output");
    root.AddCommand(newArtifactCommand());
  }

  errors::Error run(const Strings& args) {
    build();
    return runRoot(args);
  }

  // Key order is the renderer's business; compare as unordered JSON.
  nlohmann::json runJSON(const Strings& args) {
    errors::Error err = run(args);
    EXPECT_FALSE(err) << err.Text();
    // Parsing without exceptions turns bad output into a discarded value, so the check below fails
    // with the text that was printed.
    auto doc = nlohmann::json::parse(out_.str(), nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << out_.str();
    return doc;
  }

  // Returns -1 when the store cannot be listed, so a broken store is not mistaken for an empty
  // one.
  int artifactCount() {
    auto listed = artifact::NewStore((dir_ / "artifacts").string()).List(1000);
    return listed ? static_cast<int>(listed->size()) : -1;
  }

  fs::path dir_;
  // Optional, because they are set in SetUp and replaced within a test: emplace destroys the
  // earlier override before it creates the next.
  std::optional<strutil::ScopedEnv> artifactDir_, agentMode_;
  std::string jq_, fields_, output_, compact_;
};

// The 600 texts of 100 characters come to 60000 bytes by themselves, which is over the 50000 byte
// budget of artifact get.
nlohmann::json bigArtifactValue() {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 600; ++i) rows.push_back({{"id", i}, {"text", std::string(100, 'a' + i % 26)}});
  return {{"rows", rows}};
}

TEST_F(ArtifactCommandTest, GetPrintsTheValueItselfThroughJQAndFields) {
  // The big number lies above the signed 64-bit range, so it shows that an unsigned value survives
  // storing and printing without loss.
  const auto a = store(ojson{{"name", "n"}, {"items", {1, 2, 3}}, {"big", 12345678901234567890ull}});
  EXPECT_EQ(runJSON({"artifact", "get", a.ID}),
            nlohmann::json({{"name", "n"}, {"items", {1, 2, 3}}, {"big", 12345678901234567890ull}}));
  // The spaces around the id show that padding is tolerated. A single jq result is printed as
  // itself, while the three results of the next line come back as one array.
  EXPECT_EQ(runJSON({"artifact", "get", " " + a.ID + " ", "--jq", ".items[1]"}), 2);
  EXPECT_EQ(runJSON({"artifact", "get", a.ID, "--jq", ".items[]", "--require-non-null"}), nlohmann::json({1, 2, 3}));
  EXPECT_EQ(runJSON({"artifact", "get", a.ID, "--fields", "name"}), nlohmann::json({{"name", "n"}}));
}

// Checks that reading a large artifact back yields a reference to that same artifact. Storing a
// second copy would give a new id and raise the count to 2.
TEST_F(ArtifactCommandTest, LargeValueInAgentModeBecomesAReferenceToTheSameArtifact) {
  agentMode_.emplace("SELLBOX_AGENT_MODE", "1");
  const auto a = store(ojson(bigArtifactValue()));
  nlohmann::json ref = runJSON({"artifact", "get", a.ID});
  // Lifted beside success, as every object answer in agent mode.
  ASSERT_FALSE(ref.contains("data")) << ref.dump().substr(0, 300);
  EXPECT_EQ(ref["artifact_id"], a.ID);
  EXPECT_EQ(ref["truncated"], true);
  EXPECT_EQ(ref["truncation_reason"], "stdout_budget");
  EXPECT_EQ(artifactCount(), 1);  // nothing new was stored

  // The value itself: compaction off, or a selection asked for.
  EXPECT_EQ(runJSON({"artifact", "get", a.ID, "--compact-output", "OFF"}), bigArtifactValue());
  EXPECT_EQ(runJSON({"artifact", "get", a.ID, "--jq", ".rows | length"}), 600);
  EXPECT_EQ(runJSON({"artifact", "get", a.ID, "--fields", "rows"}), bigArtifactValue());
  // Outside agent mode auto compaction does not apply.
  agentMode_.emplace("SELLBOX_AGENT_MODE", "off");
  EXPECT_EQ(runJSON({"artifact", "get", a.ID}), bigArtifactValue());
  EXPECT_EQ(artifactCount(), 1);
}

// With an output file, stdout carries a short answer naming the path and the file receives the
// whole value, even in agent mode.
TEST_F(ArtifactCommandTest, LargeValueWithAnOutputFileGoesToTheFile) {
  agentMode_.emplace("SELLBOX_AGENT_MODE", "1");
  const auto a = store(ojson(bigArtifactValue()));
  const std::string path = (dir_ / "out.json").string();
  nlohmann::json ref = runJSON({"artifact", "get", a.ID, "--output", path});
  EXPECT_EQ(ref["output_path"], path) << ref.dump().substr(0, 300);
  std::ifstream in(path);
  EXPECT_EQ(nlohmann::json::parse(in), bigArtifactValue());
}

TEST_F(ArtifactCommandTest, GetFailuresStopBeforeAnythingIsPrinted) {
  const auto a = store({{"items", ojson::array()}});
  struct Case {
    Strings args;
    const char* reason;
  } cases[] = {
      {{"artifact", "get", a.ID, "--require-result"}, "invalid_parameter_value"},
      {{"artifact", "get", a.ID, "--jq", ".items[]", "--require-result"}, "selector_no_match"},
      {{"artifact", "get", a.ID, "--compact-output", "sometimes"}, "invalid_parameter_value"},
      {{"artifact", "get", "art_missing"}, "artifact_not_found"},
      {{"artifact", "get", "../etc"}, "invalid_parameter_value"},
  };
  for (const Case& c : cases) {
    errors::Error err = run(c.args);
    EXPECT_EQ(errors::ReasonOf(err), c.reason) << c.args.back();
    // Stdout must stay empty on failure, so that a caller piping the value never reads half an
    // answer.
    EXPECT_EQ(out_.str(), "") << c.args.back();
  }
  // A missing id is refused by the argument count check, before the command's own Run starts.
  errors::Error count = run({"artifact", "stat"});
  EXPECT_EQ(count.Text(), "accepts 1 arg(s), received 0");
}

TEST_F(ArtifactCommandTest, StatListAndClean) {
  const auto now = std::chrono::system_clock::now();
  // Written 48 hours ago with a lifetime of 1 hour, so it expired 47 hours ago.
  const auto old = store({{"v", "old"}}, now - 48h, 1h);
  const auto fresh = store({{"v", "fresh"}});

  nlohmann::json stat = runJSON({"artifact", "stat", fresh.ID});
  EXPECT_EQ(stat["data"]["artifact_id"], fresh.ID);
  EXPECT_EQ(stat["data"]["bytes"], fresh.Bytes);

  nlohmann::json listed = runJSON({"artifact", "list", "--limit", "1"});
  EXPECT_EQ(listed["data"]["count"], 1);
  EXPECT_EQ(listed["data"]["artifacts"][0]["artifact_id"], fresh.ID);  // newest first
  // A limit of 0 lists both artifacts instead of none, and the expired one still counts until a
  // clean removes it.
  EXPECT_EQ(runJSON({"artifact", "list", "--limit", "0"})["data"]["count"], 2);

  errors::Error both = run({"artifact", "clean", "--expired", "--all"});
  EXPECT_EQ(both.Text(), "choose only one of --expired or --all");
  // The refused clean must not have removed anything.
  EXPECT_EQ(artifactCount(), 2);

  // A clean without flags removes just the expired artifact, so the old id is gone while the fresh
  // one remains.
  EXPECT_EQ(runJSON({"artifact", "clean"})["data"], nlohmann::json({{"cleaned", "expired"}}));
  EXPECT_EQ(errors::ReasonOf(run({"artifact", "stat", old.ID})), "artifact_not_found");
  EXPECT_EQ(artifactCount(), 1);

  EXPECT_EQ(runJSON({"artifact", "clean", "--all"})["data"], nlohmann::json({{"cleaned", "all"}}));
  EXPECT_EQ(artifactCount(), 0);
}

TEST_F(ArtifactCommandTest, CompactionDecision) {
  build();
  // The decision reads the compaction mode through the command, so the real get command is looked
  // up in the built tree.
  cobracmd::Command* get = root_->Find({"artifact", "get"}).command;
  ASSERT_NE(get, nullptr);
  using F = output::Format;
  struct Case {
    F format;
    const char* jq;
    Strings fields;
    const char* mode;
    bool want;
  } cases[] = {
      {F::JSON, "", {}, "auto", true},      {F::Raw, "", {}, "force", true},    {F::Markdown, "", {}, "", true},
      {F::Table, "", {}, "auto", false},    {F::JSON, ".a", {}, "auto", false}, {F::JSON, "", {"a"}, "auto", false},
      {F::JSON, "", {}, " Off ", false},    {F::JSON, "  ", {}, "bogus", true},
  };
  for (const Case& c : cases) {
    // Setting the bound string stands in for parsing the flag. The cases cover " Off " with spaces
    // and mixed case, and an unknown mode, which still counts as compacting.
    compact_ = c.mode;
    EXPECT_EQ(shouldCompactArtifactGet(get, c.format, c.jq, c.fields), c.want)
        << static_cast<int>(c.format) << " jq=" << c.jq << " mode=" << c.mode;
  }
}

}  // namespace
}  // namespace sellbox::app
