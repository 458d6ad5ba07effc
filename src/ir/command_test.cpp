/*
 * Pins the command module's answers with small hand-built tools, products and JSON arguments,
 * mostly in tables of input and expected result. Most cases set as few fields as they can, so a
 * failure points at one rule, and the streamed label tells which row broke. The write tests build
 * up from names alone to flags and then to call arguments, and the page-size test walks down the
 * fallback chain. The last test covers the kebab-case helpers that the state-change check relies
 * on.
 */
#include "ir/command.hpp"

#include "ir/names.hpp"
#include "jsonstrict/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "ir/test_support.hpp"

namespace sellbox::ir {
namespace {

using testing::flagHint;

using Strings = std::vector<std::string>;

// Sets just the two names and leaves the other fields at their defaults, so an answer for such a
// tool comes from its names until a test sets more.
Tool named(std::string cli, std::string rpc) {
  Tool tool;
  tool.CLIName = std::move(cli);
  tool.RPCName = std::move(rpc);
  return tool;
}

TEST(CommandString, FormsCommandLinesAndAliasPaths) {
  EXPECT_EQ(CommandStringFromPath(""), "sellbox");
  // Whitespace alone trims to nothing and takes the same early return as an empty path, with no
  // trailing blank after the program name.
  EXPECT_EQ(CommandStringFromPath(" \t"), "sellbox");
  EXPECT_EQ(CommandStringFromPath("  ulvo.qk.list-conversation-msg-time-range "),
            "sellbox ulvo qk list-conversation-msg-time-range");
  // The outer dots turn into blanks after the first trim, so this fails if the second trim is
  // dropped.
  EXPECT_EQ(CommandStringFromPath(".ulvo."), "sellbox ulvo");

  Product product;
  product.ID = "veltrix__x";
  Tool tool = named("send-msg", "send_msg");
  // Command is still empty here, so the product ID opens the path, and the empty group adds no
  // segment.
  EXPECT_EQ(CommandString(product, tool), "sellbox veltrix__x send-msg");
  product.Command = "ulvo";
  tool.Group = "qk";
  // Aliases on the tool itself must not reach the alias paths, which come from the product's
  // aliases; the empty result below shows it.
  tool.Aliases = {"ignored"};
  EXPECT_EQ(CommandString(product, tool), "sellbox ulvo qk send-msg");
  EXPECT_TRUE(CommandAliases(product, tool).empty());
  // Blank entries are dropped rather than turned into paths that start with a dot, and the order
  // of the remaining ones is kept.
  product.Aliases = {" u ", "", "  ", "a"};
  EXPECT_EQ(CommandAliases(product, tool), (Strings{"u.qk.send-msg", "a.qk.send-msg"}));
  tool.Group.clear();
  EXPECT_EQ(CommandAliases(product, tool), (Strings{"u.send-msg", "a.send-msg"}));
}

// The rows cover both kinds of break. "ResultV2" splits before V, which follows a small letter,
// but keeps "v2" whole because a digit starts no word. Han characters count as letters without
// case, so the U after them causes no break, while the full-width colon is a separator.
TEST(NameTokens, SplitsAtSeparatorsAndCaseChanges) {
  struct Case {
    const char* in;
    Strings tokens;
  } cases[] = {
      {"findCustomerShopInfo", {"find", "customer", "shop", "info"}},
      {"query_conversation_msg_timeRange", {"query", "conversation", "msg", "time", "range"}},
      {"queryProductViolationResultV2", {"query", "product", "violation", "result", "v2"}},
      {"chargebackMaterialWithAI", {"chargeback", "material", "with", "ai"}},
      {"  get2Items ", {"get2", "items"}},
      {"__", {}},
      {"", {}},
      {"查询Ulvo", {"查询ulvo"}},
      {"a：b", {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(NameTokens(c.in), c.tokens) << c.in;
}

// Most rows give both names the same words. In rows where they differ, such as "update-reserve" or
// "reception-strategy", a sign in either name is enough. "__" yields no tokens at all and must
// come out false rather than fail on a missing first word.
TEST(IsMutatingTool, FollowsTheOverrideThenAnyMutatingSign) {
  struct Case {
    Tool tool;
    bool mutating;
  } cases[] = {
      {named("update-reserve", "batchReserveKeywords"), true},
      {named("reception-strategy", "delete_reception_strategy"), true},
      {named("set-pricing", "ulvo_ads_entity_campaign_set_pricing"), true},
      {named("__", "__"), false},
      {named("list-conversation", "query_recent_conversation"), false},
      // Write verbs anywhere in the RPC name (the compiler's rule).
      {named("ulvo-ads-entity-campaign-delete", "ulvo_ads_entity_campaign_delete"), true},
      {named("im-cams-whatsapp-send-message", "im_cams_whatsapp_send_message"), true},
      {named("publish-product", "publish_product"), true},
      {named("submit-draft", "product_submit_draft"), true},
      {named("upload-file", "obx_upload_file"), true},
      {named("rfq-detail-search-batch", "rfq-detail-search-batch"), true},
      // State changes whose names hold none of the write verbs.
      {named("consume-ipoint", "consume_ipoint"), true},
      {named("save-reception-strategy", "save_reception_strategy"), true},
      {named("product-edit-draft-basic-info", "product_edit_draft_basic_info"), true},
      {named("tw-edit-website-cloud", "tw_edit_website_cloud"), true},
      {named("ulvo-ads-entity-campaign-pause", "ulvo_ads_entity_campaign_pause"), true},
      {named("ulvo-ads-entity-campaign-product-resume", "ulvo_ads_entity_campaign_product_resume"), true},
      {named("ulvo-ads-hateoas-mutate", "ulvo_ads_hateoas_mutate"), true},
      {named("ulvo-product-3d-unrelate-product", "ulvo_product_3d_unrelate_product"), true},
      {named("start-url-product-generate", "start_url_product_generate"), true},
      {named("merge-material", "merge_material"), true},
      {named("optimize-product-detail", "optimize_product_detail"), true},
      {named("generate-cashier-url", "generateCashierUrl"), true},
      // Lookups of such changes stay read-only.
      {named("product-ai-image-generate-result", "product_ai_image_generate_result"), false},
      {named("product-generate-precheck", "product_generate_precheck"), false},
      {named("list-task-list", "product_generate_query_task_list"), false},
      {named("query-product-diagnosis-optimize-result", "query_product_diagnosis_optimize_result"), false},
      // A known read-only page query whose name ends in "open"; only under its own names.
      {named("ulvo-starrating-jexa-pc-page-data-open", "ulvo-starrating-jexa-pc-page-data-open"), false},
      {named("open-shop", "ulvo-starrating-jexa-pc-page-data-open"), true},
      {named("data-open", "data-open"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsMutatingTool(c.tool), c.mutating) << c.tool.RPCName;

  // "send" leads the CLI name and would make this tool mutating, so the false result shows that
  // the override is read before the names.
  Tool sendFile = named("send-file", "clouddisk_prepare_send_file");
  sendFile.MutatingOverride = false;
  EXPECT_FALSE(IsMutatingTool(sendFile));
  // The reverse case: neither name holds a mutating sign, so true can come just from the override.
  Tool forced = named("list", "query_x");
  forced.MutatingOverride = true;
  EXPECT_TRUE(IsMutatingTool(forced));
  // No override is set here, so Sensitive itself decides, against names that read as a query.
  Tool sensitive = named("list", "query_x");
  sensitive.Sensitive = true;
  EXPECT_TRUE(IsMutatingTool(sensitive));
}

// Every sign that a call writes says so, alone; a dispatching tool writes
// only when its argument names one of its writes, wherever the wrapper puts it.
TEST(IsMutatingCall, SaysYesWhereverAnySignOfAWriteDoes) {
  // The decode result is dereferenced unchecked, so the texts passed in must be valid JSON.
  const auto json = [](const char* text) { return JSONValue(*jsonstrict::Decode(text)); };
  // The baseline that writes by no sign; the flag variants below are copies of it, so each differs
  // in the flag under test.
  Tool read = named("list", "query_x");
  Tool byName = named("update-reserve", "batchReserveKeywords");
  Tool sensitive = read;
  sensitive.Sensitive = true;
  Tool overriddenSensitive = sensitive;  // the override clears the name, never Sensitive
  overriddenSensitive.MutatingOverride = false;
  Tool notIdempotent = read;
  notIdempotent.Idempotent = false;
  Tool idempotent = read;
  idempotent.Idempotent = true;
  Tool overridden = named("send-file", "clouddisk_prepare_send_file");
  overridden.MutatingOverride = false;
  // No word of this tool's names marks a write, so its rows depend on the arguments alone.
  Tool dispatch = named("zel-logistics-util", "zel_logistics_util");
  Tool wrapped = dispatch;
  wrapped.FlattenedWrapper = "request";
  // The rows hold references to the tools declared above, which must therefore outlive the table
  // and keep their values until the loop has run.
  struct Case {
    const char* what;
    const Tool& tool;
    JSONValue args;
    bool writes;
  } cases[] = {
      {"read", read, json(R"({"apiName":"logistics_start"})"), false},
      {"read tool, no arguments", read, JSONValue(), false},
      {"write by name", byName, JSONValue(), true},
      {"sensitive", sensitive, JSONValue(), true},
      {"sensitive under a false override", overriddenSensitive, JSONValue(), true},
      {"declared not idempotent", notIdempotent, JSONValue(), true},
      {"declared idempotent", idempotent, JSONValue(), false},
      {"override false", overridden, JSONValue(), false},
      {"dispatch start", dispatch, json(R"({"apiName":"logistics_start","params":"{}"})"), true},
      {"dispatch cancel, spelled loosely", dispatch, json(R"({"apiName":" LOGISTICS_CANCEL "})"), true},
      {"dispatch poll", dispatch, json(R"({"apiName":"logistics_poll","params":"{}"})"), false},
      {"dispatch, no arguments", dispatch, JSONValue(), false},
      {"dispatch, apiName not text", dispatch, json(R"({"apiName":["logistics_start"]})"), false},
      {"dispatch in its wrapper", wrapped, json(R"({"request":{"apiName":"logistics_start"}})"), true},
      {"dispatch read in its wrapper", wrapped, json(R"({"request":{"apiName":"logistics_poll"}})"), false},
      {"dispatch, a wrapper the tool does not have", dispatch, json(R"({"request":{"apiName":"logistics_start"}})"),
       false},
  };
  // The first row gives a plain tool the very argument that makes the dispatching tool write and
  // expects false: apiName means something just for tools in the dispatch table. The last row has
  // the wrapper in the arguments but no FlattenedWrapper on the tool, so the nested operation is
  // not looked for.
  for (const Case& c : cases) EXPECT_EQ(IsMutatingCall(c.tool, c.args), c.writes) << c.what;

  // A dispatching tool may write, though none of its calls writes by itself.
  EXPECT_TRUE(MayWrite(dispatch));
  // Passes through the null-argument check alone, since this tool dispatches nothing.
  EXPECT_TRUE(MayWrite(notIdempotent));
  EXPECT_FALSE(MayWrite(read));
}

// A null pointer builds a property that exists but has no default, which is how the tests separate
// a parameter being found from its having a value.
Property withDefault(const char* json) {
  Property p;
  p.Type = "integer";
  if (json != nullptr) p.Default = *jsonstrict::Decode(json);
  return p;
}

// Each block removes or spoils one source so that the next in the chain must answer. The helper
// leaves the RPC name empty, so the verb comes from the CLI name.
TEST(DefaultLimit, PrefersDefaultsThenHintsThenListVerbs) {
  auto tool = [](std::string cli, std::map<std::string, Property> props) {
    Tool t = named(std::move(cli), "");
    t.InputSchema = Schema{"object", std::move(props), {}};
    return t;
  };
  // pageSize has a default, but "limit" comes first in the candidate order.
  Tool t = tool("list-conversation-msg", {{"pageSize", withDefault("20")}, {"limit", withDefault(nullptr)}});
  t.Paginated = true;
  // The chosen "limit" has no default and there are no hints yet, so the verb "list" gives 100; a
  // result of 20 would mean that "pageSize" had been picked.
  EXPECT_EQ(DefaultLimit(t), 100);
  // A hint that is not a number does not end the search: "abc" is passed over and the next hint
  // for the same property is trimmed to 30.
  t.FlagHints = {flagHint("limit", "", "", "abc"), flagHint("limit", "", "", " 30 ")};
  EXPECT_EQ(DefaultLimit(t), 30);

  struct Case {
    const char* def;
    std::optional<std::int64_t> want;
  } cases[] = {{"25", 25}, {"25.9", 25}, {"1e2", 100}, {"\" 40 \"", 40}, {"\"x\"", std::nullopt},
               {"0", std::nullopt}, {"0.5", std::nullopt}, {"-3", std::nullopt}, {"true", std::nullopt}};
  // The tool is called "show" so that the verb fallback of 100 cannot hide a rejected default.
  // 25.9 truncates to 25, whereas 0.5 is below 1 and gives nothing.
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultLimit(tool("show", {{"limit", withDefault(c.def)}})), c.want) << c.def;
  }
  // A non-number default falls through to the flag hints.
  Tool hinted = tool("show", {{"limit", withDefault("0")}});
  // The default of 0 is not positive, so the hint's 15 is used instead.
  hinted.FlagHints = {flagHint("limit", "", "", "15")};
  EXPECT_EQ(DefaultLimit(hinted), 15);

  Tool notPaged = tool("list-x", {{"limit", withDefault("20")}});
  // With paging off the candidate names are not searched, so neither the default of 20 nor the
  // verb "list" counts. Naming the parameter outright, as below, brings the 20 back.
  notPaged.Paginated = false;
  EXPECT_EQ(DefaultLimit(notPaged), std::nullopt);
  notPaged.LimitParam = "limit";
  EXPECT_EQ(DefaultLimit(notPaged), 20);

  // There is no schema and no CLI name, so the verb is read from the RPC name, whose first word is
  // "search". Once LimitParam is cleared no parameter is known, and the verb is not reached.
  Tool bare = named("", "searchKeywordList");
  bare.LimitParam = "size";
  EXPECT_EQ(DefaultLimit(bare), 100);
  bare.LimitParam.clear();
  EXPECT_EQ(DefaultLimit(bare), std::nullopt);
}

// A known source with no claim still gives nullopt, so the source alone asserts nothing. Once a
// claim exists, false must come through as false and not as nullopt, and blanks around the source
// are ignored.
TEST(CompatibilityIdempotency, TrustsOnlyKnownSources) {
  Tool t;
  t.IdempotentSource = "registry_declared";
  EXPECT_EQ(CompatibilityIdempotency(t), std::nullopt);
  t.Idempotent = false;
  EXPECT_EQ(CompatibilityIdempotency(t), false);
  t.Idempotent = true;
  t.IdempotentSource = " trusted_name_projection_v1 ";
  EXPECT_EQ(CompatibilityIdempotency(t), true);
  t.IdempotentSource = "qmv_reviewed_contract_v1";
  EXPECT_EQ(CompatibilityIdempotency(t), true);
  t.IdempotentSource = "guess";
  EXPECT_EQ(CompatibilityIdempotency(t), std::nullopt);
}

// These rules differ from NameTokens, so the two cannot be swapped. Here "parseJSONData" also
// breaks before the last capital of a run when a small letter follows, giving "json" and "data",
// where NameTokens would give "jsondata". Han characters are dropped here, so a name made of them
// becomes empty, whereas NameTokens keeps them.
TEST(KebabCase, NormalisesRawNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"queryTradeListMcp", "query-trade-list-mcp"},
      {"query_conversation_msg_timeRange", "query-conversation-msg-time-range"},
      {"parseJSONData", "parse-json-data"},
      {"SKUList", "sku-list"},
      {"  a__b ", "a-b"},
      {"--x--", "x"},
      {"查询会话", ""},
      {"IM_PAGE_login_get_token", "im-page-login-get-token"},
      {"tarvo_find_main_catelv2Id", "tarvo-find-main-catelv2-id"},
      {"ABCdEF", "ab-cd-ef"},
      {"a1B2C", "a1-b2-c"},
      {"x.y/z", "x-y-z"},
  };
  for (const Case& c : cases) EXPECT_EQ(KebabCase(c.in), c.out) << c.in;
  // The misspelt word must survive as it is: tokens are split and lowered, not corrected.
  EXPECT_EQ(KebabTokens("get_seeshion_videoResult"), (Strings{"get", "seeshion", "video", "result"}));
}

}  // namespace
}  // namespace sellbox::ir
