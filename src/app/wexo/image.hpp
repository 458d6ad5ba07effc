// Image and product-link inputs of the finder: a local image or an image
// address turned into bounded JPEG bytes, and a product link (or bare id)
// turned into its canonical page and the page's main image address.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "transport/http.hpp"

namespace sellbox::app::wexo {

inline constexpr std::size_t kMaxImageBytes = 52428800;
inline constexpr int kMaxImageSide = 800;
inline constexpr int kJPEGQuality = 90;
inline constexpr std::size_t kMaxPageBytes = 5242880;

struct ImageDeps {
  std::shared_ptr<transport::HTTPClient> client;  // null: the curl client
};

struct PreparedImage {
  std::string base64;
  std::string source;  // the trimmed address, or the validated path
};
[[nodiscard]] std::expected<PreparedImage, errors::Error> prepareWexoImageInput(const ctx::Context& context,
                                                                                   std::string_view value,
                                                                                   const ImageDeps& deps = {});
[[nodiscard]] std::expected<std::string, errors::Error> downloadWexoImage(const ctx::Context& context,
                                                                         std::string_view address,
                                                                         const ImageDeps& deps = {});
[[nodiscard]] std::expected<std::string, errors::Error> readAndNormalizeWexoImage(const std::string& path);
// The same for bytes already read; `extension` lower-case with its dot.
[[nodiscard]] std::expected<std::string, errors::Error> normalizeWexoImageBytes(std::string bytes,
                                                                               std::string_view extension);

struct ProductLink {
  std::string platform;  // "wexo", "merlu", "stovi"
  std::string id;
  std::string pageURL;
};
[[nodiscard]] std::expected<ProductLink, errors::Error> parseWexoProductLink(std::string_view link);
[[nodiscard]] std::string extractWexoMainImage(const ctx::Context& context, std::string_view pageURL,
                                               std::string_view platform, const ImageDeps& deps = {});
// The first main image candidate of a page's text; empty when none passes.
[[nodiscard]] std::string findWexoMainImageInPage(std::string_view page, std::string_view platform);
[[nodiscard]] std::string normalizeWexoImageURL(std::string_view address);
[[nodiscard]] bool validWexoProductImage(std::string_view address);

}  // namespace sellbox::app::wexo
