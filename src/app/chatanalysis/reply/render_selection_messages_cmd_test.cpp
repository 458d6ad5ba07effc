// Tests of render-selection-messages: which buyers a request reaches, the silence fields, eligible against
// not-replyable conversations, no-match runs that write nothing, and the current seller from the identity file.
// RsmTestDelivery lays out a delivery root (sessions/abcd1234 with its selection file, resolvedId/) in a temporary
// directory; times are fixed against kRsmNow so silence spans come out the same on every run.
#include "app/chatanalysis/reply/render_selection_messages_cmd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/chatanalysis/reply/reply_contract.hpp"
#include "app/chatanalysis/selection/selection_snapshot.hpp"
#include "errors/error.hpp"
#include "errors/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/test_support.hpp"
#include "output/files.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using errors::ReasonOf;
using errors::SubreasonOf;
using jsonstrict::testing::MustDecode;

namespace rsmtfs = std::filesystem;
using Value = jsonstrict::Value;

// 2026-01-03T00:00:00+08:00
const std::chrono::system_clock::time_point kRsmNow{std::chrono::milliseconds(1767369600000)};

// <root>/delivery/sessions/abcd1234/.runtime/selection_conversation.json
struct RsmTestDelivery {
  strutil::ScopedTempDir tempDir_{"rsm_test"};
  rsmtfs::path root;
  rsmtfs::path delivery;
  rsmtfs::path filterRoot;
  rsmtfs::path selectionFile;
  RsmTestDelivery() {
    root = tempDir_.path();
    delivery = root / "delivery";
    filterRoot = delivery / "sessions" / "abcd1234";
    selectionFile = filterRoot / ".runtime" / "selection_conversation.json";
    rsmtfs::create_directories(selectionFile.parent_path());
    rsmtfs::create_directories(delivery / "resolvedId");
  }
  rsmtfs::path identity() const { return delivery / "resolvedId" / "account_identity.json"; }
  std::string writeIdentity(std::string_view text) const {
    strutil::WriteTestFile(identity(), text);
    return "sha256:" + strutil::SHA256Hex(text);
  }
  rsmtfs::path messageFile() const { return filterRoot / "seller_reply" / "reply_messages.md"; }
};

Value rsmMessage(std::string_view from, std::string_view text, std::int64_t ms) {
  Value m = Value::object();
  m["from"] = from;
  m["content"] = text;
  m["time"] = ms;
  return m;
}

LoadedSelectionPair rsmPair(const RsmTestDelivery& d, const Value& conversations, const Value& groups) {
  LoadedSelectionPair pair;
  pair.conversationPath = d.selectionFile.string();
  pair.conversation.json = Value::object();
  pair.conversation.json["filterId"] = "abcd1234";
  pair.conversation.json["partial"] = true;
  pair.conversation.json["conversations"] = conversations;
  pair.message.json = Value::object();
  pair.message.json["conversations"] = groups;
  return pair;
}

RenderSelectionOptions rsmIDs(std::vector<std::string> ids) {
  RenderSelectionOptions o;
  o.ContactZelIDs = std::move(ids);
  return o;
}

TEST(RenderSelectionMessagesTest, ScopeAndRequestedBuyers) {
  const Value selected = MustDecode(
      R"([{"contactZelId":" 7 "},{"contactZelId":""},{"contactZelId":8},{"contactZelId":"7"},{"contactName":"x"}])");
  RenderSelectionOptions both = rsmIDs({"7"});
  both.AllSelected = true;
  for (const auto& options : {both, RenderSelectionOptions{}}) {
    auto r = validateRenderSelectionOptions(options);
    ASSERT_FALSE(r);
    EXPECT_EQ(ReasonOf(r.error()), "conflicting_flags");
    EXPECT_EQ(SubreasonOf(r.error()), "render_selection_scope_invalid");
    EXPECT_EQ(r.error().Text(), "exactly one of --contact-zel-ids or --all-selected is required");
  }

  RenderSelectionOptions all;
  all.AllSelected = true;
  EXPECT_EQ(*renderRequestedBuyers(all, selected), (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(*renderRequestedBuyers(rsmIDs({"9", " 7 ", "7", "9"}), selected),
            (std::vector<std::string>{"9", "7"}));
  auto blank = renderRequestedBuyers(rsmIDs({"7", "  "}), selected);
  ASSERT_FALSE(blank);
  EXPECT_EQ(ReasonOf(blank.error()), "invalid_parameter_value");
  EXPECT_EQ(blank.error().Text(), "--contact-zel-ids cannot contain an empty ID");
}

TEST(RenderSelectionMessagesTest, SilenceFields) {
  const std::int64_t twoDaysAgo = 1767369600000 - 48LL * 3600 * 1000;
  Value buyerNoTime = Value::object();
  buyerNoTime["from"] = "buyer";
  buyerNoTime["time"] = "  ";
  struct Case {
    const char* name;
    std::vector<Value> messages;
    const char* reason;  // empty: available
  };
  const std::vector<Case> cases = {
      {"latest buyer counts",
       {rsmMessage("buyer", "a", 1), rsmMessage("buyer", "b", twoDaysAgo), rsmMessage("seller", "c", 5)},
       ""},
      {"sellers only", {rsmMessage("seller", "a", twoDaysAgo)}, "buyer_message_missing"},
      {"no messages", {}, "buyer_message_missing"},
      {"blank time", {buyerNoTime}, "buyer_last_message_time_missing"},
      {"bad latest time, earlier good",
       {rsmMessage("buyer", "a", twoDaysAgo), MustDecode(R"({"from":"buyer","sendTime":"yesterday"})")},
       "buyer_last_message_time_invalid"},
  };
  for (const Case& c : cases) {
    const Value f = replySilenceFields(c.messages, kRsmNow);
    if (std::string(c.reason).empty()) {
      EXPECT_EQ(f["scenarioStatus"], "available") << c.name;
      EXPECT_EQ(f["silenceLevel"], "light") << c.name;
      EXPECT_EQ(f["scenario"], "activate-marketing") << c.name;
      EXPECT_DOUBLE_EQ(f["diffHours"].get<double>(), 48) << c.name;
      EXPECT_DOUBLE_EQ(f["diffDays"].get<double>(), 2) << c.name;
      EXPECT_EQ(f["buyerLastMessageTime"], "2026-01-01T00:00:00+08:00") << c.name;
      EXPECT_EQ(f["calculatedAt"], "2026-01-03T00:00:00+08:00") << c.name;
      EXPECT_EQ(replySilenceMarkdown(f),
                "- scenario: `activate-marketing`; silenceLevel: `light`; silenceLabel: `" +
                    f["silenceLabel"].get<std::string>() +
                    "`; diffHours: `48.00`; calculatedAt: `2026-01-03T00:00:00+08:00`")
          << c.name;
    } else {
      EXPECT_EQ(f, MustDecode(std::string(R"({"scenarioStatus":"unavailable","scenarioReason":")") + c.reason + "\"}"))
          << c.name;
      EXPECT_EQ(replySilenceMarkdown(f), std::string("- scenario: unavailable (") + c.reason + ")")
          << c.name;
    }
  }
}

// Buyer 7 has two conversations of the current seller (25 and 1 messages),
// buyer 8 belongs to another seller, buyer 9 has no messages, 404 is absent.
TEST(RenderSelectionMessagesTest, RendersEligibleAndNotReplyable) {
  RsmTestDelivery d;
  Value c1 = Value::array();
  for (int i = 1; i <= 25; ++i) {
    c1.push_back(rsmMessage(i % 2 ? "buyer" : "seller", i == 25 ? "line\nbreak | pipe" : "m" + std::to_string(i),
                            1767369600000 - 3600000LL * (26 - i)));
  }
  const Value conversations = MustDecode(R"([
    {"conversationId":"c1","contactZelId":" 7","contactName":"Ann","sellerZelId":"900","extra":1},
    {"conversationId":"c8","contactZelId":"8","contactName":"Bob","sellerZelId":"901"},
    {"conversationId":"c2","contactZelId":"7","contactName":"","sellerZelId":900},
    {"conversationId":"c9","contactZelId":"9","contactName":"Cy","sellerZelId":"900"}])");
  Value groups = Value::array();
  groups.push_back(Value{{"conversationId", "c1"}, {"messages", c1}});
  groups.push_back(Value{{"conversationId", "c8"}, {"messages", Value::array({rsmMessage("buyer", "x", 1)})}});
  groups.push_back(
      Value{{"conversationId", "c2"}, {"messages", Value::array({"junk", rsmMessage("buyer", "hi", 1767366000000)})}});
  groups.push_back(Value{{"conversationId", "c9"}, {"messages", Value::array({"junk", 3})}});

  auto r = renderLoadedSelectionMessagesAt(
      rsmIDs({"7", "8", "9", "404"}), " 900 ", d.selectionFile.string(), rsmPair(d, conversations, groups), kRsmNow);
  ASSERT_TRUE(r) << r.error().Text();
  const Value& out = *r;
  EXPECT_EQ(out["status"], "partial_success");
  EXPECT_EQ(out["artifactMode"], "reply");
  EXPECT_EQ(out["filter_id"], "abcd1234");
  EXPECT_EQ(out["currentSellerZelId"], "900");
  EXPECT_EQ(out["message_file"], d.messageFile().string());
  EXPECT_EQ(out["reply_plan_file"], (d.filterRoot / "seller_reply" / "reply_plan.json").string());
  EXPECT_EQ(out["reply_context_request_file"],
            (d.filterRoot / ".runtime" / "chat-analysis" / "prepare_reply_context.json").string());
  EXPECT_EQ(out["notFound"], MustDecode(R"(["404"])"));
  EXPECT_EQ(out["partial"], true);
  ASSERT_EQ(out["eligibleTargetCount"], 2);
  EXPECT_EQ(out["eligibleTargets"][0]["conversationId"], "c1");
  EXPECT_EQ(out["eligibleTargets"][0]["messageCount"], 25);
  EXPECT_EQ(out["eligibleTargets"][0]["renderedMessageCount"], 20);
  EXPECT_EQ(out["eligibleTargets"][0]["scenarioStatus"], "available");
  EXPECT_FALSE(out["eligibleTargets"][0].contains("extra"));
  EXPECT_EQ(out["eligibleTargets"][1]["sellerZelId"], "900");
  EXPECT_EQ(out["eligibleTargets"][1]["messageCount"], 1);
  EXPECT_EQ(out["ineligibleTargets"], MustDecode(R"([
    {"contactZelId":"8","contactName":"Bob","conversationId":"c8","sellerZelId":"901","reason":"seller_not_current_account"},
    {"contactZelId":"9","contactName":"Cy","conversationId":"c9","sellerZelId":"900","reason":"messages_empty"}])"));

  const std::string md = strutil::ReadTestFile(d.messageFile());
  EXPECT_EQ(out["message_artifact"]["bytes"], static_cast<std::int64_t>(md.size()));
  EXPECT_EQ(out["message_artifact"]["sha256"], "sha256:" + strutil::SHA256Hex(md));
  EXPECT_EQ(rsmtfs::status(d.messageFile()).permissions() & rsmtfs::perms::all,
            rsmtfs::perms::owner_read | rsmtfs::perms::owner_write);

  const std::string marker =
      replyMessagesMarkerLine(kChatReplyMessagesSchema, "abcd1234", "900", {"c1", "c2"});
  const std::string silence1 = replySilenceMarkdown(out["eligibleTargets"][0]);
  const std::string silence2 = replySilenceMarkdown(out["eligibleTargets"][1]);
  std::string expected = marker +
                         "\n# Selected buyer reply messages\n\n"
                         "- Filter ID: `abcd1234`\n"
                         "- Current seller ZelID: `900`\n"
                         "- Replyable conversations: 2\n"
                         "- Not replyable conversations: 2\n"
                         "- Message limit: latest 20 per conversation\n\n"
                         "## 1. Ann\n\n"
                         "- contactZelId: `7`\n"
                         "- conversationId: `c1`\n"
                         "- sellerZelId: `900`\n" +
                         silence1 +
                         "\n- messages: latest 20 of 25\n\n"
                         "|time|from|text|\n|---|---|---|\n";
  for (int i = 6; i <= 24; ++i) {
    expected += "|" + std::to_string(1767369600000 - 3600000LL * (26 - i)) + "|" + (i % 2 ? "buyer" : "seller") + "|m" +
                std::to_string(i) + "|\n";
  }
  expected += "|1767366000000|buyer|line\\nbreak \\| pipe|\n\n";
  expected += "## 2. \n\n- contactZelId: `7`\n- conversationId: `c2`\n- sellerZelId: `900`\n" + silence2 +
              "\n- messages: latest 1 of 1\n\n|time|from|text|\n|---|---|---|\n|1767366000000|buyer|hi|\n\n"
              "## Not replyable\n\n"
              "|contactZelId|contactName|conversationId|sellerZelId|reason|\n"
              "|---|---|---|---|---|\n"
              "|8|Bob|c8|901|seller_not_current_account|\n"
              "|9|Cy|c9|900|messages_empty|\n";
  EXPECT_EQ(md, expected);
}

TEST(RenderSelectionMessagesTest, NoMatchWritesNothing) {
  RsmTestDelivery d;
  const Value conversations = MustDecode(R"([{"conversationId":"c8","contactZelId":"8","contactName":"Bob"}])");
  const Value groups = MustDecode(R"([{"conversationId":"c8","messages":[{"from":"buyer","content":"x"}]}])");
  rsmtfs::create_directories(d.messageFile().parent_path());
  std::ofstream(d.messageFile()) << "previous";

  // Absent buyers end before the seller is even needed.
  auto absent = renderLoadedSelectionMessagesAt(rsmIDs({"1", "2"}), "", d.selectionFile.string(),
                                                            rsmPair(d, conversations, groups), kRsmNow);
  ASSERT_TRUE(absent) << absent.error().Text();
  EXPECT_EQ(*absent, MustDecode(R"({"status":"no_match","reason":"no_replyable_buyers",
    "conclusion":"No buyer requested by the user is eligible for reply.","artifactMode":"none","filter_id":"abcd1234",
    "requestedBuyerCount":2,"eligibleTargetCount":0,"ineligibleTargetCount":0,"eligibleTargets":[],
    "ineligibleTargets":[],"notFound":["1","2"],"partial":true})"));

  // Present but without a seller: not replyable by the current account.
  auto other = renderLoadedSelectionMessagesAt(rsmIDs({"8", "3"}), "900", d.selectionFile.string(),
                                                           rsmPair(d, conversations, groups), kRsmNow);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ((*other)["status"], "no_match");
  EXPECT_EQ((*other)["currentSellerZelId"], "900");
  EXPECT_EQ((*other)["ineligibleTargetCount"], 1);
  EXPECT_EQ((*other)["ineligibleTargets"][0]["reason"], "seller_not_current_account");
  EXPECT_EQ((*other)["notFound"], MustDecode(R"(["3"])"));
  EXPECT_EQ(strutil::ReadTestFile(d.messageFile()), "previous");

  auto noSeller = renderLoadedSelectionMessagesAt(rsmIDs({"8"}), "  ", d.selectionFile.string(),
                                                              rsmPair(d, conversations, groups), kRsmNow);
  ASSERT_FALSE(noSeller);
  EXPECT_EQ(ReasonOf(noSeller.error()), "self_not_found");
  EXPECT_EQ(noSeller.error().Text(), "current seller ZelID is empty");
}

TEST(RenderSelectionMessagesTest, CurrentSellerFromIdentityFile) {
  struct Case {
    const char* name;
    std::string body;
    std::string subreason;  // empty: accepted as seller 123
  };
  const std::string padded = [] {
    std::string s = R"({"schemaVersion":1,"CURRENT_SELF_ZELID":"123"})";
    return s + std::string(1048576 - s.size(), ' ');
  }();
  const std::vector<Case> cases = {
      {"plain", R"({"schemaVersion":1,"CURRENT_SELF_ZELID":"123","otherMembers":[]})", ""},
      {"version as text", R"({"schemaVersion":"1","CURRENT_SELF_ZELID":"123"})", ""},
      {"exactly 1 MiB", padded, ""},
      {"one byte over", padded + " ", "render_selection_identity_invalid_file"},
      {"version 2", R"({"schemaVersion":2,"CURRENT_SELF_ZELID":"123"})", "render_selection_identity_schema_invalid"},
      {"no version", R"({"CURRENT_SELF_ZELID":"123"})", "render_selection_identity_schema_invalid"},
      {"number id", R"({"schemaVersion":1,"CURRENT_SELF_ZELID":123})", "render_selection_identity_self_invalid"},
      {"blank-led id", R"({"schemaVersion":1,"CURRENT_SELF_ZELID":" 123"})", "render_selection_identity_self_invalid"},
      {"empty id", R"({"schemaVersion":1,"CURRENT_SELF_ZELID":""})", "render_selection_identity_self_invalid"},
      {"21 digits", R"({"schemaVersion":1,"CURRENT_SELF_ZELID":"123456789012345678901"})",
       "render_selection_identity_self_invalid"},
      {"not json", R"({"schemaVersion":1,)", "render_selection_identity_json_invalid"},
      {"array", R"([1])", "render_selection_identity_json_invalid"},
  };
  for (const Case& c : cases) {
    RsmTestDelivery d;
    RenderSelectionOptions o;
    o.IdentitySHA256 = d.writeIdentity(c.body);
    auto r = loadRenderCurrentSellerZelID(o, d.selectionFile.string());
    if (c.subreason.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, "123") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(ReasonOf(r.error()), "invalid_parameter_value") << c.name;
      EXPECT_EQ(SubreasonOf(r.error()), c.subreason) << c.name << ": " << r.error().Text();
    }
  }
}

TEST(RenderSelectionMessagesTest, IdentityFileRefusals) {
  const std::string body = R"({"schemaVersion":1,"CURRENT_SELF_ZELID":"123"})";
  struct Case {
    const char* name;
    std::function<std::string(const RsmTestDelivery&)> setup;  // returns --identity-sha256
    std::string reason;
    std::string subreason;
  };
  const std::vector<Case> cases = {
      {"blank checksum",
       [&](const RsmTestDelivery& d) {
         d.writeIdentity(body);
         return std::string(" ");
       },
       "missing_required_parameter", "render_selection_identity_sha256_required"},
      {"checksum with blanks", [&](const RsmTestDelivery& d) { return " " + d.writeIdentity(body); },
       "invalid_parameter_value", "render_selection_identity_sha256_mismatch"},
      {"other bytes",
       [&](const RsmTestDelivery& d) {
         d.writeIdentity(body);
         return "sha256:" + strutil::SHA256Hex("x");
       },
       "invalid_parameter_value", "render_selection_identity_sha256_mismatch"},
      {"missing file", [&](const RsmTestDelivery&) { return "sha256:" + strutil::SHA256Hex(body); },
       "invalid_parameter_value", "render_selection_identity_unreadable"},
      {"directory",
       [&](const RsmTestDelivery& d) {
         rsmtfs::create_directory(d.identity());
         return std::string("sha256:x");
       },
       "invalid_parameter_value", "render_selection_identity_invalid_file"},
      {"linked file",
       [&](const RsmTestDelivery& d) {
         std::ofstream(d.root / "elsewhere.json") << body;
         rsmtfs::create_symlink(d.root / "elsewhere.json", d.identity());
         return "sha256:" + strutil::SHA256Hex(body);
       },
       "invalid_parameter_value", "render_selection_identity_path_mismatch"},
      {"linked directory",
       [&](const RsmTestDelivery& d) {
         rsmtfs::remove(d.delivery / "resolvedId");
         rsmtfs::create_directories(d.root / "real");
         std::ofstream(d.root / "real" / "account_identity.json") << body;
         rsmtfs::create_directory_symlink(d.root / "real", d.delivery / "resolvedId");
         return "sha256:" + strutil::SHA256Hex(body);
       },
       "invalid_parameter_value", "render_selection_identity_path_mismatch"},
  };
  for (const Case& c : cases) {
    RsmTestDelivery d;
    RenderSelectionOptions o;
    o.IdentitySHA256 = c.setup(d);
    auto r = loadRenderCurrentSellerZelID(o, d.selectionFile.string());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(ReasonOf(r.error()), c.reason) << c.name << ": " << r.error().Text();
    EXPECT_EQ(SubreasonOf(r.error()), c.subreason) << c.name << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
