#include "app/chatanalysis/reply/send_message_cmd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "errors/error.hpp"
#include "errors/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using errors::SubreasonOf;

namespace smtfs = std::filesystem;

std::string smtHint(const errors::Error& e) {
  const errors::Structured* s = e.Find();
  return s ? s->Hint : "";
}

constexpr std::string_view kSmtOneConversation =
    R"({"conversations":[{"conversationId":" c1 ","contactZelId":7,"sellerZelId":" 900 "}]})";
constexpr std::string_view kSmtTwoConversations =
    R"({"conversations":[{"conversationId":"c9","contactZelId":"8","sellerZelId":"900"},
                         {"conversationId":"c1","contactZelId":"7","sellerZelId":"900"},
                         {"conversationId":"c5","contactZelId":"6"}]})";

// <root>/sessions/abcd1234 with buyers/<buyer>/ and seller_reply/<buyer>/.
struct SmtLegacy {
  strutil::ScopedTempDir tempDir_{"smt_test"};
  smtfs::path root;
  smtfs::path filterRoot;
  smtfs::path buyerDir;
  smtfs::path replyDir;
  explicit SmtLegacy(std::string_view conversations = kSmtOneConversation, std::string buyer = "buyer_7") {
    root = tempDir_.path();
    filterRoot = root / "sessions" / "abcd1234";
    buyerDir = filterRoot / "buyers" / buyer;
    replyDir = filterRoot / "seller_reply" / buyer;
    smtfs::create_directories(buyerDir / ".runtime");
    smtfs::create_directories(replyDir);
    write(buyerDir / ".runtime" / "conversations.json", conversations);
  }
  static void write(const smtfs::path& p, std::string_view bytes) { strutil::WriteTestFile(p, bytes); }
  void reply(std::string_view name, std::string_view bytes) const { write(replyDir / name, bytes); }
  [[nodiscard]] SendMessageOptions options() const {
    SendMessageOptions o;
    o.BuyerDir = buyerDir.string();
    o.ReplyDir = replyDir.string();
    return o;
  }
};

TEST(ChatAnalysisSendMessageCmdTest, LegacyDirectoryFillsConversationAndReply) {
  SmtLegacy fx;
  fx.reply("reply_formal.txt", "\n  Hello buyer, thanks!  \n");
  fx.reply("reply_bad.name.txt", "ignored");
  fx.reply("notes.txt", "ignored");
  smtfs::create_directories(fx.replyDir / "reply_dir.txt");
  auto opts = fx.options();
  opts.BuyerDir = " " + opts.BuyerDir + " ";
  auto r = resolveDirectorySendMessage(opts);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->BuyerDir, fx.buyerDir.string());
  EXPECT_EQ(r->ReplyDir, fx.replyDir.string());
  EXPECT_EQ(r->SchemeID, "formal");
  EXPECT_EQ(r->ConversationID, "c1");
  EXPECT_EQ(r->ContactZelID, "7");
  EXPECT_EQ(r->SellerZelID, "900");
  EXPECT_EQ(r->Content, "Hello buyer, thanks!");
  EXPECT_EQ(r->ContentFile, (fx.replyDir / "reply_formal.txt").string());

  // UTF-16 with a byte-order mark is read as its text; a plain
  // conversations.json is used when .runtime has none.
  smtfs::remove(fx.buyerDir / ".runtime" / "conversations.json");
  SmtLegacy::write(fx.buyerDir / "conversations.json", kSmtOneConversation);
  fx.reply("reply_formal.txt", std::string("\xFF\xFEH\0i\0", 6));
  r = resolveDirectorySendMessage(fx.options());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Content, "Hi");
}

TEST(ChatAnalysisSendMessageCmdTest, SchemeChoiceNeverGuesses) {
  struct Case {
    const char* name;
    const char* schemeFlag;
    const char* wantScheme;  // empty: an error with this subreason
    const char* subreason;
    const char* hint;
  };
  const Case cases[] = {
      {"two schemes, none chosen", "", "", "send_message_scheme_required",
       "Pass the merchant-approved scheme with --scheme-id. Available values: formal, short"},
      {"chosen with blanks", " short ", "short", "", ""},
      {"dot in the flag", "short.v2", "", "send_message_scheme_invalid", ""},
      {"absent scheme", "long", "", "send_message_reply_not_found", ""},
  };
  SmtLegacy fx;
  fx.reply("reply_short.txt", "short reply");
  fx.reply("reply_formal.txt", "formal reply");
  for (const Case& c : cases) {
    auto opts = fx.options();
    opts.SchemeID = c.schemeFlag;
    auto r = resolveDirectorySendMessage(opts);
    if (*c.wantScheme != '\0') {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->SchemeID, c.wantScheme) << c.name;
      EXPECT_EQ(r->Content, "short reply") << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(SubreasonOf(r.error()), c.subreason) << c.name;
    if (*c.hint != '\0') {
      EXPECT_EQ(smtHint(r.error()), c.hint) << c.name;
    }
  }
}

TEST(ChatAnalysisSendMessageCmdTest, LegacyInputsThatCannotBeSent) {
  struct Case {
    const char* name;
    std::function<void(SmtLegacy&, SendMessageOptions&)> setup;
    const char* subreason;
    const char* message;  // checked when not empty
  };
  const Case cases[] = {
      {"no reply file", [](SmtLegacy&, SendMessageOptions&) {}, "send_message_reply_not_found",
       "--reply-dir does not contain any reply_<scheme-id>.txt file"},
      {"blank reply", [](SmtLegacy& fx, SendMessageOptions&) { fx.reply("reply_a.txt", " \n\t\r\n"); },
       "send_message_reply_empty", ""},
      {"buyer dir missing",
       [](SmtLegacy&, SendMessageOptions& o) { o.BuyerDir += "_gone"; }, "send_message_directory_invalid",
       ""},
      {"blank reply dir", [](SmtLegacy&, SendMessageOptions& o) { o.ReplyDir = "  "; }, "",
       "--reply-dir is required"},
      {"wrong parent",
       [](SmtLegacy& fx, SendMessageOptions& o) {
         smtfs::create_directories(fx.filterRoot / "other" / "buyer_7");
         o.ReplyDir = (fx.filterRoot / "other" / "buyer_7").string();
       },
       "send_message_directory_layout_invalid", ""},
      {"other buyer",
       [](SmtLegacy& fx, SendMessageOptions& o) {
         smtfs::create_directories(fx.filterRoot / "seller_reply" / "buyer_8");
         o.ReplyDir = (fx.filterRoot / "seller_reply" / "buyer_8").string();
       },
       "send_message_directory_mismatch", ""},
      {"unreadable conversations",
       [](SmtLegacy& fx, SendMessageOptions&) {
         SmtLegacy::write(fx.buyerDir / ".runtime" / "conversations.json", "{not json");
       },
       "send_message_buyer_conversations_read_failed", ""},
      {"selection flags with a buyer dir",
       [](SmtLegacy&, SendMessageOptions& o) { o.SelectionToken = "sha256:00"; }, "",
       "--buyer-dir and --selection-token/--reply-file cannot be used together"},
  };
  for (const Case& c : cases) {
    SmtLegacy fx;
    auto opts = fx.options();
    c.setup(fx, opts);
    auto r = resolveDirectorySendMessage(opts);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(SubreasonOf(r.error()), c.subreason) << c.name << ": " << r.error().Text();
    if (*c.message != '\0') {
      EXPECT_EQ(r.error().Text(), c.message) << c.name;
    }
  }
}

TEST(ChatAnalysisSendMessageCmdTest, ConversationMustBeOneSendableMatch) {
  SmtLegacy fx(kSmtTwoConversations);
  fx.reply("reply_a.txt", "hi");
  auto r = resolveDirectorySendMessage(fx.options());
  ASSERT_FALSE(r);
  EXPECT_EQ(SubreasonOf(r.error()), "send_message_conversation_ambiguous");
  EXPECT_EQ(smtHint(r.error()), "Select one conversation with --conversation-id. Available values: c1, c9");

  auto opts = fx.options();
  opts.ConversationID = " c9 ";
  r = resolveDirectorySendMessage(opts);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((std::pair{r->ConversationID, r->ContactZelID}), (std::pair<std::string, std::string>{"c9", "8"}));

  opts.ConversationID = "c5";  // no seller account: never sendable
  r = resolveDirectorySendMessage(opts);
  ASSERT_FALSE(r);
  const errors::Structured* s = r.error().Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ((std::pair{s->Reason, s->Subreason}),
            (std::pair<std::string, std::string>{"invalid_content", "send_message_conversation_not_found"}));
}

TEST(ChatAnalysisSendMessageCmdTest, SelectionReplyFileLayout) {
  const std::string base = smtfs::temp_directory_path().string() + "/smt_layout/sessions/";
  const std::string good = base + "abcd1234/seller_reply/buyer/conversations/0123456789abcdef/reply_formal.txt";
  auto r = resolveSelectionReplyFile("  " + good + " ");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->replyFile, good);
  EXPECT_EQ(r->schemeID, "formal");
  EXPECT_EQ(r->filterRoot, base + "abcd1234");
  EXPECT_EQ(r->replyDir, base + "abcd1234/seller_reply/buyer/conversations/0123456789abcdef");

  // Each refusal names the part of the path that is wrong and what it held.
  struct Case {
    std::string path;
    const char* subreason;
    const char* named;
  };
  const Case cases[] = {
      {"sessions/abcd1234/seller_reply/b/conversations/0123456789abcdef/reply_x.txt",
       "send_message_reply_file_invalid", R"(must be an absolute path, found "sessions/abcd1234/)"},
      {base + "abcd1234/seller_reply/b/conversations/0123456789abcdef/reply x.txt", "send_message_reply_file_invalid",
       R"(found "reply x.txt")"},
      {base + "abcd1234/seller_reply/b/conversations/0123456789ABCDEF/reply_x.txt",
       "send_message_reply_file_layout_invalid",
       R"(<conversationKey> must be 16 lower-case hex digits, found "0123456789ABCDEF")"},
      {base + "abcd123/seller_reply/b/conversations/0123456789abcdef/reply_x.txt",
       "send_message_reply_file_layout_invalid", R"(<filter-id> must be 8 letters or digits, found "abcd123")"},
      {base + "abcd1234/replies/b/conversations/0123456789abcdef/reply_x.txt",
       "send_message_reply_file_layout_invalid", R"(must be seller_reply, found "replies")"},
      {base + "abcd1234/seller_reply/b/convs/0123456789abcdef/reply_x.txt", "send_message_reply_file_layout_invalid",
       R"(must be conversations, found "convs")"},
  };
  for (const Case& c : cases) {
    auto bad = resolveSelectionReplyFile(c.path);
    ASSERT_FALSE(bad) << c.path;
    EXPECT_EQ(SubreasonOf(bad.error()), c.subreason) << c.path;
    EXPECT_NE(bad.error().Text().find(c.named), std::string::npos) << bad.error().Text();
    EXPECT_NE(bad.error().Find()->Hint.find("input_files.reply-file"), std::string::npos) << c.path;
  }
}

TEST(ChatAnalysisSendMessageCmdTest, SelectionFlagsAreCheckedFirst) {
  const std::string file = "/x/sessions/abcd1234/seller_reply/b/conversations/0123456789abcdef/reply_a.txt";
  const auto selection = [](std::string replyFile, std::string scheme, std::string conversation) {
    SendMessageOptions o;
    o.SelectionToken = "sha256:00";
    o.ReplyFile = std::move(replyFile);
    o.SchemeID = std::move(scheme);
    o.ConversationID = std::move(conversation);
    return o;
  };
  const std::pair<SendMessageOptions, const char*> cases[] = {
      {selection("", "", "c1"), "--selection-token and --reply-file are required together"},
      {selection(file, "a", "c1"), "--reply-file is mutually exclusive with --reply-dir and --scheme-id"},
      {selection(file, "", "  "), "--conversation-id is required with --reply-file"},
  };
  for (const auto& [options, message] : cases) {
    auto r = resolveDirectorySendMessage(options);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().Text(), message);
  }
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
