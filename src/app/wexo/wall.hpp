// The product wall: a self-contained HTML page of the found products written
// into the working directory, and the hint line the Markdown answer gets.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/wexo/postprocess.hpp"
#include "app/wexo/recommend.hpp"
#include "errors/error.hpp"

namespace sellbox::app::wexo {

// "en" when the lower-cased text has two characters or more and begins
// with "en", else "zh".
[[nodiscard]] std::string findWexoNormalizeLang(std::string_view lang);

[[nodiscard]] std::vector<Value> findWexoProductsForVisualPayload(const std::vector<Value>& products,
                                                                  const std::vector<std::string>& crowdTypes,
                                                                  std::string_view lang,
                                                                  const std::optional<FindWexoTranslationMap>& map);
[[nodiscard]] Value findWexoMergeSupplyChainTags(const Value& product);
[[nodiscard]] Value findWexoBuildSupplierMeta(const Value& product);
[[nodiscard]] std::string findWexoFormatVisualQuantity(const Value& product);
[[nodiscard]] std::string findWexoFormatVisualYx(const Value& product);
// JSON that can stand inside a script element: no "<" is left.
[[nodiscard]] std::string findWexoJSONEmbedInScript(const Value& value);

// Empty text when no product is shown.
[[nodiscard]] std::expected<std::string, errors::Error> findWexoBuildProductsViewHTML(
    const std::vector<Value>& products, std::string_view title, std::string_view subtitle,
    const std::optional<std::vector<std::string>>& crowdTypes, std::string_view lang,
    const std::optional<FindWexoTranslationMap>& map, std::chrono::system_clock::time_point now);

// A new owner-only "wexo-products-<n>.html" in the working directory; its
// absolute path.
[[nodiscard]] std::expected<std::string, errors::Error> findWexoWriteProductsHTMLFile(std::string_view page);

[[nodiscard]] std::string findWexoAppendVisualHintMarkdown(std::string_view markdown, std::string_view path,
                                                           std::string_view lang);

// The page template (placeholders @@@NAME@@@).
[[nodiscard]] std::string_view findWexoProductsViewTemplate();

}  // namespace sellbox::app::wexo
