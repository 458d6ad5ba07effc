// prepare-reply-context: bounded read-only enrichment of each rendered
// conversation, sealed as reply_context.json with its reply_context.md.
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

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisPrepareReplyContextCommand(
    std::shared_ptr<cache::Store> store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);

}  // namespace sellbox::app::chatanalysis
