/*
 * Checks the ID extraction with a table of URLs, then runs the build, merge and JSON steps on
 * small in-memory results. A helper makes a result with one product, and the second test changes
 * it to reach the mismatch, fallback and degraded outcomes. The context from the first build is
 * reused as input to the later merges, so its values are the baseline for their expectations.
 */
#include "competitoranalysis/evidence/product_context.hpp"

#include <gtest/gtest.h>

#include "competitoranalysis/shared/collect_result.hpp"

namespace sellbox::competitoranalysis {
namespace {

using json = nlohmann::json;

TEST(ProductContext, ProductIDFromURL) {
  struct Case {
    const char* url;
    const char* id;
  };
  // The cases fix the order of preference and the limits: a valid query ID beats the path, a
  // trailing slash is ignored, and 5 digits are too few. The last three give "" for a foreign
  // host, another kind of path and a URL without a scheme.
  const Case cases[] = {
      {"https://www.veltrix.com/product-detail/Desk-Lamp_1601234567890.html", "1601234567890"},
      {"https://www.veltrix.com/product-detail/Desk-Lamp_1601234567890.html?productId=12345678", "12345678"},
      {"https://shop.en.veltrix.com/product/99887766/", "99887766"},
      // Escaped query names and values are decoded; a broken escape is skipped.
      {"https://www.veltrix.com/product-detail/Lamp_1601234567890.html?product%5Fid=%2012345678", "12345678"},
      {"https://www.veltrix.com/product-detail/Lamp_1601234567890.html?productId=1234%G5678", "1601234567890"},
      {"https://www.veltrix.com/product-detail/Lamp_12345.html", ""},
      // A longer run gives its last 32 digits.
      {"https://www.veltrix.com/product-detail/x_123456789012345678901234567890123456.html", "56789012345678901234567890123456"},
      {"https://example.com/product-detail/x_1601234567890.html", ""},
      {"https://www.veltrix.com/showroom/x_1601234567890.html", ""},
      {"www.veltrix.com/product-detail/x_1601234567890.html", ""},
  };
  // The URL is added to the message because the loop's assertions share one line and a failure
  // wouldn't otherwise show its case.
  for (const Case& c : cases) EXPECT_EQ(VeltrixProductIDFromURL(c.url), c.id) << c.url;
}

// The run ID and title are padded with spaces so that the tests also cover trimming. Confidence
// "high" with no sources makes page coverage "complete" through the fallback, and an empty
// requested URL leaves the candidate unset.
AnalysisResult oneProduct(const std::string& url, const std::string& requested, const std::string& store) {
  AnalysisResult r;
  r.Metadata.RunID = " run_1 ";
  r.Metadata.InputFingerprint = "fp";
  Product p;
  p.ProductURL = url;
  p.Title = " Lamp ";
  p.Price = "US $3";
  p.SupplierName = "Acme";
  p.StoreURL = store;
  p.ExtractionConfidence = "high";
  if (!requested.empty()) {
    p.SourceCandidate = std::make_shared<ProductCandidate>();
    p.SourceCandidate->ProductURL = requested;
  }
  r.Products.push_back(p);
  return r;
}

TEST(ProductContext, BuildAndMerge) {
  const std::string page = "https://www.veltrix.com/product-detail/x_11112222.html";
  auto c = BuildAtomicProductContext(oneProduct(page, "", "https://acme.en.veltrix.com/x"));
  EXPECT_EQ(c.snapshot_run_id, "run_1");
  EXPECT_EQ(c.product.product_id, "11112222");
  EXPECT_EQ(c.field_sources.at("product_id"), "page_url");
  EXPECT_EQ(c.field_sources.at("moq"), "unavailable");
  EXPECT_EQ(c.supplier.store_url, "https://acme.en.veltrix.com/");
  EXPECT_EQ(c.coverage.page, "complete");
  EXPECT_EQ(c.coverage.supplier_identity, "complete");
  EXPECT_TRUE(c.warnings.empty());

  // Both URLs hold valid but different IDs, so neither is taken. The store argument is a product
  // page, which doesn't normalize to a store, hence the second warning; the supplier's name is
  // still kept.
  auto mismatch = BuildAtomicProductContext(
      oneProduct(page, "https://www.veltrix.com/product-detail/y_33334444.html", "https://www.veltrix.com/product-detail/z_1.html"));
  EXPECT_EQ(mismatch.product.product_id, "");
  EXPECT_EQ(mismatch.field_sources.at("product_id"), "unavailable");
  EXPECT_EQ(mismatch.coverage.page, "failed");
  EXPECT_EQ(mismatch.supplier.store_name, "Acme");
  EXPECT_EQ(mismatch.warnings, (std::vector<std::string>{"product_identity_mismatch", "supplier_identity_unavailable"}));
  // The page URL is on a foreign host and yields no ID, so the candidate's URL supplies it without
  // a mismatch.
  auto requested = BuildAtomicProductContext(oneProduct("https://example.com/p", page, "acme.en.veltrix.com"));
  EXPECT_EQ(requested.field_sources.at("product_id"), "requested_url");

  // A copy of the same product is enough to stop the build: the count decides, not whether the
  // products differ.
  AnalysisResult two = oneProduct(page, "", "");
  two.Products.push_back(two.Products[0]);
  auto none = BuildAtomicProductContext(two);
  EXPECT_EQ(none.warnings, std::vector<std::string>{"exact_product_context_requires_one_product"});
  EXPECT_EQ(none.input_fingerprint, "fp");

  AnalysisResult degraded = oneProduct(page, "", "acme.en.veltrix.com");
  // The unknown first status must be skipped, and the second must match despite its spaces and
  // capital. It also has to win over the helper's "high" confidence.
  degraded.Sources = {{"product_detail", "x", "weird", ""}, {"product_detail", "x", " Degraded ", ""}};
  EXPECT_EQ(BuildAtomicProductContext(degraded).coverage.page, "partial");

  // A foreign ID must leave the title untouched, and the warning list holds one entry because the
  // baseline context had none.
  auto other = MergeAtomicProductMetrics(json{{"product_id", "999999"}, {"title", "New"}}, c);
  EXPECT_EQ(other.product.title, "Lamp");
  EXPECT_EQ(other.coverage.product_metrics, "failed");
  EXPECT_EQ(other.warnings, std::vector<std::string>{"exact_product_identity_mismatch"});

  // The ID is a JSON number here, while the context holds text, so this merge also covers the
  // conversion. The empty behavior_index is the only gap: it causes the warning and holds coverage
  // at "partial".
  const json record = json::parse(R"({"product_id": 11112222, "title": "Desk lamp", "price": {"raw": "US $4"}, "moq": "2",
                                      "category": {"id": "c1"}, "behavior_index": {}})");
  auto merged = MergeAtomicProductMetrics(record, c);
  EXPECT_EQ(merged.product.title, "Desk lamp");
  EXPECT_EQ(merged.product.price, "US $4");
  EXPECT_EQ(merged.field_sources.at("category"), "data_compass_shop_product");
  EXPECT_EQ(merged.field_sources.at("behavior_index"), "unavailable");
  EXPECT_EQ(merged.warnings, std::vector<std::string>{"exact_product_behavior_metrics_failed"});
  EXPECT_EQ(merged.coverage.product_metrics, "partial");
  json full = record;
  // One metric makes the index non-empty, which closes that gap and completes the record.
  full["behavior_index"] = {{"uv", 1}};
  EXPECT_EQ(MergeAtomicProductMetrics(full, c).coverage.product_metrics, "complete");
  // The data is still present, but an unrecognized status lowers the outcome to "partial".
  full["field_status"] = {{"behavior_index", "Stale"}};
  EXPECT_EQ(MergeAtomicProductMetrics(full, c).warnings, std::vector<std::string>{"exact_product_behavior_metrics_partial"});
  // The text is parsed back into plain JSON, so the checks cover the written form; an empty index
  // must appear as {} and not as null.
  const json out = json::parse(toJSON(merged).dump());
  EXPECT_EQ(out["schema_version"], "competitor_product_context/v1");
  EXPECT_EQ(out["product"]["behavior_index"], json::object());
}

}  // namespace
}  // namespace sellbox::competitoranalysis
