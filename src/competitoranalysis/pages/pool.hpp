// Browsers of a run: attach to a running DevTools endpoint or start a Chrome
// of our own, connect a coordinator and up to N worker browsers, hand out
// tabs on them, and shut everything down in order with grace periods.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "competitoranalysis/pages/session.hpp"
#include "competitoranalysis/shared/config.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

class BrowserPool {
 public:
  virtual ~BrowserPool() = default;
  virtual void Close() = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<BrowserSession>, errors::Error> Coordinator(
      const ctx::Context& context) = 0;
  [[nodiscard]] virtual std::string CoordinatorURL() const = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<BrowserSession>, errors::Error> Worker(
      const ctx::Context& context, int slot) = 0;
  [[nodiscard]] virtual std::vector<std::string> WorkerURLs() const = 0;
};

[[nodiscard]] std::expected<std::shared_ptr<BrowserPool>, errors::Error> NewBrowserPool(const ctx::Context& context,
                                                                                         int workers,
                                                                                         const Config& config);

// The engine label the run metadata and the environment check report.
inline constexpr const char* kRuntimeLabel = "sellbox-native-cdp-collector";

struct EnvironmentCheck {
  bool OK = false;
  std::shared_ptr<nlohmann::json> Runtime;  // object, keys ascending
  std::shared_ptr<nlohmann::json> Checks;
};
void to_json(nlohmann::ordered_json& j, const EnvironmentCheck& v);

[[nodiscard]] EnvironmentCheck CheckEnvironment(const ctx::Context& context, const Config& config);

// Module-wide operations the launch wait and the environment check go
// through, replaceable as a whole by tests.
using EndpointProbe = std::function<std::expected<void, errors::Error>(const ctx::Context&, const std::string&)>;
using LaunchProbe = std::function<std::expected<void, errors::Error>(const ctx::Context&, const Config&)>;
void setCDPEndpointProbe(EndpointProbe probe);  // empty restores the default
void setManagedLaunchProbe(LaunchProbe probe);

// Pieces with rules of their own.
struct CDPVersion {
  std::string browser;
  std::string ws_url;
  bool via_proxy = false;
};
[[nodiscard]] std::expected<CDPVersion, errors::Error> fetchCDPVersionWithRoute(const ctx::Context& context,
                                                                                std::string url);
[[nodiscard]] bool isLoopbackEndpoint(const std::string& url);
[[nodiscard]] int cdpPort(const std::string& url, int base_port);
[[nodiscard]] bool portAvailable(int port);
[[nodiscard]] std::expected<int, errors::Error> findFreePort(int start);
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> chromeProxyArguments(
    const std::function<std::string(std::string_view)>& env);
[[nodiscard]] std::expected<std::string, errors::Error> findChromePath(const Config& config);
// The WebSocket address must name the endpoint's own host and port: a
// version document cannot send our unauthenticated browser connection to
// another machine.
[[nodiscard]] std::expected<void, errors::Error> checkWebSocketHost(const std::string& endpoint,
                                                                    const std::string& ws_url);

}  // namespace sellbox::competitoranalysis
