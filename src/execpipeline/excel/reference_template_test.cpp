/*
 * Checks how a decoded product, with or without its description component, becomes a category id,
 * a title and an ordered list of text lines. The larger tests compare the full list, so a changed
 * order, a lost line or a repeated one fails them. They also fix which source wins when the same
 * SKU, text, FAQ or image occurs twice. The last test pins the edge cases of the small helpers
 * behind those lines.
 */
#include "execpipeline/excel/reference_template.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "jsonstrict/test_support.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

using jsonstrict::testing::MustDecode;

// Uses EXPECT because a gtest ASSERT returns without a value and cannot stand in a function that
// returns a list. On failure the empty list lets the caller's comparison fail as well.
std::vector<std::string> refTextsOf(const Json& product, const Json* desc = nullptr) {
  auto built = BuildProductTemplate(product, desc);
  EXPECT_TRUE(built.has_value());
  if (!built) return {};
  return (*built->Template)["texts"].get<std::vector<std::string>>();
}

TEST(ReferenceTemplate, IncompleteProductsNameWhatIsMissing) {
  struct Case {
    const char* product;
    std::vector<std::string> missing;
  };
  // A blank title counts as missing, also inside a defaultText object, and a boolean is no
  // category id. When both are absent, categoryId is named before title.
  const Case cases[] = {
      {R"({"categoryId": 123, "title": "  "})", {"title"}},
      {R"({"title": {"defaultText": ""}})", {"categoryId", "title"}},
      {R"({"categoryId": true, "title": "Cup"})", {"categoryId"}},
  };
  for (const Case& c : cases) {
    auto built = BuildProductTemplate(MustDecode(c.product), nullptr);
    ASSERT_FALSE(built.has_value()) << c.product;
    // The typed error must stay reachable through errors::As, since the list of missing names is
    // read from it and not from the text.
    const auto* err = errors::As<ProductTemplateIncompleteError>(built.error());
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Missing, c.missing);
    EXPECT_TRUE(built.error().Text().starts_with("product template is incomplete: ")) << built.error().Text();
  }
}

TEST(ReferenceTemplate, AssemblesTheLinesInOrder) {
  // The expandMap contents are strings: some hold JSON that must be decoded again, others are
  // plain text such as " general ". The SKUs are spread over two lists and a map on purpose, with
  // SKU 1 in all three.
  const Json product = MustDecode(R"({
    "categoryId": 201234567890, "title": {"defaultText": " Steel Cup "}, "productId": 1601,
    "categoryQueryResultDTO": {"topCategoryName": "Home", "leafCategoryName": {"defaultText": "Cups"}},
    "propertyPairList": [{"propertyText": "Material", "valueText": "Steel"}, {"propertyText": "Empty", "valueText": ""}],
    "originalCurrencyCode": "CNY",
    "expandMap": {
      "ulvo_trade_information": {"content": "{\"minOrderQuantity\": 100.0, \"quantityUnit\": \"pcs\", \"currencyCode\": \"USD\"}"},
      "ulvo_ladder_price": {"content": "[{\"minQuantity\": 1, \"maxQuantity\": 99, \"price\": 2.0}, {\"minQuantity\": 100, \"maxQuantity\": -1, \"price\": 1.5}, {\"price\": 1}]"},
      "ladderPeriod": {"content": "[{\"minQuantity\": 1, \"maxQuantity\": -1, \"processPeriod\": 7}, {\"processPeriod\": 20}]"},
      "logisticsProperty": {"content": " general "}, "deliveryPlace": {"content": "Ningbo"}
    },
    "sortedSkuList": [{"skuId": 1, "skuCode": "A-1", "salePropertyPairList": [{"propertyText": "Color", "valueText": "Red"}],
                       "priceDTO": {"fixedPrice": {"amount": "3.0", "currency": {"currencyCode": "EUR"}}}}],
    "skuList": [{"skuId": 1, "skuCode": "dup"}, {"skuId": 2, "priceDTO": {"fixedPrice": {"number": 4}}}],
    "skuIdAndSkuMap": {"3": {"skuId": 3}, "1": {"skuId": 1}},
    "productFulfillmentDTO": {"packageDTO": {"unitWeight": 0.5, "unitSize": "10*10*10"}, "logisticsDTO": {"ftId": 0}},
    "brandName": "Acme", "productUnit": "piece"
  })");
  auto built = BuildProductTemplate(product, nullptr);
  ASSERT_TRUE(built.has_value());
  const Json& t = *built->Template;
  EXPECT_EQ(t["categoryId"], "201234567890");
  EXPECT_EQ(t["title"], "Steel Cup");
  // SKU 1 is printed once, from sortedSkuList, so its code is A-1 and not "dup". SKU 2 has no
  // currency and takes USD from the trade information rather than the CNY of originalCurrencyCode,
  // while SKU 1 keeps its own EUR. Whole amounts lose their fraction, 3.0 becoming 3. In the
  // ladder prices a maxQuantity of -1 means open-ended, giving ">=100". The property with an empty
  // value and the ftId of 0 give no line.
  const std::vector<std::string> want = {
      "Steel Cup",
      "Product Id: 1601",
      "Category: Home > Cups",
      "Material: Steel",
      "MOQ: 100",
      "Price Unit Code: pcs",
      "SKU 1 (Color=Red) Price: 3 EUR Code: A-1",
      "SKU 2 Price: 4 USD",
      "SKU 3",
      "Ladder Price: 1-99 pcs: 2 USD",
      "Ladder Price: >=100 pcs: 1.5 USD",
      "Ladder Price: 1 USD",
      "Lead Time: 7 days (1--1 pcs)",
      "Lead Time: 20 days",
      "Unit Weight: 0.5 kg",
      "Unit Size: 10*10*10 cm",
      "Logistics Property: general",
      "Delivery Place: Ningbo",
      "Brand: Acme",
      "Product Unit: piece",
  };
  EXPECT_EQ(t["texts"].get<std::vector<std::string>>(), want);
  EXPECT_EQ(built->CompanyImageCount, 0);

  // A ladder list holding one non-object gives no ladder line at all.
  Json mixed = product;
  mixed["expandMap"]["ulvo_ladder_price"]["content"] = R"([{"minQuantity": 1, "price": 2}, 5])";
  for (const std::string& line : refTextsOf(mixed)) EXPECT_FALSE(line.starts_with("Ladder Price")) << line;
}

TEST(ReferenceTemplate, DescriptionTextsAndFAQsAreTakenOnce) {
  const Json product = MustDecode(R"({
    "categoryId": "7", "title": "Cup",
    "structuredDescDTO": {"companySummary": {"text": "We  make\ncups"},
                          "productFaq": [{"question": "MOQ?", "answer": "100"}, {"answer": "Only answer"}, {}]}
  })");
  // Each module tests one rule: a repeat of the company summary in other markup, a navigation
  // module that still has FAQs, gallery and highlight modules, the same story twice, and markup
  // without words.
  const Json desc = MustDecode(R"({"bodyLayout": [{"grids": [{"modules": [
    {"formData": {"groupName": "m@_@About", "textHtml": "<p>We&nbsp;make\u3000<b>cups</b></p>",
                  "faqList": [{"question": "MOQ?", "answers": "100"}, {"question": "Color?", "answer": "Red"}]}},
    {"formData": {"groupName": "x@_@Nav@_@navigation", "text": "<h1>Heading text</h1>",
                  "faqList": [{"question": "Ship?", "answer": "Sea"}],
                  "image_urls": ["https://img1.ulvo-static.com/nav.jpg"]}},
    {"formData": {"groupName": "product-gallery-1", "text": "<p>Gallery words</p>"}},
    {"formData": {"groupName": "a@_@product-highlights@_@b", "text": "<p>Highlight words</p>"}},
    {"formData": {"groupName": "t@_@Story", "text": "<p>Our story</p>"}},
    {"formData": {"groupName": "t@_@Again", "text": "<div>Our   story</div>"}},
    {"formData": {"text": "<br/>"}}
  ]}]}]})");
  // Texts are compared with their whitespace folded, so "We&nbsp;make cups" and the second "Our
  // story" count as repeats, yet the summary is printed with its own spacing. Navigation, gallery
  // and highlight texts are left out, but the navigation module's FAQ is kept. FAQ numbers count
  // printed entries only: the empty {} takes none and the repeated MOQ? is skipped, so "Color?"
  // becomes [3]. The answer may stand under answer or answers.
  const std::vector<std::string> want = {
      "Cup",
      "We  make\ncups",
      "Our story",
      "FAQ [1]: <question> MOQ? <answer> 100",
      "FAQ [2]: <answer> Only answer",
      "FAQ [3]: <question> Color? <answer> Red",
      "FAQ [4]: <question> Ship? <answer> Sea",
  };
  EXPECT_EQ(refTextsOf(product, &desc), want);

  // The encoded file shows the FAQ markers escaped.
  auto built = BuildProductTemplate(product, &desc);
  ASSERT_TRUE(built.has_value());
  const std::string file = jsonstrict::Encode(*built->Template, {.indent = 2, .sort_keys = true, .escape_html = true});
  EXPECT_NE(file.find(R"(\u003cquestion\u003e MOQ?)"), std::string::npos);
}

TEST(ReferenceTemplate, CompanyImages) {
  const std::string a = "https://img1.ulvo-static.com/a.jpg";
  const std::string b = "https://img2.ulvo-static.com/b.jpg";
  // The entries mix the accepted forms of an address (with a query, without a scheme, relative)
  // with two that must be dropped: plain http and a foreign host.
  const Json media = MustDecode(R"({"categoryId": 1, "title": "Cup", "mediaInfoDTO": {"companyImages": [
    {"imageUrl": "https://img1.ulvo-static.com/a.jpg?x=1", "position": 3, "imageSet": {"name": "Factory"}},
    {"imageUrl": "//img2.ulvo-static.com/b.jpg", "position": 1},
    {"imageUrl": "/rel/c.png", "position": 2, "imageSet": {"name": {"defaultText": "Pack"}}},
    {"imageUrl": "http://img1.ulvo-static.com/plain.jpg", "position": 0},
    {"imageUrl": "https://elsewhere.example/d.jpg"},
    {"imageUrl": "https://img3.ulvo-static.com/nopos.jpg"}
  ]}})");
  auto built = BuildProductTemplate(media, nullptr);
  ASSERT_TRUE(built.has_value());
  // Sorted by position, where an entry without one comes ahead of position 1; the others follow as
  // 1, 2 and 3. The query string is cut, a leading // gains https:, and /rel/c.png gains the image
  // host and /kf. The set name may be a string or an object with defaultText.
  const std::vector<std::string> want = {
      "Cup",
      "Company Image: https://img3.ulvo-static.com/nopos.jpg",
      "Company Image: " + b,
      "Company Image [Pack]: https://img3.ulvo-static.com/kf/rel/c.png",
      "Company Image [Factory]: " + a,
  };
  EXPECT_EQ((*built->Template)["texts"].get<std::vector<std::string>>(), want);
  // Four of the six entries survive, and the count covers just those.
  EXPECT_EQ(built->CompanyImageCount, 4);

  // Without usable media images the module images stand in, each once with
  // the label of its first module.
  const Json plain = MustDecode(
      R"({"categoryId": 1, "title": "Cup", "mediaInfoDTO": {"companyImages": [{"imageUrl": "https://x.example/y.jpg"}]}})");
  // The first address appears under Overview and again under Factory, once with a query, so the
  // query has to go before repeats are detected. Images may be strings or objects with imageUrl,
  // and the empty string is skipped.
  const Json desc = MustDecode(R"({"bodyLayout": [{"grids": [{"modules": [
    {"formData": {"groupName": "c@_@ Overview ", "image_urls": [{"imageUrl": "https://img1.ulvo-static.com/a.jpg?v=2"}, ""]}},
    {"formData": {"groupName": "c@_@Factory", "image_urls": ["https://img1.ulvo-static.com/a.jpg", "//img2.ulvo-static.com/b.jpg"]}},
    {"formData": {"groupName": "solo", "image_urls": ["http://img2.ulvo-static.com/b.jpg"]}}
  ]}]}]})");
  auto fallback = BuildProductTemplate(plain, &desc);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ((*fallback->Template)["texts"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"Cup", "Company Image [Overview]: " + a, "Company Image [Factory]: " + b}));
  EXPECT_EQ(fallback->CompanyImageCount, 2);
}

TEST(ReferenceTemplate, SmallReaders) {
  // This id exceeds 64 bits and must keep every digit, which a pass through a double would lose.
  EXPECT_EQ(extractCategoryID(MustDecode(R"({"categoryId": 12345678901234567890123})")), "12345678901234567890123");
  // A whole number held as a double must come out without a fraction or an exponent.
  EXPECT_EQ(extractCategoryID(Json{{"categoryId", 201234567890.0}}), "201234567890");
  EXPECT_EQ(extractCategoryID(Json{{"categoryId", " 77 "}}), "77");
  // An id of the wrong type reads as empty, which the template build then reports as missing.
  EXPECT_EQ(extractCategoryID(Json{{"categoryId", Json::array()}}), "");
  // The label is the second part between the @_@ marks, trimmed; a name without marks has none.
  EXPECT_EQ(refModuleLabel("a@_@ Label @_@b"), "Label");
  EXPECT_EQ(refModuleLabel("plain"), "");
  EXPECT_TRUE(refModuleIsPureHeading("navigation"));
  // The word in a middle part does not make a module a heading, while alone it does.
  EXPECT_FALSE(refModuleIsPureHeading("a@_@navigation@_@x"));
  // Entities are decoded, and the line break between two paragraphs becomes one space.
  EXPECT_EQ(stripRefHTML("<p>A&amp;B</p>\n<p>C</p>"), "A&B C");
  EXPECT_EQ(refFormatFAQBody("", ""), "");
}

}  // namespace
}  // namespace sellbox::execpipeline
