#include "app/chatanalysis/filters/filter_conversations_cmd.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "app/chatanalysis/filters/filter_id_cmd.hpp"
#include "app/chatanalysis/shared/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace fs = std::filesystem;

struct FcTestRun : chattest::CommandRun {
  std::string Message() const { return err && err.Self() ? err.Self()->Message : err.Text(); }
  std::string Subreason() const { return err && err.Self() ? err.Self()->Subreason : ""; }
};

FcTestRun fcTestExecute(std::unique_ptr<cobracmd::Command> cmd, std::vector<std::string> args,
                        const std::string& stdinText = "") {
  return {chattest::RunCommand(std::move(cmd), std::move(args), {.stdinText = stdinText})};
}

class FilterConversationsCommand : public strutil::TempDirTest<std::filesystem::path> {
 protected:
  void SetUp() override {
    input_ = write("conversations_all.json", R"({"meta": {"startDate": "2026-01-01", "endDate": "2026-01-07"},
      "conversations": [
        {"conversationId": "c1", "country": "US", "unreadMessageCount": 2, "tags": ["vip"], "selfZelId": "s",
         "sellerZelId": 55, "latestMessage": {"content": "hi"}},
        {"conversationId": "c2", "country": "DE", "unreadMessageCount": 0, "tags": ["hot"]}]})");
    sessions_ = (dir_ / "sessions").string();
  }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    strutil::WriteTestFile(p, text);
    return p.string();
  }
  FcTestRun run(std::vector<std::string> args, const std::string& stdinText = "") {
    return fcTestExecute(newChatAnalysisFilterConversationsCommand(), std::move(args), stdinText);
  }
  std::vector<std::string> base(std::vector<std::string> more) {
    std::vector<std::string> args = {"--input-file", input_, "--output-dir", sessions_, "--filter-id", "ab12CD34"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  static std::vector<std::string> ids(const nlohmann::json& data) {
    std::vector<std::string> out;
    for (const auto& c : data["conversations"]) out.push_back(c["conversationId"]);
    return out;
  }

  std::string input_;
  std::string sessions_;
};

TEST_F(FilterConversationsCommand, WritesTheFilterResultAndCompactFile) {
  FcTestRun r = run(base({"--country", "us", "--unread", "--filter-id", " ab12CD34 "}));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(ids(r.data), std::vector<std::string>{"c1"});
  const std::string out = sessions_ + "/ab12CD34/filters/conversations_convfilter_unread__country.json";
  EXPECT_EQ(r.data["output_file"], out);
  EXPECT_TRUE(fs::exists(sessions_ + "/ab12CD34/filters/conversations_convfilter_unread__country.compact.md"));
  EXPECT_EQ(r.data["compact_file"], sessions_ + "/ab12CD34/filters/conversations_convfilter_unread__country.compact.md");
  const nlohmann::json stored = nlohmann::json::parse(std::ifstream(out));
  EXPECT_FALSE(stored.contains("output_file"));
  const nlohmann::json& meta = stored["meta"];
  EXPECT_EQ(meta["filter_id"], "ab12CD34");
  EXPECT_EQ(meta["scope"], "ab12CD34");
  EXPECT_EQ(meta["sourceScope"], "all");
  EXPECT_EQ(meta["filterKey"], "unread__country");
  EXPECT_EQ(meta["filterDescription"], "unread messages only; country us");
  EXPECT_EQ(meta["totalConversations"], 1);
  EXPECT_EQ(meta["sourceConversationFile"], input_);
  const nlohmann::json& kept = stored["conversations"][0];
  EXPECT_FALSE(kept.contains("selfZelId"));
  EXPECT_FALSE(kept.contains("latestMessage"));
  EXPECT_EQ(kept["sellerZelId"], "55");

  // Nothing kept still writes a result.
  FcTestRun none = run(base({"--country", "FR", "--filter-id", "zz12cd34", "--filter-description", " mine "}));
  ASSERT_FALSE(none.err) << none.err.Text();
  EXPECT_EQ(none.data["count"], 0);
  EXPECT_EQ(none.data["meta"]["filterDescription"], "mine");
  EXPECT_TRUE(fs::exists(sessions_ + "/zz12cd34/filters/conversations_convfilter_country.json"));
}

TEST_F(FilterConversationsCommand, RerunWithOtherValuesIsRefused) {
  ASSERT_FALSE(run(base({"--country", "US"})).err);
  const std::string out = sessions_ + "/ab12CD34/filters/conversations_convfilter_country.json";
  // The same conditions may run again; other values would leave messages of
  // the earlier result paired with new conversations.
  EXPECT_FALSE(run(base({"--country", " US "})).err);
  FcTestRun r = run(base({"--country", "DE"}));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.Message(), out + ": existing result uses different conversation filter conditions");
  EXPECT_EQ(r.Subreason(), "conversation_filter_output_config_mismatch");
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(out))["conversations"][0]["country"], "US");
  // Another predicate set writes beside it.
  EXPECT_FALSE(run(base({"--unread"})).err);
}

TEST_F(FilterConversationsCommand, BlankOutputDirWritesBesideAnInputInItsFiltersDir) {
  const fs::path filters = dir_ / "sessions" / "ab12cd34" / "filters";
  fs::create_directories(filters);
  fs::copy_file(input_, filters / "conversations_all.json");
  FcTestRun r = run({"--input-file", (filters / "conversations_all.json").string(), "--output-dir", "", "--filter-id",
                     "ab12cd34"});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.data["output_file"], (filters / "conversations_convfilter_all.json").string());
}

TEST_F(FilterConversationsCommand, InputWithoutSourceOrDatesIsOnlyPrinted) {
  const std::string noDates = write("plain.json", R"({"conversations": [{"conversationId": "c9"}]})");
  FcTestRun r = run({"--input-file", noDates, "--output-dir", sessions_, "--filter-id", "ab12cd34"});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.data.contains("meta"));
  EXPECT_FALSE(r.data.contains("output_file"));
  const std::string text = strutil::ReadTestFile(input_);
  FcTestRun piped = run({"--output-dir", sessions_, "--filter-id", "ab12cd34"}, text);
  ASSERT_FALSE(piped.err) << piped.err.Text();
  EXPECT_FALSE(piped.data.contains("meta"));
  EXPECT_EQ(piped.data["count"], 2);
  EXPECT_FALSE(fs::exists(sessions_));
  const std::string target = (dir_ / "out.json").string();
  FcTestRun explicitOut = run({"--output-file", target, "--filter-id", "ab12cd34"}, text);
  ASSERT_FALSE(explicitOut.err) << explicitOut.err.Text();
  EXPECT_FALSE(nlohmann::json::parse(std::ifstream(target)).contains("meta"));
}

TEST_F(FilterConversationsCommand, RefusesBadIdsInputsAndPredicates) {
  const std::string empty = write("empty.json", R"({"meta": {"startDate": "a", "endDate": "b"}, "conversations": []})");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {base({"--filter-id", "ab12cd3"}), "--filter-id must contain exactly 8 letters or digits"},
      {base({"--filter-id", "ab12-d34"}), "--filter-id must contain exactly 8 letters or digits"},
      {base({"--ready-token", "sha256:x"}), "--ready-manifest-file is required for direct Ready input"},
      {{"--input-file", empty, "--filter-id", "ab12cd34"}, "conversation data is empty"},
      {base({"--unread=false"}), "--unread=false is not an active filter"},
      {base({"--since-hours", "0"}), "--since-hours must be greater than zero"},
      {base({"--since-hours", "2", "--since-days", "1"}),
       "--since-hours, --since-days, and --since-date are mutually exclusive"},
      {base({"--tag-match", "all"}), "--tag-match requires at least one --tag"},
      {base({"--country", "Total"}), "--country TOTAL is not supported"},
      {base({"--unread", "--has-unread"}), "parameter --unread was provided by multiple flags: --unread, --has-unread"},
  };
  for (const Case& c : cases) {
    FcTestRun r = run(c.args);
    ASSERT_TRUE(r.err) << c.message;
    EXPECT_EQ(r.Message(), c.message);
  }
  EXPECT_FALSE(fs::exists(sessions_));
  // The alias alone sets the value but does not count as --unread.
  FcTestRun alias = run(base({"--has-unread=false"}));
  ASSERT_FALSE(alias.err) << alias.err.Text();
  EXPECT_EQ(alias.data["count"], 2);
}

TEST_F(FilterConversationsCommand, ParameterFilesFollowTheirPrecedence) {
  const std::string params = write("p.json", R"({"country": "US", "tag": ["hot", "vip"], "filter-description": null})");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {base({"--json-file", params, "--country", "DE"}), {"c1"}},
      {base({"--params-file", params, "--country", "DE"}), {"c2"}},
      {base({"--params-file", params}), {"c1"}},
  };
  for (const Case& c : cases) {
    FcTestRun r = run(c.args);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(ids(r.data), c.want);
    fs::remove_all(sessions_);
  }
  const std::string clears = write("clear.json", R"({"tag": [], "since-hours": 1.5e3})");
  FcTestRun cleared = run(base({"--json-file", clears, "--tag", "nothing-has-this"}));
  ASSERT_FALSE(cleared.err) << cleared.err.Text();
  EXPECT_EQ(cleared.data["meta"]["filterDescription"], "active within 1500 hours");
  fs::remove_all(sessions_);

  // --has-unread=false counts as an explicit --unread, so the file's true stays out.
  const std::string unread = write("unread.json", R"({"unread": true})");
  FcTestRun alias = run(base({"--params-file", unread, "--has-unread=false"}));
  ASSERT_FALSE(alias.err) << alias.err.Text();
  EXPECT_EQ(alias.data["count"], 2);
  EXPECT_TRUE(fs::exists(params));
}

TEST_F(FilterConversationsCommand, ParameterFileProblems) {
  struct Case {
    const char* json;
    const char* message;
    const char* subreason;
  } cases[] = {
      {R"({"has-unread": true, "Unread": true, "output-file": "x", "format": "json"})",
       "JSON parameter file contains unsupported filter parameter(s): Unread, format, has-unread, output-file",
       "unknown_params_file_key"},
      {R"({"min-unread-count": 2.0})",
       "invalid JSON filter parameter value: \"min-unread-count\" must be an integer without fraction or exponent",
       "params_file_type_mismatch"},
      {R"({"unread": "true"})", "invalid JSON filter parameter value: \"unread\" must be a boolean",
       "params_file_type_mismatch"},
      {R"({"tag": ["a", 1]})", "invalid JSON filter parameter value: \"tag\" must be an array of strings",
       "params_file_type_mismatch"},
      {R"({"since-hours": 0})", "--since-hours must be greater than zero", "conversation_filter_value_invalid"},
  };
  for (const Case& c : cases) {
    const std::string file = write("bad.json", c.json);
    FcTestRun r = run(base({"--json-file", file}));
    ASSERT_TRUE(r.err) << c.json;
    EXPECT_EQ(r.Message(), c.message);
    EXPECT_EQ(r.Subreason(), c.subreason);
  }
  const std::string a = write("a.json", "{}");
  const std::string b = write("b.json", "{}");
  EXPECT_TRUE(run(base({"--json-file", a, "--params-file", b})).err);
  EXPECT_FALSE(run(base({"--json-file", a, "--params-file", a})).err);
  EXPECT_FALSE(fs::exists(sessions_ + "/ab12CD34/filters/conversations_convfilter_country.json"));
}

TEST(GenerateFilterIDCommand, PrintsAFreshLowercaseID) {
  const FcTestRun first = fcTestExecute(newChatAnalysisGenerateFilterIDCommand(), {});
  const FcTestRun second = fcTestExecute(newChatAnalysisGenerateFilterIDCommand(), {});
  ASSERT_FALSE(first.err) << first.err.Text();
  const std::string id = first.data["filter_id"];
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_NE(first.data["filter_id"], second.data["filter_id"]);
  EXPECT_TRUE(fcTestExecute(newChatAnalysisGenerateFilterIDCommand(), {"extra"}).err);
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
