/*
 * Checks the record builders without a service or a disk: outcomes are written by hand, and the
 * storing callback is a lambda. The cases follow a row from outcome to success or error, then the
 * payloads and receipts compare whole JSON text or key lists, so a changed key order fails as well
 * as a changed value.
 */
#include "app/competitor/fetch/store_fetch_records.hpp"

#include <gtest/gtest.h>

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;

TEST(StoreFetchRecords, BoundOwnStoreNeedsTheExactTriple) {
  // Leading and trailing blanks, the newline included, are trimmed before the comparison.
  EXPECT_TRUE(appBoundOwnStore(" own_store ", "own_store:bound", "current_bound_store\n"));
  // Each of the three refusals below changes one value of the triple and leaves the other two
  // right, so every part is shown to be needed.
  EXPECT_FALSE(appBoundOwnStore("own_store", "own_store:a.en.veltrix.com", "current_bound_store"));
  EXPECT_FALSE(appBoundOwnStore("competitor", "own_store:bound", "current_bound_store"));
  EXPECT_FALSE(appBoundOwnStore("own_store", "own_store:bound", "domain"));
}

TEST(StoreFetchRecords, ShopProductResultReadsTheOutcome) {
  ca::ShopProductFetchSpec spec;
  spec.domain = "a.en.veltrix.com";
  spec.domain_id = "a";
  struct Case {
    const char* name;
    StoreFetchOutcome outcome;
    bool success;
    std::string error;
    std::int64_t items, valid;
    std::optional<std::int64_t> records;
  };
  // StoreFetchOutcome holds only a view of the bytes, so these two strings must outlive the table
  // built from them. Of the two items only the first has an id, which gives 2 items and 1 valid,
  // with 7 records taken from recordCount.
  const std::string good =
      R"({"success": true, "data": {"data": [{"id": 1}, {"x": 2}], "recordCount": 7, "domainId": "a"}})";
  const std::string foreign = R"({"success": true, "data": {"domainId": "b"}})";
  // The second case has the same bytes with 0 attempts and must still succeed: the attempt count
  // is copied to the row and plays no part in judging the answer.
  const std::vector<Case> cases = {
      {"answered", {good, 1, std::nullopt}, true, "", 2, 1, 7},
      {"reused from disk", {good, 0, std::nullopt}, true, "", 2, 1, 7},
      {"invocation failed", {"", 2, "gateway down"}, false, "gateway down", 0, 0, std::nullopt},
      {"another store answered", {foreign, 1, std::nullopt}, false,
       "shop_product response domainId mismatch: got b want a", 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const ca::ShopProductFetchResult r = shopProductFetchResultFor(spec, c.outcome);
    EXPECT_EQ(r.Success, c.success) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    // Attempts must survive on failed rows too, as in the gateway case with 2.
    EXPECT_EQ(r.Attempts, c.outcome.Attempts) << c.name;
    EXPECT_EQ(r.ItemCount, c.items) << c.name;
    EXPECT_EQ(r.ValidItemCount, c.valid) << c.name;
    EXPECT_EQ(r.RecordCount, c.records) << c.name;
    EXPECT_EQ(r.Spec.domain_id, "a") << c.name;
  }
}

TEST(StoreFetchRecords, CustomerProfileResultKeepsOnlyAcceptedBytes) {
  ca::CustomerProfileFetchSpec spec;
  spec.dimension = "country";
  const std::string good = R"({"success": true, "data": [{"country": [{"country": "us"}, {"country": "de"}]}]})";
  std::vector<std::string> kept;
  // Records each call and reports no error, so the size of `kept` tells how many responses reached
  // the storing step.
  auto keep = [&kept](std::string_view raw) -> std::optional<std::string> {
    kept.emplace_back(raw);
    return std::nullopt;
  };
  auto ok = customerProfileFetchResultFor(spec, {good, 1, std::nullopt}, keep);
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.item_count, 2);
  EXPECT_EQ(kept, std::vector<std::string>{good});

  // The response has no "success" member, which is read as success=false; the error ends after the
  // colon because there is no message to quote.
  auto rejected = customerProfileFetchResultFor(spec, {R"({"data": []})", 1, std::nullopt}, keep);
  EXPECT_FALSE(rejected.success);
  EXPECT_EQ(rejected.error, "customer profile response reports success=false: ");
  auto failed = customerProfileFetchResultFor(spec, {"", 2, "deadline exceeded"}, keep);
  EXPECT_EQ(failed.error, "deadline exceeded");
  EXPECT_EQ(failed.attempts, 2);
  // Still the one entry from the first call: neither the rejected response nor the failed
  // invocation reached `keep`.
  EXPECT_EQ(kept.size(), 1u);

  // The same accepted bytes as in the first call, so the storing error alone turns the row into a
  // failure.
  auto unwritable = customerProfileFetchResultFor(
      spec, {good, 1, std::nullopt}, [](std::string_view) { return std::optional<std::string>("disk full"); });
  EXPECT_FALSE(unwritable.success);
  EXPECT_EQ(unwritable.error, "disk full");
}

TEST(StoreFetchRecords, PayloadsCountEveryStatusAndMarkPartial) {
  const StoreFetchPaths paths{"/o/s.json", "/o/m.json", "/o/r.json"};
  // Only one status is supplied; the other three must appear as 0 in the expected text.
  auto shop = shopProductFetchPayload({{"success_with_data", 2}}, 2, 2, paths, {"w"});
  EXPECT_EQ(shop.dump(),
            R"({"delivery_status":"complete","store_count":2,"request_count":2,)"
            R"("status_counts":{"success_with_data":2,"success_empty":0,"partial":0,"failed":0},)"
            R"("shop_product_status_path":"/o/s.json","buyer_behavior_summary_path":"/o/m.json",)"
            R"("receipt_path":"/o/r.json","warnings":["w"]})");
  EXPECT_EQ(shopProductFetchPayload({{"partial", 1}}, 1, 1, paths, {})["delivery_status"], "partial");
  EXPECT_EQ(shopProductFetchPayload({{"failed", 1}}, 1, 1, paths, {})["delivery_status"], "partial");

  // One failure among four requests marks the payload partial, even though the other three count
  // as success_empty.
  auto profiles = customerProfileFetchPayload({{"success_empty", 3}, {"failed", 1}}, 1, 4, paths, {});
  EXPECT_EQ(profiles["delivery_status"], "partial");
  EXPECT_EQ(profiles["status_counts"].dump(), R"({"success_with_data":0,"success_empty":3,"failed":1})");
  EXPECT_EQ(profiles["customer_profile_summary_path"], "/o/m.json");
  // Empty answers alone are no failure, so four of them still make a complete delivery.
  EXPECT_EQ(customerProfileFetchPayload({{"success_empty", 4}}, 1, 4, paths, {})["delivery_status"], "complete");
}

TEST(StoreFetchRecords, ReceiptsKeepTheirKeyOrder) {
  ShopProductFetchReceipt shop;
  shop.CommandPath = "ulvo.advisor.data-compass-shop-product";
  ca::ShopProductFetchResult result;
  result.Error = "";
  // One default row is enough to look at how unset members are written further down.
  shop.Results = {result};
  auto keys = [](const nlohmann::ordered_json& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
  };
  const std::vector<std::string> base = {"schema_version", "binding",      "request_set_sha256", "status_sha256",
                                         "summary_sha256", "command_path", "plan"};
  auto withResults = base;
  withResults.push_back("results");
  EXPECT_EQ(keys(toJSON(shop)), withResults);  // no executed requests: left out
  // A default spec will do, since only whether the list is empty decides if the key is written.
  shop.ExecutedRequests = {ca::ShopProductFetchSpec{}};
  auto withExecuted = base;
  withExecuted.push_back("executed_requests");
  withExecuted.push_back("results");
  const auto encoded = toJSON(shop);
  EXPECT_EQ(keys(encoded), withExecuted);
  EXPECT_EQ(encoded["schema_version"], "shop_product_fetch_receipt/v2");
  // An unset record count is written as null and an empty error stays in the row, so a reader
  // finds both keys in a row without values.
  EXPECT_TRUE(encoded["results"][0]["RecordCount"].is_null());
  EXPECT_TRUE(encoded["results"][0].contains("Error"));

  CustomerProfileFetchReceipt profiles;
  // With no results at all the "results" key is still present, which is why the same list fits.
  EXPECT_EQ(keys(toJSON(profiles)), withResults);
  EXPECT_EQ(toJSON(profiles)["schema_version"], "customer_profile_fetch_receipt/v1");
}

}  // namespace
}  // namespace sellbox::app::competitor
