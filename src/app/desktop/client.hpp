// The client of the desktop agent gateway: a fresh conversation over HTTP, one
// query over a WebSocket connection, the streamed answer followed to its end
// with tool-permission prompts answered on the way; and the fixed prompt of a
// product comparison. It keeps no state between calls and writes no files.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/auth/auth.hpp"
#include "transport/gateway_address.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "ir/json_value.hpp"
#include "jsonstrict/json.hpp"
#include "transport/http.hpp"
#include "strutil/utf8.hpp"
#include "transport/websocket_client.hpp"

namespace sellbox::app::desktop {

inline constexpr std::string_view kComparisonPromptHeader = "TARVO_WEB_PRODUCT_COMPARISON_V1";
inline constexpr std::string_view kDefaultReferencedPluginID = "veltrix-com-storehand";
inline constexpr std::size_t kConversationReplyCap = 1024 * 1024;
inline constexpr std::size_t kErrorTextCap = 4096;

struct ComparisonProduct {
  std::string ID;
  std::string Title;
  std::string ImageURL;
  std::optional<double> Price;
  std::optional<double> PriceMax;
  std::string Currency;
  std::string MOQText;
  std::string SupplierName;
  std::string SupplierCountry;
  std::optional<std::int64_t> SupplierYears;
  std::optional<double> Rating;
  std::optional<std::int64_t> ReviewCount;
  std::vector<std::string> Tags;
  std::string Category;
  std::optional<std::int64_t> DeliveryDays;
  std::optional<bool> EasyReturns;
  std::optional<bool> IsVerified;
  std::optional<bool> IsTradeAssurance;
  std::string Reason;
  std::string Selection;
};

struct ProductComparisonRequest {
  std::string Version;
  std::string RequestID;
  std::string Intent;
  std::string Locale;
  ir::JSONValue Context;  // an object, or absent
  std::vector<ComparisonProduct> Products;
};

struct AnalysisResult {
  std::string ConversationID;
  std::string Analysis;
};

// What the bridge asks; the gateway client implements it, tests fake it.
class ProductAnalyzer {
 public:
  virtual ~ProductAnalyzer() = default;
  [[nodiscard]] virtual std::expected<AnalysisResult, errors::Error> Analyze(
      const ctx::Context& context, const ProductComparisonRequest& request) const = 0;
};

using WebSocketDialer = std::function<std::expected<std::unique_ptr<transport::WebSocketConn>, errors::Error>(
    const ctx::Context&, const transport::WebSocketDialOptions&)>;

// The request as JSON, keys in declaration order, empty optional fields
// left out.
[[nodiscard]] jsonstrict::Value comparisonRequestJSON(const ProductComparisonRequest& request);
// The header line and the compact JSON with <, > and & escaped.
[[nodiscard]] std::string encodeComparisonPrompt(const ProductComparisonRequest& request);

// Read-only after construction, so one instance serves concurrent calls.
// What to do when the desktop refuses `agent`: `fromFlag` when --agent-id
// named it, `active` the account's active agent ("" when none). Leaving the
// flag out is offered only when there is an active agent to fall back to.
[[nodiscard]] std::string agentStep(std::string_view agent, bool fromFlag, std::string_view active);

class GatewayDesktopAnalyzer final : public ProductAnalyzer {
 public:
  std::string gatewayURL;  // empty: the resolved candidates
  std::string agentID;
  std::chrono::milliseconds timeout{std::chrono::minutes(2)};
  std::shared_ptr<transport::HTTPClient> client;
  bool approvePermissions = false;
  std::vector<std::string> referencedPluginIDs;  // empty: the published agent plugin
  // The step when the desktop refuses the agent, as the command knows where
  // the id came from (agentStep); empty: a general one.
  std::string agentRefusedStep;
  // Seams; empty: the environment's credentials, the real WebSocket client
  // and the process environment.
  std::shared_ptr<backend::auth::AuthSource> auth;
  WebSocketDialer dial;
  transport::gateway::EnvLookup env;

  [[nodiscard]] std::expected<AnalysisResult, errors::Error> Analyze(
      const ctx::Context& context, const ProductComparisonRequest& request) const override;
  [[nodiscard]] std::expected<AnalysisResult, errors::Error> AnalyzePrompt(
      const ctx::Context& context, std::string_view prompt, std::string_view language,
      std::string_view conversationName) const;

  [[nodiscard]] std::vector<std::string> gatewayCandidates() const;
  [[nodiscard]] std::string refusedAgentStep() const;
  [[nodiscard]] std::expected<std::string, errors::Error> createConversation(const ctx::Context& context,
                                                                            const std::string& baseURL,
                                                                            std::string_view name) const;
  [[nodiscard]] std::expected<std::string, errors::Error> runConversation(const ctx::Context& context,
                                                                         const std::string& baseURL,
                                                                         const std::string& conversationID,
                                                                         std::string_view prompt,
                                                                         std::string_view language) const;

 private:
  [[nodiscard]] std::shared_ptr<backend::auth::AuthSource> authSource() const;
};

// ws(s)://<base host><base path>/websocket/connect?<base query with clientId>,
// the parameters in key order; "parse gateway URL: ..." when the base does
// not parse.
[[nodiscard]] std::expected<std::string, errors::Error> webSocketURL(std::string_view baseURL,
                                                                           std::string_view clientID);

// Answers one permission prompt on the connection.
[[nodiscard]] std::expected<void, errors::Error> respondDesktopPermission(transport::WebSocketConn& conn,
                                                                         const jsonstrict::Value& payload,
                                                                         bool approve);

// Removes every complete <think>...</think> block; an unclosed one cuts the
// text at its start.
[[nodiscard]] std::string stripThinking(std::string_view text);

// 32 lower-case hex digits from the cryptographic random source.
[[nodiscard]] std::string randomID();

}  // namespace sellbox::app::desktop
