// Tests of the site command family: envelope parsing, reported failures, flags, the seventeen commands added in order
// and their refusals of missing flags, and template fetching. TemplateFetch swaps in a test's own template-tool
// answer and restores the real hook after; its zips hold an unsafe ../ entry that must never be written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/site/commands.hpp"
#include "app/site/mcp_envelope.hpp"
#include "app/site/site_errors.hpp"
#include "app/site/site_internal.hpp"
#include "app/site/template_fetch.hpp"
#include "cobracmd/command.hpp"
#include "errors/reasons.hpp"
#include "cobracmd/flags.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/base64.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::site {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Each case compares the encoded text and not a parsed value, so key order and number spelling
// count: 12.50 must not come back as 12.5, nor may the 21-digit id be rounded as a double would
// round it.
TEST(ParseMCPEnvelope, ReadsTheToolTextInAnyOfItsForms) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // encoded
  };
  // The first row puts an empty text item and an image item before the wanted one, so choosing by
  // the first non-empty "text" key without looking at "type" would give {"no":1}. Two fallbacks
  // are told apart: an item's text that is no JSON object ends up under "text", while an outer
  // reply that is no object ends up under "raw".
  const Case cases[] = {
      {"first non-empty text item, number kept exactly",
       R"({"success":true,"data":{"content":[{"type":"text","text":""},{"type":"image","text":"{\"no\":1}"},)"
       R"({"type":"text","text":"{\"price\":12.50,\"id\":123456789012345678901}"}]}})",
       R"({"price":12.50,"id":123456789012345678901})"},
      {"text that is no object", R"({"data":{"content":[{"type":"text","text":"[1,2]"}]}})", R"({"text":"[1,2]"})"},
      {"bare object", R"({"result":{"zip_base64":"QQ=="}})", R"({"result":{"zip_base64":"QQ=="}})"},
      {"envelope without text items is read whole", R"({"data":{"result":{"a":1}},"success":true})",
       R"({"data":{"result":{"a":1}},"success":true})"},
      {"a malformed item makes it no envelope", R"({"data":{"content":[{"type":7}]},"x":1})",
       R"({"data":{"content":[{"type":7}]},"x":1})"},
      {"what follows the first value is not read", R"({"a":1} trailing)", R"({"a":1})"},
      {"not JSON", "plain words", R"({"raw":"plain words"})"},
      {"an array", "[1]", R"({"raw":"[1]"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonstrict::Encode(parseMCPEnvelope(c.text)), c.want) << c.name;
  }
}

TEST(SiteReportedFailure, NamesTheChildsCauseOrItsTimeOut) {
  // The reason matters here: reportedFailure hands back unchanged any error whose reason is not
  // kCommandReportedFailure.
  const auto reported = errors::NewInternal("failed", {errors::WithReason(errors::reasons::kCommandReportedFailure)});
  // The record has neither "message" nor "error", since a non-blank string under either would
  // count as its own cause and leave the error as it was. The tail ends in a newline, so the piece
  // after the last newline is empty and the line before it must be found.
  Json record = {{"ok", false},
                 {"command", "npm install"},
                 {"cwd", "/p"},
                 {"stderrTail", "npm warn Unknown env config \"store-dir\".\n"}};
  auto out = reportedFailure(reported, record);
  auto said = out.Find();
  ASSERT_NE(said, nullptr);
  EXPECT_EQ(said->Message, "npm install failed: npm warn Unknown env config \"store-dir\".");
  // The warning holds none of the marks that namesMissingTool looks for, so the general hint is
  // given and not the one about site-install.
  EXPECT_EQ(said->Hint, "fix what the output says (details.stderrTail), then retry");

  // Killed at the time-out: the warning it last printed is not why it failed.
  record["timedOutAfterSeconds"] = 600;
  // The record still carries stderrTail, which shows that the time-out takes precedence over the
  // last line written.
  out = reportedFailure(reported, record);
  said = out.Find();
  ASSERT_NE(said, nullptr);
  EXPECT_EQ(said->Message, "npm install did not finish within 600 s and was stopped");
  EXPECT_NE(said->Hint.find("check the network"), std::string::npos) << said->Hint;
  // The rewritten error starts as a copy of the reported one, so the message and hint change while
  // the reason stays.
  EXPECT_EQ(said->Reason, errors::reasons::kCommandReportedFailure);
}

TEST(SiteFlags, FeatureListsKeepOrderAndRepeatsAndDropBlanks) {
  // The first argument gives supabase-basic; the second splits into stripe-checkout, a blank and
  // supabase-basic. Only the blank goes, so the result has three pieces, with the repeated name
  // last.
  EXPECT_EQ(addFeatureList(" supabase-basic ", " stripe-checkout , ,supabase-basic"),
            (std::vector<std::string>{"supabase-basic", "stripe-checkout", "supabase-basic"}));
  EXPECT_TRUE(splitSiteList("").empty());
  EXPECT_TRUE(splitSiteList(" , ,").empty());
}

// The order in which injectSiteCommands must add the commands. A command added, renamed or moved
// there has to be changed here too.
const std::vector<std::string> kCommandOrder = {
    "site-create",         "site-add",          "site-doctor",         "site-detect",
    "site-manifest-update", "site-install",     "site-build",          "site-preview-start",
    "site-preview-stop",   "site-preview-logs", "site-preview-status", "site-preview-restart",
    "get-company-id",      "site-publish",      "site-page-version-list", "site-recoverable-pages",
    "site-version-retrieve"};

TEST(InjectSiteCommands, AddsTheSeventeenInOrderWithTheirFlags) {
  Command storefront;
  storefront.Use = "storefront";
  // kCommandOrder is not alphabetical, so sorting is turned off before the commands are added and
  // listed.
  storefront.SetSortCommands(false);
  injectSiteCommands(storefront);
  std::vector<std::string> names;
  for (Command* c : storefront.Commands()) {
    names.push_back(c->Name());
    EXPECT_TRUE(c->Runnable()) << c->Name();
    EXPECT_FALSE(c->Short.empty()) << c->Name();
    // Extra positional arguments are accepted.
    ASSERT_TRUE(c->ArgsRule) << c->Name();
    EXPECT_TRUE(c->ArgsRule(*c, {"extra", "words"})) << c->Name();
  }
  EXPECT_EQ(names, kCommandOrder);
  Command* start = storefront.ChildNamed("site-preview-start");
  // Nothing has been parsed yet, so these values are the flags' defaults.
  EXPECT_EQ(start->Flags().Lookup("mode")->value->String(), "vite");
  EXPECT_EQ(start->Flags().Lookup("port")->value->String(), "0");
  EXPECT_EQ(storefront.ChildNamed("site-create")->Flags().Lookup("force")->value->Type(), "bool");
  EXPECT_NE(storefront.ChildNamed("site-manifest-update")->Flags().Lookup("supabase-url")->Usage.find(
                "https://<ref>.supabase.co"),
            std::string::npos);
}

// Runs one site command with the flags given, without printing anything.
cobracmd::Result runSite(const std::string& name, const cobracmd::Args& args) {
  // A new command tree is built for each call, so flag values parsed in one case cannot carry over
  // into the next.
  Command storefront;
  storefront.Use = "storefront";
  injectSiteCommands(storefront);
  Command* cmd = storefront.ChildNamed(name);
  EXPECT_NE(cmd, nullptr) << name;
  // ParseFlags leaves the positional arguments in rest, and Run gets those and not the raw list.
  auto rest = cmd->ParseFlags(args);
  EXPECT_TRUE(rest) << name;
  std::ostringstream err;
  cmd->SetErr(cobracmd::Stream{&err, -1});
  // Run is called directly, so the error a test sees is the one the command itself returned. The
  // err stream is a local of this function and lives until Run is done.
  return cmd->Run(*cmd, *rest);
}

// A refusal named by its cause, exit 30, with a step as the hint.
void expectRefusal(const cobracmd::Result& r, std::string_view text, std::string_view reason) {
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), text);
  const errors::Structured* s = r.error().Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Reason, reason);
  EXPECT_EQ(errors::ExitCode(r.error()), 30);
  // Only the start of the hint is compared, which is the part that names the flag to correct.
  EXPECT_TRUE(s->Hint.starts_with("Pass --cwd ")) << s->Hint;
}

TEST(SiteCommands, RefuseMissingFlagsAsEveryFamilyDoes) {
  // These commands are run with no flags at all, so where one needs several, --cwd must be the
  // first that is reported.
  for (const char* name : {"site-add", "site-doctor", "site-detect", "site-manifest-update", "site-install",
                           "site-build", "site-preview-start", "site-preview-stop", "site-preview-logs",
                           "site-preview-restart"}) {
    SCOPED_TRACE(name);
    const cobracmd::Result r = runSite(name, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "--cwd is required");
    EXPECT_EQ(r.error().Find()->Reason, "missing_required_parameter");
    EXPECT_EQ(errors::ExitCode(r.error()), 33);
  }
  // One of two flags left out is 33 as well, the choices in the hint.
  const cobracmd::Result noFeature = runSite("site-add", {"--cwd", "/nowhere", "--features", " , "});
  ASSERT_FALSE(noFeature);
  EXPECT_EQ(noFeature.error().Find()->Reason, "missing_required_parameter");
  EXPECT_EQ(errors::ExitCode(noFeature.error()), 33);
  EXPECT_EQ(noFeature.error().Find()->Hint,
            "--feature or --features is required. Available: stripe-checkout, supabase-basic, "
            "supabase-stripe-orders, supabase-stripe-subscriptions, supabase-edge-functions");
  // A directory that is not there is refused before anything else is looked at.
  expectRefusal(runSite("site-preview-start", {"--cwd", "/nowhere", "--mode", "react"}),
                "project directory /nowhere does not exist", "site_project_not_found");
}

TEST(SiteCommands, PublishingCommandsRefuseMissingFlagsInOrder) {
  // Rows that leave out more than one flag fix which is named first: site-publish without
  // arguments lacks both --cwd and --publish-type and must name --cwd. Those with /nowhere show
  // that a missing flag is reported before the directory is found wanting.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {"site-publish", {}, "--cwd is required"},
      {"site-publish", {"--cwd", "/nowhere"}, "--publish-type is required"},
      {"site-version-retrieve", {"--output-dir", "/nowhere"}, "--page-id is required"},
      {"site-version-retrieve", {"--page-id", "1"}, "--output-dir is required"},
      {"site-create", {}, "--target is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const cobracmd::Result r = runSite(c.name, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(errors::ExitCode(r.error()), 33);
  }
}

// The template tool answered by a test; the real hook is put back after.
class TemplateFetch : public ::testing::Test {
  // The test framework builds the fixture anew for each test, so each has a directory of its own.
  strutil::ScopedTempDir tempDir_{"site-fetch-test"};

 protected:
  void SetUp() override {
    // CallMCPProxy() gives access to a hook shared by the whole process, so it is saved before any
    // test can replace it.
    saved_ = execpipeline::CallMCPProxy();
    tmp_ = tempDir_.path();
    const char* old = std::getenv("TMPDIR");
    // The value is copied because the pointer from getenv may no longer hold it once setenv has
    // run.
    oldTmp_ = old ? old : "";
    // An unset TMPDIR and an empty one both leave oldTmp_ empty; this flag lets TearDown unset the
    // variable in the first case and set it to empty in the second.
    hadTmp_ = old != nullptr;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT in the test body. The restore is needed because the
    // hook set by answer() holds a pointer to this fixture, which is destroyed soon after.
    execpipeline::CallMCPProxy() = saved_;
    if (hadTmp_) {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  void answer(std::string text) {
    // The text is captured by value, as the hook is called after answer() has returned.
    execpipeline::CallMCPProxy() = [this, text](const ctx::Context&, std::string_view tool,
                                              const Json& args) -> std::expected<std::string, errors::Error> {
      calls_.push_back({std::string(tool), args});
      return text;
    };
  }
  // Looks only at the top level of tmp_, where TMPDIR points during the test, for directories with
  // the prefix that fetching gives its working directory.
  bool leftovers() const {
    for (const auto& e : fs::directory_iterator(tmp_)) {
      if (e.path().filename().string().starts_with("site-create-tpl-")) return true;
    }
    return false;
  }
  std::expected<sitebuilder::ExtractedTemplate, errors::Error> fetch(const std::string& id) {
    Command cmd;
    cmd.Use = "site-create";
    // What the fetch prints collects in err_ over several calls, so a test that looks for a
    // message in one call must clear it first.
    cmd.SetErr(cobracmd::Stream{&err_, -1});
    return fetchAndExtractTemplateZip(cmd, id);
  }

  execpipeline::ProxyCall saved_;
  fs::path tmp_;
  std::string oldTmp_;
  bool hadTmp_ = false;
  // Tool name and arguments of each call answered through answer(), in call order.
  std::vector<std::pair<std::string, Json>> calls_;
  std::ostringstream err_;
};

TEST_F(TemplateFetch, RefusesAnswersWithoutATemplateBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  const std::string zip = "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==";  // an empty archive
  // The rows go one step further each time: no result, a result without an archive, an archive
  // that cannot be decoded. A reply that is not JSON is read as {"raw": ...}, so it fails for want
  // of a result and not with a parse error. The fourth row also has its result under "data".
  const Case cases[] = {
      {"not JSON", "<html>busy</html>", "result not found in MCP response"},
      {"result not an object", R"({"result":"x"})", "result not found in MCP response"},
      {"no archive", R"({"result":{"template_id":"t1"}})", "zip_base64 is empty in MCP response"},
      {"empty archive text", R"({"data":{"result":{"zip_base64":""}}})", "zip_base64 is empty in MCP response"},
      {"bad base64", R"({"result":{"zip_base64":"@@@@"}})", "base64 decode failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    auto r = fetch("t1");
    ASSERT_FALSE(r);
    // Only the start is compared, since the decoder's own detail follows "base64 decode failed: ".
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
  }
  // The id in the reply names the directory the archive is unpacked into, so one that holds a
  // separator, a parent step or a drive prefix must be refused. The id asked for is the plain t1,
  // so the refusal can only concern the one in the reply.
  for (const char* id : {"..", "a/b", "a\\b", "C:evil"}) {
    SCOPED_TRACE(id);
    answer(Json{{"result", {{"zip_base64", zip}, {"template_id", id}}}}.dump());
    auto r = fetch("t1");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(strutil::Quote(id)), std::string::npos) << r.error().Text();
  }
  // Checked after both loops, so a working directory left by any one of the refusals would show
  // here.
  EXPECT_FALSE(leftovers());
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_.front().first, "get_template_files");
  EXPECT_EQ(calls_.front().second, (Json{{"template_id", "t1"}}));
}

// src/ (a directory), src/main.tsx and ../evil.txt.
constexpr const char* kThreeEntryZip =
    "UEsDBBQAAAAAAOlykV0AAAAAAAAAAAAAAAAEAAAAc3JjL1BLAwQUAAAAAADpcpFdB+79cQ8AAAAPAAAADAAAAHNyYy9tYWluLnRzeGNvbnNv"
    "bGUubG9nKDEpClBLAwQUAAAAAADpcpFdgxbcjAEAAAABAAAACwAAAC4uL2V2aWwudHh0eFBLAQIUAxQAAAAAAOlykV0AAAAAAAAAAAAAAAAE"
    "AAAAAAAAAAAAEAD9QQAAAABzcmMvUEsBAhQDFAAAAAAA6XKRXQfu/XEPAAAADwAAAAwAAAAAAAAAAAAAAIABIgAAAHNyYy9tYWluLnRzeFBL"
    "AQIUAxQAAAAAAOlykV2DFtyMAQAAAAEAAAALAAAAAAAAAAAAAACAAVsAAAAuLi9ldmlsLnR4dFBLBQYAAAAAAwADAKUAAACFAAAAAAA=";

TEST_F(TemplateFetch, UnpacksTheSafeEntriesUnderTheIdUsed) {
  // The reply's id, t1, differs from the requested "asked", so the directory name shows which of
  // the two was used.
  const Json result = {{"zip_base64", kThreeEntryZip}, {"template_id", "t1"}};
  const std::string enveloped =
      Json{{"success", true}, {"data", {{"content", {{{"type", "text"}, {"text", Json{{"result", result}}.dump()}}}}}}}
          .dump();
  // The same result comes in three forms: as JSON text inside a content item, bare, and under
  // "data". All must unpack alike.
  for (const std::string& reply : {enveloped, Json{{"result", result}}.dump(), Json{{"data", {{"result", result}}}}.dump()}) {
    SCOPED_TRACE(reply);
    // Without this the messages of the first round would satisfy the checks of the later ones.
    err_.str("");
    answer(reply);
    auto r = fetch("asked");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->templateId, "t1");
    EXPECT_EQ(fs::path(r->extractDir).filename(), "t1");
    EXPECT_TRUE(fs::path(r->tempDir).filename().string().starts_with("site-create-tpl-"));
    EXPECT_TRUE(fs::exists(fs::path(r->extractDir) / "src" / "main.tsx"));
    // Seen from a directory t1 inside tempDir, ../evil.txt would land exactly here.
    EXPECT_FALSE(fs::exists(fs::path(r->tempDir) / "evil.txt"));
    EXPECT_NE(err_.str().find("[site-create] skipping unsafe zip entry: ../evil.txt\n"), std::string::npos);
    // Of the three entries the directory is not counted and the unsafe one is skipped, which
    // leaves src/main.tsx.
    EXPECT_NE(err_.str().find("[site-create] extracted 1 files from template zip\n"), std::string::npos);
    // After a success the working directory is still there, and whoever called the fetch has to
    // remove it.
    fs::remove_all(r->tempDir);
  }
  // Without an id of its own the archive goes under the requested one.
  answer(Json{{"result", {{"zip_base64", kThreeEntryZip}}}}.dump());
  auto r = fetch("asked");
  ASSERT_TRUE(r);
  EXPECT_EQ(fs::path(r->extractDir).filename(), "asked");
  fs::remove_all(r->tempDir);
}

TEST_F(TemplateFetch, AProxyFailureKeepsItsReason) {
  // The hook is set directly because answer() can only reply with text; TearDown puts the saved
  // one back here too.
  execpipeline::CallMCPProxy() = [](const ctx::Context&, std::string_view,
                                  const Json&) -> std::expected<std::string, errors::Error> {
    return std::unexpected(errors::NewAPI("gateway down", {errors::WithReason("gateway_unreachable")}));
  };
  auto r = fetch("t1");
  ASSERT_FALSE(r);
  // The message gains the tool's name in front while the reason set by the proxy stays, so a
  // caller can still act on gateway_unreachable.
  EXPECT_EQ(r.error().Text(), "get_template_files failed: gateway down");
  EXPECT_EQ(r.error().Find()->Reason, "gateway_unreachable");
}

}  // namespace
}  // namespace sellbox::app::site
