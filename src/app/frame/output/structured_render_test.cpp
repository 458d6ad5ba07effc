// Pins the structured renderer: agent-mode flattening and error reduction, the gates that print the full
// envelope, filters reading the printed answer, inline thresholds, output files a failure leaves alone, and the
// figures each rendering reports. RenderTree is a sellbox > grp > thing tree with the persistent output flags and
// both streams captured; StructuredRenderTest turns agent mode and contract v2 on.
#include "app/frame/output/structured_render.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "app/frame/annotations.hpp"
#include "app/frame/args_annotations.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/root_test_support.hpp"
#include "cobracmd/command.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"
#include "telemetry/telemetry.hpp"

namespace sellbox::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// sellbox (persistent --format json, --jq, --fields, --output,
// --compact-output, --debug) -> grp -> thing; both streams captured.
struct RenderTree : frametest::OutputFlagsRoot {
  // Points into the tree that root owns and is valid as long as this RenderTree lives. It stays
  // null until the constructor has added the commands.
  Command* leaf = nullptr;
  // The flag set writes parsed values straight into compact and debug through the addresses given
  // to StringVar and BoolVar, so a RenderTree must stay where it was built; a copy or move would
  // leave the flags bound to the old object.
  std::string compact;
  bool debug = false;
  std::ostringstream out, err;

  // The base is built first with json as the format, so root and the shared output flags exist
  // before the two extra flags are added. The leaf name is a parameter because meta.path is
  // derived from it: "export" gives grp.export.
  explicit RenderTree(std::string leafName = "thing") : OutputFlagsRoot("json") {
    auto& pf = root->PersistentFlags();
    pf.StringVar(&compact, "compact-output", "", "", "compact output");
    pf.BoolVar(&debug, "debug", "v", false, "debug");
    auto grp = std::make_unique<Command>();
    grp->Use = "grp";
    auto child = std::make_unique<Command>();
    child->Use = std::move(leafName);
    // AddCommand returns the command just added, so the chained call hangs the leaf below grp
    // rather than beside it. The result is kept as a plain pointer because ownership has moved
    // into the tree.
    leaf = &root->AddCommand(std::move(grp)).AddCommand(std::move(child));
    root->SetOut({&out, -1});
    root->SetErr({&err, -1});
  }
  // ASSERT_TRUE returns from this helper alone. After a rejected value the test is marked failed
  // but its body runs on, with the flag at its former value.
  void flag(std::string_view name, std::string_view value) { ASSERT_TRUE(root->PersistentFlags().Set(name, value)); }
  // parse throws on empty output and on anything but whitespace after the first value, so each
  // call also checks that exactly one JSON document was printed. The result is plain json, which
  // makes later comparisons independent of key order.
  json printed() const { return json::parse(out.str()); }
  // Looks for the annotation that the renderer leaves on the command it printed for, with the
  // exact value "true". A missing annotation counts as not rendered.
  bool markerRendered() const {
    auto it = leaf->Annotations.find(std::string(kContractMarkerRendered));
    return it != leaf->Annotations.end() && it->second == "true";
  }
};

std::set<std::string> keysOf(const json& obj) {
  std::set<std::string> keys;
  for (auto& [k, v] : obj.items()) keys.insert(k);
  return keys;
}

// Agent mode on, contract v2 with its error fields, artifacts in a temp dir.
class StructuredRenderTest : public strutil::TempDirTest<std::filesystem::path> {
 protected:
  // Variables that could change the output are cleared as well as set, so values inherited from
  // the calling shell cannot alter an expectation. With the contract unset the tests run under v2,
  // and a test that needs v1 asks for it.
  void SetUp() override {
    setEnv("SELLBOX_AGENT_MODE", "on");
    setEnv("SELLBOX_AGENT_OUTPUT_CONTRACT", std::nullopt);
    setEnv("SELLBOX_AGENT_OUTPUT_V2_ERRORS", std::nullopt);
    setEnv("SELLBOX_AGENT_ERROR_DETAIL", std::nullopt);
    setEnv("SELLBOX_TRACE_ID", std::nullopt);
    setEnv("SELLBOX_MESSAGE_ID", std::nullopt);
    // Compaction of large results writes artifacts. This keeps them inside the temporary directory
    // of the test.
    setEnv("SELLBOX_ARTIFACT_DIR", (dir_ / "artifacts").string());
    setEnv("SELLBOX_CONFIG_DIR", (dir_ / "config").string());
  }
  // Puts back each variable the test touched, also after a failed assertion. One that did not
  // exist before is removed rather than left empty, since the two states differ for later tests in
  // the same process.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Sets a variable, or removes it for nullopt; an empty string is a value and leaves the variable
  // defined. Changes to the environment in these tests must go through here, or TearDown will not
  // know of them.
  void setEnv(const std::string& name, std::optional<std::string> value) {
    // Only the first change of a name records the old value. SetUp puts SELLBOX_AGENT_MODE to "on"
    // and a test may then set "off"; recording again would save "on" and lose what the process
    // started with.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // The text is copied before setenv runs, because the pointer from getenv may become invalid
      // once the variable changes.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // A name present here was changed by the test; nullopt as its value means that the variable was
  // not set beforehand.
  std::map<std::string, std::optional<std::string>> saved_;
};

// The whole meta of a minimised v2 answer when there is no pagination, warning or the like to
// carry. Comparing against it also proves that fields such as path were dropped.
const ojson kMarkerOnly = {{"agent_output_contract", "v2"}};

// Drives the public success writer and compares the complete printed object, so a surplus key
// fails a case as surely as a missing one. In the second case elapsed_ms goes in with the extra
// meta and must not come out.
TEST_F(StructuredRenderTest, SuccessIsFlattenedWithMinimalMeta) {
  struct Case {
    std::string name;
    ojson data;
    ojson extraMeta;  // null: none
    std::string contract;
    json want;
  } cases[] = {
      {"object payload", {{"id", 7}}, nullptr, "", {{"id", 7}, {"success", true}, {"meta", kMarkerOnly}}},
      {"payload meta receives the minimal keys only",
       {{"id", 7}, {"meta", {{"page", 2}}}},
       {{"pagination", {{"next", "c2"}}}, {"warning", "caller"}, {"stop_reason", "done"}, {"elapsed_ms", 5}},
       "",
       {{"id", 7},
        {"success", true},
        {"meta",
         {{"page", 2},
          {"pagination", {{"next", "c2"}}},
          {"warning", "caller"},
          {"stop_reason", "done"},
          {"agent_output_contract", "v2"}}}}},
      {"payload success kept", {{"success", true}, {"n", 1}}, nullptr, "", {{"success", true}, {"n", 1}, {"meta", kMarkerOnly}}},
      // A payload key that would stand for an envelope key with another
      // meaning keeps the payload under data, whole.
      {"payload meta whose key the minimal meta would overwrite",
       {{"id", 7}, {"meta", {{"warning", "own"}}}},
       {{"warning", "caller"}},
       "",
       {{"success", true},
        {"data", {{"id", 7}, {"meta", {{"warning", "own"}}}}},
        {"meta", {{"warning", "caller"}, {"agent_output_contract", "v2"}}}}},
      {"payload meta that is not an object",
       {{"meta", "mine"}},
       nullptr,
       "",
       {{"success", true}, {"data", {{"meta", "mine"}}}, {"meta", kMarkerOnly}}},
      {"payload success that is not the verdict",
       {{"success", "0"}, {"errorMsg", "upstream refused"}},
       nullptr,
       "",
       {{"success", true}, {"data", {{"success", "0"}, {"errorMsg", "upstream refused"}}}, {"meta", kMarkerOnly}}},
      {"payload error record, lifted beside the verdict",
       {{"error", {{"code", 3}}}, {"x", 1}},
       nullptr,
       "",
       {{"error", {{"code", 3}}}, {"x", 1}, {"success", true}, {"meta", kMarkerOnly}}},
      {"list payload", {1, 2}, nullptr, "", {{"success", true}, {"data", {1, 2}}, {"meta", kMarkerOnly}}},
      {"scalar payload without marker under v1", "text", nullptr, "v1", {{"success", true}, {"data", "text"}}},
      {"v1 object payload", {{"id", 7}}, nullptr, "v1", {{"id", 7}, {"success", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty contract defines the variable as empty, which has to behave like the default v2, as
    // the expected markers show.
    setEnv("SELLBOX_AGENT_OUTPUT_CONTRACT", c.contract);
    // A fresh tree for each case, because the output stream accumulates and flags once set stay
    // set.
    RenderTree t;
    // A null extraMeta in the table becomes a null pointer, the form the writer takes for no
    // additional meta.
    ASSERT_TRUE(writeSuccessEnvelopeJSONWithMeta(t.leaf, c.data, c.extraMeta.is_null() ? nullptr : &c.extraMeta));
    EXPECT_EQ(t.printed(), c.want);
  }
}

// Each case closes the way to the smaller agent answer by a different route. The padded and
// mixed-case values " OFF " and " No " show that both settings are trimmed and compared without
// regard to case, and the setRequestedArgs cases show that typed arguments count even when the
// flag itself was not set.
TEST_F(StructuredRenderTest, GatesPrintTheFullEnvelope) {
  const std::string outFile = (dir_ / "out.json").string();
  struct Case {
    std::string name;
    std::function<void(RenderTree&)> setup;
  } cases[] = {
      {"--debug", [](RenderTree& t) { t.flag("debug", "true"); }},
      {"--compact-output off", [](RenderTree& t) { t.flag("compact-output", " OFF "); }},
      {"typed --compact-output off", [](RenderTree& t) { setRequestedArgs(t.root.get(), {"grp", "thing", "--compact-output=off"}); }},
      {"--output", [&](RenderTree& t) { t.flag("output", outFile); }},
      {"typed --output", [&](RenderTree& t) { setRequestedArgs(t.root.get(), {"grp", "thing", "-o", outFile}); }},
      {"agent mode off", [this](RenderTree&) { setEnv("SELLBOX_AGENT_MODE", " No "); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, because the setup of the last one turns agent mode off. It must come
    // before setup, or it would undo that.
    setEnv("SELLBOX_AGENT_MODE", "on");
    RenderTree t;
    c.setup(t);
    RenderOutcome r = renderStructuredEnvelopeWithStats(
        t.leaf, {{"success", true}, {"data", {{"id", 7}}}, {"meta", commandEnvelopeMeta(t.leaf)}}, true);
    ASSERT_FALSE(r.error) << r.error.Text();
    json got = t.printed();
    // The full envelope still has the payload under data; a flattened one would have id at the
    // top. The extra parentheses keep the preprocessor from splitting the macro argument at the
    // comma inside the braces.
    EXPECT_EQ(got["data"], (json{{"id", 7}}));
    EXPECT_EQ(got["meta"]["path"], "grp.thing");
    EXPECT_EQ(got["meta"]["agent_output_contract"], "v2");
    // A count of zero is how the statistics say that a step did not run, so these two lines check
    // that the gate stopped both the minimising and the normalising.
    EXPECT_EQ(r.stats.MinimizedBytes, 0);
    EXPECT_EQ(r.stats.NormalizedBytes, 0);
  }

  // The statistics of a minimised rendering, and of one with an output file.
  setEnv("SELLBOX_AGENT_MODE", "on");
  RenderTree t;
  RenderOutcome r = renderStructuredEnvelopeWithStats(
      t.leaf, {{"success", true}, {"data", {{"id", 7}}}, {"meta", commandEnvelopeMeta(t.leaf)}}, true);
  ASSERT_FALSE(r.error);
  // The payload here is tiny, so the saving comes from the command's full meta, which shrinks to
  // the contract marker.
  EXPECT_GT(r.stats.EnvelopeBytes, r.stats.MinimizedBytes);
  // MinimizedBytes measures the JSON text itself, while standard output holds one byte more for
  // the line end. The equality also shows that nothing after the minimising changed the size.
  EXPECT_EQ(r.stats.MinimizedBytes, static_cast<std::int64_t>(t.out.str().size()) - 1);  // final newline
  EXPECT_EQ(r.stats.OutputTarget, "stdout");
  EXPECT_TRUE(r.stats.AgentMode);
  RenderTree withFile;
  // The blanks around the path must be trimmed: OutputPath is compared with the bare name below,
  // and the file is read back under it.
  withFile.flag("output", " " + outFile + " ");
  r = renderStructuredEnvelopeWithStats(withFile.leaf, {{"success", true}, {"data", 1}}, true);
  ASSERT_FALSE(r.error) << r.error.Text();
  // "both" because an output file does not silence standard output; the envelope goes to each of
  // them.
  EXPECT_EQ(r.stats.OutputTarget, "both");
  EXPECT_EQ(r.stats.OutputPath, outFile);
  EXPECT_EQ(json::parse(strutil::ReadTestFile(outFile))["data"], 1);
}

// A filter sees what would have been printed, so the same value has a different address in each
// mode: .id when agent mode has lifted the payload, .data.id when it is off. The case with "."
// shows the whole answer that filters start from, including a contract marker that the input
// envelope does not carry.
TEST_F(StructuredRenderTest, FiltersReadThePrintedAnswerInEitherMode) {
  const ojson envelope = {{"success", true}, {"data", {{"id", 7}, {"name", "cup"}}}, {"meta", {{"path", "grp.thing"}}}};
  struct Case {
    std::string agentMode, jq, fields;
    json want;
  } cases[] = {
      {"on", ".", "", {{"id", 7}, {"name", "cup"}, {"success", true}, {"meta", kMarkerOnly}}},
      {"on", ".id", "", 7},
      {"on", ".success", "", true},
      {"on", "", "id", {{"id", 7}}},
      {"off", ".data.id", "", 7},
      {"off", ".meta.path", "", "grp.thing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agentMode + " " + c.jq + c.fields);
    setEnv("SELLBOX_AGENT_MODE", c.agentMode);
    // Flags are set only when the case has a value, so the empty ones are tested as absent and not
    // as given but empty.
    RenderTree t;
    if (!c.jq.empty()) t.flag("jq", c.jq);
    if (!c.fields.empty()) t.flag("fields", c.fields);
    RenderOutcome r = renderStructuredEnvelopeWithStats(t.leaf, envelope, true);
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(t.printed(), c.want);
  }
}

// The key set of the error is compared exactly for each contract setting. The hint given to the
// failure is in neither set, so it must be gone from the reduced form and returns only with the
// verbose detail further down.
TEST_F(StructuredRenderTest, ErrorIsReducedToTheAgentKeys) {
  const errors::Error failure =
      errors::NewValidation("bad input", {errors::WithReason("invalid_parameter_value"),
                                          errors::WithSubreason("missing_field"), errors::WithRetryable(false),
                                          errors::WithDetails({{"field", "x"}}), errors::WithHint("fix x")});
  // These keys are kept under both contracts; v2 adds subreason and retryable, provided its error
  // fields are not switched off.
  const std::set<std::string> v1Keys = {"reason", "message", "exit_code", "next_action", "details"};
  std::set<std::string> v2Keys = v1Keys;
  v2Keys.insert({"subreason", "retryable"});
  struct Case {
    std::string name;
    std::optional<std::string> contract, v2Errors;
    std::set<std::string> keys;
    json meta;  // null: no meta
  } cases[] = {
      {"v2 with error fields", std::nullopt, std::nullopt, v2Keys, kMarkerOnly},
      {"v2 error fields off", std::nullopt, " Off ", v1Keys, kMarkerOnly},
      {"v1", "v1", std::nullopt, v1Keys, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setEnv("SELLBOX_AGENT_OUTPUT_CONTRACT", c.contract);
    setEnv("SELLBOX_AGENT_OUTPUT_V2_ERRORS", c.v2Errors);
    RenderTree t;
    errors::Error counted = writeErrorEnvelopeJSON(t.leaf, failure, "ev-1");
    // The writer returns the error that the caller should count. While the envelope is printed
    // without trouble, that is the failure passed in.
    EXPECT_TRUE(counted.SameValue(failure));
    json got = t.printed();
    EXPECT_EQ(got["success"], false);
    EXPECT_EQ(keysOf(got["error"]), c.keys);
    EXPECT_EQ(got["error"]["reason"], "invalid_parameter_value");
    EXPECT_EQ(got["error"]["details"], (json{{"field", "x"}}));
    if (c.meta.is_null()) {
      // Under v1 there is no marker to carry, and meta is left out entirely rather than printed as
      // an empty object.
      EXPECT_FALSE(got.contains("meta"));
    } else {
      EXPECT_EQ(got["meta"], c.meta);
    }
    // Standard error gets the readable form in a fixed order, with the recovery event id on a line
    // of its own after the reason. It does not depend on the contract.
    EXPECT_THAT(t.err.str(), HasSubstr("(reason: invalid_parameter_value)\nRECOVERY_EVENT_ID=ev-1\n"));
  }

  // Asked for the verbose detail, the agent reads the whole error.
  setEnv("SELLBOX_AGENT_OUTPUT_CONTRACT", std::nullopt);
  // The loop ended on v1, so both contract variables are cleared to test the verbose detail under
  // the default contract.
  setEnv("SELLBOX_AGENT_OUTPUT_V2_ERRORS", std::nullopt);
  setEnv("SELLBOX_AGENT_ERROR_DETAIL", " Verbose ");
  {
    RenderTree t;
    (void)writeErrorEnvelopeJSON(t.leaf, failure, "ev-1");
    json got = t.printed();
    EXPECT_EQ(got["error"]["hint"], "fix x");
    EXPECT_EQ(got["error"]["subreason"], "missing_field");
    EXPECT_TRUE(got["error"].contains("category"));
    EXPECT_TRUE(got["error"].contains("error_layer"));
    // The verbose setting widens the error alone; meta is still reduced to the marker.
    EXPECT_EQ(got["meta"], kMarkerOnly);
  }
  setEnv("SELLBOX_AGENT_ERROR_DETAIL", std::nullopt);

  // The pure form: envelopes it cannot reduce come back unchanged.
  const ojson unchanged[] = {
      ojson::array(),
      {{"success", "false"}, {"error", {{"reason", "r"}}}},
      {{"success", false}, {"error", "text"}},
      {{"success", false}, {"error", {{"upstream_message", "u"}}}},
      {{"success", true}, {"meta", {{"warning", "w"}}}},
  };
  // In order: not an object, success as a string instead of a boolean, an error that is not an
  // object, an error with none of the kept keys, and a successful envelope. Both sides are
  // ordered_json, so the key order must survive too.
  for (const auto& e : unchanged) EXPECT_EQ(minimizeStructuredEnvelope(e), e) << e.dump();
  // v2 error fields need the envelope's own marker, not only the environment.
  ojson noMarker = {{"success", false}, {"error", {{"reason", "r"}, {"subreason", "s"}}}};
  // subreason is dropped although the environment stands at v2, because this envelope has no meta
  // with the marker. The result therefore follows from the argument, not from process state alone.
  EXPECT_EQ(json(minimizeStructuredEnvelope(noMarker)), (json{{"success", false}, {"error", {{"reason", "r"}}}}));
}

TEST_F(StructuredRenderTest, InlineNormalisationThresholds) {
  // {"success":true,"data":{"blob":"aaa..."}} of exactly `total` bytes.
  auto sized = [](std::size_t total) {
    // With an empty blob the envelope is 35 bytes, and each letter adds one: sized(8192) needs
    // 8157 letters. A total below 35 would wrap the unsigned subtraction around and ask for a huge
    // string.
    ojson e = {{"success", true}, {"data", {{"blob", ""}}}};
    e["data"]["blob"] = std::string(total - e.dump().size(), 'a');
    return e;
  };
  // An envelope whose normalised form (traceId dropped, keys sorted) is
  // exactly `normalized` bytes.
  auto normalizedTo = [](std::size_t normalized) {
    // The base is plain json because that type sorts its keys, as the normalised form does. It is
    // 35 bytes, so normalizedTo(50000) gets 49965 letters. The input is 16 bytes longer, at 50016,
    // because of the traceId member and its comma, so it is the size after normalising that
    // decides.
    json base = {{"data", {{"blob", ""}}}, {"success", true}};
    ojson e = {{"success", true}, {"data", {{"traceId", "t-1"}, {"blob", ""}}}};
    e["data"]["blob"] = std::string(normalized - base.dump().size(), 'a');
    return e;
  };
  // replaced is the second half of the returned pair. The table pins both edges: an input of 8192
  // bytes is left alone and 8193 is normalised, and a normalised form of 50000 bytes is still
  // accepted while 50001 is not.
  struct Case {
    std::string name;
    ojson envelope;
    std::string compact;
    bool replaced;
  } cases[] = {
      {"8192 bytes", sized(8192), "", false},
      {"8193 bytes", sized(8193), "", true},
      {"8193 bytes, auto", sized(8193), " AUTO ", true},
      {"8193 bytes, force", sized(8193), "force", false},
      {"8193 bytes, unknown mode", sized(8193), "sometimes", false},
      {"failure", [&] { ojson e = sized(9000); e["success"] = false; return e; }(), "", false},
      {"normalised to 50000", normalizedTo(50000), "", true},
      {"normalised to 50001", normalizedTo(50001), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderTree t;
    if (!c.compact.empty()) t.flag("compact-output", c.compact);
    // Called directly with no filter, so the outcome depends on the size, the success value and
    // the compact mode alone. A mode it does not know turns normalising off, as force does, and is
    // not treated as auto.
    auto [got, replaced] = normalizeInlineAgentStdoutEnvelope(t.leaf, c.envelope, output::Format::JSON, "", {});
    EXPECT_EQ(replaced, c.replaced);
    if (!replaced) {
      // A refused envelope must come back as it was, with no half-normalised content, since the
      // caller goes on with the first half of the pair in either case.
      EXPECT_EQ(got, c.envelope);
    }
  }

  // Through the renderer: the hidden field is gone from the printed form;
  // with force the large result goes to the artifact compaction instead.
  RenderTree t;
  // Its normalised size of 9000 lies above the lower limit and well below the upper one, so the
  // default mode keeps it inline.
  ojson big = normalizedTo(9000);
  RenderOutcome r = renderStructuredEnvelopeWithStats(t.leaf, big, true);
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_THAT(t.out.str(), Not(HasSubstr("traceId")));
  // The blob is found at the top level and in full length: the answer was flattened, and the
  // smaller size did not come from cutting data.
  EXPECT_EQ(t.printed()["blob"], big["data"]["blob"]);
  EXPECT_GT(r.stats.MinimizedBytes, 0);
  EXPECT_GT(r.stats.NormalizedBytes, 0);
  EXPECT_FALSE(r.stats.Render.Compacted);

  RenderTree forced;
  forced.flag("compact-output", "force");
  r = renderStructuredEnvelopeWithStats(forced.leaf, big, true);
  ASSERT_FALSE(r.error) << r.error.Text();
  // The same envelope as before, so the mode alone makes the difference: zero normalised bytes and
  // a compacted result.
  EXPECT_EQ(r.stats.NormalizedBytes, 0);
  EXPECT_TRUE(r.stats.Render.Compacted);
  EXPECT_EQ(r.stats.CompactMode, "force");
}

// For a command that exports to a file, --output names the user's data and not a place for the
// envelope. Each case runs a failing command against an existing file and looks at what became of
// it.
TEST_F(StructuredRenderTest, ArtifactOutputFailureLeavesTheFileAlone) {
  const fs::path file = dir_ / "export.csv";
  struct Case {
    std::string name;
    std::optional<std::string> annotation;
    bool kept;
  } cases[] = {
      {"artifact command", "true", true},
      {"annotation not exactly true", "TRUE", false},
      {"ordinary command", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(file) << "original"; }
    RenderTree t("export");
    // The annotation must be exactly "true". Unlike the environment settings it is not compared
    // without regard to case, so "TRUE" leaves the command an ordinary one.
    if (c.annotation) t.leaf->Annotations[std::string(kArtifactOutput)] = *c.annotation;
    t.flag("output", file.string());
    errors::Error failure = errors::NewValidation("bad", {errors::WithReason("invalid_parameter_value")});
    EXPECT_TRUE(writeErrorEnvelopeJSON(t.leaf, failure, "").SameValue(failure));
    EXPECT_EQ(t.printed()["error"]["reason"], "invalid_parameter_value");
    if (c.kept) {
      // The envelope goes to standard output only, so it is the agent's
      // minimal answer: the error keys of the contract, no full meta.
      EXPECT_EQ(strutil::ReadTestFile(file), "original");
      EXPECT_FALSE(t.printed()["meta"].contains("path")) << t.out.str();
      EXPECT_FALSE(t.printed()["error"].contains("error_layer")) << t.out.str();
    } else {
      // An --output path the envelope is written to keeps it whole.
      EXPECT_EQ(t.printed()["meta"]["path"], "grp.export");
      // The old content was not JSON, so parsing the file proves that the error envelope replaced
      // it.
      EXPECT_EQ(json::parse(strutil::ReadTestFile(file))["success"], false);
    }
  }

  // A successful export still writes its file.
  RenderTree t("export");
  t.leaf->Annotations[std::string(kArtifactOutput)] = "true";
  t.flag("output", file.string());
  ASSERT_TRUE(writeSuccessEnvelopeJSON(t.leaf, {{"rows", 3}}));
  // The protection covers failures alone. The rows are read under data because an envelope with an
  // output path is not flattened.
  EXPECT_EQ(json::parse(strutil::ReadTestFile(file))["data"]["rows"], 3);
}

// The annotation records that a whole v2 envelope reached the reader as JSON. A filtered answer
// does not count, not even with --jq .meta, whose result still contains the marker text.
TEST_F(StructuredRenderTest, ContractMarkerAnnotation) {
  struct Case {
    std::string name;
    std::function<void(RenderTree&)> setup;
    bool marked;
  } cases[] = {
      {"minimised v2", [](RenderTree&) {}, true},
      {"full v2", [this](RenderTree&) { setEnv("SELLBOX_AGENT_MODE", "off"); }, true},
      {"v1", [this](RenderTree&) { setEnv("SELLBOX_AGENT_OUTPUT_CONTRACT", "v1"); }, false},
      {"--jq", [](RenderTree& t) { t.flag("jq", ".meta"); }, false},
      {"--fields", [](RenderTree& t) { t.flag("fields", "meta"); }, false},
      {"table format", [](RenderTree& t) { t.flag("format", "table"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are changed by some of the setups, so each case starts again from agent mode
    // with the default contract.
    setEnv("SELLBOX_AGENT_MODE", "on");
    setEnv("SELLBOX_AGENT_OUTPUT_CONTRACT", std::nullopt);
    RenderTree t;
    c.setup(t);
    ASSERT_TRUE(writeSuccessEnvelopeJSON(t.leaf, {{"id", 1}}));
    EXPECT_EQ(t.markerRendered(), c.marked);
  }

  // The plain fallback ignores filters and sets the marker for a v2 envelope.
  RenderTree t;
  t.flag("jq", ".data");
  ojson envelope = {{"success", false}, {"error", {{"reason", "r"}}}, {"meta", kMarkerOnly}};
  // Printed whole although --jq .data is set, so this path can still report an error when filters
  // are the cause of the trouble.
  ASSERT_TRUE(renderStructuredEnvelopeToStdout(t.leaf, envelope));
  EXPECT_EQ(t.printed(), json(envelope));
  EXPECT_TRUE(t.markerRendered());
  // A null command is answered with an error value instead of being dereferenced.
  auto none = renderStructuredEnvelopeToStdout(nullptr, envelope);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "command is not configured");
}

// A filter is applied to an error envelope when it addresses the error. One written for the
// success shape, such as .data.items[0], would hide the failure behind null, so the whole envelope
// is printed instead. Agent mode is off so that meta.path can serve as the sign of a full
// envelope.
TEST_F(StructuredRenderTest, ErrorEnvelopeFilters) {
  setEnv("SELLBOX_AGENT_MODE", "off");
  const errors::Error failure = errors::NewValidation("bad", {errors::WithReason("invalid_parameter_value")});
  struct Case {
    std::string name;
    std::string jq, fields;
    std::function<void(const json&)> check;
  } cases[] = {
      {"--jq on the success shape", ".data.items[0]", "",
       [](const json& got) {
         EXPECT_EQ(got["success"], false);
         EXPECT_EQ(got["error"]["reason"], "invalid_parameter_value");
         EXPECT_EQ(got["meta"]["path"], "grp.thing");
       }},
      {"--jq on the error", " .error.reason ", "", [](const json& got) { EXPECT_EQ(got, "invalid_parameter_value"); }},
      {"--fields error.reason", "", "error.reason",
       [](const json& got) {
         // A single key at the top means that the projection kept error and dropped success and
         // meta.
         EXPECT_EQ(got.size(), 1u);
         EXPECT_THAT(got.dump(), HasSubstr("invalid_parameter_value"));
         EXPECT_FALSE(got.contains("meta"));
       }},
      {"--fields on the success shape beats --jq", ".error", "data.id",
       [](const json& got) { EXPECT_EQ(got["error"]["reason"], "invalid_parameter_value"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderTree t;
    if (!c.jq.empty()) t.flag("jq", c.jq);
    if (!c.fields.empty()) t.flag("fields", c.fields);
    EXPECT_TRUE(writeErrorEnvelopeJSON(t.leaf, failure, "").SameValue(failure));
    c.check(t.printed());
  }

  // In agent mode an unfiltered error envelope is minimised although --jq was given.
  setEnv("SELLBOX_AGENT_MODE", "on");
  RenderTree t;
  t.flag("jq", ".data");
  (void)writeErrorEnvelopeJSON(t.leaf, failure, "");
  // error_layer belongs to the full error, as the verbose case shows, so its absence proves the
  // reduction.
  EXPECT_FALSE(t.printed()["error"].contains("error_layer"));
  EXPECT_FALSE(t.printed().contains("data"));
}

// When the filter itself fails, that failure takes the place of the original error in all three
// outputs: the returned value, the printed envelope and standard error. Adding 1 to a string fails
// while the filter runs, whereas the open bracket fails while it is parsed, hence the two reasons.
TEST_F(StructuredRenderTest, FailingErrorFilterIsReportedWithoutFilters) {
  const errors::Error failure = errors::NewValidation("bad", {errors::WithReason("invalid_parameter_value")});
  struct Case {
    std::string jq, reason;
  } cases[] = {
      {".error.reason + 1", "jq_eval_error"},
      {".error[", "jq_parse_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jq);
    RenderTree t;
    t.flag("jq", c.jq);
    // The padded id comes out as ev-9 and is kept although the error it is reported with has
    // changed.
    errors::Error counted = writeErrorEnvelopeJSON(t.leaf, failure, " ev-9 ");
    ASSERT_TRUE(counted.Find());
    EXPECT_EQ(counted.Find()->Reason, c.reason);
    json got = t.printed();  // one JSON document: the report of the filter failure
    EXPECT_EQ(got["success"], false);
    EXPECT_EQ(got["error"]["reason"], c.reason);
    EXPECT_THAT(t.err.str(), HasSubstr("(reason: " + c.reason + ")\nRECOVERY_EVENT_ID=ev-9\n"));
  }
}

TEST_F(StructuredRenderTest, UnwritableOutputFallsBackToPlainJSONWithTheMarker) {
  // A regular file stands where the output path needs a directory, so the write fails for any
  // user. Permission bits would not stop a privileged one.
  const fs::path blocker = dir_ / "blocker";
  { std::ofstream(blocker) << "x"; }
  // The empty contract stands for v2, so the fallback is tested with and without the marker.
  for (const char* contract : {"", "v1"}) {
    SCOPED_TRACE(contract);
    setEnv("SELLBOX_AGENT_OUTPUT_CONTRACT", contract);
    RenderTree t;
    t.flag("output", (blocker / "out.json").string());
    t.flag("jq", ".error");
    const errors::Error failure = errors::NewValidation("bad", {errors::WithReason("invalid_parameter_value")});
    errors::Error counted = writeErrorEnvelopeJSON(t.leaf, failure, "");
    ASSERT_TRUE(counted.Find());
    // The caller counts the failed write and not the validation error that was being reported.
    EXPECT_EQ(counted.Find()->Reason, "write_output_failed");
    json got = t.printed();  // one unfiltered envelope, the third attempt's
    EXPECT_EQ(got["error"]["reason"], "write_output_failed");
    const bool v2 = std::string(contract).empty();
    // Under v1 this holds both for a meta without the marker and for no meta at all, because
    // operator[] on the non-const got yields null for a missing key and contains is then false.
    EXPECT_EQ(got["meta"].contains("agent_output_contract"), v2);
    EXPECT_EQ(t.markerRendered(), v2);
  }
}

// Both records are set on the root while the leaf is the command that fails, so they are looked up
// beyond the command itself. Comparing the whole meta shows that the suggested command is carried
// over and nothing of the receipt is.
TEST_F(StructuredRenderTest, MinimisedErrorKeepsTheSuggestionNotTheReceipt) {
  RenderTree t;
  t.root->Annotations[std::string(kCompatibilityExecutionReceipt)] =
      R"({"applied":true,"requested_path":"grp.thng","executed_path":"grp.thing",)"
      R"("canonical_command":"sellbox grp thing","transformations":["subcommand_typo"],"catalog_source":"seed"})";
  t.root->Annotations[std::string(kCompatibilitySuggestion)] = R"({"suggested_command":"sellbox grp thing"})";
  (void)writeErrorEnvelopeJSON(t.leaf, errors::NewValidation("bad", {errors::WithReason("invalid_parameter_value")}), "");
  EXPECT_EQ(t.printed()["meta"], (json{{"agent_friendly", {{"compatibility", {{"suggested_command", "sellbox grp thing"}}}}},
                                       {"agent_output_contract", "v2"}}));
}

// With an output path the two payloads part ways: full has rows and count, projected has count
// alone. That makes it visible which of them reached which place.
TEST_F(StructuredRenderTest, OutputProjection) {
  const fs::path file = dir_ / "full.json";
  const ojson full = {{"rows", {1, 2, 3}}, {"count", 3}};
  const ojson projected = {{"count", 3}};
  {
    // The file gets the full envelope, standard output the projected one,
    // not minimised although agent mode is on.
    RenderTree t;
    t.flag("output", file.string());
    ASSERT_TRUE(writeSuccessEnvelopeJSONWithOutputProjection(t.leaf, full, projected));
    json inFile = json::parse(strutil::ReadTestFile(file));
    EXPECT_EQ(inFile["data"], json(full));
    EXPECT_EQ(inFile["meta"]["agent_output_contract"], "v2");
    json got = t.printed();
    // The projection is still under data with the full meta around it, which shows that it was not
    // flattened.
    EXPECT_EQ(got["data"], json(projected));
    EXPECT_EQ(got["meta"]["path"], "grp.thing");
    EXPECT_EQ(got["meta"]["agent_output_contract"], "v2");
    EXPECT_TRUE(t.markerRendered());
  }
  {
    // Filters apply to both sides; no marker annotation.
    RenderTree t;
    t.flag("output", file.string());
    t.flag("jq", ".data.count");
    ASSERT_TRUE(writeSuccessEnvelopeJSONWithOutputProjection(t.leaf, full, projected));
    // The filtered value replaces the whole envelope in the file as well: it now holds the bare
    // number 3.
    EXPECT_EQ(json::parse(strutil::ReadTestFile(file)), 3);
    EXPECT_EQ(t.printed(), 3);
    EXPECT_FALSE(t.markerRendered());
  }
  {
    // Without an output path the full payload is printed (here minimised).
    RenderTree t;
    ASSERT_TRUE(writeSuccessEnvelopeJSONWithOutputProjection(t.leaf, full, projected));
    // rows exists only in the full payload, and it stands at the top level, so the ordinary
    // minimised path was taken and the projection ignored.
    EXPECT_EQ(t.printed()["rows"], (json{1, 2, 3}));
  }
  {
    // The file cannot be written: nothing is printed.
    const fs::path blocker = dir_ / "blocker";
    { std::ofstream(blocker) << "x"; }
    RenderTree t;
    t.flag("output", (blocker / "out.json").string());
    EXPECT_FALSE(writeSuccessEnvelopeJSONWithOutputProjection(t.leaf, full, projected));
    // The write to the file comes first and its failure ends the call. Unlike the error writer
    // this one prints no substitute, so the caller learns of the failure from the returned value
    // alone.
    EXPECT_EQ(t.out.str(), "");
  }
}

// The annotations are padded with blanks and the expected values are not, so trimming is checked
// along the way. The two helpers differ in the tool name they report: the compaction meta takes
// the dynamic tool, the view context the RPC name.
TEST_F(StructuredRenderTest, CompactOptionsAndViewContext) {
  RenderTree t;
  t.flag("compact-output", " auto ");
  t.leaf->Annotations[std::string(kDynamicCommandPath)] = " ulvo.items.list ";
  t.leaf->Annotations[std::string(kDynamicTool)] = " list_items ";
  t.leaf->Annotations[std::string(kCompatibilityRPCName)] = " list_items_v2 ";
  output::CompactOptions opts = compactOptionsForCommand(t.leaf, output::Format::JSON);
  EXPECT_EQ(opts.Mode, "auto");
  EXPECT_TRUE(opts.AgentMode);
  // Equal to the upper limit of the inline normalisation, so a result that was accepted there does
  // not exceed the compaction threshold.
  EXPECT_EQ(opts.ThresholdBytes, 50000);
  EXPECT_EQ(opts.PreviewBytes, 8192);
  EXPECT_TRUE(opts.Contract == agentcontract::V2);
  ASSERT_TRUE(opts.Meta);
  EXPECT_EQ((*opts.Meta)["tool"], "list_items");
  // The contract depends on the format as well as on the environment: raw output is treated as v1
  // although v2 is in force.
  EXPECT_TRUE(compactOptionsForCommand(t.leaf, output::Format::Raw).Contract == agentcontract::V1);
  EXPECT_EQ(agentviewContextFromCommand(t.leaf), (std::pair<std::string, std::string>{"ulvo.items.list", "list_items_v2"}));
  // A command without these annotations gives two empty strings and not an error.
  EXPECT_EQ(agentviewContextFromCommand(t.root.get()), (std::pair<std::string, std::string>{}));

  // The projection test follows the gate and wants a successful object.
  RenderTree p;
  EXPECT_TRUE(shouldProjectStructuredAgentStdout(p.leaf, {{"success", true}, {"data", 1}}, true));
  EXPECT_FALSE(shouldProjectStructuredAgentStdout(p.leaf, {{"success", false}}, true));
  EXPECT_FALSE(shouldProjectStructuredAgentStdout(nullptr, {{"success", true}}, true));
  p.flag("jq", ".data");
  // The --jq flag stands in the way only when filters are to be applied. The next line asks the
  // same with applyFilters false, and the flag is ignored.
  EXPECT_FALSE(shouldProjectStructuredAgentStdout(p.leaf, {{"success", true}}, true));
  EXPECT_TRUE(shouldProjectStructuredAgentStdout(p.leaf, {{"success", true}}, false));
}

// Every figure of the rendering lands in its field of the workflow event; a
// result that was not compacted has no artifact.
TEST(EnvelopeOutputStats, EveryFigureReachesTheMetricsEvent) {
  for (const bool compacted : {true, false}) {
    SCOPED_TRACE(compacted);
    // The byte figures all differ, so a value copied into the wrong field shows up as a mismatch.
    EnvelopeOutputStats stats;
    stats.Render.RenderInputBytes = 11;
    stats.Render.FilteredBytes = 12;
    stats.Render.Compacted = compacted;
    stats.Render.OriginalBytes = 13;
    stats.Render.FinalPayloadBytes = 14;
    stats.Render.StdoutBytes = 15;
    stats.Render.OutputFileBytes = 16;
    stats.Render.Markdown.Bytes = 17;
    stats.Render.Markdown.Profile = "profile";
    stats.Render.StdoutFormat = "markdown";
    stats.Render.PersistFormat = "json";
    stats.EnvelopeBytes = 21;
    stats.MinimizedBytes = 22;
    stats.NormalizedBytes = 23;
    stats.Format = "table";
    stats.OutputTarget = "file";
    stats.OutputPath = "/o.json";
    stats.CompactMode = "force";
    stats.AgentMode = true;
    telemetry::OutputMetrics m;
    applyEnvelopeOutputStats(m, stats);
    EXPECT_EQ(m.RenderInputBytes, 11);
    EXPECT_EQ(m.FilteredBytes, 12);
    EXPECT_EQ(m.Compacted, compacted);
    // The artifact size is the original size, 13, taken over only when the result was compacted.
    // Otherwise OriginalBytes is still set, but no artifact exists to have a size.
    EXPECT_EQ(m.ArtifactBytes, compacted ? 13 : 0);
    EXPECT_EQ(m.FinalPayloadBytes, 14);
    EXPECT_EQ(m.StdoutBytes, 15);
    EXPECT_EQ(m.OutputFileBytes, 16);
    // The single figure for the output file feeds two fields of the event.
    EXPECT_EQ(m.JSONOutputFileBytes, 16);
    EXPECT_EQ(m.Markdown.Bytes, 17);
    EXPECT_EQ(m.Markdown.Profile, "profile");
    // Taken from the Markdown statistics, 17, and not from the 15 bytes counted for standard
    // output.
    EXPECT_EQ(m.MarkdownStdoutBytes, 17);
    EXPECT_EQ(m.StdoutFormat, "markdown");
    EXPECT_EQ(m.PersistFormat, "json");
    EXPECT_EQ(m.EnvelopeBytes, 21);
    EXPECT_EQ(m.MinimizedBytes, 22);
    EXPECT_EQ(m.NormalizedBytes, 23);
    EXPECT_EQ(m.Format, "table");
    EXPECT_EQ(m.OutputTarget, "file");
    EXPECT_EQ(m.OutputPath, "/o.json");
    EXPECT_EQ(m.CompactMode, "force");
    EXPECT_TRUE(m.AgentMode);
    // Figures the rendering does not measure stay as they were.
    EXPECT_EQ(m.PayloadBytes, 0);
    EXPECT_EQ(m.MCPPayloadBytes, 0);
  }
}

}  // namespace
}  // namespace sellbox::app
