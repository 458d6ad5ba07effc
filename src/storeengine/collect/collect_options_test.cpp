/*
 * Exercises the collect option checks against a fixed clock, so the date limits don't depend on
 * the day the tests run. Valid full and incremental options serve as bases; the refusal table
 * edits a copy of one and compares message, reason path and exit code. Flags and option fields are
 * prepared separately: the command only records which flags were set, and nothing copies a flag's
 * value into the options. A test that needs both must therefore supply both. The other tests cover
 * hints, accepted runs and the diagnostics date limit.
 */
#include "storeengine/collect/collect_options.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "storeengine/catalog/capabilities.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

namespace chr = std::chrono;

// A command with the collect flags; `set` are marked as given by the user.
std::unique_ptr<cobracmd::Command> sacotCommand(const std::vector<std::pair<std::string, std::string>>& set) {
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = "collect";
  for (const char* name : {"sync-mode", "datasets", "start-date", "end-date", "base-manifest", "overlap-days",
                           "wait-timeout", "output-dir", "max-parallel", "completion-policy", "resume-manifest",
                           "workspace-root", "format", "require-complete"}) {
    // Plain string flags are enough, even for numbers and durations, because the validator asks
    // only whether a flag was set.
    cmd->Flags().String(name, "", "", "");
  }
  // Setting a flag marks it as changed, which is what the validator reads. A failed Set is
  // reported with the flag's name.
  for (const auto& [name, value] : set) EXPECT_TRUE(cmd->Flags().Set(name, value).has_value()) << name;
  return cmd;
}

// OverlapDays keeps its default, since full mode refuses any value but 0.
LocalStoreAnalyticsCollectOptions sacotFull() {
  LocalStoreAnalyticsCollectOptions o;
  o.SyncMode = "full";
  o.Datasets = {"all"};
  o.StartDate = "2026-01-01";
  o.EndDate = "2026-01-31";
  o.CompletionPolicy = "wait";
  o.WaitTimeout = chr::minutes{10};
  o.OutputDir = "out";
  o.MaxParallel = 1;
  return o;
}

LocalStoreAnalyticsCollectOptions sacotIncremental() {
  auto o = sacotFull();
  o.SyncMode = "incremental";
  // Must be empty, as incremental mode refuses a start date. The end date of the full run stays.
  o.StartDate.clear();
  o.BaseManifest = "runs/base/manifest.json";
  return o;
}

// 2026-03-10 01:00 China time, still 2026-03-09 in UTC.
const chr::system_clock::time_point kSacotNow = chr::sys_days{chr::year{2026} / 3 / 9} + chr::hours{17};

TEST(SacotCollectOptions, Refusals) {
  using Edit = std::function<void(LocalStoreAnalyticsCollectOptions&)>;
  struct Case {
    std::string name;
    LocalStoreAnalyticsCollectOptions base;
    Edit edit;
    // Flags marked as set; this doesn't change `base`, so a case that needs the field changed does
    // it in `edit`.
    std::vector<std::pair<std::string, std::string>> set;
    std::string message;
    // Reason and subreason joined by a slash, as storetest::ReasonPath returns them.
    std::string why;
    // 30 for an invalid value, 33 for a missing parameter, though both share the Validation
    // category.
    int exit;
  };
  const std::string resume = "runs/r1/manifest.json";
  // Where a case breaks several rules, it pins which check runs first. The case "datasets unknown"
  // also pins that the ids are listed in byte order, bar before foo, and that the known
  // store_overview is left out.
  const std::vector<Case> cases = {
      {"sync omitted", sacotFull(), [](auto& o) { o.SyncMode = ""; }, {}, "--sync-mode must be full or incremental",
       "invalid_parameter_value/sync_mode_invalid", 30},
      {"datasets all plus", sacotFull(), [](auto& o) { o.Datasets = {"all", "trade_orders"}; }, {},
       "all cannot be combined with explicit datasets", "invalid_parameter_value/datasets_all_conflict", 30},
      {"datasets commas", sacotFull(), [](auto& o) { o.Datasets = {",, ,"}; }, {},
       "--datasets must contain at least one dataset", "invalid_parameter_value/datasets_empty", 30},
      {"datasets unknown", sacotFull(), [](auto& o) { o.Datasets = {"foo,store_overview", "bar"}; }, {},
       "unknown datasets: bar, foo", "invalid_parameter_value/dataset_unknown", 30},
      {"policy", sacotFull(), [](auto& o) { o.CompletionPolicy = "later"; }, {},
       "--completion-policy must be wait or detach", "invalid_parameter_value/completion_policy_invalid", 30},
      {"wait zero", sacotFull(), [](auto& o) { o.WaitTimeout = {}; }, {}, "--wait-timeout must be greater than zero",
       "invalid_parameter_value/wait_timeout_invalid", 30},
      {"parallel 2", sacotFull(), [](auto& o) { o.MaxParallel = 2; }, {},
       "--max-parallel is frozen at 1 until dataset-safe parallel checkpointing is implemented",
       "invalid_parameter_value/max_parallel_invalid", 30},
      {"output blank", sacotFull(), [](auto& o) { o.OutputDir = "  "; }, {}, "--output-dir must not be empty",
       "invalid_parameter_value/output_dir_empty", 30},
      {"full no end", sacotFull(), [](auto& o) { o.EndDate = ""; }, {}, "full requires --start-date and --end-date",
       "missing_required_parameter/sync_mode_parameter_missing", 33},
      {"full base", sacotFull(), [](auto& o) { o.BaseManifest = "b.json"; }, {},
       "--base-manifest is only valid for incremental mode", "invalid_parameter_value/sync_mode_parameter_conflict",
       30},
      {"full overlap", sacotFull(), [](auto& o) { o.OverlapDays = 2; }, {{"overlap-days", "2"}},
       "--overlap-days must be 0 for full mode", "invalid_parameter_value/sync_mode_parameter_conflict", 30},
      {"incremental start first", sacotIncremental(),
       [](auto& o) {
         // Three faults at once: the start date must be reported ahead of the missing end date and
         // base manifest.
         o.StartDate = "2026-01-01";
         o.EndDate = "";
         o.BaseManifest = "";
       },
       {}, "--start-date is derived from the base watermark in incremental mode",
       "invalid_parameter_value/sync_mode_parameter_conflict", 30},
      {"incremental no base", sacotIncremental(), [](auto& o) { o.BaseManifest = ""; }, {},
       "incremental requires --end-date and --base-manifest",
       "missing_required_parameter/sync_mode_parameter_missing", 33},
      {"incremental overlap 0", sacotIncremental(), [](auto&) {}, {{"overlap-days", "0"}},
       "--overlap-days must be at least 1 for incremental mode", "invalid_parameter_value/overlap_days_invalid", 30},
      {"bad start", sacotFull(), [](auto& o) { o.StartDate = "2026-02-30"; }, {}, "--start-date must use YYYY-MM-DD",
       "invalid_parameter_value/date_invalid", 30},
      {"bad end", sacotFull(), [](auto& o) { o.EndDate = "2026-1-31"; }, {}, "--end-date must use YYYY-MM-DD",
       "invalid_parameter_value/date_invalid", 30},
      {"range", sacotFull(), [](auto& o) { o.StartDate = "2026-02-01"; }, {},
       "--start-date must not be after --end-date", "invalid_parameter_value/date_range_invalid", 30},
      {"diagnostics D-1", sacotFull(), [](auto& o) { o.EndDate = "2026-03-09"; }, {},
       "service_diagnostics is T+2; --end-date is too recent",
       "invalid_parameter_value/service_diagnostics_end_too_recent", 30},
      {"resume datasets default value", sacotFull(), [&](auto& o) { o.ResumeManifest = resume; },
       {{"datasets", "all"}, {"end-date", "2026-01-31"}}, "--resume-manifest cannot be combined with --datasets",
       "invalid_parameter_value/resume_parameter_conflict", 30},
      {"resume policy", sacotFull(),
       [&](auto& o) {
         // The value alone wouldn't be refused, since without the flag a resume clears the policy.
         // So the case also sets --completion-policy.
         o.ResumeManifest = resume;
         o.CompletionPolicy = "never";
       },
       {{"completion-policy", "never"}}, "--completion-policy must be wait or detach",
       "invalid_parameter_value/completion_policy_invalid", 30},
  };
  for (const auto& c : cases) {
    auto options = c.base;
    c.edit(options);
    auto cmd = sacotCommand(c.set);
    auto got = validateLocalStoreAnalyticsCollectOptions(*cmd, options, kSacotNow);
    // ASSERT rather than EXPECT, as the lines below read the error and then go through `s`;
    // neither is valid after a failure here.
    ASSERT_FALSE(got.has_value()) << c.name;
    const errors::Structured* s = got.error().Find();
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->Message, c.message) << c.name;
    EXPECT_EQ(storetest::ReasonPath(got.error()), c.why) << c.name;
    EXPECT_EQ(s->Category, errors::Category::Validation) << c.name;
    EXPECT_EQ(errors::ExitCode(got.error()), c.exit) << c.name;
  }
}

TEST(SacotCollectOptions, HintsOfUnknownDatasetsAndResumeConflict) {
  auto unknown = normalizeLocalStoreAnalyticsDatasets({"nope"});
  ASSERT_FALSE(unknown.has_value());
  // Taken from the catalog rather than written out, so a new dataset doesn't break the test.
  const auto& order = localStoreAnalyticsDatasetOrder();
  std::string list;
  for (const auto& id : order) list += (list.empty() ? "" : ", ") + id;
  EXPECT_EQ(unknown.error().Find()->Hint, "Use all or one or more of: " + list + ".");

  auto options = sacotFull();
  options.ResumeManifest = "r.json";
  // 1 is the value the options already hold; giving the flag is enough for the refusal.
  auto cmd = sacotCommand({{"max-parallel", "1"}});
  auto got = validateLocalStoreAnalyticsCollectOptions(*cmd, options, kSacotNow);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Find()->Hint,
            "Resume reuses the persisted execution plan; only workspace/output formatting and --require-complete may "
            "be changed.");
}

TEST(SacotCollectOptions, AcceptedRunsAreNormalised) {
  // FULL, padded dataset pieces, equal dates, explicit overlap 0.
  auto full = sacotFull();
  full.SyncMode = " FULL ";
  full.CompletionPolicy = " Detach";
  // Three pieces, two of them the same id in different case, must come out as two ids in canonical
  // order rather than input order.
  full.Datasets = {" Trade_Orders ,store_overview", "trade_orders"};
  full.StartDate = " 2026-01-31 ";
  full.OutputDir = " out ";
  auto got = validateLocalStoreAnalyticsCollectOptions(*sacotCommand({{"overlap-days", "0"}}), full, kSacotNow);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->SyncMode, "full");
  EXPECT_EQ(got->CompletionPolicy, "detach");
  EXPECT_EQ(got->Datasets, (std::vector<std::string>{"store_overview", "trade_orders"}));
  EXPECT_EQ(got->StartDate, "2026-01-31");
  EXPECT_EQ(got->OutputDir, "out");

  // Incremental without --overlap-days gets 2; service_diagnostics through
  // all accepts D-2 (China time).
  auto incremental = sacotIncremental();
  // kSacotNow falls on 2026-03-10 in China, so this is the last day accepted; the refusal table
  // has 2026-03-09, the day after.
  incremental.EndDate = "2026-03-08";
  got = validateLocalStoreAnalyticsCollectOptions(*sacotCommand({}), incremental, kSacotNow);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->OverlapDays, 2);
  EXPECT_EQ(got->Datasets, localStoreAnalyticsDatasetOrder());

  // A resume may change formatting, workspace, --require-complete and a
  // valid policy; without --completion-policy the plan's policy applies.
  LocalStoreAnalyticsCollectOptions resume;
  resume.ResumeManifest = " runs/r1/manifest.json ";
  resume.CompletionPolicy = "wait";
  // An unknown id gets through because a resume returns before the datasets are checked. The other
  // fields can stay unset for the same reason.
  resume.Datasets = {"bogus"};
  got = validateLocalStoreAnalyticsCollectOptions(
      *sacotCommand({{"format", "json"}, {"workspace-root", "/w"}, {"require-complete", "true"}}), resume, kSacotNow);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The "wait" put in above is dropped, as --completion-policy wasn't set.
  EXPECT_EQ(got->CompletionPolicy, "");
  EXPECT_EQ(got->ResumeManifest, "runs/r1/manifest.json");
  got = validateLocalStoreAnalyticsCollectOptions(*sacotCommand({{"completion-policy", "detach"}}), resume, kSacotNow);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Still the value of the field: the flag's "detach" isn't read, it only shows that the user
  // chose a policy.
  EXPECT_EQ(got->CompletionPolicy, "wait");
}

TEST(SacotCollectOptions, LatestDiagnosticsDateIsChinaDayMinusTwo) {
  struct Case {
    chr::system_clock::time_point now;
    chr::sys_days chinaDate;  // the expected latest date, as a calendar date
  };
  // 17:00 UTC is past midnight in China and 15:59 UTC is a minute before it, so these two instants
  // on 2026-03-09 give limits a day apart. The third is 08:00 in China on 2026-03-01 and steps
  // back across the end of February, which has 28 days in 2026, to the 27th.
  const std::vector<Case> cases = {
      {kSacotNow, chr::sys_days{chr::year{2026} / 3 / 8}},
      {chr::sys_days{chr::year{2026} / 3 / 9} + chr::hours{15} + chr::minutes{59}, chr::sys_days{chr::year{2026} / 3 / 7}},
      {chr::sys_days{chr::year{2026} / 3 / 1}, chr::sys_days{chr::year{2026} / 2 / 27}},
  };
  for (const auto& c : cases) {
    // Turns the calendar date into China midnight by hand, without the helper that the tested
    // function uses.
    EXPECT_EQ(latestLocalStoreAnalyticsServiceDiagnosticsDate(c.now), c.chinaDate - chr::hours{8});
  }
}

}  // namespace
}  // namespace sellbox::storeengine
