// Reading the storefront decoration tool's answer for a store: modules and
// global settings become a store profile whose deep dive carries the
// decoration facts, and the label functions put decoration values into
// short Chinese report wording.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "competitoranalysis/shared/records.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

[[nodiscard]] std::expected<StoreProfile, errors::Error> ParseHomepageDecoration(const std::string& raw,
                                                                                 const std::string& store_url);

[[nodiscard]] std::string decorationText(const Value& value);
[[nodiscard]] std::string decorationBool(const Value& value);
[[nodiscard]] std::string decorationBusiness(const Value& value);
[[nodiscard]] std::string decorationRegion(const Value& value);
[[nodiscard]] std::string decorationBackground(const Value& global);
[[nodiscard]] std::string decorationURL(const std::string& text, const std::string& base);
void decorationWalk(const Value& value, const std::function<void(const std::string&, const std::string&)>& visit);
[[nodiscard]] std::string decorationModuleName(const std::string& alias);
[[nodiscard]] std::string decorationColor(const std::string& text);
[[nodiscard]] std::string decorationLinkLabel(const std::string& url);

inline constexpr const char* kNotReturned = "未返回";

}  // namespace sellbox::competitoranalysis
