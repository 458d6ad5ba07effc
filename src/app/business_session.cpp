#include "app/business_session.hpp"

namespace sellbox::app {

errors::Error normalizeBusinessDomainError(errors::Error err) {
  // Account-profile and toolkit-session failures are mapped here once the business session exists.
  return err;
}

}  // namespace sellbox::app
