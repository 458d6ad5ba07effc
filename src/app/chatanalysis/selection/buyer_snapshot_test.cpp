/*
 * Runs the snapshot code against real temporary directories and reads the written files back. The
 * tests cover grouping and joining, a narrower rerun, the meta of Ready input, the directory swap
 * by itself and the grouping helper. The shared fixture gives each test its own run directory, and
 * listing that directory afterwards shows whether a stage or backup remains.
 */
#include "app/chatanalysis/selection/buyer_snapshot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/chatanalysis/ready/ready_context.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "jsonstrict/test_support.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using jsonstrict::testing::MustDecode;

namespace bsfs = std::filesystem;

// The run directory is derived from tempDir_, so tempDir_ must be declared first. "filters" exists
// from the start, which is why a finished run lists exactly "buyers" and "filters".
struct BsTestDir {
  strutil::ScopedTempDir tempDir_{"bs_test"};
  bsfs::path run = tempDir_.path() / "abcd1234";
  BsTestDir() { bsfs::create_directories(run / "filters"); }
  std::vector<std::string> entries(const bsfs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : bsfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
};

jsonstrict::Value bsTestRead(const bsfs::path& p) { return MustDecode(strutil::ReadTestFile(p)); }

// The two conversations of contact 100 are not neighbours, so grouping cannot rely on adjacent
// entries.
std::vector<jsonstrict::Value> bsTestConversations() {
  // c1 and c3 belong to one buyer; c2 to another.
  return {MustDecode(R"({"conversationId":"c1","contactZelId":"100","contactName":"Ann"})"),
          MustDecode(R"({"conversationId":"c2","contactZelId":"200","contactName":"Bob"})"),
          MustDecode(R"({"conversationId":"c3","contactZelId":"100","contactName":"Ann"})")};
}

// The input keeps the addresses of convs and meta, so both must outlive the call that uses it.
// Message document and Ready dataset stay null, which makes a conversation-only run the default.
BuyerSnapshotInput bsTestInput(const BsTestDir& d, const std::vector<jsonstrict::Value>& convs,
                                           const jsonstrict::Value* meta) {
  BuyerSnapshotInput in;
  in.filterRunDir = d.run.string();
  in.filterID = "abcd1234";
  in.conversationFile = (d.run / "filters" / "conversations_convfilter_all.json").string();
  in.conversationMeta = meta;
  in.conversations = &convs;
  return in;
}

// Joins a message document with awkward content: c1 appears twice, "zz" belongs to no selected
// conversation, and the lists hold elements that are not objects.
TEST(BuyerSnapshot, GroupsBuyersAndJoinsTheirMessages) {
  BsTestDir d;
  const auto convs = bsTestConversations();
  // The filter_id here differs from the input's "abcd1234", so the check below shows which one
  // wins.
  const jsonstrict::Value meta = MustDecode(R"({"filter_id":"other","startDate":"2026-01-01","filterDescription":"x"})");
  const jsonstrict::Value messages = MustDecode(R"({
    "meta": {"startDate": "2026-01-01", "totalConversations": 9},
    "conversations": [
      {"conversationId": "c1", "messages": [{"text": "old"}]},
      {"conversationId": "c3", "messages": []},
      {"conversationId": "c1", "messages": [{"text": "a"}, "not an object", {"text": "b"}]},
      {"conversationId": "zz", "messages": [{"text": "stranger"}]}],
    "failures": [{"conversationId": "c3", "error": "e1"}, {"conversationId": "c1", "error": "e2"},
                 {"conversationId": "c3", "error": "e3"}, "junk"],
    "pending": [{"conversationId": "c2"}]})");
  BuyerSnapshotInput in = bsTestInput(d, convs, &meta);
  in.messageDocument = &messages;
  in.messageFile = (d.run / "filters" / "messages_convfilter_all.json").string();

  auto r = materializeBuyerSnapshot(in);
  // Fatal on failure, since the lines below dereference the result.
  ASSERT_TRUE(r) << r.error().Text();
  const bsfs::path buyers = d.run / "buyers";
  ASSERT_EQ(r->buyers, (std::vector<std::string>{"100_ann", "200_bob"}));
  EXPECT_EQ(r->messageFiles[1], (buyers / "200_bob" / ".runtime" / "messages.json").string());
  EXPECT_EQ(r->conversationCompactFiles[0], (buyers / "100_ann" / "conversations.compact.md").string());
  EXPECT_EQ(d.entries(d.run), (std::vector<std::string>{"buyers", "filters"})) << "stage left behind";

  // Ann has c1 and c3, hence a total of 2, in the order of the input list.
  const jsonstrict::Value ann = bsTestRead(buyers / "100_ann" / ".runtime" / "conversations.json");
  EXPECT_EQ(ann["meta"]["totalConversations"], 2);
  EXPECT_EQ(ann["meta"]["filter_id"], "abcd1234");
  EXPECT_EQ(ann["meta"]["sourceConversationFile"], in.conversationFile);
  EXPECT_EQ(ann["meta"]["filterDescription"], "x");
  EXPECT_EQ(ann["conversations"][0]["conversationId"], "c1");
  EXPECT_EQ(ann["conversations"][1]["conversationId"], "c3");

  const jsonstrict::Value annMsg = bsTestRead(buyers / "100_ann" / ".runtime" / "messages.json");
  EXPECT_FALSE(annMsg["meta"].contains("totalConversations"));
  EXPECT_EQ(annMsg["meta"]["totalInputConversations"], 2);
  // c3 has a record with an empty message list and still counts as a conversation with messages.
  EXPECT_EQ(annMsg["meta"]["totalConversationsWithMessages"], 2);
  // The last c1 record adds two objects and skips the string, and c3 adds none: 2 + 0 = 2. The
  // replaced c1 record with "old" adds nothing.
  EXPECT_EQ(annMsg["meta"]["totalMessages"], 2) << "the last record of c1 counts, objects only";
  EXPECT_EQ(annMsg["meta"]["sourceMessageFile"], in.messageFile);
  ASSERT_EQ(annMsg["conversations"].size(), 2u);
  EXPECT_EQ(annMsg["conversations"][0]["messages"].size(), 3u) << "records are written unchanged";
  // The document lists e1, e2, e3, but c1 comes before c3 among the conversations, so the result
  // is e2, e1, e3.
  ASSERT_EQ(annMsg["failures"].size(), 3u);
  EXPECT_EQ(annMsg["failures"][0]["error"], "e2") << "conversation by conversation in canonical order";
  EXPECT_EQ(annMsg["failures"][1]["error"], "e1");
  EXPECT_FALSE(annMsg.contains("pending"));

  // Bob has a pending entry but no record: the messages file is still written, with an empty
  // conversation list and no "failures" key.
  const jsonstrict::Value bob = bsTestRead(buyers / "200_bob" / ".runtime" / "messages.json");
  EXPECT_EQ(bob["meta"]["totalInputConversations"], 1);
  EXPECT_EQ(bob["meta"]["totalConversationsWithMessages"], 0);
  EXPECT_TRUE(bob["conversations"].empty());
  EXPECT_FALSE(bob.contains("failures"));
  EXPECT_EQ(bob["pending"].size(), 1u);
  EXPECT_TRUE(bsfs::exists(buyers / "200_bob" / "messages.compact.md"));
}

// The second run selects fewer buyers. Bob's folder must vanish, which shows that the new snapshot
// is not merged into the old one.
TEST(BuyerSnapshot, ConversationOnlyRerunReplacesTheWholeSnapshot) {
  BsTestDir d;
  const auto convs = bsTestConversations();
  ASSERT_TRUE(materializeBuyerSnapshot(bsTestInput(d, convs, nullptr)));
  ASSERT_TRUE(bsfs::exists(d.run / "buyers" / "200_bob"));

  const std::vector<jsonstrict::Value> narrowed = {convs[0]};
  auto r = materializeBuyerSnapshot(bsTestInput(d, narrowed, nullptr));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->buyers, (std::vector<std::string>{"100_ann"}));
  EXPECT_TRUE(r->messageFiles.empty());
  EXPECT_TRUE(r->messageCompactFiles.empty());
  EXPECT_EQ(d.entries(d.run / "buyers"), (std::vector<std::string>{"100_ann"}));
  // Without a message document no messages.json is written beside the conversations.
  EXPECT_EQ(d.entries(d.run / "buyers" / "100_ann" / ".runtime"), (std::vector<std::string>{"conversations.json"}));
  EXPECT_EQ(d.entries(d.run), (std::vector<std::string>{"buyers", "filters"})) << "no stage or backup left";

  // No conversations at all still yields an (empty) snapshot.
  const std::vector<jsonstrict::Value> none;
  // The empty stage is published too, so Ann's folder from the run before is gone.
  r = materializeBuyerSnapshot(bsTestInput(d, none, nullptr));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->buyers.empty());
  EXPECT_TRUE(d.entries(d.run / "buyers").empty());
}

// With Ready input the messages meta names the dataset's manifest, token and request in place of a
// message file.
TEST(BuyerSnapshot, ReadyMessagesMetaComesFromTheDataset) {
  BsTestDir d;
  // Element 1 is c2, so Bob is the only buyer.
  const std::vector<jsonstrict::Value> convs = {bsTestConversations()[1]};
  const jsonstrict::Value meta = MustDecode(
      R"({"timezone":"+08:00","sourceReadyToken":"sha256:ab","sourceRequestScope":{"domain":"x"},"unrelated":1})");
  ReadyDataset ready;
  ready.ReadyManifestRef = "ready/r1/dataset_manifest.json";
  ready.ReadyToken = "sha256:ab";
  ready.AnalysisRequestID = "r1";
  // The meta has no timeRange, which leads to the three null values checked below.
  ready.Messages = MustDecode(R"({"meta":{},"conversations":[{"conversationId":"c2","messages":[{"text":"hi"}]}]})");
  BuyerSnapshotInput in = bsTestInput(d, convs, &meta);
  in.ready = &ready;
  // Setting ready alone adds no messages; they are read only through messageDocument.
  in.messageDocument = &ready.Messages;
  ASSERT_TRUE(materializeBuyerSnapshot(in));

  const jsonstrict::Value c = bsTestRead(d.run / "buyers" / "200_bob" / ".runtime" / "conversations.json");
  EXPECT_EQ(c["meta"]["timezone"], "+08:00");
  EXPECT_EQ(c["meta"]["sourceRequestScope"]["domain"], "x");
  // Only the listed keys are carried over from the conversation meta, and "unrelated" is not one
  // of them.
  EXPECT_FALSE(c["meta"].contains("unrelated"));
  const jsonstrict::Value m = bsTestRead(d.run / "buyers" / "200_bob" / ".runtime" / "messages.json");
  for (const char* key : {"startDate", "endDate", "timezone"}) EXPECT_TRUE(m["meta"][key].is_null()) << key;
  EXPECT_EQ(m["meta"]["scope"], "abcd1234");
  EXPECT_EQ(m["meta"]["sourceReadyManifestRef"], ready.ReadyManifestRef);
  EXPECT_EQ(m["meta"]["sourceAnalysisRequestId"], "r1");
  EXPECT_FALSE(m["meta"].contains("sourceMessageFile"));
  EXPECT_EQ(m["meta"]["totalMessages"], 1);
}

// Calls the swap directly, first with a stage that does not exist and then with a valid one and no
// earlier snapshot.
TEST(BuyerSnapshot, FailedSwapRestoresThePreviousSnapshot) {
  BsTestDir d;
  const bsfs::path buyers = d.run / "buyers";
  bsfs::create_directories(buyers / "old_buyer");
  // A stage that cannot be renamed (it does not exist) must not cost the old snapshot.
  auto r = replaceBuyerSnapshot((d.run / ".buyers-stage-gone").string(), buyers.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(bsfs::exists(buyers / "old_buyer"));
  EXPECT_EQ(d.entries(d.run), (std::vector<std::string>{"buyers", "filters"}));

  // Without a previous snapshot nothing is backed up.
  bsfs::remove_all(buyers);
  bsfs::create_directories(d.run / ".buyers-stage-1" / "new_buyer");
  ASSERT_TRUE(replaceBuyerSnapshot((d.run / ".buyers-stage-1").string(), buyers.string()));
  // The stage's own name is gone after the swap, and no backup directory appears.
  EXPECT_EQ(d.entries(d.run), (std::vector<std::string>{"buyers", "filters"}));
  EXPECT_TRUE(bsfs::exists(buyers / "new_buyer"));
}

// Of the six list elements three remain: the string, the empty id and the object without an id are
// dropped. The two "a" entries share one group, and the number 7 is found under the text "7".
TEST(BuyerSnapshot, GroupByConversationIDKeepsObjectsWithIDs) {
  const jsonstrict::Value doc = MustDecode(R"({"list":[{"conversationId":"a","n":1},"x",{"conversationId":""},
    {"n":2},{"conversationId":7,"n":3},{"conversationId":"a","n":4}],"scalar":5})");
  // A null document, an absent key and a value that is not a list each give an empty map rather
  // than an error.
  EXPECT_TRUE(groupByConversationID(nullptr, "list").empty());
  EXPECT_TRUE(groupByConversationID(&doc, "missing").empty());
  EXPECT_TRUE(groupByConversationID(&doc, "scalar").empty());
  const auto grouped = groupByConversationID(&doc, "list");
  ASSERT_EQ(grouped.size(), 2u);
  ASSERT_EQ(grouped.at("a").size(), 2u);
  EXPECT_EQ(grouped.at("a")[1]["n"], 4);
  EXPECT_EQ(grouped.at("7")[0]["n"], 3);
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
