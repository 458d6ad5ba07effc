// The renderer module: the C interface of shim_abi.h over the PDF library's
// C++ page renderer. Built as a shared library of its own, linked against the
// shared C++ runtime the PDF library needs.
#include "pdfrender/shim_abi.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

struct sellbox_pdf_doc {
  std::unique_ptr<poppler::document> doc;
};

struct sellbox_pdf_raster {
  poppler::image image;
};

namespace {

void setError(char* err, size_t cap, const char* text) {
  if (err == nullptr || cap == 0) return;
  std::snprintf(err, cap, "%s", text);
}

// The library's diagnostics would otherwise go to standard error, between
// the program's own lines; the caller reports what fails.
void quiet(const std::string&, void*) {}

struct Quieter {
  Quieter() { poppler::set_debug_error_function(quiet, nullptr); }
} const quieter;

// Runs `body`; an exception becomes `failure` with its message in `err`.
template <class F>
int guarded(char* err, size_t cap, int failure, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    setError(err, cap, e.what());
  } catch (...) {
    setError(err, cap, "unexpected failure");
  }
  return failure;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int sellbox_pdf_open(const char* data, size_t size, sellbox_pdf_doc** doc,
                                                             char* err, size_t cap) {
  return guarded(err, cap, 1, [&] {
    if (size > static_cast<size_t>(INT32_MAX)) {
      setError(err, cap, "file too large");
      return 1;
    }
    std::unique_ptr<poppler::document> d(poppler::document::load_from_raw_data(data, static_cast<int>(size)));
    if (!d) {
      setError(err, cap, "not a readable PDF document");
      return 1;
    }
    if (d->is_locked()) {
      setError(err, cap, "document is password protected");
      return 1;
    }
    *doc = new sellbox_pdf_doc{std::move(d)};
    return 0;
  });
}

__attribute__((visibility("default"))) int sellbox_pdf_page_count(sellbox_pdf_doc* doc, char* err, size_t cap) {
  return guarded(err, cap, -1, [&] { return doc->doc->pages(); });
}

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
    renderer.set_image_format(poppler::image::format_rgb24);
    auto r = std::make_unique<sellbox_pdf_raster>();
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

__attribute__((visibility("default"))) void sellbox_pdf_free_raster(sellbox_pdf_raster* raster) { delete raster; }

__attribute__((visibility("default"))) void sellbox_pdf_close(sellbox_pdf_doc* doc) { delete doc; }

}  // extern "C"
