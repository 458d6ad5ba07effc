/*
 * Runs the render command with real argument lists and checks the reasons, messages and output
 * that come back. A fake renderer takes the place of the real one where a test needs to count
 * calls, inspect arguments or wait for the deadline. Files live in temporary folders, one per
 * test. The JSON loader is tested directly, without the command.
 */
#include "app/competitor/report/render_report_cmd.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "app/competitor/report/report_test_support.hpp"
#include "app/competitor/shared/command_test_support.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/report/report_render.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;

using Ran = testsupport::CommandRun;

// Builds a new command for each call, so flag values from one run cannot leak into the next.
Ran run(const std::vector<std::string>& args) {
  auto cmd = newCompetitorAnalysisRenderReportCommand();
  return testsupport::runCapturing(*cmd, args);
}


using FakeRenderer = testsupport::ScopedHook<&renderCompetitorAnalysisCustomReport>;

// Each case must fail in validation, before the renderer hook is reached.
TEST(CompetitorRenderReportTest, OptionChecksBeforeAnyRender) {
  strutil::ScopedTempDir dir("render-options");
  const std::string empty = (dir.path() / "empty.md").string();
  const std::string md = (dir.path() / "r.md").string();
  strutil::WriteTestFile(empty, "");
  strutil::WriteTestFile(md, "# R\n");
  // Counts calls of the fake; the zero expected at the end shows that no bad option got as far as
  // rendering.
  int renders = 0;
  FakeRenderer fake([&](const ctx::Context&, const std::string&, const std::string&, const std::string&)
                        -> std::expected<ca::RenderReportResult, errors::Error> {
    ++renders;
    return ca::RenderReportResult{};
  });
  // The first row has a usable input and output, so only the 0s timeout can fail. A blank input
  // and an omitted output share one message, and a folder given as the input is reported like a
  // file that does not exist.
  struct Case {
    std::vector<std::string> args;
    std::string reason, message;
  } cases[] = {
      {{"--input", md, "--html-output", "x.html", "--timeout", "0s"}, "invalid_parameter_value",
       "--timeout must be greater than zero"},
      {{"--input", " ", "--html-output", "x.html"}, "missing_required_parameter", "--input and --html-output are required"},
      {{"--input", md}, "missing_required_parameter", "--input and --html-output are required"},
      {{"--input", dir.str(), "--html-output", "x.html"}, "invalid_parameter_value", "report markdown input does not exist"},
      {{"--input", md + ".nope", "--html-output", "x.html"}, "invalid_parameter_value",
       "report markdown input does not exist"},
      {{"--input", empty, "--html-output", "x.html"}, "invalid_parameter_value", "report markdown input is empty"},
  };
  for (const Case& c : cases) {
    Ran ran = run(c.args);
    // Must stop the test when there is no error, since the lines below dereference the result of
    // Find().
    ASSERT_TRUE(ran.error) << c.message;
    EXPECT_EQ(errors::ReasonOf(ran.error), c.reason) << c.message;
    EXPECT_EQ(ran.error.Find()->Message, c.message);
  }
  const Ran emptyRun = run({"--input", empty, "--html-output", "x.html"});
  // The step names the file and the flag, not the bare path.
  EXPECT_TRUE(emptyRun.error.Find()->Hint.starts_with(empty + " is empty")) << emptyRun.error.Find()->Hint;
  EXPECT_NE(emptyRun.error.Find()->Hint.find("--input"), std::string::npos);
  EXPECT_EQ(renders, 0);
}

// Covers three ways through the command: a success, a deadline that passes, and a refusal by the
// real renderer.
TEST(CompetitorRenderReportTest, RendersThroughTheRendererAndMapsItsFailures) {
  strutil::ScopedTempDir dir("render-run");
  const std::string md = (dir.path() / "r.md").string();
  const std::string html = (dir.path() / "r.html").string();
  strutil::WriteTestFile(md, "# R\n");
  {
    // Echoes the output path into the result, so the html_path checked below proves that the flag
    // travelled to the renderer and back.
    FakeRenderer fake([&](const ctx::Context&, const std::string& in, const std::string& out, const std::string& title)
                          -> std::expected<ca::RenderReportResult, errors::Error> {
      EXPECT_EQ(in, md);
      EXPECT_EQ(title, "T");
      ca::RenderReportResult r;
      r.OK = true;
      r.HTMLPath = out;
      return r;
    });
    Ran ran = run({"--input", md, "--html-output", html, "--title", "T"});
    ASSERT_FALSE(ran.error) << ran.error.Text();
    const auto envelope = nlohmann::json::parse(ran.out);
    // Unattached, the frame prints the payload's fields beside the envelope's.
    const auto& data = envelope.contains("data") ? envelope["data"] : envelope;
    EXPECT_EQ(data["html_path"], html);
    EXPECT_EQ(data["ok"], true);
    // The fake leaves link_check at its defaults, so this key has to be printed even when nothing
    // was filled in.
    EXPECT_TRUE(data["link_check"].contains("pre_write_anchors"));
  }
  {
    // A renderer that outlives its deadline.
    FakeRenderer fake([](const ctx::Context& context, const std::string&, const std::string&, const std::string&)
                          -> std::expected<ca::RenderReportResult, errors::Error> {
      while (!ca::ContextErr(context)) (void)ca::SleepFor(context, std::chrono::milliseconds(5));
      // Wrapped on purpose: the mapping has to recognise the deadline beneath the added "render"
      // text.
      return std::unexpected(errors::Wrapf("render", ca::ContextErr(context)));
    });
    // The 20 ms become the deadline of the context that the fake polls in 5 ms naps, so it gives
    // up after a few rounds. If the flag did not reach the context, the loop would not end.
    Ran ran = run({"--input", md, "--html-output", html, "--timeout", "20ms"});
    ASSERT_TRUE(ran.error);
    EXPECT_EQ(errors::ReasonOf(ran.error), "timeout");
    EXPECT_EQ(ran.error.Find()->Message, "competitor-analysis report rendering timed out");
  }
  // The real renderer refuses to write over its own input.
  Ran ran = run({"--input", md, "--html-output", md});
  ASSERT_TRUE(ran.error);
  // The input passed validation, so this reason comes from the last branch of analysisRenderError.
  EXPECT_EQ(errors::ReasonOf(ran.error), "report_markdown_invalid");
}

TEST(CompetitorRenderReportTest, LoadJSONGivesNothingForMissingOrBadFiles) {
  strutil::ScopedTempDir dir("load-json");
  const auto file = dir.path() / "v.json";
  // The file has not been written yet, so this is the missing-file case.
  EXPECT_FALSE(loadCompetitorAnalysisJSON(file.string()));
  strutil::WriteTestFile(file, "[1, {\"a\": 2}]");
  // An array at the top level is accepted; the loader does not insist on an object.
  ASSERT_TRUE(loadCompetitorAnalysisJSON(file.string()));
  EXPECT_EQ((*loadCompetitorAnalysisJSON(file.string()))[1]["a"], 2);
  // An object that is never closed reads fine but does not decode.
  strutil::WriteTestFile(file, "{");
  EXPECT_FALSE(loadCompetitorAnalysisJSON(file.string()));
}

}  // namespace
}  // namespace sellbox::app::competitor
