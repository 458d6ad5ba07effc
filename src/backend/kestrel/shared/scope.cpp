#include "backend/kestrel/shared/scope.hpp"

namespace sellbox::backend::kestrel {

const errors::Error& ErrScopedCatalogInvalid() {
  static const errors::Error sentinel = errors::New("scoped catalog is invalid");
  return sentinel;
}

const errors::Error& ErrPreTargetServiceMissing() {
  static const errors::Error sentinel = errors::New("pre-release target service is missing");
  return sentinel;
}

const errors::Error& ErrProdTargetServiceMissing() {
  static const errors::Error sentinel = errors::New("production target service is missing");
  return sentinel;
}

const errors::Error& ErrTargetServiceMissing() {
  static const errors::Error sentinel = errors::New("target service is missing from the Kestrel catalog");
  return sentinel;
}

errors::Error NewAuthoritativeCatalogEmptyError(std::string environment) {
  const errors::Error& cause = environment == "pre"    ? ErrPreTargetServiceMissing()
                               : environment == "prod" ? ErrProdTargetServiceMissing()
                                                       : ErrTargetServiceMissing();
  return errors::Typed("authoritative live catalog does not contain the target service",
                       AuthoritativeCatalogEmptyError{std::move(environment)}, cause);
}

}  // namespace sellbox::backend::kestrel
