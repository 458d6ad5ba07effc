// The account identity of the reply road: resolve-id's identity file and
// the strict choice of the current seller at send time.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/chatanalysis/executor.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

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

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisResolveIDCommand(std::shared_ptr<cache::Store> store,
                                                                                GlobalFlags& flags,
                                                                                std::shared_ptr<executor::Runner> runner);

// The zelId text of the one self=true member of a member.list result.
[[nodiscard]] std::expected<std::string, errors::Error> chatAnalysisCurrentSelfZelID(const jsonstrict::Value& memberResult);
// Calls ulvo.member.list through the executor and picks the current account.
[[nodiscard]] std::expected<std::string, errors::Error> chatAnalysisResolveCurrentSellerZelIDForSend(
    const chatAnalysisExecutor& executor);

}  // namespace sellbox::app::chatanalysis
