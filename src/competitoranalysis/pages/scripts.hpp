// The page scripts of the extractors: each one self-contained expression
// evaluated in the page, returning plain JSON data by value.
#pragma once

#include <string>

namespace sellbox::competitoranalysis {

[[nodiscard]] const std::string& productSearchScript();
[[nodiscard]] const std::string& supplierSearchScript();
[[nodiscard]] const std::string& storeProductsScript();
[[nodiscard]] const std::string& storeHomeLinkScript();
[[nodiscard]] const std::string& storeProfileScript();
[[nodiscard]] const std::string& productDetailScript();

}  // namespace sellbox::competitoranalysis
