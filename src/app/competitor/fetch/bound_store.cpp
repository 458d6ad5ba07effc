/*
 * Derives a digest that names the seller's store and settles which digest a fetch is bound to. One
 * function hashes the ids of an account binding, a second resolves the current binding and passes
 * it to the first, and the receipt function weighs that result against a digest frozen earlier.
 * Its callers must tell three outcomes apart: an error, an empty string when the store is settled,
 * and a status text when it could not be identified.
 */
#include "app/competitor/fetch/bound_store.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "app/competitor/fetch/fetch_frame.hpp"
#include "app/competitor/fetch/fetch_transaction.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "ctx/context.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "tarvostorage/resolver.hpp"

namespace sellbox::app::competitor {
std::expected<std::string, errors::Error> boundStoreIdentityRefFor(const tarvostorage::AccountBinding& b) {
  std::string identity;
  const std::string zel(strutil::TrimSpace(b.BusinessZelID));
  // A flagged, non-blank id wins, so a change of connector account under the same id leaves the
  // digest as it was. A flagged but blank id falls through to the connector pair.
  if (b.HasZelID && !zel.empty()) {
    identity = "zel_id";
    identity.push_back('\0');
    identity += zel;
  } else {
    const std::string provider(strutil::TrimSpace(b.Provider));
    const std::string account(strutil::TrimSpace(b.ConnectorAccountID));
    if (provider.empty() || account.empty()) {
      return std::unexpected(errors::New("current bound store has no stable business account identity"));
    }
    identity = "connector_account";
    // The zero bytes keep the parts apart: without them provider "ab" with account "c" would hash
    // the same as "a" with "bc". The leading word keeps the two kinds of identity from meeting.
    identity.push_back('\0');
    identity += provider;
    identity.push_back('\0');
    identity += account;
  }
  return "sha256:" + strutil::SHA256Hex(identity);
}

std::expected<std::string, errors::Error> boundStoreIdentityRef(const ctx::Context& context) {
  const StorageResolverFactoryFunc& factory = storageResolverFactory();
  if (!factory) {
    return std::unexpected(errors::New("competitor-analysis account resolver is not configured"));
  }
  std::shared_ptr<const tarvostorage::Resolver> resolver = factory();
  if (!resolver) return std::unexpected(errors::New("competitor-analysis account resolver is not configured"));
  auto binding = resolver->ResolveCurrentAccountBinding(context, "ulvo");
  if (!binding) return std::unexpected(binding.error());
  return boundStoreIdentityRefFor(*binding);
}

std::expected<std::string, errors::Error> bindCompetitorBoundOwnStoreFromReceipt(const ctx::Context& context,
                                                                                const std::string& outputDir,
                                                                                FetchBinding& binding,
                                                                                std::string_view receiptFile,
                                                                                std::string_view label) {
  std::string frozen;
  // A blank file name skips the read and leaves frozen empty, which the steps below take as
  // nothing frozen yet.
  if (!strutil::TrimSpace(receiptFile).empty()) {
    const std::string path = pathutils::JoinPath(outputDir, receiptFile);
    auto bytes = competitoranalysis::readFileContext(context, path);
    if (!bytes) {
      return std::unexpected(errors::Wrapf("read frozen " + std::string(label) + " store binding", bytes.error()));
    }
    const std::string missing = std::string(label) + " receipt does not contain a frozen bound-store identity";
    auto receipt = jsonstrict::Decode(*bytes);
    if (!receipt || !receipt->is_object()) return std::unexpected(errors::New(missing));
    auto it = receipt->find("binding");
    if (it == receipt->end() || !it->is_object()) return std::unexpected(errors::New(missing));
    auto stored = fetchBindingFromJSON(*it);
    if (!stored || stored->BoundStoreIdentityRef.empty()) return std::unexpected(errors::New(missing));
    frozen = stored->BoundStoreIdentityRef;
  }
  // An unavailable mark sticks: it returns before the current store is resolved, so a store that
  // has become resolvable since then does not enter a run begun without it.
  if (frozen == kBoundStoreUnavailable) {
    binding.BoundStoreIdentityRef = std::string(kBoundStoreUnavailable);
    return std::string(kBoundStoreUnavailableStatus);
  }
  auto current = boundStoreIdentityRef(context);
  if (!frozen.empty()) {
    // Set before the comparison, so the binding holds the frozen digest even when the mismatch
    // below returns an error.
    binding.BoundStoreIdentityRef = frozen;
    if (!current) return std::string(kBoundStoreUnavailableStatus);
    if (*current != frozen) {
      return std::unexpected(errors::New("current bound store changed after " + std::string(label) +
                                         "; start a new full_report run"));
    }
    return std::string();
  }
  if (current) {
    binding.BoundStoreIdentityRef = *current;
    return std::string();
  }
  // Failing to resolve is not an error here. The mark goes into the binding, and a receipt that
  // carries it sends later calls down the early return above.
  binding.BoundStoreIdentityRef = std::string(kBoundStoreUnavailable);
  return std::string(kBoundStoreUnavailableStatus);
}

std::expected<std::string, errors::Error> bindCompetitorBoundOwnStore(const ctx::Context& context,
                                                                     const std::string& outputDir,
                                                                     FetchBinding& binding,
                                                                     bool fromShopProductReceipt) {
  if (fromShopProductReceipt) {
    return bindCompetitorBoundOwnStoreFromReceipt(context, outputDir, binding, "shop_product_fetch_receipt.json",
                                                  "shop-product collection");
  }
  return bindCompetitorBoundOwnStoreFromReceipt(context, outputDir, binding, "", "");
}

}  // namespace sellbox::app::competitor
