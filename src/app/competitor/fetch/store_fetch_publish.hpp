// The last steps both per-store fetches (shop products, customer profiles)
// share: their status and summary encoded and bound to the request set, then
// published with the receipt in one transaction. `what` names the fetch in
// the errors ("encode <what> status").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/competitor/fetch/fetch_transaction.hpp"
#include "app/competitor/fetch/store_fetch_records.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

struct StoreFetchEncoded {
  std::string Status, Summary;  // the bytes to publish
  std::string StatusSHA256, SummarySHA256, RequestSetSHA256;
};

[[nodiscard]] std::expected<StoreFetchEncoded, errors::Error> encodeCompetitorStoreFetch(
    std::string_view what, const nlohmann::ordered_json& status, const nlohmann::ordered_json& summary,
    const std::vector<std::string>& requestPaths);

// The checksums a receipt carries of what it binds.
template <class Receipt>
void bindCompetitorStoreFetchReceipt(Receipt& receipt, const FetchBinding& binding,
                                     const StoreFetchEncoded& encoded) {
  receipt.Binding = toJSON(binding);
  receipt.RequestSetSHA256 = encoded.RequestSetSHA256;
  receipt.StatusSHA256 = encoded.StatusSHA256;
  receipt.SummarySHA256 = encoded.SummarySHA256;
}

[[nodiscard]] std::expected<void, errors::Error> publishCompetitorStoreFetch(
    const ctx::Context& context, std::string_view what, const std::string& outputDir, std::string_view transaction,
    const FetchBinding& binding, bool replaceExisting, const StoreFetchPaths& paths,
    const StoreFetchEncoded& encoded, const nlohmann::ordered_json& receipt);

// encodeCompetitorStoreFetch, then `receipt` bound to what was encoded and
// published with it (publishCompetitorStoreFetch).
template <class Receipt>
[[nodiscard]] std::expected<void, errors::Error> publishCompetitorStoreFetchWithReceipt(
    const ctx::Context& context, std::string_view what, const std::string& outputDir, std::string_view transaction,
    const FetchBinding& binding, bool replaceExisting, const StoreFetchPaths& paths,
    const nlohmann::ordered_json& status, const nlohmann::ordered_json& summary,
    const std::vector<std::string>& requestPaths, Receipt receipt) {
  auto encoded = encodeCompetitorStoreFetch(what, status, summary, requestPaths);
  if (!encoded) return std::unexpected(encoded.error());
  bindCompetitorStoreFetchReceipt(receipt, binding, *encoded);
  return publishCompetitorStoreFetch(context, what, outputDir, transaction, binding, replaceExisting, paths, *encoded,
                                     toJSON(receipt));
}

}  // namespace sellbox::app::competitor
