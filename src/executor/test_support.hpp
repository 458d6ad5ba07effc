// A scripted runner for the tests of every package that drives an
// executor::Runner; not part of the library. It records every invocation and
// answers it from `byTool` (keyed on the dotted tool path, "ulvo.ads.list"),
// else from `fallback`, else with a failure that names the path:
//
//   executor::testing::ScriptedRunner runner;
//   runner.byTool["ulvo.ads.list"] = [](const executor::Invocation& inv, std::size_t) {
//     return executor::testing::payloadReply(inv, {{"rows", 1}});
//   };
//   ... run the code under test ...
//   EXPECT_EQ(runner.tools(), std::vector<std::string>{"ulvo.ads.list"});
//
// An answer gets the call's index among all the runner's calls (0 for the
// first), for scripts that answer in turn. Calls may come from several
// threads: the records are guarded, and an answer runs outside the lock, so
// one that keeps state of its own guards it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "executor/invocation.hpp"
#include "executor/result.hpp"
#include "executor/runner.hpp"

namespace sellbox::executor::testing {

// The call's parameters, an empty object when it carries none.
inline nlohmann::ordered_json paramsOf(const Invocation& invocation) {
  return invocation.Params ? *invocation.Params : nlohmann::ordered_json::object();
}

// A result of the invocation with `payload`, and `raw` as the response body
// when one is given.
inline RunResult payloadReply(const Invocation& invocation, nlohmann::ordered_json payload, std::string raw = {}) {
  Result result = ResultFor(invocation);
  result.Payload = std::move(payload);
  result.RawResponse = std::move(raw);
  return result;
}

// A result of the invocation whose only answer is the response body `raw`.
inline RunResult rawReply(const Invocation& invocation, std::string raw) {
  Result result = ResultFor(invocation);
  result.RawResponse = std::move(raw);
  return result;
}

// A failed call; its partial result carries the invocation.
inline RunResult failure(const Invocation& invocation, errors::Error error) {
  return std::unexpected(RunFailure{std::move(error), ResultFor(invocation)});
}

class ScriptedRunner : public executor::Runner {
 public:
  using Answer = std::function<RunResult(const Invocation& invocation, std::size_t call)>;

  // An answer that gives every call the same payload (and raw body).
  [[nodiscard]] static Answer payloadAnswer(nlohmann::ordered_json payload, std::string raw = {}) {
    return [payload = std::move(payload), raw = std::move(raw)](const Invocation& invocation, std::size_t) {
      return payloadReply(invocation, payload, raw);
    };
  }

  ScriptedRunner() = default;
  explicit ScriptedRunner(Answer answer) : fallback(std::move(answer)) {}

  std::map<std::string, Answer> byTool;
  Answer fallback;

  RunResult Run(const ctx::Context&, Invocation invocation) override {
    std::size_t call = 0;
    {
      std::lock_guard lock(mu_);
      call = calls_.size();
      calls_.push_back(invocation);
    }
    const std::string path = CommandPath(invocation.Product, invocation.Tool);
    if (auto it = byTool.find(path); it != byTool.end()) return it->second(invocation, call);
    if (fallback) return fallback(invocation, call);
    return failure(invocation, errors::New("no scripted answer for " + path));
  }
  // A claimed write is answered as scripted, like any call.
  RunResult RunWrite(const ctx::Context& context, Invocation invocation, writeclaim::SentUnderClaim) override {
    return Run(context, std::move(invocation));
  }

  // The invocations so far, in the order they came.
  [[nodiscard]] std::vector<Invocation> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Each call's parameters (paramsOf), in order.
  [[nodiscard]] std::vector<nlohmann::ordered_json> params() const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const Invocation& invocation : calls_) out.push_back(paramsOf(invocation));
    return out;
  }
  // Each call's dotted tool path, in order.
  [[nodiscard]] std::vector<std::string> tools() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Invocation& invocation : calls_) out.push_back(CommandPath(invocation.Product, invocation.Tool));
    return out;
  }
  [[nodiscard]] std::size_t callCount() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  // Forgets the calls so far; the next one is call 0 again.
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Invocation> calls_;
};

}  // namespace sellbox::executor::testing
