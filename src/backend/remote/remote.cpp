/*
 * Turns supplied functions and objects into a backend; it does no discovery or running of its own.
 * New rejects missing required parts before building anything, then moves them into the object,
 * and later calls forward to them. Only the health probe may be empty, because HealthCheck can
 * fall back to the credentials.
 */
#include "backend/remote/remote.hpp"

#include "errors/panic.hpp"

namespace sellbox::backend::remote {

std::unique_ptr<Backend> New(std::shared_ptr<auth::AuthSource> auth, DiscoverFunc discoverFn,
                             std::shared_ptr<executor::Runner> runner, HealthFunc healthFn) {
  if (!auth) errors::panic("remote backend: Auth is required");
  if (!discoverFn) errors::panic("remote backend: DiscoverFn is required");
  if (!runner) errors::panic("remote backend: Runner is required");
  // The constructor is private and New is a friend, so std::make_unique could not reach it.
  std::unique_ptr<Backend> backend(new Backend());
  backend->auth_ = std::move(auth);
  backend->discoverFn_ = std::move(discoverFn);
  backend->runner_ = std::move(runner);
  backend->healthFn_ = std::move(healthFn);
  return backend;
}

std::string Backend::Name() const { return std::string(kRemoteRegistry); }

std::expected<ir::Catalog, errors::Error> Backend::Discover(const ctx::Context& context) {
  if (!discoverFn_) return std::unexpected(errors::New("remote backend: DiscoverFn is nil"));
  return discoverFn_(context);
}

std::expected<void, errors::Error> Backend::HealthCheck(const ctx::Context& context) {
  if (healthFn_) return healthFn_(context);
  if (auth_) return auth_->Verify();
  return std::unexpected(errors::New("remote backend: no health probe and no auth"));
}

}  // namespace sellbox::backend::remote
