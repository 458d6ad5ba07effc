#include "app/system/time_cmd.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "app/frame/json_envelope.hpp"
#include "app/frame/output_helpers.hpp"
#include "app/frame/static_contracts.hpp"
#include "app/frame/version.hpp"
#include "biztime/biztime.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app {
namespace {

std::unique_ptr<cobracmd::Command> newTimeResolveCommand() {
  struct resolveOptions {
    std::string profile, preset, start, end, now, timezone;
  };
  auto opts = std::make_shared<resolveOptions>();
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = "resolve";
  cmd->Short = "Resolve common business time expressions into tool-ready fields";
  cmd->ArgsRule = cobracmd::ArbitraryArgs();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&opts->profile, "profile", "", "generic",
              "Business time profile: generic|im-conversation|im-message|data-compass|ads-report");
  f.StringVar(&opts->preset, "preset", "", "last-7d", "Time preset: today|yesterday|last-7d|last-30d");
  f.StringVar(&opts->start, "start", "", "", "Explicit start date/time");
  f.StringVar(&opts->end, "end", "", "", "Explicit end date/time");
  f.StringVar(&opts->now, "now", "", "", "Override current time for testing, RFC3339 or yyyy-MM-dd");
  f.StringVar(&opts->timezone, "timezone", "", "Asia/Shanghai", "IANA timezone");
  registerOutputFlagsWithDefault(*cmd, "json");
  cmd->Run = [opts](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    auto resolved = biztime::Resolve(opts->profile, opts->preset, opts->start, opts->end, opts->now, opts->timezone);
    if (!resolved) return std::unexpected(resolved.error());
    return writeSuccessEnvelopeJSONWithMeta(&c, *resolved, nullptr);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cobracmd::Command> newTimeCommand() {
  auto cmd = newCommandGroup("time", "Resolve business time windows");
  attachStaticContract(cmd.get(), staticCommandContract{});  // schema walks through it
  cmd->AddCommand(newTimeResolveCommand());
  return cmd;
}

}  // namespace sellbox::app
