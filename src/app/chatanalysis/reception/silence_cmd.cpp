/*
 * Works out how long a buyer has been silent, either for one timestamp given as a flag or for a
 * JSON object of buyers on stdin. The factory binds the flags and the clock into the command,
 * whose run passes through silenceRun for input checks, CalculateSilence for the classification
 * and silencePayload for the record. A bad single timestamp fails the command, while a bad entry
 * on stdin becomes an error record under that buyer's name and the rest go on. The output
 * directory is made only once a result exists.
 */
#include "app/chatanalysis/reception/silence_cmd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "app/chatanalysis/shared/conversation_filter_support.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "biztime/dates.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "storedata/chat_values.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

struct SilenceFlagValues {
  // Kept as text so that a blank value can count as not given and silenceParseInt64 alone decides
  // what an integer is.
  std::string timestampMs;
  bool stdinMode = false;
};

double silenceRound1(double v) { return std::round(v * 10) / 10; }

// Reads the whole text as a decimal integer or gives nullopt. "12.5" stops at the point and is
// refused for the unread rest; a number past 64 bits is refused through `ec`.
std::optional<std::int64_t> silenceParseInt64(std::string_view text) {
  // std::from_chars takes a minus sign but no plus, so one plus is removed by hand. Without the
  // second check "+-5" would then pass as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The cause goes in twice: as text, so the message alone explains the failure, and as the linked
// error for callers that inspect it.
errors::Error silenceStdinError(const errors::Error& cause) {
  return errors::NewValidation(
      fmt::format("calc-silence stdin must contain a JSON object mapping buyer names to timestamp_ms: {}",
                  cause ? cause.Text() : "<nil>"),
      {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("calc_silence_stdin_invalid"),
       errors::WithHint("Pipe a JSON object mapping buyer names to millisecond timestamps into stdin."),
       errors::WithCause(cause)});
}

std::expected<jsonstrict::Value, errors::Error> silenceRun(cobracmd::Command& cmd, const SilenceFlagValues& flags,
                                                           const NowFunc& clock) {
  // Trimming comes before both mode checks, so a blank --timestamp-ms is the same as none: alone
  // it is a missing parameter, and beside --stdin it is no conflict.
  const std::string timestamp = strutil::Trim(flags.timestampMs);
  const bool hasTimestamp = !timestamp.empty();
  if (hasTimestamp && flags.stdinMode) {
    return std::unexpected(errors::NewValidation(
        "--timestamp-ms and --stdin cannot be used together",
        {errors::WithReason(reasons::kConflictingFlags),
         errors::WithHint("Choose exactly one input mode: --timestamp-ms or --stdin.")}));
  }
  if (!hasTimestamp && !flags.stdinMode) {
    return std::unexpected(errors::NewValidation("--timestamp-ms or --stdin is required",
                                                 {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  if (hasTimestamp) {
    const std::optional<std::int64_t> ms = silenceParseInt64(timestamp);
    // The range check has to precede CalculateSilence, because an integer may fit 64 bits and
    // still lie outside what the clock can hold.
    if (!ms || !chatUnixMillisRepresentable(*ms)) {
      return std::unexpected(errors::NewValidation("--timestamp-ms must be an integer millisecond timestamp",
                                                   {errors::WithReason(reasons::kInvalidParameterValue)}));
    }
    return silencePayload(CalculateSilence(*ms, clock()));
  }
  std::expected<jsonstrict::Value, errors::Error> input = readJSONInput(cmd, "");
  if (!input) return std::unexpected(silenceStdinError(input.error()));
  jsonstrict::Value out = jsonstrict::Value::object();
  for (const auto& [buyer, value] : input->items()) {
    // The decoder keeps a decimal that prints back unchanged as a double; as
    // a timestamp it must still fail like its literal text.
    std::expected<std::int64_t, errors::Error> ms =
        value.is_number_float() ? storedata::chatAnalysisInt64(jsonstrict::MakeNumberLiteral(jsonstrict::NumberText(value)))
                                : storedata::chatAnalysisInt64(value);
    if (!ms) {
      // One unreadable value does not fail the command: the buyer keeps an entry, holding only
      // `error`, and the loop moves on.
      out[buyer] = jsonstrict::Value{{"error", ms.error().Text()}};
      continue;
    }
    // Past the clock's range a date text would be garbage.
    if (!chatUnixMillisRepresentable(*ms)) {
      out[buyer] = jsonstrict::Value{{"error", fmt::format("timestamp out of range: {}", *ms)}};
      continue;
    }
    // The clock is read anew for each buyer, so with a running clock the `now` fields of two
    // entries may differ slightly.
    out[buyer] = silencePayload(CalculateSilence(*ms, clock()));
  }
  return out;
}

}  // namespace

jsonstrict::Value silencePayload(const ChatSilence& s) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["now"] = chatCSTDateTimeText(s.now);
  // Both timestamps leave as decimal text, as the command's contract declares them; turning them
  // into numbers would change the output format.
  out["now_timestamp_ms"] = std::to_string(chatUnixMillis(s.now));
  out["buyer_last_msg_time"] = chatCSTDateTimeText(s.buyerTime);
  out["buyer_last_msg_timestamp_ms"] = std::to_string(chatUnixMillis(s.buyerTime));
  // Rounding touches only these two figures. Level, label and scenario are copied from `s`, not
  // derived from the rounded values.
  out["diff_hours"] = silenceRound1(s.hours);
  out["diff_days"] = silenceRound1(s.days);
  out["silence_level"] = s.level;
  out["silence_label"] = s.label;
  out["scenario"] = s.scenario;
  return out;
}

std::expected<void, errors::Error> ensureCalcSilenceOutputDir(cobracmd::Command& cmd) {
  const std::string output = parsedStringFlag(&cmd, "output").value;
  // Without an output file there is no directory to prepare.
  if (strutil::Blank(output)) return {};
  SELLBOX_ASSIGN_OR_RETURN(const std::string path, validate::SafeOutputPathForFlag(output, "--output"));
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare file name has no parent part, so nothing needs creating.
  if (dir.empty()) return {};
  std::error_code ec;
  // An existing directory is no error here, and the error_code form reports a failed creation
  // through `ec` instead of throwing.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        errors::Wrap(fmt::format("create calc-silence output directory {}: {}", strutil::Quote(dir.string()),
                                 ec.message()),
                     errors::FromErrno("mkdir", dir.string(), ec.value())));
  }
  return {};
}

std::unique_ptr<cobracmd::Command> newChatAnalysisCalcSilenceCommandWithClock(NowFunc clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  // The flag set holds pointers into this object, and the copy captured by Run keeps it alive
  // after this function returns.
  auto flags = std::make_shared<SilenceFlagValues>();
  auto cmd = cobracmd::NewCommand("calc-silence", "Calculate buyer silence duration and scenario");
  cmd->Flags().StringVar(&flags->timestampMs, "timestamp-ms", "", "", "Buyer last message timestamp in milliseconds");
  cmd->Flags().BoolVar(&flags->stdinMode, "stdin", "", false,
                       "Read a JSON object mapping buyer names to timestamp_ms from stdin");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.SupportsStdin = true;
    contract.Idempotent = true;
    // Describes the rule to readers of the contract; silenceRun carries out the check itself.
    contract.Constraints = {
        {"one_of", {"timestamp-ms", "stdin"}, "Provide exactly one input mode: --timestamp-ms or --stdin."}};
    contract.ExitCodes.push_back(
        {39, reasons::kConflictingFlags, "--timestamp-ms and --stdin were given together: give one input mode"});
    // With --stdin the same record comes once per buyer, under the buyer's name.
    contract.OutputFields = {{"now", "string", "Now in CST"},
                             {"now_timestamp_ms", "string", "Now in milliseconds"},
                             {"buyer_last_msg_time", "string", "The buyer's last message in CST"},
                             {"buyer_last_msg_timestamp_ms", "string", "It in milliseconds"},
                             {"diff_hours", "number", "Hours of silence"},
                             {"diff_days", "number", "Days of silence"},
                             {"silence_level", "string", "The silence level"},
                             {"silence_label", "string", "Its label"},
                             {"scenario", "string", "The follow-up scenario it suggests"}};
    return contract;
  });
  cmd->Run = [flags, clock](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // The result comes first, so refused input leaves no new directory behind. The directory must
    // then exist before the writer runs.
    SELLBOX_ASSIGN_OR_RETURN(const jsonstrict::Value result, silenceRun(c, *flags, clock));
    SELLBOX_TRY(ensureCalcSilenceOutputDir(c));
    return writeChatAnalysisWorkflowResult(c, result, nullptr);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis
