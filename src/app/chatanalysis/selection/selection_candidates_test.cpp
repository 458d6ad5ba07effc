/*
 * Checks the buyer-selection steps against small JSON fixtures, comparing ids, counts, JSON dumps
 * and file text. Two helpers turn an array text into a list of values and a list back into its
 * ids, so a filter result can be compared in one line. The exact-id test is a chain: the states
 * feed the outcome, the outcome fills a result object, and the last step moves keys within that
 * same object. Tests that write files do so below a scoped temporary directory, and they read the
 * files back to pin their text or metadata.
 */
#include "app/chatanalysis/selection/selection_candidates.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/chatanalysis/ready/ready_context.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace scfs = std::filesystem;
using SV = jsonstrict::Value;

// The elements are copied out of the decoded array, so the list does not depend on the local
// value.
std::vector<SV> scTestList(std::string_view text) {
  const SV v = jsonstrict::testing::MustDecode(text);
  return {v.begin(), v.end()};
}

// Ids are returned untrimmed, which is why a padded id shows up as " c1 " in the expectations; a
// conversation without an id gives an empty string.
std::vector<std::string> scTestIDs(const std::vector<SV>& list) {
  std::vector<std::string> out;
  for (const SV& c : list) out.push_back(c.value("conversationId", ""));
  return out;
}

TEST(SelectCriteriaTest, ActiveNamesFollowPresenceRules) {
  // Being active is not the same as being truthy: unread=false counts because it is present, while
  // a blank stage, a zero minUnreadCount and an empty list do not.
  const SV criteria = *jsonstrict::Decode(R"({"unread":false,"stage":"  ","minUnreadCount":0,"sinceHours":1.5,
      "countries":[],"contactNames":["a"],"tags":["t"],"contactZelId":"z"})");
  // The names are not plain key conversions: the key "tags" is reported as "tag".
  EXPECT_EQ(selectConversationChanged(criteria),
            (std::set<std::string>{"unread", "since-hours", "contact-names", "tag", "contact-zel-id"}));
}

TEST(SelectCriteriaTest, PluralFiltersMatchTheirWay) {
  const auto convs = scTestList(R"([
    {"conversationId":" c1 ","country":"US","contactName":"Rob Bobson","contactLoginId":"LOGIN","contactZelId":"Z1"},
    {"conversationId":"c2","country":"USA","contactName":"Ann","contactLoginId":"other","contactZelId":"z1"}])");
  // Equality covers the whole text, so "us" finds "US" but not "USA".
  EXPECT_EQ(scTestIDs(filterConversationsByFoldedValues(convs, "country", {"us"})),
            (std::vector<std::string>{" c1 "}));
  // With substring set, "BOB" is lowered and found inside "rob bobson"; "Ann" does not contain it.
  EXPECT_EQ(scTestIDs(filterConversationsByFoldedValues(convs, "contactName", {"BOB"}, true)),
            (std::vector<std::string>{" c1 "}));
  EXPECT_EQ(scTestIDs(filterConversationsByFoldedValues(convs, "contactLoginId", {"login"})),
            (std::vector<std::string>{" c1 "}));
  // The padded id matches after trimming, yet the conversation comes back with its id as it was.
  EXPECT_EQ(scTestIDs(filterConversationsByConversationIDs(convs, {"c1"})), (std::vector<std::string>{" c1 "}));
  // Contact ids are compared with case: "z1" picks c2 and leaves out c1, whose id is "Z1".
  EXPECT_EQ(scTestIDs(filterConversationsByContactZelIDs(convs, {"z1"})), (std::vector<std::string>{"c2"}));
  EXPECT_EQ(filterConversationsByContactZelIDs(convs, {}).size(), 2u);
}

TEST(SelectCandidatesTest, OneCandidatePerBuyerInKeyOrder) {
  // Five conversations make three buyers: a and b share id 20, c has id 100, and d and e have no
  // id and meet on the name once blanks and case are ignored.
  const auto finals = scTestList(R"([
    {"conversationId":"a","contactZelId":"20","contactName":" First ","country":"US","lastActiveTime":1700000000000},
    {"conversationId":"b","contactZelId":"20","contactName":"Second","country":"CN"},
    {"conversationId":"c","contactZelId":"100","contactName":"X|Y\nZ","sellerZelId":" S "},
    {"conversationId":"d","contactName":"Bob "},
    {"conversationId":"e","contactName":" bob","conversationModifyTime":"  ","lastActiveTime":"2026-01-01"}])");
  const auto candidates = selectCandidates(finals);
  ASSERT_EQ(candidates.size(), 3u);
  // Keys sort as text, so "100" comes before "20".
  EXPECT_EQ(candidates[0].ContactZelID, "100");
  EXPECT_EQ(candidates[1].ContactZelID, "20");
  EXPECT_EQ(candidates[2].ContactName, "Bob ");
  EXPECT_EQ(candidates[2].ConversationN, 2);
  // The fields come from conversation a, the first of buyer 20, with the name untrimmed. An empty
  // sellerZelId is still written, whereas the empty contactLevel is left out.
  EXPECT_EQ(selectCandidateJSON(candidates[1]).dump(),
            R"({"contactZelId":"20","contactName":" First ","sellerZelId":"","country":"US","lastActiveTime":1700000000000,"conversationCount":2})");
  EXPECT_FALSE(selectCandidateJSON(candidates[0]).contains("lastActiveTime"));
  EXPECT_FALSE(selectCandidateJSON(candidates[2]).contains("lastActiveTime"))
      << "the first conversation of the buyer decides";

  const strutil::ScopedTempDir tmp("sc");
  const std::string root = tmp.child("sc_candidates");
  auto path = writeSelectCandidatesCompact(root, "abcd1234", candidates);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, root + "/abcd1234/candidates.compact.md");
  // A pipe in a name is escaped and a newline becomes the two characters \n, so one buyer stays on
  // one table row; empty cells show a dash.
  EXPECT_EQ(strutil::ReadTestFile(*path),
            "# Ambiguous Buyer Candidates\n\n- candidateCount: 3\n\n"
            "|#|contactName|contactZelId|country|contactLevel|lastActiveTime|conversationCount|\n"
            "|---|---|---|---|---|---|---|\n"
            "|1|X\\|Y\\nZ|100|-|-|-|1|\n|2| First |20|US|-|1700000000000|2|\n|3|Bob |-|-|-|-|2|\n");
}

TEST(SelectExactIDsTest, StatesOutcomeAndSkipFile) {
  const auto all = scTestList(R"([{"conversationId":"c1"},{"conversationId":"c2"},{"conversationId":"c3"}])");
  const auto withMessages = scTestList(R"([{"conversationId":"c1"},{"conversationId":"c3"}])");
  const auto finals = scTestList(R"([{"conversationId":"c1"}])");
  // The repeated c1 is counted once, so five entries give a requested count of 4.
  const std::vector<std::string> ids = {"c1", "c2", "c3", "c9", "c1"};
  const auto states = resolveExactConversationStates(ids, all, withMessages);
  ASSERT_TRUE(states);
  EXPECT_EQ(states->at("c2"), "messages_missing");
  EXPECT_EQ(states->at("c9"), "not_found");
  EXPECT_FALSE(resolveExactConversationStates({}, all, withMessages));

  SV result = SV::object();
  // Of four distinct ids only c1 reaches the final list, which leaves 3 skipped. c3 has messages
  // but is not in the finals, so its reason becomes criteria_mismatch.
  EXPECT_EQ(applyExactConversationOutcome(&result, ids, states, finals), 3);
  EXPECT_EQ(result["exactConversationRequestedCount"], 4);
  EXPECT_EQ(result["exactConversationMatchedCount"], 1);
  EXPECT_EQ(result["exactConversationSkippedItems"].dump(),
            R"([{"conversationId":"c2","reason":"messages_missing"},{"conversationId":"c3","reason":"criteria_mismatch"},{"conversationId":"c9","reason":"not_found"}])");

  const strutil::ScopedTempDir tmp("sc");
  const std::string root = tmp.child("sc_exact");
  materializeExactConversationSkipped(result, root, "abcd1234");
  EXPECT_FALSE(result.contains("exactConversationSkippedItems"));
  EXPECT_EQ(result["_internalExactConversationSkippedItems"].size(), 3u);
  EXPECT_EQ(result["exactConversationSkippedDetailAvailable"], true);
  const std::string file = result["exact_conversation_skipped_file"];
  EXPECT_EQ(strutil::ReadTestFile(file), "# Exact Conversation Selection Skips\n\n- skippedCount: 3\n\n|#|conversationId|reason|\n"
                              "|---|---|---|\n|1|c2|messages_missing|\n|2|c3|criteria_mismatch|\n|3|c9|not_found|\n");

  // A skip file that cannot be written leaves the flag false and no path.
  SV blocked = SV::object();
  applyExactConversationOutcome(&blocked, {"c9"}, states, finals);
  // A regular file now stands where the step needs a directory, so the write below must fail. The
  // earlier skip file has already brought root into being.
  std::ofstream(root + "/notadir") << "x";
  materializeExactConversationSkipped(blocked, root + "/notadir", "abcd1234");
  EXPECT_EQ(blocked["exactConversationSkippedDetailAvailable"], false);
  EXPECT_FALSE(blocked.contains("exact_conversation_skipped_file"));
}

TEST(SelectFilterStepTest, WritesTheDocumentUnderTheFilterKey) {
  ReadyDataset dataset;
  dataset.AnalysisRequestID = "req-1";
  dataset.Request.TimeRange = {"2026-01-01", "2026-01-31", "Asia/Shanghai"};
  dataset.Conversations = *jsonstrict::Decode(R"({"conversations":[{"conversationId":"c1","stage":"PAYMENT"}]})");
  // c1 carries selfZelId so that the check below can show it is dropped from the written
  // conversation.
  const auto withMessages = scTestList(R"([
    {"conversationId":"c1","country":"US","contactName":"Ann","stage":"PAYMENT","selfZelId":"me"},
    {"conversationId":"c2","country":"CN","contactName":"Bob","stage":"NEW"}])");
  const strutil::ScopedTempDir tmp("sc");
  const std::string root = tmp.child("sc_filter");
  // The file name joins the active criteria with two underscores. A stage adds its value, as in
  // stage-payment, while list criteria add just their name.
  struct Case {
    const char* criteria;
    const char* file;
    std::int64_t count;
  } cases[] = {
      {R"({"conversationIds":["c2"]})", "conversations_convfilter_conversation-ids.json", 1},
      {R"({"countries":["us"],"contactNames":["an"]})", "conversations_convfilter_countries__contact-names.json", 1},
      {R"({"stage":"payment","countries":["cn"]})", "conversations_convfilter_stage-payment__countries.json", 0},
  };
  // The cases share one root and filter id; their differing keys keep the files apart.
  for (const Case& c : cases) {
    auto got = selectFilterConversations(withMessages, root, "abcd1234", "desc", dataset,
                                                     *jsonstrict::Decode(c.criteria));
    ASSERT_TRUE(got) << c.criteria << ": " << got.error().Text();
    EXPECT_EQ(got->path, root + "/abcd1234/filters/" + c.file);
    EXPECT_EQ(got->count, c.count);
    const SV doc = *jsonstrict::Decode(strutil::ReadTestFile(got->path));
    EXPECT_EQ(doc["meta"]["filterDescription"], "desc");
    EXPECT_EQ(doc["meta"]["startDate"], "2026-01-01");
    // The third case matches nothing, since stage picks c1 and country picks c2, so its document
    // has no first element to index.
    if (c.count > 0) {
      EXPECT_FALSE(doc["conversations"][0].contains("selfZelId"));
    }
    // Replacing the last five characters, ".json", gives the name of the compact file.
    EXPECT_TRUE(scfs::exists(root + "/abcd1234/filters/" + std::string(c.file).replace(std::string(c.file).size() - 5, 5, ".compact.md")));
  }
  auto none = selectFilterConversations(withMessages, root, "abcd1234", "d", dataset,
                                                    *jsonstrict::Decode(R"({"stage":" ","minUnreadCount":0})"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "conversation criteria must contain at least one active filter");
}

TEST(SelectBehaviorMatchesTest, ProjectsObjectsOnly) {
  // The plain string is dropped, and matchedKeywords comes out under the name matchedBehaviorIds.
  const SV matches = *jsonstrict::Decode(R"([{"conversationId":"c1","matchedKeywords":["a","b"]},"x"])");
  EXPECT_EQ(selectBehaviorMatches(&matches).dump(), R"([{"conversationId":"c1","matchedBehaviorIds":["a","b"]}])");
  EXPECT_EQ(selectBehaviorMatches(nullptr), SV::array());
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
