// Program-side rules of the page extractors, the decoration parser and the
// search-JSON reader, without a browser.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "competitoranalysis/pages/decoration.hpp"
#include "competitoranalysis/pages/extractors.hpp"
#include "competitoranalysis/searchjson.hpp"

namespace sellbox::competitoranalysis {
namespace {

using json = nlohmann::json;

// Covers the choice between a scraped field and the raw page text, and the length limits of a
// title.
TEST(ExtractorRulesTest, MOQAndTitles) {
  EXPECT_EQ(extractMOQFromRawText("Min. order: 100 pieces  FOB price: US$1.00"), "Min. order: 100 pieces");
  // The first line has the label but no number, so the search has to go on past the line break to
  // the second one.
  EXPECT_EQ(extractMOQFromRawText("MOQ: pieces\r\nMinimum Order Quantity: 20 sets"), "Minimum Order Quantity: 20 sets");
  EXPECT_EQ(extractMOQFromRawText("MOQ 5 pcs US$3"), "MOQ 5 pcs");
  EXPECT_EQ(normalizedMOQ("500 sets", "no minimum here"), "500 sets");
  // Both arguments hold a phrase here, and the one from the raw text is expected to win.
  EXPECT_EQ(normalizedMOQ("MOQ: 2 pcs", "MOQ: 9 pcs"), "MOQ: 9 pcs");
  EXPECT_EQ(normalizedMOQ("pieces", ""), "");
  EXPECT_FALSE(usableProductTitle("12:30"));
  // Seven characters fail and the eight of "Lamp1234" below pass, which pins the lower limit from
  // both sides.
  EXPECT_FALSE(usableProductTitle("Lamp123"));
  EXPECT_FALSE(usableProductTitle(std::string(301, 'a')));
  EXPECT_TRUE(usableProductTitle("Lamp1234"));
  // The first raw line repeats the unusable title, so the second is taken; its double space also
  // shrinks to one.
  EXPECT_EQ(normalizedProductTitle("12:30", "12:30\r\nLED  Panel Light 600x600\nmore"), "LED Panel Light 600x600");
}

// The same store may answer on another path or on its mobile host. The error texts are compared
// whole, so rewording one breaks this test.
TEST(ExtractorRulesTest, StorefrontCheck) {
  const std::string want = "https://acme.en.veltrix.com/";
  EXPECT_TRUE(validateResolvedStorefrontURL(want, "https://acme.en.veltrix.com/index.html").has_value());
  EXPECT_TRUE(validateResolvedStorefrontURL(want, "https://acme.m.veltrix.com/").has_value());
  EXPECT_EQ(validateResolvedStorefrontURL(want, "https://www.veltrix.com/").error().Text(),
            "store page redirected to a non-storefront page: https://www.veltrix.com/");
  // The host is the right one here; the product path alone makes the page unacceptable.
  EXPECT_EQ(validateResolvedStorefrontURL(want, "https://acme.en.veltrix.com/product/1.html").error().Text(),
            "store page redirected to a non-storefront page: https://acme.en.veltrix.com/product/1.html");
  EXPECT_EQ(validateResolvedStorefrontURL(want, "https://other.en.veltrix.com/").error().Text(),
            "store page redirected to a different store: got other.en.veltrix.com, want acme.en.veltrix.com");
  EXPECT_EQ(veltrixProductSearchURL("led strip"), "https://www.veltrix.com/trade/search?SearchText=led+strip&language=en");
}

// Wraps data in the envelope of a successful tool answer, so a test writes just the part it is
// about.
json decoration(json data) { return json{{"success", true}, {"data", std::move(data)}}; }

// Builds modules from type and alias pairs, with an empty moduleData object where a test needs no
// settings.
json modules(std::initializer_list<std::pair<const char*, const char*>> kinds) {
  json out = json::array();
  for (const auto& [type, alias] : kinds) out.push_back({{"moduleType", type}, {"moduleNameAlias", alias}, {"moduleData", json::object()}});
  return out;
}

// Runs one good answer through the tool-result wrapping, then one input for each reason to refuse.
// The good domainId is in capitals, so this also shows that the store comparison ignores case.
TEST(DecorationTest, ChecksBeforeTheFacts) {
  const std::string store = "https://acme.en.veltrix.com/";
  json good = decoration({{"domainId", "ACME"}, {"modules", modules({{"component", "ulvo-pc-banner"}})}});
  // A tool result whose text content holds the response; a non-JSON text first is passed over.
  json wrapped = {{"content", json::array({{{"type", "text"}, {"text", "not json"}}, {{"type", "text"}, {"text", good.dump()}}})}};
  auto parsed = ParseHomepageDecoration(wrapped.dump(), store);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(parsed->HomepageDeepDive.Decoration->Status, "success");

  struct Case {
    std::string raw;
    std::string error;
  };
  // Each of these differs from a usable answer in one main point: another store, no component
  // module, or a truncated mark beside a module that would otherwise count.
  json other = decoration({{"domainId", "other"}, {"modules", modules({{"component", "ulvo-pc-banner"}})}});
  json noComponent = decoration({{"modules", modules({{"layout", "ulvo-pc-shopSign"}})}});
  json cut = decoration({{"truncated", true}, {"modules", modules({{"component", "x"}})}});
  // The wrapped content is the good answer from above, so this shows that an outer success of
  // false outweighs it.
  json refused = {{"success", false}, {"content", wrapped["content"]}};
  // The first input repeats a key, which the reader has to refuse as invalid JSON. Errors are
  // matched by their beginning, leaving room for a parser detail after the colon.
  for (const Case& c : std::vector<Case>{{"{\"a\":1,\"a\":2}", "invalid homepage decoration JSON: "},
                                         {refused.dump(), "homepage decoration request failed"},
                                         {other.dump(), "homepage decoration domainId does not match requested store"},
                                         {noComponent.dump(), "homepage decoration returned no usable modules"},
                                         {cut.dump(), "homepage decoration response is truncated"}}) {
    auto got = ParseHomepageDecoration(c.raw, store);
    ASSERT_FALSE(got.has_value()) << c.raw;
    EXPECT_TRUE(got.error().Text().starts_with(c.error)) << got.error().Text();
  }
}

TEST(DecorationTest, CountsCompositionAndMedia) {
  // Ten components and a grid, in mixed order so that the composition has to be sorted by count
  // and not by position. The video module added next brings the total to twelve.
  json mods = modules({{"component", "A"}, {"component", "B"}, {"component", "C"}, {"component", "A"},
                       {"component", "D"}, {"component", "C"}, {"component", "E"}, {"component", "A"},
                       {"component", "C"}, {"component", "D"}, {"grid", ""}});
  // 5242880 bytes divided by 1048576 is 5, which the media line shows as 5.0 MB.
  mods.push_back({{"moduleType", "component"}, {"moduleNameAlias", "ulvo-pc-videoShow"},
                  {"moduleData", {{"config", {{"value", {{"videoInfo", {{"fileSize", 5242880}, {"duration", 30}}}}}}}}}});
  auto got = ParseHomepageDecoration(decoration({{"moduleCount", 13}, {"modules", mods}}).dump(), "acme.en.veltrix.com");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const auto& f = *got->HomepageDeepDive.Decoration;
  // The answer claims 13 modules but holds 12, so it is still parsed, marked partial and given a
  // warning.
  EXPECT_EQ(f.Status, "partial");
  EXPECT_EQ(f.Warnings, std::vector<std::string>{"module_count_mismatch"});
  EXPECT_EQ(f.ModuleCount, 12);
  EXPECT_EQ(f.GridCount, 1);
  // The list ends after four names: A and C with three, D with two, then B. E and the video module
  // also occur once and are left out.
  EXPECT_EQ(f.ModuleComposition, (std::vector<std::string>{"A×3", "C×3", "D×2", "B×1"}));
  EXPECT_EQ(f.Media, std::vector<std::string>{"视频：30 秒 / 5.0 MB"});
}

// Pins the wording of the labels, each case standing for one branch of the label functions.
TEST(DecorationTest, LabelFunctions) {
  // Three-digit and six-digit colours are both named and put in capitals. The last value has five
  // digits, so it comes back unchanged and without a name.
  for (const auto& [hex, label] : std::vector<std::pair<const char*, const char*>>{
           {"#3a6b9c", "蓝色（#3A6B9C）"}, {"#1a73e8", "亮蓝（#1A73E8）"}, {"#f0c0c0", "浅红（#F0C0C0）"},
           {"#fff", "纯白（#FFF）"}, {"#808080", "中灰（#808080）"}, {"#12345", "#12345"}}) {
    EXPECT_EQ(decorationColor(hex), label) << hex;
  }
  EXPECT_EQ(decorationLinkLabel("https://a.en.veltrix.com/mens_t_shirt.html"), "mens t shirt（T恤）");
  // A lone s between underscores is read as a possessive, so men_s becomes "men's".
  EXPECT_EQ(decorationLinkLabel("https://a.en.veltrix.com/men_s_shirts"), "men's shirts（男式）");
  // With no path to take words from, the label falls back to the host.
  EXPECT_EQ(decorationLinkLabel("https://a.en.veltrix.com/"), "a.en.veltrix.com");
  EXPECT_EQ(decorationRegion(json("Ningbo, Zhejiang, China")), "中国浙江Ningbo");
  EXPECT_EQ(decorationBusiness(json("Manufacturer, Trading Company")), "生产制造商 + 贸易公司");
  // False and an empty object both mean that there is no background, while a display of NONE means
  // that one exists but is switched off.
  EXPECT_EQ(decorationBackground(json{{"backgroundImage", false}}), "无");
  EXPECT_EQ(decorationBackground(json{{"backgroundImage", {{"display", "NONE"}}}}), "已关闭显示");
  EXPECT_EQ(decorationBackground(json{{"backgroundImage", json::object()}}), "无");
  EXPECT_EQ(decorationBackground(json{{"backgroundImage", "https://x/y.png"}}), "已配置");
  EXPECT_EQ(decorationText(json{{"value", "<b>Acme &amp; Co</b>"}}), "Acme & Co");
  // A path is resolved against the store's address; a script link or a bare fragment yields an
  // empty string.
  EXPECT_EQ(decorationURL("/kf/a.png", "https://acme.en.veltrix.com/"), "https://acme.en.veltrix.com/kf/a.png");
  EXPECT_EQ(decorationURL("javascript:alert(1)", "https://acme.en.veltrix.com/"), "");
  EXPECT_EQ(decorationURL("#top", "https://acme.en.veltrix.com/"), "");
}

TEST(SearchJSONTest, RowsAreFoundInAnyShape) {
  // The rows mix key spellings and rank types: the text "3" becomes 3, and 2.7 is cut to 2. The
  // third row is dropped because its product_url is relative, although its detail_url is complete.
  json rows = json::array({{{"title", "Lamp"}, {"product_url", "https://www.veltrix.com/product-detail/1.html"}, {"rank", "3"}},
                           {{"title", "Bulb"}, {"detailUrl", "https://www.veltrix.com/product-detail/2.html"}, {"position", 2.7}},
                           {{"title", "Nope"}, {"product_url", "/relative"}, {"detail_url", "https://x.example/3"}}});
  // The same rows are tried as a bare array, under two top-level keys and two objects deep, and
  // must give the same two candidates.
  for (const json& doc : {rows, json{{"products", rows}}, json{{"data", rows}},
                          json{{"data", {{"result", {{"items", rows}}}}}}}) {
    auto got = parseProductCandidates(doc);
    ASSERT_EQ(got.size(), 2u) << doc.dump();
    EXPECT_EQ(got[0].Rank, 3);
    EXPECT_EQ(got[1].Rank, 2);
    EXPECT_EQ(got[1].Source, "product_supplier_search");
  }
  // A shallow list without full URLs loses to a deeper list that has them.
  json mixed = {{"products", json::array({{{"title", "x"}, {"product_url", "nope"}}})}, {"zzz", {{"deep", rows}}}};
  EXPECT_EQ(parseProductCandidates(mixed).size(), 2u);
  // Under an object, rows with only a URL and no title do not pass.
  EXPECT_TRUE(parseProductCandidates(json{{"items", json::array({{{"url", "https://a.example/p"}}})}}).empty());

  std::string longText(3000, 'x');
  // One supplier row that meets several rules at once: competing ranks, an empty product list, and
  // metadata that is too long or nested.
  json suppliers = {{"suppliers", json::array({{{"companyName", "Acme"}, {"storeUrl", "https://acme.en.veltrix.com/"},
                                                {"source_rank", 5}, {"rank", 2}, {"mainProducts", json::array()},
                                                {"category", "lamps; bulbs|strips"}, {"note", longText},
                                                {"nested", {{"a", 1}}}, {"list", json(std::vector<int>(70, 1))}}})}};
  auto got = parseSupplierCandidates(suppliers);
  ASSERT_EQ(got.size(), 1u);
  // source_rank is preferred to rank when a row has both.
  EXPECT_EQ(got[0].Rank, 5);
  // The empty mainProducts gives way to category, whose semicolon and bar both count as
  // separators.
  EXPECT_EQ(got[0].MainProducts, "lamps, bulbs, strips");
  const json& meta = *got[0].SearchMetadata;
  // Metadata is trimmed, not refused: the nested object goes, the list of 70 keeps 50 entries and
  // the text of 3000 keeps 2000.
  EXPECT_FALSE(meta.contains("nested"));
  EXPECT_EQ(meta["list"].size(), 50u);
  EXPECT_EQ(meta["note"].get<std::string>().size(), 2000u);
}

}  // namespace
}  // namespace sellbox::competitoranalysis
