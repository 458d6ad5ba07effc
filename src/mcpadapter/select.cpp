/*
 * Maps an account profile name to one of two catalog adapters, or to a fixed error. Select
 * compares the name exactly, then its pick helper checks that the adapter handed in for that slot
 * is present and reports the expected ID.
 */
#include "mcpadapter/select.hpp"

#include "errors/sentinel.hpp"

namespace sellbox::mcpadapter {

const errors::Error& ErrAccountProfileUnknown() { return errors::Sentinel<"account profile is unknown">(); }

const errors::Error& ErrAccountProfileUnresolved() { return errors::Sentinel<"account profile is unresolved">(); }

const errors::Error& ErrCatalogAdapterUnavailable() { return errors::Sentinel<"catalog adapter is unavailable">(); }

bool isNilCatalogAdapter(const std::shared_ptr<CatalogAdapter>& adapter) { return adapter == nullptr; }

std::expected<std::shared_ptr<CatalogAdapter>, errors::Error> Select(const ActiveProfileContext& active,
                                                                     const std::shared_ptr<CatalogAdapter>& jexa,
                                                                     const std::shared_ptr<CatalogAdapter>& qmv) {
  auto pick = [](const std::shared_ptr<CatalogAdapter>& adapter,
                 std::string_view id) -> std::expected<std::shared_ptr<CatalogAdapter>, errors::Error> {
    // The null test must come first, as ID() is called through the pointer. A missing adapter and
    // one in the wrong slot give the same error.
    if (isNilCatalogAdapter(adapter) || adapter->ID() != id) return std::unexpected(ErrCatalogAdapterUnavailable());
    return adapter;
  };
  const std::string& profile = active.Profile;
  if (profile == "jexa" || profile == "default_jexa") return pick(jexa, "jexa");
  if (profile == "qmv") return pick(qmv, "qmv");
  if (profile == "unresolved") return std::unexpected(ErrAccountProfileUnresolved());
  return std::unexpected(ErrAccountProfileUnknown());
}

}  // namespace sellbox::mcpadapter
