// `sellbox workflow chat-analysis collect-diag-data`: seven days of chat
// service diagnostics, aggregated into diag_data.json.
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

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisCollectDiagDataCommand(
    std::shared_ptr<cache::Store> store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);

}  // namespace sellbox::app::chatanalysis
