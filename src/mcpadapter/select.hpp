// Which catalog adapter serves an account profile, and the fixed failures
// of that choice. The adapter contract itself (adapters, scopes, guards) is
// the kestrel backend's; the authoritative-catalog error lives there too.
#pragma once

#include <expected>
#include <memory>

#include "backend/kestrel/shared/scope.hpp"
#include "errors/error.hpp"

namespace sellbox::mcpadapter {

using backend::kestrel::ActiveProfileContext;
using backend::kestrel::CatalogAdapter;
using backend::kestrel::AuthoritativeCatalogEmptyError;
using backend::kestrel::NewAuthoritativeCatalogEmptyError;

// Sentinels, compared with SameValue.
[[nodiscard]] const errors::Error& ErrAccountProfileUnknown();
[[nodiscard]] const errors::Error& ErrAccountProfileUnresolved();
[[nodiscard]] const errors::Error& ErrCatalogAdapterUnavailable();

[[nodiscard]] bool isNilCatalogAdapter(const std::shared_ptr<CatalogAdapter>& adapter);

// "jexa"/"default_jexa" take the jexa adapter, "qmv" the qmv adapter, each
// only when present and of that identity; "unresolved" and any other
// profile (compared exactly) fail with their sentinel.
[[nodiscard]] std::expected<std::shared_ptr<CatalogAdapter>, errors::Error> Select(
    const ActiveProfileContext& active, const std::shared_ptr<CatalogAdapter>& jexa,
    const std::shared_ptr<CatalogAdapter>& qmv);

}  // namespace sellbox::mcpadapter
