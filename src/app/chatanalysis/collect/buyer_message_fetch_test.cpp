#include "app/chatanalysis/collect/buyer_message_fetch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/shared/test_support.hpp"
#include "errors/error.hpp"
#include "errors/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis::buyer_message_fetch_test {
namespace {

using errors::SubreasonOf;

using BJ = jsonstrict::Value;
namespace bfs = std::filesystem;


BJ bmftConversations(const std::string& filterID, std::vector<std::string> contacts) {
  BJ doc = {{"meta", {{"filter_id", filterID}, {"startDate", "2026-01-01"}, {"endDate", "2026-01-02"}}},
            {"conversations", BJ::array()}};
  int i = 0;
  for (const std::string& c : contacts) {
    BJ conv = {{"conversationId", "c" + std::to_string(i++)}};
    if (!c.empty()) conv["contactZelId"] = c;
    doc["conversations"].push_back(conv);
  }
  return doc;
}

// sessions/abcd1234/buyers/900_ann with both conversation files in place.
class ChatBuyerFetchTest : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"chat_buyer_fetch"};

 protected:
  void SetUp() override {
    root_ = tempDir_.path();
    run_ = root_ / "sessions" / "abcd1234";
    buyer_ = run_ / "buyers" / "900_ann";
    chattest::WriteTestJSON(buyer_ / "conversations.json", bmftConversations("abcd1234", {"900", "900"}));
    chattest::WriteTestJSON(buyer_ / ".runtime" / "conversations.json", bmftConversations("abcd1234", {"900"}));
  }
  bfs::path root_, run_, buyer_;
};

TEST_F(ChatBuyerFetchTest, RecognisesTheThreeInputFormsAndPassesOthersThrough) {
  struct Case {
    bfs::path input, conversations, final;
  } cases[] = {
      {buyer_ / "conversations.json", buyer_ / "conversations.json", buyer_ / "messages.json"},
      {buyer_ / ".runtime" / "conversations.json", buyer_ / ".runtime" / "conversations.json",
       buyer_ / ".runtime" / "messages.json"},
      {buyer_ / "conversations.compact.md", buyer_ / ".runtime" / "conversations.json",
       buyer_ / ".runtime" / "messages.json"},
  };
  for (const Case& c : cases) {
    auto paths = resolveBuyerFetchPaths("  " + c.input.string() + " ");
    ASSERT_TRUE(paths) << c.input << ": " << paths.error().Text();
    EXPECT_TRUE(paths->IsBuyerSnapshot);
    EXPECT_EQ(paths->BuyerDir, buyer_.string());
    EXPECT_EQ(paths->ConversationsFile, c.conversations.string());
    EXPECT_EQ(paths->FinalMessagesFile, c.final.string());
    EXPECT_EQ(paths->StagingOutputDir, (run_ / ".runtime" / "fetch-messages" / "900_ann").string());
    EXPECT_EQ(paths->FilterID, "abcd1234");
  }
  // No buyers/<buyer> shape or another file name: an ordinary input, not
  // even read.
  for (const bfs::path& other : {run_ / "filters" / "conversations.json", buyer_ / "messages.json",
                                 root_ / "conversations.json", bfs::path("")}) {
    auto paths = resolveBuyerFetchPaths(other.string());
    ASSERT_TRUE(paths) << other;
    EXPECT_FALSE(paths->IsBuyerSnapshot) << other;
    EXPECT_TRUE(paths->BuyerDir.empty() && paths->FinalMessagesFile.empty());
  }
}

TEST_F(ChatBuyerFetchTest, RefusesSnapshotsWhosePathAndContentDisagree) {
  struct Case {
    const char* name;
    BJ doc;
    std::string subreason;
    std::string message;
  } cases[] = {
      {"no filter id", [] { BJ d = bmftConversations("", {"900"}); d["meta"].erase("filter_id"); return d; }(),
       "buyer_message_filter_id_mismatch",
       "buyer conversations.json filter scope \"\" does not match path filter ID \"abcd1234\""},
      {"other filter id", bmftConversations("ABCD1234", {"900"}), "buyer_message_filter_id_mismatch", ""},
      {"empty", bmftConversations("abcd1234", {}), "buyer_message_conversations_empty", ""},
      {"contact missing", bmftConversations("abcd1234", {"900", ""}), "buyer_message_contact_id_missing", ""},
      {"two buyers", bmftConversations("abcd1234", {"900", "901"}), "buyer_message_multiple_contacts", ""},
      {"meta contact", [] { BJ d = bmftConversations("abcd1234", {"900"}); d["meta"]["contactZelId"] = "901"; return d; }(),
       "buyer_message_contact_id_mismatch", ""},
  };
  for (const Case& c : cases) {
    chattest::WriteTestJSON(buyer_ / "conversations.json", c.doc);
    auto paths = resolveBuyerFetchPaths((buyer_ / "conversations.json").string());
    ASSERT_FALSE(paths) << c.name;
    EXPECT_EQ(SubreasonOf(paths.error()), c.subreason) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(paths.error().Find()->Message, c.message) << c.name;
    }
    EXPECT_EQ(paths.error().Find()->Reason, "invalid_parameter_value");
  }
  // The filter id in sessionId counts as well; a meta without contactZelId is fine.
  BJ alt = bmftConversations("", {"900"});
  alt["meta"] = {{"filter_id", "  "}, {"sessionId", " abcd1234 "}};
  chattest::WriteTestJSON(buyer_ / "conversations.json", alt);
  EXPECT_TRUE(resolveBuyerFetchPaths((buyer_ / "conversations.json").string()));

  const bfs::path shortRun = root_ / "sessions" / "abcd123" / "buyers" / "b";
  chattest::WriteTestJSON(shortRun / "conversations.json", bmftConversations("abcd123", {"900"}));
  auto bad = resolveBuyerFetchPaths((shortRun / "conversations.json").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(SubreasonOf(bad.error()), "buyer_message_path_invalid");
  EXPECT_EQ(bad.error().Find()->Message,
            "buyer conversations.json must be under sessions/<8-character-filter-id>/buyers/<buyer>");

  auto missing = resolveBuyerFetchPaths((run_ / "buyers" / "nobody" / "conversations.json").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(SubreasonOf(missing.error()), "buyer_message_path_invalid");
}

TEST_F(ChatBuyerFetchTest, RefusesSymbolicLinksAtFolderRuntimeAndFile) {
  const bfs::path real = root_ / "elsewhere";
  bfs::create_directories(real / ".runtime");
  chattest::WriteTestJSON(real / "conversations.json", bmftConversations("abcd1234", {"900"}));
  chattest::WriteTestJSON(real / ".runtime" / "conversations.json", bmftConversations("abcd1234", {"900"}));
  // Folder link.
  bfs::create_directory_symlink(real, run_ / "buyers" / "linked");
  // .runtime link and file link inside another buyer folder.
  const bfs::path other = run_ / "buyers" / "901_bob";
  bfs::create_directories(other);
  bfs::create_directory_symlink(real / ".runtime", other / ".runtime");
  bfs::create_symlink(real / "conversations.json", other / "conversations.json");
  for (const bfs::path& p : {run_ / "buyers" / "linked" / "conversations.json", other / ".runtime" / "conversations.json",
                             other / "conversations.json", other / "conversations.compact.md"}) {
    auto paths = resolveBuyerFetchPaths(p.string());
    ASSERT_FALSE(paths) << p;
    EXPECT_EQ(SubreasonOf(paths.error()), "buyer_message_path_symlink") << p;
  }
}

TEST_F(ChatBuyerFetchTest, AdaptsDirectRunsAndRefusesAnExplicitOutputDir) {
  FetchMessagesOptions o;
  o.InputFile = (buyer_ / "conversations.json").string();
  o.MaxParallel = 3;
  auto adapted = prepareBuyerFetchMessagesOptions(o);
  ASSERT_TRUE(adapted) << adapted.error().Text();
  EXPECT_EQ(adapted->InputFile, (buyer_ / "conversations.json").string());
  EXPECT_EQ(adapted->OutputDir, (run_ / ".runtime" / "fetch-messages" / "900_ann").string());
  EXPECT_EQ(adapted->ConversationOut, (buyer_ / "messages.json").string());
  EXPECT_EQ(adapted->BuyerFilterID, "abcd1234");
  EXPECT_EQ(adapted->MaxParallel, 3);

  o.OutputDirChanged = true;
  o.OutputDir = adapted->OutputDir;  // even the working directory itself
  auto refused = prepareBuyerFetchMessagesOptions(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(SubreasonOf(refused.error()), "buyer_message_output_dir_invalid");

  FetchMessagesOptions plain;
  plain.InputFile = (root_ / "conversations_team.json").string();
  plain.OutputDir = "out";
  plain.OutputDirChanged = true;
  auto same = prepareBuyerFetchMessagesOptions(plain);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->OutputDir, "out");
  EXPECT_TRUE(same->ConversationOut.empty() && same->BuyerFilterID.empty());
}

TEST_F(ChatBuyerFetchTest, ResumedRunsKeepTheManifestTargetOrAreRefused) {
  const bfs::path staging = run_ / ".runtime" / "fetch-messages" / "900_ann";
  const bfs::path manifest = staging / "manifest.json";
  const auto resume = [&](const BJ& m) {
    chattest::WriteTestJSON(manifest, m);
    FetchMessagesOptions o;
    o.ResumeManifest = manifest.string();
    o.OutputDir = "explicit";
    o.OutputDirChanged = true;
    return prepareBuyerFetchMessagesOptions(o);
  };
  const std::string source = (buyer_ / "conversations.json").string();
  const std::string final = (buyer_ / "messages.json").string();

  auto ok = resume({{"buyerSnapshot", "TRUE"}, {"sourceConversationFile", source}, {"finalOutputFile", final}});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->OutputDir, staging.string());
  EXPECT_FALSE(ok->OutputDirChanged);
  EXPECT_EQ(ok->ConversationOut, final);
  EXPECT_EQ(ok->BuyerFilterID, "abcd1234");
  EXPECT_TRUE(ok->InputFile.empty());

  auto moved = resume({{"buyerSnapshot", true},
                       {"sourceConversationFile", source},
                       {"finalOutputFile", (run_ / "stolen.json").string()}});
  ASSERT_FALSE(moved);
  EXPECT_EQ(SubreasonOf(moved.error()), "buyer_message_manifest_invalid");

  auto ordinary = resume({{"buyerSnapshot", false}, {"finalOutputFile", final}});
  ASSERT_TRUE(ordinary);
  EXPECT_EQ(ordinary->OutputDir, "explicit");
  EXPECT_TRUE(ordinary->ConversationOut.empty());
}

TEST_F(ChatBuyerFetchTest, GuardedWriteOnlyLandsBesideTheBuyerConversations) {
  const BJ doc = {{"meta", {{"buyerSnapshot", true}}}, {"conversations", BJ::array()}};
  const std::string input = (buyer_ / "conversations.json").string();
  for (const bfs::path& wrong : {run_ / "messages.json", buyer_ / ".runtime" / "messages.json", buyer_ / "other.json"}) {
    auto w = writeBuyerMessageJSONAtomic(input, wrong.string(), doc);
    ASSERT_FALSE(w) << wrong;
    EXPECT_EQ(SubreasonOf(w.error()), "buyer_message_output_path_invalid");
    EXPECT_FALSE(bfs::exists(wrong));
  }
  auto notBuyer = writeBuyerMessageJSONAtomic((root_ / "x.json").string(), (root_ / "messages.json").string(), doc);
  ASSERT_FALSE(notBuyer);
  EXPECT_EQ(SubreasonOf(notBuyer.error()), "buyer_message_output_path_invalid");

  ASSERT_TRUE(writeBuyerMessageJSONAtomic(input, (buyer_ / "messages.json").string(), doc));
  auto back = readJSONFile((buyer_ / "messages.json").string());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("meta"), doc.at("meta"));
  EXPECT_EQ(back->at("conversations"), doc.at("conversations"));
}

TEST_F(ChatBuyerFetchTest, ManifestAnnotationAndReadBack) {
  const bfs::path manifest = root_ / "m.json";
  const BJ original = {{"sourceConversationFile", "s.json"}, {"totalParts", 2}};
  chattest::WriteTestJSON(manifest, original);
  FetchMessagesOptions o;
  o.BuyerFilterID = "abcd1234";
  ASSERT_TRUE(annotateBuyerFetchManifest(manifest.string(), o));  // no ConversationOut: untouched
  EXPECT_EQ(*readJSONFile(manifest.string()), original);

  o.ConversationOut = (buyer_ / "messages.json").string();
  ASSERT_TRUE(annotateBuyerFetchManifest(manifest.string(), o));
  const BJ annotated = *readJSONFile(manifest.string());
  EXPECT_EQ(annotated["buyerSnapshot"], true);
  EXPECT_EQ(annotated["filter_id"], "abcd1234");
  EXPECT_EQ(annotated["finalOutputFile"], o.ConversationOut);
  EXPECT_EQ(annotated["totalParts"], 2);
  EXPECT_EQ(buyerMessageOutputFromManifest(annotated), o.ConversationOut);
  BJ meta = {{"scope", "s"}};
  buyerMessageMeta(annotated, meta);
  EXPECT_EQ(meta, (BJ{{"scope", "s"}, {"buyerSnapshot", true}, {"filter_id", "abcd1234"}}));

  for (const BJ& flag : {BJ("yes"), BJ(1), BJ(false), BJ(nullptr)}) {
    BJ other = annotated;
    other["buyerSnapshot"] = flag;
    EXPECT_EQ(buyerMessageOutputFromManifest(other), "") << flag.dump();
    BJ untouched = {{"scope", "s"}};
    buyerMessageMeta(other, untouched);
    EXPECT_EQ(untouched, (BJ{{"scope", "s"}}));
  }
  EXPECT_FALSE(annotateBuyerFetchManifest((root_ / "missing.json").string(), o));
}

}  // namespace
}  // namespace sellbox::app::chatanalysis::buyer_message_fetch_test
