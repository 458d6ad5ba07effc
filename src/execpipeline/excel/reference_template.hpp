// The reference template of an existing product: its category, title and the
// plain text facts worth carrying into a new product (properties, trade
// terms, SKUs, ladder prices, lead times, package data, company summary,
// description texts, numbered FAQs and company image addresses). Gallery
// images, HTML markup and images outside the marketplace's image CDN stay
// out. Pure functions over decoded JSON; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::execpipeline {

// The marketplace image CDN: only images under these prefixes are kept, and
// a relative company image path is completed with kRefImageBase.
inline constexpr std::array<std::string_view, 3> kRefImagePrefixes = {
    "https://img1.ulvo-static.com/", "https://img2.ulvo-static.com/", "https://img3.ulvo-static.com/"};
inline constexpr std::string_view kRefImageBase = "https://img3.ulvo-static.com/kf/";

// The product lacks its category id and/or title ("categoryId" before
// "title"); the error text is "product template is incomplete: <names>".
struct ProductTemplateIncompleteError {
  std::vector<std::string> Missing;
};

struct BuiltProductTemplate {
  // {categoryId, title, texts}; the first text line is the title.
  std::shared_ptr<nlohmann::ordered_json> Template;
  int CompanyImageCount = 0;
};

// The template of `product` and its description document (may be null).
// Fails only with ProductTemplateIncompleteError; every other irregularity
// of the input just drops the lines that depend on it.
[[nodiscard]] std::expected<BuiltProductTemplate, errors::Error> BuildProductTemplate(
    const nlohmann::ordered_json& product, const nlohmann::ordered_json* description);

// A text trimmed, or an object's text `defaultText` trimmed; else "".
[[nodiscard]] std::string refText(const nlohmann::ordered_json* value);
// refText, else refText of an object's `text`.
[[nodiscard]] std::string refStructuredText(const nlohmann::ordered_json* value);
// `categoryId`: an exact number as written, a text trimmed, a double as its
// nearest whole number; "" for anything else.
[[nodiscard]] std::string extractCategoryID(const nlohmann::ordered_json& object);

[[nodiscard]] std::string refProductID(const nlohmann::ordered_json& product);
[[nodiscard]] std::string refCategoryPath(const nlohmann::ordered_json& product);
[[nodiscard]] std::string refShippingTemplateID(const nlohmann::ordered_json& product);
// `expandMap`.key.`content` as a trimmed text; "" when any part is missing.
[[nodiscard]] std::string refExpandContent(const nlohmann::ordered_json& product, std::string_view key);
// MOQ and sale terms, one line per SKU, ladder prices, lead times, package
// data, logistics property, delivery place and shipping template.
[[nodiscard]] std::vector<std::string> refTradeTexts(const nlohmann::ordered_json& product);
// SKUs of sortedSkuList, skuList and skuIdAndSkuMap, each skuId once.
[[nodiscard]] std::vector<const nlohmann::ordered_json*> refCollectSkus(const nlohmann::ordered_json& product);
// (amount, currency) of an SKU's fixed price; both "" without one.
[[nodiscard]] std::pair<std::string, std::string> refSkuPrice(const nlohmann::ordered_json& sku);

struct RefImage {
  std::string Label;
  std::string URL;
};
struct RefFAQ {
  std::string Question;
  std::string Answer;
};
struct DescModules {
  std::vector<std::string> Texts;
  std::vector<RefFAQ> FAQs;
  std::vector<RefImage> Images;
};
// Texts, FAQ pairs and CDN images of the description's modules (gallery and
// highlight modules skipped; headings give their FAQs only).
[[nodiscard]] DescModules extractDescModules(const nlohmann::ordered_json* description);
[[nodiscard]] std::vector<std::string> refModuleImages(const nlohmann::ordered_json& formData);
[[nodiscard]] std::string refModuleLabel(std::string_view groupName);
[[nodiscard]] bool refModuleIsPureHeading(std::string_view groupName);
[[nodiscard]] std::string refFormatFAQBody(std::string_view question, std::string_view answer);
// Tags to blanks, character references decoded, white space collapsed.
[[nodiscard]] std::string stripRefHTML(std::string_view html);
// Company images of mediaInfoDTO on the CDN, sorted by position (stable).
[[nodiscard]] std::vector<RefImage> refMediaCompanyImages(const nlohmann::ordered_json& product);
// (value, true) for a number of any form; (0, false) otherwise.
[[nodiscard]] std::pair<double, bool> siteFloatValue(const nlohmann::ordered_json* value);

}  // namespace sellbox::execpipeline
