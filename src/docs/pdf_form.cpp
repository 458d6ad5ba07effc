#include "docs/pdf_form.hpp"

#include <qpdf/qpdf-c.h>

#include <mutex>
#include <set>

#include "docs/docs.hpp"
#include "dynlib/dynlib.hpp"
#include "pdfrender/pdfrender.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs {
namespace {

#define SELLBOX_QPDF_FUNCTIONS(X) \
  X(qpdf_init)                    \
  X(qpdf_cleanup)                 \
  X(qpdf_silence_errors)          \
  X(qpdf_set_suppress_warnings)   \
  X(qpdf_read_memory)             \
  X(qpdf_has_error)               \
  X(qpdf_get_error)               \
  X(qpdf_get_error_full_text)     \
  X(qpdf_get_error_message_detail) \
  X(qpdf_get_error_code)          \
  X(qpdf_get_root)                \
  X(qpdf_oh_is_null)              \
  X(qpdf_oh_is_string)            \
  X(qpdf_oh_is_name)              \
  X(qpdf_oh_get_name)             \
  X(qpdf_oh_is_array)             \
  X(qpdf_oh_is_dictionary)        \
  X(qpdf_oh_has_key)              \
  X(qpdf_oh_get_key)              \
  X(qpdf_oh_get_utf8_value)       \
  X(qpdf_oh_get_array_n_items)    \
  X(qpdf_oh_get_array_item)       \
  X(qpdf_oh_get_object_id)        \
  X(qpdf_oh_get_generation)

struct QPDFLib {
#define SELLBOX_QPDF_MEMBER(name) decltype(&::name) name = nullptr;
  SELLBOX_QPDF_FUNCTIONS(SELLBOX_QPDF_MEMBER)
#undef SELLBOX_QPDF_MEMBER
  std::string error;
};

const QPDFLib& qpdfLib() {
  static QPDFLib lib;
  static std::once_flag once;
  std::call_once(once, [] {
#define SELLBOX_QPDF_BIND(name) ::sellbox::dynlib::Bind(#name, lib.name),
    const ::sellbox::dynlib::Symbol symbols[] = {SELLBOX_QPDF_FUNCTIONS(SELLBOX_QPDF_BIND)};
#undef SELLBOX_QPDF_BIND
    lib.error = ::sellbox::dynlib::Load({"libqpdf.so.29", "libqpdf.so"}, symbols);
  });
  return lib;
}

// One reading of a file; the library's handles die with it.
class Reader {
 public:
  explicit Reader(const QPDFLib& lib) : lib_(lib), q_(lib.qpdf_init()) {
    lib_.qpdf_silence_errors(q_);
    lib_.qpdf_set_suppress_warnings(q_, QPDF_TRUE);
  }
  ~Reader() { lib_.qpdf_cleanup(&q_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  qpdf_data get() const { return q_; }
  // The library's last error as text, empty when there is none.
  std::string error() const {
    if (!lib_.qpdf_has_error(q_)) return {};
    return lib_.qpdf_get_error_full_text(q_, lib_.qpdf_get_error(q_));
  }

 private:
  const QPDFLib& lib_;
  qpdf_data q_;
};

// How the library names the document in its messages: the file given.
std::string pdfDescription(std::string_view file) { return file.empty() ? std::string("pdf") : std::string(file); }

// Reads `pdf` into the reader; an error when it does not open. An encrypted
// file the library cannot open without a password is refused as encrypted.
std::expected<void, std::string> readPDF(const QPDFLib& lib, const Reader& r, std::string_view pdf,
                                         std::string_view file) {
  qpdf_data q = r.get();
  const std::string description = pdfDescription(file);
  const QPDF_ERROR_CODE read = lib.qpdf_read_memory(q, description.c_str(), pdf.data(), pdf.size(), nullptr);
  if ((read & QPDF_ERRORS) == 0) return {};
  if (!lib.qpdf_has_error(q)) return std::unexpected("read pdf: " + description);
  // Taking the error clears it: its code and text are read from the one handle.
  const qpdf_error e = lib.qpdf_get_error(q);
  if (lib.qpdf_get_error_code(q, e) == qpdf_e_password) return std::unexpected(pdfEncryptedRefusal(file));
  return std::unexpected("read pdf: " + std::string(lib.qpdf_get_error_message_detail(q, e)));
}

}  // namespace

std::string pdfEncryptedRefusal(std::string_view file) {
  std::string out(kPDFEncryptedRefusal);
  if (!file.empty()) out += ": " + std::string(file);
  return out;
}

std::expected<void, errors::Error> pdfFormEditsReady() { return pdfrender::FormModuleReady(); }

std::optional<PDFOpenFault> pdfOpenFault(std::string_view pdf) {
  // Readers look for the end-of-file marker this far from the end; a file
  // without one was cut short, whatever a repair can make of its remains.
  constexpr std::size_t kTailWindow = 1024;
  const std::string_view tail = pdf.substr(pdf.size() > kTailWindow ? pdf.size() - kTailWindow : 0);
  if (tail.find("%%EOF") == std::string_view::npos || tail.find("startxref") == std::string_view::npos) {
    return PDFOpenFault{"pdf_damaged", "PDF file is truncated: it has no cross-reference trailer at its end."};
  }
  const QPDFLib& lib = qpdfLib();
  if (!lib.error.empty()) return std::nullopt;
  Reader r(lib);
  if (auto read = readPDF(lib, r, pdf, {}); !read) {
    if (read.error().starts_with(kPDFEncryptedRefusal)) {
      return PDFOpenFault{"pdf_encrypted", "PDF file is encrypted with a user password; it cannot be read without it."};
    }
    return PDFOpenFault{"pdf_damaged", "PDF file does not open: " + read.error().substr(std::string_view("read pdf: ").size())};
  }
  return std::nullopt;
}

std::optional<std::vector<PDFField>> pdfFormFields(std::string_view pdf) {
  const QPDFLib& lib = qpdfLib();
  if (!lib.error.empty()) return std::nullopt;
  Reader r(lib);
  qpdf_data q = r.get();
  if (!readPDF(lib, r, pdf, {})) return std::nullopt;
  const qpdf_oh form = lib.qpdf_oh_get_key(q, lib.qpdf_get_root(q), "/AcroForm");
  if (!lib.qpdf_oh_is_dictionary(q, form)) return std::nullopt;
  const qpdf_oh top = lib.qpdf_oh_get_key(q, form, "/Fields");
  if (!lib.qpdf_oh_is_array(q, top)) return std::nullopt;
  auto text = [&](qpdf_oh h) { return strutil::Trim(lib.qpdf_oh_get_utf8_value(q, h)); };
  std::vector<PDFField> fields;
  std::set<std::pair<int, int>> seen;
  // Depth first; a field whose kids carry no names of their own (widgets)
  // is a terminal field. A cycle or an absurd depth ends a branch.
  auto walk = [&](auto&& self, qpdf_oh kids, const std::string& type, const std::string& value,
                  const std::string& prefix, int depth) -> void {
    if (depth > 64 || !lib.qpdf_oh_is_array(q, kids)) return;
    const int n = lib.qpdf_oh_get_array_n_items(q, kids);
    for (int i = 0; i < n; ++i) {
      const qpdf_oh field = lib.qpdf_oh_get_array_item(q, kids, i);
      if (!lib.qpdf_oh_is_dictionary(q, field)) continue;
      const int id = lib.qpdf_oh_get_object_id(q, field);
      if (id != 0 && !seen.insert({id, lib.qpdf_oh_get_generation(q, field)}).second) continue;
      std::string ownType = type, ownValue = value;
      const qpdf_oh ft = lib.qpdf_oh_get_key(q, field, "/FT");
      if (lib.qpdf_oh_is_name(q, ft)) ownType = std::string(lib.qpdf_oh_get_name(q, ft)).substr(1);
      const qpdf_oh v = lib.qpdf_oh_get_key(q, field, "/V");
      if (lib.qpdf_oh_is_string(q, v)) ownValue = text(v);
      // A button's value is the name of its state.
      if (lib.qpdf_oh_is_name(q, v)) ownValue = std::string(lib.qpdf_oh_get_name(q, v)).substr(1);
      const qpdf_oh sub = lib.qpdf_oh_get_key(q, field, "/Kids");
      bool namedKids = false;
      if (lib.qpdf_oh_is_array(q, sub)) {
        const int k = lib.qpdf_oh_get_array_n_items(q, sub);
        for (int j = 0; j < k && !namedKids; ++j) {
          namedKids = lib.qpdf_oh_has_key(q, lib.qpdf_oh_get_array_item(q, sub, j), "/T");
        }
      }
      const qpdf_oh t = lib.qpdf_oh_get_key(q, field, "/T");
      std::string qualified = prefix;
      if (lib.qpdf_oh_is_string(q, t)) qualified = prefix.empty() ? text(t) : prefix + "." + text(t);
      if (!namedKids && lib.qpdf_oh_is_string(q, t)) {
        fields.push_back({text(t), ownType, ownValue, qualified});
      } else {
        self(self, sub, ownType, ownValue, qualified, depth + 1);
      }
    }
  };
  walk(walk, top, "", "", "", 0);
  if (!r.error().empty()) return std::nullopt;
  return fields;
}

}  // namespace sellbox::docs
