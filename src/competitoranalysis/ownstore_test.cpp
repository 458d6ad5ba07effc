/*
 * Checks which supplier payloads yield own-store metrics and how those metrics are written as
 * JSON. Two helpers build the input: one makes a valid own-store block, the other wraps a block in
 * a full, valid record. The table test damages one thing at a time, so a rejected case points at a
 * single rule, and it compares only the status that survives. The second test pins the exact text
 * of the JSON form, with and without metrics.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "competitoranalysis/shared/toolbox.hpp"

namespace sellbox::competitoranalysis {
namespace {

using json = nlohmann::json;

// A prepared-suppliers record as the supplier-metrics command writes it,
// with `own_store` replaced by `own`.
json prepared(json own) {
  // Valid, yet deliberately uneven: main_products holds a null, source_rank is text, review_count
  // is a number, and several optional keys are left out. The accepted cases therefore also show
  // that these are tolerated.
  json p = json::parse(R"({
    "schema_version": "1.0", "source": "supplier_selection", "expected_count": 1, "accepted_count": 1,
    "rejected": [{"row": 2, "reason": "missing_store_url"}],
    "suppliers": [{"supplier_name": "Acme", "store_url": "https://acme.en.veltrix.com/",
                   "domain": "acme.en.veltrix.com", "domain_id": "acme", "company_id": "",
                   "main_products": ["lamp", null], "selection_reason": "", "source_rank": "1",
                   "source": "gmv", "review_count": 12, "badges": ["x"]}],
    "domain_joins": [{"domain": "acme.en.veltrix.com", "domain_id": "acme", "response_path": "r.json",
                      "status": "joined", "metric_fields": ["uvDetailIndex"]}]
  })");
  // A null argument leaves the key out altogether, so prepared(json()) is the "no block" case. A
  // key present with null is built separately in the table.
  if (!own.is_null()) p["own_store"] = std::move(own);
  return p;
}

// The smallest block that passes the identity check. It has no data_compass_metrics, and the
// status is not checked here, so tests can pass unknown ones.
json bound(std::string status) {
  return {{"role", "own_store"}, {"object_key", "own_store:bound"}, {"identity_mode", "current_bound_store"},
          {"status", std::move(status)}};
}

TEST(OwnStoreTest, BoundOwnStoreMetricsOnlyWithTheExactIdentityAndAFittingPayload) {
  struct Case {
    std::string name;
    json payload;
    std::string want;  // the status kept, or "" for none
  };
  json withMetrics = bound("partial");
  // Nested pair lists become objects, so this is {"series":{"uv":[]}}.
  withMetrics["data_compass_metrics"] = {{"series", {{"uv", json::array()}}}};
  json otherCase = {{"Role", "own_store"}, {"OBJECT_KEY", "own_store:bound"},
                    {"identity_mode", "current_bound_store"}, {"status", "failed"}};
  json padded = bound("success_with_data");
  // One leading space is enough for rejection, since the identity is compared without trimming.
  padded["role"] = " own_store";
  json misfitSupplier = prepared(bound("success_empty"));
  // The own-store block stays valid here, so a rejection can only come from the supplier next to
  // it.
  misfitSupplier["suppliers"][0]["main_products"] = "lamp, bulb";
  json misfitCount = prepared(bound("success_empty"));
  // 1.5 doesn't fit the integer member, and that alone has to sink the payload.
  misfitCount["expected_count"] = 1.5;
  json misfitStatus = bound("success_empty");
  misfitStatus["status"] = 1;
  const std::vector<Case> cases = {
      {"with data", prepared(bound("success_with_data")), "success_with_data"},
      {"metrics block", prepared(withMetrics), "partial"},
      {"empty", prepared(bound("success_empty")), "success_empty"},
      {"keys in another letter case", prepared(otherCase), "failed"},
      {"only the block", json{{"own_store", bound("failed")}}, "failed"},
      {"unknown status", prepared(bound("ok")), ""},
      {"not_called is no own-store status", prepared(bound("not_called")), ""},
      {"identity with a space", prepared(padded), ""},
      {"no block", prepared(json()), ""},
      {"null block", json{{"own_store", nullptr}}, ""},
      {"supplier member of another type", misfitSupplier, ""},
      {"count that is no integer", misfitCount, ""},
      {"status that is no text", prepared(misfitStatus), ""},
      {"block that is no object", json{{"own_store", "own_store:bound"}}, ""},
      {"a search answer list", json::parse(R"([{"own_store": {}}])"), ""},
      {"nothing", json(), ""},
  };
  for (const Case& c : cases) {
    auto got = boundOwnStoreMetricsFromSupplierPayload(c.payload);
    // A null result is mapped to "", the table's word for none. EXPECT lets the remaining cases
    // run, and the name tells which one failed.
    EXPECT_EQ(got ? got->Status : std::string(), c.want) << c.name;
  }
}

TEST(OwnStoreTest, JSONFormKeepsTheRecordOrderAndLeavesOutAnAbsentBlock) {
  json own = bound("partial");
  own["data_compass_metrics"] = {{"series", {{"uv", json::array({1})}}}};
  auto got = boundOwnStoreMetricsFromSupplierPayload(prepared(own));
  // ASSERT ends the test here, before a null pointer would be dereferenced below.
  ASSERT_TRUE(got);
  // ordered_json keeps keys in the order they were written, so comparing text checks the order as
  // well. Plain json would sort them.
  EXPECT_EQ(nlohmann::ordered_json(*got).dump(),
            R"({"role":"own_store","object_key":"own_store:bound","identity_mode":"current_bound_store",)"
            R"("status":"partial","data_compass_metrics":{"series":{"uv":[1]}}})");
  auto bare = boundOwnStoreMetricsFromSupplierPayload(prepared(bound("failed")));
  ASSERT_TRUE(bare);
  // Without metrics the key is missing, not null.
  EXPECT_EQ(nlohmann::ordered_json(*bare).dump(),
            R"({"role":"own_store","object_key":"own_store:bound","identity_mode":"current_bound_store",)"
            R"("status":"failed"})");
}

}  // namespace
}  // namespace sellbox::competitoranalysis
