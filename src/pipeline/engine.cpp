/*
 * Files handlers under the phase each one reports and runs one phase's list over a shared context.
 * Registration builds the lists, and running or counting looks them up without creating entries.
 * Handlers see each other's changes through the context, so registration order affects the result.
 */
#include "pipeline/engine.hpp"

namespace sellbox::pipeline {

void Engine::Register(std::unique_ptr<Handler> handler) {
  if (!handler) return;
  // The phase is asked for once, at registration; a handler that later reports another one stays
  // in this list.
  const pipeline::Phase phase = handler->Phase();
  handlers_[phase].push_back(std::move(handler));
}

void Engine::RegisterAll(std::vector<std::unique_ptr<Handler>> handlers) {
  for (auto& h : handlers) Register(std::move(h));
}

std::expected<void, errors::Error> Engine::RunPhase(pipeline::Phase phase, Context& ctx) {
  auto it = handlers_.find(phase);
  // A phase with no handlers counts as success and leaves the context alone.
  if (it == handlers_.end()) return {};
  for (auto& h : it->second) {
    if (auto r = h->Handle(ctx); !r) return std::unexpected(r.error());
  }
  return {};
}

bool Engine::HasHandlers(pipeline::Phase phase) const { return Count(phase) > 0; }

size_t Engine::Count(pipeline::Phase phase) const {
  auto it = handlers_.find(phase);
  return it == handlers_.end() ? 0 : it->second.size();
}

std::unique_ptr<Engine> NewEngine() { return std::make_unique<Engine>(); }

}  // namespace sellbox::pipeline
