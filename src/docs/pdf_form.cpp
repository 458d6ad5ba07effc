#include "docs/pdf_form.hpp"

#include <qpdf/qpdf-c.h>

#include <mutex>
#include <set>

#include "docs/docs.hpp"
#include "dynlib/dynlib.hpp"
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
  X(qpdf_get_error_code)          \
  X(qpdf_more_warnings)           \
  X(qpdf_next_warning)            \
  X(qpdf_is_encrypted)            \
  X(qpdf_get_trailer)             \
  X(qpdf_get_root)                \
  X(qpdf_oh_is_null)              \
  X(qpdf_oh_is_string)            \
  X(qpdf_oh_is_name)              \
  X(qpdf_oh_get_name)             \
  X(qpdf_oh_is_array)             \
  X(qpdf_oh_is_dictionary)        \
  X(qpdf_oh_is_integer)           \
  X(qpdf_oh_has_key)              \
  X(qpdf_oh_get_key)              \
  X(qpdf_oh_get_int_value)        \
  X(qpdf_oh_get_utf8_value)       \
  X(qpdf_oh_get_array_n_items)    \
  X(qpdf_oh_get_array_item)       \
  X(qpdf_oh_new_unicode_string)   \
  X(qpdf_oh_replace_key)          \
  X(qpdf_oh_get_object_id)        \
  X(qpdf_oh_get_generation)       \
  X(qpdf_oh_unparse)              \
  X(qpdf_oh_unparse_resolved)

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
  return std::unexpected("read pdf: " + std::string(lib.qpdf_get_error_full_text(q, e)));
}

}  // namespace

bool pdfFormLibraryAvailable() { return qpdfLib().error.empty(); }

std::string pdfEncryptedRefusal(std::string_view file) {
  std::string out(kPDFEncryptedRefusal);
  if (!file.empty()) out += ": " + std::string(file);
  return out;
}

std::expected<std::optional<PDFFieldObject>, std::string> pdfFormFieldWithValue(std::string_view pdf,
                                                                                const std::string& name,
                                                                                const std::string& value,
                                                                                std::string_view file) {
  const QPDFLib& lib = qpdfLib();
  if (!lib.error.empty()) {
    return std::unexpected("set_pdf_field needs libqpdf for this PDF (Debian package libqpdf29): " + lib.error);
  }
  Reader r(lib);
  qpdf_data q = r.get();
  if (auto read = readPDF(lib, r, pdf, file); !read) return std::unexpected(read.error());
  // An encrypted file's update would have to be encrypted with its key.
  if (lib.qpdf_is_encrypted(q)) return std::unexpected(pdfEncryptedRefusal(file));
  // A file the reader had to repair has no cross-reference an update could
  // chain onto.
  if (lib.qpdf_more_warnings(q)) {
    return std::unexpected("set_pdf_field cannot update a damaged PDF: " +
                           std::string(lib.qpdf_get_error_full_text(q, lib.qpdf_next_warning(q))));
  }
  const qpdf_oh root = lib.qpdf_get_root(q);
  const qpdf_oh form = lib.qpdf_oh_get_key(q, root, "/AcroForm");
  if (!lib.qpdf_oh_is_dictionary(q, form)) return std::optional<PDFFieldObject>();
  // Depth first through the field tree; a cycle or an absurd depth ends a branch.
  std::set<std::pair<int, int>> seen;
  std::optional<qpdf_oh> found;
  auto walk = [&](auto&& self, qpdf_oh kids, int depth) -> void {
    if (found || depth > 64 || !lib.qpdf_oh_is_array(q, kids)) return;
    const int n = lib.qpdf_oh_get_array_n_items(q, kids);
    for (int i = 0; i < n && !found; ++i) {
      const qpdf_oh field = lib.qpdf_oh_get_array_item(q, kids, i);
      if (!lib.qpdf_oh_is_dictionary(q, field)) continue;
      const int id = lib.qpdf_oh_get_object_id(q, field);
      if (id != 0 && !seen.insert({id, lib.qpdf_oh_get_generation(q, field)}).second) continue;
      const qpdf_oh t = lib.qpdf_oh_get_key(q, field, "/T");
      if (lib.qpdf_oh_is_string(q, t) && strutil::Trim(lib.qpdf_oh_get_utf8_value(q, t)) == name) {
        found = field;
        return;
      }
      self(self, lib.qpdf_oh_get_key(q, field, "/Kids"), depth + 1);
    }
  };
  walk(walk, lib.qpdf_oh_get_key(q, form, "/Fields"), 0);
  if (!found) return std::optional<PDFFieldObject>();
  PDFFieldObject out;
  out.Number = lib.qpdf_oh_get_object_id(q, *found);
  out.Generation = lib.qpdf_oh_get_generation(q, *found);
  if (out.Number == 0) return std::unexpected("pdf field " + name + " is not inside an indirect object");
  lib.qpdf_oh_replace_key(q, *found, "/V", lib.qpdf_oh_new_unicode_string(q, value.c_str()));
  out.Body = lib.qpdf_oh_unparse_resolved(q, *found);
  const qpdf_oh trailer = lib.qpdf_get_trailer(q);
  const qpdf_oh size = lib.qpdf_oh_get_key(q, trailer, "/Size");
  out.Size = lib.qpdf_oh_is_integer(q, size) ? lib.qpdf_oh_get_int_value(q, size) : 0;
  out.Root = lib.qpdf_oh_unparse(q, lib.qpdf_oh_get_key(q, trailer, "/Root"));
  for (auto [key, slot] : {std::pair{"/Info", &out.Info}, std::pair{"/ID", &out.ID}}) {
    if (lib.qpdf_oh_has_key(q, trailer, key)) *slot = lib.qpdf_oh_unparse(q, lib.qpdf_oh_get_key(q, trailer, key));
  }
  if (const std::string e = r.error(); !e.empty()) return std::unexpected("read pdf: " + e);
  return out;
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
  auto walk = [&](auto&& self, qpdf_oh kids, const std::string& type, const std::string& value, int depth) -> void {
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
      const qpdf_oh sub = lib.qpdf_oh_get_key(q, field, "/Kids");
      bool namedKids = false;
      if (lib.qpdf_oh_is_array(q, sub)) {
        const int k = lib.qpdf_oh_get_array_n_items(q, sub);
        for (int j = 0; j < k && !namedKids; ++j) {
          namedKids = lib.qpdf_oh_has_key(q, lib.qpdf_oh_get_array_item(q, sub, j), "/T");
        }
      }
      const qpdf_oh t = lib.qpdf_oh_get_key(q, field, "/T");
      if (!namedKids && lib.qpdf_oh_is_string(q, t)) {
        fields.push_back({text(t), ownType, ownValue});
      } else {
        self(self, sub, ownType, ownValue, depth + 1);
      }
    }
  };
  walk(walk, top, "", "", 0);
  if (!r.error().empty()) return std::nullopt;
  return fields;
}

}  // namespace sellbox::docs
