// The read that can show whether a catalog write took effect: a read-only
// command of the write's own group, run as the caller would run it, with
// every flag it needs filled in from the write's parameters or a window
// around the write's attempt.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "executor/write_outcome.hpp"
#include "ir/model.hpp"

namespace sellbox::cli {

// How far either side of a write's attempt a time-window read looks: the
// service's clock and this one may disagree by a few minutes.
inline constexpr std::chrono::minutes kWriteCheckMargin{15};

struct WriteCheckRead {
  struct Flag {
    std::string Name;
    std::string Value;       // shell-quoted where needed; empty for a time value
    int TimeOffsetSign = 0;  // -1 / +1: the attempt minus / plus the margin, in Unix milliseconds
  };
  const ir::Product* Product = nullptr;
  const ir::Tool* Read = nullptr;  // nullptr: no read of the group can show the write
  std::vector<Flag> Flags;

  // The read's command line for a write attempted at `attempt`.
  [[nodiscard]] std::string CommandAt(std::chrono::system_clock::time_point attempt) const;
};

// The read of `product` that best shows the write `tool` makes with
// `params` (the parameters after defaults, the wrapper's members lifted):
// one that shares the most of the write's identifiers, else one that covers
// a time window around it. Deprecated and locally answered tools never.
[[nodiscard]] WriteCheckRead FindWriteCheckRead(const ir::Product& product, const ir::Tool& tool,
                                                const nlohmann::ordered_json& params);

// The check step of the write: the read to run, or that none exists and
// what to look at; then when the write may be sent again (`claimed`: how
// its claim is let go).
[[nodiscard]] std::string WriteCheckStep(const WriteCheckRead& read, const ir::Product& product, const ir::Tool& tool,
                                         const nlohmann::ordered_json& params,
                                         std::chrono::system_clock::time_point attempt, bool claimed);

// The check step every write names when its outcome is unknown, whichever
// road sent it: a tool command's claimed write (`claimed`) or a write a
// workflow sent through the catalog runner. `params` are the parameters the
// invocation sends (after defaults). The read is looked for only when the
// step is told; `product`, `tool` and `params` must outlive the step.
[[nodiscard]] executor::CheckStep WriteCheckStepOf(const ir::Product& product, const ir::Tool& tool,
                                                   const nlohmann::ordered_json& params, bool claimed);

}  // namespace sellbox::cli
