// Test-only: the process-wide slots a test replaces (proxy calls, the state
// root, clocks, sleeps) are put back as they were when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "execpipeline/shared/proxycall.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::execpipeline::testsupport {

// Holds the slot's value from construction and writes it back on
// destruction; a fixture member restores after TearDown.
template <class Slot>
class RestoreOnExit {
 public:
  explicit RestoreOnExit(Slot& slot) : slot_(slot), saved_(slot) {}
  ~RestoreOnExit() { slot_ = std::move(saved_); }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

 private:
  Slot& slot_;
  Slot saved_;
};

// A write transport (CallMCPProxyNoRetry) that answers as `call` does, told
// the tool and the arguments of the request the ticket was claimed for.
inline ProxyWrite WriteTransport(ProxyCall call) {
  return [call = std::move(call)](const ctx::Context& context, const writeclaim::SentUnderClaim& ticket) {
    auto args = jsonstrict::Decode(ticket.Arguments());
    return call(context, ticket.Tool(), args ? *args : nlohmann::ordered_json());
  };
}

}  // namespace sellbox::execpipeline::testsupport
