/*
 * Runs the fetch-messages command with its outside work replaced and checks two things: which
 * options the flags produce, and which mode a set of flags reaches. A helper builds the command
 * with a catalog loader that counts its calls and then fails, so a test can tell how far a run got
 * without fetching anything. In capture mode a hook receives the prepared options and no mode
 * runs. Output, error, load count and captured options come back in one record per run.
 */
#include "app/chatanalysis/fetch_messages_cmd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>

#include "app/frame/catalog/catalog_load.hpp"
#include "app/chatanalysis/collect/all_pending.hpp"
#include "app/chatanalysis/shared/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace fs = std::filesystem;

struct FmctRun : chattest::CommandRun {
  // Stays 0 for a run that was refused or ended in a mode that needs no catalog.
  int catalogLoads = 0;
  // Empty unless the run was in capture mode and passed the checks before the hook.
  std::optional<FetchMessagesOptions> parsed;
};

// Runs the command under a bare root; `captureOnly` stops after the checks
// and records the options instead of running a mode.
FmctRun fmctExecute(std::vector<std::string> args, bool captureOnly = false) {
  FmctRun r;
  AllPendingDeps deps;
  deps.loadCatalog = [&r](const ctx::Context&) -> std::expected<LoadedCatalog, errors::Error> {
    // Both lambdas hold a reference to the local record, which is valid because the command runs
    // and is destroyed before this function returns.
    ++r.catalogLoads;
    return std::unexpected(errors::New("catalog load reached"));
  };
  FetchMessagesRunHook hook;
  if (captureOnly) hook = [&r](const FetchMessagesOptions& o) { r.parsed = o; };
  // Assigning through the base reference replaces only the inherited part, so the count and
  // options the lambdas stored during the run are kept. Assigning a whole new record would wipe
  // them.
  static_cast<chattest::CommandRun&>(r) =
      chattest::RunCommand(newChatAnalysisFetchMessagesCommandWithDeps(deps, hook), std::move(args));
  return r;
}

TEST(FetchMessagesCommand, FlagsFillTheOptions) {
  auto r = fmctExecute({"--input-file", "in.json", "--max-run-seconds", "12.5", "--chunk-size", "5", "--max-parallel",
                        "3", "--render-compact=false", "--output-dir", "data"},
                       true);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.parsed.has_value());
  EXPECT_EQ(r.parsed->InputFile, "in.json");
  EXPECT_DOUBLE_EQ(r.parsed->MaxRunSeconds, 12.5);
  EXPECT_EQ(r.parsed->ChunkSize, 5);
  EXPECT_EQ(r.parsed->MaxParallel, 3);
  EXPECT_FALSE(r.parsed->RenderCompact);
  EXPECT_TRUE(r.parsed->OutputDirChanged);  // given, even with the default value

  auto defaults = fmctExecute({"--input-file", "in.json"}, true);
  ASSERT_TRUE(defaults.parsed.has_value());
  EXPECT_EQ(defaults.parsed->OutputDir, "data");
  EXPECT_FALSE(defaults.parsed->OutputDirChanged);
  EXPECT_EQ(defaults.parsed->MaxParallel, 16);
  EXPECT_EQ(defaults.parsed->ChunkSize, 20);
  EXPECT_TRUE(defaults.parsed->RenderCompact);
}

TEST(FetchMessagesCommand, ErrorsAndDispatchOrder) {
  auto none = fmctExecute({});
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err.Find()->Message, "--input-file is required");
  EXPECT_EQ(none.err.Find()->ExitCode, 33);
  EXPECT_EQ(none.catalogLoads, 0);

  auto mixed = fmctExecute({"--job-status", "job.json", "--input-file", "in.json"});
  ASSERT_TRUE(mixed.err);
  EXPECT_EQ(mixed.err.Find()->Message, "--job-status cannot be combined with collection flags");

  const strutil::ScopedTempDir tmp("fmct");
  const std::string dir = tmp.str();
  const std::string manifest = dir + "/m.manifest.json";
  // One pending part numbered 1, which is why the report below names 1 as the next part.
  std::ofstream(manifest) << R"({"parts":[{"part":1,"status":"pending","part_file":"p1.json"}],"partFiles":["p1.json"]})";

  // Without --all-pending a manifest is only reported: no catalog, no fetch.
  auto report = fmctExecute({"--resume-manifest", manifest});
  ASSERT_FALSE(report.err) << report.err.Text();
  EXPECT_EQ(report.data["status"], "resume_ready");
  EXPECT_EQ(report.data["next_part"], 1);
  EXPECT_EQ(report.catalogLoads, 0);

  // With it the all-pending runner wins over the resume mode.
  auto all = fmctExecute({"--resume-manifest", manifest, "--all-pending"});
  ASSERT_TRUE(all.err);
  // The stub's own text proves that the error came from the catalog load and not from an earlier
  // flag check.
  EXPECT_EQ(all.err.Text(), "catalog load reached");
  EXPECT_EQ(all.catalogLoads, 1);
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
