// `sellbox workflow chat-analysis fetch-messages`: flags into the options
// record, the preparations, the job-flag checks, then one of six modes.
#pragma once

#include <functional>
#include <memory>

#include "app/chatanalysis/shared/fwd.hpp"
#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "executor/fwd.hpp"

namespace sellbox::app::chatanalysis {

struct AllPendingDeps;

// Test hook: called with the parsed options instead of running a mode.
using FetchMessagesRunHook = std::function<void(const FetchMessagesOptions&)>;

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisFetchMessagesCommand(
    std::shared_ptr<cache::Store> store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);
// The same with the catalog load and message fetch replaced (tests); `hook`
// set: called with the prepared options instead of running a mode.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisFetchMessagesCommandWithDeps(
    AllPendingDeps deps, FetchMessagesRunHook hook = {});

}  // namespace sellbox::app::chatanalysis
