// The renderer and form modules travel inside the program as bytes; on the
// first call each is put in an anonymous in-memory file and loaded from
// there, so neither start-up nor any other command maps the PDF libraries or
// their C++ runtime.
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <charconv>
#include <mutex>
#include <optional>
#include <span>

#include "dynlib/dynlib.hpp"
#include "pathutils/pathutils.hpp"
#include "pdfrender/pdfrender.hpp"
#include "pdfrender/form_abi.h"
#include "pdfrender/shim_abi.h"

namespace sellbox::pdfrender {
namespace module_internal {
// The lengths are separate symbols because the modules are binary and can hold zero bytes, so no
// terminator could mark their end. They stand in a named namespace since names in an anonymous one
// have internal linkage and could not be defined elsewhere.
extern const char kRendererModule[];
extern const std::size_t kRendererModuleSize;
extern const char kFormModule[];
extern const std::size_t kFormModuleSize;
}  // namespace module_internal

namespace {

// One list drives both the members of ShimLib and the symbol table in loadShim, so a function
// added here gets its typed pointer and its lookup together. Each entry must be spelled exactly as
// the module exports it, as the macro turns it into the name looked up.
#define SELLBOX_PDF_FUNCTIONS(X) \
  X(sellbox_pdf_open)            \
  X(sellbox_pdf_page_count)      \
  X(sellbox_pdf_render_page)     \
  X(sellbox_pdf_free_raster)     \
  X(sellbox_pdf_page_text)       \
  X(sellbox_pdf_free_text)       \
  X(sellbox_pdf_close)           \
  X(sellbox_jpeg_encode)         \
  X(sellbox_jpeg_free)

struct ShimLib {
// The pointer's type is taken from the ABI header's declaration, so a changed signature there
// reaches every call through the table at compile time. The leading `::` picks the global
// function, since the member being declared carries the same name.
#define SELLBOX_PDF_MEMBER(name) decltype(&::name) name = nullptr;
  SELLBOX_PDF_FUNCTIONS(SELLBOX_PDF_MEMBER)
#undef SELLBOX_PDF_MEMBER
};

// Size of the message buffers handed to the renderer module. The callers below zero-fill them, so
// a failure for which the module writes nothing reads as an empty message and not as stray stack
// bytes.
constexpr std::size_t kErrCap = 512;

#define SELLBOX_FORM_FUNCTIONS(X) \
  X(sellbox_form_open)            \
  X(sellbox_form_set)             \
  X(sellbox_form_xfa)             \
  X(sellbox_form_set_xfa)         \
  X(sellbox_form_drop_xfa)        \
  X(sellbox_form_update)          \
  X(sellbox_form_close)           \
  X(sellbox_form_free)

// The same scheme for the form module; the two tables are loaded apart, so page rendering works
// where only the form module's library is missing, and the other way round.
struct FormLib {
#define SELLBOX_PDF_MEMBER(name) decltype(&::name) name = nullptr;
  SELLBOX_FORM_FUNCTIONS(SELLBOX_PDF_MEMBER)
#undef SELLBOX_PDF_MEMBER
};

// Loads a module carried as bytes from an anonymous in-memory file: why the
// loader could not bind it (empty when it could), or an error of the file.
std::expected<std::string, errors::Error> loadEmbedded(const char* name, std::string_view bytes,
                                                       std::span<const dynlib::Symbol> symbols) {
  // The descriptor of a loaded module is kept open for the process, so without MFD_CLOEXEC every
  // program started by exec would inherit it.
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno("memfd_create", name, errno));
  if (!pathutils::WriteAll(fd, bytes)) {
    // Saved first, because close may overwrite errno and the report would then name the wrong
    // cause.
    int err = errno;
    ::close(fd);
    return std::unexpected(errors::FromErrno("write", name, err));
  }
  // The loader wants a path and an in-memory file has none in any directory; the proc entry of the
  // descriptor serves as one, descriptor 7 giving "/proc/self/fd/7".
  const std::string path = fmt::format("/proc/self/fd/{}", fd);
  std::string why = dynlib::Load(path.c_str(), symbols);
  // The loader knows a module by its path: the descriptor stays open for the
  // process, so that the other module is never loaded through the same
  // number and taken for this one.
  if (!why.empty()) ::close(fd);
  return why;
}

// Tells two failures apart: an error of the in-memory file is passed on as it is, while a reason
// from the loader becomes an error naming the feature, the package and the library it needs.
std::expected<ShimLib, errors::Error> loadShim() {
  ShimLib lib;
#define SELLBOX_PDF_BIND(name) ::sellbox::dynlib::Bind(#name, lib.name),
  // The table refers to the members of the local `lib`, which the load fills in. `lib` must
  // therefore stay in place until loadEmbedded returns; after that it is a plain set of function
  // pointers and can be copied freely.
  const ::sellbox::dynlib::Symbol symbols[] = {SELLBOX_PDF_FUNCTIONS(SELLBOX_PDF_BIND)};
#undef SELLBOX_PDF_BIND
  auto why = loadEmbedded("sellbox-pdfrender",
                          std::string_view(module_internal::kRendererModule, module_internal::kRendererModuleSize),
                          symbols);
  if (!why) return std::unexpected(why.error());
  // The outer result being present only means the file was written; a non-empty string inside it
  // is still a failure to bind, and the pointers must not be used then.
  if (!why->empty()) {
    return std::unexpected(
        dynlib::Unavailable("PDF page rendering", *why, "libpoppler-cpp0v5", "libpoppler-cpp.so.0"));
  }
  return lib;
}

// Same steps and same two kinds of failure as loadShim, for the module that edits forms.
std::expected<FormLib, errors::Error> loadForms() {
  FormLib lib;
#define SELLBOX_PDF_BIND(name) ::sellbox::dynlib::Bind(#name, lib.name),
  const ::sellbox::dynlib::Symbol symbols[] = {SELLBOX_FORM_FUNCTIONS(SELLBOX_PDF_BIND)};
#undef SELLBOX_PDF_BIND
  auto why = loadEmbedded(
      "sellbox-pdfform", std::string_view(module_internal::kFormModule, module_internal::kFormModuleSize), symbols);
  if (!why) return std::unexpected(why.error());
  if (!why->empty()) return std::unexpected(dynlib::Unavailable("PDF form edits", *why, "libqpdf29", "libqpdf.so.29"));
  return lib;
}

// Owns one document handle of the renderer module and turns its return codes and buffers into
// results. It refers to the function table inside the ShimInstance that opened it, so it must be
// destroyed before that instance. Copying is ruled out because two owners would close the same
// handle.
class ShimDocument final : public Document {
 public:
  ShimDocument(const ShimLib& lib, sellbox_pdf_doc* doc) : lib_(lib), doc_(doc) {}
  ~ShimDocument() override { lib_.sellbox_pdf_close(doc_); }
  ShimDocument(const ShimDocument&) = delete;
  ShimDocument& operator=(const ShimDocument&) = delete;

  std::expected<int, errors::Error> PageCount() override {
    char err[kErrCap] = {};
    int n = lib_.sellbox_pdf_page_count(doc_, err, sizeof err);
    // Only a negative number is a failure; 0 is a valid count and reaches the caller as such.
    if (n < 0) return std::unexpected(errors::New(err));
    return n;
  }

  std::expected<Raster, errors::Error> RenderPage(int index, int dpi) override {
    char err[kErrCap] = {};
    sellbox_pdf_raster* handle = nullptr;
    Raster r;
    // The module writes the pixel pointer and the dimensions straight into `r`, while `handle`
    // stands for the memory behind them and is what has to be released later.
    if (lib_.sellbox_pdf_render_page(doc_, index, static_cast<double>(dpi), &handle, &r.pixels, &r.width, &r.height,
                                     &r.stride, err, sizeof err) != 0) {
      return std::unexpected(errors::New(err));
    }
    // The function pointer is copied into the deleter, so releasing a raster touches neither this
    // object nor its table. The pixels are given back when the last copy of `owner` goes.
    auto release = lib_.sellbox_pdf_free_raster;
    r.owner = std::shared_ptr<void>(handle, [release](void* p) { release(static_cast<sellbox_pdf_raster*>(p)); });
    return r;
  }

  std::expected<std::string, errors::Error> PageText(int index) override {
    char err[kErrCap] = {};
    char* text = nullptr;
    std::size_t size = 0;
    if (lib_.sellbox_pdf_page_text(doc_, index, &text, &size, err, sizeof err) != 0) {
      return std::unexpected(errors::New(err));
    }
    // Copied by length, so the text needs no terminator, and then returned to the module, which
    // must free what it allocated.
    std::string out(text, size);
    lib_.sellbox_pdf_free_text(text);
    return out;
  }

 private:
  const ShimLib& lib_;
  sellbox_pdf_doc* doc_;
};

// Holds the function table by value. Documents opened here keep a reference to that member, so the
// instance has to outlive them and stay at one address.
class ShimInstance final : public Instance {
 public:
  explicit ShimInstance(ShimLib lib) : lib_(lib) {}

  std::expected<std::unique_ptr<Document>, errors::Error> Open(std::string_view bytes) override {
    char err[kErrCap] = {};
    sellbox_pdf_doc* doc = nullptr;
    if (lib_.sellbox_pdf_open(bytes.data(), bytes.size(), &doc, err, sizeof err) != 0) {
      return std::unexpected(errors::New(err));
    }
    return std::make_unique<ShimDocument>(lib_, doc);
  }

  std::expected<std::string, errors::Error> EncodeJPEG(const Raster& raster, int quality) override {
    // Rows wider than the pixels are accepted, as the stride is passed on to the encoder: a width
    // of 4 needs at least 12 bytes a row, and 16 is fine while 11 is refused.
    if (raster.pixels == nullptr || raster.width <= 0 || raster.height <= 0 || raster.stride < raster.width * 3) {
      return std::unexpected(errors::New("empty raster"));
    }
    char err[kErrCap] = {};
    unsigned char* data = nullptr;
    unsigned long size = 0;
    if (lib_.sellbox_jpeg_encode(raster.pixels, raster.width, raster.height, raster.stride, quality, &data, &size, err,
                                 sizeof err) != 0) {
      return std::unexpected(errors::New(err));
    }
    std::string out(reinterpret_cast<const char*>(data), size);
    lib_.sellbox_jpeg_free(data);
    return out;
  }

 private:
  ShimLib lib_;
};

// The form module, loaded once for the process.
const std::expected<FormLib, errors::Error>& formLib() {
  // Initialised by the first caller while others wait, as the language guarantees for a local
  // static. A failure is stored just like a success, so the load is not tried again, and the
  // address of the table stays valid for the FormDocument objects that point to it.
  static const std::expected<FormLib, errors::Error> lib = loadForms();
  return lib;
}

// The "<key> <length>\n<bytes>\n" records of a module's answer, in order.
std::optional<std::vector<std::pair<std::string, std::string>>> formRecords(std::string_view in) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!in.empty()) {
    // Traced on "field 4\nname\n": the line ends at 7, the last space is at 5, the length is 4,
    // the body starts at 8, and 13 bytes are consumed. An empty input gives an empty list, not a
    // failure.
    const std::size_t eol = in.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string_view head = in.substr(0, eol);
    // The last space is the separator because keys can contain spaces: "obj 12 0 345" is the key
    // "obj 12 0" with a body of 345 bytes.
    const std::size_t sp = head.rfind(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    std::size_t len = 0;
    if (std::from_chars(head.data() + sp + 1, head.data() + head.size(), len).ec != std::errc()) return std::nullopt;
    if (in.size() < eol + 1 + len + 1) return std::nullopt;
    // The body is cut by its length and never searched, so it may contain line feeds or text that
    // looks like another record. Both parts are copied, which lets the caller drop the input
    // afterwards.
    out.emplace_back(std::string(head.substr(0, sp)), std::string(in.substr(eol + 1, len)));
    in.remove_prefix(eol + 1 + len + 1);
  }
  return out;
}

// Sorts the records into the update. Unknown keys are passed over, absent ones leave the member's
// default, and objects keep the order in which the module listed them.
std::optional<FormFieldUpdate> parseFormUpdate(std::string_view in) {
  auto records = formRecords(in);
  if (!records) return std::nullopt;
  FormFieldUpdate u;
  for (auto& [key, body] : *records) {
    if (key == "size") {
      (void)std::from_chars(body.data(), body.data() + body.size(), u.Size);
    } else if (key == "root") {
      u.Root = body;
    } else if (key == "info") {
      u.Info = body;
    } else if (key == "id") {
      u.ID = body;
    } else if (key.starts_with("obj ")) {
      FormFieldUpdate::Object o;
      // For the key "obj 12 0" this leaves "12 0" with the gap at 2, giving object number 12 and
      // generation 0.
      const std::string_view ids = std::string_view(key).substr(4);
      const std::size_t gap = ids.find(' ');
      if (gap == std::string_view::npos) return std::nullopt;
      (void)std::from_chars(ids.data(), ids.data() + gap, o.Number);
      (void)std::from_chars(ids.data() + gap + 1, ids.data() + ids.size(), o.Generation);
      o.Body = std::move(body);
      u.Objects.push_back(std::move(o));
    }
  }
  return u;
}

// Codes without a case of their own become the general failure, so the module's message still
// reaches the caller under a kind it knows.
FormFault formFault(int rc) {
  switch (rc) {
    case SELLBOX_FORM_NOT_FOUND: return FormFault::NotFound;
    case SELLBOX_FORM_AMBIGUOUS: return FormFault::Ambiguous;
    case SELLBOX_FORM_BAD_VALUE: return FormFault::BadValue;
    case SELLBOX_FORM_ENCRYPTED: return FormFault::Encrypted;
    case SELLBOX_FORM_DAMAGED: return FormFault::Damaged;
    default: return FormFault::Failed;
  }
}

// Calls a module function that takes (..., err, cap) last: its failure with
// the module's message.
template <class F>
std::expected<void, FormFieldFailure> formCall(F&& call) {
  // Larger than kErrCap because the message can be a whole list of candidate fields or states, one
  // a line.
  std::string err(4096, '\0');
  const int rc = call(err.data(), err.size());
  if (rc == 0) return {};
  // Cuts the buffer at the first zero byte. The string's own terminator bounds the search even if
  // the module filled all 4096 bytes.
  err.resize(std::strlen(err.c_str()));
  return std::unexpected(FormFieldFailure{formFault(rc), err});
}

// A buffer the module gave, copied and freed.
std::string takeBuffer(const FormLib& lib, char* data, std::size_t size) {
  // A null buffer counts as an empty answer. Callers come here only after the call succeeded, and
  // must not use `data` again.
  std::string out = data == nullptr ? std::string() : std::string(data, size);
  if (data != nullptr) lib.sellbox_form_free(data);
  return out;
}

}  // namespace

std::expected<void, errors::Error> FormModuleReady() {
  // This performs the load itself if nothing has yet, so a later FormDocument::Open meets the same
  // stored outcome.
  const auto& lib = formLib();
  if (!lib) return std::unexpected(lib.error());
  return {};
}

std::expected<std::unique_ptr<FormDocument>, FormFieldFailure> FormDocument::Open(std::string_view pdf) {
  const auto& lib = formLib();
  // A module that does not load is reported in the same type as a failed edit, with the loader's
  // explanation as the detail.
  if (!lib) return std::unexpected(FormFieldFailure{FormFault::Failed, lib.error().Text()});
  sellbox_form_doc* doc = nullptr;
  auto opened = formCall([&](char* err, std::size_t cap) {
    return lib->sellbox_form_open(pdf.data(), pdf.size(), &doc, err, cap);
  });
  if (!opened) return std::unexpected(opened.error());
  // Uses `new` since the constructor is private and out of make_unique's reach. The table is
  // passed as an untyped pointer because FormLib is known only in this source; each method casts
  // it back.
  return std::unique_ptr<FormDocument>(new FormDocument(&*lib, doc));
}

FormDocument::~FormDocument() { static_cast<const FormLib*>(lib_)->sellbox_form_close(doc_); }

std::expected<FormFieldSet, FormFieldFailure> FormDocument::Set(const std::string& name, const std::string& value) {
  const FormLib& lib = *static_cast<const FormLib*>(lib_);
  char* data = nullptr;
  std::size_t size = 0;
  auto set = formCall([&](char* err, std::size_t cap) {
    return lib.sellbox_form_set(doc_, name.c_str(), value.c_str(), &data, &size, err, cap);
  });
  if (!set) return std::unexpected(set.error());
  // formRecords reads a view of the temporary string, which lives to the end of this statement;
  // that suffices because the records it returns are copies.
  auto records = formRecords(takeBuffer(lib, data, size));
  if (!records) return std::unexpected(FormFieldFailure{FormFault::Failed, "form module gave an unreadable answer"});
  FormFieldSet out;
  for (auto& [key, body] : *records) {
    if (key == "field") out.Field = std::move(body);
    // A type that comes as a PDF name loses its slash, so "/Tx" is stored as "Tx"; one without a
    // slash is kept unchanged.
    if (key == "type") out.Type = body.starts_with("/") ? body.substr(1) : body;
    if (key == "value") out.Value = std::move(body);
    if (key == "unshown") out.Unshown = std::move(body);
  }
  return out;
}

std::expected<FormXFA, FormFieldFailure> FormDocument::XFA() {
  const FormLib& lib = *static_cast<const FormLib*>(lib_);
  int kind = SELLBOX_FORM_XFA_NONE;
  char* data = nullptr;
  std::size_t size = 0;
  auto got = formCall([&](char* err, std::size_t cap) { return lib.sellbox_form_xfa(doc_, &kind, &data, &size, err, cap); });
  if (!got) return std::unexpected(got.error());
  FormXFA out;
  out.Data = takeBuffer(lib, data, size);
  // Any kind other than the two tested here is reported as None.
  out.Of = kind == SELLBOX_FORM_XFA_DATA      ? FormXFA::Kind::Data
           : kind == SELLBOX_FORM_XFA_NO_DATA ? FormXFA::Kind::NoData
                                              : FormXFA::Kind::None;
  return out;
}

std::expected<void, FormFieldFailure> FormDocument::ReplaceXFAData(std::string_view xml) {
  const FormLib& lib = *static_cast<const FormLib*>(lib_);
  // The XML travels with its length, so the view need not end in a zero byte.
  return formCall([&](char* err, std::size_t cap) { return lib.sellbox_form_set_xfa(doc_, xml.data(), xml.size(), err, cap); });
}

std::expected<void, FormFieldFailure> FormDocument::DropXFA() {
  const FormLib& lib = *static_cast<const FormLib*>(lib_);
  return formCall([&](char* err, std::size_t cap) { return lib.sellbox_form_drop_xfa(doc_, err, cap); });
}

std::expected<FormFieldUpdate, FormFieldFailure> FormDocument::Update() {
  const FormLib& lib = *static_cast<const FormLib*>(lib_);
  char* data = nullptr;
  std::size_t size = 0;
  auto made = formCall([&](char* err, std::size_t cap) { return lib.sellbox_form_update(doc_, &data, &size, err, cap); });
  if (!made) return std::unexpected(made.error());
  // One malformed record rejects the whole update, so a caller never receives part of the changed
  // objects.
  auto parsed = parseFormUpdate(takeBuffer(lib, data, size));
  if (!parsed) return std::unexpected(FormFieldFailure{FormFault::Failed, "form module gave an unreadable update"});
  return std::move(*parsed);
}

std::expected<Pool*, errors::Error> processPool() {
  static std::once_flag once;
  static std::expected<Pool*, errors::Error> pool = std::unexpected(errors::New("renderer pool not created"));
  // The lambda returning normally marks the flag as done, even after a failed load, so the stored
  // error is what later callers get. It needs no captures because `pool` is static, and its
  // initial error is replaced before anyone reads it.
  std::call_once(once, [] {
    auto lib = loadShim();
    if (!lib) {
      pool = std::unexpected(lib.error());
      return;
    }
    // Kept until the process ends: other threads may still hold it at exit.
    pool = new Pool(std::make_unique<ShimInstance>(*lib), kAcquireTimeout);
  });
  return pool;
}

}  // namespace sellbox::pdfrender
