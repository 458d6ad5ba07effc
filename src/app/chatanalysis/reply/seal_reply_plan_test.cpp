#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/chatanalysis/reply/reply_plan.hpp"
#include "app/chatanalysis/reply/reply_plan_test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using replytest::errorText;
using replytest::kTwoItemDraft;
using replytest::ReplyBatch;
using replytest::Value;

class SealReplyPlanTest : public ReplyBatch {
 protected:
  std::expected<Value, errors::Error> seal(const std::string& mode, const std::string& legacyFile = "",
                                           const std::string& legacySHA = "", std::string draft = "") {
    if (draft.empty()) draft = draftFile();
    return sealReplyPlan(messageFile, messageSHA, token, legacyFile, legacySHA, draft, mode);
  }
};

TEST_F(SealReplyPlanTest, PreviewSealsTheDraftAndAsksForOpenSelections) {
  writeDraft(kTwoItemDraft);
  auto payload = seal(" preview ");
  ASSERT_TRUE(payload) << payload.error().Text();
  const Value& p = *payload;
  EXPECT_EQ(p["status"], "selection_required");
  EXPECT_EQ(p["deliveryMode"], "preview");
  EXPECT_EQ(p["reply_plan_file"], planFile());
  EXPECT_EQ(p["itemCount"], 2);
  EXPECT_EQ(p["skippedCount"], 0);
  EXPECT_EQ(p["selectionRequiredCount"], 1);
  EXPECT_EQ(p["selectionRequired"], Value::parse(R"([{"conversationID":"c1","schemeIds":["a","b"]}])"));

  const std::string bytes = strutil::ReadTestFile(planFile());
  EXPECT_EQ(p["reply_plan_artifact"]["bytes"], bytes.size());
  EXPECT_EQ(p["reply_plan_artifact"]["sha256"], replyArtifactSHA256(bytes));
  EXPECT_TRUE(bytes.starts_with("{\n  \"schemaVersion\": \"chat-analysis-reply-plan/v1\",\n  \"filterId\": \"AbCd1234\","));
  EXPECT_TRUE(bytes.ends_with("}\n"));
  EXPECT_NE(bytes.find(R"(Price \u003cUSD 5\u003e \u0026 up)"), std::string::npos);
  EXPECT_EQ(bytes.find("skippedItems"), std::string::npos);

  const Value plan = Value::parse(bytes);
  EXPECT_EQ(plan["deliveryMode"], "preview");
  EXPECT_EQ(plan["messageArtifact"]["sha256"], messageSHA);
  EXPECT_EQ(plan["contextArtifact"]["sha256"], replyArtifactSHA256(contextBytes));
  EXPECT_EQ(plan["items"][0]["schemes"][0]["reply"], "Price <USD 5> & up");
  EXPECT_EQ(plan["items"][0]["schemes"][1]["reply"], "  Hi  ") << "replies are stored as written";
  EXPECT_TRUE(plan["items"][0]["selectedSchemeId"].is_null());
  EXPECT_TRUE(plan["items"][1]["selectedSchemeId"].is_null()) << "preview keeps a single scheme unselected";

  ASSERT_TRUE(seal("preview"));
  EXPECT_EQ(strutil::ReadTestFile(planFile()), bytes) << "same inputs, same plan bytes";
}

TEST_F(SealReplyPlanTest, DirectSendSelectsALoneSchemeAndKeepsSkips) {
  writeContext("direct_send");
  writeDraft(R"({"schemaVersion":"chat-analysis-reply-draft/v1",
    "items":[{"conversationId":"c2","schemes":[{"schemeId":"only","reply":"Samples ship Monday"}]}],
    "skippedItems":[{"conversationId":"c1","reason":" already answered by phone "}]})");
  auto payload = seal("direct_send");
  ASSERT_TRUE(payload) << payload.error().Text();
  EXPECT_EQ((*payload)["status"], "sealed");
  EXPECT_EQ((*payload)["skippedItems"],
            Value::parse(R"([{"status":"skipped","success":false,"conversationID":"c1","reason":" already answered by phone "}])"));
  EXPECT_EQ((*payload)["selectionRequired"], Value::array());
  const Value plan = Value::parse(strutil::ReadTestFile(planFile()));
  EXPECT_EQ(plan["items"][0]["selectedSchemeId"], "only");
  EXPECT_EQ(plan["skippedItems"][0]["conversationId"], "c1");
}

TEST_F(SealReplyPlanTest, ADraftThatSkipsEverythingSealsNullItems) {
  writeDraft(R"({"schemaVersion":"chat-analysis-reply-draft/v1","skippedItems":[
    {"conversationId":"c1","reason":"spam"},{"conversationId":"c2","reason":"closed"}]})");
  auto payload = seal("preview");
  ASSERT_TRUE(payload) << payload.error().Text();
  EXPECT_EQ((*payload)["status"], "sealed");
  EXPECT_EQ((*payload)["itemCount"], 0);
  EXPECT_EQ((*payload)["skippedCount"], 2);
  EXPECT_TRUE(Value::parse(strutil::ReadTestFile(planFile()))["items"].is_null());
}

TEST_F(SealReplyPlanTest, RefusesFaultyDraftsAndLeavesTheEarlierPlan) {
  writeDraft(kTwoItemDraft);
  ASSERT_TRUE(seal("preview"));
  const std::string earlier = strutil::ReadTestFile(planFile());
  const std::string head = R"({"schemaVersion":"chat-analysis-reply-draft/v1",)";
  const std::string c2 = R"({"conversationId":"c2","schemes":[{"schemeId":"x","reply":"ok"}]})";
  const struct {
    std::string draft;
    std::string message;
  } cases[] = {
      {head + R"("note":"hi","items":[)" + c2 + "]}",
       R"(reply_draft.json schema is invalid: unknown field "note" (expected only schemaVersion, items, skippedItems))"},
      {R"({"schemaVersion":"chat-analysis-reply-draft/v2","items":[)" + c2 + "]}",
       R"(reply_draft.json schema is invalid: schemaVersion must be "chat-analysis-reply-draft/v1", found "chat-analysis-reply-draft/v2")"},
      {head + R"("items":[],"skippedItems":[]})",
       "reply_draft.json schema is invalid: items and skippedItems must name at least one conversation, found none"},
      {head + R"("items":[{"conversationId":"c1","schemes":{}}]})",
       R"(reply_draft.json schema is invalid: field "schemes" in reply item must be a list)"},
      {head + R"("items":[)" + c2 + "]} {}",
       "reply_draft.json schema is invalid: the file is not valid JSON (trailing JSON content)"},
      {head + R"("items":[)" + c2 + R"(]})", "reply draft must contain exactly one item for every eligible conversation"},
      {head + R"("items":[{"conversationId":" c1","schemes":[{"schemeId":"x","reply":"ok"}]},)" + c2 + "]}",
       "reply draft contains an invalid conversationId"},
      {head + R"("items":[{"conversationId":"c9","schemes":[{"schemeId":"x","reply":"ok"}]},)" + c2 + "]}",
       "reply draft contains an invalid conversationId"},
      {head + R"("items":[)" + c2 + "," + c2 + "]}", "reply draft contains a duplicate conversationId"},
      {head + R"("items":[)" + c2 + R"(],"skippedItems":[{"conversationId":"c2","reason":"x"}]})",
       "reply draft contains a duplicate conversationId across items and skippedItems"},
      {head + R"("items":[)" + c2 + R"(],"skippedItems":[{"conversationId":"c1","reason":"  "}]})",
       "reply draft contains an invalid skipped item"},
      // Schemes that could never be sent are refused, not sealed.
      {head + R"("items":[{"conversationId":"c1","schemes":[{"schemeId":"bad id","reply":"ok"}]},)" + c2 + "]}",
       "reply plan contains an invalid schemeId or empty reply"},
      {head + R"("items":[{"conversationId":"c1","schemes":[]},)" + c2 + "]}",
       "each reply plan item must contain one to three schemes"},
      {head + R"("items":[{"conversationId":"c1","schemes":[{"schemeId":"x","reply":"ok"}],"selectedSchemeId":"y"},)" +
           c2 + "]}",
       "selectedSchemeId does not reference an available scheme"},
  };
  for (const auto& c : cases) {
    writeDraft(c.draft);
    auto payload = seal("preview");
    ASSERT_FALSE(payload) << c.draft;
    EXPECT_EQ(errorText(payload.error()), c.message) << c.draft;
    const errors::Structured* s = payload.error().Find();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ExitCode, 30) << c.draft;
    EXPECT_EQ(strutil::ReadTestFile(planFile()), earlier) << c.draft;
  }
}

TEST_F(SealReplyPlanTest, RefusesInputsThatDoNotBelongToTheBatch) {
  writeDraft(kTwoItemDraft);
  const std::string legacy = filterRoot + "/seller_reply/reply_context.json";
  std::filesystem::copy_file(contextFile(), legacy);
  const struct {
    std::string mode, legacyFile, legacySHA, draft, message;
  } cases[] = {
      {"preview", legacy, "", "", "legacy --reply-context-file and --reply-context-sha256 must be provided together"},
      {"preview", root + "/elsewhere/reply_context.json", replyArtifactSHA256(contextBytes), "",
       "--reply-context-file does not identify this reply batch"},
      {"preview", legacy, replyArtifactSHA256("other"), "",
       "--reply-context-sha256 does not match the exact file bytes"},
      {"direct_send", "", "", "", "reply_context.json was prepared for delivery mode preview, not direct_send"},
      {"later", "", "", "", "--delivery-mode must be preview or direct_send"},
      {"preview", "", "", filterRoot + "/reply_draft.json",
       "--draft-file must be the fixed .runtime/chat-analysis/reply_draft.json path"},
  };
  for (const auto& c : cases) {
    auto payload = seal(c.mode, c.legacyFile, c.legacySHA, c.draft);
    ASSERT_FALSE(payload) << c.message;
    EXPECT_EQ(errorText(payload.error()), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(planFile()));

  // The legacy location is accepted with its checksum.
  auto legacySeal = seal("preview", legacy, replyArtifactSHA256(contextBytes).substr(7));
  EXPECT_TRUE(legacySeal) << legacySeal.error().Text();
}

TEST_F(SealReplyPlanTest, RefusesADraftThatIsMissingOrReachedThroughALink) {
  auto missing = seal("preview");
  ASSERT_FALSE(missing);
  EXPECT_EQ(errorText(missing.error()), "reply_draft.json must be a regular file within the reply plan size limit");

  strutil::WriteTestFile(root + "/outside/reply_draft.json", kTwoItemDraft);
  std::filesystem::create_symlink(root + "/outside/reply_draft.json", draftFile());
  auto linked = seal("preview");
  ASSERT_FALSE(linked);
  EXPECT_EQ(errorText(linked.error()), "--draft-file is not a safe canonical path");
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
