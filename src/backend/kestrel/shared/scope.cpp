#include "backend/kestrel/shared/scope.hpp"

#include "errors/sentinel.hpp"

namespace sellbox::backend::kestrel {

const errors::Error& ErrScopedCatalogInvalid() { return errors::Sentinel<"scoped catalog is invalid">(); }

const errors::Error& ErrPreTargetServiceMissing() {
  return errors::Sentinel<"pre-release target service is missing">();
}

const errors::Error& ErrProdTargetServiceMissing() {
  return errors::Sentinel<"production target service is missing">();
}

const errors::Error& ErrTargetServiceMissing() {
  return errors::Sentinel<"target service is missing from the Kestrel catalog">();
}

errors::Error NewAuthoritativeCatalogEmptyError(std::string environment) {
  const errors::Error& cause = environment == "pre"    ? ErrPreTargetServiceMissing()
                               : environment == "prod" ? ErrProdTargetServiceMissing()
                                                       : ErrTargetServiceMissing();
  return errors::Typed("authoritative live catalog does not contain the target service",
                       AuthoritativeCatalogEmptyError{std::move(environment)}, cause);
}

}  // namespace sellbox::backend::kestrel
