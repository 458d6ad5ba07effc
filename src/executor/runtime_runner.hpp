// The runner that calls registry tool endpoints directly. Built once per
// process run; read-only afterwards and safe to share between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <iosfwd>
#include <optional>

#include "asynctask/poller.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "executor/runner.hpp"
#include "logging/logging.hpp"
#include "mcp2cli/call_args.hpp"

#include "transport/fwd.hpp"
namespace sellbox::executor {

using TokenProvider = std::function<std::expected<std::string, errors::Error>(const ctx::Context&)>;
// Receives the endpoint being called.
using EndpointTokenResolver =
    std::function<std::expected<std::string, errors::Error>(const ctx::Context&, std::string_view endpoint)>;
using ZelIDResolver = std::function<std::int64_t(const ctx::Context&)>;

struct RuntimeRunnerSettings {
  // Template of the per-call client: trusted domains, trace context, logger
  // and CLI version are taken from it.
  std::shared_ptr<const transport::Client> DefaultClient;
  std::string AuthToken;                 // used when no resolver is set
  TokenProvider Tokens;                  // used when no endpoint resolver is set
  EndpointTokenResolver EndpointTokens;  // preferred token source
  std::chrono::nanoseconds Timeout{0};   // per request
  std::int64_t ZelID = 0;                // 0: none
  ZelIDResolver ZelIDs;                  // a non-zero answer replaces ZelID
  logging::Logger Logger;                // command_start / command_end records
  std::string CLIVersion;
  // Where the async notices and polling progress go; null: the process's
  // standard error (plain lines on a terminal, JSON lines otherwise). A
  // given stream always gets JSON lines.
  std::ostream* Stderr = nullptr;
  asynctask::Clock PollClock;  // empty: the real clock
};

using RuntimeRunnerOption = std::function<void(RuntimeRunnerSettings&)>;

[[nodiscard]] RuntimeRunnerOption WithEndpointTokenResolver(EndpointTokenResolver resolver);
[[nodiscard]] RuntimeRunnerOption WithZelIDResolver(ZelIDResolver resolver);
[[nodiscard]] RuntimeRunnerOption WithLogger(logging::Logger logger);
[[nodiscard]] RuntimeRunnerOption WithCliVersion(std::string version);

class RuntimeRunner final : public Runner {
 public:
  explicit RuntimeRunner(RuntimeRunnerSettings settings) : settings_(std::move(settings)) {}

  [[nodiscard]] RunResult Run(const ctx::Context& ctx, Invocation invocation) override;
  // A claimed write: sent once, never retried, and only when `ticket` is the
  // claim of the very request Run builds for it (the tool and the argument
  // bytes); a ticket of another request is refused, nothing sent.
  [[nodiscard]] RunResult RunWrite(const ctx::Context& ctx, Invocation invocation,
                                   writeclaim::SentUnderClaim ticket) override;
  // The endpoint, the account's zelId where one resolves, and the arguments
  // with what Run adds before sending.
  [[nodiscard]] Request RequestOf(const ctx::Context& ctx, const Invocation& invocation) const override;
  [[nodiscard]] const RuntimeRunnerSettings& Settings() const { return settings_; }

 private:
  [[nodiscard]] std::int64_t zelIDFor(const ctx::Context& context) const;
  const RuntimeRunnerSettings settings_;
};

// The local answer for a deprecated tool: an empty message page, policy
// diagnostics and meta {skipped, reason, replacement}. No call is made.
[[nodiscard]] Result DeprecatedToolTerminalResult(const mcp2cli::DeprecatedToolDecision& decision,
                                                  const Invocation& invocation);
// The local answer when the message window is exhausted.
[[nodiscard]] Result ConversationMessageWindowTerminalResult(const mcp2cli::ConversationMessageWindowResult& window,
                                                             const Invocation& invocation);
// Adds the messageWindow notice to RemoteMeta when the window rule acted.
void AttachConversationMessageWindowMeta(Result& result, const mcp2cli::ConversationMessageWindowResult& window);
// The product's first tool whose CLI or RPC name equals the trimmed name.
[[nodiscard]] std::optional<ir::Tool> FindSiblingTool(std::string_view name, const ir::Product& product);

// Client, static token and time-out first, then each option in order.
[[nodiscard]] std::shared_ptr<RuntimeRunner> NewRuntimeRunner(std::shared_ptr<const transport::Client> client,
                                                              std::string authToken, std::chrono::nanoseconds timeout,
                                                              const std::vector<RuntimeRunnerOption>& options = {});

}  // namespace sellbox::executor
