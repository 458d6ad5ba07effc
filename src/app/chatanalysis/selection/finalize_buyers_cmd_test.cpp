#include "app/chatanalysis/selection/finalize_buyers_cmd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "errors/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "jsonstrict/test_support.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using errors::ReasonOf;
using errors::SubreasonOf;
using jsonstrict::testing::MustDecode;

namespace ffbfs = std::filesystem;

struct FfbTestDir {
  strutil::ScopedTempDir tempDir_{"ffb_test"};
  ffbfs::path root;
  ffbfs::path filters;
  FfbTestDir() {
    root = tempDir_.path();
    filters = root / "any-name" / "abcd1234" / "filters";
    ffbfs::create_directories(filters);
  }
  std::string write(const ffbfs::path& p, std::string_view text) const {
    strutil::WriteTestFile(p, text);
    return p.string();
  }
  std::string filter(std::string_view name, std::string_view text) const { return write(filters / name, text); }
};

constexpr std::string_view kFfbTwoBuyers =
    R"({"meta":{"filter_id":"abcd1234"},"conversations":[{"conversationId":"c1","contactZelId":"1","contactName":"A"},
        {"conversationId":"c2","contactZelId":"2","contactName":"B"}]})";

TEST(FinalizeFilterBuyers, RefusesBadInputsBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const FfbTestDir&)> args;  // conversation, message, filter id
    const char* reason;
    const char* subreason;
    const char* messagePart;
  };
  const std::vector<Case> cases = {
      {"blank conversation file", [](const FfbTestDir&) { return std::vector<std::string>{"  ", "", ""}; },
       "missing_required_parameter", "", "--conversation-file is required"},
      {"seven-character run dir",
       [](const FfbTestDir& d) {
         return std::vector<std::string>{d.write(d.root / "abcd123/filters/conversations.json", "{}"), "", ""};
       },
       "invalid_parameter_value", "filter_path_invalid", "sessions/<8-character-filter-id>/filters"},
      {"file in the run dir",
       [](const FfbTestDir& d) {
         return std::vector<std::string>{d.write(d.filters.parent_path() / "conversations.json", "{}"), "", ""};
       },
       "invalid_parameter_value", "filter_path_invalid", ""},
      {"unknown name", [](const FfbTestDir& d) { return std::vector<std::string>{d.filter("convs.json", "{}"), "", ""}; },
       "invalid_parameter_value", "final_filter_conversation_name_invalid", ""},
      {"message filter without messages (not read)",
       [](const FfbTestDir& d) { return std::vector<std::string>{(d.filters / "conversations_msgfilter_x.json").string(), "", ""}; },
       "missing_required_parameter", "message_filtered_snapshot_requires_message_file", ""},
      {"legacy message filter without messages",
       [](const FfbTestDir& d) { return std::vector<std::string>{(d.filters / "conversations_msg_a.json").string(), "", ""}; },
       "missing_required_parameter", "message_filtered_snapshot_requires_message_file", ""},
      {"filter id differs in case",
       [](const FfbTestDir& d) {
         return std::vector<std::string>{d.filter("conversations_convfilter_x.json", kFfbTwoBuyers), "", "ABCD1234"};
       },
       "invalid_parameter_value", "filter_id_mismatch", R"("ABCD1234" does not match filter directory "abcd1234")"},
      {"unreadable conversation file",
       [](const FfbTestDir& d) { return std::vector<std::string>{(d.filters / "conversations_convfilter_x.json").string(), "", ""}; },
       "invalid_parameter_value", "final_filter_conversation_read_failed", "could not be read"},
      {"scope names another filter",
       [](const FfbTestDir& d) {
         return std::vector<std::string>{
             d.filter("conversations_convfilter_x.json", R"({"meta":{"filter_id":" ","scope":"zzzz9999"}})"), "", ""};
       },
       "invalid_parameter_value", "filter_metadata_mismatch",
       R"(conversation file filter ID "zzzz9999" does not match directory filter ID "abcd1234")"},
      {"message file of the other kind",
       [](const FfbTestDir& d) {
         return std::vector<std::string>{d.filter("conversations_msgfilter_x.json", kFfbTwoBuyers),
                                         d.filter("messages_convfilter_x.json", "{}"), ""};
       },
       "invalid_parameter_value", "filter_message_path_mismatch", "matching messages_msgfilter_x.json beside"},
      {"message file in another directory",
       [](const FfbTestDir& d) {
         return std::vector<std::string>{d.filter("conversations_msgfilter_x.json", kFfbTwoBuyers),
                                         d.write(d.root / "messages_msgfilter_x.json", "{}"), ""};
       },
       "invalid_parameter_value", "filter_message_path_mismatch", "messages_msgfilter_x.json"},
      {"message file missing",
       [](const FfbTestDir& d) {
         return std::vector<std::string>{d.filter("conversations_msgfilter_x.json", kFfbTwoBuyers),
                                         (d.filters / "messages_msgfilter_x.json").string(), ""};
       },
       "missing_required_file", "filter_message_read_failed", ""},
      {"message meta names another filter",
       [](const FfbTestDir& d) {
         return std::vector<std::string>{d.filter("conversations_msgfilter_x.json", kFfbTwoBuyers),
                                         d.filter("messages_msgfilter_x.json", R"({"meta":{"sessionId":"other123"}})"),
                                         ""};
       },
       "invalid_parameter_value", "filter_metadata_mismatch", "message file filter ID"},
      {"conversation without id",
       [](const FfbTestDir& d) {
         return std::vector<std::string>{
             d.filter("conversations_convfilter_x.json", R"({"conversations":[{"conversationId":" "}]})"), "", ""};
       },
       "invalid_content", "final_filter_conversation_id_missing", ""},
      {"legacy: base missing",
       [](const FfbTestDir& d) {
         return std::vector<std::string>{d.filter("conversations_msg_a.json", kFfbTwoBuyers),
                                         d.filter("messages.json", "{}"), ""};
       },
       "missing_required_file", "base_filter_conversation_read_failed", ""},
      {"legacy: not in base",
       [](const FfbTestDir& d) {
         d.filter("conversations.json", R"({"conversations":[{"conversationId":"c1"}]})");
         return std::vector<std::string>{d.filter("conversations_msg_a.json", kFfbTwoBuyers),
                                         d.filter("messages.json", "{}"), ""};
       },
       "invalid_content", "message_filter_conversation_not_in_base", R"("c2")"},
      {"legacy: no id",
       [](const FfbTestDir& d) {
         d.filter("conversations.json", R"({"conversations":[{"conversationId":"c1"}]})");
         return std::vector<std::string>{d.filter("conversations_msg_a.json", R"({"conversations":[{}]})"),
                                         d.filter("messages.json", "{}"), ""};
       },
       "invalid_content", "message_filter_conversation_not_in_base", R"(conversationId "" is not)"},
      {"legacy: duplicated",
       [](const FfbTestDir& d) {
         d.filter("conversations.json", R"({"conversations":[{"conversationId":"c1"}]})");
         return std::vector<std::string>{
             d.filter("conversations_msg_a.json", R"({"conversations":[{"conversationId":"c1"},{"conversationId":"c1"}]})"),
             d.filter("messages.json", "{}"), ""};
       },
       "invalid_content", "message_filter_conversation_duplicated", ""},
  };
  for (const Case& c : cases) {
    FfbTestDir d;
    const std::vector<std::string> a = c.args(d);
    auto r = finalizeFilterBuyers(a[0], a[1], "", "", a[2]);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(ReasonOf(r.error()), c.reason) << c.name << ": " << r.error().Text();
    EXPECT_EQ(SubreasonOf(r.error()), c.subreason) << c.name;
    EXPECT_NE(r.error().Text().find(c.messagePart), std::string::npos) << c.name << ": " << r.error().Text();
    EXPECT_FALSE(ffbfs::exists(d.filters.parent_path() / "buyers")) << c.name;
  }
}

TEST(FinalizeFilterBuyers, ConversationOnlyPayloadHasEmptyMessageLists) {
  FfbTestDir d;
  const std::string file = d.filter("conversations_convfilter_x.json", kFfbTwoBuyers);
  auto r = finalizeFilterBuyers(file, " ", "", "", "");
  ASSERT_TRUE(r) << r.error().Text();
  const jsonstrict::Value& p = *r;
  const std::string run = d.filters.parent_path().string();
  EXPECT_EQ(p["status"], "completed");
  EXPECT_EQ(p["filter_id"], "abcd1234");
  EXPECT_EQ(p["includesMessages"], false);
  EXPECT_EQ(p["message_file"], "");
  EXPECT_EQ(p["source_file"], file);
  EXPECT_EQ(p["buyer_dir"], run + "/buyers");
  EXPECT_EQ(p["buyerCount"], 2);
  EXPECT_EQ(p["buyers"], MustDecode(R"(["1_a","2_b"])"));
  EXPECT_EQ(p["conversation_files"][1], run + "/buyers/2_b/.runtime/conversations.json");
  EXPECT_TRUE(p["message_files"].is_array() && p["message_files"].empty());
  EXPECT_TRUE(p["message_compact_files"].is_array() && p["message_compact_files"].empty());
  EXPECT_FALSE(p.contains("readyManifestFile"));
}

TEST(FinalizeFilterBuyers, LegacyMessageFilterUsesBaseRecordsInItsOwnOrder) {
  FfbTestDir d;
  d.filter("conversations.json", R"({"meta":{"scope":"abcd1234"},"conversations":[
      {"conversationId":"c1","contactZelId":"1","contactName":"A","note":"base","selfZelId":"x"},
      {"conversationId":"c2","contactZelId":"1","contactName":"A","note":"base"}]})");
  const std::string conv = d.filter("conversations_msg_price.json",
                                    R"({"conversations":[{"conversationId":" c2 "},{"conversationId":"c1"}]})");
  const std::string msgs = d.filter("messages.json", R"({"conversations":[{"conversationId":"c1","messages":[{}]}]})");
  auto r = finalizeFilterBuyers(conv, msgs, "", "", "abcd1234");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["includesMessages"], true);
  EXPECT_EQ((*r)["message_file"], msgs);
  ASSERT_EQ((*r)["buyers"], MustDecode(R"(["1_a"])"));
  std::ifstream in((*r)["conversation_files"][0].get<std::string>());
  const jsonstrict::Value doc = MustDecode(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_EQ(doc["conversations"].size(), 2u);
  EXPECT_EQ(doc["conversations"][0]["conversationId"], "c2");
  EXPECT_EQ(doc["conversations"][1]["note"], "base");
  EXPECT_FALSE(doc["conversations"][1].contains("selfZelId")) << "base records are normalised";
}

TEST(FinalizeFilterBuyers, FilterMetaCheck) {
  const struct {
    const char* doc;
    bool ok;
  } cases[] = {
      {R"({})", true},
      {R"({"meta":"not an object"})", true},
      {R"({"meta":{"other":"x"}})", true},
      {R"({"meta":{"filterId":" abcd1234 "}})", true},
      {R"({"meta":{"filter_id":"abcd1234","scope":"zzzz9999"}})", true},
      {R"({"meta":{"filter_id":"","scope":"zzzz9999"}})", false},
      {R"({"meta":{"session_id":"ABCD1234"}})", false},
  };
  for (const auto& c : cases) {
    auto r = validateFilterMeta(MustDecode(c.doc), "abcd1234", "message");
    EXPECT_EQ(r.has_value(), c.ok) << c.doc;
  }
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
