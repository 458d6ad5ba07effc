/*
 * Answers handshake and health requests from build information fixed at construction, and refuses
 * both once the caller's context has been stopped.
 */
#include "application/system/system.hpp"

#include <utility>

namespace sellbox::application::system {
namespace {

// Carries the Canceled condition, so callers can recognise it with errors::Is and need not compare
// the text.
errors::Error contextError() { return errors::WithCondition("context canceled", errors::Condition::Canceled); }

class service final : public Service {
 public:
  explicit service(BuildInfo build) : build_(std::move(build)) {}

  std::expected<HandshakeResult, errors::Error> Handshake(const ctx::Context& context) override {
    // The stop request is looked at once, on entry. The build information is then copied into the
    // answer, so the service can reply again.
    if (context.StopToken().stop_requested()) return std::unexpected(contextError());
    return HandshakeResult{build_};
  }

  std::expected<HealthResult, errors::Error> Health(const ctx::Context& context) override {
    if (context.StopToken().stop_requested()) return std::unexpected(contextError());
    return HealthResult{"ok"};
  }

 private:
  BuildInfo build_;
};

}  // namespace

std::unique_ptr<Service> NewService(BuildInfo build) { return std::make_unique<service>(std::move(build)); }

}  // namespace sellbox::application::system
