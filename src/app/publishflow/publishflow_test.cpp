/*
 * Runs pipeline flows through a real command tree and checks what reaches the caller: the JSON
 * envelope, the warnings on stderr and the exit code. The flow tests share two helpers, one that
 * wraps a lambda as a flow step and one that runs the finished flow under a throwaway root. The
 * plain stage test goes the other way, from the command line through the flags to the params a
 * recording step sees, which it leaves in a namespace-level variable. The remaining tests pin the
 * stage list with its batch defaults, and how the local commands are attached to existing or
 * fallback groups.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/frame/root_test_support.hpp"
#include "app/publishflow/commands.hpp"
#include "cobracmd/command.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "strutil/scoped_env.hpp"

namespace sellbox::app::publishflow {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// On success the envelope is the parsed stdout; after an error it stays null, because stdout is
// parsed only when the run reported none. Tests therefore check err before they look into the
// envelope.
struct FlowRun {
  errors::Error err;
  Json envelope;
  std::string stderrText;
};

// Runs `flow` from the Run of a child of a bare root, the way a stage does.
FlowRun runFlow(execpipeline::CommandFlow flow, Json params) {
  // Pinned for the length of the run, so that a value in the developer's own environment cannot
  // change the result.
  strutil::ScopedEnv agentMode("SELLBOX_AGENT_MODE", "off");
  cobracmd::Command root;
  root.Use = "sellbox";
  auto stage = std::make_unique<Command>();
  stage->Use = "stage";
  // The lambda holds flow and params by reference. That works because the command runs inside this
  // function, while both parameters are still alive; the root must not outlive the call.
  stage->Run = [&](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return runProductPipelineFlow(c, flow, params);
  };
  root.AddCommand(std::move(stage));
  frametest::CapturedRun ran = frametest::runCaptured(root, {"stage"}, true);
  FlowRun r{std::move(ran.error), nullptr, std::move(ran.err)};
  if (!r.err) r.envelope = Json::parse(ran.out);
  return r;
}

// Adapts a lambda that needs only the flow state to the step signature, dropping the context. The
// lambda is copied into the step, so a flow can be returned from a function, as recordingFlow
// does; whatever the lambda itself captures by reference must still outlive the run.
execpipeline::FlowStep step(std::string name,
                            std::function<std::expected<void, errors::Error>(execpipeline::FlowState&)> run,
                            std::string policy = "abort") {
  execpipeline::FlowStep s;
  s.Name = std::move(name);
  s.OnFail = std::move(policy);
  s.Run = [run](const ctx::Context&, execpipeline::FlowState& st) { return run(st); };
  return s;
}

TEST(PublishflowRun, PayloadsHaltsAndFailures) {
  execpipeline::CommandFlow empty;
  empty.Steps.push_back(step("noop", [](execpipeline::FlowState&) -> std::expected<void, errors::Error> { return {}; }));
  auto none = runFlow(empty, Json::object());
  ASSERT_FALSE(none.err) << none.err.Text();
  EXPECT_EQ(none.envelope["success"], true);
  // A step that stores nothing still yields an empty object as data, not null, so readers can
  // index into it.
  EXPECT_EQ(none.envelope["data"], Json::object());

  // Params arrive as given; a halt stops later steps and prints as success.
  bool laterRan = false;
  execpipeline::CommandFlow halting;
  halting.Steps.push_back(step("check", [](execpipeline::FlowState& st) -> std::expected<void, errors::Error> {
    return std::unexpected(execpipeline::haltPendingFix(st, execpipeline::stringParam(st.Params, "work_dir", "?"), "n"));
  }));
  halting.Steps.push_back(step("later", [&](execpipeline::FlowState&) -> std::expected<void, errors::Error> {
    laterRan = true;
    return {};
  }));
  auto halted = runFlow(halting, Json{{"work_dir", " /w "}});
  ASSERT_FALSE(halted.err) << halted.err.Text();
  EXPECT_FALSE(laterRan);
  EXPECT_EQ(halted.envelope["data"]["status"], "pending_fix");
  // The padded " /w " comes out as "/w": the blanks are gone by the time the halt message is
  // printed, although the params were handed over with them.
  EXPECT_EQ(halted.envelope["data"]["message"], "/w");

  // A warned failure goes on; an aborting one names its step.
  execpipeline::CommandFlow failing;
  failing.Steps.push_back(step("soft", [](execpipeline::FlowState&) -> std::expected<void, errors::Error> {
    return std::unexpected(errors::New("meh"));
  }, "warn"));
  failing.Steps.push_back(step("split-material", [](execpipeline::FlowState&) -> std::expected<void, errors::Error> {
    return std::unexpected(errors::NewInternal("boom"));
  }));
  auto failed = runFlow(failing, Json::object());
  ASSERT_TRUE(failed.err);
  // Steps are counted from 1 and the warned one counts too, so the second step is reported as 2.
  // Comparing rfind(prefix, 0) with 0 demands the text at the very start of the message.
  EXPECT_EQ(failed.err.Text().rfind("flow step 2 (split-material): ", 0), 0u) << failed.err.Text();
  EXPECT_NE(failed.stderrText.find("WARN: step soft failed: meh"), std::string::npos) << failed.stderrText;
  // The internal error keeps its own exit code, 70, after the step prefix has been put in front of
  // its text.
  EXPECT_EQ(errors::ExitCode(failed.err), 70);
}

// What the last recordingFlow run was given.
Json recordedParams;

// Has no captures because newPlainStageCommand takes a bare function pointer; that is why the
// result travels through recordedParams. A run without params is recorded as null.
execpipeline::CommandFlow recordingFlow() {
  execpipeline::CommandFlow flow;
  flow.Steps.push_back(step("record", [](execpipeline::FlowState& st) -> std::expected<void, errors::Error> {
    recordedParams = st.Params ? *st.Params : Json();
    return {};
  }));
  return flow;
}

// A plain stage hands its flags to the flow as given, in flag order and
// under each flag's parameter name; defaults count.
TEST(PublishflowPlainStage, FlagsArriveAsParamsInFlagOrder) {
  strutil::ScopedEnv agentMode("SELLBOX_AGENT_MODE", "off");
  for (const auto& [args, want] : std::vector<std::pair<Strings, Json>>{
           {{"plain"}, Json{{"in", ""}, {"with_date", false}, {"header_row", "1"}}},
           {{"plain", "--with-date", "--header-row", "2", "--in", "x.json"},
            Json{{"in", "x.json"}, {"with_date", true}, {"header_row", "2"}}},
       }) {
    SCOPED_TRACE(args.size());
    // Cleared before each case, so that a flow that never ran shows up as null instead of passing
    // with the params of the case before.
    recordedParams = nullptr;
    cobracmd::Command root;
    root.Use = "sellbox";
    // Neither the usage texts nor the empty contract mark a flag as required, so the first case
    // may leave out --in and still reach the flow with an empty string.
    root.AddCommand(newPlainStageCommand(
        "plain", "A plain stage", "", {{"in", "in", "Input"}, {"with-date", "with_date", "Dated", true},
                                       {"header-row", "header_row", "Header row", false, "1"}},
        [] { return StaticCommandContract{}; }, recordingFlow));
    const errors::Error failed = frametest::runCaptured(root, args, true).error;
    ASSERT_FALSE(failed) << failed.Text();
    // Comparing the dumped text makes key order count. The second case passes --in last, yet "in"
    // must come first, as it was declared. "2" stays a string, since only boolean flags change
    // type.
    EXPECT_EQ(recordedParams.dump(), want.dump());
  }
}

TEST(PublishflowGroup, StagesInOrderWithBatchFlagDefaults) {
  auto group = newPublishflowCommand();
  Strings names;
  for (Command* c : group->Commands()) names.push_back(c->Name());
  // The whole list is compared, so adding, renaming or moving a stage means changing this
  // expectation as well.
  EXPECT_EQ(names, (Strings{"material-collect", "material-extract", "fetch-material-result", "publish-from-json",
                            "render-product-excel", "parse-product-excel", "split-material", "export-template-excel",
                            "query-template-info-by-id", "render-completeness-excel", "parse-completed-excel",
                            "check-category"}));
  for (Command* c : group->Commands()) {
    bool batch = c->LookupFlag("batch") != nullptr;
    // The first five stages take batch flags and the other seven must not; a new batch stage has
    // to be added here too.
    bool wantBatch = c->Name() == "material-collect" || c->Name() == "material-extract" ||
                     c->Name() == "fetch-material-result" || c->Name() == "publish-from-json" ||
                     c->Name() == "render-product-excel";
    EXPECT_EQ(batch, wantBatch) << c->Name();
    // Halts exit 0 while other reported failures do not: every help says so.
    EXPECT_TRUE(c->Long.ends_with(kStageHaltHelp)) << c->Name();
  }
  // These are the initial values of the struct itself, with no flag registered. registerBatchFlags
  // spells out 1 and 50 again, so the two places have to be changed together.
  BatchFlags defaults;
  EXPECT_EQ(batchParams("/w", defaults),
            Json({{"work_dir", "/w"}, {"dirs", ""}, {"batch_index", 1}, {"batch_size", 50}, {"force", ""}}));
}

TEST(StorefrontInjection, KeepsCatalogGroupsAndAddsTheLocalCollector) {
  // Looks at direct children only and gives null when the name is absent, which lets the tests
  // check for absence as well as identity.
  const auto named = [](Command& parent, std::string_view name) -> Command* {
    for (Command* c : parent.Commands()) {
      if (c->Name() == name) return c;
    }
    return nullptr;
  };
  // No catalog: fallback groups are made.
  Command bare;
  bare.Use = "sellbox";
  Command* handed = nullptr;
  bool collectorFirst = false;
  injectLocalPipelineCommands(bare, [&](Command& group) {
    handed = &group;
    // Looked up inside the callback, because after the call the collector would be there whichever
    // was attached first.
    collectorFirst = named(group, "material-collect") != nullptr;
  });
  Command* storefront = named(*named(bare, "ulvo"), "storefront");
  ASSERT_NE(storefront, nullptr);
  EXPECT_NE(named(*storefront, "material-collect"), nullptr);
  // The site injection receives the storefront group after the collector.
  EXPECT_EQ(handed, storefront);
  EXPECT_TRUE(collectorFirst);
  EXPECT_EQ(named(bare, "ulvo")->Short, "ULVO (Veltrix.com) operations");
  EXPECT_EQ(storefront->Short, "Storefront website operations");
  // The key is written out instead of using the constant, so a change to the constant's text fails
  // here.
  EXPECT_EQ(storefront->Annotations["sellbox.dynamic_bootstrap_fallback"], "true");

  // A catalog's own groups receive the local commands.
  Command root;
  root.Use = "sellbox";
  auto ulvo = std::make_unique<Command>();
  ulvo->Use = "ulvo";
  auto catalogStorefront = std::make_unique<Command>();
  catalogStorefront->Use = "storefront";
  // The pointer stays good when ulvo is moved into the root below: the move passes on ownership
  // and leaves the command objects where they are.
  Command* kept = &ulvo->AddCommand(std::move(catalogStorefront));
  root.AddCommand(std::move(ulvo));
  injectLocalPipelineCommands(root);
  // One child means the existing ulvo group was reused and no second one was put beside it;
  // comparing with kept shows the same for the storefront group.
  ASSERT_EQ(root.Commands().size(), 1u);
  ASSERT_EQ(named(*named(root, "ulvo"), "storefront"), kept);
  EXPECT_NE(named(*kept, "material-collect"), nullptr);
}

}  // namespace
}  // namespace sellbox::app::publishflow
