// The adapter contract as the account-profile packages see it: the kestrel
// backend owns the interfaces, the adapters and guards of the profiles
// (packages jexa and qmv) implement them.
#pragma once

#include "backend/kestrel/shared/scope.hpp"
#include "mcpadapter/select.hpp"

namespace sellbox::mcpadapter {

using backend::kestrel::AdapterComposeResult;
using backend::kestrel::CatalogBindingGuard;
using backend::kestrel::CatalogValidator;
using backend::kestrel::DomainIdentity;
using backend::kestrel::FallbackProvider;
using backend::kestrel::InvocationGuard;
using backend::kestrel::ScopeSpec;

}  // namespace sellbox::mcpadapter
