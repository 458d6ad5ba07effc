// Tests of the selection snapshot: a sealed pair that loads back, copies failing identity, refused selections,
// private writes, buyer and reply keys, strict decoding, and golden tests of the exact bytes and fault texts.
// SelectionSnapshotTest builds an in-memory Ready dataset (req-1) and a temporary filter directory to write
// into; the golden tests pin bytes and texts because a token hashes those bytes and agents match on the texts.
#include "app/chatanalysis/selection/selection_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/chatanalysis/ready/ready_context.hpp"
#include "app/chatanalysis/selection/test_support.hpp"
#include "errors/error.hpp"
#include "errors/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/sha256.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using errors::SubreasonOf;

namespace fs = std::filesystem;
using jsonstrict::Value;

unsigned ssTestMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SelectionSnapshotTest : public testing::Test {
 protected:
  void SetUp() override {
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

  strutil::ScopedTempDir tmp_{"ss"};
  std::string root = tmp_.str();
  ReadyDataset dataset;
};

constexpr std::string_view kSsTwo =
    R"([{"conversationId":"c1","contactZelId":"Z1","contactName":"Ann"},{"conversationId":"c2","contactName":"Bo","n":10.50}])";

TEST_F(SelectionSnapshotTest, WritesASealedPairThatLoadsBack) {
  const std::string dir = root + "/sessions/AbCd1234";
  fs::create_directories(dir + "/.runtime");
  fs::permissions(dir + "/.runtime", fs::perms(0755));
  auto result = writeSelectionDocuments(selectiontest::SelectionInput(dir, kSsTwo), dataset);
  ASSERT_TRUE(result) << result.error().Text();
  const std::string convPath = (*result)["selection_conversation_file"];
  const std::string msgPath = (*result)["selection_message_file"];
  EXPECT_EQ(convPath, dir + "/.runtime/selection_conversation.json");
  EXPECT_EQ((*result)["buyerCount"], 2);
  EXPECT_EQ((*result)["messageCount"], 3);
  EXPECT_EQ((*result)["includesMessages"], true);
  EXPECT_EQ(ssTestMode(convPath), 0600u);
  EXPECT_EQ(ssTestMode(dir + "/.runtime"), 0700u);

  const std::string bytes = strutil::ReadTestFile(convPath);
  EXPECT_TRUE(bytes.ends_with("}\n"));
  EXPECT_EQ(bytes.find("{\n  \"schemaVersion\": \"chat-analysis-selection-conversations/v1\",\n  \"analysisRequestId\""), 0u);
  EXPECT_NE(bytes.find("\"n\": 10.50"), std::string::npos) << "numbers keep their digits";
  const std::string msg = strutil::ReadTestFile(msgPath);
  EXPECT_NE(msg.find("\\u003cb\\u003e \\u0026"), std::string::npos);
  EXPECT_LT(msg.find("\"a\": 2"), msg.find("\"z\": 1")) << "free-form keys in byte order";

  const std::string token = (*result)["selectionToken"];
  auto pair = loadSelectionPair(convPath, token);
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ(pair->message.json["failures"].size(), 1u);
  EXPECT_EQ(pair->conversation.json["source"]["accountIds"], nullptr);

  for (const std::string& bad : {token + " ", "sha256:" + token.substr(7, 10), std::string{}}) {
    auto got = loadSelectionConversation(convPath, bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(SubreasonOf(got.error()), "selection_snapshot_token_mismatch") << bad;
  }
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(loadSelectionConversation(convPath, "sha256:" + upper.substr(7)));

  // A rewrite with the same input changes createdAt, hence the token.
  auto again = writeSelectionDocuments(selectiontest::SelectionInput(dir, kSsTwo), dataset);
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["selectionToken"], token);
  EXPECT_FALSE(loadSelectionConversation(convPath, token));

  // One changed byte in the message document breaks the descriptor.
  std::string changed = strutil::ReadTestFile(msgPath);
  changed[changed.size() - 3] = changed[changed.size() - 3] == ']' ? ' ' : ']';
  strutil::WriteTestFile(msgPath, changed);
  auto broken = loadSelectionPair(convPath, (*again)["selectionToken"].get<std::string>());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "selection message does not match its descriptor");
}

TEST_F(SelectionSnapshotTest, CopiedDocumentFailsIdentityAndEmptySelectionIsWritten) {
  const std::string dir = root + "/sessions/abcd1234";
  auto result = writeSelectionDocuments(selectiontest::SelectionInput(dir, "[]"), dataset);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ((*result)["conversationCount"], 0);
  EXPECT_EQ((*result)["buyers"], Value::array());
  EXPECT_EQ((*result)["includesMessages"], false);

  const std::string other = root + "/sessions/zzzz9999/.runtime";
  fs::create_directories(other);
  const std::string bytes = strutil::ReadTestFile((*result)["selection_conversation_file"]);
  strutil::WriteTestFile(other + "/selection_conversation.json", bytes);
  auto got = loadSelectionConversation(other + "/selection_conversation.json",
                                                   (*result)["selectionToken"].get<std::string>());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "selection conversation identity or schema is invalid");
  EXPECT_EQ(SubreasonOf(got.error()), "selection_snapshot_contract_invalid");

  auto wrongName = loadSelectionConversation(other + "/x.json", "sha256:x");
  ASSERT_FALSE(wrongName);
  EXPECT_EQ(SubreasonOf(wrongName.error()), "selection_snapshot_path_invalid");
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
    auto got = writeSelectionDocuments(selectiontest::SelectionInput(dir, c.convs), dataset);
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
  auto linked = writePrivateFileAtomic(run + "/.runtime/f.json", "x");
  ASSERT_FALSE(linked);
  EXPECT_EQ(SubreasonOf(linked.error()), "symlink_output_path");
  EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));

  const std::string run2 = root + "/sessions/efgh5678";
  fs::create_directories(run2 + "/.runtime/sub");
  fs::create_directories(run2 + "/.runtime/target.json");
  for (const std::string& bad : {run2 + "/.runtime/target.json",           // a directory
                                 run2 + "/.runtime/../.runtime/a.json",   // not clean
                                 root + "/sessions/abcd123/.runtime/a",   // seven characters
                                 run2 + "/x/seller_reply/a.json",         // nearest anchor not in a run dir
                                 std::string{"relative/abcd1234/.runtime/a"}, root + "/plain/a.json"}) {
    auto got = writePrivateFileAtomic(bad, "x");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(SubreasonOf(got.error()), "symlink_output_path") << bad;
  }

  const std::string target = run2 + "/seller_reply/buyer/conversations/k/plan.json";
  ASSERT_TRUE(writePrivateFileAtomic(target, "one"));
  ASSERT_TRUE(writePrivateFileAtomic(target, "two"));
  EXPECT_EQ(strutil::ReadTestFile(target), "two");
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
  const auto keys = selectionBuyerKeys(list);
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(selectionBuyerKey(list, "c1"), selectionBuyerKey(list, "c2"));
  EXPECT_NE(selectionBuyerKey(list, "c1"), selectionBuyerKey(list, "c3"));

  const Value a = {{"conversationId", "c1"}, {"sellerZelId", " S1 "}};
  const Value b = {{"conversationId", "c1"}, {"sellerZelId", "S1"}};
  const Value c = {{"conversationId", "c1S"}, {"sellerZelId", "1"}};
  EXPECT_EQ(conversationReplyKey(a), conversationReplyKey(b));
  EXPECT_NE(conversationReplyKey(b), conversationReplyKey(c));
  EXPECT_EQ(conversationReplyKey(a).size(), 16u);
  EXPECT_EQ(conversationReplyDir("/s/abcd1234", "k", a),
            "/s/abcd1234/seller_reply/k/conversations/" + conversationReplyKey(a));
}

TEST(SelectionDecodeTest, StrictDecodingRefusesUnknownKeysAndTrailingContent) {
  using K = SelectionDocumentKind;
  const std::string ok = R"({"schemaVersion":"chat-analysis-selection-messages/v1","meta":{"totalConversations":0,"totalMessages":0},"conversations":[]})";
  EXPECT_TRUE(decodeSelectionDocument(ok, K::Message));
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
    auto got = decodeSelectionDocument(c.text, K::Message);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().Text().starts_with(c.prefix)) << got.error().Text();
    EXPECT_EQ(SubreasonOf(got.error()), "selection_snapshot_contract_invalid");
  }
}

// The sealed documents' exact bytes and the exact faults their strict reader
// names: a token is the hash of these bytes, and agents match on the texts,
// so neither may drift.
std::string ssgReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(SelectionSnapshotGoldenTest, WritesTheSameBytes) {
  const strutil::ScopedTempDir tmp("ssg");
  const std::string root = tmp.str();
  const std::string dir = root + "/sessions/AbCd1234";
  ReadyDataset dataset;
  dataset.AnalysisRequestID = "req-1";
  dataset.ReadyManifestFile = "/ready/m.json";
  dataset.ReadyManifestRef = "ready/r1/dataset_manifest.json";
  dataset.ReadyToken = "sha256:ready";
  dataset.TerminalStatus = "partial_ready";
  dataset.Partial = true;
  dataset.Request.TimeRange = {"2026-01-01", "2026-01-31", "Asia/Shanghai"};
  dataset.Request.Scope.Domain = "ulvo";
  dataset.Request.Scope.AccountIDs = {"a1", "a2"};
  dataset.Warnings = {"w1", "w2"};
  dataset.ProvenanceFailures = {"f1"};
  dataset.Messages = *jsonstrict::Decode(R"({"conversations":[
      {"conversationId":"c1","messages":[{"from":"buyer","text":"a <b>","n":1.50},"x"],"z":1,"a":2},
      {"conversationId":"c2","messages":[{"from":"seller","text":"y"}]}],
    "failures":[{"conversationId":"c2","error":"e"}],"pending":[{"conversationId":"c1","why":"w"}]})");
  SelectionWriteInput input;
  input.filterRunDir = dir;
  input.sourceConversationFile = dir + "/filters/all.json";
  input.selection = *jsonstrict::Decode(R"({"schemaVersion":1,"description":"d","selectionMode":"set",
      "conversation":{"unread":true,"stage":"s"}})");
  const Value list = *jsonstrict::Decode(R"([{"conversationId":"c2","sellerZelId":"S","b":[{"y":1,"x":2}]},
      {"conversationId":"c1","contactName":"Ann"}])");
  input.conversations.assign(list.begin(), list.end());

  auto result = writeSelectionDocuments(input, dataset);
  ASSERT_TRUE(result) << result.error().Text();
  const std::string message = strutil::ReadTestFile(dir + "/.runtime/selection_message.json");
  const std::string conversation = strutil::ReadTestFile(dir + "/.runtime/selection_conversation.json");
  const Value written = *jsonstrict::Decode(conversation);
  const std::string createdAt = written["createdAt"];
  EXPECT_EQ(written["messageArtifact"]["sha256"], strutil::SHA256Hex(message));
  EXPECT_EQ(written["messageArtifact"]["bytes"], message.size());
  EXPECT_EQ((*result)["selectionToken"], "sha256:" + strutil::SHA256Hex(conversation));
  auto mask = [&](std::string text) {
    text = ssgReplaceAll(std::move(text), dir, "<DIR>");
    text = ssgReplaceAll(std::move(text), createdAt, "<NOW>");
    // createdAt carries as many fraction digits as the clock gave, so the
    // message's length varies with it.
    text = ssgReplaceAll(std::move(text), "\"bytes\": " + std::to_string(message.size()), "\"bytes\": <BYTES>");
    return ssgReplaceAll(std::move(text), strutil::SHA256Hex(message), "<SHA>");
  };
  EXPECT_EQ(mask(message), R"({
  "schemaVersion": "chat-analysis-selection-messages/v1",
  "analysisRequestId": "req-1",
  "filterId": "AbCd1234",
  "createdAt": "<NOW>",
  "meta": {
    "totalConversations": 2,
    "totalMessages": 2
  },
  "conversations": [
    {
      "conversationId": "c2",
      "messages": [
        {
          "from": "seller",
          "text": "y"
        }
      ]
    },
    {
      "a": 2,
      "conversationId": "c1",
      "messages": [
        {
          "from": "buyer",
          "n": 1.50,
          "text": "a \u003cb\u003e"
        },
        "x"
      ],
      "z": 1
    }
  ],
  "failures": [
    {
      "conversationId": "c2",
      "error": "e"
    }
  ],
  "pending": [
    {
      "conversationId": "c1",
      "why": "w"
    }
  ]
}
)");
  EXPECT_EQ(mask(conversation), R"({
  "schemaVersion": "chat-analysis-selection-conversations/v1",
  "analysisRequestId": "req-1",
  "filterId": "AbCd1234",
  "createdAt": "<NOW>",
  "selection": {
    "schemaVersion": 1,
    "description": "d",
    "selectionMode": "set",
    "conversation": {
      "unread": true,
      "stage": "s"
    }
  },
  "source": {
    "analysisRequestId": "req-1",
    "readyManifestFile": "/ready/m.json",
    "readyManifestRef": "ready/r1/dataset_manifest.json",
    "readyToken": "sha256:ready",
    "terminalStatus": "partial_ready",
    "conversationFile": "<DIR>/filters/all.json",
    "startDate": "2026-01-01",
    "endDate": "2026-01-31",
    "timezone": "Asia/Shanghai",
    "domain": "ulvo",
    "accountIds": [
      "a1",
      "a2"
    ]
  },
  "partial": true,
  "warnings": [
    "w1",
    "w2"
  ],
  "failures": [
    "f1"
  ],
  "meta": {
    "totalConversations": 2,
    "buyerCount": 2
  },
  "messageArtifact": {
    "path": "<DIR>/.runtime/selection_message.json",
    "bytes": <BYTES>,
    "sha256": "<SHA>"
  },
  "conversations": [
    {
      "b": [
        {
          "x": 2,
          "y": 1
        }
      ],
      "conversationId": "c2",
      "sellerZelId": "S"
    },
    {
      "contactName": "Ann",
      "conversationId": "c1"
    }
  ]
}
)");

  // An empty run: no failures or pending lists, empty lists and a null
  // account list in the conversation document.
  dataset.Messages = Value::object();
  dataset.Warnings.clear();
  dataset.ProvenanceFailures.clear();
  dataset.Request.Scope.AccountIDs.clear();
  input.conversations.clear();
  ASSERT_TRUE(writeSelectionDocuments(input, dataset));
  const std::string emptyMessage = strutil::ReadTestFile(dir + "/.runtime/selection_message.json");
  const Value empty = *jsonstrict::Decode(strutil::ReadTestFile(dir + "/.runtime/selection_conversation.json"));
  EXPECT_EQ(ssgReplaceAll(emptyMessage, empty["createdAt"].get<std::string>(), "<NOW>"), R"({
  "schemaVersion": "chat-analysis-selection-messages/v1",
  "analysisRequestId": "req-1",
  "filterId": "AbCd1234",
  "createdAt": "<NOW>",
  "meta": {
    "totalConversations": 0,
    "totalMessages": 0
  },
  "conversations": []
}
)");
  EXPECT_EQ(jsonstrict::Encode(empty["source"]["accountIds"]), "null");
  EXPECT_EQ(jsonstrict::Encode(empty["warnings"]), "[]");
  EXPECT_EQ(jsonstrict::Encode(empty["failures"]), "[]");
}

constexpr std::string_view kSsgConversation =
    R"("schemaVersion":"chat-analysis-selection-conversations/v1","filterId":"abcd1234",)"
    R"("meta":{"totalConversations":0,"buyerCount":0},"messageArtifact":{"path":"/p","bytes":1,"sha256":"x"},)"
    R"("conversations":[])";
constexpr std::string_view kSsgMessage =
    R"("schemaVersion":"chat-analysis-selection-messages/v1","meta":{"totalConversations":0,"totalMessages":0},)"
    R"("conversations":[])";

// The valid document `base` (its members without braces) with the members
// of `over` set in place or added at the end.
std::string ssgWith(std::string_view base, std::string_view over) {
  Value doc = *jsonstrict::Decode("{" + std::string(base) + "}");
  const Value members = *jsonstrict::Decode(over);
  for (auto it = members.begin(); it != members.end(); ++it) doc[it.key()] = *it;
  return jsonstrict::Encode(doc);
}

TEST(SelectionSnapshotGoldenTest, NamesTheSameFaults) {
  using K = SelectionDocumentKind;
  const std::string conv(kSsgConversation), msg(kSsgMessage);
  struct Case {
    K kind;
    std::string text;
    std::string error;  // "" when the document is accepted
  } cases[] = {
      {K::Conversation, "{" + conv + "}", ""},
      {K::Conversation,
       ssgWith(conv, std::string(R"({"selection":{"schemaVersion":18446744073709551615},"source":{"accountIds":null},)") +
                         R"("partial":false,"warnings":[],"failures":[],"analysisRequestId":"r","createdAt":"t"})"),
       ""},
      {K::Conversation, "[]", "selection conversation document must be an object"},
      {K::Conversation, "null", "selection conversation document must be an object"},
      {K::Conversation, R"({"zz":1,"aa":2,"schemaVersion":5})", "unknown field \"zz\" in selection conversation document"},
      {K::Conversation, R"({"a\"b":1})", "unknown field \"a\\\"b\" in selection conversation document"},
      {K::Conversation, R"({"schemaVersion":5})", "missing field \"filterId\" in selection conversation document"},
      {K::Conversation, R"({"schemaVersion":5,"filterId":null,"meta":1,"messageArtifact":1})",
       "missing field \"conversations\" in selection conversation document"},
      {K::Conversation, R"({"schemaVersion":"s","filterId":null,"meta":{},"messageArtifact":{},"conversations":[]})",
       "field \"filterId\" has the wrong type"},
      {K::Conversation, R"({"schemaVersion":1,"filterId":2,"meta":{},"messageArtifact":{},"conversations":[]})",
       "field \"schemaVersion\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"partial":"no","selection":{"x":1}})"), "field \"partial\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"warnings":["a",1]})"), "field \"warnings\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"failures":null})"), "field \"failures\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"selection":null})"), "field \"selection\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"source":[]})"), "field \"source\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"createdAt":1})"), "field \"createdAt\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"selection":{"schemaVersion":"1","x":1},"source":{"y":1}})"),
       "unknown field \"x\" in selection"},
      {K::Conversation, ssgWith(conv, R"({"selection":{"schemaVersion":1.5},"source":{"y":1}})"),
       "field \"schemaVersion\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"selection":{"conversation":[],"description":1}})"),
       "field \"description\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"selection":{"messageBehavior":"x"}})"),
       "field \"messageBehavior\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"source":{"y":1,"domain":1}})"), "unknown field \"y\" in source"},
      {K::Conversation, ssgWith(conv, R"({"source":{"domain":1}})"), "field \"domain\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"source":{"accountIds":["a",null]}})"), "field \"accountIds\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"source":{"accountIds":"a"}})"), "field \"accountIds\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"conversations":[{},1]})"), "field \"conversations\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"conversations":{}})"), "field \"conversations\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"meta":{"x":1,"buyerCount":"1"}})"), "unknown field \"x\" in meta"},
      {K::Conversation, ssgWith(conv, R"({"meta":{"buyerCount":"1"}})"), "field \"buyerCount\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"meta":{"totalMessages":1}})"), "unknown field \"totalMessages\" in meta"},
      {K::Conversation, ssgWith(conv, R"({"meta":{"totalConversations":1.0}})"),
       "field \"totalConversations\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"meta":[]})"), "field \"meta\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"meta":{"x":1},"messageArtifact":{"y":1}})"), "unknown field \"x\" in meta"},
      {K::Conversation, ssgWith(conv, R"({"messageArtifact":{"path":"/p","bytes":1.0}})"),
       "field \"bytes\" has the wrong type"},
      {K::Conversation, ssgWith(conv, R"({"messageArtifact":{"sha":"x"}})"), "unknown field \"sha\" in messageArtifact"},
      {K::Conversation, ssgWith(conv, R"({"messageArtifact":{"sha256":null}})"), "field \"sha256\" has the wrong type"},
      {K::Message, "{" + msg + "}", ""},
      {K::Message, ssgWith(msg, R"({"failures":[{}],"pending":[],"filterId":"f","analysisRequestId":"r","createdAt":"t"})"),
       ""},
      {K::Message, "5", "selection message document must be an object"},
      {K::Message, R"({"meta":{},"q":1})", "unknown field \"q\" in selection message document"},
      {K::Message, R"({"meta":{}})", "missing field \"schemaVersion\" in selection message document"},
      {K::Message, R"({"schemaVersion":null,"meta":null})", "missing field \"conversations\" in selection message document"},
      {K::Message, R"({"schemaVersion":null,"meta":null,"conversations":null})", "field \"schemaVersion\" has the wrong type"},
      {K::Message, ssgWith(msg, R"({"failures":[1]})"), "field \"failures\" has the wrong type"},
      {K::Message, ssgWith(msg, R"({"pending":"x"})"), "field \"pending\" has the wrong type"},
      {K::Message, ssgWith(msg, R"({"meta":{"buyerCount":1}})"), "unknown field \"buyerCount\" in meta"},
      {K::Message, ssgWith(msg, R"({"meta":{"totalMessages":true}})"), "field \"totalMessages\" has the wrong type"},
      {K::Message, ssgWith(msg, R"({"meta":"x"})"), "field \"meta\" has the wrong type"},
  };
  for (const Case& c : cases) {
    auto got = decodeSelectionDocument(c.text, c.kind);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.text << ": " << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), "selection document is invalid: " + c.error) << c.text;
  }
}

TEST(SelectionSnapshotGoldenTest, RefusesRepeatedKeysAtAnyDepth) {
  using K = SelectionDocumentKind;
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schemaVersion":"a","schemaVersion":"b"})", "duplicate key \"schemaVersion\""},
      {"{" + std::string(kSsgMessage) + R"(,"pending":[{"a":{"b":1,"b":2}}]})", "duplicate key \"b\""},
  };
  for (const auto& [text, error] : cases) {
    auto got = decodeSelectionDocument(text, K::Message);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(), "selection document is invalid: " + error);
  }
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
