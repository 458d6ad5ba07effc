/*
 * Runs Check on small hand-built products and tools and compares the structured error, or the
 * parameters it rewrote, with what is expected. Most tests are tables in which an empty
 * expectation, a null subreason or an empty message, means that the call must pass. Two products
 * separate the generic rules from the product agent's, and the tool names decide which
 * tool-specific rules apply. Since Check edits its argument, the tests give it a fresh or copied
 * JSON object for each call.
 */
#include "preflight/check.hpp"

#include "ir/model.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"

namespace sellbox::preflight {
namespace {

using Json = nlohmann::ordered_json;

// The spaces around the ID are deliberate: NumericRules expects the error's ServerKey to come back
// trimmed.
ir::Product otherProduct() {
  ir::Product p;
  p.ID = " veltrix__orders ";
  return p;
}

// Spelled with underscores, so it is recognised only because the product name is normalised before
// the comparison with "ulvo-product-agent".
ir::Product agentProduct() {
  ir::Product p;
  p.ID = "ulvo_product_agent";
  return p;
}

// Builds a tool whose schema declares the given parameter names. With no names InputSchema stays
// unset, which is enough for rules that look only at the tool's name or the keys of the call.
ir::Tool tool(std::string cli, std::vector<std::string> params = {}) {
  ir::Tool t;
  t.CLIName = std::move(cli);
  if (!params.empty()) {
    // The optional schema must be engaged before the loop reaches into its Properties.
    t.InputSchema.emplace();
    for (auto& name : params) t.InputSchema->Properties[name].Type = "string";
  }
  return t;
}

const ir::Tool kTradeList = [] {
  ir::Tool t;
  t.RPCName = "queryTradeListMcp";
  t.CLIName = "list_trade_list_mcp";
  return t;
}();

// Returns null on success. Otherwise the pointer leads into the error held by got, so callers keep
// the result in a named variable; a temporary would leave it dangling.
const errors::Structured* structured(const std::expected<void, errors::Error>& got) {
  return got.has_value() ? nullptr : got.error().Find();
}

// Each row sends one key to Check. A null tool stands for the plain tool below, which has no
// pagination rules.
TEST(Check, NumericRules) {
  struct Case {
    const ir::Tool* tool;
    const char* key;
    Json value;
    const char* subreason;  // nullptr: passes
  } cases[] = {
      {&kTradeList, "limit", 50, nullptr},
      {&kTradeList, "limit", 51, "pagination_limit_out_of_range"},
      {&kTradeList, "limit", 0, "pagination_limit_out_of_range"},
      {&kTradeList, "limit", "20", nullptr},
      {&kTradeList, "limit", 20.0, nullptr},
      {&kTradeList, "limit", 20.5, "pagination_limit_out_of_range"},
      {&kTradeList, "limit", "twenty", "pagination_limit_out_of_range"},
      {&kTradeList, "limit", jsonstrict::MakeNumberLiteral("2.0e1"), nullptr},
      {&kTradeList, "start", -1, "pagination_start_out_of_range"},
      {&kTradeList, "start", "0", nullptr},
      {&kTradeList, "start", std::uint64_t{1} << 63, "pagination_start_out_of_range"},
      {nullptr, "limit", 500, nullptr},
      {nullptr, "totalCount", 0, "invalid_total_count"},
      {nullptr, "totalCount", 0.5, nullptr},
      {nullptr, "totalCount", " 3 ", nullptr},
      {nullptr, "TOTALCOUNT", -2, "invalid_total_count"},
      {nullptr, "taskId", 0, "invalid_task_id"},
      {nullptr, "taskId", -4, "invalid_task_id"},
      {nullptr, "taskId", true, "invalid_task_id"},
      {nullptr, "taskId", "abc", "invalid_task_id"},
      {nullptr, "taskId", "12", nullptr},
      {nullptr, "taskId", 12.0, nullptr},
      {nullptr, "taskid", 1e300, "invalid_task_id"},
  };
  // Not a trade list tool, so the row with a limit of 500 passes here while 51 fails on
  // kTradeList.
  const ir::Tool plain = tool("get-order");
  for (const auto& c : cases) {
    // The nested braces make a JSON object with one member, not an array, because the inner pair
    // begins with a string.
    Json params{{c.key, c.value}};
    auto got = Check(&params, otherProduct(), c.tool ? *c.tool : plain);
    const auto* err = structured(got);
    if (c.subreason == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.key << "=" << c.value.dump();
      continue;
    }
    // ASSERT ends the test before the lines below could dereference a null pointer.
    ASSERT_NE(err, nullptr) << c.key << "=" << c.value.dump();
    EXPECT_EQ(err->Subreason, c.subreason);
    EXPECT_EQ(err->Reason, "invalid_parameter_value");
    EXPECT_EQ(err->ExitCode, 30);
    EXPECT_EQ(err->ServerKey, "veltrix__orders");
    // The detail repeats the key as typed, so the "TOTALCOUNT" row expects "field=TOTALCOUNT" and
    // not the rule's own spelling.
    EXPECT_EQ(err->ServerDiag.TechnicalDetail, std::string("field=") + c.key);
    EXPECT_EQ(err->Actions.size(), 2u);
  }
}

TEST(Check, LimitFailureTexts) {
  Json params{{"limit", 51}};
  const auto got = Check(&params, otherProduct(), kTradeList);
  const auto* err = structured(got);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message, "limit must be between 1 and 50");
  EXPECT_EQ(err->Hint, "Set --limit to a value between 1 and 50, then retry from the same start offset.");
  EXPECT_EQ(err->Actions, (std::vector<std::string>{"Choose a page size no greater than 50.",
                                                    "Retry from the same --start offset; the CLI did not call upstream."}));
  // The default page size equals the highest limit that the rule accepts.
  EXPECT_EQ(DefaultLimit(kTradeList), 50);
  EXPECT_EQ(DefaultLimit(tool("get-order")), std::nullopt);
}

// The fixed rules carry their texts into the error whole.
TEST(Check, FixedRuleFailureTexts) {
  // Zero is an integer but not positive, so this fails on the range and not on the parse.
  Json params{{"taskId", 0}};
  const auto got = Check(&params, otherProduct(), tool("get-order"));
  const auto* err = structured(got);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Subreason, "invalid_task_id");
  EXPECT_EQ(err->Hint, "Use the taskId returned by start-url-product-generate or ulvo-product-generate-by-material.");
  EXPECT_EQ(err->Actions, (std::vector<std::string>{"Read taskId from the previous command output.",
                                                    "Retry with --taskId <task_id>."}));
}

TEST(Check, URLListIsNormalisedInPlace) {
  // One value covers several steps: ", " and a newline as separators, a repeated URL, an
  // upper-case scheme and a non-ASCII path. The second key shows that key names match in any
  // letter case and that both lists are handled in one call.
  Json params{{"urlList", "https://a.example/p?id=1, https://a.example/p?id=1\nHTTP://b.example/商品"},
              {"URLS", "https://c.example"}};
  ASSERT_TRUE(Check(&params, otherProduct(), tool("x")).has_value());
  // The duplicate is gone, the scheme is in lower case, the path is percent-encoded and a plain
  // comma joins the two URLs left.
  EXPECT_EQ(params["urlList"], "https://a.example/p?id=1,http://b.example/%E5%95%86%E5%93%81");
  EXPECT_EQ(params["URLS"], "https://c.example");
}

TEST(Check, URLListFailures) {
  std::string many, repeated;
  // 101 distinct URLs, one over the maximum. The trailing newline adds no item, so the message
  // says 101.
  for (int i = 0; i < 101; ++i) many += "https://h.example/" + std::to_string(i) + "\n";
  // 150 entries, but i % 100 leaves 100 distinct ones, exactly the maximum. This passes only
  // because duplicates are dropped before counting.
  for (int i = 0; i < 150; ++i) repeated += "https://h.example/" + std::to_string(i % 100) + ",";
  struct Case {
    Json value;
    std::string message;  // empty: passes
  } cases[] = {
      {"ftp://h.example/f", "invalid URL scheme \"ftp\" for \"ftp://h.example/f\""},
      {"h.example/path", "invalid URL \"h.example/path\""},
      {"https:///nohost", "invalid URL \"https:///nohost\""},
      {",,, ,", "urlList must contain at least one URL"},
      {"   ", "urlList must not be empty"},
      {Json::array({"https://h.example"}), "urlList must not be empty"},
      {many, "urlList contains 101 URLs; maximum supported count is 100"},
      {repeated, ""},
  };
  for (const auto& c : cases) {
    // The key is "urls" here, so the detail below must name it and not "urlList", although the
    // messages speak of urlList for both.
    Json params{{"urls", c.value}};
    auto got = Check(&params, otherProduct(), tool("x"));
    if (c.message.empty()) {
      EXPECT_TRUE(got.has_value());
      continue;
    }
    const auto* err = structured(got);
    ASSERT_NE(err, nullptr) << c.value.dump();
    EXPECT_EQ(err->Message, c.message);
    EXPECT_EQ(err->Subreason, "invalid_url");
    EXPECT_EQ(err->ServerDiag.TechnicalDetail, "field=urls");
  }
}

TEST(Check, ProductAgentRules) {
  // The two schemas differ on purpose: this one declares material, so a blank value is refused,
  // while the merge tool lacks it and lets the same value through.
  const ir::Tool publish = tool("ulvo-product-generate-by-material", {"material", "publishType"});
  const ir::Tool merge = tool("merge-material", {"materialIndex"});
  struct Case {
    const ir::Product product;
    const ir::Tool* tool;
    Json params;
    const char* subreason;  // nullptr: passes
  } cases[] = {
      {agentProduct(), &publish, {{"material", "  "}}, "missing_material"},
      {agentProduct(), &merge, {{"material", "  "}}, nullptr},  // schema lacks material
      {agentProduct(), &publish, {{"material", Json::object()}}, nullptr},
      {agentProduct(), &publish, {{"publishType", "direct"}}, "invalid_publish_type"},
      {agentProduct(), &publish, {{"publishType", "  "}}, nullptr},
      {agentProduct(), &merge, {{"materialIndex", 0}}, "invalid_material_index"},
      {agentProduct(), &merge, {{"materialIndex", "1"}}, nullptr},
      {agentProduct(), &publish, {{"materialIndex", 0}}, nullptr},
      {otherProduct(), &publish, {{"publishType", "direct"}}, nullptr},
      {otherProduct(), &merge, {{"materialIndex", 0}}, nullptr},
  };
  // Copied by value because Check may rewrite the parameters in place.
  for (auto c : cases) {
    auto got = Check(&c.params, c.product, *c.tool);
    if (c.subreason == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.params.dump();
      continue;
    }
    const auto* err = structured(got);
    ASSERT_NE(err, nullptr) << c.params.dump();
    EXPECT_EQ(err->Subreason, c.subreason);
  }

  Json params{{"publishType", "  Draft "}};
  // Success alone is not enough here; the stored value must have lost its spaces and its capital.
  ASSERT_TRUE(Check(&params, agentProduct(), publish).has_value());
  EXPECT_EQ(params["publishType"], "draft");

  params = Json{{"publishType", " direct "}};
  const auto got = Check(&params, agentProduct(), publish);
  ASSERT_NE(structured(got), nullptr);
  // The message quotes the value as typed, hence two spaces after the colon and one at the end.
  EXPECT_EQ(structured(got)->Message, "publishType is not supported:  direct ");
  EXPECT_EQ(structured(got)->ServerDiag.TechnicalDetail, "field=publishType");
}

// Uses the product agent and the trade list tool together, so both sets of rules could apply, yet
// null parameters pass because the tool carries no lost-parameters hint.
TEST(Check, AbsentParametersPass) { EXPECT_TRUE(Check(nullptr, agentProduct(), kTradeList).has_value()); }

TEST(Check, ChangeWhoseOverrideLostEveryRequiredParameterIsRefused) {
  // The hint must equal mcp2cli::kRequestParamsLostHint for the refusal to happen. Another hint
  // stands before it, so the whole list has to be searched.
  const auto marked = [](std::string cli, std::string rpc) {
    ir::Tool t = tool(std::move(cli));
    t.RPCName = std::move(rpc);
    t.ProtocolHints = {"bounded_output", "request_params_lost_to_override"};
    return t;
  };
  // Has the same names as the marked change and differs only in the missing hint, which shows that
  // the hint causes the refusal.
  ir::Tool unmarked = tool("send-msg");
  unmarked.RPCName = "send_msg";
  struct Case {
    const char* name;
    ir::Tool tool;
    bool refused;
  } cases[] = {
      {"marked change", marked("send-msg", "send_msg"), true},
      {"marked read", marked("query-contact", "query_contact"), false},
      {"unmarked change", unmarked, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty object is not a null pointer; both ways of passing nothing are tried, the null one
    // at the end of the loop.
    Json params = Json::object();
    auto got = Check(&params, otherProduct(), c.tool);
    ASSERT_EQ(!got.has_value(), c.refused);
    if (!c.refused) continue;
    const errors::Structured* s = got.error().Find();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Reason, "missing_required_parameter");
    // This refusal has its own exit code, 33, where an invalid parameter value gives 30.
    EXPECT_EQ(errors::ExitCode(got.error()), 33);
    EXPECT_NE(s->Message.find("send_msg"), std::string::npos);
    // Without parameters at all the change is still refused.
    EXPECT_FALSE(Check(nullptr, otherProduct(), c.tool).has_value());
  }
}

}  // namespace
}  // namespace sellbox::preflight
