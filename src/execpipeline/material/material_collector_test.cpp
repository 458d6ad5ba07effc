#include "execpipeline/material/material_collector.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

TEST(MaterialCollectorMarkdown, SectionsAreLabelledAndInKeyOrder) {
  Json basic = Json::parse(R"({"zip_code": 12, "company_name": "Acme", "is_verified": true, "fax": null,
      "contact": {"phone": "1", "email_address": "a@b"}, "tags": ["x", {"b": 2, "a": 1}], "ratio": 1000000.0})");
  EXPECT_EQ(jsonToMarkdown(basic, "company basic information"),
            "## Company Basic Information\n\n"
            "- **Company Name**: Acme\n"
            "### Contact\n- **Email Address**: a@b\n- **Phone**: 1\n"
            "- **Fax**: <nil>\n"
            "- **Is Verified**: true\n"
            "- **Ratio**: 1e+06\n"
            "### Tags\n  - x\n  - **A**: 1\n  - **B**: 2\n"
            "- **Zip Code**: 12\n");
  // The same members in another order give the same bytes.
  Json shuffled = Json::parse(R"({"b": 1, "a": 2})");
  Json sorted = Json::parse(R"({"a": 2, "b": 1})");
  EXPECT_EQ(jsonToMarkdown(shuffled, ""), jsonToMarkdown(sorted, ""));
  EXPECT_EQ(jsonToMarkdown(sorted, ""), "- **A**: 2\n- **B**: 1\n");
}

TEST(MaterialCollectorMarkdown, ProductGroupsAreNumberedOverAllElements) {
  Json groups = Json::parse(R"([{"groupName": "Pumps", "groupUrl": "https://s/p", "groupImage": "//img/p.jpg"},
      "not an object", {"groupName": "Valves", "groupImage": "http://img/v.png"}, {}])");
  EXPECT_EQ(productGroupsToMarkdown(groups),
            "## Product Groups\n\n"
            "### 1. Pumps\n- **URL**: [https://s/p](https://s/p)\n- **Image**: ![Pumps](https://img/p.jpg)\n\n"
            "### 3. Valves\n- **Image**: ![Valves](http://img/v.png)\n\n"
            "### 4. \n");
  EXPECT_EQ(productGroupsToMarkdown(Json::array()), "");
}

TEST(MaterialCollectorAddress, SearchOrderAndWrappedText) {
  struct Case {
    const char* reply;
    const char* want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"data": {"content": [{"text": "{\"data\": {\"result\": {\"url\": \"https://in/u\"}}}"}]}, "url": "https://top"})",
            "https://in/u"},
           // Nothing inside the text: the reply itself is searched.
           {R"({"data": {"content": [{"text": "{\"other\": 1}"}]}, "url": "https://top"})", "https://top"},
           {R"({"data": {"content": [{"text": "not json"}], "obxUrl": "https://d/obx"}})", "https://d/obx"},
           {R"({"data": {"result": {"url": "", "obxUrl": "https://r/obx"}}, "url": "https://top"})", "https://r/obx"},
           {R"({"result": {"url": "https://res/u"}, "obxUrl": "https://o"})", "https://res/u"},
           {R"({"result": {"obxUrl": "https://never"}, "obxUrl": "https://o"})", "https://o"},
           {R"({"url": 5, "obxUrl": ["x"]})", ""},
       }) {
    EXPECT_EQ(extractURLFromMCPResponse(Json::parse(c.reply)), c.want) << c.reply;
  }
}

TEST(MaterialCollectorScript, OutputGivesDirectoryAndHints) {
  struct Case {
    const char* output;
    const char* dir;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"noise\n  Website directory:  /w/site one  \n/x/ai_website/website_2/assets/a", "/w/site one"},
           {"Created directory structure: /x/ai_website/website_1/assets\n /h/ai_website/website_9/assets/img \n",
            "/h/ai_website/website_9"},
           {"/h/ai_website/website_3/tmp/cache", "/h/ai_website/website_3"},
           {"/h/ai_website/website_4/other\n/h/ai_website/website_5/tmp", "/h/ai_website/website_5"},
           {"nothing here", ""},
       }) {
    EXPECT_EQ(extractWebsiteDir(c.output), c.dir) << c.output;
  }
  EXPECT_EQ(extractAgentHints("a\n=== Instructions for AI Model ===\n  Do this.\nThen that.\n=== End ===\nb"),
            "Do this.\nThen that.");
  EXPECT_EQ(extractAgentHints("no marker"), "");

  Json params = {{"obxUrl", "https://h/x"}};
  ASSERT_TRUE(ParseResourceInitOutput("Website directory: /w\n", params));
  Json payload = params.at("_post_payload");
  EXPECT_EQ(payload.at("website_dir"), "/w");
  EXPECT_EQ(payload.at("history_url"), "https://h/x");
  EXPECT_FALSE(payload.contains("agent_hints"));
  EXPECT_EQ(payload.at("next_actions")[0], "Review the markdown files in /w/ for company information.");
  Json none = Json::object();
  auto failed = ParseResourceInitOutput("no directory", none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "resource_init: could not extract WEBSITE_DIR from script output");
}

TEST(MaterialCollectorScript, OnlyATrustedScriptRuns) {
  const strutil::ScopedTempDir tmp("collector_script");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "sub");
  fs::path script = dir / "resource_init.sh";
  std::ofstream(script) << "echo hi\n";
  struct Case {
    mode_t mode;
    bool runs;
  };
  for (const Case& c : {Case{0755, true}, Case{0700, true}, Case{0775, false}, Case{0757, false}}) {
    ASSERT_EQ(::chmod(script.c_str(), c.mode), 0);
    EXPECT_EQ(checkCollectorScript(script.string()).has_value(), c.runs) << std::oct << c.mode;
  }
  EXPECT_FALSE(checkCollectorScript((dir / "sub").string()));
  EXPECT_FALSE(checkCollectorScript((dir / "missing.sh").string()));

  // The location never depends on the working directory.
  fs::path here = fs::current_path();
  fs::create_directories(dir / "tmp/tw-website-material-collector/scripts");
  std::ofstream(dir / "tmp/tw-website-material-collector/scripts/resource_init.sh") << "echo planted\n";
  fs::current_path(dir);
  std::string resolved = ResolveScriptPath("resource_init.sh");
  fs::current_path(here);
  EXPECT_FALSE(resolved.starts_with(dir.string())) << resolved;

  // A script named by the invocation is refused before anything starts.
  ToolHooks hooks = materialCollectorHooks();
  ASSERT_TRUE(hooks.PostScript && hooks.PostScript->Check);
  auto refused = hooks.PostScript->Check(Json{{"script_path", script.string()}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("script_path is not accepted"), std::string::npos);
  Json params = {{"script_path", script.string()}};
  auto before = RunPreHooks(ctx::Context::Background(), hooks, params);
  ASSERT_FALSE(before);
  EXPECT_NE(before.error().Text().find("script_path is not accepted"), std::string::npos);
  Json plain = {{"output_dir", "/x"}};
  EXPECT_TRUE(RunPreHooks(ctx::Context::Background(), hooks, plain));
  Json payload = Json::object();
  auto ran = RunPostHooks(ctx::Context::Background(), hooks, params, payload);
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().Text().find("script \"bash\" failed: script_path is not accepted"), std::string::npos);
}

class MaterialCollectFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedCall_ = CallMCPProxy();
    savedSleep_ = sleepWithContext();
    sleepWithContext() = [this](const ctx::Context&, std::chrono::milliseconds d) -> std::expected<void, errors::Error> {
      pauses_.push_back(d);
      return {};
    };
    out_ = tmp_.path() / "collector_out" / "site";
  }
  void TearDown() override {
    CallMCPProxy() = savedCall_;
    sleepWithContext() = savedSleep_;
  }

  Json run(Json params, std::string* warnings) {
    FlowState state;
    state.Params = std::move(params);
    auto result = materialCollectFlow().ExecuteWithStderr(ctx::Context::Background(), state,
                                                          [warnings](std::string_view t) { *warnings += t; });
    EXPECT_TRUE(result) << (result ? "" : result.error().Text());
    return std::any_cast<Json>(result->Payload);
  }

  ProxyCall savedCall_;
  SleepFunc savedSleep_;
  std::vector<std::chrono::milliseconds> pauses_;
  strutil::ScopedTempDir tmp_{"collector_out"};
  fs::path out_;
};

TEST_F(MaterialCollectFlowTest, FailedToolCallStillGivesTheDirectory) {
  Json sent;
  CallMCPProxy() = [&sent](const ctx::Context&, std::string_view tool, const Json& args)
      -> std::expected<std::string, errors::Error> {
    sent = {{"tool", tool}, {"args", args}};
    return std::unexpected(errors::New("gateway down"));
  };
  std::string warnings;
  Json out = run(Json{{"output_dir", out_.string()}, {"language", "zh_CN"}}, &warnings);
  EXPECT_EQ(sent.at("tool"), "ai_minisite_get_company_info");
  EXPECT_EQ(sent.at("args"), Json::parse(R"({"request": {"dataType": "all", "language": "zh_CN"}})"));
  EXPECT_EQ(out.at("website_dir"), out_.string());
  EXPECT_EQ(out.at("output_dir"), out_.string());
  EXPECT_EQ(out.at("agent_hints"),
            "The extracted history data has been saved as markdown files in the output directory: " + out_.string());
  EXPECT_EQ(out.at("next_actions").size(), 2u);
  EXPECT_FALSE(out.contains("history_url"));
  EXPECT_EQ(warnings, "");
  EXPECT_TRUE(fs::is_directory(out_));
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(MaterialCollectFlowTest, UnreachableHistoryIsRetriedThenWarned) {
  CallMCPProxy() = [](const ctx::Context&, std::string_view, const Json&) -> std::expected<std::string, errors::Error> {
    return std::string(R"({"data": {"content": [{"text": "{\"url\": \"http://127.0.0.1:1/history.json\"}"}]}})");
  };
  std::string warnings;
  Json out = run(Json{{"output_dir", out_.string()}}, &warnings);
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
  EXPECT_NE(warnings.find("WARN: step process-history-data failed: download history data: HTTP request failed: "),
            std::string::npos)
      << warnings;
  // The address the gateway gave is still reported, for a later retry.
  EXPECT_EQ(out.at("history_url"), "http://127.0.0.1:1/history.json");
  EXPECT_EQ(out.at("website_dir"), out_.string());
}

TEST_F(MaterialCollectFlowTest, DryRunWritesNothingAndSucceeds) {
  CallMCPProxy() = [](const ctx::Context&, std::string_view, const Json&) -> std::expected<std::string, errors::Error> {
    return std::unexpected(errors::New("gateway down"));
  };
  FlowState state;
  state.Params = Json{{"output_dir", out_.string()}};
  state.DryRun = true;
  auto result = materialCollectFlow().ExecuteWithStderr(ctx::Context::Background(), state, {});
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(MaterialCollectFlowTest, MissingOutputDirFailsTheFirstStep) {
  FlowState state;
  state.Params = Json{{"output_dir", "  "}};
  auto result = materialCollectFlow().ExecuteWithStderr(ctx::Context::Background(), state, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "flow step 1 (create-directories): output_dir is required");
}

}  // namespace
}  // namespace sellbox::execpipeline
