// `workflow chat-analysis calc-silence`: buyer silence since the last message
// and the follow-up scenario, for one timestamp or a JSON object on stdin.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

struct ChatSilence;

using NowFunc = std::function<std::chrono::system_clock::time_point()>;

// `clock` is read once per classified timestamp; empty means the system clock.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisCalcSilenceCommandWithClock(NowFunc clock);

// now, now_timestamp_ms, buyer_last_msg_time, buyer_last_msg_timestamp_ms,
// diff_hours, diff_days (one decimal, halves away from zero), silence_level,
// silence_label, scenario.
[[nodiscard]] jsonstrict::Value silencePayload(const ChatSilence& silence);

// For a non-blank --output: the path checked as "--output" and its parent
// directory created (0755).
[[nodiscard]] std::expected<void, errors::Error> ensureCalcSilenceOutputDir(cobracmd::Command& cmd);

}  // namespace sellbox::app::chatanalysis
