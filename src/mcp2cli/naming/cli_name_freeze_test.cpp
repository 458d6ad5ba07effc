/*
 * Checks the shipped name manifest and the loader that validates such manifests. The first two
 * tests read the embedded manifest, pinning its totals and comparing its published names with what
 * CLINameMap and ToKebabCase yield today. The third hands small manifests built in memory to
 * LoadFrozenCLINameMappings and compares the exact error texts. Adding, dropping or renaming a
 * frozen row therefore means updating the counts or exception lists here as well.
 */
#include "mcp2cli/naming/cli_name_freeze.hpp"

#include "mcp2cli/naming/naming.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace sellbox::mcp2cli {
namespace {

// Joins the untrimmed fields with a space, so the result is printable and matches the entries of
// the exception lists below; it is not the NUL-joined identity that keys the table.
std::string key(const FrozenCLINameMapping& row) { return row.DomainName + " " + row.RPCName; }

TEST(FrozenCLINames, ShipsAValidManifest) {
  const FrozenCLINameManifest& manifest = EmbeddedFrozenCLINameManifest();
  EXPECT_EQ(manifest.Version, 1);
  // The frozen count is larger than the source count, so neither may be taken as a bound for the
  // other.
  EXPECT_EQ(manifest.SourceToolCount, 206);
  EXPECT_EQ(manifest.FrozenToolCount, 232);
  EXPECT_EQ(manifest.SourceSHA256.size(), 64u);
  // One table entry per row: a smaller size would mean that two rows had merged under one
  // identity.
  EXPECT_EQ(FrozenCLINames().size(), 232u);

  std::map<std::string, int> groups;
  std::set<std::string> domains;
  for (const FrozenCLINameMapping& row : manifest.Tools) {
    ++groups[row.Group];
    domains.insert(row.DomainName);
    EXPECT_EQ(row.Command, "ulvo") << key(row);
  }
  EXPECT_EQ(domains.size(), 31u);
  // The group counts add up to 232, so moving a row from one group to another fails here even
  // though the total stays the same.
  EXPECT_EQ(groups, (std::map<std::string, int>{{"product", 87}, {"ads", 35}, {"qk", 32}, {"storefront", 20},
                                                {"trade", 18}, {"advisor", 15}, {"rfq", 9}, {"recruitment-topic", 7},
                                                {"logistics", 5}, {"member", 2}, {"other", 1}, {"cco", 1}}));

  // Both arguments carry stray spaces to show that a lookup trims its input just as the loader
  // trims the rows.
  const FrozenCLINameMapping* row = LookupFrozenCLIName(" veltrix__ulvomember ", "subaccount_query ");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Group + "." + row->CLIName, "member.list");
  EXPECT_EQ(LookupFrozenCLIName("veltrix__ulvomember", "other"), nullptr);
  // The explicit length 3 is needed because a plain literal would end at the NUL and give just
  // "d".
  EXPECT_EQ(FrozenCLIIdentity(" d ", " r "), std::string("d\0r", 3));
}

// Every frozen name is what the naming rules derive for the tool among the
// frozen tools of its domain, except the rows listed here.
TEST(FrozenCLINames, DeriveFromTheNamingRules) {
  // Published under the plain kebab form of the RPC name.
  const std::set<std::string> kebabRows = {
      "veltrix__ai-minisite-tarvo-work-server ai_minisite_get_company_info",
      "veltrix__ulvo-fund-payment-prod ulvo_veltrix_query_order_payment_status",
      "veltrix__ulvo-fund-payment-prod ulvo_veltrix_query_payment_error_code",
      "veltrix__ulvo-fund-payment-prod ulvo_veltrix_query_payment_url",
      "veltrix__ulvo-im-page-server im_cams_whatsapp_get_current_binding",
      "veltrix__ulvo-im-page-server im_cams_whatsapp_list_messages",
      "veltrix__ulvo-im-page-server im_cams_whatsapp_send_message",
      "veltrix__ulvo-im-server query_contact",
      "veltrix__ulvo-open-api-product-server batch_upgrade_product_detail",
      "veltrix__ulvo-open-api-product-server query_product_by_id",
      "veltrix__ulvo-product-agent diagnosis_list_low_score_products",
      "veltrix__ulvo-product-agent diagnosis_list_zero_effect_products",
      "veltrix__ulvo-product-agent query_product_diagnosis_optimize_result",
      "veltrix__ulvo-product-agent submit_product_diagnosis_optimize_task",
      "veltrix__ulvo-reception-mcp-service fetch-offline-message",
      "veltrix__ulvo-reception-mcp-service fetch-offline-shardcount",
      "veltrix__ulvo-rfq rfq-detail-search-batch",
      "veltrix__ulvo-rfq rfq-quote-detail-batch",
      "veltrix__ulvo-supplier-starrating ulvo-starrating-jexa-pc-page-data-open",
  };
  // Published names that follow from neither: the storefront rows spell the
  // site builder "tarvowork" where the RPC names say "dezazazuz".
  const std::map<std::string, std::string> otherRows = {
      {"veltrix__ulvo-member-verified ulvo_ads_showcase_query", "list-showcase"},
      {"veltrix__tarvo-work-create-website ai_minisite_dezazazuz_save_shop_sign", "ai-minisite-tarvowork-save-shop-sign"},
      {"veltrix__tarvo-work-create-website ai_minisite_get_dezazazuz_page_list", "get-tarvowork-page-list"},
      {"veltrix__tarvo-work-create-website ai_minisite_get_dezazazuz_shop_sign", "ai-minisite-get-tarvowork-shop-sign"},
      {"veltrix__ai-minisite-tarvo-work-server ai_minisite_dezazazuz_publish_page", "ai-minisite-tarvowork-publish-page"},
      {"veltrix__ai-minisite-tarvo-work-server ai_minisite_get_dezazazuz_page_list",
       "ai-minisite-get-tarvowork-page-list"},
  };

  const FrozenCLINameManifest& manifest = EmbeddedFrozenCLINameManifest();
  std::map<std::string, std::vector<std::string>> namesByDomain;
  // Names are gathered per domain before any is derived, because CLINameMap works on a domain's
  // whole set of names at once.
  for (const FrozenCLINameMapping& row : manifest.Tools) namesByDomain[row.DomainName].push_back(row.RPCName);
  std::map<std::string, std::map<std::string, std::string>> derivedByDomain;
  for (const auto& [domain, names] : namesByDomain) {
    // Passes the part after the first "__", so "veltrix__ulvo-rfq" becomes "ulvo-rfq". This relies
    // on the domain key containing "__".
    derivedByDomain[domain] = CLINameMap(names, domain.substr(domain.find("__") + 2));
  }

  int derived = 0;
  for (const FrozenCLINameMapping& row : manifest.Tools) {
    // A name absent from the derived map reads as an empty string here, which the last branch
    // reports as a mismatch with the published name.
    const std::string name = derivedByDomain[row.DomainName][row.RPCName];
    if (kebabRows.contains(key(row))) {
      // Keeps the exception list tight: once the rules derive the published name, the row must
      // leave the list.
      EXPECT_NE(name, row.CLIName) << key(row);
      EXPECT_EQ(ToKebabCase(row.RPCName), row.CLIName) << key(row);
    } else if (auto it = otherRows.find(key(row)); it != otherRows.end()) {
      EXPECT_EQ(row.CLIName, it->second) << key(row);
      EXPECT_NE(name, row.CLIName) << key(row);
      EXPECT_NE(ToKebabCase(row.RPCName), row.CLIName) << key(row);
    } else {
      EXPECT_EQ(name, row.CLIName) << key(row);
      ++derived;
    }
  }
  // 207 rows must follow the rules. A listed key that matches no row leaves this count too high,
  // so stale or misspelled exceptions are noticed.
  EXPECT_EQ(derived, 232 - 19 - 6);
}

TEST(LoadFrozenCLINameMappings, RefusesDefectiveManifests) {
  // Builds a manifest whose version and count are right, leaving the rows as the sole possible
  // defect. The size is read before the rows are moved away.
  auto manifest = [](std::vector<FrozenCLINameMapping> rows) {
    FrozenCLINameManifest m;
    m.Version = 1;
    m.FrozenToolCount = static_cast<std::int64_t>(rows.size());
    m.Tools = std::move(rows);
    return m;
  };
  FrozenCLINameMapping a{"d", "a", "ulvo", "qk", "x"};
  FrozenCLINameMapping b{"d", "b", "ulvo", "qk", "y"};

  // Padded fields are accepted and stored trimmed: the row is found under "d" and "a", and its
  // group "qk " comes back as "qk".
  auto ok = LoadFrozenCLINameMappings(manifest({{" d ", " a ", " ulvo", "qk ", " x"}, b}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at(FrozenCLIIdentity("d", "a")).Group, "qk");

  FrozenCLINameManifest wrongVersion = manifest({a});
  wrongVersion.Version = 2;
  FrozenCLINameManifest wrongCount = manifest({a, b});
  wrongCount.FrozenToolCount = 3;
  // Each input has a single defect. A group of one space counts as missing, " a" collides with "a"
  // after trimming, and the last pair has distinct identities but shares the path ulvo.qk.x.
  struct Case {
    FrozenCLINameManifest in;
    std::string message;
  } cases[] = {
      {wrongVersion, "mcp2cli: unsupported CLI name freeze version 2"},
      {wrongCount, "mcp2cli: CLI name freeze count 3 does not match 2 tools"},
      {manifest({a, {"d", "c", "ulvo", " ", "z"}}), R"(mcp2cli: incomplete frozen CLI mapping for "d"/"c")"},
      {manifest({a, {"d", " a", "ulvo", "qk", "z"}}), "mcp2cli: duplicate frozen CLI identity: " + FrozenCLIIdentity("d", "a")},
      {manifest({a, {"e", "b", "ulvo", "qk", "x"}}),
       "mcp2cli: duplicate frozen CLI path ulvo.qk.x for " + FrozenCLIIdentity("d", "a") + " and " +
           FrozenCLIIdentity("e", "b")},
  };
  for (const Case& c : cases) {
    auto loaded = LoadFrozenCLINameMappings(c.in);
    // Must be fatal, since calling error() on a result that holds a table is undefined.
    ASSERT_FALSE(loaded) << c.message;
    EXPECT_EQ(loaded.error().Text(), c.message);
  }
}

}  // namespace
}  // namespace sellbox::mcp2cli
