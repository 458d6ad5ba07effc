// The renderer module: the C interface of shim_abi.h over the PDF library's
// C++ page renderer and the system's JPEG encoder. Built as a shared library
// of its own, linked against the shared C++ runtime the PDF library needs.
#include "pdfrender/shim_abi.h"
#include "pdfrender/shim_guard.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

// The opaque handle a caller holds. Callers see it only as a pointer to an incomplete type, so the
// C++ member can change without touching the C interface.
struct sellbox_pdf_doc {
  std::unique_ptr<poppler::document> doc;
};

// Owns the pixel memory that sellbox_pdf_render_page hands out by pointer, so that pointer lives
// exactly as long as this object.
struct sellbox_pdf_raster {
  poppler::image image;
};

namespace {

using sellbox_shim::guarded;
using sellbox_shim::setError;

// The library's diagnostics would otherwise go to standard error, between
// the program's own lines; the caller reports what fails.
void quiet(const std::string&, void*) {}

// A namespace-scope object whose constructor runs when the library is loaded, so the handler is in
// place before an exported function can be called.
struct Quieter {
  Quieter() { poppler::set_debug_error_function(quiet, nullptr); }
} const quieter;

// The JPEG library reports a failure by calling error_exit, which would end
// the process: it jumps back to the encoder with the library's message.
struct JPEGFailure {
  // Must stay the first member: the JPEG library knows only a pointer to this part, and jpegFail
  // casts that pointer back to the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  // JMSG_LENGTH_MAX is the buffer size that format_message expects to be given.
  char message[JMSG_LENGTH_MAX];
};

// Installed as error_exit, which the JPEG library requires never to return. The text is formatted
// before the jump, while the error details are still at hand in cinfo.
void jpegFail(j_common_ptr cinfo) {
  auto* failure = reinterpret_cast<JPEGFailure*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, failure->message);
  // The jump unwinds no C++ frames, so code between setjmp and this point must not hold objects
  // whose destructors matter.
  std::longjmp(failure->jump, 1);
}

}  // namespace

extern "C" {

// The PDF library already maps the system's JPEG library, whose encoder is
// several times faster than a portable one: pages are encoded here.
__attribute__((visibility("default"))) int sellbox_jpeg_encode(const unsigned char* rgb, int width, int height,
                                                                int stride, int quality, unsigned char** out,
                                                                unsigned long* size, char* err, size_t cap) {
  jpeg_compress_struct cinfo;
  JPEGFailure failure;
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  // jpeg_std_error fills the whole manager with defaults, so error_exit has to be replaced after
  // it, not before.
  cinfo.err = jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = jpegFail;
  failure.message[0] = '\0';
  // Returns 0 when first reached and 1 when jpegFail jumps here. It has to come before the first
  // compressor call, because an error raised earlier would have no place to land.
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    setError(err, cap, failure.message[0] != '\0' ? failure.message : "JPEG encoder failed");
    return 1;
  }
  jpeg_create_compress(&cinfo);
  // Starting from a null buffer and zero length makes the library allocate the output with malloc
  // and enlarge it as needed. Both variables hold the final result only after
  // jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &buffer, &length);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Reads in_color_space to choose its settings, so the colour space must be set first; the
  // quality call then adjusts the tables chosen here.
  jpeg_set_defaults(&cinfo);
  // TRUE limits the quantization values to the 8-bit range that baseline JPEG allows, which
  // matters at low quality.
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline itself, so the loop needs no counter of its own.
  while (cinfo.next_scanline < cinfo.image_height) {
    // Both factors are widened before multiplying: row 80000 at a stride of 30000 lies at byte
    // 2400000000, beyond a 32-bit int. The cast drops const only because the library's row type
    // lacks it.
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<size_t>(cinfo.next_scanline) * static_cast<size_t>(stride));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  *out = buffer;
  *size = length;
  return 0;
}

// Releases memory the JPEG library got from malloc. Freeing it inside the module keeps allocation
// and release on the same C runtime.
__attribute__((visibility("default"))) void sellbox_jpeg_free(unsigned char* data) { std::free(data); }

// `*doc` is written only on success, so after a failure the caller has nothing to close.
__attribute__((visibility("default"))) int sellbox_pdf_open(const char* data, size_t size, sellbox_pdf_doc** doc,
                                                             char* err, size_t cap) {
  return guarded(err, cap, 1, [&] {
    // The loader takes its length as an int, so 2147483647 bytes is the largest size that survives
    // the cast below.
    if (size > static_cast<size_t>(INT32_MAX)) {
      setError(err, cap, "file too large");
      return 1;
    }
    // Holding the result in a unique_ptr frees the document on the early returns below. The loader
    // keeps referring to `data` instead of copying it.
    std::unique_ptr<poppler::document> d(poppler::document::load_from_raw_data(data, static_cast<int>(size)));
    if (!d) {
      setError(err, cap, "not a readable PDF document");
      return 1;
    }
    // No password is passed to the loader, so an encrypted document that needs one loads but stays
    // locked; it is refused here, before page calls can meet it.
    if (d->is_locked()) {
      setError(err, cap, "document is password protected");
      return 1;
    }
    *doc = new sellbox_pdf_doc{std::move(d)};
    return 0;
  });
}

__attribute__((visibility("default"))) int sellbox_pdf_page_count(sellbox_pdf_doc* doc, char* err, size_t cap) {
  // Failure is -1 and not 1, since 1 is a valid page count.
  return guarded(err, cap, -1, [&] { return doc->doc->pages(); });
}

// The output pointers are written only after every check has passed. `pixels` points into the
// raster, so the caller must finish with it before calling sellbox_pdf_free_raster.
__attribute__((visibility("default"))) int sellbox_pdf_render_page(sellbox_pdf_doc* doc, int index, double dpi,
                                                                    sellbox_pdf_raster** raster,
                                                                    const unsigned char** pixels, int* width,
                                                                    int* height, int* stride, char* err, size_t cap) {
  return guarded(err, cap, 1, [&] {
    std::unique_ptr<poppler::page> page(doc->doc->create_page(index));
    if (!page) {
      setError(err, cap, "page cannot be read");
      return 1;
    }
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    // Three bytes per pixel in RGB order, the layout sellbox_jpeg_encode reads, so pixels and
    // stride can be passed on to it unchanged.
    renderer.set_image_format(poppler::image::format_rgb24);
    auto r = std::make_unique<sellbox_pdf_raster>();
    // A PDF point is 1/72 inch, so a page 200 points wide rendered at 144 dpi comes out 400 pixels
    // wide. The image is stored in its final heap object before the pixel pointer is taken.
    r->image = renderer.render_page(page.get(), dpi, dpi);
    if (!r->image.is_valid() || r->image.width() <= 0 || r->image.height() <= 0) {
      setError(err, cap, "page rendered to an empty image");
      return 1;
    }
    *pixels = reinterpret_cast<const unsigned char*>(r->image.const_data());
    *width = r->image.width();
    *height = r->image.height();
    *stride = r->image.bytes_per_row();
    *raster = r.release();
    return 0;
  });
}

// The default-constructed rectangle has no area, which the PDF library takes as the whole page.
__attribute__((visibility("default"))) int sellbox_pdf_page_text(sellbox_pdf_doc* doc, int index, char** text,
                                                                  size_t* size, char* err, size_t cap) {
  return guarded(err, cap, 1, [&] {
    std::unique_ptr<poppler::page> page(doc->doc->create_page(index));
    if (!page) {
      setError(err, cap, "page cannot be read");
      return 1;
    }
    // Reading order, as a person reads the page: columns apart, no padding.
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    // One extra byte holds the terminator, so even a page without text yields a valid empty
    // string. malloc is used because sellbox_pdf_free_text releases the buffer with free.
    char* out = static_cast<char*>(std::malloc(utf8.size() + 1));
    if (out == nullptr) {
      setError(err, cap, "out of memory");
      return 1;
    }
    // An empty array may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!utf8.empty()) std::memcpy(out, utf8.data(), utf8.size());
    out[utf8.size()] = '\0';
    *text = out;
    *size = utf8.size();
    return 0;
  });
}

__attribute__((visibility("default"))) void sellbox_pdf_free_text(char* text) { std::free(text); }

__attribute__((visibility("default"))) void sellbox_pdf_free_raster(sellbox_pdf_raster* raster) { delete raster; }

// The bytes given to sellbox_pdf_open must stay in place until this call has returned.
__attribute__((visibility("default"))) void sellbox_pdf_close(sellbox_pdf_doc* doc) { delete doc; }

}  // extern "C"
