/*
 * Builds the JSON of receipts and printed payloads, and reads one request's outcome into a result
 * row. The row builders settle a row at the first failure they meet, so a row holds either an
 * error or a success with counts. The payload builders work from a map of status counts and read a
 * missing status as zero. Functions here share no state; key order in the output is the order of
 * assignment, because ordered_json keeps it.
 */
#include "app/competitor/fetch/store_fetch_records.hpp"

#include "strutil/utf8.hpp"

namespace sellbox::app::competitor {

namespace ca = competitoranalysis;
using ojson = nlohmann::ordered_json;

// Blanks around each value are ignored, the rest must match to the letter: " own_store " passes as
// a role, while "own_store:" followed by a domain fails as an object key.
bool appBoundOwnStore(std::string_view role, std::string_view objectKey, std::string_view identityMode) {
  return strutil::TrimSpace(role) == "own_store" && strutil::TrimSpace(objectKey) == "own_store:bound" &&
         strutil::TrimSpace(identityMode) == "current_bound_store";
}

namespace {

// The members both per-store receipts begin with, in their order.
template <class Receipt>
ojson storeFetchReceiptHead(const Receipt& r) {
  // The assignment order below is the order of the keys in the receipt; the callers append their
  // own members after "plan".
  ojson o = ojson::object();
  o["schema_version"] = r.SchemaVersion;
  o["binding"] = r.Binding;
  o["request_set_sha256"] = r.RequestSetSHA256;
  o["status_sha256"] = r.StatusSHA256;
  o["summary_sha256"] = r.SummarySHA256;
  o["command_path"] = r.CommandPath;
  o["plan"] = r.Plan;
  return o;
}

}  // namespace

ojson toJSON(const ShopProductFetchReceipt& r) {
  ojson o = storeFetchReceiptHead(r);
  if (!r.ExecutedRequests.empty()) {
    ojson executed = ojson::array();
    for (const ca::ShopProductFetchSpec& spec : r.ExecutedRequests) executed.push_back(ca::toJSON(spec));
    o["executed_requests"] = std::move(executed);
  }
  // Unlike executed_requests, "results" is written even when empty, as [].
  ojson results = ojson::array();
  for (const ca::ShopProductFetchResult& result : r.Results) results.push_back(ca::toJSON(result));
  o["results"] = std::move(results);
  return o;
}

ojson toJSON(const CustomerProfileFetchReceipt& r) {
  ojson o = storeFetchReceiptHead(r);
  ojson results = ojson::array();
  for (const ca::CustomerProfileFetchResult& result : r.Results) results.push_back(ca::toJSON(result));
  o["results"] = std::move(results);
  return o;
}

ca::ShopProductFetchResult shopProductFetchResultFor(const ca::ShopProductFetchSpec& executed,
                                                     const StoreFetchOutcome& outcome) {
  ca::ShopProductFetchResult result;
  result.Spec = executed;
  result.Attempts = outcome.Attempts;
  // Checked before Raw is inspected, since a failed invocation may carry no bytes. Spec and
  // Attempts are already set, so a failed row still tells what was sent and how often.
  if (outcome.Err) {
    result.Error = *outcome.Err;
    return result;
  }
  // The domain and its id go along so that another store's answer is refused: a response with
  // domainId "b" for a request to "a" becomes an error row.
  auto inspected = ca::InspectShopProductResponse(outcome.Raw, executed.domain, executed.domain_id);
  if (!inspected) {
    result.Error = inspected.error().Text();
    return result;
  }
  result.Success = true;
  result.ItemCount = inspected->item_count;
  result.ValidItemCount = inspected->valid_item_count;
  result.RecordCount = inspected->record_count;
  return result;
}

ca::CustomerProfileFetchResult customerProfileFetchResultFor(const ca::CustomerProfileFetchSpec& executed,
                                                             const StoreFetchOutcome& outcome,
                                                             const ProfileResponseKeeper& keep) {
  ca::CustomerProfileFetchResult result;
  result.spec = executed;
  result.attempts = outcome.Attempts;
  if (outcome.Err) {
    result.error = *outcome.Err;
    return result;
  }
  auto items = ca::InspectCustomerProfileResponse(outcome.Raw, executed.dimension);
  if (!items) {
    result.error = items.error().Text();
    return result;
  }
  // An empty `keep` is allowed and skips the storing step.
  if (keep) {
    // Success is set only after this call. When `keep` returns "disk full", the row carries that
    // text and no item count, although the response itself was accepted.
    if (std::optional<std::string> failed = keep(outcome.Raw)) {
      result.error = *failed;
      return result;
    }
  }
  result.success = true;
  result.item_count = *items;
  return result;
}

namespace {

// The list of keys, not the map, decides what is written and in which order. With
// {"success_with_data": 2} the other listed keys come out as 0, and a status in the map that is
// not listed is dropped.
ojson storeFetchCounts(const std::map<std::string, std::int64_t>& counts, std::initializer_list<const char*> keys) {
  ojson o = ojson::object();
  for (const char* key : keys) {
    auto it = counts.find(key);
    o[key] = it == counts.end() ? 0 : it->second;
  }
  return o;
}

std::int64_t storeFetchCount(const std::map<std::string, std::int64_t>& counts, const char* key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

ojson shopProductFetchPayload(const std::map<std::string, std::int64_t>& counts, std::size_t storeCount,
                              std::size_t requestCount, const StoreFetchPaths& paths,
                              const std::vector<std::string>& warnings) {
  // One partial or failed entry is enough: two stores with data and one partial give "partial".
  const bool partial = storeFetchCount(counts, "partial") > 0 || storeFetchCount(counts, "failed") > 0;
  ojson o = ojson::object();
  o["delivery_status"] = partial ? "partial" : "complete";
  o["store_count"] = storeCount;
  o["request_count"] = requestCount;
  o["status_counts"] = storeFetchCounts(counts, {"success_with_data", "success_empty", "partial", "failed"});
  o["shop_product_status_path"] = paths.Status;
  o["buyer_behavior_summary_path"] = paths.Summary;
  o["receipt_path"] = paths.Receipt;
  o["warnings"] = warnings;
  return o;
}

ojson customerProfileFetchPayload(const std::map<std::string, std::int64_t>& counts, std::size_t storeCount,
                                  std::size_t requestCount, const StoreFetchPaths& paths,
                                  const std::vector<std::string>& warnings) {
  ojson o = ojson::object();
  // Only "failed" matters here. A "partial" entry in the map would change neither this value nor
  // the three counts below.
  o["delivery_status"] = storeFetchCount(counts, "failed") > 0 ? "partial" : "complete";
  o["store_count"] = storeCount;
  o["request_count"] = requestCount;
  o["status_counts"] = storeFetchCounts(counts, {"success_with_data", "success_empty", "failed"});
  o["customer_profile_status_path"] = paths.Status;
  o["customer_profile_summary_path"] = paths.Summary;
  o["receipt_path"] = paths.Receipt;
  o["warnings"] = warnings;
  return o;
}

}  // namespace sellbox::app::competitor
