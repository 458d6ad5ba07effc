// The system service of the stdio mode: the answers to the handshake and
// health methods, built from the program's build information.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::application::system {

struct BuildInfo {
  std::string Version;
  std::string Commit;
  std::string Built;
};

struct HandshakeResult {
  BuildInfo Build;
};

struct HealthResult {
  std::string Status;
};

// What the protocol server asks of the system. Both methods fail with the
// context's cancellation when the context is done.
class Service {
 public:
  virtual ~Service() = default;
  [[nodiscard]] virtual std::expected<HandshakeResult, errors::Error> Handshake(const ctx::Context& context) = 0;
  [[nodiscard]] virtual std::expected<HealthResult, errors::Error> Health(const ctx::Context& context) = 0;
};

// A service that answers the handshake with `build` and health with "ok".
[[nodiscard]] std::unique_ptr<Service> NewService(BuildInfo build);

}  // namespace sellbox::application::system
