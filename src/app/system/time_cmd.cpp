/*
 * Builds the `time` command group and its `resolve` leaf. Flag parsing fills an options struct
 * that the leaf's Run closure shares, and the closure checks the profile name, hands the raw
 * strings to biztime::Resolve and writes the result as a success envelope. Errors are returned to
 * the caller and not printed here. The contract attached to the leaf describes the same fields and
 * exit codes as plain data, so a change in what the resolver returns has to be repeated there by
 * hand.
 */
#include "app/system/time_cmd.hpp"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <string>
#include <vector>

#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/frame/commands/version.hpp"
#include "app/system/reasons.hpp"
#include "biztime/biztime.hpp"
#include "cobracmd/command.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

// The first six output fields are the whole result for the generic profile. A field whose
// description ends in a profile name belongs to that profile's result only.
StaticCommandContract timeResolveContract() {
  StaticCommandContract c;
  c.Idempotent = true;
  c.JQExample = ".data.startDate";
  c.Constraints = {{"conditional_required", {"start", "end"}, "--start and --end replace --preset and go together"}};
  c.OutputFields = {{"profile", "string", "Business time profile applied"},
                    {"timezone", "string", "IANA time zone of the window"},
                    {"start", "string", "Window start, RFC 3339 in the zone"},
                    {"end", "string", "Window end, RFC 3339 in the zone"},
                    {"startDate", "string", "Window start date, yyyy-MM-dd"},
                    {"endDate", "string", "Window end date, yyyy-MM-dd"},
                    {"limitTimeStamp", "integer", "Window start in Unix milliseconds (im-conversation)"},
                    {"count", "integer", "Page size for conversations (im-conversation)"},
                    {"statisticsType", "string", "1d, 7d or 30d by window length (data-compass)"},
                    {"beginDateTime", "string", "Window start, yyyy-MM-dd HH:mm:ss (ads-report)"},
                    {"endDateTime", "string", "Window end, yyyy-MM-dd HH:mm:ss (ads-report)"}};
  c.ExitCodes = {{0, "success", "Time window resolved successfully"},
                 {30, system::reasons::kInvalidParameterValue, "Invalid --profile, time zone, --now, start or end, preset, or window"}};
  return c;
}

std::unique_ptr<cobracmd::Command> newTimeResolveCommand() {
  struct ResolveOptions {
    std::string profile, preset, start, end, now, timezone;
  };
  // The flags keep pointers into this struct and Run reads it after this function has returned, so
  // the closure shares ownership. A local struct captured by reference would dangle.
  auto opts = std::make_shared<ResolveOptions>();
  auto cmd = cobracmd::NewCommand(
      "resolve", "Resolve common business time expressions into tool-ready fields", {}, cobracmd::ArbitraryArgs());
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&opts->profile, "profile", "", "generic",
              "Business time profile: generic|im-conversation|im-message|data-compass|ads-report");
  f.StringVar(&opts->preset, "preset", "", "last-7d", "Time preset: today|yesterday|last-7d|last-30d");
  f.StringVar(&opts->start, "start", "", "", "Explicit start date/time");
  f.StringVar(&opts->end, "end", "", "", "Explicit end date/time");
  f.StringVar(&opts->now, "now", "", "", "Override current time for testing, RFC3339 or yyyy-MM-dd");
  f.StringVar(&opts->timezone, "timezone", "", "Asia/Shanghai", "IANA timezone");
  registerOutputFlagsWithDefault(*cmd, "json");
  refuseUnknownFlags(attachStaticContract(cmd.get(), timeResolveContract));
  cmd->Run = [opts](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // A name outside the help's list is refused, not resolved as generic.
    static const std::vector<std::string> kProfiles = {"generic", "im-conversation", "im-message", "data-compass",
                                                       "ads-report"};
    // This normalised copy serves the check alone: " Data-Compass " becomes "data-compass" and
    // passes. The resolver still receives the flag as typed.
    const std::string profile = strutil::Lower(strutil::Trim(opts->profile));
    // Two values pass without being in the list: an empty name, and "im", which resolves to
    // im-conversation. Since the error prints kProfiles, "im" is accepted but never offered as a
    // choice.
    if (!profile.empty() && profile != "im" && std::ranges::find(kProfiles, profile) == kProfiles.end()) {
      return std::unexpected(newInvalidChoiceError("--profile", opts->profile, kProfiles));
    }
    // Runs after the profile check, so a bad profile is reported ahead of a bad zone, preset or
    // range.
    auto resolved = biztime::Resolve(opts->profile, opts->preset, opts->start, opts->end, opts->now, opts->timezone);
    if (!resolved) return std::unexpected(resolved.error());
    return writeSuccessEnvelopeJSONWithMeta(&c, *resolved, nullptr);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cobracmd::Command> newTimeCommand() {
  auto cmd = newCommandGroup("time", "Resolve business time windows");
  attachStaticContract(cmd.get(), StaticCommandContract{});  // schema walks through it
  cmd->AddCommand(newTimeResolveCommand());
  return cmd;
}

}  // namespace sellbox::app
