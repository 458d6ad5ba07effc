// Images for the product finder's image search: a local file or a download read, or a product page's main image
// found by the platform's patterns, then normalised to a JPEG within the side limit. What cannot be decoded (or is
// too large to decode) is sent unchanged and left to the API to judge; libtiff is loaded only when a TIFF is met.
#include "app/wexo/image.hpp"

#include <sys/stat.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "app/wexo/api.hpp"
#include "app/wexo/settings.hpp"
#include "dynlib/dynlib.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/base64.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "transport/download.hpp"
#include "validate/path.hpp"

#define STBI_NO_STDIO
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

namespace sellbox::app::wexo {
namespace {

// Used for image downloads and page fetches alike.
constexpr std::chrono::seconds kDownloadTimeout{15};
// Larger images are sent unchanged rather than decoded.
constexpr std::uint64_t kMaxDecodePixels = 100000000;
constexpr std::string_view kImageUserAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36";
constexpr std::string_view kPageUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Safari/537.36";
constexpr std::string_view kPageAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,*/*;q=0.8";

enum class ImageFormat { Unknown, JPEG, PNG, GIF, BMP, TIFF, WebP };

// Goes by the leading bytes, not by a file name. The helper at() yields 0 past the end, so empty
// or one-byte input falls through to Unknown instead of being read out of range.
ImageFormat sniff(std::string_view b) {
  auto at = [&](std::size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0; };
  if (at(0) == 0xFF && at(1) == 0xD8) return ImageFormat::JPEG;
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return ImageFormat::PNG;
  // The version digit at index 4 is not checked, so GIF87a and GIF89a both match.
  if (b.size() >= 6 && b.starts_with("GIF8") && b[5] == 'a') return ImageFormat::GIF;
  if (b.starts_with("BM")) return ImageFormat::BMP;
  // The views need an explicit length because the signatures contain a zero byte, at which a plain
  // literal would be cut short.
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4))) {
    return ImageFormat::TIFF;
  }
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return ImageFormat::WebP;
  return ImageFormat::Unknown;
}

// RGB, 3 bytes a pixel: either the decoder's own buffer or one of ours, so a
// decoded image is never copied.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> owned;
  // The deleter is stb's own, so only buffers from stb may be put here; pixels from WebP or TIFF
  // go into owned.
  std::unique_ptr<stbi_uc, void (*)(void*)> decoded{nullptr, stbi_image_free};
  [[nodiscard]] const unsigned char* data() const { return decoded ? decoded.get() : owned.data(); }
};

// RGBA onto black, as a premultiplied image would be encoded.
RgbImage fromRGBA(const unsigned char* rgba, int w, int h) {
  RgbImage img;
  img.width = w;
  img.height = h;
  img.owned.resize(static_cast<std::size_t>(w) * h * 3);
  const std::size_t n = static_cast<std::size_t>(w) * h;
  // Each channel is scaled by alpha, with 127 added to round to nearest: value 200 at alpha 128
  // gives (25600 + 127) / 255 = 100. Alpha 0 gives black, and alpha 255 keeps the value as it is.
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned a = rgba[i * 4 + 3];
    for (int c = 0; c < 3; ++c) {
      const unsigned v = rgba[i * 4 + c];
      img.owned[i * 3 + c] = static_cast<unsigned char>(a == 255 ? v : (v * a + 127) / 255);
    }
  }
  return img;
}

// libtiff is loaded when a TIFF image is first met; its message handlers
// are silenced where the library has them.
struct TiffLib {
  // The types come from the header's declarations while the addresses are filled in at run time,
  // so calls must go through these pointers and only once loaded is true.
  decltype(&::TIFFClientOpen) open = nullptr;
  decltype(&::TIFFGetField) getField = nullptr;
  decltype(&::TIFFReadRGBAImageOriented) readRGBA = nullptr;
  decltype(&::TIFFClose) close = nullptr;
  decltype(&::TIFFSetErrorHandler) setError = nullptr;
  decltype(&::TIFFSetWarningHandler) setWarning = nullptr;
  bool loaded = false;
};

const TiffLib& tifflib() {
  // Runs once for the process. A failed load is remembered too, so later TIFF images are not
  // decoded either and no second attempt is made.
  static const TiffLib lib = [] {
    TiffLib l;
    const dynlib::Symbol symbols[] = {
        dynlib::Bind("TIFFClientOpen", l.open), dynlib::Bind("TIFFGetField", l.getField),
        dynlib::Bind("TIFFReadRGBAImageOriented", l.readRGBA), dynlib::Bind("TIFFClose", l.close),
        dynlib::BindOptional("TIFFSetErrorHandler", l.setError),
        dynlib::BindOptional("TIFFSetWarningHandler", l.setWarning)};
    l.loaded = dynlib::Load({"libtiff.so.6", "libtiff.so"}, symbols).empty();
    // The two setters are bound as optional and can be null even when the load succeeded, hence
    // the separate test.
    if (l.loaded && l.setError) l.setError(nullptr);
    if (l.loaded && l.setWarning) l.setWarning(nullptr);
    return l;
  }();
  return lib;
}

// A read position over bytes owned elsewhere; both the bytes and this object must outlive the TIFF
// handle that reads through it.
struct MemFile {
  std::string_view data;
  toff_t pos = 0;
};

tmsize_t memRead(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  // A seek may have left the position past the end. Returning here keeps the subtraction below
  // from wrapping around to a huge length.
  if (f->pos >= f->data.size()) return 0;
  tmsize_t len = std::min<tmsize_t>(n, static_cast<tmsize_t>(f->data.size() - f->pos));
  std::memcpy(buf, f->data.data() + f->pos, static_cast<std::size_t>(len));
  f->pos += static_cast<toff_t>(len);
  return len;
}
tmsize_t memWrite(thandle_t, void*, tmsize_t) { return 0; }
toff_t memSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->data.size();
  // Offsets are unsigned, so a backward seek arrives as a very large number and the addition wraps
  // to the right place. The result is not clamped; memRead deals with positions past the end.
  f->pos = base + off;
  return f->pos;
}
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
// Returning 0 declines memory mapping, so libtiff reads through memRead instead.
int memMap(thandle_t, void**, toff_t*) { return 0; }
void memUnmap(thandle_t, void*, toff_t) {}

std::optional<RgbImage> decodeTIFF(std::string_view bytes) {
  const TiffLib& lib = tifflib();
  if (!lib.loaded) return std::nullopt;
  MemFile file{bytes, 0};
  // The handle keeps a pointer to the local file object, so it has to be closed before this
  // function returns. The m in the mode turns memory mapping off.
  TIFF* tif = lib.open("image", "rm", &file, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap);
  if (!tif) return std::nullopt;
  // Starting from zero means that a missing width or length tag leaves 0 and fails the size test
  // below.
  std::uint32_t w = 0, h = 0;
  lib.getField(tif, TIFFTAG_IMAGEWIDTH, &w);
  lib.getField(tif, TIFFTAG_IMAGELENGTH, &h);
  std::optional<RgbImage> out;
  // The product is taken in 64 bits: 65536 by 65536 would wrap to 0 in 32 bits and pass. The limit
  // also makes the later casts of w and h to int lossless.
  if (w > 0 && h > 0 && static_cast<std::uint64_t>(w) * h <= kMaxDecodePixels) {
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
    // Top-left orientation puts the first row at the top, as the other decoders do; libtiff's
    // plain RGBA reader starts at the bottom.
    if (lib.readRGBA(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
      std::vector<unsigned char> rgba(raster.size() * 4);
      // Each raster entry packs four channels into one 32-bit number. The macros unpack it into
      // the byte order fromRGBA expects, whatever the machine's byte order.
      for (std::size_t i = 0; i < raster.size(); ++i) {
        rgba[i * 4] = static_cast<unsigned char>(TIFFGetR(raster[i]));
        rgba[i * 4 + 1] = static_cast<unsigned char>(TIFFGetG(raster[i]));
        rgba[i * 4 + 2] = static_cast<unsigned char>(TIFFGetB(raster[i]));
        rgba[i * 4 + 3] = static_cast<unsigned char>(TIFFGetA(raster[i]));
      }
      out = fromRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h));
    }
  }
  lib.close(tif);
  return out;
}

// Gives no image for an unknown format, a damaged file, one over the pixel limit, or a TIFF
// without the library. The caller treats all of these alike and sends the original bytes.
std::optional<RgbImage> decodeImage(std::string_view bytes) {
  switch (sniff(bytes)) {
    case ImageFormat::JPEG:
    case ImageFormat::PNG:
    case ImageFormat::GIF:
    case ImageFormat::BMP: {
      auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
      const int len = static_cast<int>(bytes.size());
      int w = 0, h = 0, comp = 0;
      // Reads only the header, so the pixel limit is applied before the decoder allocates memory
      // for the whole picture.
      if (!stbi_info_from_memory(data, len, &w, &h, &comp)) return std::nullopt;
      if (w <= 0 || h <= 0 || static_cast<std::uint64_t>(w) * h > kMaxDecodePixels) return std::nullopt;
      // Grey and RGB files have no alpha to flatten, so stb expands them to three channels and its
      // buffer is handed over without a copy. Files with two or four channels take the RGBA route
      // below.
      if (comp == 3 || comp == 1) {
        stbi_uc* px = stbi_load_from_memory(data, len, &w, &h, &comp, 3);
        if (!px) return std::nullopt;
        RgbImage img;
        img.width = w;
        img.height = h;
        img.decoded.reset(px);
        return img;
      }
      stbi_uc* px = stbi_load_from_memory(data, len, &w, &h, &comp, 4);
      if (!px) return std::nullopt;
      RgbImage img = fromRGBA(px, w, h);
      // fromRGBA has made its own copy, so the decoder's buffer is released here.
      stbi_image_free(px);
      return img;
    }
    case ImageFormat::WebP: {
      auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      int w = 0, h = 0;
      if (!WebPGetInfo(data, bytes.size(), &w, &h)) return std::nullopt;
      if (w <= 0 || h <= 0 || static_cast<std::uint64_t>(w) * h > kMaxDecodePixels) return std::nullopt;
      // Always asks for RGBA; opaque pictures come back with alpha 255, which fromRGBA passes
      // through unchanged.
      std::uint8_t* px = WebPDecodeRGBA(data, bytes.size(), &w, &h);
      if (!px) return std::nullopt;
      RgbImage img = fromRGBA(px, w, h);
      // This buffer belongs to libwebp and goes back through its own free function, not through
      // stb's.
      WebPFree(px);
      return img;
    }
    case ImageFormat::TIFF:
      return decodeTIFF(bytes);
    default:
      return std::nullopt;
  }
}

// Called by the JPEG writer many times with successive chunks; context is the output string.
void appendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// Only the last path component is searched, so a dot in a directory name does not count:
// "shots.d/photo" gives an empty string, and "PHOTO.JPG" gives ".jpg".
std::string extensionOf(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return strutil::Lower(name.substr(dot));
}

// Checked for each redirect target, so an http address cannot lead on to another scheme such as
// file. A target that does not parse is refused as well.
transport::RedirectPolicy webRedirects() {
  return [](const std::string& next, const std::vector<std::string>&) -> std::expected<void, errors::Error> {
    auto u = strutil::ParseURL(next);
    if (!u || (u->Scheme != "http" && u->Scheme != "https")) {
      return std::unexpected(errors::New("redirect to a non-http(s) address refused"));
    }
    return {};
  };
}

std::shared_ptr<transport::HTTPClient> clientOf(const ImageDeps& deps) {
  return deps.client ? deps.client : transport::NewCurlClient();
}

bool isAllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return strutil::IsASCIIDigit(c); });
}
bool isAllAlnum(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The page is rebuilt from platform and id alone, so tracking parameters and other parts of a
// pasted link are dropped. Platforms other than wexo and merlu get the stovi form.
std::string pageOf(std::string_view platform, std::string_view id) {
  if (platform == "wexo") return fmt::format("https://{}/offer/{}.html", kOfferHost, id);
  if (platform == "merlu") return fmt::format("https://{}/item.htm?id={}", kMerluItemHost, id);
  return fmt::format("https://{}/item.htm?id={}", kStoviDetailHost, id);
}

// The scheme is optional, so a match may start with "//", which normalizeWexoImageURL completes.
// Quotes, blanks and a closing bracket end the address, which covers HTML attributes and CSS
// url(...). Host and prefix are quoted so that their dots match only dots.
std::string cdnPattern(std::string_view host, std::string_view pathPrefix) {
  return fmt::format(R"re(((?:https?:)?//{}{}[^"\s')]+\.(?:jpg|jpeg|png|webp)))re", RE2::QuoteMeta(host),
                     RE2::QuoteMeta(pathPrefix));
}

// Each pattern captures its candidate as group 1.
struct PagePattern {
  std::unique_ptr<RE2> re;
  bool keyed;
};

// Order is priority: the page search exhausts one pattern before trying the next. The lists are
// built on first use and never freed, so the returned reference stays valid for the life of the
// process.
const std::vector<PagePattern>& patternsFor(std::string_view platform) {
  static const std::vector<PagePattern>* wexo = [] {
    auto* v = new std::vector<PagePattern>();
    v->push_back({std::make_unique<RE2>(cdnPattern(kImageHost, "/img/ibank/")), false});
    v->push_back({std::make_unique<RE2>(cdnPattern(kImageHost, "")), false});
    v->push_back({std::make_unique<RE2>(cdnPattern(kGroupImageHost, "/imgextra/")), false});
    return v;
  }();
  static const std::vector<PagePattern>* other = [] {
    auto* v = new std::vector<PagePattern>();
    // The closing quote is part of the pattern, so "pic" does not also match "picUrl".
    for (const char* key : {"pic", "picUrl", "mainPic"}) {
      v->push_back({std::make_unique<RE2>(fmt::format(R"re("{}"\s*:\s*"([^"]+)")re", key)), true});
    }
    v->push_back({std::make_unique<RE2>(cdnPattern(kGroupImageHost, "")), false});
    v->push_back({std::make_unique<RE2>(cdnPattern(kGroupGatewayImageHost, "")), false});
    return v;
  }();
  return platform == "wexo" ? *wexo : *other;
}

}  // namespace

std::expected<std::string, errors::Error> normalizeWexoImageBytes(std::string bytes, std::string_view extension) {
  // A JPEG already within the side limit is returned byte for byte, avoiding a second lossy
  // encoding. Extension and content must both say JPEG; JPEG data in a .png file is decoded and
  // encoded again.
  if ((extension == ".jpg" || extension == ".jpeg") && sniff(bytes) == ImageFormat::JPEG) {
    int w = 0, h = 0, comp = 0;
    if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                              &comp) &&
        w <= kMaxImageSide && h <= kMaxImageSide) {
      return bytes;
    }
  }
  std::optional<RgbImage> img = decodeImage(bytes);
  if (!img) return bytes;  // the API decides on what we cannot read
  if (img->width > kMaxImageSide || img->height > kMaxImageSide) {
    // The smaller ratio makes both sides fit and keeps the proportions: 1600 by 1200 gives 0.5 and
    // so 800 by 600. Images within the limit are never enlarged.
    const double factor = std::min(static_cast<double>(kMaxImageSide) / img->width,
                                   static_cast<double>(kMaxImageSide) / img->height);
    // A very thin image could round down to nothing: 4000 by 3 scales by 0.2, and 0.6 would become
    // 0 without the lower bound of 1.
    const int nw = std::max(1, static_cast<int>(img->width * factor));
    const int nh = std::max(1, static_cast<int>(img->height * factor));
    RgbImage scaled;
    scaled.width = nw;
    scaled.height = nh;
    scaled.owned.resize(static_cast<std::size_t>(nw) * nh * 3);
    // The zero strides mean tightly packed rows, which matches how both buffers are laid out.
    if (!stbir_resize_uint8_generic(img->data(), img->width, img->height, 0, scaled.owned.data(), nw, nh, 0, 3,
                                    STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                    STBIR_COLORSPACE_LINEAR, nullptr)) {
      return std::unexpected(errors::New("图片转换 JPEG 失败: resize failed"));
    }
    // The move also replaces the decoded pointer with the null one in scaled, freeing the
    // full-size buffer and making data() return the resized pixels.
    img = std::move(scaled);
  }
  std::string out;
  // Once an image has been decoded, a failed resize or encode is an error; the fallback to the
  // original bytes applies only to input that could not be decoded.
  if (!stbi_write_jpg_to_func(appendBytes, &out, img->width, img->height, 3, img->data(), kJPEGQuality) ||
      out.empty()) {
    return std::unexpected(errors::New("图片转换 JPEG 失败: encode failed"));
  }
  return out;
}

std::expected<std::string, errors::Error> readAndNormalizeWexoImage(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errors::FromErrno("stat", path, errno));
  // Tested before reading, so an oversized file is refused without being loaded. Exactly 50 MB
  // (52428800 bytes) is still accepted.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes) {
    return std::unexpected(
        errors::New(fmt::format("图片太大 ({:.1f}MB)，最大支持 50MB", static_cast<double>(st.st_size) / 1048576.0)));
  }
  auto bytes = pathutils::ReadInputFile(path, {.bound = pathutils::kImageInput});
  if (!bytes) return std::unexpected(bytes.error());
  return normalizeWexoImageBytes(std::move(*bytes), extensionOf(path));
}

std::expected<std::string, errors::Error> downloadWexoImage(const ctx::Context& context, std::string_view address,
                                                           const ImageDeps& deps) {
  transport::HTTPRequest request;
  request.url = std::string(address);
  request.headers.emplace_back("User-Agent", std::string(kImageUserAgent));
  request.redirect_policy = webRedirects();
  auto response = transport::Download(*clientOf(deps), context, request, kMaxImageBytes,
                                      transport::DownloadDeadline(kDownloadTimeout));
  if (!response) {
    // The size limit gets its own message because checking the address would not help there. Other
    // failures keep the original error as their cause.
    const transport::NetError* net = errors::As<transport::NetError>(response.error());
    if (net && net->op == transport::NetOp::kTooLarge) return std::unexpected(errors::New("图片太大，最大支持 50MB"));
    return std::unexpected(
        errors::Wrap(fmt::format("图片下载失败，请检查 URL 是否可访问: {}", response.error().Text()), response.error()));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(errors::New(fmt::format("图片下载失败，HTTP {}", response->status)));
  }
  return std::move(response->body);
}

std::expected<PreparedImage, errors::Error> prepareWexoImageInput(const ctx::Context& context,
                                                                     std::string_view value,
                                                                     const ImageDeps& deps) {
  std::string trimmed = strutil::Trim(value);
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
    auto bytes = downloadWexoImage(context, trimmed, deps);
    if (!bytes) return std::unexpected(bytes.error());
    return PreparedImage{strutil::Base64Encode(*bytes), trimmed};
  }
  auto path = validate::SafeReadablePathForFlag(trimmed, "--image");
  if (!path) return std::unexpected(path.error());
  struct stat st{};
  // A missing or inaccessible file is caught here so that it is reported as an unreadable input
  // file, before the reader makes its own stat call.
  if (::stat(path->c_str(), &st) != 0) {
    return std::unexpected(validate::UnreadableInputFileError(*path, errors::FromErrno("stat", *path, errno)));
  }
  auto bytes = readAndNormalizeWexoImage(*path);
  if (!bytes) return std::unexpected(bytes.error());
  return PreparedImage{strutil::Base64Encode(*bytes), *path};
}

std::expected<ProductLink, errors::Error> parseWexoProductLink(std::string_view linkIn) {
  std::string link = strutil::Trim(linkIn);
  if (link.empty()) return std::unexpected(errors::New("商品链接不能为空"));
  // Text with neither "://" nor a dot cannot be a link, so it is taken as a bare product id.
  if (link.find("://") == std::string::npos && link.find('.') == std::string::npos) {
    std::string platform;
    // Digits are tested first because they are alphanumeric too: 12345678 is read as wexo, while
    // abc12345 is merlu. Five digits or thirteen fit neither rule and give an error.
    if (isAllDigits(link) && link.size() >= 6 && link.size() <= 12) {
      platform = "wexo";
    } else if (isAllAlnum(link) && link.size() >= 8 && link.size() <= 12) {
      platform = "merlu";
    } else {
      return std::unexpected(errors::New(fmt::format("无法识别的商品 ID 格式：{}", link)));
    }
    return ProductLink{platform, link, pageOf(platform, link)};
  }
  auto url = strutil::ParseURL(link);
  if (!url) return std::unexpected(errors::New(url.error().Text()));
  const std::string& host = url->Host;
  std::string platform;
  std::string id;
  if (strutil::Contains(host, kDomain)) {
    // Takes the digits right after /offer/, so a path of /offer/123456.html yields 123456.
    static const RE2 offer(R"(/offer/(\d+))");
    if (!RE2::PartialMatch(url->Path, offer, &id)) {
      return std::unexpected(errors::New(fmt::format("无效的 Wexo 链接：{}", link)));
    }
    platform = "wexo";
  } else if (strutil::Contains(host, kMerluDomain) || strutil::Contains(host, kMerluShortDomain)) {
    auto q = parseWexoQuery(url->RawQuery);
    // If id is repeated in the query, the first value counts; an absent or empty one is an error.
    if (auto it = q.find("id"); it != q.end() && !it->second.empty()) id = it->second.front();
    if (id.empty()) return std::unexpected(errors::New(fmt::format("无效的麦路链接：{}", link)));
    platform = "merlu";
  } else if (strutil::Contains(host, kStoviDomain)) {
    auto q = parseWexoQuery(url->RawQuery);
    if (auto it = q.find("id"); it != q.end() && !it->second.empty()) id = it->second.front();
    if (id.empty()) return std::unexpected(errors::New(fmt::format("无效的思途链接：{}", link)));
    platform = "stovi";
  } else {
    return std::unexpected(errors::New(fmt::format("不支持的电商平台：{}", host)));
  }
  return ProductLink{platform, id, pageOf(platform, id)};
}

std::string normalizeWexoImageURL(std::string_view address) {
  std::string url = strutil::Trim(address);
  // A page may give an address without its scheme; https is filled in so that it can be fetched on
  // its own.
  if (url.starts_with("//")) url = "https:" + url;
  // The rewriting below follows the naming of one image host, so addresses elsewhere are returned
  // as they are.
  if (!strutil::Contains(url, kImageCDNDomain)) return url;
  static const RE2 sizeSuffix(R"(_\d+x\d+(\.[A-Za-z]+)$)");
  // Drops the thumbnail size but keeps the extension: "a_400x400.jpg" becomes "a.jpg".
  RE2::Replace(&url, sizeSuffix, "\\1");
  // The six characters of "_.webp" are cut, turning "a.jpg_.webp" back into "a.jpg".
  if (url.ends_with("_.webp")) url.resize(url.size() - 6);
  if (auto q = url.find('?'); q != std::string::npos) url.resize(q);
  return url;
}

bool validWexoProductImage(std::string_view address) {
  if (address.empty()) return false;
  // The word list and the last size pattern are lower-case, so the address has to be as well.
  const std::string lower = strutil::Lower(address);
  static constexpr std::string_view kExcluded[] = {
      "icon",   "logo",   "sprite",      "avatar",     "badge",  "btn",        "button",     "loading", "placeholder",
      "background", "banner", "ad_", "advert", "cms/upload", "/tfs/", ".mp4", "video", "cloud.video"};
  for (std::string_view word : kExcluded) {
    if (strutil::Contains(lower, word)) return false;
  }
  static const RE2 sizes[] = {RE2(R"(tps-(\d+)-(\d+))"), RE2(R"([_-](\d+)x(\d+))"), RE2(R"(-(\d+)-(\d+)\.[a-z]+$)")};
  for (const RE2& re : sizes) {
    long long w = 0, h = 0;
    // A size is judged only when the address states one, so an address without dimensions passes.
    // Each pattern that does match has to be satisfied.
    if (!RE2::PartialMatch(lower, re, &w, &h)) continue;
    if (w < 400 || h < 400) return false;
    const double ratio = h == 0 ? 0 : static_cast<double>(w) / static_cast<double>(h);
    // With both sides at least 400, shapes up to about three to one pass: 1200 by 400 is exactly 3
    // and stays, 1300 by 400 is 3.25 and is rejected.
    if (ratio > 3 || ratio < 0.33) return false;
  }
  return true;
}

std::string findWexoMainImageInPage(std::string_view page, std::string_view platform) {
  // A match for an earlier pattern wins even if a later pattern would match nearer the top of the
  // page.
  for (const PagePattern& p : patternsFor(platform)) {
    re2::StringPiece input(page.data(), page.size());
    std::string candidate;
    while (true) {
      const char* before = input.data();
      if (!RE2::FindAndConsume(&input, *p.re, &candidate)) break;
      // The candidate is normalised before it is judged, so a thumbnail suffix such as _60x60 does
      // not disqualify the full-size picture behind it.
      std::string normalized = normalizeWexoImageURL(candidate);
      if (validWexoProductImage(normalized)) return normalized;
      // FindAndConsume moves input past each match. Should a match consume nothing, one character
      // is skipped so that the loop still ends.
      if (input.data() == before) {
        if (input.empty()) break;
        input.remove_prefix(1);
      }
    }
  }
  return "";
}

std::string extractWexoMainImage(const ctx::Context& context, std::string_view pageURL, std::string_view platform,
                                 const ImageDeps& deps) {
  transport::HTTPRequest request;
  request.url = std::string(pageURL);
  request.headers.emplace_back("User-Agent", std::string(kPageUserAgent));
  request.headers.emplace_back("Accept", std::string(kPageAccept));
  // Asks for a page over the limit to be cut off instead of refused, since the search can work on
  // a partial page.
  request.truncate_response = true;
  request.redirect_policy = webRedirects();
  auto response = transport::Download(*clientOf(deps), context, request, kMaxPageBytes,
                                      transport::DownloadDeadline(kDownloadTimeout));
  // A failed fetch gives the same empty string as a page without a usable image, so callers cannot
  // tell the two apart.
  if (!response) return "";
  return findWexoMainImageInPage(response->body, platform);
}

}  // namespace sellbox::app::wexo
