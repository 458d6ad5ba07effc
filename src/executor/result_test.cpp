/*
 * Exercises how a result becomes the value shown, the envelope with its meta, and a response size.
 * Small builders fill in one source at a time, and a helper flattens each outcome to a string so
 * that tables can compare values, errors and absence alike. The environment is the one thing
 * shared: the envelope test sets a trace variable and clears it before asserting. Where copying
 * and moving calls are compared, the copying ones run first, because the moving one empties the
 * result.
 */
#include "executor/result.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "transport/client.hpp"

namespace sellbox::executor {
namespace {

using Json = nlohmann::ordered_json;

// The decode result is dereferenced unchecked, so pass only valid JSON literals.
Json parse(std::string_view text) { return *jsonstrict::Decode(text); }

std::shared_ptr<const transport::ToolCallResult> response(std::vector<std::string> texts) {
  auto out = std::make_shared<transport::ToolCallResult>();
  // Every block gets the type "text", which the byte counts in ResponseBytes rely on.
  for (auto& t : texts) out->Content.push_back({"text", std::move(t)});
  return out;
}

// Builders: aggregate initialisation with designators warns about the
// members left out.
Result withResponse(std::vector<std::string> texts) {
  Result r;
  r.Response = response(std::move(texts));
  return r;
}
Result withPayload(std::string_view payload) {
  Result r;
  r.Payload = parse(payload);
  return r;
}
Result withRaw(std::string raw) {
  Result r;
  r.RawResponse = std::move(raw);
  return r;
}

// The three outcomes can't be confused: a payload that is the string "absent" is encoded with its
// quotes, while a missing one shows without them.
std::string show(const std::expected<ir::JSONValue, errors::Error>& got) {
  if (!got) return "error: " + got.error().Text();
  if (!*got) return "absent";
  return jsonstrict::Encode(**got);
}

TEST(ResultTest, OutputPayloadSources) {
  struct Case {
    const char* label;
    Result result;
    std::string want;
  } cases[] = {
      {"content unwrapped", withPayload(R"({"content":[{"text":"  {\"a\":1} "}]})"), R"({"a":1})"},
      {"content text", withPayload(R"({"content":[{"text":" oops "}]})"), R"("oops")"},
      {"empty content kept", withPayload(R"({"content":[]})"), R"({"content":[]})"},
      {"non-object block kept", withPayload(R"({"content":["x"]})"), R"({"content":["x"]})"},
      {"response exact numbers", withResponse({R"({"id":12345678901234567890123,"p":0.10})"}),
       R"({"id":12345678901234567890123,"p":0.10})"},
      {"response not json", withResponse({"oops"}),
       "error: parse JSON response: invalid character 'o' looking for beginning of value"},
      {"empty text", withResponse({""}), "absent"},
      {"no blocks", withResponse({}), "absent"},
      {"nothing", Result{}, "absent"},
  };
  // A wrapper with no usable text block comes back whole, whereas a response with no blocks or
  // empty text is absent. Bad text is an error in a response but a plain string in a payload.
  for (const auto& c : cases) EXPECT_EQ(show(c.result.OutputPayload()), c.want) << c.label;

  // All three sources are set at once, so the empty preview has to win over payload 1 and response
  // [1].
  Result preview = withResponse({"[1]"});
  preview.Payload = Json(1);
  preview.Preview = Json::object();
  EXPECT_EQ(show(preview.OutputPayload()), "{}");
  EXPECT_EQ(show(withResponse({}).EnvelopePayload()), "absent");
  // The 27 characters are the prefix up to and including the colon, which leaves the decoder's own
  // wording out of the check.
  EXPECT_EQ(show(withResponse({"oops"}).EnvelopePayload()).substr(0, 27), "error: parse JSON response:");
}

TEST(ResultTest, AsyncResolvePayloadPrefersRawBody) {
  Result r = withPayload(R"({"taskId":"t"})");
  r.RawResponse = R"({"data":{"taskId":"t"},"code":0})";
  EXPECT_EQ(show(r.AsyncResolvePayload()), R"({"data":{"taskId":"t"},"code":0})");
  // A body that isn't JSON must fall back to the payload without an error.
  r.RawResponse = "<html>";
  EXPECT_EQ(show(r.AsyncResolvePayload()), R"({"taskId":"t"})");
}

TEST(ResultTest, PaginationMetaSourcesAndAliases) {
  Json payload = parse(R"({
    "hasMore": false, "pageNo": 3,
    "pagination": {"has_more": true, "nextCursor": " c1 ", "pageSize": null},
    "meta": {"totalCount": 40, "pagination": {"limit": 20}},
    "requestId": "r-camel", "request_id": "r-snake", "deduplicated": true})");
  // Ordered objects compare by key order too, so this pins the order in which sources are read:
  // has_more and next_cursor come from pagination, page from the payload, page_size from
  // meta.pagination and total from meta.
  EXPECT_EQ(PayloadPaginationMeta(payload),
            parse(R"({"has_more":true,"next_cursor":" c1 ","page":3,"page_size":20,"total":40})"));
  Json protocol = PayloadProtocolMeta(payload);
  // Trimmed here, although the record above keeps the blanks around c1.
  EXPECT_EQ(protocol["next_cursor"], "c1");
  EXPECT_EQ(protocol["request_id"], "r-snake");
  EXPECT_EQ(protocol["deduplicated"], true);
  // A blank id leaves no key behind.
  EXPECT_EQ(PayloadProtocolMeta(parse(R"({"requestId":" "})")), Json::object());

  Json target = parse(R"({"pagination":{"total":5,"x":1},"mode":"live"})");
  MergeProtocolMeta(target, parse(R"({"pagination":{"total":7,"page":2},"mode":"local"})"));
  // x survives because only the target has it, total takes the source's 7, and page is added at
  // the end; mode is simply replaced.
  EXPECT_EQ(target, parse(R"({"pagination":{"total":7,"x":1,"page":2},"mode":"local"})"));
}

TEST(ResultTest, EnvelopeMeta) {
  ::setenv("SELLBOX_TRACE_ID", " trace-1 ", 1);
  Result r;
  r.Invocation.Product.ID = "shop";
  r.Invocation.Product.Command = "ulvo";
  r.Invocation.Tool.CLIName = "delete-item";
  r.Invocation.Tool.Group = "items";
  r.Diagnostics.Mode = "local";
  // This value and the source kind below differ from what the catalog gives, so the checks can
  // tell which layer won.
  r.Diagnostics.Product = "stale";
  r.Diagnostics.SourceKind = "sellbox-policy";
  r.Diagnostics.Reason = "why";
  // The remote total of 5 conflicts with the payload's 7, and only the remote meta has a
  // request_id.
  r.RemoteMeta = parse(R"({"request_id":"remote","pagination":{"total":5}})");
  r.Payload = parse(R"({"items":[],"pagination":{"total":7,"page":2}})");
  auto envelope = r.EnvelopePayload();
  ::unsetenv("SELLBOX_TRACE_ID");
  // The variable is cleared before this line because a failed ASSERT returns from the test at once
  // and would leave it set for later tests.
  ASSERT_TRUE(envelope && *envelope) << show(envelope);
  const Json& e = **envelope;
  EXPECT_EQ(e["success"], true);
  // EnvelopePayload works on a copy, so the result's own payload is still there to compare with.
  EXPECT_EQ(e["data"], *r.Payload);
  const Json& meta = e["meta"];
  EXPECT_EQ(meta["trace_id"], "trace-1");
  EXPECT_EQ(meta["mode"], "local");
  EXPECT_EQ(meta["reason"], "why");
  EXPECT_EQ(meta["output_version"], 1);
  // The catalog's view replaces the runner's.
  EXPECT_EQ(meta["product"], "shop");
  // With no domain name the route falls back to the product id; the command "ulvo" appears only in
  // the path and command line.
  EXPECT_EQ(meta["route_domain"], "shop");
  EXPECT_EQ(meta["path"], "ulvo.items.delete-item");
  EXPECT_EQ(meta["command"], "sellbox ulvo items delete-item");
  EXPECT_EQ(meta["source_kind"], "dynamic");
  EXPECT_EQ(meta["mutating"], true);
  EXPECT_EQ(meta["request_id"], "remote");
  // The payload is merged after the remote meta, so its total wins.
  EXPECT_EQ(meta["pagination"], parse(R"({"total":7,"page":2})"));
  EXPECT_FALSE(meta.contains("agent_friendly"));

  // With no product or tool the catalog view adds nothing, so the flags checked below come from
  // the default diagnostics, and the empty product and mode are left out.
  Result bare = withPayload(R"({"taskId":"t-9"})");
  auto withHints = bare.EnvelopePayload();
  ASSERT_TRUE(withHints && *withHints);
  const Json& bareMeta = (**withHints)["meta"];
  EXPECT_EQ(bareMeta["agent_friendly"]["task_id"], "t-9");
  for (const char* key : {"mutating", "paginated", "idempotent", "output_version"}) {
    EXPECT_TRUE(bareMeta.contains(key)) << key;
  }
  EXPECT_FALSE(bareMeta.contains("product"));
  EXPECT_FALSE(bareMeta.contains("mode"));
}

TEST(ResultTest, TakenPreviewAndEnvelopeForMatchTheCopies) {
  struct Case {
    const char* label;
    Result result;
  };
  Result preview;
  preview.Preview = parse(R"({"dry_run":true,"params":{"ids":[1,2,3]},"pagination":{"total":3}})");
  Result scalarPreview;
  // Not an object, so both ways of reading it must give {}.
  scalarPreview.Preview = Json(5);
  Result hinted = withPayload(R"({"taskId":"t-1","items":[1]})");
  hinted.RemoteMeta = parse(R"({"request_id":"r-1"})");
  Case cases[] = {{"object preview", preview},
                  {"non-object preview", scalarPreview},
                  {"payload", hinted},
                  {"content payload", withPayload(R"({"content":[{"text":" {\"items\":[1,2]} "}]})")},
                  {"bad response", withResponse({"not json"})},
                  {"nothing", Result{}}};
  for (Case& c : cases) {
    // Both copying calls must run before the take, which removes the preview or payload they read.
    const auto output = c.result.OutputPayload();
    const auto envelope = c.result.EnvelopePayload();
    auto taken = c.result.TakeOutputPayload();
    EXPECT_EQ(show(taken), show(output)) << c.label;
    EXPECT_FALSE(c.result.Preview) << c.label;
    // Taken, not copied: a large payload is held once.
    EXPECT_FALSE(c.result.Payload) << c.label;
    // An error or an absent output has no envelope to compare.
    if (!taken || !*taken) continue;
    // Taking the payload leaves the invocation, diagnostics and remote meta in the result, so the
    // envelope can still be built around it and must match the copied one byte for byte.
    EXPECT_EQ(jsonstrict::Encode(c.result.EnvelopeFor(std::move(**taken))), show(envelope)) << c.label;
  }
}

TEST(ResultTest, ResponseBytes) {
  // The angle brackets are counted in their escaped form, six bytes each.
  EXPECT_EQ(withResponse({"<a>"}).MCPResponseBytes(),
            static_cast<std::int64_t>(std::string(R"({"content":[{"type":"text","text":"\u003ca\u003e"}]})").size()));
  // A block with empty text is counted without a text key.
  EXPECT_EQ(withResponse({""}).MCPResponseBytes(),
            static_cast<std::int64_t>(std::string(R"({"content":[{"type":"text"}]})").size()));
  struct Case {
    const char* raw;
    std::int64_t want;
  } cases[] = {
      {R"({"data": {"a": 1} , "code":0})", 8},
      {R"({"data":null})", 0},
      {R"({"code":0})", 0},
      {"not json", 0},
      {"[1]", 0},
      {"  ", 0},
  };
  // The 8 bytes are {"a": 1} with its inner space. A null or missing data member, a body that
  // isn't an object, and a blank body all count as 0.
  for (const auto& c : cases) EXPECT_EQ(withRaw(c.raw).MCPResponseBytes(), c.want) << c.raw;
}

}  // namespace
}  // namespace sellbox::executor
