#include "app/chatanalysis/filters/filter_inheritance.hpp"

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

namespace sellbox::app::chatanalysis::filter_inheritance_test {
namespace {

using errors::ReasonOf;
using errors::SubreasonOf;

using FIJ = jsonstrict::Value;
namespace fifs = std::filesystem;


TEST(ChatFilterIDFromFiltersDir, NeedsSessionsIdFilters) {
  struct Case {
    const char* dir;
    std::optional<std::string> id;
  } cases[] = {
      {"/w/sessions/abcd1234/filters", "abcd1234"}, {"/w/Sessions/AbCd1234/FILTERS/", "AbCd1234"},
      {"sessions/abcd1234/x/../filters", "abcd1234"}, {"/w/sessions/abcd123/filters", std::nullopt},
      {"/w/sessions/abcd1234", std::nullopt},         {"/w/runs/abcd1234/filters", std::nullopt},
      {"abcd1234/filters", std::nullopt},             {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(filterIDFromFiltersDir(c.dir), c.id) << c.dir;
}

class ChatFilterInheritanceTest : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"chat_filter_inherit"};

 protected:
  void SetUp() override {
    root_ = tempDir_.path();
    source_ = root_ / "sessions" / "abcd1234" / "filters" / "conversations_convfilter_country.json";
    target_ = root_ / "sessions" / "wxyz9876" / "filters";
    chattest::WriteTestJSON(source_, sourceDoc());
  }

  static FIJ sourceDoc() {
    return {{"meta", {{"filter_id", "abcd1234"}, {"scope", "abcd1234"}, {"startDate", "2026-01-01"},
                      {"endDate", "2026-01-05"}, {"filterKey", "country"}, {"extra", 7}}},
            {"conversations", {{{"conversationId", "c2"}, {"n", 1}}, {{"conversationId", "c1"}}}},
            {"failures", nullptr}};
  }
  FetchMessagesOptions options(const fifs::path& input, const fifs::path& out, bool changed = true) const {
    FetchMessagesOptions o;
    o.InputFile = input.string();
    o.OutputDir = out.string();
    o.OutputDirChanged = changed;
    o.ChunkSize = 7;
    return o;
  }
  fifs::path inherited() const { return target_ / "conversations_convfilter_inherited.json"; }

  fifs::path root_, source_, target_;
};

TEST_F(ChatFilterInheritanceTest, LeavesUnrecognisedRunsUnchanged) {
  const fifs::path filters = source_.parent_path();
  chattest::WriteTestJSON(filters / "conversations_convfilter_.json", sourceDoc());
  chattest::WriteTestJSON(filters / "Conversations_convfilter_country.json", sourceDoc());
  chattest::WriteTestJSON(root_ / "elsewhere" / "conversations_convfilter_country.json", sourceDoc());
  const fifs::path sameIdOtherCase = root_ / "sessions" / "ABCD1234" / "filters";
  struct Case {
    const char* name;
    FetchMessagesOptions o;
  } cases[] = {
      {"no --output-dir", options(source_, target_, false)},
      {"empty core", options(filters / "conversations_convfilter_.json", target_)},
      {"letter case of the prefix", options(filters / "Conversations_convfilter_country.json", target_)},
      {"not below sessions/<id>/filters", options(root_ / "elsewhere" / "conversations_convfilter_country.json", target_)},
      {"same filter id", options(source_, sameIdOtherCase)},
      {"ordinary input, any output dir", options(root_ / "elsewhere" / "conversations_convfilter_country.json",
                                                 root_ / "sessions" / "wxyz9876")},
  };
  for (const Case& c : cases) {
    auto got = prepareFilterFetchMessagesOptions(c.o);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->InputFile, c.o.InputFile) << c.name;
    EXPECT_EQ(got->OutputDir, c.o.OutputDir) << c.name;
  }
  EXPECT_FALSE(fifs::exists(target_));
  EXPECT_FALSE(fifs::exists(sameIdOtherCase));
}

TEST_F(ChatFilterInheritanceTest, RefusesAnOutputDirThatIsNoFiltersDirBeforeReadingTheSource) {
  fifs::remove(source_);  // not read: the output check comes first
  for (const fifs::path& out : {root_ / "sessions" / "wxyz9876", root_ / "other" / "wxyz9876" / "filters"}) {
    auto got = prepareFilterFetchMessagesOptions(options(source_, out));
    ASSERT_FALSE(got) << out;
    EXPECT_EQ(SubreasonOf(got.error()), "message_filter_inheritance_output_invalid");
    EXPECT_EQ(ReasonOf(got.error()), "invalid_parameter_value");
    EXPECT_FALSE(fifs::exists(out));
  }
}

TEST_F(ChatFilterInheritanceTest, CopiesOnceRelabelledAndReusesItForTheSameSource) {
  auto got = prepareFilterFetchMessagesOptions(options(source_, target_.string() + "/"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->InputFile, inherited().string());
  EXPECT_EQ(got->OutputDir, target_.string());
  EXPECT_EQ(got->ChunkSize, 7);

  const FIJ doc = *readJSONFile(inherited().string());
  const FIJ& meta = doc["meta"];
  EXPECT_EQ(meta["filter_id"], "wxyz9876");
  EXPECT_EQ(meta["scope"], "wxyz9876");
  EXPECT_EQ(meta["sourceScope"], "abcd1234");
  EXPECT_EQ(meta["sourceConversationFile"], source_.string());
  EXPECT_EQ(meta["startDate"], "2026-01-01");
  EXPECT_EQ(meta["endDate"], "2026-01-05");
  EXPECT_EQ(meta["filterKey"], "inherited");
  EXPECT_EQ(meta["inheritedConversationScope"], true);
  EXPECT_EQ(meta["totalConversations"].dump(), "2");
  EXPECT_EQ(meta["extra"].dump(), "7");
  EXPECT_EQ(doc["count"].dump(), "2");
  EXPECT_EQ(doc["conversations"], sourceDoc()["conversations"]);
  ASSERT_TRUE(doc.contains("failures"));
  EXPECT_TRUE(doc["failures"].is_null());
  EXPECT_TRUE(fifs::exists(target_ / "conversations_convfilter_inherited.compact.md"));

  // The source changes later: the first copy stays and is reused.
  FIJ changed = sourceDoc();
  changed["conversations"].push_back({{"conversationId", "c9"}});
  chattest::WriteTestJSON(source_, changed);
  ASSERT_TRUE(prepareFilterFetchMessagesOptions(options(source_, target_)));
  EXPECT_EQ((*readJSONFile(inherited().string()))["count"].dump(), "2");

  // Another source into the same target id is refused.
  const fifs::path second = source_.parent_path() / "conversations_convfilter_unread.json";
  chattest::WriteTestJSON(second, sourceDoc());
  auto conflict = prepareFilterFetchMessagesOptions(options(second, target_));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(SubreasonOf(conflict.error()), "message_filter_inheritance_target_conflict");
  EXPECT_EQ(conflict.error().Find()->Message,
            inherited().string() + ": new filter ID already contains a different inherited conversation result");
}

TEST_F(ChatFilterInheritanceTest, RefusesBadSourcesAndUnsafeTargets) {
  const auto with = [](auto edit) {
    FIJ d = sourceDoc();
    edit(d);
    return d;
  };
  struct Case {
    const char* name;
    FIJ doc;
    std::string subreason;
    std::string message;
  } cases[] = {
      {"other filter_id", with([](FIJ& d) { d["meta"]["filter_id"] = "zzzz0000"; }),
       "message_filter_inheritance_source_mismatch",
       "source conversation filter metadata \"zzzz0000\" does not match path filter ID \"abcd1234\""},
      {"scope without filter_id", with([](FIJ& d) { d["meta"].erase("filter_id"); d["meta"]["scope"] = "other"; }),
       "message_filter_inheritance_source_mismatch", ""},
      {"no conversations", with([](FIJ& d) { d["conversations"] = FIJ::array(); }), "", "conversation data is empty"},
  };
  for (const Case& c : cases) {
    chattest::WriteTestJSON(source_, c.doc);
    auto got = prepareFilterFetchMessagesOptions(options(source_, target_));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(ReasonOf(got.error()), "invalid_input") << c.name;
    EXPECT_EQ(SubreasonOf(got.error()), c.subreason) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Find()->Message, c.message) << c.name;
    }
    EXPECT_FALSE(fifs::exists(inherited())) << c.name;
  }

  chattest::WriteTestJSON(source_, sourceDoc());
  fifs::create_directories(inherited());
  auto dir = prepareFilterFetchMessagesOptions(options(source_, target_));
  ASSERT_FALSE(dir);
  EXPECT_EQ(SubreasonOf(dir.error()), "message_filter_inheritance_target_unsafe");
  fifs::remove(inherited());
  // A link to a valid copy of this very source is refused all the same.
  ASSERT_TRUE(prepareFilterFetchMessagesOptions(options(source_, target_)));
  fifs::rename(inherited(), target_ / "real.json");
  fifs::create_symlink(target_ / "real.json", inherited());
  auto link = prepareFilterFetchMessagesOptions(options(source_, target_));
  ASSERT_FALSE(link);
  EXPECT_EQ(SubreasonOf(link.error()), "message_filter_inheritance_target_unsafe");
}

}  // namespace
}  // namespace sellbox::app::chatanalysis::filter_inheritance_test
