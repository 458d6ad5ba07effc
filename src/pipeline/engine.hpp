// The argument-correction engine: handlers grouped by the phase they serve,
// run in registration order on one shared context.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::pipeline {

// 0 rewrites the argument vector before parsing; 1 rewrites parsed values.
enum class Phase : int { PreParse = 0, PostParse = 1 };
inline constexpr Phase PhasePreParse = Phase::PreParse;
inline constexpr Phase PhasePostParse = Phase::PostParse;

// One flag of the command being invoked.
struct FlagInfo {
  std::string Name;          // long name without dashes
  std::string PropertyName;  // schema property behind the flag; may be empty
  std::string Type;          // the flag value's type name ("bool", "string", "int", ...)
};

// Shared by the handlers of one run.
struct Context {
  std::vector<std::string> Args;
  // Parameter values by name; absent before parsing.
  std::optional<std::map<std::string, std::string>> Params;
  std::vector<FlagInfo> FlagSpecs;
  // Each repair a handler made of the line, in words the answer names it by.
  std::vector<std::string> Warnings;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Rewrites the context; fails only on an internal fault of the handler.
  [[nodiscard]] virtual std::expected<void, errors::Error> Handle(Context& ctx) = 0;
  [[nodiscard]] virtual std::string_view Name() const = 0;
  [[nodiscard]] virtual pipeline::Phase Phase() const = 0;
};

class Engine {
 public:
  // Appends the handler to the list of the phase it reports; null is ignored.
  void Register(std::unique_ptr<Handler> handler);
  void RegisterAll(std::vector<std::unique_ptr<Handler>> handlers);
  // Runs the phase's handlers in registration order on ctx; the first failure
  // stops the run and is returned, leaving ctx as that handler left it.
  [[nodiscard]] std::expected<void, errors::Error> RunPhase(pipeline::Phase phase, Context& ctx);
  [[nodiscard]] bool HasHandlers(pipeline::Phase phase) const;
  [[nodiscard]] size_t Count(pipeline::Phase phase) const;

 private:
  std::map<pipeline::Phase, std::vector<std::unique_ptr<Handler>>> handlers_;
};

[[nodiscard]] std::unique_ptr<Engine> NewEngine();

}  // namespace sellbox::pipeline
