// `sellbox workflow chat-analysis reception-strategy download|save|delete`:
// the store's automatic and chat reception strategies as skill documents in
// a managed snapshot directory.
#pragma once

#include <memory>

namespace sellbox::cache {
class Store;
}
namespace sellbox::cobracmd {
class Command;
}
namespace sellbox::executor {
class Runner;
}
namespace sellbox::app {
struct GlobalFlags;
}

namespace sellbox::app::chatanalysis {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisReceptionStrategyCommand(
    std::shared_ptr<cache::Store> store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);

}  // namespace sellbox::app::chatanalysis
