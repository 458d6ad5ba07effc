// `sellbox workflow analysis-brief get-date`: the date anchors an agent needs
// before asking for data, in China Standard Time, plus the latest
// store-analytics partition (daily partitions follow Pacific Time and lag
// two days behind).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/analysisbrief/collect/fetch_all.hpp"
#include "app/analysisbrief/commands.hpp"
#include "biztime/dates.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "biztime/zone.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::analysisbrief {
namespace {

// "MM-DD HH:MM" in CST of midnight Pacific Time starting the day after the
// partition date; empty when the Pacific zone cannot be loaded.
std::string abfetchBeijingCutoff(const biztime::ChatCSTClock& partition) {
  // Partition 2026-12-12 ends at 2026-12-13 00:00 in Los Angeles, which is 08:00 UTC and 16:00
  // CST, so the text is "12-13 16:00". In July the same midnight falls at 07:00 UTC and gives
  // 15:00, so the offset must come from zone data and cannot be a constant.
  auto zone = biztime::LoadZone("America/Los_Angeles");
  if (!zone) return "";
  using namespace std::chrono;
  // Adding the day to sys_days, not to the day field, carries over month and year ends: 11-30
  // becomes 12-01.
  const sys_days nextDay = sys_days{year{partition.year} / month{static_cast<unsigned>(partition.month)} /
                                    day{static_cast<unsigned>(partition.day)}} +
                           days{1};
  // Not a real instant yet: this is the Pacific wall-clock midnight counted as if it were UTC.
  // ToUTC turns it into the true time.
  const std::int64_t localMidnight = duration_cast<seconds>(nextDay.time_since_epoch()).count();
  const std::int64_t utc = zone->ToUTC(localMidnight);
  const biztime::ChatCSTClock cst =
      biztime::chatCSTClock(biztime::ChatInstant{duration_cast<system_clock::duration>(seconds{utc})});
  return fmt::format("{:02d}-{:02d} {:02d}:{:02d}", cst.month, cst.day, cst.hour, cst.minute);
}

}  // namespace

// Takes the time as an argument, so all dates of one payload derive from the same instant and
// cannot straddle midnight. It also lets the tests fix the time.
jsonstrict::Value datePayload(std::chrono::system_clock::time_point now,
                                           const std::vector<std::int64_t>& offsets) {
  using biztime::chatCSTAddDays;
  using biztime::chatCSTDateText;
  // Flips the sign, so a positive n means days in the past.
  auto daysAgo = [&](std::int64_t n) { return chatCSTDateText(chatCSTAddDays(now, -n)); };
  jsonstrict::Value out = jsonstrict::Value::object();
  out["today"] = chatCSTDateText(now);
  out["yesterday"] = daysAgo(1);
  out["seven_days_ago"] = daysAgo(7);
  out["thirty_days_ago"] = daysAgo(30);
  // The partition is two days back and counts as the last day of its windows: seven days start at
  // 2 + 6 = 8 days ago, thirty at 2 + 29 = 31. The plain seven_days_ago above is a distance from
  // today instead.
  out["data_compassy_date"] = daysAgo(2);
  out["data_compassy_seven_days_ago"] = daysAgo(8);
  out["data_compassy_thirty_days_ago"] = daysAgo(31);
  out["weekday"] = biztime::chatCSTWeekdayName(now);
  // Has to use the same two-day lag as data_compassy_date, or the cutoff would belong to another
  // partition.
  out["beijing_cutoff_display"] = abfetchBeijingCutoff(biztime::chatCSTClock(chatCSTAddDays(now, -2)));
  jsonstrict::Value nDays = jsonstrict::Value::object();
  for (std::int64_t n : offsets) {
    // Zero and negative offsets are dropped without an error. A repeated offset writes the same
    // key again, so {8, 8} yields one entry.
    if (n > 0) nDays[std::to_string(n)] = daysAgo(n);
  }
  // Absent rather than empty when no positive offset was given, so readers can test for the key.
  if (!nDays.empty()) out["n_days_ago"] = std::move(nDays);
  return out;
}

std::unique_ptr<cobracmd::Command> newAnalysisBriefGetDateCommand(const WorkflowGroupInputs&) {
  // Shared with Run because the flag keeps a raw pointer to the vector and is parsed after this
  // function has returned.
  auto days = std::make_shared<std::vector<std::int64_t>>();
  auto cmd = cobracmd::NewCommand("get-date", "Get current analysis date anchors in China Standard Time");
  cmd->Flags().Int64SliceVar(days.get(), "days", "", {}, "Additional day offsets to compute (e.g. --days 8,14)");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.Idempotent = true;
    contract.OutputFields = {
        {"today", "string", "Current date in YYYY-MM-DD format"},
        {"yesterday", "string", "Yesterday date in YYYY-MM-DD format"},
        {"seven_days_ago", "string", "Date seven days before today in YYYY-MM-DD format"},
        {"thirty_days_ago", "string", "Date thirty days before today in YYYY-MM-DD format"},
        {"data_compassy_date", "string",
         "Latest data-compass partition date in Pacific Time (YYYY-MM-DD); pass to fetch-all-data as "
         "--data-compassy-date"},
        {"data_compassy_seven_days_ago", "string",
         "data_compassy_date minus 6 days; pass to fetch-all-data as --data-compassy-seven-days-ago"},
        {"data_compassy_thirty_days_ago", "string",
         "data_compassy_date minus 29 days; 30-day window start anchored to Pacific-Time partition"},
        {"beijing_cutoff_display", "string",
         "Beijing-time cutoff of the latest partition (MM-DD HH:MM), DST-aware; use in report signature line as "
         "更新至：美西 {data_compassy_date} (北京 {beijing_cutoff_display} 前数据)"},
        {"n_days_ago", "object", "Map of requested N to the date N days before today (only present when --days is "
                                 "specified)"},
        {"weekday", "string", "Current weekday name in CST"},
    };
    return contract;
  });
  cmd->Run = [days](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    const jsonstrict::Value payload = datePayload(std::chrono::system_clock::now(), *days);
    auto written = writeSuccessEnvelopeJSONWithMeta(&c, payload, nullptr);
    if (!written) return std::unexpected(written.error());
    return {};
  };
  return cmd;
}

}  // namespace sellbox::app::analysisbrief
