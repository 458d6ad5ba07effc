/*
 * Drives `time resolve` through a root command, as a shell call would, and checks the envelope's
 * data object or the structured error. Tests of successful results pin --now, so their dates do
 * not depend on the day they run.
 */
#include "app/system/time_cmd.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/frame/root_test_support.hpp"
#include "cobracmd/command.hpp"
#include "strutil/scoped_env.hpp"

namespace sellbox::app {
namespace {

using ojson = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// On failure data stays null, so check err before reading a field.
struct TimeCmdRun {
  errors::Error err;
  nlohmann::json data;  // key order is the renderer's business
};

// Each call builds a new command tree, so flag values from one case cannot leak into the next. The
// environment override lasts until the function returns and therefore covers the whole run.
TimeCmdRun runTimeCommand(Strings args) {
  strutil::ScopedEnv agentMode("SELLBOX_AGENT_MODE", "off");
  cobracmd::Command root;
  root.Use = "sellbox";
  root.AddCommand(newTimeCommand());
  args.insert(args.begin(), {"time", "resolve"});
  frametest::CapturedRun ran = frametest::runCaptured(root, args, true);
  TimeCmdRun r{std::move(ran.error), nullptr};
  if (!r.err) r.data = nlohmann::json::parse(ran.out)["data"];
  return r;
}

TEST(TimeResolveCommandTest, FlagsReachTheResolverWithTheirDefaults) {
  // Defaults: generic profile, last-7d, Asia/Shanghai.
  auto r = runTimeCommand({"--now", "2026-03-10"});
  // The end is midnight of the --now day in the zone, and the start lies seven days earlier: 03-10
  // gives 03-03. The whole object is compared, so a field that belongs to another profile would
  // fail the test too.
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.data, nlohmann::json({{"profile", "generic"},
                           {"timezone", "Asia/Shanghai"},
                           {"start", "2026-03-03T00:00:00+08:00"},
                           {"end", "2026-03-10T00:00:00+08:00"},
                           {"startDate", "2026-03-03"},
                           {"endDate", "2026-03-10"}}));

  struct Case {
    Strings args;
    const char* key;
    nlohmann::json want;
  } cases[] = {
      {{"--profile", "data-compass", "--preset", "yesterday", "--now", "2026-03-10"}, "statisticsType", "1d"},
      {{"--profile", "data-compass", "--now", "2026-03-10"}, "statisticsType", "7d"},
      {{"--profile", "data-compass", "--preset", "last-30d", "--now", "2026-03-10"}, "statisticsType", "30d"},
      {{"--profile", "im", "--now", "2026-03-10"}, "profile", "im-conversation"},
      {{"--profile", " Data-Compass ", "--now", "2026-03-10"}, "profile", "data-compass"},
      {{"--timezone", "UTC", "--now", "2026-03-10T05:00:00Z", "--preset", "today"}, "start", "2026-03-10T00:00:00Z"},
      {{"--start", "2026-03-01", "--end", "2026-03-02 12:00:00", "--now", "2026-03-10", "--profile", "ads-report"},
       "endDateTime", "2026-03-02 12:00:00"},
  };
  for (const Case& c : cases) {
    // Indexing a missing key on this non-const object adds a null, so an absent field shows up as
    // a failed comparison and not as a crash.
    auto got = runTimeCommand(c.args);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.data[c.key], c.want) << c.key;
  }
}

// No case sets --now, because each input must be refused whatever the date. The first one gives
// --start without --end, which breaks the rule that the two go together.
TEST(TimeResolveCommandTest, ResolverErrorsComeBackUnchanged) {
  struct Case {
    Strings args;
    const char* subreason;
  } cases[] = {
      {{"--start", "2026-03-01"}, "invalid_time"},
      {{"--timezone", "Mars/Olympus"}, "invalid_timezone"},
      {{"--preset", "last-90d"}, "invalid_time_preset"},
  };
  for (const Case& c : cases) {
    auto r = runTimeCommand(c.args);
    ASSERT_TRUE(r.err) << c.subreason;
    const errors::Structured* s = r.err.Find();
    // Stops the test here when the error has no structured part, since the next lines dereference
    // the pointer.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Reason, "invalid_parameter_value");
    EXPECT_EQ(s->Subreason, c.subreason);
  }
}

TEST(TimeResolveCommandTest, AProfileOutsideTheChoicesIsRefusedWithThem) {
  auto r = runTimeCommand({"--profile", "no-such-profile", "--now", "2026-03-10"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Find()->Reason, "invalid_parameter_value");
  // The text pins the order of the choices and the quoted value as typed. Adding a profile to the
  // command's list changes this message.
  EXPECT_EQ(r.err.Find()->Message,
            "--profile must be one of generic|im-conversation|im-message|data-compass|ads-report (got "
            "\"no-such-profile\")");
  // The same number as the failure entry in the command's static contract.
  EXPECT_EQ(errors::ExitCode(r.err), 30);
}

}  // namespace
}  // namespace sellbox::app
