// The sealed selection documents' exact bytes and the exact faults their
// strict reader names: a token is the hash of these bytes, and agents match
// on the texts, so neither may drift.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/chatanalysis/selection/ready_context.hpp"
#include "app/chatanalysis/selection/selection_snapshot.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace fs = std::filesystem;
using jsonstrict::Value;

std::string ssgRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ssgReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(SelectionSnapshotGoldenTest, WritesTheSameBytes) {
  const std::string root = (fs::path(testing::TempDir()) / ("ssg_" + std::to_string(::getpid()))).string();
  fs::remove_all(root);
  const std::string dir = root + "/sessions/AbCd1234";
  ChatAnalysisReadyDataset dataset;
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
  ChatAnalysisSelectionWriteInput input;
  input.filterRunDir = dir;
  input.sourceConversationFile = dir + "/filters/all.json";
  input.selection = *jsonstrict::Decode(R"({"schemaVersion":1,"description":"d","selectionMode":"set",
      "conversation":{"unread":true,"stage":"s"}})");
  const Value list = *jsonstrict::Decode(R"([{"conversationId":"c2","sellerZelId":"S","b":[{"y":1,"x":2}]},
      {"conversationId":"c1","contactName":"Ann"}])");
  input.conversations.assign(list.begin(), list.end());

  auto result = chatAnalysisWriteSelectionDocuments(input, dataset);
  ASSERT_TRUE(result) << result.error().Text();
  const std::string message = ssgRead(dir + "/.runtime/selection_message.json");
  const std::string conversation = ssgRead(dir + "/.runtime/selection_conversation.json");
  const Value written = *jsonstrict::Decode(conversation);
  const std::string createdAt = written["createdAt"];
  EXPECT_EQ(written["messageArtifact"]["sha256"], strutil::SHA256Hex(message));
  EXPECT_EQ(written["messageArtifact"]["bytes"], message.size());
  EXPECT_EQ((*result)["selectionToken"], "sha256:" + strutil::SHA256Hex(conversation));
  auto mask = [&](std::string text) {
    text = ssgReplaceAll(std::move(text), dir, "<DIR>");
    text = ssgReplaceAll(std::move(text), createdAt, "<NOW>");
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
    "bytes": 780,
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
  ASSERT_TRUE(chatAnalysisWriteSelectionDocuments(input, dataset));
  const std::string emptyMessage = ssgRead(dir + "/.runtime/selection_message.json");
  const Value empty = *jsonstrict::Decode(ssgRead(dir + "/.runtime/selection_conversation.json"));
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
  fs::remove_all(root);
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
  using K = ChatAnalysisSelectionDocumentKind;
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
    auto got = chatAnalysisDecodeSelectionDocument(c.text, c.kind);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.text << ": " << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), "selection document is invalid: " + c.error) << c.text;
  }
}

TEST(SelectionSnapshotGoldenTest, RefusesRepeatedKeysAtAnyDepth) {
  using K = ChatAnalysisSelectionDocumentKind;
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schemaVersion":"a","schemaVersion":"b"})", "duplicate key \"schemaVersion\""},
      {"{" + std::string(kSsgMessage) + R"(,"pending":[{"a":{"b":1,"b":2}}]})", "duplicate key \"b\""},
  };
  for (const auto& [text, error] : cases) {
    auto got = chatAnalysisDecodeSelectionDocument(text, K::Message);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(), "selection document is invalid: " + error);
  }
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
