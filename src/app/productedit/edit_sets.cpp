/*
 * Serves the fixed word lists, key names and per-type field tables as references to function-local
 * statics. C++ runs such an initialisation once even when threads race, and later calls hand out
 * the same object, so a caller may keep the reference instead of copying. The less<> comparators
 * let a string_view be looked up without building a std::string. Lookups are exact in case and
 * spelling.
 */
#include "app/productedit/edit_sets.hpp"

#include <array>
#include <string_view>

namespace sellbox::app::productedit {

const NameSet& smallWords() {
  static const NameSet s{"in", "on", "at", "for", "the", "a", "an", "of", "to", "by", "with", "from"};
  return s;
}

// A vector keeps the written order, which a set would sort away. Some entries are phrases, such as
// "hot selling", so looking up single words split at spaces would not find them.
const std::vector<std::string>& forbiddenWords() {
  static const std::vector<std::string> s{"top",  "best", "hot selling", "only",           "unique", "perfect",
                                          "exclusive", "n/a", "not application", "none", "not specified",
                                          "unspecified"};
  return s;
}

const NameSet& attrKeys() {
  static const NameSet s{"attrNameId", "attrName", "attrValueId", "attrValue", "imageUrl", "operationType"};
  return s;
}

const NameSet& skuAttrKeys() {
  static const NameSet s{"attrNameId", "attrName", "attrValueId", "attrValue", "imageUrl"};
  return s;
}

// Two aliases, "value" and "text", lead to attrValue, so one entry can carry both. Every target is
// a member of attrKeys and of skuAttrKeys.
const std::map<std::string, std::string, std::less<>>& attrKeyAliases() {
  static const std::map<std::string, std::string, std::less<>> m{
      {"propertyId", "attrNameId"}, {"propertyName", "attrName"}, {"valueId", "attrValueId"},
      {"value", "attrValue"},       {"text", "attrValue"},        {"imgUrl", "imageUrl"}};
  return m;
}

// The full-width marks take three bytes each in UTF-8, so text has to be compared by whole
// characters, not by bytes.
const NameSet& forbiddenSymbols() {
  static const NameSet s{"@", "！", "？", "?", "$", "^", "[", "]", "{", "}", "~", "\\"};
  return s;
}

const NameSet& imageOps() {
  static const NameSet s{"ADD", "EDIT", "REPLACE", "DELETE"};
  return s;
}

const NameSet& itemOps() {
  static const NameSet s{"ADD", "EDIT", "DELETE"};
  return s;
}

// Used for certificates and skuSampleServices entries, which can be added or removed but not
// edited.
const NameSet& addDeleteOps() {
  static const NameSet s{"ADD", "DELETE"};
  return s;
}

const NameSet& saleTypes() {
  static const NameSet s{"normal", "batch"};
  return s;
}

const NameSet& queryTypes() {
  static const NameSet s{"draftFirst"};
  return s;
}

namespace {

// The size is written out: a 33rd name does not compile, while removing a name without lowering 32
// leaves an empty view that would enter the set as a valid name.
constexpr std::array<std::string_view, 32> kComponentNames = {
    "productTitle",        "productKeywords",   "attr",          "images",           "priceUnit",
    "saleType",            "batchNum",          "ladderPrices",  "sku",              "priceType",
    "moq",                 "inventory",         "ladderPeriod",  "pkgWeight",        "pkgMeasure",
    "logisticsProperty",   "shippingTemplate",  "productSellingPoint", "detailImage", "companyImage",
    "companyDesc",         "faqs",              "certificate",   "lightCustomizations", "deepCustomizations",
    "sample",              "warranty",          "afterSale",     "showroom",         "customerGroup",
    "dropShipping",        "designAndSampleService"};

}  // namespace

const NameSet& componentNames() {
  static const NameSet s(kComponentNames.begin(), kComponentNames.end());
  return s;
}

// Every row lists productId, because checkUnknownFields would otherwise report it as unsupported.
// A new type with rules of its own also needs an entry in typeRules.
const std::map<std::string, NameSet, std::less<>>& allowedFields() {
  static const std::map<std::string, NameSet, std::less<>> m{
      {"query", {"productId", "queryType", "componentList"}},
      {"basicInfo", {"productId", "productTitle", "productKeywords", "attr", "images"}},
      {"trade", {"productId", "saleType", "priceUnit", "batchNum", "ladderPrices", "sku", "moq", "inventory"}},
      {"fulfillment",
       {"productId", "ladderPeriod", "pkgWeight", "pkgLength", "pkgWidth", "pkgHeight", "logisticsProperty",
        "shippingTemplateId"}},
      {"detail", {"productId", "productSellingPoint", "detailImage", "companyImage", "companyDesc", "faqs"}},
      {"certificate", {"productId", "certificates"}},
      {"customization", {"productId", "lightCustomizations", "deepCustomizations"}},
      {"sample", {"productId", "supportSample", "maxSampleQuantity", "samplePrice", "skuSampleServices"}},
      {"specialService",
       {"productId", "warrantyEnabled", "afterSaleEnabled", "afterSaleTemplateId", "showroomEnabled",
        "showroomTemplateId", "privateProductEnabled", "buyerIds", "dropshippingEnabled", "designEnabled",
        "sampleEnabled"}},
      {"submitDraft", {"productId"}},
      {"deleteDraft", {"productId"}},
  };
  return m;
}

}  // namespace sellbox::app::productedit
