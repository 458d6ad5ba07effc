/*
 * Checks the shared text, number, URL, store identity, keyword, loader and report helpers with
 * literal inputs and exact expected results. Each test calls the functions directly and shares no
 * state with the others, so they can run in any order. Only the loader test touches disk, writing
 * one file in a temporary directory and then overwriting it. Fallible calls are checked through
 * both their value and their error text, so a change of wording in those messages fails here.
 */
#include "competitoranalysis/shared/toolbox.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <fstream>

#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

using json = nlohmann::json;

TEST(ToolboxTest, TextOfLooseValues) {
  EXPECT_EQ(normalizeValue(json()), "<nil>");
  // Floating values switch to exponent form once they are large or small enough: 1000000.0 does,
  // while 123456.0 stays in plain digits.
  EXPECT_EQ(normalizeValue(json(1000000.0)), "1e+06");
  EXPECT_EQ(normalizeValue(json(0.00001)), "1e-05");
  EXPECT_EQ(normalizeValue(json(123456.0)), "123456");
  EXPECT_EQ(normalizeValue(json(2.5)), "2.5");
  // Keys come out sorted, so "a" precedes "b" although the input has them the other way round.
  EXPECT_EQ(normalizeValue(json::parse(R"({"b":[1,"x"],"a":true})")), "map[a:true b:[1 x]]");
  EXPECT_EQ(normalizeSpace("  a \t\n b\xC2\xA0"), "a b");
  // The limit includes the three dots, leaving two letters of "abcdef" at limit 5. At limit 2 the
  // dots alone remain, so a result can be longer than its limit.
  EXPECT_EQ(concise("abcdef", 5), "ab...");
  EXPECT_EQ(concise("abcdef", 2), "...");
  EXPECT_EQ(concise("abcdef", 6), "abcdef");
  // Duplicates are matched without regard to case and the first spelling stays. "alpha" and the
  // blank use up no place, so "Beta" is second and the item limit of 2 drops "Gamma".
  EXPECT_EQ(uniqueConcise({"Alpha", "alpha", "", "Beta", "Gamma"}, 120, 2), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(stableID("product", "https://x"), stableID("product", "https://x"));
  EXPECT_EQ(stableID("product", "https://x").size(), std::string("product_").size() + 10);
  EXPECT_EQ(newRunID().size(), 36u);
}

TEST(ToolboxTest, LooseNumbersAndLists) {
  EXPECT_EQ(intValue(json(" 42 "), -1), 42);
  EXPECT_EQ(intValue(json(41.9), -1), 41);
  // Fractions are cut toward zero; rounding down would give -42. Text must be a whole number once
  // trimmed, so "4.2" yields the fallback.
  EXPECT_EQ(intValue(json(-41.9), -1), -41);
  EXPECT_EQ(intValue(json("4.2"), -1), -1);
  EXPECT_EQ(stringSlice(json::parse(R"([" a ", null, "", 3])")), (std::vector<std::string>{"a", "3"}));
  EXPECT_EQ(firstString(json::parse(R"({"a":null,"b":"  ","c":"x"})"), {"a", "b", "c"}), "x");
}

TEST(ToolboxTest, StoreURLRules) {
  EXPECT_EQ(normalizeURL("//cdn.example/x.jpg"), "https://cdn.example/x.jpg");
  EXPECT_EQ(normalizeURL("HTTP://Example.com/A"), "HTTP://Example.com/A");
  EXPECT_EQ(normalizeURL("/no/such/local/file"), "/no/such/local/file");
  EXPECT_EQ(storeHomeURL("https://acme.en.veltrix.com/product/1.html?x=1"), "https://acme.en.veltrix.com/");
  EXPECT_EQ(storeHomeURL("not a url"), "not a url");
  EXPECT_EQ(storeProductListURL("https://acme.en.veltrix.com/x"), "https://acme.en.veltrix.com/productlist.html");
  // A candidate replaces the plain home page only if it is on the same store's host and looks like
  // a home page: the pageId query passes, the contact page and the other store's page do not.
  EXPECT_EQ(preferredStoreHomeURL("https://acme.en.veltrix.com/", "https://acme.en.veltrix.com/?pageId=7"),
            "https://acme.en.veltrix.com/?pageId=7");
  EXPECT_EQ(preferredStoreHomeURL("https://acme.en.veltrix.com/", "https://acme.en.veltrix.com/contactinfo.html"),
            "https://acme.en.veltrix.com/");
  EXPECT_EQ(preferredStoreHomeURL("https://acme.en.veltrix.com/", "https://other.en.veltrix.com/about.html"),
            "https://acme.en.veltrix.com/");
  EXPECT_EQ(preferredStoreProductListURL("https://acme.en.veltrix.com/", "https://acme.en.veltrix.com/cat/lamps.html"),
            "https://acme.en.veltrix.com/cat/lamps.html");
  EXPECT_EQ(preferredStoreProductListURL("https://acme.en.veltrix.com/", "https://acme.en.veltrix.com/product/1.html"),
            "https://acme.en.veltrix.com/productlist.html");
}

TEST(ToolboxTest, MarketplaceStoreIdentity) {
  struct Case {
    std::string in;
    std::string want;  // url, or the error text
  };
  for (const Case& c : std::vector<Case>{{"acme.en.veltrix.com", "https://acme.en.veltrix.com/"},
                                         {"https://ACME.m.en.veltrix.com./x", "https://acme.en.veltrix.com/"},
                                         {"  ", "missing_store_url"},
                                         {"https://www.veltrix.com/", "product_or_platform_url_not_store_domain"},
                                         {"https://a.b.en.veltrix.com/", "invalid_veltrix_store_domain"},
                                         {"https://www.en.veltrix.com/", "invalid_veltrix_store_domain"},
                                         {"https://acme.example.com/", "invalid_veltrix_store_domain"}}) {
    auto got = normalizeVeltrixStore(c.in);
    EXPECT_EQ(got ? got->url : got.error().Text(), c.want) << c.in;
  }
  EXPECT_EQ(normalizeVeltrixStore("acme.en.veltrix.com")->label, "acme");
  EXPECT_EQ(domainFromShopValue("Acme.en.veltrix.com"), "acme.en.veltrix.com");
  // A host that is no store gives an empty text here, where normalizeVeltrixStore reports an
  // error.
  EXPECT_EQ(domainFromShopValue("www.veltrix.com"), "");
}

TEST(ToolboxTest, KeywordRelevance) {
  EXPECT_EQ(keywordTerms("LED strip light / lamp"),
            (std::vector<std::string>{"led strip light", "led", "strip", "light", "lamp"}));
  EXPECT_EQ(keywordRelevanceScore("LED Strip Light Waterproof", "led strip light"), 6);
  // Two of the three words still score 2, but one word of three scores 0. A one-word keyword can
  // score 1 by itself.
  EXPECT_EQ(keywordRelevanceScore("strip light", "led strip light"), 2);
  EXPECT_EQ(keywordRelevanceScore("light", "led strip light"), 0);
  EXPECT_EQ(keywordRelevanceScore("a lamp", "lamp"), 1);
  EXPECT_EQ(keywordRelevanceScore("x", "x"), 0);
  re2::RE2 cert(R"((?i)\bRoHS\b)");
  EXPECT_EQ(uniqueSortedMatches(cert, "RoHS and Rohs", 5), (std::vector<std::string>{"RoHS"}));
}

TEST(ToolboxTest, SearchJSONLoading) {
  strutil::ScopedTempDir dir("ca-toolbox");
  const std::string root = dir.path().string();
  std::string path = root + "/s.json";
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // load. The leading byte order mark must be skipped for the parse to succeed.
  std::ofstream(path) << "\xEF\xBB\xBF{\"a\":1}";
  auto got = loadSearchJSONContext(ctx::Context(), path);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->value["a"], 1);
  EXPECT_EQ(got->checksum.size(), 64u);
  auto dirErr = loadSearchJSONContext(ctx::Context(), root);
  ASSERT_FALSE(dirErr.has_value());
  EXPECT_EQ(dirErr.error().Text(), "search JSON path is not a regular file: " + root);
  std::ofstream(path) << "{";
  EXPECT_TRUE(loadSearchJSONContext(ctx::Context(), path).error().Text().starts_with("parse " + path + ": "));
  EXPECT_TRUE(readJSONAnyContext(ctx::Context(), "  ")->is_null());
}

TEST(ToolboxTest, ReportHelpers) {
  EXPECT_TRUE(isFullHTTPURL(" https://a.example/x "));
  EXPECT_FALSE(isFullHTTPURL("file:///etc/passwd"));
  EXPECT_FALSE(isFullHTTPURL("https:///nohost"));
  EXPECT_FALSE(isFullHTTPURL("https://a.example/\x7f"));
  EXPECT_EQ(safeSlug("https://Acme.EN.veltrix.com/", "store"), "acme-en-veltrix-com");
  EXPECT_EQ(safeSlug("!!!", "store"), "store");
  // The short first row is padded to the header's two columns. A pipe is escaped and a line break
  // encoded, since either would otherwise split the cell or row.
  EXPECT_EQ(markdownReportTable({"a", "b"}, std::vector<std::vector<std::string>>{{"1|2"}, {"x", "y\nz"}}),
            "| a | b |\n|---|---|\n| 1\\|2 |  |\n| x | y&#10;z |");
}

}  // namespace
}  // namespace sellbox::competitoranalysis
