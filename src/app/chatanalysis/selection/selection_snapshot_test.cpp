#include "app/chatanalysis/selection/selection_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/chatanalysis/selection/ready_context.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace fs = std::filesystem;
using jsonstrict::Value;

std::string ssTestRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void ssTestWrite(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ssTestSub(const errors::Error& e) {
  const errors::Structured* s = e.Find();
  return s ? s->Subreason : "";
}

unsigned ssTestMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SelectionSnapshotTest : public testing::Test {
 protected:
  void SetUp() override {
    root = (fs::path(testing::TempDir()) / ("ss_" + std::to_string(::getpid()))).string();
    fs::remove_all(root);
    fs::create_directories(root);
    dataset.AnalysisRequestID = "req-1";
    dataset.ReadyToken = "sha256:ready";
    dataset.TerminalStatus = "ready";
    dataset.Request.TimeRange = {"2026-01-01", "2026-01-31", "Asia/Shanghai"};
    dataset.Request.Scope.Domain = "ulvo";
    dataset.Warnings = {"w1"};
    auto messages = jsonstrict::Decode(R"({"conversations":[
        {"conversationId":"c1","messages":[{"from":"buyer","text":"a <b> & c"},{"from":"seller","text":"x"}],"z":1,"a":2},
        {"conversationId":"c2","messages":[{"from":"buyer","text":"hi","amount":1.50}]},
        {"conversationId":"c3","messages":["not an object"]}],
      "failures":[{"conversationId":"c2","error":"e"},{"conversationId":"other","error":"e"}]})");
    dataset.Messages = *messages;
  }
  void TearDown() override { fs::remove_all(root); }

  ChatAnalysisSelectionWriteInput input(const std::string& dir, std::string_view convs) {
    ChatAnalysisSelectionWriteInput in;
    in.filterRunDir = dir;
    in.sourceConversationFile = dir + "/filters/conversations_convfilter_all.json";
    in.selection = {{"schemaVersion", 1}, {"description", "d"}};
    const Value list = *jsonstrict::Decode(convs);
    in.conversations.assign(list.begin(), list.end());
    return in;
  }

  std::string root;
  ChatAnalysisReadyDataset dataset;
};

constexpr std::string_view kSsTwo =
    R"([{"conversationId":"c1","contactZelId":"Z1","contactName":"Ann"},{"conversationId":"c2","contactName":"Bo","n":10.50}])";

TEST_F(SelectionSnapshotTest, WritesASealedPairThatLoadsBack) {
  const std::string dir = root + "/sessions/AbCd1234";
  fs::create_directories(dir + "/.runtime");
  fs::permissions(dir + "/.runtime", fs::perms(0755));
  auto result = chatAnalysisWriteSelectionDocuments(input(dir, kSsTwo), dataset);
  ASSERT_TRUE(result) << result.error().Text();
  const std::string convPath = (*result)["selection_conversation_file"];
  const std::string msgPath = (*result)["selection_message_file"];
  EXPECT_EQ(convPath, dir + "/.runtime/selection_conversation.json");
  EXPECT_EQ((*result)["buyerCount"], 2);
  EXPECT_EQ((*result)["messageCount"], 3);
  EXPECT_EQ((*result)["includesMessages"], true);
  EXPECT_EQ(ssTestMode(convPath), 0600u);
  EXPECT_EQ(ssTestMode(dir + "/.runtime"), 0700u);

  const std::string bytes = ssTestRead(convPath);
  EXPECT_TRUE(bytes.ends_with("}\n"));
  EXPECT_EQ(bytes.find("{\n  \"schemaVersion\": \"chat-analysis-selection-conversations/v1\",\n  \"analysisRequestId\""), 0u);
  EXPECT_NE(bytes.find("\"n\": 10.50"), std::string::npos) << "numbers keep their digits";
  const std::string msg = ssTestRead(msgPath);
  EXPECT_NE(msg.find("\\u003cb\\u003e \\u0026"), std::string::npos);
  EXPECT_LT(msg.find("\"a\": 2"), msg.find("\"z\": 1")) << "free-form keys in byte order";

  const std::string token = (*result)["selectionToken"];
  auto pair = chatAnalysisLoadSelectionPair(convPath, token);
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ(pair->message.json["failures"].size(), 1u);
  EXPECT_EQ(pair->conversation.json["source"]["accountIds"], nullptr);

  for (const std::string& bad : {token + " ", "sha256:" + token.substr(7, 10), std::string{}}) {
    auto got = chatAnalysisLoadSelectionConversation(convPath, bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(ssTestSub(got.error()), "selection_snapshot_token_mismatch") << bad;
  }
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(chatAnalysisLoadSelectionConversation(convPath, "sha256:" + upper.substr(7)));

  // A rewrite with the same input changes createdAt, hence the token.
  auto again = chatAnalysisWriteSelectionDocuments(input(dir, kSsTwo), dataset);
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["selectionToken"], token);
  EXPECT_FALSE(chatAnalysisLoadSelectionConversation(convPath, token));

  // One changed byte in the message document breaks the descriptor.
  std::string changed = ssTestRead(msgPath);
  changed[changed.size() - 3] = changed[changed.size() - 3] == ']' ? ' ' : ']';
  ssTestWrite(msgPath, changed);
  auto broken = chatAnalysisLoadSelectionPair(convPath, (*again)["selectionToken"].get<std::string>());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "selection message does not match its descriptor");
}

TEST_F(SelectionSnapshotTest, CopiedDocumentFailsIdentityAndEmptySelectionIsWritten) {
  const std::string dir = root + "/sessions/abcd1234";
  auto result = chatAnalysisWriteSelectionDocuments(input(dir, "[]"), dataset);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ((*result)["conversationCount"], 0);
  EXPECT_EQ((*result)["buyers"], Value::array());
  EXPECT_EQ((*result)["includesMessages"], false);

  const std::string other = root + "/sessions/zzzz9999/.runtime";
  fs::create_directories(other);
  const std::string bytes = ssTestRead((*result)["selection_conversation_file"]);
  ssTestWrite(other + "/selection_conversation.json", bytes);
  auto got = chatAnalysisLoadSelectionConversation(other + "/selection_conversation.json",
                                                   (*result)["selectionToken"].get<std::string>());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "selection conversation identity or schema is invalid");
  EXPECT_EQ(ssTestSub(got.error()), "selection_snapshot_contract_invalid");

  auto wrongName = chatAnalysisLoadSelectionConversation(other + "/x.json", "sha256:x");
  ASSERT_FALSE(wrongName);
  EXPECT_EQ(ssTestSub(wrongName.error()), "selection_snapshot_path_invalid");
}

TEST_F(SelectionSnapshotTest, RefusesBadSelectionsBeforeWriting) {
  struct Case {
    std::string dir;
    std::string_view convs;
    std::string message;
  } cases[] = {
      {"abc1234", kSsTwo, "selection output requires an eight-character filter directory"},
      {"abcd12345", kSsTwo, "selection output requires an eight-character filter directory"},
      {"abc-1234", kSsTwo, "selection output requires an eight-character filter directory"},
      {"abcd1234", R"([{"conversationId":"c1"},{"conversationId":" c1 "}])",
       "selection contains duplicate conversationId \"c1\""},
      {"abcd1234", R"([{"conversationId":"c3"}])", "selected conversation \"c3\" contains no messages"},
      {"abcd1234", R"([{"conversationId":"  "}])", "selected conversationId is empty"},
  };
  for (const Case& c : cases) {
    const std::string dir = root + "/s/" + c.dir;
    auto got = chatAnalysisWriteSelectionDocuments(input(dir, c.convs), dataset);
    ASSERT_FALSE(got) << c.dir;
    EXPECT_EQ(got.error().Text(), c.message);
    EXPECT_FALSE(fs::exists(dir + "/.runtime"));
  }
}

TEST_F(SelectionSnapshotTest, PrivateWriteRefusesLinksAndStrayAnchors) {
  const std::string run = root + "/sessions/abcd1234";
  fs::create_directories(root + "/elsewhere");
  fs::create_directories(run);
  fs::create_directory_symlink(root + "/elsewhere", run + "/.runtime");
  auto linked = chatAnalysisWritePrivateFileAtomic(run + "/.runtime/f.json", "x");
  ASSERT_FALSE(linked);
  EXPECT_EQ(ssTestSub(linked.error()), "symlink_output_path");
  EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));

  const std::string run2 = root + "/sessions/efgh5678";
  fs::create_directories(run2 + "/.runtime/sub");
  fs::create_directories(run2 + "/.runtime/target.json");
  for (const std::string& bad : {run2 + "/.runtime/target.json",           // a directory
                                 run2 + "/.runtime/../.runtime/a.json",   // not clean
                                 root + "/sessions/abcd123/.runtime/a",   // seven characters
                                 run2 + "/x/seller_reply/a.json",         // nearest anchor not in a run dir
                                 std::string{"relative/abcd1234/.runtime/a"}, root + "/plain/a.json"}) {
    auto got = chatAnalysisWritePrivateFileAtomic(bad, "x");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(ssTestSub(got.error()), "symlink_output_path") << bad;
  }

  const std::string target = run2 + "/seller_reply/buyer/conversations/k/plan.json";
  ASSERT_TRUE(chatAnalysisWritePrivateFileAtomic(target, "one"));
  ASSERT_TRUE(chatAnalysisWritePrivateFileAtomic(target, "two"));
  EXPECT_EQ(ssTestRead(target), "two");
  EXPECT_EQ(ssTestMode(target), 0600u);
  EXPECT_EQ(ssTestMode(run2 + "/seller_reply/buyer"), 0700u);
  for (const auto& e : fs::directory_iterator(run2 + "/seller_reply/buyer/conversations/k")) {
    EXPECT_EQ(e.path().filename(), "plan.json") << "no temporary file is left";
  }
}

TEST(SelectionKeysTest, BuyerAndReplyKeys) {
  const Value convs = *jsonstrict::Decode(
      R"([{"conversationId":"c1","contactZelId":"Z1","contactName":"Ann"},{"conversationId":"c2","contactZelId":"Z1"},
          {"conversationId":"c3","contactName":"Bo"}])");
  const std::vector<Value> list(convs.begin(), convs.end());
  const auto keys = chatAnalysisSelectionBuyerKeys(list);
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(chatAnalysisSelectionBuyerKey(list, "c1"), chatAnalysisSelectionBuyerKey(list, "c2"));
  EXPECT_NE(chatAnalysisSelectionBuyerKey(list, "c1"), chatAnalysisSelectionBuyerKey(list, "c3"));

  const Value a = {{"conversationId", "c1"}, {"sellerZelId", " S1 "}};
  const Value b = {{"conversationId", "c1"}, {"sellerZelId", "S1"}};
  const Value c = {{"conversationId", "c1S"}, {"sellerZelId", "1"}};
  EXPECT_EQ(chatAnalysisConversationReplyKey(a), chatAnalysisConversationReplyKey(b));
  EXPECT_NE(chatAnalysisConversationReplyKey(b), chatAnalysisConversationReplyKey(c));
  EXPECT_EQ(chatAnalysisConversationReplyKey(a).size(), 16u);
  EXPECT_EQ(chatAnalysisConversationReplyDir("/s/abcd1234", "k", a),
            "/s/abcd1234/seller_reply/k/conversations/" + chatAnalysisConversationReplyKey(a));
}

TEST(SelectionDecodeTest, StrictDecodingRefusesUnknownKeysAndTrailingContent) {
  using K = ChatAnalysisSelectionDocumentKind;
  const std::string ok = R"({"schemaVersion":"chat-analysis-selection-messages/v1","meta":{"totalConversations":0,"totalMessages":0},"conversations":[]})";
  EXPECT_TRUE(chatAnalysisDecodeSelectionDocument(ok, K::Message));
  struct Case {
    std::string text;
    std::string prefix;
  } cases[] = {
      {ok + " {}", "selection document contains trailing JSON content"},
      {R"({"schemaVersion":"v","meta":{"totalConversations":0,"totalMessages":0,"x":1},"conversations":[]})",
       "selection document is invalid: unknown field \"x\""},
      {R"({"schemaVersion":"v","schemaVersion":"v"})", "selection document is invalid: "},
      {R"({"schemaVersion":1,"meta":{},"conversations":[]})", "selection document is invalid: "},
  };
  for (const Case& c : cases) {
    auto got = chatAnalysisDecodeSelectionDocument(c.text, K::Message);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().Text().starts_with(c.prefix)) << got.error().Text();
    EXPECT_EQ(ssTestSub(got.error()), "selection_snapshot_contract_invalid");
  }
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
