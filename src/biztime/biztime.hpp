// Business time windows: a preset (today, yesterday, last-7d, last-30d) or
// an explicit start and end turned into the time parameters marketplace
// tools expect. A small table of time profiles describes how each tool
// family names and encodes its time parameters; a tool's profile is inferred
// from its input schema. Business dates are computed in Asia/Shanghai unless
// a caller names another IANA zone, never in the machine's local zone.
// No state: every call may run from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::biztime {

inline constexpr std::string_view kBusinessTimezone = "Asia/Shanghai";
// The marketplace's trade days; built in like the business zone.
inline constexpr std::string_view kPacificTimezone = "America/Los_Angeles";

struct TimeProfile {
  std::string Name;
  std::string Timezone;
  std::string MaxWindow;  // "30d"; also durations such as "36h"
  bool AllowFuture = false;
  std::vector<std::string> AcceptedPresets;
  std::vector<std::string> MapsTo;
  std::string DefaultPreset;
  std::int64_t Count = 0;  // sent as "count" when above 0
  std::string BeginDateTimeField;
  std::string EndDateTimeField;
  std::string StartMillisField;
  std::string StatisticsTypeField;
};

// Trimmed and lower-cased; "im", "im-message" and "im-conversation" give
// im-conversation, "data-compass" and "ads-report" their own profile, every
// other name (empty included) generic. A fresh copy every time.
[[nodiscard]] TimeProfile LookupProfile(std::string_view name);

// The profile whose parameters a tool declares (`params`: the names of its
// input schema, in order), first match: limitTimeStamp, statisticsType,
// beginDateTime with endDateTime, startDate with endDate. nullopt without a
// match. Callers pass the names so that dates need not know the tool model.
[[nodiscard]] std::optional<TimeProfile> InferProfile(std::span<const std::string> params);

// The resolved window as a JSON object: profile, timezone, start, end
// (RFC 3339 with the zone's offset), startDate, endDate and the profile's
// own fields. `now` empty means the current time; explicit `start`/`end`
// override the preset. Failure: a validation error with reason
// invalid_parameter_value and subreason invalid_timezone, invalid_time,
// invalid_time_preset, invalid_time_window, time_window_too_large or
// future_time_window.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> Resolve(std::string_view profile,
                                                                           std::string_view preset,
                                                                           std::string_view start,
                                                                           std::string_view end,
                                                                           std::string_view now,
                                                                           std::string_view timezone);

// The resolved values of the tool's own parameters (`params`, as for
// InferProfile), for the inferred profile in its zone. nullopt when the tool
// has no profile; an error when resolving fails.
[[nodiscard]] std::expected<std::optional<nlohmann::ordered_json>, errors::Error> ParamsForTool(
    std::string_view preset, std::string_view now, std::span<const std::string> params);

// What schema discovery shows as the tool's time hint; nullopt without a
// profile.
[[nodiscard]] std::optional<nlohmann::ordered_json> HintForTool(std::span<const std::string> params);

}  // namespace sellbox::biztime
