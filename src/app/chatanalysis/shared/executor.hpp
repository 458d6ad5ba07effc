// The tool executor of the chat-analysis commands: runs a catalog tool by
// its dotted command path in this process and counts what the calls cost.
//
// One metrics record belongs to one command run. Parallel fetch tasks each
// copy the executor; every copy points at the same record, whose updates
// are made under its lock, so no count or step is lost.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"
#include "ir/fwd.hpp"
#include "jsonstrict/json.hpp"
#include "writeclaim/request_claim.hpp"
#include "writeclaim/write_claim.hpp"

namespace sellbox::app::chatanalysis {

// One successful call: members commandPath, product, tool, rawResponseBytes,
// responseBytes, payloadBytes.
struct WorkflowStep {
  std::string commandPath;
  std::string product;
  std::string tool;
  std::int64_t rawResponseBytes = 0;
  std::int64_t responseBytes = 0;
  std::int64_t payloadBytes = 0;
};

// The counters of one command run; filled only by runTool. Safe from any
// thread.
class WorkflowMetrics {
 public:
  struct Snapshot {
    std::int64_t mcpCallCount = 0;
    std::int64_t mcpRawResponseBytes = 0;
    std::int64_t mcpResponseBytes = 0;
    std::int64_t mcpPayloadBytes = 0;
    std::vector<WorkflowStep> steps;  // in completion order

    // Adds the counts of another run, its steps after these.
    Snapshot& add(const Snapshot& other);
  };

  // Counts one successful call and appends its step, as one change.
  void record(WorkflowStep step);
  [[nodiscard]] Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  Snapshot data_;
};

struct Executor {
  std::optional<ctx::Context> ctx;        // empty: the command's context
  cobracmd::Command* cmd = nullptr;       // may be null
  const ir::Catalog* cat = nullptr;       // the invocation's catalog; outlives the executor
  std::shared_ptr<executor::Runner> runner;
  WorkflowMetrics* metrics = nullptr;  // null: nothing counted

  // The context its calls and claims run under: ctx, else the command's
  // (the background context when it has no command either).
  [[nodiscard]] ctx::Context callContext() const;

  // Resolves `commandPath` (runner fallback included) and runs the tool with
  // `params` (a JSON object). Returns the payload the catalog runner yields
  // (the success envelope; null when the tool produced none). Resolution and
  // execution errors come back unchanged and count nothing.
  // A write the workflow claimed itself goes with its `ticket`.
  [[nodiscard]] std::expected<jsonstrict::Value, errors::Error> runTool(
      std::string_view commandPath, const jsonstrict::Value& params,
      std::optional<writeclaim::SentUnderClaim> ticket = std::nullopt) const;
  // runTool that also tells whether the tool's own answer said
  // success=true (the gateway path unwraps that envelope from the payload).
  [[nodiscard]] std::expected<jsonstrict::Value, errors::Error> runToolAnswer(
      std::string_view commandPath, const jsonstrict::Value& params, bool& successMarked,
      std::optional<writeclaim::SentUnderClaim> ticket = std::nullopt) const;
  // The name the tool command at `commandPath` claims a write with `params`
  // under, so a workflow's own claim of the same request is that one.
  [[nodiscard]] std::expected<writeclaim::Write, errors::Error> requestWriteOf(std::string_view commandPath,
                                                                               const jsonstrict::Value& params) const;
  // What the tool command at `commandPath` sends for `params`, claimed as
  // `name`: the workflow claims it and runs the call with its ticket.
  [[nodiscard]] std::expected<writeclaim::Outgoing, errors::Error> outgoingOf(std::string_view commandPath,
                                                                             const jsonstrict::Value& params,
                                                                             writeclaim::Write name) const;
};

}  // namespace sellbox::app::chatanalysis
