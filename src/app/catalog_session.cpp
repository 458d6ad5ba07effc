#include "app/catalog_session.hpp"

#include "app/root.hpp"
#include "cobracmd/command.hpp"
#include "executor/runner.hpp"

namespace sellbox::app {
namespace {

// Tool calls are not wired yet: the runner exists so that commands can hold
// one, and it runs nothing.
// Without a catalog no tool command exists, so nothing ever reaches it.
class NoopRunner final : public executor::Runner {
 public:
  executor::RunResult Run(const ctx::Context&, executor::Invocation invocation) override {
    executor::Result result;
    result.Invocation = std::move(invocation);
    return result;
  }
};

}  // namespace

std::shared_ptr<executor::Runner> newRuntimeRunner(const GlobalFlags&, logging::Logger) {
  return std::make_shared<NoopRunner>();
}

std::expected<DynamicCommandBundle, errors::Error> loadDynamicCommandBundle(
    cache::Store*, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner,
    const std::optional<std::vector<std::string>>&) {
  if (!flags.catalogSession) flags.catalogSession = std::make_shared<catalogSessionHolder>();
  // No catalog backend is attached to this build: the tree has no tool
  // commands, and nothing is reported unless a tool command is asked for.
  DynamicCommandBundle bundle;
  bundle.runner = std::move(runner);
  return bundle;
}

}  // namespace sellbox::app
