// The renderer module: the C interface of shim_abi.h over the PDF library's
// C++ page renderer and the system's JPEG encoder. Built as a shared library
// of its own, linked against the shared C++ runtime the PDF library needs.
#include "pdfrender/shim_abi.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <jpeglib.h>
// The form library's headers ask which of its old pointer forms a caller still
// uses: none.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFFormFieldObjectHelper.hh>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

// The JPEG library reports a failure by calling error_exit, which would end
// the process: it jumps back to the encoder with the library's message.
struct JPEGFailure {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpegFail(j_common_ptr cinfo) {
  auto* failure = reinterpret_cast<JPEGFailure*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, failure->message);
  std::longjmp(failure->jump, 1);
}

// The field's qualified name: the partial names of it and its ancestors,
// each trimmed as readers show them, joined by dots.
std::string qualifiedFieldName(QPDFFormFieldObjectHelper field) {
  auto trim = [](std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  };
  std::string out;
  std::set<QPDFObjGen> seen;
  for (QPDFFormFieldObjectHelper f = field; !f.isNull(); f = f.getParent()) {
    // A cycle of parents ends the walk.
    if (!seen.insert(f.getObjectHandle().getObjGen()).second) break;
    if (!f.getObjectHandle().hasKey("/T")) continue;
    const std::string part = trim(f.getPartialName());
    out = out.empty() ? part : part + "." + out;
  }
  return out;
}

struct FormFailure {
  int kind;
  std::string text;
};

// The appearance states a widget can show: the names of its normal
// appearances.
std::vector<std::string> widgetStates(QPDFObjectHandle widget) {
  std::vector<std::string> out;
  QPDFObjectHandle ap = widget.getKey("/AP");
  if (!ap.isDictionary()) return out;
  QPDFObjectHandle n = ap.getKey("/N");
  if (!n.isDictionary()) return out;
  for (const std::string& k : n.getKeys()) out.push_back(k.substr(1));
  return out;
}

// One record of the update: "<key> <length>\n<bytes>\n".
void appendRecord(std::string& out, const std::string& key, const std::string& bytes) {
  out += key + " " + std::to_string(bytes.size()) + "\n" + bytes + "\n";
}

// An object as the update writes it again: streams with their data decoded
// where it can be, so that filters set on the data apply, and its length
// given directly.
std::string objectBody(QPDFObjectHandle obj) {
  if (!obj.isStream()) return obj.unparseResolved();
  QPDFObjectHandle dict = obj.getDict().shallowCopy();
  std::string data;
  try {
    auto buf = obj.getStreamData(qpdf_dl_generalized);
    data.assign(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
    dict.removeKey("/Filter");
    dict.removeKey("/DecodeParms");
  } catch (const std::exception&) {
    auto buf = obj.getRawStreamData();
    data.assign(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
  }
  dict.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(data.size())));
  return dict.unparseResolved() + "\nstream\n" + data + "\nendstream";
}

std::string setFormField(const char* data, size_t size, const std::string& name, const std::string& value) {
  QPDF q;
  q.setSuppressWarnings(true);
  try {
    q.processMemoryFile("pdf", data, size);
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) throw FormFailure{SELLBOX_FORM_ENCRYPTED, e.what()};
    throw FormFailure{SELLBOX_FORM_DAMAGED, e.getMessageDetail()};
  }
  // An update would have to be encrypted with the file's key.
  if (q.isEncrypted()) throw FormFailure{SELLBOX_FORM_ENCRYPTED, "encrypted"};
  // A file the reader had to repair has no cross-reference an update could
  // chain onto.
  if (q.anyWarnings()) throw FormFailure{SELLBOX_FORM_DAMAGED, q.getWarnings().front().getMessageDetail()};
  const size_t before = q.getObjectCount();
  QPDFAcroFormDocumentHelper form(q);
  std::vector<QPDFFormFieldObjectHelper> exact, partial;
  for (QPDFFormFieldObjectHelper& f : form.getFormFields()) {
    const std::string qualified = qualifiedFieldName(f);
    if (qualified == name) {
      exact.push_back(f);
    } else if (qualified.size() > name.size() && qualified.ends_with(name) &&
               qualified[qualified.size() - name.size() - 1] == '.') {
      partial.push_back(f);
    }
  }
  // Terminal fields of one qualified name are one field to every reader.
  std::vector<QPDFFormFieldObjectHelper>& chosen = exact.empty() ? partial : exact;
  std::set<std::string> names;
  for (auto& f : chosen) names.insert(qualifiedFieldName(f));
  if (names.empty()) throw FormFailure{SELLBOX_FORM_NOT_FOUND, ""};
  if (names.size() > 1) {
    std::string list;
    for (const std::string& n : names) list += n + "\n";
    throw FormFailure{SELLBOX_FORM_AMBIGUOUS, list};
  }
  std::map<QPDFObjGen, QPDFObjectHandle> touched;
  auto touch = [&](QPDFObjectHandle h) {
    if (h.isIndirect()) touched.emplace(h.getObjGen(), h);
  };
  // The library takes the unnamed kids of a radio group for fields of their
  // own; the value lives on the nearest named one, with all their widgets.
  std::map<QPDFObjGen, std::pair<QPDFFormFieldObjectHelper, std::vector<QPDFAnnotationObjectHelper>>> holders;
  for (QPDFFormFieldObjectHelper& f : chosen) {
    QPDFFormFieldObjectHelper h = f;
    for (int depth = 0; depth < 64 && !h.getObjectHandle().hasKey("/T") && !h.getParent().isNull(); ++depth) {
      h = h.getParent();
    }
    auto& slot = holders.try_emplace(h.getObjectHandle().getObjGen(), h, std::vector<QPDFAnnotationObjectHelper>())
                     .first->second;
    for (auto& w : form.getAnnotationsForField(f)) slot.second.push_back(w);
  }
  for (auto& [og, held] : holders) {
    auto& [f, widgets] = held;
    QPDFObjectHandle oh = f.getObjectHandle();
    if (!oh.isIndirect()) throw FormFailure{1, "the field is not an indirect object"};
    const std::string type = f.getFieldType();
    if (type == "/Sig") throw FormFailure{SELLBOX_FORM_BAD_VALUE, "a signature field takes no value"};
    if (type == "/Btn" && f.isPushbutton()) throw FormFailure{SELLBOX_FORM_BAD_VALUE, "a push button holds no value"};
    touch(oh);
    if (type == "/Btn") {
      std::set<std::string> states{"Off"};
      for (auto& w : widgets) {
        for (const std::string& s : widgetStates(w.getObjectHandle())) states.insert(s);
      }
      const std::string state = value.starts_with("/") ? value.substr(1) : value;
      if (!states.contains(state)) {
        std::string list;
        for (const std::string& s : states) list += s + "\n";
        throw FormFailure{SELLBOX_FORM_BAD_VALUE, list};
      }
      oh.replaceKey("/V", QPDFObjectHandle::newName("/" + state));
      for (auto& w : widgets) {
        QPDFObjectHandle wh = w.getObjectHandle();
        const std::vector<std::string> own = widgetStates(wh);
        const bool shows = std::find(own.begin(), own.end(), state) != own.end();
        wh.replaceKey("/AS", QPDFObjectHandle::newName(shows ? "/" + state : std::string("/Off")));
        touch(wh);
      }
      continue;
    }
    f.setV(value, false);
    if (f.getDefaultAppearance().empty()) {
      // Without a default appearance there is no font to draw the value
      // with: viewers are asked to draw it themselves.
      QPDFObjectHandle root = q.getRoot();
      QPDFObjectHandle acro = root.getKey("/AcroForm");
      if (acro.isDictionary()) {
        acro.replaceKey("/NeedAppearances", QPDFObjectHandle::newBool(true));
        touch(acro.isIndirect() ? acro : root);
      }
      continue;
    }
    for (auto& w : widgets) {
      f.generateAppearance(w);
      QPDFObjectHandle wh = w.getObjectHandle();
      touch(wh);
      QPDFObjectHandle ap = wh.getKey("/AP");
      touch(ap);
      if (ap.isDictionary()) touch(ap.getKey("/N"));
    }
  }
  // Objects the appearances added take the next free numbers.
  for (size_t id = before + 1; id <= q.getObjectCount(); ++id) touch(q.getObjectByID(static_cast<int>(id), 0));
  std::string out;
  appendRecord(out, "field", *names.begin());
  QPDFObjectHandle trailer = q.getTrailer();
  appendRecord(out, "size", trailer.getKey("/Size").unparse());
  appendRecord(out, "root", trailer.getKey("/Root").unparse());
  if (trailer.hasKey("/Info")) appendRecord(out, "info", trailer.getKey("/Info").unparse());
  if (trailer.hasKey("/ID")) appendRecord(out, "id", trailer.getKey("/ID").unparse());
  for (auto& [og, h] : touched) {
    if (h.isNull()) continue;
    appendRecord(out, "obj " + std::to_string(og.getObj()) + " " + std::to_string(og.getGen()), objectBody(h));
  }
  return out;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int sellbox_pdf_form_set(const char* data, size_t size, const char* name,
                                                                 const char* value, char** update,
                                                                 size_t* update_size, char* err, size_t cap) {
  return guarded(err, cap, 1, [&] {
    std::string out;
    try {
      out = setFormField(data, size, name, value);
    } catch (const FormFailure& f) {
      setError(err, cap, f.text.c_str());
      return f.kind;
    }
    char* buf = static_cast<char*>(std::malloc(out.size() + 1));
    if (buf == nullptr) {
      setError(err, cap, "out of memory");
      return 1;
    }
    std::memcpy(buf, out.data(), out.size());
    buf[out.size()] = '\0';
    *update = buf;
    *update_size = out.size();
    return 0;
  });
}

// The PDF library already maps the system's JPEG library, whose encoder is
// several times faster than a portable one: pages are encoded here.
__attribute__((visibility("default"))) int sellbox_jpeg_encode(const unsigned char* rgb, int width, int height,
                                                                int stride, int quality, unsigned char** out,
                                                                unsigned long* size, char* err, size_t cap) {
  jpeg_compress_struct cinfo;
  JPEGFailure failure;
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  cinfo.err = jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = jpegFail;
  failure.message[0] = '\0';
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    setError(err, cap, failure.message[0] != '\0' ? failure.message : "JPEG encoder failed");
    return 1;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &length);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<size_t>(cinfo.next_scanline) * static_cast<size_t>(stride));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  *out = buffer;
  *size = length;
  return 0;
}

__attribute__((visibility("default"))) void sellbox_jpeg_free(unsigned char* data) { std::free(data); }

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
    char* out = static_cast<char*>(std::malloc(utf8.size() + 1));
    if (out == nullptr) {
      setError(err, cap, "out of memory");
      return 1;
    }
    if (!utf8.empty()) std::memcpy(out, utf8.data(), utf8.size());
    out[utf8.size()] = '\0';
    *text = out;
    *size = utf8.size();
    return 0;
  });
}

__attribute__((visibility("default"))) void sellbox_pdf_free_text(char* text) { std::free(text); }

__attribute__((visibility("default"))) void sellbox_pdf_free_raster(sellbox_pdf_raster* raster) { delete raster; }

__attribute__((visibility("default"))) void sellbox_pdf_close(sellbox_pdf_doc* doc) { delete doc; }

}  // extern "C"
