// The read-only executor of the analysis brief: every remote read of the
// brief resolves a dotted catalog tool path, is refused when the tool could
// change state, runs on the session's runner, is judged a success or not,
// and leaves one metrics step per call that reached the runner.
//
// The executor is passed by value; copies share one metrics record, whose
// changes happen under its own lock, so parallel tasks lose no step.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "executor/fwd.hpp"
#include "ir/fwd.hpp"
#include "storedata/source_call.hpp"
#include "ctx/context.hpp"
#include "ir/json_value.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storedata {

// A copy of the metrics of one collection.
struct AnalysisBriefMetricsSnapshot {
  // One object per call that reached the runner, in completion order, with
  // exactly the keys path, commandPath, command, product, tool, success,
  // rawResponseBytes, responseBytes, payloadBytes.
  std::vector<jsonstrict::Value> steps;
  std::int64_t mcpCallCount = 0;
  std::int64_t mcpRawResponseBytes = 0;
  std::int64_t mcpResponseBytes = 0;
  std::int64_t mcpPayloadBytes = 0;
  std::string fullResultPath;  // absolute path of full_results.json, once written
  std::int64_t fullResultFileBytes = 0;
};

// The call metrics of one collection. Safe from any thread.
class AnalysisBriefMetrics {
 public:
  // Counts one call, adds its byte counts and appends its step; the labels
  // are trimmed of white space.
  void record(std::string_view path, std::string_view commandPath, std::string_view command,
              std::string_view product, std::string_view tool, std::int64_t rawResponseBytes,
              std::int64_t responseBytes, std::int64_t payloadBytes, bool success);
  // Notes the full-results file once it is written.
  void setFullResult(std::string path, std::int64_t fileBytes);
  [[nodiscard]] AnalysisBriefMetricsSnapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  AnalysisBriefMetricsSnapshot data_;
};

// snapshot() of the record; an empty snapshot for nullptr.
[[nodiscard]] AnalysisBriefMetricsSnapshot snapshotAnalysisBriefMetrics(const AnalysisBriefMetrics* metrics);

// The outcome of one named call: `value` is the accepted reply (absent on
// failure), `err` the failure (absent on success).
struct AnalysisBriefCallResult {
  ir::JSONValue value;
  std::optional<errors::Error> err;
};
using AnalysisBriefCallResults = std::map<std::string, AnalysisBriefCallResult>;

struct AnalysisBriefExecutor {
  cobracmd::Command* cmd = nullptr;  // the running command; may be null
  // When set, used in place of the command's context (a caller that bounds
  // some calls by its own deadline sets it on a copy).
  std::optional<ctx::Context> ctx;
  const ir::Catalog* cat = nullptr;  // the loaded catalog; outlives the executor
  std::shared_ptr<executor::Runner> runner;  // shared by all copies; must take concurrent calls
  std::shared_ptr<AnalysisBriefMetrics> metrics;  // null: nothing recorded

  // One read-only call. Resolution errors come back unchanged (no step); a
  // state-changing tool fails with reason invalid_parameter_value, subreason
  // mutating_command, "analysis brief only supports read-only commands" (no
  // runner call, no step); a runner error comes back unchanged (step with
  // success false, zero bytes). The reply is accepted only when it is an
  // object, its "success" is not false, an object "data" has no "success"
  // false, and it has no "error" key at all; otherwise the error text is
  // analysisBriefErrorText of the reply. Success returns the whole reply.
  [[nodiscard]] std::expected<jsonstrict::Value, errors::Error> call(std::string_view path,
                                                                     const jsonstrict::Value& params) const;

  // Runs every call of the table through `call` with `limit` workers (0 or
  // less, or above the number of calls: one per call), handing names out in
  // ascending order. Returns after all calls ended; every name has an entry,
  // a failure being an entry with `err`. Never fails as a whole.
  [[nodiscard]] AnalysisBriefCallResults callParallelWithLimit(const AnalysisBriefSourceCalls& calls,
                                                               int limit) const;
};

// Whether a reply counts as a success: an object whose "success" is not the
// boolean false, whose "data", when an object, has no "success" false
// either, and which has no "error" key at all (null included).
[[nodiscard]] bool analysisBriefPayloadSucceeded(const jsonstrict::Value& payload);

// The error text of a rejected reply: the default text form of its "error",
// else of its "data"."error", else the reply's JSON cut to 1,000 bytes.
// A failed source call's text for the collection's errors and warnings:
// the error's text, with the service's words where it refused and the text
// does not hold them (the gateway's envelope keeps them apart).
[[nodiscard]] std::string analysisBriefFailureText(const errors::Error& err);
[[nodiscard]] std::string analysisBriefErrorText(const jsonstrict::Value& payload);

}  // namespace sellbox::storedata
