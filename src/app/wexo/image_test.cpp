/*
 * Tests image preparation, product link parsing and the fetching of pages and images. Image cases
 * build their own input with stb or by hand, write it to a temporary directory where a path is
 * needed, and check the result by its header or its exact bytes. Link cases compare exact error
 * texts, so a reworded message fails here. Fetches go through PageClient, which answers with a
 * canned reply and records what was asked, so no network is used.
 */
#include "app/wexo/image.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/wexo/settings.hpp"
#include "strutil/base64.hpp"
#include "strutil/scoped_temp_dir.hpp"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

namespace sellbox::app::wexo {
namespace {

// Callback for the stb writers. They may hand over one image in several pieces, so it appends to
// the string behind ctx instead of assigning.
void append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

// Makes a w by h RGB image in memory. The bytes follow a fixed pattern that wraps at 256, for
// example i = 9 gives 279 and is stored as 23, so each run sees the same input.
std::string encoded(int w, int h, bool jpeg) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 31);
  std::string out;
  if (jpeg) {
    stbi_write_jpg_to_func(append, &out, w, h, 3, px.data(), 80);
  } else {
    stbi_write_png_to_func(append, &out, w, h, 3, px.data(), w * 3);
  }
  return out;
}

// Reads width and height from the header without decoding the pixels, and also requires the first
// byte of a JPEG. Because of that second check, a PNG passed through unchanged would fail every
// test that uses this helper.
std::pair<int, int> sizeOf(const std::string& bytes) {
  int w = 0, h = 0, c = 0;
  EXPECT_TRUE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w,
                                    &h, &c));
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);  // a JPEG
  return {w, h};
}

TEST(WexoImage, NormalisedSizesAndPassThrough) {
  strutil::ScopedTempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::string path = (dir.path() / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  // The longer side comes down to 800 and the ratio is kept: 2000x1000 times 0.4 is 800x400.
  auto big = readAndNormalizeWexoImage(write("big.png", encoded(2000, 1000, false)));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(sizeOf(*big), (std::pair{800, 400}));

  // Both sides are within 800 and the input is already a JPEG, so the very same bytes must come
  // back, with no second lossy encoding.
  const std::string small = encoded(640, 480, true);
  auto same = readAndNormalizeWexoImage(write("small.jpg", small));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, small);

  // The extension in capitals must not stop the scaling: 1600x1200 is halved to 800x600.
  auto upper = readAndNormalizeWexoImage(write("photo.JPG", encoded(1600, 1200, true)));
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(sizeOf(*upper), (std::pair{800, 600}));

  // Bytes that do not decode are no error here; they come back untouched whatever the extension
  // says.
  auto text = readAndNormalizeWexoImage(write("fake.png", "not an image"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "not an image");

  // Truncating an empty file upwards gives it the wanted size without writing the data. Exactly
  // kMaxImageBytes is accepted and one byte more is refused; that one byte vanishes in rounding,
  // hence 50.0MB in the message.
  const std::string limit = (dir.path() / "limit.bin").string();
  std::ofstream(limit).close();
  ASSERT_EQ(::truncate(limit.c_str(), static_cast<off_t>(kMaxImageBytes)), 0);
  EXPECT_TRUE(readAndNormalizeWexoImage(limit).has_value());
  ASSERT_EQ(::truncate(limit.c_str(), static_cast<off_t>(kMaxImageBytes) + 1), 0);
  auto tooBig = readAndNormalizeWexoImage(limit);
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_EQ(tooBig.error().Text(), "图片太大 (50.0MB)，最大支持 50MB");
}

// An uncompressed 2x1 RGB TIFF, little-endian.
std::string tinyTIFF() {
  // The header: byte order mark, the number 42, and the offset 8 of the directory that follows at
  // once.
  std::string out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](unsigned v) { out += static_cast<char>(v & 0xFF), out += static_cast<char>(v >> 8); };
  auto u32 = [&](unsigned v) { u16(v & 0xFFFF), u16(v >> 16); };
  // Each entry takes 12 bytes. A single 16-bit value sits in the first half of the value field and
  // is padded with zeros; otherwise the field holds a 32-bit value or an offset to the data.
  auto entry = [&](unsigned tag, unsigned type, unsigned count, unsigned value) {
    u16(tag), u16(type), u32(count);
    type == 3 && count == 1 ? (u16(value), u16(0)) : u32(value);
  };
  // The offsets below depend on the number of entries: 8 header bytes, 2 for the count, 9 times 12
  // for the entries and 4 for the closing offset make 122, where the bit depths start. Their 6
  // bytes put the strip at 128. Adding an entry moves both by 12.
  u16(9);
  entry(256, 3, 1, 2);    // width
  entry(257, 3, 1, 1);    // length
  entry(258, 3, 3, 122);  // bits per sample, at 122
  entry(259, 3, 1, 1);    // no compression
  entry(262, 3, 1, 2);    // RGB
  entry(273, 4, 1, 128);  // strip at 128
  entry(277, 3, 1, 3);    // samples per pixel
  entry(278, 3, 1, 1);    // rows per strip
  entry(279, 4, 1, 6);    // strip bytes
  // A zero offset says that no further directory follows.
  u32(0);
  u16(8), u16(8), u16(8);
  // One red and one blue pixel. The length is passed because the data contains zero bytes; without
  // it the string would end after the first byte.
  out += std::string("\xFF\x00\x00\x00\x00\xFF", 6);
  return out;
}

// libtiff is loaded on first use; a TIFF comes out as a JPEG.
TEST(WexoImage, TIFFIsDecodedThroughTheLibraryLoadedOnFirstUse) {
  auto jpeg = normalizeWexoImageBytes(tinyTIFF(), ".tif");
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().Text();
  EXPECT_EQ(sizeOf(*jpeg), (std::pair{2, 1}));
}

TEST(WexoImage, PreparedInputsStayInsideTheWorkingDirectory) {
  strutil::ScopedTempDir dir;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::ofstream("a.png", std::ios::binary) << encoded(10, 10, false);
  auto local = prepareWexoImageInput(ctx::Context(), " a.png ");
  auto outside = prepareWexoImageInput(ctx::Context(), "/etc/hostname");
  auto missing = prepareWexoImageInput(ctx::Context(), "none.png");
  // The scheme in capitals is not taken for a web address, so no download is tried.
  auto schemeCase = prepareWexoImageInput(ctx::Context(), "HTTPS://example.com/a.png");
  // The working directory belongs to the whole process. It is put back before the first ASSERT,
  // which could leave the test early, and before the temporary directory is removed.
  std::filesystem::current_path(old);
  ASSERT_TRUE(local.has_value()) << local.error().Text();
  // Even a 10x10 PNG, which needs no scaling, comes out as a JPEG, as sizeOf checks.
  EXPECT_EQ(sizeOf(*strutil::Base64Decode(local->base64)), (std::pair{10, 10}));
  EXPECT_FALSE(outside.has_value());
  EXPECT_FALSE(missing.has_value());
  EXPECT_FALSE(schemeCase.has_value());  // a local path, not an address
}

TEST(WexoLinks, ParsingPlatformsAndFailures) {
  struct Case {
    std::string link, platform, id, error;
  };
  // A case with an empty error must parse; one with an error text must fail with exactly that
  // text. The rows also fix that the first id parameter wins (55, not 66) and that a bare id is
  // assigned to a platform by its form.
  const std::vector<Case> cases = {
      {"12345678", "wexo", "12345678", ""},
      {"abc12345", "merlu", "abc12345", ""},
      {"12345", "", "", "无法识别的商品 ID 格式：12345"},
      {"photo.png", "", "", "不支持的电商平台："},
      {"https://detail.wexo.com/offer/998877.html?spm=1", "wexo", "998877", ""},
      {"https://www.wexo.com/shop/1", "", "", "无效的 Wexo 链接：https://www.wexo.com/shop/1"},
      {"https://item.merlu.com/item.htm?x=1&id=55&id=66", "merlu", "55", ""},
      {"https://item.merlu.com/item.htm?x=1", "", "", "无效的麦路链接：https://item.merlu.com/item.htm?x=1"},
      {"https://detail.stovi.com/item.htm?id=7", "stovi", "7", ""},
      {"https://shop.example:8080/x", "", "", "不支持的电商平台：shop.example:8080"},
      {"  ", "", "", "商品链接不能为空"},
  };
  for (const Case& c : cases) {
    auto got = parseWexoProductLink(c.link);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.link;
      EXPECT_EQ(got.error().Text(), c.error) << c.link;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.link << ": " << got.error().Text();
    EXPECT_EQ(got->platform, c.platform) << c.link;
    EXPECT_EQ(got->id, c.id) << c.link;
  }
  // The page address is rebuilt from the id, so the query of the input is gone.
  EXPECT_EQ(parseWexoProductLink("https://detail.wexo.com/offer/9.html?spm=x")->pageURL,
            "https://" + std::string(kOfferHost) + "/offer/9.html");
}

TEST(WexoLinks, ImageAddressesAndPageScan) {
  // Small thumbnails, logos and banner-like names are refused, while a size of 800 by 800 in the
  // name is accepted.
  EXPECT_FALSE(validWexoProductImage("https://x/a_60x60.jpg"));
  EXPECT_FALSE(validWexoProductImage("https://x/logo.png"));
  EXPECT_FALSE(validWexoProductImage("https://x/tps-1200-300.png"));
  EXPECT_TRUE(validWexoProductImage("https://x/a-800-800.jpg"));
  EXPECT_TRUE(validWexoProductImage("https://x/plain.jpg"));
  const std::string cdn = "https://" + std::string(kImageHost);
  EXPECT_EQ(normalizeWexoImageURL("//" + std::string(kImageHost) + "/a.jpg_.webp"), cdn + "/a.jpg");
  EXPECT_EQ(normalizeWexoImageURL(cdn + "/a.jpg?x=1"), cdn + "/a.jpg");
  EXPECT_EQ(normalizeWexoImageURL(cdn + "/a_60x60.jpg"), cdn + "/a.jpg");
  // A single pass takes off one suffix only: the .webp ending goes and the size part stays.
  EXPECT_EQ(normalizeWexoImageURL(cdn + "/a.jpg_60x60.jpg_.webp"), cdn + "/a.jpg_60x60.jpg");
  // On another host the size suffix is left alone; just the outer spaces are trimmed.
  EXPECT_EQ(normalizeWexoImageURL(" https://other/a_60x60.jpg "), "https://other/a_60x60.jpg");

  // The logo comes first in the page but must be skipped; the second image is chosen and loses its
  // size suffix.
  const std::string page = "<img src=\"//" + std::string(kImageHost) + "/icon/logo.png\">" +
                           "<img src='//" + std::string(kImageHost) + "/img/ibank/O1CN_main_60x60.jpg'>" +
                           "<img src=\"https://" + std::string(kGroupImageHost) + "/imgextra/z.png\">";
  EXPECT_EQ(findWexoMainImageInPage(page, "wexo"), cdn + "/img/ibank/O1CN_main.jpg");
  EXPECT_EQ(findWexoMainImageInPage(R"({"pic": "//)" + std::string(kGroupImageHost) + R"(/p.jpg"})", "merlu"),
            "https://" + std::string(kGroupImageHost) + "/p.jpg");
  EXPECT_EQ(findWexoMainImageInPage("nothing here", "stovi"), "");
}

// Gives the same reply to each request until a test replaces it, and keeps the requests in order
// in seen.
struct PageClient final : transport::HTTPClient {
  std::expected<transport::HTTPResponse, errors::Error> reply;
  std::vector<transport::HTTPRequest> seen;
  std::expected<transport::HTTPResponse, errors::Error> Do(const ctx::Context&,
                                                           const transport::HTTPRequest& r) override {
    seen.push_back(r);
    return reply;
  }
};

TEST(WexoLinks, FetchesOfPagesAndImages) {
  auto client = std::make_shared<PageClient>();
  transport::HTTPResponse page;
  page.status = 404;  // the status of a page is not looked at
  page.body = "x \"picUrl\":\"https://shop.example/main.jpg\"";
  client->reply = page;
  EXPECT_EQ(extractWexoMainImage(ctx::Context(), "https://item/1", "merlu", {client}), "https://shop.example/main.jpg");
  // This reference is used up before the next fetch, because another push into seen may move its
  // elements.
  const transport::HTTPRequest& r = client->seen.at(0);
  EXPECT_TRUE(r.truncate_response);
  EXPECT_EQ(r.max_response_bytes, kMaxPageBytes);
  EXPECT_NE(transport::HeaderValue(r.headers, "Accept").find("text/html"), std::string::npos);
  // A page that cannot be fetched yields an empty address, not an error, so the caller can fall
  // back.
  client->reply = std::unexpected(errors::New("down"));
  EXPECT_EQ(extractWexoMainImage(ctx::Context(), "https://item/1", "merlu", {client}), "");

  // The typed network error is mapped to a message of its own; other failures, as below, keep
  // their text after a general prefix.
  client->reply = std::unexpected(
      errors::Typed(std::string("response too large"), transport::NetError{transport::NetOp::kTooLarge, "u"}));
  auto big = downloadWexoImage(ctx::Context(), "https://img/a.png", {client});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "图片太大，最大支持 50MB");
  EXPECT_EQ(client->seen.back().max_response_bytes, kMaxImageBytes);
  // A page may be cut at its limit and still be scanned, but an image over the limit must fail as
  // a whole.
  EXPECT_FALSE(client->seen.back().truncate_response);
  client->reply = std::unexpected(errors::New("dial tcp: lookup img: no such host"));
  auto gone = downloadWexoImage(ctx::Context(), "https://img/a.png", {client});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "图片下载失败，请检查 URL 是否可访问: dial tcp: lookup img: no such host");
}

}  // namespace
}  // namespace sellbox::app::wexo
