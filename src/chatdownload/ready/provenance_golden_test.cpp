#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chatdownload/ready/provenance.hpp"

namespace sellbox::chatdownload {
namespace {

Request pgRequest(std::vector<std::string> accounts) {
  Request r;
  r.AnalysisRequestID = "req-1";
  r.Scope = {"ulvo", std::move(accounts)};
  r.TimeRange = {"2024-05-01", "2024-05-02", "Asia/Shanghai"};
  r.Include = {true, true};
  r.PolicyProfile = "messageShardInteractive";
  return r;
}

TEST(ProvenanceGoldenTest, BytesWrittenForFullAndMinimalRecords) {
  auto full = buildReadyProvenance({{"message/ulvo/1002/20240501", true}, {"message/ulvo/1001/20240501", true}},
                                   {"w2", "w1"}, pgRequest({"1002", "1001"}));
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->Bytes, R"({
  "schemaVersion": "chat_analysis_provenance_ready_v1",
  "analysisRequestId": "req-1",
  "terminalStatus": "partial_ready",
  "partial": true,
  "warnings": [
    "w2",
    "w1"
  ],
  "failures": [
    "message/ulvo/1001/20240501",
    "message/ulvo/1002/20240501"
  ],
  "request": {
    "analysisRequestId": "req-1",
    "scope": {
      "domain": "ulvo",
      "accountIds": [
        "1002",
        "1001"
      ]
    },
    "timeRange": {
      "startDate": "2024-05-01",
      "endDate": "2024-05-02",
      "timezone": "Asia/Shanghai"
    },
    "include": {
      "conversations": true,
      "messages": true
    },
    "policyProfile": "messageShardInteractive"
  }
}
)");
  auto minimal = buildReadyProvenance({}, {}, pgRequest({"1001"}));
  ASSERT_TRUE(minimal) << minimal.error().Text();
  EXPECT_EQ(minimal->Bytes, R"({
  "schemaVersion": "chat_analysis_provenance_ready_v1",
  "analysisRequestId": "req-1",
  "terminalStatus": "ready",
  "partial": false,
  "warnings": [],
  "failures": [],
  "request": {
    "analysisRequestId": "req-1",
    "scope": {
      "domain": "ulvo",
      "accountIds": [
        "1001"
      ]
    },
    "timeRange": {
      "startDate": "2024-05-01",
      "endDate": "2024-05-02",
      "timezone": "Asia/Shanghai"
    },
    "include": {
      "conversations": true,
      "messages": true
    },
    "policyProfile": "messageShardInteractive"
  }
}
)");
  // What was written reads back as it was built.
  for (const auto* built : {&*full, &*minimal}) {
    auto back = DecodeReadyProvenance(built->Bytes);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->SchemaVersion, built->Provenance.SchemaVersion);
    EXPECT_EQ(back->TerminalStatus, built->Provenance.TerminalStatus);
    EXPECT_EQ(back->Partial, built->Provenance.Partial);
    EXPECT_EQ(back->Warnings, built->Provenance.Warnings);
    EXPECT_EQ(back->Failures, built->Provenance.Failures);
    EXPECT_EQ(back->Request, built->Provenance.Request);
  }
}

// A compact document with one failure; each piece can be replaced.
struct PgDoc {
  std::string version = R"("chat_analysis_provenance_ready_v2")";
  std::string head = R"("analysisRequestId":"req-1","terminalStatus":"partial_ready","partial":true)";
  std::string lists = R"("warnings":["w"],"failures":["message/ulvo/1001/20240501"])";
  std::string scope = R"({"domain":"ulvo","accountIds":["1001"]})";
  std::string include = R"({"conversations":true,"messages":true})";
  std::string stats = R"(,"acquisitionStats":{"schemaVersion":"chat_analysis_acquisition_stats_v3",)"
                      R"("downloadedConversations":1,"downloadedMessages":2,"downloadedMessageBytes":3,)"
                      R"("reusedConversations":0,"reusedMessages":0,"reusedMessageBytes":0,)"
                      R"("readyConversations":1,"readyMessages":2,"failedWorkItems":1})";
  std::string tail;

  [[nodiscard]] std::string Text() const {
    return R"({"schemaVersion":)" + version + "," + head + "," + lists +
           R"(,"request":{"analysisRequestId":"req-1","scope":)" + scope +
           R"(,"timeRange":{"startDate":"2024-05-01","endDate":"2024-05-02","timezone":"Asia/Shanghai"},)"
           R"("include":)" +
           include + R"(,"policyProfile":"messageShardInteractive"})" + stats + tail + "}";
  }
};

TEST(ProvenanceGoldenTest, DecodeFaults) {
  const auto with = [](auto change) {
    PgDoc d;
    change(d);
    return d.Text();
  };
  const std::string dec = "decode Ready provenance: ";
  const std::string contract = "invalid object contract: ";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" = decodes
  };
  const std::vector<Case> cases = {
      {"v2 with stats", PgDoc{}.Text(), ""},
      {"v1 without stats", with([](PgDoc& d) {
         d.version = R"("chat_analysis_provenance_ready_v1")";
         d.stats = "";
       }),
       ""},
      {"keys in another case", with([](PgDoc& d) {
         d.head = R"("AnalysisRequestID":"req-1","TERMINALSTATUS":"partial_ready","partial":true)";
       }),
       ""},
      {"v1 with stats", with([](PgDoc& d) { d.version = R"("chat_analysis_provenance_ready_v1")"; }),
       contract + R"(Ready provenance v1 cannot contain acquisitionStats)"},
      {"v2 without stats", with([](PgDoc& d) { d.stats = ""; }), R"(acquisitionStats is required)"},
      {"v2 with null stats", with([](PgDoc& d) { d.stats = R"(,"acquisitionStats":null)"; }),
       R"(acquisitionStats is required)"},
      {"unknown version", with([](PgDoc& d) { d.version = R"("v9")"; }),
       contract + R"(Ready provenance has an unsupported schemaVersion)"},
      {"wrong type", with([](PgDoc& d) {
         d.head = R"("analysisRequestId":"req-1","terminalStatus":"partial_ready","partial":"yes")";
       }),
       dec + R"(json: cannot unmarshal string into field "partial" of type bool)"},
      {"unknown key", with([](PgDoc& d) { d.tail = R"(,"extra":1)"; }), dec + R"(json: unknown field "extra")"},
      {"unknown key before a wrong type", with([](PgDoc& d) {
         d.head = R"("extra":1,"analysisRequestId":5,"terminalStatus":"partial_ready","partial":true)";
       }),
       dec + R"(json: unknown field "extra")"},
      {"unknown key in scope", with([](PgDoc& d) { d.scope = R"({"domain":"ulvo","accountIds":["1001"],"x":1})"; }),
       dec + R"(json: unknown field "x")"},
      {"unknown key in stats", with([](PgDoc& d) { d.stats.insert(d.stats.size() - 1, R"(,"x":1)"); }),
       dec + R"(json: unknown field "x")"},
      {"duplicate key, last wins", with([](PgDoc& d) { d.tail = R"(,"terminalStatus":"ready")"; }),
       contract + R"(Ready provenance partial does not match terminalStatus)"},
      {"duplicate key, first wrong", with([](PgDoc& d) { d.tail = R"(,"partial":5)"; }),
       dec + R"(json: cannot unmarshal number into field "partial" of type bool)"},
      {"duplicate key in scope, first wrong",
       with([](PgDoc& d) { d.scope = R"({"domain":5,"domain":"ulvo","accountIds":["1001"]})"; }),
       dec + R"(json: cannot unmarshal number into field "domain" of type string)"},
      {"warnings missing", with([](PgDoc& d) { d.lists = R"("failures":["message/ulvo/1001/20240501"])"; }),
       contract + R"(Ready provenance warnings and failures must be arrays)"},
      {"failures null", with([](PgDoc& d) { d.lists = R"("warnings":[],"failures":null)"; }),
       contract + R"(Ready acquisitionStats failedWorkItems does not match provenance failures)"},
      {"warnings no list", with([](PgDoc& d) { d.lists = R"("warnings":"w","failures":[])"; }),
       dec + R"(cannot unmarshal into a list of strings)"},
      {"warnings null item", with([](PgDoc& d) { d.lists = R"("warnings":[null],"failures":[])"; }),
       dec + R"(cannot unmarshal into a list of strings)"},
      {"failures number item", with([](PgDoc& d) { d.lists = R"("warnings":[],"failures":[1])"; }),
       dec + R"(cannot unmarshal into a list of strings)"},
      {"account number item", with([](PgDoc& d) { d.scope = R"({"domain":"ulvo","accountIds":[1001]})"; }),
       dec + R"(json: cannot unmarshal number into field "accountIds" of type []string)"},
      {"account null item", with([](PgDoc& d) { d.scope = R"({"domain":"ulvo","accountIds":[null]})"; }),
       contract + R"(Ready provenance request is invalid: scope.accountIds must contain at least one account)"},
      {"scope no object", with([](PgDoc& d) { d.scope = "5"; }),
       dec + R"(json: cannot unmarshal number into a record)"},
      {"scope null", with([](PgDoc& d) { d.scope = "null"; }),
       contract + R"(Ready provenance request is not canonical)"},
      {"include wrong type", with([](PgDoc& d) { d.include = R"({"conversations":true,"messages":"yes"})"; }),
       dec + R"(json: cannot unmarshal string into field "messages" of type bool)"},
      {"stats fraction",
       with([](PgDoc& d) { d.stats.replace(d.stats.find("\"readyMessages\":2"), 17, R"("readyMessages":2.5)"); }),
       dec + R"(json: cannot unmarshal number 2.5 into field "readyMessages" of type int64)"},
      {"stats text count",
       with([](PgDoc& d) { d.stats.replace(d.stats.find("\"readyMessages\":2"), 17, R"("readyMessages":"2")"); }),
       dec + R"(json: cannot unmarshal string into field "readyMessages" of type int64)"},
      {"stats no object", with([](PgDoc& d) { d.stats = R"(,"acquisitionStats":[])"; }),
       dec + R"(json: cannot unmarshal array into a record)"},
      {"stats do not count the failures",
       with([](PgDoc& d) { d.stats.replace(d.stats.find("\"failedWorkItems\":1"), 19, R"("failedWorkItems":2)"); }),
       contract + R"(Ready acquisitionStats failedWorkItems does not match provenance failures)"},
      {"request id differs", with([](PgDoc& d) {
         d.head = R"("analysisRequestId":"req-2","terminalStatus":"partial_ready","partial":true)";
       }),
       contract + R"(Ready provenance analysisRequestId does not match request)"},
      {"array document", "[]", dec + R"(json: cannot unmarshal array into a record)"},
      {"null document", "null", contract + R"(Ready provenance has an unsupported schemaVersion)"},
      {"two documents", PgDoc{}.Text() + " {}", dec + R"(multiple JSON values)"},
      {"broken text", R"({"schemaVersion":)", dec + "unexpected end of JSON input"},
      {"empty text", "", dec + R"(unexpected end of JSON input)"},
  };
  for (const auto& c : cases) {
    auto got = DecodeReadyProvenance(c.text);
    const std::string text = got ? std::string() : got.error().Text();
    EXPECT_EQ(text, c.want) << c.name;
  }
}

}  // namespace
}  // namespace sellbox::chatdownload
