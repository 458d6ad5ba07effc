/*
 * Exercises the steps of a workflow start that come before a run exists: refusals and their
 * wording, settling of the selection, reading of the request, naming of the run directory and plan
 * comparison. The first two tests go through startChecks, which edits an otherwise acceptable set
 * of options and hands back both the result and the options as the checks left them. The other
 * tests call the request and output functions directly, against temporary directories. Messages
 * are compared word for word, so rewording an error in the code under test means changing it here
 * too.
 */
#include "app/competitor/orchestrator/start_cmd.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/competitor/shared/command_test_support.hpp"
#include "competitoranalysis/workflow/workflow_test_fixtures.hpp"
#include "strutil/base64.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;

// Keeps the options next to the result because the checks settle values in place, and a test has
// to see both.
struct StartCheckRun {
  std::expected<std::string, errors::Error> request;
  WorkflowStartOptions options;
};

// The base values must pass on their own, so that a refusal can be put down to the edit; the
// "default" case below, which has no edit, proves that they do.
StartCheckRun startChecks(const std::function<void(WorkflowStartOptions&)>& edit,
                          WorkflowStartGiven given = {}) {
  WorkflowStartOptions o;
  o.RequestText = "找蓝牙耳机标杆商家";
  o.OutputParent = "/tmp";
  if (edit) edit(o);
  auto request = workflowStartChecks(ctx::Context::Background(), o, given);
  return {std::move(request), std::move(o)};
}

// Prefers the bare message of a structured error, leaving reason and detail out of the comparison,
// and falls back to the full text when there is no structured error inside.
std::string messageOf(const errors::Error& err) {
  const errors::Structured* s = err ? err.Find() : nullptr;
  return s ? s->Message : err.Text();
}

TEST(CompetitorWorkflowStartChecks, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(WorkflowStartOptions&)> edit;
    const char* reason;
    const char* message;
  };
  // One byte over the limit of 131072. The "too long" case captures it by reference, so it has to
  // be declared before the table and outlive it.
  const std::string big(131073, 'x');
  const Case cases[] = {
      {"product mode", [](auto& o) { o.Mode = "product"; }, "invalid_parameter_value",
       "new competitor-analysis Workflow runs require --mode benchmark; specified products use atomic commands"},
      {"level", [](auto& o) { o.OutputLevel = "data_summary"; }, "invalid_parameter_value",
       "new competitor-analysis Workflow runs expose only --output-level store_list or full_report"},
      {"own store", [](auto& o) { o.IncludeOwnStore = true; }, "invalid_parameter_value",
       "own-store, product, and generic target URLs use atomic competitor-analysis commands, not Workflow start"},
      {"target url", [](auto& o) { o.TargetURL = "https://a.en.veltrix.com/"; }, "invalid_parameter_value",
       "own-store, product, and generic target URLs use atomic competitor-analysis commands, not Workflow start"},
      {"blank urls",
       [](auto& o) {
         // A list holding nothing but blanks is refused, while a blank beside real URLs is
         // dropped, as SettlesTheSelection shows.
         o.CompetitorURLs = {" ", ""};
       },
       "invalid_parameter_value", "--competitor-url requires one non-empty Veltrix store URL"},
      {"urls on store_list",
       [](auto& o) {
         o.OutputLevel = "store_list";
         o.CompetitorURLs = {"https://a.en.veltrix.com/"};
       },
       "invalid_parameter_value", "--competitor-url is supported only with --output-level full_report"},
      {"six urls", [](auto& o) { o.CompetitorURLs = {"a", "b", "c", "d", "e", "f"}; }, "invalid_parameter_value",
       "full_report accepts at most five explicit --competitor-url values"},
      {"text and file", [](auto& o) { o.RequestFile = "/tmp/request.txt"; }, "invalid_parameter_value",
       "--request-text cannot be combined with --request-file or --request-base64"},
      {"no request", [](auto& o) { o.RequestText = "  "; }, "missing_required_parameter",
       "provide --request-text, --request-file, or --request-base64"},
      {"bad base64",
       [](auto& o) {
         // The base request text has to go first, or the refusal for combining text with base64
         // would come before the decoding.
         o.RequestText.clear();
         o.RequestBase64 = "a$==";
       },
       "invalid_data", "decode --request-base64"},
      {"too long", [&big](auto& o) { o.RequestText = big; }, "invalid_data",
       "original request must contain 1..131072 UTF-8 bytes"},
      {"zero selection", [](auto& o) { o.SelectionCount = 0; }, "invalid_parameter_value",
       "--selection-count must be positive"},
  };
  for (const Case& c : cases) {
    // Marks the selection count as typed by the user, which the "zero selection" case depends on;
    // the other cases fail for reasons of their own.
    StartCheckRun run = startChecks(c.edit, {.SelectionCount = true});
    ASSERT_FALSE(run.request.has_value()) << c.name;
    EXPECT_EQ(errors::ReasonOf(run.request.error()), c.reason) << c.name;
    EXPECT_EQ(messageOf(run.request.error()), c.message) << c.name;
  }
  // The upper bound itself is accepted, surrounding blanks not counted.
  StartCheckRun exact = startChecks([](auto& o) { o.RequestText = "  " + std::string(131072, 'y') + "\n"; });
  ASSERT_TRUE(exact.request.has_value()) << exact.request.error().Text();
  // The input is 131075 bytes long; trimming two spaces and a newline leaves exactly the limit, so
  // the bound applies after trimming.
  EXPECT_EQ(exact.request->size(), 131072u);
}

TEST(CompetitorWorkflowStartChecks, SettlesTheSelection) {
  struct Case {
    const char* name;
    std::function<void(WorkflowStartOptions&)> edit;
    WorkflowStartGiven given;
    std::int64_t selection;
    const char* purpose;
  };
  // Without --selection-count, a given --count supplies the selection count (4 gives 4); with both
  // given, --selection-count wins (2 over 4). On store_list the limit becomes the count and the
  // purpose turns into delivery.
  const Case cases[] = {
      {"default", nullptr, {}, 3, "full_report"},
      {"count alone", [](auto& o) { o.Count = 4; }, {.Count = true}, 4, "full_report"},
      {"selection count wins",
       [](auto& o) {
         o.Count = 4;
         o.SelectionCount = 2;
       },
       {.SelectionCount = true, .Count = true},
       2,
       "full_report"},
      {"store list limit",
       [](auto& o) {
         o.OutputLevel = "store_list";
         o.StoreListLimit = 7;
       },
       {.StoreListLimit = true},
       7,
       "delivery"},
      {"purpose kept", [](auto& o) { o.SelectionPurpose = "selection"; }, {}, 3, "selection"},
  };
  for (const Case& c : cases) {
    StartCheckRun run = startChecks(c.edit, c.given);
    ASSERT_TRUE(run.request.has_value()) << c.name << ": " << run.request.error().Text();
    EXPECT_EQ(run.options.SelectionCount, c.selection) << c.name;
    EXPECT_EQ(run.options.SelectionPurpose, c.purpose) << c.name;
  }
  StartCheckRun urls = startChecks(
      [](auto& o) {
        // Four entries with one blank leave three stores. That number replaces both the selection
        // count of 5 and the count of 1, and the ranking is cleared because the user's own list
        // decides the selection.
        o.CompetitorURLs = {"https://a.en.veltrix.com/", " ", "https://b.en.veltrix.com/", "https://c.en.veltrix.com/"};
        o.SelectionCount = 5;
        o.Count = 1;
        o.RequiredRankings = {"gmv"};
      },
      {.SelectionCount = true, .Count = true});
  ASSERT_TRUE(urls.request.has_value()) << urls.request.error().Text();
  EXPECT_EQ(urls.options.Count, 3);
  EXPECT_EQ(urls.options.SelectionCount, 3);
  EXPECT_EQ(urls.options.SelectionMode, "custom");
  EXPECT_TRUE(urls.options.RequiredRankings.empty());
}

// The three phases share one options object and one path, so their order matters: file absent,
// then present but different, then absent again without base64.
TEST(CompetitorWorkflowStartRequest, FileBase64AndLateFile) {
  strutil::ScopedTempDir dir("start-request");
  const fs::path file = dir.path() / "request.txt";
  const std::string encoded = strutil::Base64Encode("  分析蓝牙耳机  ");
  WorkflowStartOptions o;

  // A missing file with base64 takes the base64 at once.
  o.RequestFile = file.string();
  o.RequestBase64 = encoded;
  auto fromBase64 = workflowStartRequestText(ctx::Context::Background(), o);
  ASSERT_TRUE(fromBase64.has_value()) << fromBase64.error().Text();
  EXPECT_EQ(*fromBase64, "分析蓝牙耳机");

  // Both present: they must agree.
  ca::workflowtest::WriteFile(file, "分析别的\n");
  auto differ = workflowStartRequestText(ctx::Context::Background(), o);
  ASSERT_FALSE(differ.has_value());
  EXPECT_EQ(messageOf(differ.error()), "--request-file and --request-base64 must contain the same original request");

  // A file that appears a little later is waited for.
  fs::remove(file);
  // With base64 still set, the missing file would be replaced by it at once and no waiting would
  // take place.
  o.RequestBase64.clear();
  std::thread writer([&file] {
    // The reads fall at about 0, 50, 150 and 350 ms, so a file that appears after 300 ms is
    // normally found by the fourth.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Written under another name and then renamed, so that the reader cannot meet a half-written
    // file.
    ca::workflowtest::WriteFile(file.string() + ".tmp", "late request\n");
    fs::rename(file.string() + ".tmp", file);
  });
  auto late = workflowStartRequestText(ctx::Context::Background(), o);
  // Joined before the assertions, because a failing ASSERT leaves the function and destroying a
  // joinable thread ends the process.
  writer.join();
  ASSERT_TRUE(late.has_value()) << late.error().Text();
  EXPECT_EQ(*late, "late request");
}

TEST(CompetitorWorkflowStartOutput, ParentNamesTheRunAfterTheStem) {
  strutil::ScopedTempDir dir("start-output");
  ca::WorkflowPlan plan = ca::workflowtest::StorePlan();
  WorkflowStartOptions o;
  o.OutputParent = dir.str();
  // With the bare stem and "-v2" both taken, the first free name is "-v3".
  fs::create_directory(dir.path() / plan.ReportStem);
  fs::create_directory(dir.path() / (plan.ReportStem + "-v2"));
  auto chosen = workflowStartOutputDir(o, plan);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().Text();
  EXPECT_EQ(*chosen, (dir.path() / (plan.ReportStem + "-v3")).string());

  // The parent is still set, so two locations are now named at once.
  o.OutputDir = dir.str();
  auto both = workflowStartOutputDir(o, plan);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(messageOf(both.error()), "provide exactly one of --output-parent or --output-dir");
}

TEST(CompetitorWorkflowStartOutput, SameStartIgnoresOnlyIdentityAndTime) {
  ca::WorkflowPlan a = ca::workflowtest::StorePlan();
  ca::WorkflowPlan b = a;
  b.RunID = "ca_20270101T000000_ffffffffffffffff";
  b.CreatedAt = "2027-01-01T00:00:00Z";
  // The category id is ignored as well as the run id and the creation time; the changed statistics
  // date further down is enough to make the plans differ.
  b.CategoryID = 42;
  EXPECT_TRUE(workflowSameStartPlan(a, b));
  b.Parameters.StatDate = "2027-01-01";
  EXPECT_FALSE(workflowSameStartPlan(a, b));
}

}  // namespace
}  // namespace sellbox::app::competitor
