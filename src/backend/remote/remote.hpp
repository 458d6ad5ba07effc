// The remote registry as a backend: discovery and tool runner are supplied by
// the catalog loading and the runtime runner; this only adapts them.
#pragma once

#include <memory>

#include "backend/auth/auth.hpp"
#include "backend/backend.hpp"

namespace sellbox::backend::remote {

class Backend final : public backend::Backend {
 public:
  [[nodiscard]] std::expected<ir::Catalog, errors::Error> Discover(const ctx::Context& context) override;
  // The health probe when there is one, else the credentials' Verify.
  [[nodiscard]] std::expected<void, errors::Error> HealthCheck(const ctx::Context& context) override;
  [[nodiscard]] std::string Name() const override;
  [[nodiscard]] std::shared_ptr<executor::Runner> Runner() const override { return runner_; }

 private:
  friend std::unique_ptr<Backend> New(std::shared_ptr<auth::AuthSource>, DiscoverFunc,
                                      std::shared_ptr<executor::Runner>, HealthFunc);
  Backend() = default;

  std::shared_ptr<auth::AuthSource> auth_;
  DiscoverFunc discoverFn_;
  std::shared_ptr<executor::Runner> runner_;
  HealthFunc healthFn_;
};

// Missing auth, discovery or runner (tested in that order) is a programming
// error of the caller and panics; healthFn may be empty.
[[nodiscard]] std::unique_ptr<Backend> New(std::shared_ptr<auth::AuthSource> auth, DiscoverFunc discoverFn,
                                           std::shared_ptr<executor::Runner> runner, HealthFunc healthFn);

}  // namespace sellbox::backend::remote
