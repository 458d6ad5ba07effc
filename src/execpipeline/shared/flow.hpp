// Local flows: ordered local steps that product pipelines attach to a
// catalog tool command, sharing one FlowState.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <any>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "ir/json_value.hpp"
#include "ir/model.hpp"

namespace sellbox::execpipeline {

// What a failing step or hook does: "abort" (or empty) fails, "warn" writes
// a warning line and goes on, anything else ("ignore") goes on silently.
using FailPolicy = std::string;
inline constexpr std::string_view kFailAbort = "abort";
inline constexpr std::string_view kFailWarn = "warn";
inline constexpr std::string_view kFailIgnore = "ignore";

// Receives warning and error text; an empty Writer means standard error.
using Writer = std::function<void(std::string_view text)>;
void WriteTo(const Writer& writer, std::string_view text);

// Reserved keys of FlowState::Values.
inline constexpr std::string_view kOutputKey = "_output";
inline constexpr std::string_view kRawRequestKey = "_raw_request";
inline constexpr std::string_view kRawResponseKey = "_raw_response";
// Holds a std::function<void()> (or void(*)()) called once when the flow
// ends, however it ends; a value of another type is ignored.
inline constexpr std::string_view kCleanupKey = "_cleanup";

struct FlowState {
  // The command's parameters, a JSON object.
  ir::JSONValue Params;
  // Values steps hand to later steps; created empty by ExecuteWithStderr.
  std::optional<std::map<std::string, std::any, std::less<>>> Values;
  ir::Product Product;
  ir::Tool Tool;
  // A dry run: steps with side effects are skipped; the others may read it.
  bool DryRun = false;

  // Values[key] as text: "" when absent or empty, a string as is, numbers in
  // shortest decimal form, booleans as true/false, JSON as its text; ""
  // for any other type.
  [[nodiscard]] std::string GetString(std::string_view key) const;
  // Stores `value` under `key` for the later steps, replacing what was there.
  void Set(std::string_view key, std::any value);
  // Values[key] when it holds a T; nullptr when absent or of another type.
  template <class T>
  [[nodiscard]] const T* Find(std::string_view key) const {
    if (!Values) return nullptr;
    auto it = Values->find(key);
    return it == Values->end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  [[nodiscard]] T* Find(std::string_view key) {
    return const_cast<T*>(std::as_const(*this).template Find<T>(key));
  }
};

struct FlowStep {
  std::string Name;
  std::function<std::expected<void, errors::Error>(const ctx::Context&, FlowState&)> Run;
  FailPolicy OnFail;
  // Posts to a service, writes files or otherwise changes something: never
  // run in a dry run.
  bool SideEffects = false;
};

// A string flag the tool command adds for the flow (unless one of that name
// exists) and passes into the parameters when the user sets it.
struct FlowFlag {
  std::string Name;
  std::string Description;
};

struct FlowResult {
  // The value under _output; empty when no step set it.
  std::any Payload;
  std::string RawRequest;
  std::string RawResponse;
};

struct CommandFlow {
  std::vector<FlowStep> Steps;
  std::vector<FlowFlag> ExtraFlags;

  // Runs the steps in order. An aborting failure gives "flow step N (name):
  // <error>" with the step's error reachable; ErrFlowHalted (or an error
  // wrapping it) ends the flow early as a success. _cleanup runs on every
  // way out. Warnings go to `stderr_writer`.
  [[nodiscard]] std::expected<FlowResult, errors::Error> ExecuteWithStderr(const ctx::Context& context,
                                                                           FlowState& state,
                                                                           const Writer& stderr_writer = {}) const;
};

// One step of AbortingFlow: its name, what it runs, and whether it changes
// something (never run in a dry run).
struct AbortingStep {
  std::string Name;
  decltype(FlowStep::Run) Run;
  bool SideEffects = false;
};

// A flow of `steps` in order, each failing the flow when it fails.
[[nodiscard]] CommandFlow AbortingFlow(std::vector<AbortingStep> steps);

// The sentinel a step returns to end its flow early as a success ("flow
// halted"); IsFlowHalted also finds it inside wrapping errors.
[[nodiscard]] errors::Error ErrFlowHalted();
[[nodiscard]] bool IsFlowHalted(const errors::Error& err);

// The "default text form" of a value kept in Values or of a JSON value, as
// GetString and the script hook environment print it.
[[nodiscard]] std::string ValueText(const std::any& value);
[[nodiscard]] std::string JSONText(const nlohmann::ordered_json& value);

}  // namespace sellbox::execpipeline
