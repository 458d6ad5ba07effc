// send-message: validates and sends a reply draft, a reply plan, a single
// reply file or a legacy buyer directory, each message at most once.
#pragma once

#include <memory>

namespace sellbox::cache {
class Store;
}
namespace sellbox::executor {
class Runner;
}
namespace sellbox::cobracmd {
class Command;
}
namespace sellbox::app {
struct GlobalFlags;
}

namespace sellbox::app::chatanalysis {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisSendMessageCommand(
    std::shared_ptr<cache::Store> store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);

}  // namespace sellbox::app::chatanalysis
