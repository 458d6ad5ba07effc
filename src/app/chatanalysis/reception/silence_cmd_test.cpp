/*
 * Checks the silence record and the calc-silence command against a clock fixed at noon, so ages,
 * levels and texts are exact. The payload test calls silencePayload directly; the command tests go
 * through silenceRunCommand, which builds a fresh command for each run and feeds it arguments and
 * stdin text.
 */
#include "app/chatanalysis/reception/silence_cmd.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/chatanalysis/shared/conversation_filter_support.hpp"
#include "app/chatanalysis/shared/test_support.hpp"
#include "biztime/dates.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

using namespace std::chrono;

// Noon leaves room to step back over a day boundary with easily checked times.
const ChatInstant kSilenceTestNow = chatCSTMidnight(2026, 3, 31) + hours(12);

using SilenceCmdRun = chattest::CommandRun;

SilenceCmdRun silenceRunCommand(std::vector<std::string> args, const std::string& stdinText = "") {
  return chattest::RunCommand(newChatAnalysisCalcSilenceCommandWithClock([] { return kSilenceTestNow; }),
                              std::move(args), {.stdinText = stdinText});
}

TEST(ChatSilencePayloadTest, RoundsHalvesAwayAndKeepsTimestampsAsText) {
  // 126900000 ms is 126900 s, or 35.25 h: a tie at one decimal, which shows the direction of
  // rounding. In days it is 1.46875, which gives 1.5.
  ChatSilence s = CalculateSilence(chatUnixMillis(kSilenceTestNow) - 126900000, kSilenceTestNow);  // 35.25 h
  const jsonstrict::Value p = silencePayload(s);
  EXPECT_DOUBLE_EQ(p["diff_hours"].get<double>(), 35.3);
  EXPECT_DOUBLE_EQ(p["diff_days"].get<double>(), 1.5);  // 1.46875
  EXPECT_EQ(p["now"], "2026-03-31 12:00:00");
  EXPECT_EQ(p["buyer_last_msg_time"], "2026-03-30 00:45:00");
  EXPECT_EQ(p["now_timestamp_ms"], std::to_string(chatUnixMillis(kSilenceTestNow)));
  EXPECT_TRUE(p["buyer_last_msg_timestamp_ms"].is_string());
  EXPECT_EQ(p["silence_level"], "light");
  EXPECT_EQ(p["silence_label"], "轻度沉寂（12h~3天）");
  EXPECT_EQ(p["scenario"], "activate-marketing");
  // Only the hours are changed, to test the negative tie; a floor(x + 0.5) rounding would give
  // -35.2 here.
  s.hours = -35.25;
  EXPECT_DOUBLE_EQ(silencePayload(s)["diff_hours"].get<double>(), -35.3);
}

TEST(ChatCalcSilenceCommandTest, TimestampAndStdinModes) {
  const std::string nowMs = std::to_string(chatUnixMillis(kSilenceTestNow));
  // The padding around the number must be trimmed before parsing.
  SilenceCmdRun one = silenceRunCommand({"--timestamp-ms", "  " + nowMs + " "});
  ASSERT_FALSE(one.err) << one.err.Text();
  EXPECT_EQ(one.data["silence_level"], "active");
  EXPECT_EQ(one.data["diff_hours"], 0.0);

  // One input covers a number, padded digits in a string, a wrong type, a fraction and the largest
  // 64-bit integer. The word after the closing brace shows that text behind the object does not
  // fail the read.
  SilenceCmdRun many = silenceRunCommand(
      {"--stdin"}, R"({"ann": )" + nowMs + R"(, "bob": " 1767225600 ", "cy": true, "dee": 1.5, "eve": 9223372036854775807} trailing)");
  ASSERT_FALSE(many.err) << many.err.Text();
  EXPECT_EQ(many.data["ann"]["silence_level"], "active");
  EXPECT_EQ(many.data["bob"]["silence_level"], "dormant");
  EXPECT_EQ(many.data["cy"], nlohmann::json({{"error", "not an integer: bool"}}));
  EXPECT_TRUE(many.data["dee"].contains("error"));
  // This value converts to 64 bits without loss, so it gets past the integer check and is stopped
  // by the range check.
  EXPECT_EQ(many.data["eve"], nlohmann::json({{"error", "timestamp out of range: 9223372036854775807"}}));

  // A JSON null counts as an object without buyers, unlike empty stdin, which the next test
  // expects to fail.
  for (const char* empty : {"{}", "null"}) {
    SilenceCmdRun r = silenceRunCommand({"--stdin"}, empty);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.data, nlohmann::json::object());
  }
}

TEST(ChatCalcSilenceCommandTest, InputModeErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinText;
    const char* reason;
    const char* subreason;
    int exit;
  } cases[] = {
      {{"--timestamp-ms", "1", "--stdin"}, "", "conflicting_flags", "", 39},
      {{"--timestamp-ms", "   "}, "", "missing_required_parameter", "", 33},
      {{"--timestamp-ms", "12.5"}, "", "invalid_parameter_value", "", 30},
      {{"--timestamp-ms", "9223372036854775807"}, "", "invalid_parameter_value", "", 30},
      {{"--stdin"}, "[1, 2]", "invalid_parameter_value", "calc_silence_stdin_invalid", 30},
      {{"--stdin"}, "", "invalid_parameter_value", "calc_silence_stdin_invalid", 30},
  };
  for (const Case& c : cases) {
    SilenceCmdRun r = silenceRunCommand(c.args, c.stdinText);
    // The fatal form ends the test here, since the lines below read through Find().
    ASSERT_TRUE(r.err) << c.reason;
    EXPECT_EQ(r.err.Find()->Reason, c.reason) << r.err.Text();
    EXPECT_EQ(r.err.Find()->Subreason, c.subreason) << r.err.Text();
    EXPECT_EQ(errors::ExitCode(r.err), c.exit) << r.err.Text();
  }
  // Only the start of the message is compared, because the decoder's own text follows it; the
  // linked cause is checked separately.
  SilenceCmdRun array = silenceRunCommand({"--stdin"}, "[1]");
  EXPECT_TRUE(array.err.Text().starts_with(
      "calc-silence stdin must contain a JSON object mapping buyer names to timestamp_ms: "))
      << array.err.Text();
  EXPECT_TRUE(array.err.Find()->Cause);
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
