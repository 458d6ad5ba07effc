// The writes in flight in this process, for the error of a stopped run.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errors/error.hpp"
#include "writeclaim/claim_errors.hpp"

namespace sellbox::writeclaim {

// A write on its way: from just before its request leaves to its answer.
// A run stopped meanwhile (the interrupt's grace ran out) answers with the
// write's unknown outcome, naming its claim, instead of a plain "rerun".
// Thread-safe; Perform opens one around its send.
class Sending {
 public:
  Sending(std::string claimPath, UnknownOutcome how);
  Sending(const Sending&) = delete;
  Sending& operator=(const Sending&) = delete;
  ~Sending();

 private:
  std::uint64_t id_;
};

// A step of this run whose write was made and answered: a run that prints
// its steps' answers only when it ends names them when it is stopped, so
// the caller knows they were made (its rerun answers them from their kept
// answers).
void NoteStepMade(std::string step);
// The same, with the record the run's result would list for it (a sent
// message's ids and receipt): a stopped run lists those too
// (details.madeItems).
void NoteStepMade(std::string step, nlohmann::ordered_json item);

// The unknown-outcome error of the writes in flight now (the first of
// them), or nullopt when none is: for the end of a stopped run. It names
// the steps already made (details.madeSteps, their count details.madeCount,
// and the records given for them details.madeItems), and notes its step on
// the claim it names (MarkStopped).
[[nodiscard]] std::optional<errors::Error> StoppedInFlightError();

// The claim at `claimPath` of the made write `write` marked made, taken
// again where its answer settled it, keeping `answer` (compact JSON), for a
// write whose use failed after its answer was kept: a rerun says it was
// made. A claim another run holds now is left to it.
[[nodiscard]] std::expected<void, errors::Error> MarkMadeAgain(const std::string& claimPath, const Write& write,
                                                              std::string_view answer);

// The end of a run as to the writes it made, for the frame that printed its
// answer. Each claim this run could not settle is said on `warnings` (that
// the write was made, where it was, and the claim, marked made or not).
// `err`, when it says the run's answer or record could not be written
// (write_output_failed, artifact_write_failed) after this run made writes,
// becomes the unrecorded error with their answers, and their claims are
// marked made (taken again where they were settled), so that the same write
// asked again, from any folder, is told it was made and is not sent; any
// other `err` comes back as it is.
[[nodiscard]] errors::Error EndRun(const errors::Error& err, std::ostream& warnings);

}  // namespace sellbox::writeclaim
