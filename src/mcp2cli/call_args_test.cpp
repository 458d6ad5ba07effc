/*
 * Checks how call arguments are defaulted, held to the history window, wrapped for sending and
 * read for a write's name. The early tests run small hand-built tools against a fixed clock and
 * compare whole objects. The later ones build tools from JSON schemas, pass arguments through
 * NormaliseCallArguments and compare digests from writeclaim::NameRequest, so they cover schema
 * coercion and the claim's own canonical form together. Equal digests mean two spellings count as
 * one write; different digests mean they stay two.
 */
#include "mcp2cli/call_args.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "jsonstrict/json.hpp"
#include "mcp2cli/mapping/schema.hpp"
#include "mcp2cli/test_support.hpp"
#include "writeclaim/request_claim.hpp"

namespace sellbox::mcp2cli {
namespace {

using testing::J;

using namespace std::chrono_literals;

// Builds a tool whose listed properties are strings without defaults. Tests that need another type
// or a default change the returned schema, and an empty list still gives a schema, unlike a tool
// with no InputSchema at all.
ir::Tool toolWith(std::string rpc, std::initializer_list<const char*> props) {
  ir::Tool t;
  t.RPCName = std::move(rpc);
  ir::Schema s;
  s.Type = "object";
  for (const char* p : props) s.Properties[p].Type = "string";
  t.InputSchema = s;
  return t;
}

// The clock must not be TimePoint{}, which the code under test reads as "use the current time" and
// which would make the expected stamps drift.
const TimePoint kNow = TimePoint{} + 1'700'000'000'000ms;
constexpr std::int64_t kNowMs = 1'700'000'000'000;
// 32 days are 2,764,800,000 ms, so the boundary is 1,697,235,200,000. The LL matters: that product
// is past the range of a 32-bit int.
constexpr std::int64_t kBoundary = kNowMs - 32LL * 24 * 3600 * 1000;

TEST(ApplyRuntimeDefaults, FillsTheConversationCursorAndTimeRangeDomain) {
  // The odd case and the blanks are deliberate: tool names are matched trimmed and without regard
  // to case.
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
  // Only a real boolean true counts as forward, so the text "true" still gets a cursor. A null
  // cursor counts as missing, while 0 is a value and stays.
  for (const auto& c : cases) {
    Json args = J(c.args);
    EXPECT_EQ(ApplyRuntimeDefaults(args, kNow, msg), J(c.want)) << c.args;
    EXPECT_EQ(args, J(c.args)) << "the input is not changed";
  }
  // The cursor is added only when the schema lists limitTimeStamp; a tool without a schema gets
  // its arguments back as they came.
  EXPECT_EQ(ApplyRuntimeDefaults(J("{}"), kNow, toolWith("query_conversation_msg", {"count"})), J("{}"));
  ir::Tool bare;
  bare.RPCName = "query_conversation_msg";
  EXPECT_EQ(ApplyRuntimeDefaults(J(R"({"a":1})"), kNow, bare), J(R"({"a":1})"));

  // The time-range tool takes its domain from the schema's default, and only when the caller gave
  // none. A blank default or one that is not a string, like the 3 below, adds nothing.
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
  // Parses the text a second time for the comparison, so a clamp written through to the input
  // would show up here.
  auto run = [&](const std::string& args) {
    Json in = Json::parse(args);
    auto r = ApplyConversationMessageWindow(&in, kNow, msg);
    EXPECT_EQ(in, Json::parse(args)) << "the caller's object is never changed";
    return r;
  };
  std::string at = std::to_string(kBoundary), before = std::to_string(kBoundary - 1);

  // The boundary itself is still inside the window; one millisecond earlier is outside.
  auto edge = run(R"({"conversationId":"c","limitTimeStamp":)" + at + "}");
  EXPECT_FALSE(edge.Applied);

  auto stop = run(R"({"conversationId":"c","limitTimeStamp":)" + before + "}");
  EXPECT_TRUE(stop.Applied);
  EXPECT_TRUE(stop.Terminal);
  EXPECT_EQ(stop.Reason, "history_window_exhausted");
  EXPECT_EQ(stop.NextAction, "stop_pagination");
  EXPECT_EQ(stop.RequestedTimestamp, kBoundary - 1);
  EXPECT_EQ(stop.BoundaryTimestamp, kBoundary);
  // A backward stop keeps the timestamp the caller asked for; only a forward read has it
  // rewritten.
  EXPECT_EQ((*stop.Arguments)["limitTimeStamp"], kBoundary - 1);

  // When a "request" object is present the window reads and clamps inside it, so the new value
  // must appear there and not at the top level.
  auto clamp = run(R"({"request":{"conversationId":"c","limitTimeStamp":5,"forward":true}})");
  EXPECT_TRUE(clamp.Applied);
  EXPECT_FALSE(clamp.Terminal);
  EXPECT_EQ(clamp.Reason, "history_window_clamped");
  EXPECT_EQ((*clamp.Arguments)["request"]["limitTimeStamp"], kBoundary);

  // Every case has a timestamp far before the boundary or one that can't be used, and leaves by a
  // different guard: text instead of a number, a blank conversation id, a fraction, and a forward
  // that is not a boolean. The arguments come back unchanged.
  for (const char* off : {R"({"conversationId":"c","limitTimeStamp":"5"})", R"({"conversationId":" ","limitTimeStamp":5})",
                          R"({"conversationId":"c","limitTimeStamp":5.5})",
                          R"({"conversationId":"c","limitTimeStamp":5,"forward":"yes"})"}) {
    auto r = run(off);
    EXPECT_FALSE(r.Applied) << off;
    EXPECT_EQ(*r.Arguments, J(off)) << off;
  }
  EXPECT_FALSE(ApplyConversationMessageWindow(nullptr, kNow, msg).Arguments);
  // A whole double such as 3.0 converts; 1e30 has no fraction either but is beyond 64 bits, so it
  // gives nullopt rather than a wrapped value.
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
  // The second tool is not the conversation tool and takes the moving path, while the first goes
  // through the copying overload. Both must agree with the plain copy on the same input.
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
  // The address is taken before the move; finding it again in the result proves that the object
  // was handed over and not rebuilt.
  const Json* address = big.get();
  EXPECT_EQ(ApplyConversationMessageWindow(std::move(big), kNow, other).Arguments.get(), address);
  EXPECT_FALSE(ApplyConversationMessageWindow(ir::JSONValue(), kNow, msg).Arguments);
}

TEST(DeprecatedToolPolicy, MatchesTheOldConversationToolExactly) {
  ir::Product p;
  // With no DomainName set, the ID stands in for it.
  p.ID = "veltrix__ulvo-im-server";
  ir::Tool t;
  t.RPCName = " query_conversation_msg ";
  auto d = DeprecatedToolPolicy(p, t);
  EXPECT_TRUE(d.Deprecated);
  EXPECT_EQ(d.Reason, "tool_deprecated");
  EXPECT_EQ(d.Replacement, "sellbox ulvo qk list-conversation-msg-time-range");
  // Once DomainName is set it wins over the ID, and it is compared with case, so the capital V
  // alone turns the policy off.
  p.DomainName = "Veltrix__ulvo-im-server";
  EXPECT_FALSE(DeprecatedToolPolicy(p, t).Deprecated);
}

TEST(PrepareCallArguments, HiddenDefaultsCallerValuesAndWrapper) {
  // The hidden entranceSource default is left out because this schema does not list it. The
  // caller's messageType replaces the default in place, and the unknown "extra" is passed on.
  auto send = toolWith("send_msg", {"chatTypeEnum", "messageType", "content"});
  EXPECT_EQ(PrepareCallArguments(J(R"({"messageType":"CARD","extra":1})"), send),
            J(R"({"chatTypeEnum":"SINGLE","messageType":"CARD","extra":1})"));

  // Without a schema there is nothing to filter by, so the tool's whole row of hidden defaults is
  // sent.
  ir::Tool contact;
  contact.RPCName = "query_contact";
  EXPECT_EQ(PrepareCallArguments(J("{}"), contact), J(R"({"type":0,"startVersion":0})"));

  auto wrapped = toolWith("query_recent_conversation", {"domain", "count"});
  // The wrapper's name is trimmed before use, so the blanks must not reach the sent key.
  wrapped.FlattenedWrapper = " request ";
  wrapped.InputSchema->Properties["count"].Type = "integer";
  EXPECT_EQ(PrepareCallArguments(J(R"({"count":5})"), wrapped),
            J(R"({"request":{"domain":"ulvo","count":5}})"));
  // A wrapper the caller wrote is not wrapped again; the hidden domain default then stays beside
  // it at the top level.
  EXPECT_EQ(PrepareCallArguments(J(R"({"request":{"count":5}})"), wrapped),
            J(R"({"domain":"ulvo","request":{"count":5}})"));
}


// Equality of ordered_json objects depends on member order. Filled defaults are appended after the
// caller's members, so texts with sorted keys are compared instead.
std::string sorted(const Json& value) { return jsonstrict::Encode(value, {.sort_keys = true}); }

ir::Property prop(const char* json) { return MapToProperty(J(json)); }

// The digest a write of these arguments is claimed under.
std::string nameOf(const CallArguments& call) { return writeclaim::NameRequest("t", call.Named).Digest; }

// A tool of the shape that lost writes were sent twice through: a listed
// default, an integer list inside a flattened wrapper, a nested object, a
// list of types and an anyOf.
ir::Tool pausing() {
  ir::Tool t;
  t.RPCName = "pause_thing";
  t.FlattenedWrapper = "request";
  ir::Schema s;
  s.Type = "object";
  s.Properties["campaignId"] = prop(R"({"type":"string"})");
  s.Properties["reason"] = prop(R"({"type":"string","default":"manual"})");
  // The default is the text "5" on purpose: a filled default must be coerced like a typed value,
  // so the name holds the number 5.
  s.Properties["count"] = prop(R"({"type":"integer","default":"5"})");
  s.Properties["receiverZelId"] = prop(R"({"type":"array","items":{"type":"integer"}})");
  s.Properties["ratio"] = prop(R"({"type":"number"})");
  s.Properties["notify"] = prop(R"({"type":"boolean"})");
  s.Properties["label"] = prop(R"({"type":"string"})");
  s.Properties["opts"] = prop(R"({"type":"object","properties":{"n":{"type":"integer"},
      "deep":{"type":"array","items":{"type":"object","properties":{"id":{"type":"integer"},
      "mode":{"type":"string","default":"fast"}}}}}})");
  s.Properties["ids"] = prop(R"({"type":["integer","array"],"items":{"type":"integer"}})");
  s.Properties["alt"] = prop(R"({"anyOf":[{"type":"integer"},{"type":"array","items":{"type":"integer"}}]})");
  t.InputSchema = s;
  return t;
}

TEST(NormaliseCallArguments, SendsAsGivenAndNamesCoercedWithTheListedDefaults) {
  const ir::Tool tool = pausing();
  struct Case {
    const char* name;
    const char* args;
    const char* named;  // inside the wrapper
  } cases[] = {
      {"defaults left out", R"({"campaignId":"C1"})", R"({"campaignId":"C1","count":5,"reason":"manual"})"},
      {"defaults spelled out", R"({"campaignId":"C1","reason":"manual","count":5})", R"({"campaignId":"C1","count":5,"reason":"manual"})"},
      {"a string integer in a list", R"({"receiverZelId":["20056789"]})", R"({"receiverZelId":[20056789],"count":5,"reason":"manual"})"},
      {"scalars as text", R"({"ratio":"1.5","notify":"true","label":7})", R"({"ratio":1.5,"notify":true,"label":"7","count":5,"reason":"manual"})"},
      {"nested objects and lists", R"({"opts":{"n":"3","deep":[{"id":"8"},{"id":9,"mode":"slow"}]}})", R"({"opts":{"n":3,"deep":[{"id":8,"mode":"fast"},{"id":9,"mode":"slow"}]},"count":5,"reason":"manual"})"},
      {"list of types and anyOf", R"({"ids":["9"],"alt":["4"]})", R"({"ids":[9],"alt":[4],"count":5,"reason":"manual"})"},
      {"text that is no number stays for the checks", R"({"receiverZelId":["x1"," 2","02"],"ratio":"1e"})", R"({"receiverZelId":["x1"," 2","02"],"ratio":"1e","count":5,"reason":"manual"})"},
  };
  // In the nested case only the list element without a mode gains "fast", and an absent opts is
  // not created just to hold inner defaults. In the last case " 2" fails on its leading blank,
  // "02" on its leading zero and "1e" on its missing exponent, so they stay text.
  for (const auto& c : cases) {
    const CallArguments call = NormaliseCallArguments(J(c.args), tool);
    // The bytes keep the caller's values; only the name reads them by type.
    EXPECT_EQ(sorted(call.Sent), sorted(Json{{"request", J(c.args)}})) << c.name;
    EXPECT_EQ(sorted(call.Named), sorted(Json{{"request", J(c.named)}})) << c.name;
    // The caller who wrote the wrapper himself sends and names the same.
    const CallArguments wrapped = NormaliseCallArguments(Json{{"request", J(c.args)}}, tool);
    // Compared in member order, unlike the checks above: the wrapped form must send the same
    // object, not merely an equivalent one.
    EXPECT_EQ(wrapped.Sent, call.Sent) << c.name;
    EXPECT_EQ(nameOf(wrapped), nameOf(call)) << c.name;
  }
}

TEST(NormaliseCallArguments, OneNameForEverySpellingOfOneRequest) {
  const ir::Tool tool = pausing();
  // The reference leaves both listed defaults out; the spellings below reorder members, write
  // defaults out, use text for numbers or add the wrapper.
  const std::string first = nameOf(NormaliseCallArguments(J(R"({"campaignId":"C1","receiverZelId":[1]})"), tool));
  for (const char* same : {R"({"receiverZelId":["1"],"campaignId":"C1"})",
                           R"({"campaignId":"C1","receiverZelId":[1],"reason":"manual","count":"5"})",
                           R"({"request":{"campaignId":"C1","receiverZelId":["1"],"count":5}})"}) {
    EXPECT_EQ(nameOf(NormaliseCallArguments(J(same), tool)), first) << same;
  }
  // A secret sent with it does not change what it writes.
  EXPECT_EQ(nameOf(NormaliseCallArguments(J(R"({"campaignId":"C1","receiverZelId":[1],
      "chatToken":"tok-2","opts":{"accessToken":"x"}})"), tool)),
            nameOf(NormaliseCallArguments(J(R"({"campaignId":"C1","receiverZelId":[1],"opts":{}})"), tool)));
  // Secrets are dropped from the name alone; the token must still be sent, or the service would
  // not receive it.
  EXPECT_EQ(NormaliseCallArguments(J(R"({"chatToken":"tok-2"})"), tool).Sent, (Json{{"request", {{"chatToken", "tok-2"}}}}));
  // A changed id or a value that differs from the listed default ("auto" against "manual") is
  // another write.
  for (const char* other : {R"({"campaignId":"C1","receiverZelId":[2]})",
                            R"({"campaignId":"C1","receiverZelId":[1],"reason":"auto"})"}) {
    EXPECT_NE(nameOf(NormaliseCallArguments(J(other), tool)), first) << other;
  }
}

// An integer, a type list with null and a string-or-integer, each at the
// top, as an object's member and as a list's items; a number, a text and an
// object the schema says nothing of.
ir::Tool numbered() {
  // No wrapper is set, so the schema's members are read at the top level. The schema goes through
  // MapToSchema, which puts the mapping of type lists and anyOf under test as well.
  ir::Tool t;
  t.RPCName = "update_stock_plan";
  const Json schema = J(R"({"type":"object","properties":{
      "count":{"type":"integer"},"limit":{"type":["integer","null"]},
      "ref":{"anyOf":[{"type":"string"},{"type":"integer"}]},
      "item":{"type":"object","properties":{"count":{"type":"integer"},"limit":{"type":["integer","null"]},
                                            "ref":{"anyOf":[{"type":"string"},{"type":"integer"}]}}},
      "counts":{"type":"array","items":{"type":"integer"}},
      "limits":{"type":"array","items":{"type":["integer","null"]}},
      "refs":{"type":"array","items":{"anyOf":[{"type":"string"},{"type":"integer"}]}},
      "ratio":{"type":"number"},"note":{"type":"string"},"payload":{"type":"object"}}})");
  t.InputSchema = MapToSchema(&schema);
  return t;
}

// The name of `shape` with its "$" replaced by `value`, the arguments decoded
// as the program decodes a file or a flag (numbers kept as written).
std::string numberedName(std::string_view shape, std::string_view value) {
  std::string text(shape);
  // Replaces the first "$" only, and a shape without one would make replace throw. The value goes
  // in as raw JSON, so a text value must bring its own quotes unless the shape has them.
  text.replace(text.find('$'), 1, value);
  auto args = jsonstrict::Decode(text);
  // A shape that doesn't decode fails the test by itself; the empty name returned could otherwise
  // make two broken inputs look equal.
  if (!args) {
    ADD_FAILURE() << text;
    return {};
  }
  return nameOf(NormaliseCallArguments(*args, numbered()));
}

TEST(NormaliseCallArguments, EveryFormOfOneNumberNamesOneWrite) {
  const char* integers[] = {R"({"count":$})",  R"({"limit":$})",  R"({"ref":$})",
                            R"({"item":{"count":$}})", R"({"item":{"limit":$}})", R"({"item":{"ref":$}})",
                            R"({"counts":[$]})", R"({"limits":[$]})", R"({"refs":[$]})"};
  for (const char* shape : integers) {
    const std::string two = numberedName(shape, "2");
    // These all equal 2: 20e-1 is 20/10 and 0.2e1 is 0.2 times 10. The quoted "2" becomes a number
    // for the integer members, while for "ref" the numbers become the text "2", so both ways meet.
    for (const char* same : {"2.0", "2e0", "20e-1", "2E+0", "0.2e1", R"("2")"}) {
      EXPECT_EQ(numberedName(shape, same), two) << shape << " " << same;
    }
    // 2.5 is not integral and must not be rounded into 2; -2 and 20 guard the sign and the
    // trailing zero.
    for (const char* other : {"3", "2.5", "-2", "20"}) {
      EXPECT_NE(numberedName(shape, other), two) << shape << " " << other;
    }
  }
  // Past a double's exact range the digits still tell two values apart.
  EXPECT_NE(numberedName(R"({"item":{"count":$}})", "9007199254740993"),
            numberedName(R"({"item":{"count":$}})", "9007199254740992.0"));
  // A number's own form, with the schema's word on it or none.
  for (const char* shape : {R"({"ratio":$})", R"({"payload":{"budget":$}})", R"({"payload":{"steps":[$]}})"}) {
    // The payload shapes have no listed properties, so schema coercion leaves them alone and
    // equality there rests on the name's own number form.
    const std::string half = numberedName(shape, "2.5");
    for (const char* same : {"2.50", "25e-1", "0.25E1"}) EXPECT_EQ(numberedName(shape, same), half) << shape << same;
    EXPECT_NE(numberedName(shape, "2"), half) << shape;
    EXPECT_EQ(numberedName(shape, "2.0"), numberedName(shape, "2")) << shape;
  }
  // Here the quoted text is first read as a number because the schema says so, and then matches
  // like the forms above.
  EXPECT_EQ(numberedName(R"({"ratio":$})", R"("2.50")"), numberedName(R"({"ratio":$})", "2.5"));
  // Text stays text: a string-or-integer given the text "2.0" is not 2.
  EXPECT_NE(numberedName(R"({"ref":$})", R"("2.0")"), numberedName(R"({"ref":$})", "2"));
}

TEST(NormaliseCallArguments, TextComposedOrDecomposedNamesOneWrite) {
  // The first spelling holds é as one code point, the second as e followed by a combining accent.
  // They look alike but differ in bytes.
  const std::string composed = "caf\u00e9", decomposed = "cafe\u0301";
  // The last shape puts the text in a member's name, so keys are covered as well as values.
  for (const char* shape : {R"({"note":"$"})", R"({"item":{"ref":"$"}})", R"({"payload":{"$":1}})"}) {
    EXPECT_EQ(numberedName(shape, decomposed), numberedName(shape, composed)) << shape;
    // Plain "cafe" must stay a different write: the accent is composed, not stripped.
    EXPECT_NE(numberedName(shape, "cafe"), numberedName(shape, composed)) << shape;
  }
  // Two members whose names compose to one stay two.
  EXPECT_NE(numberedName(R"({"payload":{"cafe\u0301":1,"caf\u00e9":$}})", "1"),
            numberedName(R"({"payload":{"caf\u00e9":$}})", "1"));
}

TEST(ArgumentsAsRead, NamesWhatNormaliseCallArgumentsNamesFromTheSentArguments) {
  // A runner that sends its own arguments names them as the gateway's does.
  for (const ir::Tool& tool : {numbered(), pausing()}) {
    // The first text has no wrapper and the second has one. The pausing tool wraps the first
    // before sending, while for the numbered tool "request" is just an unlisted member, so
    // ArgumentsAsRead has to find the schema's members in both places from the sent object alone.
    for (const char* text : {R"({"item":{"count":"2","ref":2.0},"counts":["4"],"ratio":"2.50"})",
                             R"({"request":{"campaignId":"C1","receiverZelId":["1"]}})"}) {
      const CallArguments call = NormaliseCallArguments(*jsonstrict::Decode(text), tool);
      EXPECT_EQ(writeclaim::NameRequest("t", ArgumentsAsRead(call.Sent, tool)).Digest, nameOf(call)) << text;
    }
  }
}

TEST(MapToProperty, AListOfTypesReadsLikeItsAnyOf) {
  // The array type wins over the scalar beside it, and null is passed over in favour of the real
  // type. The coercion tests above rely on this for ["9"] and for the nullable "limit".
  EXPECT_EQ(prop(R"({"type":["integer","array"],"items":{"type":"integer"}})").Type, "array");
  EXPECT_EQ(prop(R"({"type":["null","integer"]})").Type, "integer");
}

}  // namespace
}  // namespace sellbox::mcp2cli
