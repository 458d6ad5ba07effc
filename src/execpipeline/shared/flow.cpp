#include "execpipeline/shared/flow.hpp"

#include <cstdint>
#include <cstdio>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/secrets.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::execpipeline {
namespace {

struct FlowHalted {};

// Calls the flow's _cleanup when it goes out of scope, so an abort, a halt
// and an exception thrown by a step all release what earlier steps opened.
class CleanupGuard {
 public:
  explicit CleanupGuard(const FlowState& state) : state_(state) {}
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;
  ~CleanupGuard() {
    if (!state_.Values) return;
    auto it = state_.Values->find(kCleanupKey);
    if (it == state_.Values->end()) return;
    try {
      if (const auto* fn = std::any_cast<std::function<void()>>(&it->second)) {
        if (*fn) (*fn)();
      } else if (const auto* ptr = std::any_cast<void (*)()>(&it->second)) {
        if (*ptr != nullptr) (*ptr)();
      }
    } catch (...) {
      // A destructor must not throw; the flow's own outcome stands.
    }
  }

 private:
  const FlowState& state_;
};

}  // namespace

void WriteTo(const Writer& writer, std::string_view text) {
  if (writer) {
    writer(text);
    return;
  }
  // Past the masking stream of std::cerr: masked here.
  const std::string masked = errors::MaskRegisteredSecrets(text);
  std::fwrite(masked.data(), 1, masked.size(), stderr);
  std::fflush(stderr);
}

CommandFlow AbortingFlow(std::vector<AbortingStep> steps) {
  CommandFlow flow;
  for (AbortingStep& step : steps) {
    flow.Steps.push_back({std::move(step.Name), std::move(step.Run), std::string(kFailAbort), step.SideEffects});
  }
  return flow;
}

errors::Error ErrFlowHalted() {
  static const errors::Error halted = errors::Typed("flow halted", FlowHalted{});
  return halted;
}

bool IsFlowHalted(const errors::Error& err) { return errors::As<FlowHalted>(err) != nullptr; }

std::string JSONText(const nlohmann::ordered_json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (jsonstrict::IsNumber(value)) return jsonstrict::NumberText(value);
  return jsonstrict::Encode(value);
}

std::string ValueText(const std::any& value) {
  if (!value.has_value()) return "";
  if (const auto* s = std::any_cast<std::string>(&value)) return *s;
  if (const auto* s = std::any_cast<std::string_view>(&value)) return std::string(*s);
  if (const auto* s = std::any_cast<const char*>(&value)) return *s != nullptr ? std::string(*s) : "";
  if (const auto* b = std::any_cast<bool>(&value)) return *b ? "true" : "false";
  if (const auto* i = std::any_cast<int>(&value)) return std::to_string(*i);
  if (const auto* i = std::any_cast<long>(&value)) return std::to_string(*i);
  if (const auto* i = std::any_cast<long long>(&value)) return std::to_string(*i);
  if (const auto* i = std::any_cast<unsigned>(&value)) return std::to_string(*i);
  if (const auto* i = std::any_cast<unsigned long>(&value)) return std::to_string(*i);
  if (const auto* i = std::any_cast<unsigned long long>(&value)) return std::to_string(*i);
  if (const auto* d = std::any_cast<double>(&value)) return fmt::format("{}", *d);
  if (const auto* f = std::any_cast<float>(&value)) return fmt::format("{}", *f);
  if (const auto* j = std::any_cast<nlohmann::ordered_json>(&value)) return JSONText(*j);
  if (const auto* j = std::any_cast<nlohmann::json>(&value)) return JSONText(nlohmann::ordered_json(*j));
  return "";
}

void FlowState::Set(std::string_view key, std::any value) {
  if (!Values) Values.emplace();
  Values->insert_or_assign(std::string(key), std::move(value));
}

std::string FlowState::GetString(std::string_view key) const {
  if (!Values) return "";
  auto it = Values->find(key);
  return it == Values->end() ? "" : ValueText(it->second);
}

std::expected<FlowResult, errors::Error> CommandFlow::ExecuteWithStderr(const ctx::Context& context,
                                                                        FlowState& state,
                                                                        const Writer& stderr_writer) const {
  if (!state.Values) state.Values.emplace();
  CleanupGuard cleanup(state);
  for (std::size_t i = 0; i < Steps.size(); ++i) {
    const FlowStep& step = Steps[i];
    if (state.DryRun && step.SideEffects) continue;
    if (!step.Run) continue;
    auto ran = step.Run(context, state);
    if (ran) continue;
    const errors::Error& err = ran.error();
    if (IsFlowHalted(err)) break;
    if (step.OnFail.empty() || step.OnFail == kFailAbort) {
      return std::unexpected(errors::Wrap(fmt::format("flow step {} ({}): {}", i + 1, step.Name, err.Text()), err));
    }
    if (step.OnFail == kFailWarn) {
      WriteTo(stderr_writer, fmt::format("WARN: step {} failed: {}\n", step.Name, err.Text()));
    }
  }
  FlowResult result;
  if (auto it = state.Values->find(kOutputKey); it != state.Values->end()) result.Payload = it->second;
  result.RawRequest = state.GetString(kRawRequestKey);
  result.RawResponse = state.GetString(kRawResponseKey);
  return result;
}

}  // namespace sellbox::execpipeline
