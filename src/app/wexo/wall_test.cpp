/*
 * Checks the product wall in two stages: product records are first turned into display records,
 * then into an HTML page that is written to a file and linked from Markdown. A translation map,
 * built by hand in the first test and loaded from JSON in the last, supplies the English texts.
 * The tests pin exact strings, because the details that break easily are cutting of numbers,
 * escaping and fallbacks. The page test changes the working directory of the whole process and
 * puts it back before its checks on the files.
 */
#include "app/wexo/wall.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "strutil/scoped_temp_dir.hpp"
#include "app/wexo/test_support.hpp"

namespace sellbox::app::wexo {
namespace {

using testsupport::parse;

// The first product has neither title nor link and gives no record, so three inputs leave two. The
// second has no title but does have a link, which is enough to keep it. Numbering starts at 1
// after the drop, so the second input has index 1.
TEST(WexoWall, DisplayRecords) {
  std::vector<Value> products = {
      parse(R"({"title":"","detail_url":""})"),
      parse(R"({"product_id":"7","detail_url":" https://d/7 ","price":"","yx_index":4.567,"quantity_begin":2,
        "sku_title":"红色","supplier":"厂","similarity_score":0.873,
        "service_infos":[{"value":"1"},{"value":"2"},{"value":"3"},{"value":"4"}],
        "selling_points":[{"value":"5"},{"value":"6"},{"value":"7"}],
        "quality_tags":{"is_official_inspect":"Y","dup":"q"},"service_tags":{"dup":"s","lgt_3m_24h_avg":0.51},
        "merchant_reputation_tags":{"shop_year_count":3.9,"repeated_rate":0.35,"is_factory_verified":"Y"}})"),
      parse(R"({"title":"T","quantity_begin":"2-5","unit":"箱","yx_index":"abc","merchant_reputation_tags":{"x":1},
        "price_tags":{"lgt_3m_24h_avg":0.5}})"),
  };
  FindWexoTranslationMap map{{"titles", {{"7", "Seven"}}}, {"specs", {{"红色", " red "}}}, {"suppliers", {}}};
  auto records = findWexoProductsForVisualPayload(products, {}, "English", map);
  ASSERT_EQ(records.size(), 2u);
  const Value& a = records[0];
  EXPECT_EQ(a["index"], 1);
  EXPECT_EQ(a["title"], "Seven");
  EXPECT_EQ(a["title_original"], "Unknown product");
  EXPECT_EQ(a["detail_url"], "https://d/7");
  // A price that is present but empty still gets the currency sign, while record b has no price
  // field at all and expects an empty string.
  EXPECT_EQ(a["price_str"], "￥");
  // The number is cut to two decimals, not rounded: 4.567 gives 4.56, where rounding would give
  // 4.57. A text such as "abc" passes through unchanged in record b.
  EXPECT_EQ(a["yx_index"], "4.56");
  // Without a unit the quantity falls back to 件. Record b brings its own unit, and its range "2-5"
  // is kept as text.
  EXPECT_EQ(a["quantity_begin"], "2件");
  EXPECT_EQ(a["spec"], "red");
  EXPECT_EQ(a["spec_original"], "红色");
  // The suppliers section is empty, so nothing was translated and no original is reported.
  EXPECT_EQ(a["supplier_original"], "");
  // The input offers seven values, four service infos and three selling points, but only six tags
  // are expected.
  EXPECT_EQ(a["tags"].size(), 6u);
  EXPECT_EQ(a["similarity_str"], "87%");
  // Comparing the serialized text also pins the order of the keys. The 3.9 years are cut to 3.
  EXPECT_EQ(findWexoMarshalJSON(a["supplier_meta"]), R"({"years":3,"repeat_rate":"35%","badges":["工厂认证"]})");
  EXPECT_EQ(findWexoMarshalJSON(a["supply_chain_tags"]),
            R"({"official_inspection":"官方验货","pickup_rate_24h":"24h揽收"})");
  EXPECT_EQ(a["dimension_tags"]["quality"]["dup"], "q");
  const Value& b = records[1];
  EXPECT_EQ(b["index"], 2);
  EXPECT_EQ(b["quantity_begin"], "2-5箱");
  EXPECT_EQ(b["yx_index"], "abc");
  // Merchant tags without a known key give null, whereas missing supply chain tags give an empty
  // object on the next line.
  EXPECT_TRUE(b["supplier_meta"].is_null());
  EXPECT_EQ(b["supply_chain_tags"], Value::object());
  EXPECT_EQ(b["price_str"], "");
}

TEST(WexoWall, OnlyWebAddressesReachImageSourcesAndLinks) {
  // The raw strings need the J delimiter because the first one contains a parenthesis followed by
  // a quote, which would end a plain raw string early.
  std::vector<Value> products = {
      parse(R"J({"title":"a","image_url":"javascript:alert(1)","detail_url":"data:text/html,x"})J"),
      parse(R"J({"title":"b","image_url":"file:///etc/passwd","detail_url":"https://d.example/2"})J")};
  auto page = findWexoBuildProductsViewHTML(products, "T", "", std::nullopt, "zh", std::nullopt,
                                            std::chrono::system_clock::now());
  ASSERT_TRUE(page.has_value());
  // The search covers the whole page, so a refused address must not survive in the embedded data
  // either.
  for (const char* gone : {"javascript:alert", "data:text/html", "file:///etc/passwd"}) {
    EXPECT_EQ(page->find(gone), std::string::npos) << gone;
  }
  // A refused image address does not cost the same product its valid link.
  EXPECT_NE(page->find("https://d.example/2"), std::string::npos);
}

TEST(WexoWall, PageEmbedsDataSafelyAndFileIsOwnerOnly) {
  std::vector<Value> products = {parse(R"({"title":"杯 </script><b>&","detail_url":"https://d/1"})")};
  auto page = findWexoBuildProductsViewHTML(products, "T<&>", "", std::nullopt, "zh", std::nullopt,
                                            std::chrono::system_clock::now());
  ASSERT_TRUE(page.has_value());
  // Unescaped, the title would close the script element that holds the data. The next check
  // expects JSON escapes, which a script reads back as the same characters, while the page title
  // uses HTML entities.
  EXPECT_EQ(page->find("</script><b>"), std::string::npos);
  EXPECT_NE(page->find(R"(杯 \u003c/script\u003e\u003cb\u003e\u0026)"), std::string::npos);
  EXPECT_NE(page->find("<title>T&lt;&amp;&gt;</title>"), std::string::npos);
  EXPECT_NE(page->find("const CROWD_TYPES = [];"), std::string::npos);
  EXPECT_EQ(page->find("@@@"), std::string::npos);
  // Having nothing to show is a success with an empty page, not an error.
  auto none = findWexoBuildProductsViewHTML({parse(R"({"title":""})")}, "T", "", std::nullopt, "zh", std::nullopt,
                                            std::chrono::system_clock::now());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  strutil::ScopedTempDir dir;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto first = findWexoWriteProductsHTMLFile(*page);
  auto second = findWexoWriteProductsHTMLFile(*page);
  // Restored before the assertions, since a failing ASSERT returns at once and would leave later
  // tests in a directory that is about to go.
  std::filesystem::current_path(old);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Equal content written twice to the same directory must not reuse the file name.
  EXPECT_NE(*first, *second);
  struct stat st{};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary directory may be reached through a symbolic link, so its canonical form is
  // compared.
  EXPECT_EQ(std::filesystem::path(*first).parent_path(), std::filesystem::canonical(dir.path()));

  EXPECT_EQ(findWexoAppendVisualHintMarkdown("M", "/p.html", "en-US"),
            "M\n\n---\n\n🖼️ [**Visual Product Page**](/p.html)(open in browser to select products, send inquiries, or "
            "bulk-list them)\n");
  EXPECT_EQ(findWexoAppendVisualHintMarkdown("M", "", "zh"), "M");
  EXPECT_EQ(findWexoNormalizeLang("e"), "zh");
  EXPECT_EQ(findWexoNormalizeLang("zh-CN"), "zh");
}

TEST(WexoTranslation, LoadsSectionsAliasesAndLooseEntries) {
  strutil::ScopedTempDir dir;
  const std::string path = (dir.path() / "t.json").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(path) << R"({" Titles ":{"1":"One","x":null,"y":3},"title":"loose","杯":"Cup","n":12,"shops":{"厂":"Works"}})";
  std::ostringstream warnings;
  auto map = findWexoLoadTranslationMap(path, &warnings);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->at("titles").at("1"), "One");
  // Inside a section a null entry is dropped, but the number 3 stays as an empty text. A loose
  // number at the top level becomes text instead: 12 gives "12.0".
  EXPECT_FALSE(map->at("titles").contains("x"));
  EXPECT_EQ(map->at("titles").at("y"), "");
  // The key "title" holds a string here, not an object, so it counts as a loose entry and lands in
  // titles like 杯.
  EXPECT_EQ(map->at("titles").at("title"), "loose");
  EXPECT_EQ(map->at("titles").at("n"), "12.0");
  EXPECT_EQ(map->at("suppliers").at("厂"), "Works");
  EXPECT_TRUE(warnings.str().empty());

  // Id "9" has no entry, so the text itself is the key. Id "1" has one, and it wins over the entry
  // for the text.
  EXPECT_EQ(findWexoTranslateField("杯", map, "titles", "9").text, "Cup");
  EXPECT_EQ(findWexoTranslateField("杯", map, "titles", "1").text, "One");
  EXPECT_EQ(findWexoTranslateField("杯", map, "titles", "1").source, "杯");
  EXPECT_EQ(findWexoTranslateField("One", map, "titles", "1").source, "");  // same text: no translation
  EXPECT_EQ(findWexoTranslateField("杯", map, "specs", "").text, "杯");

  std::ofstream(path, std::ios::trunc) << "{bad";
  EXPECT_FALSE(findWexoLoadTranslationMap(path, &warnings).has_value());
  // Finding the text at position 0 makes this a prefix check, which leaves the parser's own
  // message unpinned.
  EXPECT_EQ(warnings.str().rfind("[WARN] --translation-map-file \"" + path + "\" is not valid JSON (", 0), 0u);
  EXPECT_FALSE(findWexoLoadTranslationMap((dir.path() / "missing.json").string(), nullptr).has_value());
  EXPECT_FALSE(findWexoLoadTranslationMap("  ", nullptr).has_value());
}

}  // namespace
}  // namespace sellbox::app::wexo
