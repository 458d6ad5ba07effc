#include "execpipeline/shared/flow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "execpipeline/shared/registry.hpp"

namespace sellbox::execpipeline {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;

ir::Product MakeProduct(std::string id, std::string command) {
  ir::Product p;
  p.ID = std::move(id);
  p.Command = std::move(command);
  return p;
}

ir::Tool MakeTool(std::string group, std::string cli) {
  ir::Tool t;
  t.Group = std::move(group);
  t.CLIName = std::move(cli);
  return t;
}

ToolHooks WarnHooks() {
  ToolHooks h;
  h.OnPreFail = "warn";
  return h;
}

CommandFlow Named(std::string flag) {
  CommandFlow flow;
  flow.ExtraFlags.push_back(FlowFlag{std::move(flag), "help"});
  return flow;
}

// The flag name of the flow found, "" when none.
std::string Found(const Registry& r, const ir::Product& p, const ir::Tool& t) {
  const CommandFlow* f = r.LookupFlow(p, t);
  return f == nullptr ? "" : f->ExtraFlags.at(0).Name;
}

TEST(Registry, KeySearchOrderAndProductSuffixFallback) {
  Registry r;
  ASSERT_TRUE(r.RegisterFlow({"ulvo.product.publish-from-json"}, Named("grouped")).has_value());
  ASSERT_TRUE(r.RegisterFlow({"ulvo.publish-from-json"}, Named("plain")).has_value());
  ASSERT_TRUE(r.RegisterFlow({"website.material-collect"}, Named("site")).has_value());
  ASSERT_TRUE(r.RegisterFlow({"shop.only-suffix"}, Named("bare-id")).has_value());

  struct Case {
    ir::Product product;
    ir::Tool tool;
    std::string want;
  } cases[] = {
      {MakeProduct("veltrix__ulvo-im", "ulvo"), MakeTool("product", "publish-from-json"), "grouped"},
      {MakeProduct("veltrix__ulvo-im", "ulvo"), MakeTool("", "publish-from-json"), "plain"},
      // A group with no entry of its own falls back to command.cli-name.
      {MakeProduct("veltrix__ulvo-im", "ulvo"), MakeTool("other", "publish-from-json"), "plain"},
      {MakeProduct("tw__shop-website", "ulvo"), MakeTool("", "material-collect"), "site"},
      {MakeProduct("tw__shop-website", "ulvo"), MakeTool("material-collector", "material-collect"), "site"},
      {MakeProduct("  shop  ", "ulvo"), MakeTool("", "only-suffix"), "bare-id"},
      // Parts of a key are used as they are.
      {MakeProduct("veltrix__ulvo-im", "Ulvo"), MakeTool("", "publish-from-json"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Found(r, c.product, c.tool), c.want) << c.product.ID << " " << c.product.Command << " " << c.tool.Group;
  }
  EXPECT_THAT(LookupKeys(MakeProduct("tw__shop-website", "ulvo"), MakeTool("g", "x")),
              ElementsAre("ulvo.g.x", "ulvo.x", "website.g.x", "website.x"));
  // A suffix equal to the command gives no second round.
  EXPECT_THAT(LookupKeys(MakeProduct("x__y-ulvo", "ulvo"), MakeTool("", "z")), ElementsAre("ulvo.z"));
}

TEST(Registry, ProductIDSuffix) {
  struct Case {
    std::string id, want;
  } cases[] = {{"a__b-c", "c"}, {"a__b", "b"}, {"d", "d"}, {"  x__y-z-w ", "w"}, {"   ", ""}, {"a__b__c-d", "d"}};
  for (const auto& c : cases) EXPECT_EQ(productIDPrefix(MakeProduct(c.id, "")), c.want) << c.id;
}

TEST(Registry, RefusesTakenOrBlankKeysWithoutRegisteringAny) {
  Registry r;
  ASSERT_TRUE(r.RegisterHooks({"ulvo.a", "website.a"}, WarnHooks()).has_value());
  auto dup = r.RegisterHooks({"ulvo.b", "website.a"}, ToolHooks{});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), R"(register hooks: "website.a" is already registered)");
  EXPECT_FALSE(r.RegisterFlow({}, CommandFlow{}).has_value());
  EXPECT_FALSE(r.RegisterFlow({"ulvo.c", " "}, CommandFlow{}).has_value());
  EXPECT_FALSE(r.RegisterFlow({"ulvo.d", "ulvo.d"}, CommandFlow{}).has_value());

  const auto p = MakeProduct("x__y", "ulvo");
  EXPECT_EQ(r.Lookup(p, MakeTool("", "b")), nullptr);  // the refused call left nothing behind
  EXPECT_EQ(r.LookupFlow(p, MakeTool("", "c")), nullptr);
  // Both keys share one record; flows and hooks are separate tables.
  const ToolHooks* viaUlvo = r.Lookup(p, MakeTool("", "a"));
  ASSERT_NE(viaUlvo, nullptr);
  EXPECT_EQ(viaUlvo->OnPreFail, "warn");
  EXPECT_EQ(viaUlvo, r.Lookup(MakeProduct("z", "website"), MakeTool("", "a")));
  EXPECT_EQ(r.LookupFlow(p, MakeTool("", "a")), nullptr);
}

FlowStep Step(std::string name, FailPolicy policy, std::function<errors::Error(FlowState&)> body) {
  FlowStep step;
  step.Name = std::move(name);
  step.OnFail = std::move(policy);
  step.Run = [body](const ctx::Context&, FlowState& s) -> std::expected<void, errors::Error> {
    if (errors::Error e = body(s)) return std::unexpected(e);
    return {};
  };
  return step;
}

CommandFlow Flow(std::vector<FlowStep> steps) {
  CommandFlow flow;
  flow.Steps = std::move(steps);
  return flow;
}

struct FlowFixture : ::testing::Test {
  FlowState state;
  std::string warnings;
  std::vector<std::string> ran;
  int cleanups = 0;

  FlowStep Record(std::string name) {
    return Step(name, "", [this, name](FlowState&) {
      ran.push_back(name);
      return errors::Error{};
    });
  }
  FlowStep SetsOutputAndCleanup() {
    return Step("setup", "", [this](FlowState& s) {
      (*s.Values)["_output"] = Json{{"ok", true}};
      (*s.Values)["_cleanup"] = std::function<void()>([this] { ++cleanups; });
      return errors::Error{};
    });
  }
  std::expected<FlowResult, errors::Error> Execute(const CommandFlow& flow) {
    return flow.ExecuteWithStderr(ctx::Context{}, state, [this](std::string_view t) { warnings += t; });
  }
};

TEST_F(FlowFixture, FailPoliciesOfASteps) {
  struct Case {
    FailPolicy policy;
    bool fails;
    std::string warning;
  } cases[] = {
      {"warn", false, "WARN: step fetch failed: boom\n"},
      {"ignore", false, ""},
      {"retry", false, ""},  // an unknown policy goes on silently
      {"", true, ""},
      {"abort", true, ""},
  };
  for (const auto& c : cases) {
    warnings.clear();
    ran.clear();
    cleanups = 0;
    state = FlowState{};
    const errors::Error boom = errors::NewValidation("boom", {errors::WithReason("invalid_argument")});
    CommandFlow flow = Flow({SetsOutputAndCleanup(), Step("fetch", c.policy, [&](FlowState&) { return boom; }), Record("last")});
    auto res = Execute(flow);
    EXPECT_EQ(warnings, c.warning) << c.policy;
    EXPECT_EQ(cleanups, 1) << c.policy;
    if (c.fails) {
      ASSERT_FALSE(res.has_value()) << c.policy;
      EXPECT_EQ(res.error().Text(), "flow step 2 (fetch): boom");
      EXPECT_TRUE(res.error().FindError().SameValue(boom));  // the structured error stays reachable
      EXPECT_TRUE(ran.empty());
    } else {
      ASSERT_TRUE(res.has_value()) << c.policy;
      EXPECT_EQ(std::any_cast<Json>(res->Payload), (Json{{"ok", true}}));
      EXPECT_THAT(ran, ElementsAre("last"));
    }
  }
}

TEST_F(FlowFixture, HaltEndsEarlyAsSuccessWithOutputRawTextsAndCleanup) {
  CommandFlow flow = Flow({SetsOutputAndCleanup(), Step("raw", "", [](FlowState& s) {
                      (*s.Values)["_raw_request"] = std::string("req");
                      (*s.Values)["_raw_response"] = 42;
                      return errors::Wrapf("stop here", ErrFlowHalted());
                    }),
                    Record("never")});
  auto res = Execute(flow);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->RawRequest, "req");
  EXPECT_EQ(res->RawResponse, "42");
  EXPECT_TRUE(res->Payload.has_value());
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(ErrFlowHalted().Text(), "flow halted");
}

TEST_F(FlowFixture, CleanupRunsWhenAStepThrowsAndOtherCleanupTypesAreIgnored) {
  CommandFlow throwing = Flow({SetsOutputAndCleanup(), Step("bad", "", [](FlowState&) -> errors::Error {
                          throw std::runtime_error("unexpected");
                        })});
  EXPECT_THROW((void)Execute(throwing), std::runtime_error);
  EXPECT_EQ(cleanups, 1);

  state = FlowState{};
  CommandFlow odd = Flow({Step("odd", "", [](FlowState& s) {
    (*s.Values)["_cleanup"] = std::string("not an operation");
    return errors::Error{};
  })});
  auto res = Execute(odd);
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(res->Payload.has_value());
}

TEST_F(FlowFixture, DryRunSkipsStepsWithSideEffects) {
  FlowStep post = Record("post");
  post.SideEffects = true;
  CommandFlow flow = Flow({Record("prepare"), post, Step("check", "", [this](FlowState& s) {
                      ran.push_back(s.DryRun ? "check(dry)" : "check");
                      return errors::Error{};
                    })});
  state.DryRun = true;
  ASSERT_TRUE(Execute(flow).has_value());
  EXPECT_THAT(ran, ElementsAre("prepare", "check(dry)"));
}

TEST(FlowState, GetStringDefaultTextForms) {
  FlowState s;
  EXPECT_EQ(s.GetString("x"), "");  // no Values at all
  s.Values.emplace();
  auto& v = *s.Values;
  v["n"] = 3;
  v["d"] = 2.5;
  v["b"] = false;
  v["s"] = std::string("text");
  v["j"] = Json{{"a", 1}};
  v["none"] = std::any{};
  v["other"] = std::vector<int>{1};
  struct Case {
    std::string key, want;
  } cases[] = {{"n", "3"},           {"d", "2.5"},   {"b", "false"}, {"s", "text"},
               {"j", R"({"a":1})"}, {"none", ""},   {"other", ""},  {"missing", ""}};
  for (const auto& c : cases) EXPECT_EQ(s.GetString(c.key), c.want) << c.key;
}

}  // namespace
}  // namespace sellbox::execpipeline
