/*
 * Builds the get-date command, whose constructor takes no store, flags or runner. Flag parsing
 * fills a shared vector of day offsets, then the handler computes the payload from the current
 * time and those offsets and passes it to the shared result writer.
 */
#include "app/chatanalysis/get_date_cmd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "biztime/dates.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

}  // namespace

std::unique_ptr<cobracmd::Command> newChatAnalysisGetDateCommand() {
  // Held by shared pointer because two parties use it after this function returns: the flag writes
  // parsed offsets into it, and the Run closure reads them.
  auto days = std::make_shared<std::vector<std::int64_t>>();
  auto cmd = cobracmd::NewCommand("get-date", "Get chat-analysis date anchors in China Standard Time");
  cmd->Flags().Int64SliceVar(days.get(), "days", "", {}, "Additional day offsets to compute");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.Idempotent = true;
    contract.OutputFields = {{"today", "string", "Current date in CST"},
                             {"timestamp_ms", "string", "Current timestamp in milliseconds"},
                             {"lunar_date", "string", "Chinese lunar date"},
                             {"current_time", "string", "Human-readable current time"},
                             {"weekday", "string", "Day of the week"},
                             {"lunar_ganzhi", "string", "The lunar year's stem and branch"},
                             {"yesterday", "string", "Yesterday's date"},
                             {"seven_days_ago", "string", "The date seven days ago"},
                             {"thirty_days_ago", "string", "The date thirty days ago"}};
    return contract;
  });
  cmd->Run = [days](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // The clock is read on each run, not when the command is built. Without --days the vector is
    // empty and the payload is computed with no extra offsets.
    const jsonstrict::Value payload = chatAnalysisDatePayload(std::chrono::system_clock::now(), *days);
    return writeChatAnalysisWorkflowResult(c, payload, nullptr);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis
