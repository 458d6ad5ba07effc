// Where the command catalog of an invocation comes from: the kestrel gateway
// backend (the desktop app's local gateway) or the remote registry. The
// catalog loading builds one backend, calls Discover, then Runner, and binds
// the runner to the catalog; the health checks call HealthCheck instead.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "executor/runner.hpp"
#include "ir/model.hpp"

namespace sellbox::backend {

inline constexpr std::string_view kKestrelGateway = "kestrel-gateway";
inline constexpr std::string_view kRemoteRegistry = "remote-registry";

class Backend {
 public:
  virtual ~Backend() = default;
  // The catalog, or an error and no catalog.
  [[nodiscard]] virtual std::expected<ir::Catalog, errors::Error> Discover(const ctx::Context& context) = 0;
  // Nothing when healthy.
  [[nodiscard]] virtual std::expected<void, errors::Error> HealthCheck(const ctx::Context& context) = 0;
  // The backend kind.
  [[nodiscard]] virtual std::string Name() const = 0;
  // The runner of the discovered catalog's tool calls.
  [[nodiscard]] virtual std::shared_ptr<executor::Runner> Runner() const = 0;
};

using DiscoverFunc = std::function<std::expected<ir::Catalog, errors::Error>(const ctx::Context&)>;
using HealthFunc = std::function<std::expected<void, errors::Error>(const ctx::Context&)>;

}  // namespace sellbox::backend
