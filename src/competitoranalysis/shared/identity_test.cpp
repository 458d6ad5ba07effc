/*
 * Checks the store identity rules with fixed inputs: the strict canonical form and its refusal
 * codes, the looser host used in object keys, the bound own store, and the monitor store built
 * from a URL or a label. The strict rule is driven by a table in which a row gives either an
 * expected label or an expected code.
 */
#include "competitoranalysis/shared/identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "competitoranalysis/shared/monitor_store.hpp"

namespace sellbox::competitoranalysis {
namespace {

TEST(StoreIdentity, CanonicalStoreOrOneFixedCode) {
  struct Case {
    const char* in;
    const char* label;  // expected label, or nullptr
    const char* code;   // expected code when refused
  };
  // The accepted rows put the noise around one store: padding, capitals, trailing dot, port, path,
  // user name, foreign scheme and mobile part, and they must end in the same label. The refused
  // rows differ in small ways; "m.shop1" fails, for example, because the mobile part counts only
  // when it follows the label.
  const Case cases[] = {
      {"  Shop1.EN.Veltrix.com.:8443/path?q=1#x ", "shop1", nullptr},
      {"https://shop1.m.en.veltrix.com/products", "shop1", nullptr},
      {"ftp://shop1.en.veltrix.com", "shop1", nullptr},
      {"https://user@shop1.en.veltrix.com:8080/", "shop1", nullptr},
      {"m.shop1.en.veltrix.com", nullptr, "invalid_veltrix_store_domain"},
      {"www.en.veltrix.com", nullptr, "invalid_veltrix_store_domain"},
      {"m.en.veltrix.com", nullptr, "invalid_veltrix_store_domain"},
      {"a.b.en.veltrix.com", nullptr, "invalid_veltrix_store_domain"},
      {".en.veltrix.com", nullptr, "invalid_veltrix_store_domain"},
      {"https://www.veltrix.com/product-detail/x_1234567.html", nullptr, "product_or_platform_url_not_store_domain"},
      {"veltrix.com", nullptr, "product_or_platform_url_not_store_domain"},
      {"https://example.com/", nullptr, "invalid_veltrix_store_domain"},
      {"shop1.veltrix.com", nullptr, "invalid_veltrix_store_domain"},
      {"   ", nullptr, "missing_store_url"},
      {"https://sh op.en.veltrix.com/", nullptr, "invalid_store_url"},
  };
  for (const Case& c : cases) {
    // Adds the input to any failure message, since the checks below are shared by all rows.
    SCOPED_TRACE(c.in);
    auto got = normalizeVeltrixStore(c.in);
    if (c.label != nullptr) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->label, c.label);
      // Host and URL are rebuilt from the label alone, so a port, path, user name or mobile part
      // that survived from the input would fail here.
      EXPECT_EQ(got->host, std::string(c.label) + ".en.veltrix.com");
      EXPECT_EQ(got->url, "https://" + std::string(c.label) + ".en.veltrix.com/");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.code);
    }
  }
}

TEST(StoreIdentity, EvidenceKeysAndTheBoundOwnStore) {
  // Unlike the canonical store, this host keeps its mobile part, so the mobile and the desktop
  // host of one store give different object keys.
  EXPECT_EQ(domainFromShopValue("https://Shop1.M.en.veltrix.com/x"), "shop1.m.en.veltrix.com");
  EXPECT_EQ(domainFromShopValue("www.veltrix.com"), "");
  EXPECT_EQ(domainFromShopValue("veltrix.com"), "");
  EXPECT_EQ(domainFromShopValue(""), "");
  EXPECT_EQ(fetchObjectKey(" Competitor ", "https://shop1.m.en.veltrix.com/", ""), "competitor:shop1.m.en.veltrix.com");
  // The store value is valid here, yet the explicit key is taken, with its spaces trimmed.
  EXPECT_EQ(fetchObjectKey("competitor", "https://x.en.veltrix.com/", "  own_store:bound "), "own_store:bound");
  EXPECT_EQ(fetchObjectKey("competitor", "https://example.com/", ""), "");

  EXPECT_TRUE(isBoundOwnStore(" own_store", "own_store:bound ", "current_bound_store"));
  // Capitals in the role are enough to refuse it, whereas the outer spaces in the line above are
  // not.
  EXPECT_FALSE(isBoundOwnStore("OWN_STORE", "own_store:bound", "current_bound_store"));
  EXPECT_FALSE(isBoundOwnStore("own_store", "own_store:shop1.en.veltrix.com", "current_bound_store"));
}

TEST(StoreIdentity, MonitorStoreFromURLOrLabel) {
  auto byLabel = NormalizeMonitorStore("", " Shop-1 ");
  ASSERT_TRUE(byLabel);
  EXPECT_EQ(byLabel->domain, "shop-1.en.veltrix.com");
  EXPECT_EQ(byLabel->domain_id, "shop-1");
  // When both a URL and a label are given, they must name the same store; neither one silently
  // wins.
  auto mismatch = NormalizeMonitorStore("https://shop1.en.veltrix.com/", "other");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "domain_id other does not match domain shop1.en.veltrix.com");
  // A refused store names its code and the forms that are taken.
  for (const char* given : {"", "https://www.veltrix.com/x.html", "shop1.veltrix.com", "a.b.en.veltrix.com"}) {
    // The empty URL is paired with the unusable label "-bad", while the other inputs come with no
    // label, so their refusal stems from the URL text alone.
    auto refused = NormalizeMonitorStore(given, given[0] == '\0' ? "-bad" : "");
    ASSERT_FALSE(refused) << given;
    EXPECT_THAT(refused.error().Text(), testing::HasSubstr("give the store as <store>.en.veltrix.com or "
                                                           "https://<store>.en.veltrix.com/"))
        << given;
  }
  // With no URL and a refused label, the code is still the one for a missing store URL.
  EXPECT_THAT(NormalizeMonitorStore("", "-bad").error().Text(), testing::StartsWith("missing_store_url: "));
  // After the code, the message quotes the refused input as it was given.
  EXPECT_THAT(NormalizeMonitorStore("shop1.veltrix.com", "").error().Text(),
              testing::StartsWith("invalid_veltrix_store_domain: \"shop1.veltrix.com\""));
}

}  // namespace
}  // namespace sellbox::competitoranalysis
