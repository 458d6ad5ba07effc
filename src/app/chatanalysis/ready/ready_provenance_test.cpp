/*
 * Pins the link between a Ready dataset and the conversation files filtered from it. One fixture
 * builds a three-conversation dataset, a second stamps and trims it into a derived file, and the
 * tests feed that file to the validator untouched, reordered or with one place altered. A separate
 * test compares encoded payloads as whole strings, so member order counts as well as values. The
 * last test covers the count parser by itself. Error texts, subreasons and the hint are compared
 * exactly, so rewording one in the validator means changing it here too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "app/chatanalysis/ready/ready_context.hpp"
#include "storedata/chat_values.hpp"

namespace sellbox::app::chatanalysis {
namespace {

// The three conversations differ on purpose: c1 carries the ids, tags and count that later cases
// alter, c2 is a second record to swap or overwrite, and c3 is the one the derived file leaves
// out. The request values here are the ones the validator compares the stamped meta with.
ReadyDataset rprvDataset() {
  ReadyDataset d;
  d.AnalysisRequestID = "req-1";
  d.ReadyManifestRef = "ready/req-1/dataset_manifest.json";
  d.ReadyToken = "sha256:" + std::string(64, 'a');
  d.Request.AnalysisRequestID = "req-1";
  d.Request.Scope = {"ulvo", {"1001", "1002"}};
  d.Request.TimeRange = {"2024-05-01", "2024-05-02", "Asia/Shanghai"};
  d.Request.Include = {true, true};
  // These are raw records: c1 still has selfZelId and a padded sellerZelId. The derived file holds
  // the normalised form instead, so the validator has to normalise this side before it can compare
  // the two.
  d.Conversations = *jsonstrict::Decode(R"({"conversations":[
      {"conversationId":"c1","selfZelId":"9","sellerZelId":" 77 ","latestMessage":{"text":"hi"},
       "tags":["a"],"unreadMessageCount":2},
      {"conversationId":"c2","contactName":"Bo"},
      {"conversationId":"c3"}]})");
  d.ConversationCount = 3;
  return d;
}

// A derived file as filter-conversations writes it: stamped meta and the
// normalised Ready records of c1 and c2.
jsonstrict::Value rprvDerived(const ReadyDataset& d) {
  // The 1999 startDate is a decoy that stamping must overwrite with the request's date, while
  // filterId must survive. totalConversations is 2, the length of the derived list, as opposed to
  // the 3 conversations of the source dataset.
  jsonstrict::Value meta = {{"filterId", "abcd1234"}, {"startDate", "1999-01-01"}, {"totalConversations", 2}};
  applyReadyConversationProvenance(meta, d);
  std::vector<jsonstrict::Value> records = storedata::chatAnalysisNormalizeConversationZelIDs(storedata::chatAnalysisExtractConversations(d.Conversations));
  // Dropping c3 makes the file a true subset, so acceptance shows that leaving conversations out
  // is allowed while changing the ones kept is not.
  records.pop_back();
  jsonstrict::Value list = jsonstrict::Value::array();
  for (auto& r : records) list.push_back(std::move(r));
  return {{"meta", std::move(meta)}, {"conversations", std::move(list)}};
}

TEST(ReadyProvenanceTest, StampsTheSnapshotIdentity) {
  const ReadyDataset d = rprvDataset();
  const jsonstrict::Value file = rprvDerived(d);
  const jsonstrict::Value& meta = file["meta"];
  EXPECT_EQ(meta["startDate"], "2024-05-01");
  EXPECT_EQ(meta["endDate"], "2024-05-02");
  EXPECT_EQ(meta["timezone"], "Asia/Shanghai");
  EXPECT_EQ(meta["filterId"], "abcd1234");
  EXPECT_EQ(meta["sourceAnalysisRequestId"], "req-1");
  EXPECT_EQ(meta["sourceReadyManifestRef"], d.ReadyManifestRef);
  EXPECT_EQ(meta["sourceReadyToken"], d.ReadyToken);
  EXPECT_EQ(meta["sourceReadySchemaVersion"], "chat_analysis_conversations_ready_v1");
  EXPECT_EQ(meta["sourceReadyConversationCount"], 3);
  // Comparing the encoded text rather than the value also fixes the member order, domain before
  // accountIds, and the order of the account ids.
  EXPECT_EQ(jsonstrict::Encode(meta["sourceRequestScope"]), R"({"domain":"ulvo","accountIds":["1001","1002"]})");
  EXPECT_TRUE(validateReadyConversationProvenance(file, d));

  // Records are matched by conversationId and not by position, so a filter may sort its output: c2
  // before c1 is still accepted.
  jsonstrict::Value reordered = file;
  std::swap(reordered["conversations"][0], reordered["conversations"][1]);
  EXPECT_TRUE(validateReadyConversationProvenance(reordered, d));
}

// The payload members keep their bytes: order, the sorted artifact map, and
// the provenance status before and after the provenance is known.
TEST(ReadyProvenanceTest, PayloadMembersKeepTheirOrder) {
  ReadyDataset d = rprvDataset();
  d.ReadyManifestFile = "/s/ready/req-1/dataset_manifest.json";
  d.ReadyDir = "/s/ready/req-1";
  d.ReadyToken = "sha256:t";
  // Listed with messages first; the expected text has conversations first, which shows the map
  // sorted by file name.
  d.ArtifactFiles = {{"messages_ready.json", "/s/m"}, {"conversations_ready.json", "/s/c"}};
  d.ProvenanceStatus = "legacy_missing";
  d.TerminalStatus = "partial_ready";
  d.Partial = true;
  d.Warnings = {"w1"};
  jsonstrict::Value out = {{"status", "selected"}};
  addReadyDatasetRefs(out, d);
  // A member placed between the two calls shows where each one appends: the dataset refs land
  // before it and the status members after it.
  out["between"] = 1;
  addReadyProvenanceStatus(out, d);
  EXPECT_EQ(jsonstrict::Encode(out),
            R"({"status":"selected","readyManifestFile":"/s/ready/req-1/dataset_manifest.json","readyDir":"/s/ready/req-1",)"
            R"("readyToken":"sha256:t","artifactFiles":{"conversations_ready.json":"/s/c","messages_ready.json":"/s/m"},)"
            R"("analysisRequestId":"req-1","readyManifestRef":"ready/req-1/dataset_manifest.json",)"
            R"("provenanceStatus":"legacy_missing","between":1,"terminal_status":"unknown","partial":null,)"
            R"("warnings":["w1"],"failures":[]})");
  // Until this flag is set, the payload reports terminal_status "unknown" and a null partial,
  // although the dataset already holds "partial_ready" and true. Warnings are listed in both
  // states, and failures is an empty array rather than an absent member.
  d.ProvenanceKnown = true;
  d.ProvenanceFailures = {"f1"};
  jsonstrict::Value known = jsonstrict::Value::object();
  addReadyProvenanceStatus(known, d);
  EXPECT_EQ(jsonstrict::Encode(known),
            R"({"terminal_status":"partial_ready","partial":true,"warnings":["w1"],"failures":["f1"]})");
}

// Each case changes one place in an otherwise valid file and expects one exact refusal. Cases that
// could trip several checks also fix their order: turning conversations into an object must be
// reported as a wrong type, not as a count that differs from totalConversations.
TEST(ReadyProvenanceTest, RefusesFilesOfOtherSnapshotsOrEditedRecords) {
  const ReadyDataset d = rprvDataset();
  const jsonstrict::Value base = rprvDerived(d);
  // Writing c1 over the second entry gives a duplicate id while the length stays 2, so the count
  // check passes and the duplicate check is the one reached.
  const std::string c1 = jsonstrict::Encode(base["conversations"][0]);
  struct Case {
    std::string pointer;
    std::optional<std::string> value;  // JSON text; nullopt deletes
    const char* subreason;
    std::string message;
  } cases[] = {
      {"/meta", "[]", "ready_conversation_filter_provenance_missing", "--conversation-file meta must be an object in Ready mode"},
      {"/meta/sourceAnalysisRequestId", std::nullopt, "ready_conversation_filter_provenance_missing",
       "--conversation-file must include meta.sourceAnalysisRequestId in Ready mode"},
      {"/meta/sourceAnalysisRequestId", "\"req-2\"", "ready_conversation_filter_dataset_mismatch",
       "--conversation-file belongs to a different Ready analysisRequestId"},
      {"/meta/sourceReadyToken", "\" \"", "ready_conversation_filter_provenance_missing",
       "--conversation-file must include meta.sourceReadyManifestRef and meta.sourceReadyToken"},
      {"/meta/sourceReadyToken", "\"sha256:" + std::string(64, 'b') + "\"", "ready_conversation_filter_dataset_mismatch",
       "--conversation-file belongs to a different Ready manifest snapshot"},
      {"/meta/timezone", "\"UTC\"", "ready_conversation_filter_dataset_mismatch",
       "--conversation-file meta.timezone does not match the Ready request"},
      {"/meta/sourceReadySchemaVersion", "\"chat_analysis_conversations_ready_v2\"",
       "ready_conversation_filter_dataset_mismatch",
       "--conversation-file meta.sourceReadySchemaVersion does not match the Ready conversations schema"},
      {"/meta/sourceReadyConversationCount", "\"3\"", "ready_conversation_filter_count_mismatch",
       "--conversation-file meta.sourceReadyConversationCount does not match the Ready dataset"},
      {"/meta/sourceReadyConversationCount", "2", "ready_conversation_filter_count_mismatch",
       "--conversation-file meta.sourceReadyConversationCount does not match the Ready dataset"},
      {"/meta/sourceRequestScope", "\"ulvo\"", "ready_conversation_filter_dataset_mismatch",
       "--conversation-file meta.sourceRequestScope must be an object"},
      {"/meta/sourceRequestScope/accountIds", R"(["1002","1001"])", "ready_conversation_filter_dataset_mismatch",
       "--conversation-file meta.sourceRequestScope does not match the Ready request scope"},
      {"/conversations", "{}", "ready_conversation_filter_provenance_invalid",
       "--conversation-file conversations must be an array in Ready mode"},
      {"/conversations/1", "1", "ready_conversation_filter_provenance_invalid",
       "--conversation-file conversations[1] must be an object in Ready mode"},
      {"/meta/totalConversations", "3", "ready_conversation_filter_count_mismatch",
       "--conversation-file meta.totalConversations does not match conversations length"},
      {"/conversations/0/conversationId", "\"c1 \"", "ready_conversation_filter_provenance_invalid",
       "--conversation-file conversations[0].conversationId must be a canonical non-empty string"},
      {"/conversations/1", c1, "ready_conversation_filter_provenance_invalid",
       "--conversation-file contains duplicate conversationId \"c1\""},
      {"/conversations/1/conversationId", "\"zz\"", "ready_conversation_filter_dataset_mismatch",
       "--conversation-file conversationId \"zz\" is not present in the Ready dataset"},
      {"/conversations/0/tags", R"(["b"])", "ready_conversation_filter_record_mismatch",
       "--conversation-file canonical conversation \"c1\" was modified after Ready filtering"},
      {"/conversations/0/selfZelId", "\"9\"", "ready_conversation_filter_record_mismatch",
       "--conversation-file canonical conversation \"c1\" was modified after Ready filtering"},
      {"/conversations/0/unreadMessageCount", "2.0", "ready_conversation_filter_record_mismatch",
       "--conversation-file canonical conversation \"c1\" was modified after Ready filtering"},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps an earlier edit from causing a later refusal.
    jsonstrict::Value file = base;
    const jsonstrict::Value::json_pointer ptr(c.pointer);
    if (c.value) {
      file[ptr] = *jsonstrict::Decode(*c.value);
    } else {
      // Deletion goes through the parent: for /meta/sourceAnalysisRequestId the parent is /meta
      // and the erased key is the last token. Assigning null would leave the member present and
      // would not test absence.
      file[ptr.parent_pointer()].erase(ptr.back());
    }
    auto r = validateReadyConversationProvenance(file, d);
    // ASSERT ends the test here if the file is accepted, because the lines below read r.error(),
    // which exists only on failure.
    ASSERT_FALSE(r) << c.pointer;
    EXPECT_EQ(r.error().Text(), c.message) << c.pointer;
    EXPECT_EQ(r.error().Find()->Subreason, c.subreason) << c.pointer;
    EXPECT_EQ(r.error().Find()->Reason, "invalid_parameter_value") << c.pointer;
    EXPECT_EQ(r.error().Find()->Hint,
              "Use an unmodified conversation filter produced from the same verified Ready manifest/token pair.");
  }
}

// A count may be written 2 or 2.0 and both give 2, while strings, booleans, negatives and
// fractions are refused. Record comparison is stricter: there, unreadMessageCount 2.0 in place of
// 2 counts as an edit.
TEST(ReadyProvenanceTest, DerivedCounts) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;
  } cases[] = {{"2", 2}, {"2.0", 2}, {"0", 0}, {"\"2\"", std::nullopt}, {"-1", std::nullopt},
               {"2.5", std::nullopt}, {"true", std::nullopt}};
  for (const Case& c : cases) {
    const jsonstrict::Value value = *jsonstrict::Decode(c.json);
    auto n = readyDerivedCount(&value, "meta.x");
    EXPECT_EQ(n ? std::optional<std::int64_t>(*n) : std::nullopt, c.want) << c.json;
    if (!n) {
      EXPECT_EQ(n.error().Text(), "meta.x must be a non-negative integer");
    }
  }
  // A null pointer stands for a missing member and is an error, not a count of zero.
  EXPECT_FALSE(readyDerivedCount(nullptr, "meta.x"));
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
