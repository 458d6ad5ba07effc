// `sellbox workflow chat-analysis reception-strategy download|save|delete`:
// the store's automatic and chat reception strategies as skill documents in
// a managed snapshot directory.
#pragma once

#include <memory>

#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "executor/fwd.hpp"

namespace sellbox::app::chatanalysis {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisReceptionStrategyCommand(
    std::shared_ptr<cache::Store> store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);

}  // namespace sellbox::app::chatanalysis
