/*
 * Turns the pages of a PDF into JPEG files under the output directory, using a single renderer
 * instance shared by all threads. A caller takes a lease on the pool, reads and opens the PDF, and
 * then renders, encodes, compares and writes page by page while still holding the lease. Problems
 * before the page loop end the call with an error; problems inside it cost only the page
 * concerned. The file also holds the portable JPEG encoder, which instances use unless they
 * override it.
 */
#include "pdfrender/pdfrender.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <iostream>

#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/utf8.hpp"

#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace sellbox::pdfrender {

Pool::Pool(std::unique_ptr<Instance> instance, std::chrono::milliseconds acquireTimeout)
    : instance_(std::move(instance)), timeout_(acquireTimeout) {}

// Locks here and lets the Lease adopt the lock, so it must be built only after the lock succeeded;
// its destructor unlocks. The mutex is not recursive: a thread that holds a lease must not ask for
// another.
std::expected<Pool::Lease, errors::Error> Pool::Acquire() {
  if (!mu_.try_lock_for(timeout_)) {
    return std::unexpected(
        errors::New(fmt::format("renderer busy: no instance free within {} ms", timeout_.count())));
  }
  return Lease(*this);
}

std::string sanitizeStem(std::string_view baseName) {
  std::string_view stem = baseName;
  // Only the last extension goes, so "a.v2.pdf" gives "a.v2". A name whose only dot comes first,
  // such as ".pdf", gives an empty stem.
  if (auto dot = stem.rfind('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
  std::string out = strutil::SanitizeUTF8(stem);
  // Going byte by byte cannot split a character, because every byte of a multi-byte UTF-8 sequence
  // is above the ASCII range compared here.
  for (char& c : out) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': case ' ':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

std::expected<std::string, errors::Error> encodeJPEG(const Raster& raster, int quality) {
  // Must come before the casts below, which would turn a negative dimension into a huge size.
  if (raster.pixels == nullptr || raster.width <= 0 || raster.height <= 0 || raster.stride < raster.width * 3) {
    return std::unexpected(errors::New("empty raster"));
  }
  // The encoder takes packed rows only.
  const unsigned char* rows = raster.pixels;
  std::string packed;
  const std::size_t rowBytes = static_cast<std::size_t>(raster.width) * 3;
  // With a width of 5 a packed row is 15 bytes; a stride of 16 leaves one byte of padding, which
  // would shift each following row. `packed` is declared outside this block because `rows` points
  // into it until the encoder is done.
  if (static_cast<std::size_t>(raster.stride) != rowBytes) {
    packed.resize(rowBytes * static_cast<std::size_t>(raster.height));
    for (int y = 0; y < raster.height; ++y) {
      std::copy_n(raster.pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(raster.stride), rowBytes,
                  packed.data() + static_cast<std::size_t>(y) * rowBytes);
    }
    rows = reinterpret_cast<const unsigned char*>(packed.data());
  }
  std::string out;
  // An eighth of the raw size is only a first guess to save reallocations; the string grows past
  // it when needed.
  out.reserve(rowBytes * static_cast<std::size_t>(raster.height) / 8);
  // The encoder delivers its output in pieces, so each is appended. As a plain function pointer is
  // expected, the lambda captures nothing and receives the string through `context`.
  auto sink = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  };
  if (stbi_write_jpg_to_func(sink, &out, raster.width, raster.height, 3, rows, quality) == 0 || out.empty()) {
    return std::unexpected(errors::New("JPEG encoder failed"));
  }
  return out;
}

std::expected<std::string, errors::Error> Instance::EncodeJPEG(const Raster& raster, int quality) {
  return encodeJPEG(raster, quality);
}

std::expected<std::vector<std::string>, errors::Error> RenderPDFToImages(const std::string& pdfPath,
                                                                       const std::string& outputDir,
                                                                       SeenImages* seen, int dpi, int quality,
                                                                       int pageCap) {
  auto pool = processPool();
  if (!pool) return std::unexpected(errors::Wrapf("create PDF renderer pool", pool.error()));
  return renderWithPool(**pool, pdfPath, outputDir, seen, dpi, quality, pageCap);
}

std::expected<std::vector<std::string>, errors::Error> renderWithPool(Pool& pool, const std::string& pdfPath,
                                                                    const std::string& outputDir, SeenImages* seen,
                                                                    int dpi, int quality, int pageCap) {
  if (dpi <= 0) dpi = kDefaultDPI;
  if (quality <= 0) quality = kDefaultJPEGQuality;
  if (pageCap <= 0) pageCap = kDefaultPageCap;

  // The order of these locals matters: they are destroyed in reverse, so the document closes
  // first, while its bytes still exist and the instance is still locked.
  auto lease = pool.Acquire();
  if (!lease) return std::unexpected(errors::Wrapf("acquire PDF renderer instance", lease.error()));
  auto bytes = pathutils::ReadInputFile(pdfPath, {.bound = pathutils::kDocumentInput});
  if (!bytes) return std::unexpected(errors::Wrapf("read pdf", bytes.error()));
  auto doc = lease->instance().Open(*bytes);
  if (!doc) return std::unexpected(errors::Wrapf("open pdf", doc.error()));
  auto count = (*doc)->PageCount();
  if (!count) return std::unexpected(errors::Wrapf("get page count", count.error()));
  std::vector<std::string> pages;
  // Returns before the directory is made, so a PDF without pages leaves nothing behind.
  if (*count <= 0) return pages;

  const std::string base(pathutils::BaseName(pdfPath));
  int total = *count;
  if (total > pageCap) {
    std::cerr << fmt::format("PDF Warnings: {} has {} pages, only first {} pages will be processed (>{} pages truncated)\n",
                             base, total, pageCap, pageCap);
    total = pageCap;
  }
  const std::string pageDir = pathutils::JoinPath(outputDir, "pdf_pages");
  if (auto made = pathutils::MkdirAll(pageDir, 0755); !made) {
    return std::unexpected(errors::Wrapf("create pdf_pages dir", made.error()));
  }
  const std::string stem = sanitizeStem(base);
  pathutils::AtomicWriteOptions writeOpts;
  writeOpts.mode = 0644;
  writeOpts.sync = false;
  // `n` counts from 1 for names and messages, the renderer from 0. A skipped page keeps its
  // number, so later files still match their place in the PDF.
  for (int n = 1; n <= total; ++n) {
    auto raster = (*doc)->RenderPage(n - 1, dpi);
    if (!raster) {
      std::cerr << fmt::format("WARN: render {} page {}: {}\n", base, n, raster.error().Text());
      continue;
    }
    auto jpeg = lease->instance().EncodeJPEG(*raster, quality);
    // Gives the pixels back before the slower file work; `raster->pixels` must not be read from
    // here on.
    raster->owner.reset();
    if (!jpeg) {
      std::cerr << fmt::format("WARN: encode {} page {}: {}\n", base, n, jpeg.error().Text());
      continue;
    }
    // The digest covers the encoded bytes, so the same page at another resolution or quality
    // counts as a new picture.
    if (seen != nullptr && !seen->insert(strutil::MD5Hex(*jpeg)).second) continue;
    const std::string name = pathutils::UniqueFilename(pageDir, fmt::format("{}_page_{:03d}.jpg", stem, n));
    if (auto w = pathutils::WriteFileAtomic(pathutils::JoinPath(pageDir, name), *jpeg, writeOpts); !w) {
      std::cerr << fmt::format("WARN: write {}: {}\n", name, w.error().Text());
      continue;
    }
    pages.push_back("pdf_pages/" + name);
  }
  return pages;
}

}  // namespace sellbox::pdfrender
