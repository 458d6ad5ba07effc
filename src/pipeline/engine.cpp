#include "pipeline/engine.hpp"

namespace sellbox::pipeline {

void Engine::Register(std::unique_ptr<Handler> handler) {
  if (!handler) return;
  (handler->HandlerPhase() == Phase::PreParse ? preParse_ : postParse_).push_back(std::move(handler));
}

void Engine::RegisterAll(std::vector<std::unique_ptr<Handler>> handlers) {
  for (auto& h : handlers) Register(std::move(h));
}

std::expected<std::vector<std::string>, errors::Error> Engine::Run(Phase phase, cobracmd::Command* root,
                                                                   std::vector<std::string> args) {
  Context ctx{root, std::move(args)};
  for (auto& h : phase == Phase::PreParse ? preParse_ : postParse_) {
    auto r = h->Handle(ctx);
    if (!r) return std::unexpected(r.error());
  }
  return std::move(ctx.args);
}

size_t Engine::Count(Phase phase) const { return (phase == Phase::PreParse ? preParse_ : postParse_).size(); }

std::unique_ptr<Engine> NewEngine() { return std::make_unique<Engine>(); }

}  // namespace sellbox::pipeline
