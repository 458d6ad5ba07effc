#include "mcp2cli/call_args.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "mcp2cli/test_support.hpp"

namespace sellbox::mcp2cli {
namespace {

using testing::J;

using namespace std::chrono_literals;

ir::Tool toolWith(std::string rpc, std::initializer_list<const char*> props) {
  ir::Tool t;
  t.RPCName = std::move(rpc);
  ir::Schema s;
  s.Type = "object";
  for (const char* p : props) s.Properties[p].Type = "string";
  t.InputSchema = s;
  return t;
}

const TimePoint kNow = TimePoint{} + 1'700'000'000'000ms;
constexpr std::int64_t kNowMs = 1'700'000'000'000;
constexpr std::int64_t kBoundary = kNowMs - 32LL * 24 * 3600 * 1000;

TEST(ApplyRuntimeDefaults, FillsTheConversationCursorAndTimeRangeDomain) {
  auto msg = toolWith(" Query_Conversation_Msg ", {"limitTimeStamp", "forward"});
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {R"({"conversationId":"c"})", R"({"conversationId":"c","limitTimeStamp":1700000000000})"},
      {R"({"forward":true})", R"({"forward":true})"},
      {R"({"forward":"true"})", R"({"forward":"true","limitTimeStamp":1700000000000})"},
      {R"({"limitTimeStamp":null})", R"({"limitTimeStamp":1700000000000})"},
      {R"({"limitTimeStamp":0})", R"({"limitTimeStamp":0})"},
  };
  for (const auto& c : cases) {
    Json args = J(c.args);
    EXPECT_EQ(ApplyRuntimeDefaults(args, kNow, msg), J(c.want)) << c.args;
    EXPECT_EQ(args, J(c.args)) << "the input is not changed";
  }
  EXPECT_EQ(ApplyRuntimeDefaults(J("{}"), kNow, toolWith("query_conversation_msg", {"count"})), J("{}"));
  ir::Tool bare;
  bare.RPCName = "query_conversation_msg";
  EXPECT_EQ(ApplyRuntimeDefaults(J(R"({"a":1})"), kNow, bare), J(R"({"a":1})"));

  auto range = toolWith("query_conversation_msg_timeRange", {"domain"});
  range.InputSchema->Properties["domain"].Default = Json("ulvo");
  EXPECT_EQ(ApplyRuntimeDefaults(J("{}"), kNow, range), J(R"({"domain":"ulvo"})"));
  EXPECT_EQ(ApplyRuntimeDefaults(J(R"({"domain":"tarvo"})"), kNow, range), J(R"({"domain":"tarvo"})"));
  range.InputSchema->Properties["domain"].Default = Json("  ");
  EXPECT_EQ(ApplyRuntimeDefaults(J("{}"), kNow, range), J("{}"));
  range.InputSchema->Properties["domain"].Default = Json(3);
  EXPECT_EQ(ApplyRuntimeDefaults(J("{}"), kNow, range), J("{}"));
}

TEST(ApplyConversationMessageWindow, ClampsForwardAndStopsBackwardPastTheBoundary) {
  auto msg = toolWith("query_conversation_msg", {});
  auto run = [&](const std::string& args) {
    Json in = Json::parse(args);
    auto r = ApplyConversationMessageWindow(&in, kNow, msg);
    EXPECT_EQ(in, Json::parse(args)) << "the caller's object is never changed";
    return r;
  };
  std::string at = std::to_string(kBoundary), before = std::to_string(kBoundary - 1);

  auto edge = run(R"({"conversationId":"c","limitTimeStamp":)" + at + "}");
  EXPECT_FALSE(edge.Applied);

  auto stop = run(R"({"conversationId":"c","limitTimeStamp":)" + before + "}");
  EXPECT_TRUE(stop.Applied);
  EXPECT_TRUE(stop.Terminal);
  EXPECT_EQ(stop.Reason, "history_window_exhausted");
  EXPECT_EQ(stop.NextAction, "stop_pagination");
  EXPECT_EQ(stop.RequestedTimestamp, kBoundary - 1);
  EXPECT_EQ(stop.BoundaryTimestamp, kBoundary);
  EXPECT_EQ((*stop.Arguments)["limitTimeStamp"], kBoundary - 1);

  auto clamp = run(R"({"request":{"conversationId":"c","limitTimeStamp":5,"forward":true}})");
  EXPECT_TRUE(clamp.Applied);
  EXPECT_FALSE(clamp.Terminal);
  EXPECT_EQ(clamp.Reason, "history_window_clamped");
  EXPECT_EQ((*clamp.Arguments)["request"]["limitTimeStamp"], kBoundary);

  for (const char* off : {R"({"conversationId":"c","limitTimeStamp":"5"})", R"({"conversationId":" ","limitTimeStamp":5})",
                          R"({"conversationId":"c","limitTimeStamp":5.5})",
                          R"({"conversationId":"c","limitTimeStamp":5,"forward":"yes"})"}) {
    auto r = run(off);
    EXPECT_FALSE(r.Applied) << off;
    EXPECT_EQ(*r.Arguments, J(off)) << off;
  }
  EXPECT_FALSE(ApplyConversationMessageWindow(nullptr, kNow, msg).Arguments);
  EXPECT_EQ(ConversationMessageInt64(J("3.0")), 3);
  EXPECT_FALSE(ConversationMessageInt64(J("1e30")).has_value());
}

TEST(ApplyConversationMessageWindow, TakingTheArgumentsGivesTheSameResult) {
  auto msg = toolWith("query_conversation_msg", {});
  ir::Tool other;
  other.RPCName = "search_items";
  const std::string before = std::to_string(kBoundary - 1);
  const std::string cases[] = {R"({"conversationId":"c","limitTimeStamp":)" + before + "}",
                               R"({"request":{"conversationId":"c","limitTimeStamp":5,"forward":true}})",
                               R"({"ids":[1,2,3]})"};
  for (const ir::Tool* tool : {&msg, &other}) {
    for (const std::string& args : cases) {
      Json in = J(args.c_str());
      auto copied = ApplyConversationMessageWindow(&in, kNow, *tool);
      auto taken = ApplyConversationMessageWindow(ir::JSONValue(J(args.c_str())), kNow, *tool);
      EXPECT_EQ(taken.Arguments, copied.Arguments) << args;
      EXPECT_EQ(taken.Applied, copied.Applied) << args;
      EXPECT_EQ(taken.Terminal, copied.Terminal) << args;
      EXPECT_EQ(taken.Reason, copied.Reason) << args;
    }
  }
  // Arguments the window leaves alone are the caller's own object, moved.
  ir::JSONValue big(J(R"({"ids":[1,2,3]})"));
  const Json* address = big.get();
  EXPECT_EQ(ApplyConversationMessageWindow(std::move(big), kNow, other).Arguments.get(), address);
  EXPECT_FALSE(ApplyConversationMessageWindow(ir::JSONValue(), kNow, msg).Arguments);
}

TEST(DeprecatedToolPolicy, MatchesTheOldConversationToolExactly) {
  ir::Product p;
  p.ID = "veltrix__ulvo-im-server";
  ir::Tool t;
  t.RPCName = " query_conversation_msg ";
  auto d = DeprecatedToolPolicy(p, t);
  EXPECT_TRUE(d.Deprecated);
  EXPECT_EQ(d.Reason, "tool_deprecated");
  EXPECT_EQ(d.Replacement, "sellbox ulvo qk list-conversation-msg-time-range");
  p.DomainName = "Veltrix__ulvo-im-server";
  EXPECT_FALSE(DeprecatedToolPolicy(p, t).Deprecated);
}

TEST(PrepareCallArguments, HiddenDefaultsCallerValuesAndWrapper) {
  auto send = toolWith("send_msg", {"chatTypeEnum", "messageType", "content"});
  EXPECT_EQ(PrepareCallArguments(J(R"({"messageType":"CARD","extra":1})"), send),
            J(R"({"chatTypeEnum":"SINGLE","messageType":"CARD","extra":1})"));

  ir::Tool contact;
  contact.RPCName = "query_contact";
  EXPECT_EQ(PrepareCallArguments(J("{}"), contact), J(R"({"type":0,"startVersion":0})"));

  auto wrapped = toolWith("query_recent_conversation", {"domain", "count"});
  wrapped.FlattenedWrapper = " request ";
  EXPECT_EQ(PrepareCallArguments(J(R"({"count":5})"), wrapped),
            J(R"({"request":{"domain":"ulvo","count":5}})"));
  EXPECT_EQ(PrepareCallArguments(J(R"({"request":{"count":5}})"), wrapped),
            J(R"({"domain":"ulvo","request":{"count":5}})"));
}

}  // namespace
}  // namespace sellbox::mcp2cli
