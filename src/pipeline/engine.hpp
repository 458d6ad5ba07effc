// The argument-correction engine: handlers grouped by the phase they serve,
// run in registration order.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::cobracmd {
class Command;
}

namespace sellbox::pipeline {

enum class Phase { PreParse, PostParse };

struct Context {
  cobracmd::Command* root = nullptr;
  std::vector<std::string> args;
};

class Handler {
 public:
  virtual ~Handler() = default;
  [[nodiscard]] virtual std::string_view Name() const = 0;
  [[nodiscard]] virtual Phase HandlerPhase() const = 0;
  // Rewrites ctx.args; fails only on an internal fault of the handler.
  [[nodiscard]] virtual std::expected<void, errors::Error> Handle(Context& ctx) = 0;
};

class Engine {
 public:
  void Register(std::unique_ptr<Handler> handler);
  void RegisterAll(std::vector<std::unique_ptr<Handler>> handlers);
  // Runs every handler of the phase in order; the first failure stops it.
  [[nodiscard]] std::expected<std::vector<std::string>, errors::Error> Run(Phase phase, cobracmd::Command* root,
                                                                          std::vector<std::string> args);
  [[nodiscard]] size_t Count(Phase phase) const;

 private:
  std::vector<std::unique_ptr<Handler>> preParse_;
  std::vector<std::unique_ptr<Handler>> postParse_;
};

[[nodiscard]] std::unique_ptr<Engine> NewEngine();

}  // namespace sellbox::pipeline
