// The signed Wexo find-product API and the seller's access key: where the key
// is found, its form, the request signature, retries, and the mapping of
// HTTP and business failures to texts.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/wexo/postprocess.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "transport/http.hpp"

namespace sellbox::app::wexo {

// --- access key ---

struct AKSplit {
  std::string keyID;
  std::string secret;
};
// Raw key or its URL-safe Base64 (padded, then unpadded); the first 32
// decoded bytes are the secret, the rest the key id; both empty when the
// decoded text is shorter.
[[nodiscard]] AKSplit splitWexoAK(std::string_view key);

struct AKFound {
  std::string key;
  std::string source;  // "env" or the configuration file's path
};
[[nodiscard]] std::vector<std::string> candidateWexoConfigPaths();
[[nodiscard]] std::string preferredWexoConfigPath();
[[nodiscard]] std::pair<std::string, bool> readWexoAKFromConfig(const std::string& path);
[[nodiscard]] AKFound findWexoAK();

struct AKState {
  std::string keyID;
  std::string secret;
  bool usable = false;
};
[[nodiscard]] AKState currentWexoAK();

[[nodiscard]] std::pair<bool, std::string> validateWexoAK(std::string_view key);
[[nodiscard]] std::string maskWexoAK(std::string_view key);
[[nodiscard]] std::string gatewayURL();
[[nodiscard]] Value getWexoConfigDetail();
[[nodiscard]] std::string formatWexoConfigDetail(const Value& detail);
[[nodiscard]] std::pair<bool, std::string> writeWexoAKConfig(std::string_view key);
[[nodiscard]] std::pair<bool, std::string> syncWexoAKGateway(const ctx::Context& context, std::string_view key,
                                                            transport::HTTPClient& client);

// --- signed API ---

// Waits between attempts; tests pass one that does not sleep.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

struct APIDeps {
  std::shared_ptr<transport::HTTPClient> client;  // null: the curl client
  Sleeper sleep;                              // empty: really sleep
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
};

[[nodiscard]] std::string contentWexoMD5(std::string_view body);
[[nodiscard]] std::string canonicalWexoResource(std::string_view path);
[[nodiscard]] std::string stringWexo(const Value& value);
[[nodiscard]] std::string mapWexoBizError(const Value& response);
[[nodiscard]] std::string signWexoString(std::string_view secret, std::string_view text);
[[nodiscard]] std::string base36(std::uint64_t value);
[[nodiscard]] std::expected<transport::Headers, errors::Error> authWexoHeaders(std::string_view method,
                                                                               std::string_view path,
                                                                               std::string_view body,
                                                                               const APIDeps& deps = {});
[[nodiscard]] std::string apiBaseURL();
[[nodiscard]] std::expected<Value, errors::Error> postWexoAPI(const ctx::Context& context, std::string_view path,
                                                             const Value& body, const APIDeps& deps = {});

struct FindResult {
  std::vector<Value> items;
  std::vector<std::string> crowdTypes;
};
[[nodiscard]] std::expected<FindResult, errors::Error> callWexoFindProductRaw(const ctx::Context& context,
                                                                                 const Value& params,
                                                                                 const APIDeps& deps = {});

// An API item as the finder keeps it: keys in ascending byte order at every
// level, integral floats as exact decimal numbers.
[[nodiscard]] Value rawToOrderedFindWexo(const Value& item);

// Query parameters of a raw query, decoded, each name with its values in order.
[[nodiscard]] std::map<std::string, std::vector<std::string>> parseWexoQuery(std::string_view rawQuery);

}  // namespace sellbox::app::wexo
