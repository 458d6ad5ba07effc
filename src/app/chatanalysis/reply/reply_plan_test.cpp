// Tests of the sealed reply plan as send-message reads it back: loading and per-item previews, refusal of a plan
// whose inputs changed, path and size limits, the plan codec's bytes and faults, and merging result lists.
// ReplyPlanLoadTest builds on the shared ReplyBatch fixture (a filter root with selection, messages and context);
// sealed() seals a draft in preview mode and hands back the plan as JSON for a test to damage.
#include "app/chatanalysis/reply/reply_plan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/chatanalysis/reply/reply_plan_test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace fs = std::filesystem;
using replytest::errorText;
using replytest::kTwoItemDraft;
using replytest::ReplyBatch;
using replytest::Value;

class ReplyPlanLoadTest : public ReplyBatch {
 protected:
  // Seals `draft` in preview mode and returns the plan as JSON to edit.
  Value sealed(const std::string& draft) {
    writeDraft(draft);
    auto payload = sealReplyPlan(messageFile, messageSHA, token, "", "", draftFile(), "preview");
    EXPECT_TRUE(payload) << payload.error().Text();
    return Value::parse(strutil::ReadTestFile(planFile()));
  }
  void writePlan(const Value& plan) { strutil::WriteTestFile(planFile(), plan.dump(2) + "\n"); }
};

constexpr const char* kSelectedDraft = R"({"schemaVersion":"chat-analysis-reply-draft/v1","items":[
  {"conversationId":"c1","schemes":[{"schemeId":"b","reply":"B"},{"schemeId":"a","reply":"  Hello Ann  "}],"selectedSchemeId":"a"}],
  "skippedItems":[{"conversationId":"c2","reason":"  no reply needed "}]})";

TEST_F(ReplyPlanLoadTest, LoadsASealedPlanAndPreviewsEachReply) {
  sealed(kSelectedDraft);
  auto loaded = loadReplyPlan(" " + planFile() + " ", token);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->planFile, planFile());
  EXPECT_EQ(loaded->filterRoot, filterRoot);
  EXPECT_EQ(loaded->messagesFile, messageFile);
  EXPECT_EQ(loaded->currentSellerZelId, "900");
  ASSERT_EQ(loaded->resolvedItems.size(), 1u);
  EXPECT_EQ(loaded->resolvedItems[0].SchemeID, "a");
  EXPECT_EQ(loaded->resolvedItems[0].Reply, "Hello Ann");
  EXPECT_EQ(loaded->resolvedItems[0].BuyerKey, "101_ann");
  ASSERT_EQ(loaded->skippedResults.size(), 1u);
  EXPECT_EQ(loaded->skippedResults[0],
            Value::parse(R"({"status":"skipped","success":false,"conversationID":"c2","buyerName":"102_bo","reason":"no reply needed"})"));
  EXPECT_TRUE(loaded->validationFailures.empty());

  SendMessageOptions options;
  options.SelectionToken = token;
  options.DryRun = true;
  const ResolvedReplyPlanOptions resolved = resolvedReplyPlanOptions(*loaded, options);
  ASSERT_EQ(resolved.sendable.size(), 1u);
  EXPECT_TRUE(resolved.failures.empty());
  const SendMessageOptions& o = resolved.sendable[0];
  EXPECT_EQ(o.ConversationID, "c1");
  EXPECT_EQ(o.ContactZelID, "101");
  EXPECT_EQ(o.SellerZelID, "900");
  EXPECT_EQ(o.Content, "Hello Ann");
  EXPECT_EQ(o.ContentFile, planFile());
  EXPECT_EQ(o.FilterRoot, filterRoot);
  EXPECT_EQ(o.SelectionConversationFile, filterRoot + "/.runtime/selection_conversation.json");
  EXPECT_TRUE(o.DryRun);
  ASSERT_EQ(resolved.preview.size(), 1u);
  const Value& preview = resolved.preview[0];
  EXPECT_EQ(preview["replyChars"], 9);
  EXPECT_EQ(preview["replySha256"], replyArtifactSHA256("Hello Ann"));
  EXPECT_TRUE(preview["idempotencyKey"].get<std::string>().starts_with("chat-send-v1-"));
  EXPECT_TRUE(preview["receiptFile"].get<std::string>().starts_with(root + "/config/chat-analysis/send-receipts/"));
}

TEST_F(ReplyPlanLoadTest, ABadReceiptDirectoryFailsEveryItemBeforeSending) {
  sealed(kSelectedDraft);
  auto loaded = loadReplyPlan(planFile(), token);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ::setenv("SELLBOX_CONFIG_DIR", "relative/config", 1);
  const ResolvedReplyPlanOptions resolved = resolvedReplyPlanOptions(*loaded, {});
  EXPECT_TRUE(resolved.sendable.empty());
  ASSERT_EQ(resolved.failures.size(), 1u);
  EXPECT_EQ(resolved.preview, resolved.failures);
  const Value& failure = resolved.failures[0];
  EXPECT_EQ(failure["status"], "failed");
  EXPECT_EQ(failure["schemeId"], "a");
  EXPECT_EQ(failure["reason"], "invalid_parameter_value");
  EXPECT_EQ(failure["subreason"], "send_receipt_config_dir_relative");
}

TEST_F(ReplyPlanLoadTest, OpenSelectionsAndUnsendableSchemesAreReportedPerItem) {
  Value plan = sealed(kTwoItemDraft);
  auto open = loadReplyPlan(planFile(), token);
  ASSERT_TRUE(open) << open.error().Text();
  ASSERT_EQ(open->selectionRequired.size(), 1u);
  EXPECT_EQ(open->selectionRequired[0], Value::parse(R"({"conversationID":"c1","schemeIds":["a","b"]})"));
  EXPECT_EQ(open->resolvedItems.size(), 1u) << "c2 has one scheme and counts as selected";

  // A hand-edited plan with a blank reply: the load goes on, the item fails.
  plan["items"][1]["schemes"][0]["reply"] = "   ";
  writePlan(plan);
  auto edited = loadReplyPlan(planFile(), token);
  ASSERT_TRUE(edited) << edited.error().Text();
  ASSERT_EQ(edited->validationFailures.size(), 1u);
  const Value& failure = edited->validationFailures[0];
  EXPECT_EQ(failure["status"], "failed");
  EXPECT_EQ(failure["conversationID"], "c2");
  EXPECT_EQ(failure["buyerName"], "102_bo");
  EXPECT_EQ(failure["error"], "reply plan contains an invalid schemeId or empty reply");
  EXPECT_EQ(failure["subreason"], "reply_plan_contract_invalid");
  EXPECT_FALSE(failure.contains("schemeId"));
}

TEST_F(ReplyPlanLoadTest, RefusesPlansThatNoLongerMatchTheirInputs) {
  const Value base = sealed(kSelectedDraft);
  const std::string good = strutil::ReadTestFile(planFile());
  using Edit = std::function<void(Value&)>;
  const struct {
    Edit edit;
    std::string message;
  } cases[] = {
      {[](Value& p) { p["comment"] = "x"; }, "reply_plan.json is invalid: unknown field \"comment\" in reply plan"},
      {[](Value& p) { p["schemaVersion"] = "chat-analysis-reply-plan/v2"; }, "reply_plan.json identity or item count is invalid"},
      {[](Value& p) { p["filterId"] = "Zz999999"; }, "reply_plan.json identity or item count is invalid"},
      {[](Value& p) { p["messageArtifact"]["bytes"] = 1; }, "reply_plan.json does not match the exact reply_messages.md bytes"},
      {[](Value& p) { p.erase("contextArtifact"); }, "sealed reply plan is missing contextArtifact"},
      {[](Value& p) { p["contextArtifact"]["sha256"] = replyArtifactSHA256("x"); },
       "reply plan does not match an available prepared reply context"},
      {[](Value& p) { p.erase("deliveryMode"); }, "legacy reply plan cannot contain contextArtifact without deliveryMode"},
      {[](Value& p) { p["skippedItems"][0]["conversationId"] = "c1"; },
       "reply plan contains duplicate conversationId across items and skippedItems"},
      {[](Value& p) { p["items"][0]["conversationId"] = "c9"; }, "reply plan item is outside the rendered target set"},
      {[](Value& p) { p["items"][0]["conversationId"] = "c1 "; }, "reply plan item contains an invalid conversationId"},
      {[](Value& p) { p.erase("skippedItems"); }, "reply plan must contain exactly one item for every rendered conversation"},
      {[](Value& p) { p["skippedItems"][0]["reason"] = " "; }, "reply plan contains an invalid skipped item"},
      {[](Value& p) { p["items"].push_back(p["items"][0]); }, "reply plan contains duplicate conversationId"},
  };
  for (const auto& c : cases) {
    Value plan = base;
    c.edit(plan);
    writePlan(plan);
    auto loaded = loadReplyPlan(planFile(), token);
    ASSERT_FALSE(loaded) << c.message;
    EXPECT_EQ(errorText(loaded.error()), c.message);
  }

  strutil::WriteTestFile(planFile(), good + "{}");
  auto trailing = loadReplyPlan(planFile(), token);
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(errorText(trailing.error()).starts_with("reply_plan.json is invalid: ")) << errorText(trailing.error());

  strutil::WriteTestFile(planFile(), good);
  EXPECT_FALSE(loadReplyPlan(planFile(), "sha256:" + std::string(64, '0')));

  fs::rename(messageFile, messageFile + ".moved");
  fs::create_symlink(messageFile + ".moved", messageFile);
  auto linked = loadReplyPlan(planFile(), token);
  ASSERT_FALSE(linked);
  EXPECT_EQ(errorText(linked.error()), "reply_messages.md must be a regular non-symlink file");
}

TEST_F(ReplyPlanLoadTest, PlanPathAndSizeLimits) {
  sealed(kSelectedDraft);
  const std::string good = strutil::ReadTestFile(planFile());
  const struct {
    std::string path, message;
  } paths[] = {
      {"sessions/AbCd1234/seller_reply/reply_plan.json", "--reply-plan-file must be an absolute path"},
      {filterRoot + "/seller_reply/plan.json", "--reply-plan-file must be sessions/<filterId>/seller_reply/reply_plan.json"},
      {root + "/sessions/bad/seller_reply/reply_plan.json",
       "--reply-plan-file must be sessions/<filterId>/seller_reply/reply_plan.json"},
  };
  for (const auto& c : paths) {
    auto loaded = loadReplyPlan(c.path, token);
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(errorText(loaded.error()), c.message);
  }

  // Trailing blanks keep the JSON valid and bring the file to the limit.
  std::string padded = good;
  padded.resize(static_cast<std::size_t>(kChatReplyPlanMaxBytes), ' ');
  strutil::WriteTestFile(planFile(), padded);
  auto atLimit = loadReplyPlan(planFile(), token);
  EXPECT_TRUE(atLimit) << atLimit.error().Text();
  strutil::WriteTestFile(planFile(), padded + " ");
  auto over = loadReplyPlan(planFile(), token);
  ASSERT_FALSE(over);
  EXPECT_EQ(errorText(over.error()), "reply_plan.json exceeds the maximum allowed size");
}

TEST_F(ReplyPlanLoadTest, FindsTheBoundContextBesideAnOlderPlan) {
  sealed(kSelectedDraft);
  // The older layout kept the context beside the plan; a newer context in
  // .runtime whose bytes differ is passed over.
  fs::copy_file(contextFile(), filterRoot + "/seller_reply/reply_context.json");
  writeContext("preview", [](PreparedReplyContext& c) { c.generatedAt = "2026-02-02T00:00:00+08:00"; });
  auto loaded = loadReplyPlan(planFile(), token);
  EXPECT_TRUE(loaded) << loaded.error().Text();
}

// The plan's stored bytes and the text of each fault a damaged plan is
// refused with stay as they are.
TEST(ReplyPlanCodecTest, BytesAndFaults) {
  ReplyPlan plan;
  plan.schemaVersion = "v";
  plan.filterId = "f";
  plan.deliveryMode = "preview";
  plan.messageArtifact = {12, "ab"};
  plan.contextArtifact = ReplyPlanMessageArtifact{3, "cd"};
  plan.items = {{"c1", {{"a", "<Hi & bye>"}}, "a"}, {"c2", {}, std::nullopt}};
  plan.skippedItems = {{"c3", "none"}};
  EXPECT_EQ(encodeReplyPlan(plan), R"({
  "schemaVersion": "v",
  "filterId": "f",
  "deliveryMode": "preview",
  "messageArtifact": {
    "bytes": 12,
    "sha256": "ab"
  },
  "contextArtifact": {
    "bytes": 3,
    "sha256": "cd"
  },
  "items": [
    {
      "conversationId": "c1",
      "schemes": [
        {
          "schemeId": "a",
          "reply": "\u003cHi \u0026 bye\u003e"
        }
      ],
      "selectedSchemeId": "a"
    },
    {
      "conversationId": "c2",
      "schemes": [],
      "selectedSchemeId": null
    }
  ],
  "skippedItems": [
    {
      "conversationId": "c3",
      "reason": "none"
    }
  ]
}
)");
  auto back = decodeReplyPlan(encodeReplyPlan(plan));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(encodeReplyPlan(*back), encodeReplyPlan(plan));

  ReplyPlan older;
  older.itemsNull = true;
  EXPECT_EQ(encodeReplyPlan(older), R"({
  "schemaVersion": "",
  "filterId": "",
  "messageArtifact": {
    "bytes": 0,
    "sha256": ""
  },
  "items": null
}
)");
  back = decodeReplyPlan(R"({"items":null})");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->itemsNull);
  back = decodeReplyPlan(R"({"items":[]})");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_FALSE(back->itemsNull);

  const std::pair<const char*, const char*> cases[] = {
      {"[]", R"(reply plan must be an object)"},
      {R"({"extra":1})", R"(unknown field "extra" in reply plan)"},
      {R"({"filterId":2})", R"(field "filterId" in reply plan must be a string)"},
      {R"({"messageArtifact":[]})", R"(messageArtifact must be an object)"},
      {R"({"contextArtifact":{"bytes":1,"size":2}})", R"(unknown field "size" in contextArtifact)"},
      {R"({"messageArtifact":{"bytes":1.5}})", R"(field "bytes" in messageArtifact must be an integer)"},
      {R"({"messageArtifact":{"bytes":18446744073709551615}})", R"(field "bytes" in messageArtifact must be an integer)"},
      {R"({"messageArtifact":{"sha256":1}})", R"(field "sha256" in messageArtifact must be a string)"},
      {R"({"items":{}})", R"(field "items" in reply plan must be a list)"},
      {R"({"items":[1]})", R"(reply item must be an object)"},
      {R"({"items":[{"id":"c"}]})", R"(unknown field "id" in reply item)"},
      {R"({"items":[{"conversationId":1}]})", R"(field "conversationId" in reply item must be a string)"},
      {R"({"items":[{"schemes":{}}]})", R"(field "schemes" in reply item must be a list)"},
      {R"({"items":[{"schemes":[{"schemeId":"a","text":"x"}]}]})", R"(unknown field "text" in reply scheme)"},
      {R"({"items":[{"schemes":[{"reply":true}]}]})", R"(field "reply" in reply scheme must be a string)"},
      {R"({"items":[{"selectedSchemeId":3}]})", R"(field "selectedSchemeId" in reply item must be a string or null)"},
      {R"({"skippedItems":"x"})", R"(field "skippedItems" in reply plan must be a list)"},
      {R"({"skippedItems":[{"conversationId":1}]})", R"(field "conversationId" in skipped item must be a string)"},
      {R"({"skippedItems":[{"reason":[]}]})", R"(field "reason" in skipped item must be a string)"},
      {R"({"skippedItems":[{"why":""}]})", R"(unknown field "why" in skipped item)"},
      {R"({"filterId":"f"} x)", R"(trailing JSON content)"},
  };
  for (const auto& [text, want] : cases) {
    auto bad = decodeReplyPlan(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().Text(), std::string("reply_plan.json is invalid: ") + want) << text;
  }
}

TEST(ReplyPlanMergeTest, OrdersByResolvedItemsAndLaterListsWin) {
  auto item = [](const char* id) {
    ResolvedReplyPlanItem r;
    r.Conversation = {{"conversationId", id}};
    return r;
  };
  auto result = [](const char* id, const char* status) { return Value{{"conversationID", id}, {"status", status}}; };
  const auto merged = mergeReplyPlanResults(
      {item("c2"), item("c1"), item("c3")},
      {{result("c1", "failed"), result("c9", "failed")}, {result("c1", "sent"), result("c2", "sent")}});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], result("c2", "sent"));
  EXPECT_EQ(merged[1], result("c1", "sent"));
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
