// PDF form fields through libqpdf, loaded on first use: the fields listed and
// checked before an edit, and a form's XFA data filled with the values set.
// A file qpdf cannot open, or one that is encrypted, is named as such rather
// than edited.
#include "docs/readers/pdf_form.hpp"

#include <pugixml.hpp>
#include <qpdf/qpdf-c.h>

#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include "docs/docs.hpp"
#include "docs/package/xml.hpp"
#include "docs/readers/pdf.hpp"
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

// How the library names the document in its messages.
constexpr const char* kPDFDescription = "pdf";

// Why a file did not open: a password it holds, or anything else.
enum class PDFReadFailure { Encrypted, Damaged };
struct PDFReadFault {
  PDFReadFailure Kind = PDFReadFailure::Damaged;
  std::string Detail;  // the library's words, for a damaged file
};

// Reads `pdf` into the reader; how it failed when it does not open.
std::expected<void, PDFReadFault> readPDF(const QPDFLib& lib, const Reader& r, std::string_view pdf) {
  qpdf_data q = r.get();
  const QPDF_ERROR_CODE read = lib.qpdf_read_memory(q, kPDFDescription, pdf.data(), pdf.size(), nullptr);
  if ((read & QPDF_ERRORS) == 0) return {};
  if (!lib.qpdf_has_error(q)) return std::unexpected(PDFReadFault{PDFReadFailure::Damaged, kPDFDescription});
  // Taking the error clears it: its code and text are read from the one handle.
  const qpdf_error e = lib.qpdf_get_error(q);
  if (lib.qpdf_get_error_code(q, e) == qpdf_e_password) return std::unexpected(PDFReadFault{PDFReadFailure::Encrypted, {}});
  return std::unexpected(PDFReadFault{PDFReadFailure::Damaged, lib.qpdf_get_error_message_detail(q, e)});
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
  // A file the page reader opens has no fault to name; only one it cannot
  // open loads libqpdf, which tells a password from damage.
  if (pdfLibraryOpens(pdf)) return std::nullopt;
  const QPDFLib& lib = qpdfLib();
  if (!lib.error.empty()) return std::nullopt;
  Reader r(lib);
  if (auto read = readPDF(lib, r, pdf); !read) {
    if (read.error().Kind == PDFReadFailure::Encrypted) {
      return PDFOpenFault{"pdf_encrypted", "PDF file is encrypted with a user password; it cannot be read without it."};
    }
    return PDFOpenFault{"pdf_damaged", "PDF file does not open: " + read.error().Detail};
  }
  return std::nullopt;
}

std::optional<std::vector<PDFField>> pdfFormFields(std::string_view pdf) {
  const QPDFLib& lib = qpdfLib();
  if (!lib.error.empty()) return std::nullopt;
  Reader r(lib);
  qpdf_data q = r.get();
  if (!readPDF(lib, r, pdf)) return std::nullopt;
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

namespace {

constexpr std::string_view kXFADataNamespace = "http://www.xfa.org/schema/xfa-data/1.0/";

std::string_view nodeLocalName(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The namespace of an element's name: the nearest declaration of its prefix.
std::string_view xmlNamespaceOf(pugi::xml_node n) {
  const std::string_view name = n.name();
  const std::size_t colon = name.find(':');
  const std::string attr = colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  for (pugi::xml_node at = n; at.type() == pugi::node_element; at = at.parent()) {
    if (pugi::xml_attribute a = at.attribute(attr.c_str())) return a.value();
  }
  return {};
}

// Visits every element below `root` in document order, without recursion:
// the data may nest as deep as its writer liked.
template <class F>
void forEachXMLElement(pugi::xml_node root, F&& visit) {
  pugi::xml_node n = root.first_child();
  while (n) {
    if (n.type() == pugi::node_element) visit(n);
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n != root && !n.next_sibling()) n = n.parent();
    if (n == root) break;
    n = n.next_sibling();
  }
}

// One name of a field's qualified name: "Name[2]" is Name, index 2.
struct XFAStep {
  std::string Name;
  int Index = -1;  // -1: not given
};

// The names of a qualified field name that name data: XFA forms name their
// unnamed subforms "#subform[0]", which hold no data of their own.
std::vector<XFAStep> xfaSteps(std::string_view qualified) {
  std::vector<XFAStep> out;
  for (const std::string& part : strutil::Split(qualified, ".")) {
    XFAStep step{strutil::Trim(part)};
    if (step.Name.ends_with(']')) {
      const std::size_t open = step.Name.rfind('[');
      int index = 0;
      const char* first = step.Name.data() + open + 1;
      const char* last = step.Name.data() + step.Name.size() - 1;
      if (open != std::string::npos && std::from_chars(first, last, index).ptr == last && first != last) {
        step.Index = index;
        step.Name.resize(open);
      }
    }
    if (!step.Name.empty() && !step.Name.starts_with('#')) out.push_back(std::move(step));
  }
  return out;
}

// The element's place among its siblings of the same name.
int xfaSiblingIndex(pugi::xml_node n) {
  int index = 0;
  for (pugi::xml_node s = n.previous_sibling(n.name()); s; s = s.previous_sibling(n.name())) ++index;
  return index;
}

bool xfaStepNames(const XFAStep& step, pugi::xml_node n) {
  return nodeLocalName(n.name()) == step.Name && (step.Index < 0 || step.Index == xfaSiblingIndex(n));
}

// Whether every step of `steps` names, in order, one of `groups` (both
// from the value up).
bool xfaStepsWithin(const std::vector<XFAStep>& steps, const std::vector<pugi::xml_node>& groups) {
  std::size_t k = 0;
  for (pugi::xml_node g : groups) {
    if (k < steps.size() && xfaStepNames(steps[k], g)) ++k;
  }
  return k == steps.size();
}

// Whether every one of `groups` is named, in order, by one of `steps`.
bool xfaGroupsWithin(const std::vector<pugi::xml_node>& groups, const std::vector<XFAStep>& steps) {
  std::size_t k = 0;
  for (const XFAStep& step : steps) {
    if (k < groups.size() && xfaStepNames(step, groups[k])) ++k;
  }
  return k == groups.size();
}

struct XMLStringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, std::size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

std::expected<std::string, std::string> fillXFAData(std::string_view xml, const std::vector<XFAValue>& values) {
  if (xmlDeclaresDoctype(xml)) return std::unexpected("its XFA data declares a document type");
  pugi::xml_document doc;
  // Line ends and white space stay as written, so that only the values
  // change.
  constexpr unsigned kParse = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute |
                              pugi::parse_ws_pcdata | pugi::parse_declaration | pugi::parse_comments |
                              pugi::parse_pi;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), kParse, pugi::encoding_utf8);
  if (!parsed) return std::unexpected(std::string("its XFA data does not read as XML: ") + parsed.description());
  const pugi::xml_node root = doc.document_element();
  const std::string closing = "</" + std::string(root.name());
  // The parser gives where the element's name begins.
  const std::size_t rootStart =
      root && root.offset_debug() > 0 ? xml.rfind('<', static_cast<std::size_t>(root.offset_debug())) : std::string_view::npos;
  const std::size_t close = xml.rfind(closing);
  const std::size_t rootEnd = close == std::string_view::npos ? close : xml.find('>', close);
  if (rootStart > xml.size() || rootEnd == std::string_view::npos || rootEnd < rootStart) {
    return std::unexpected("its XFA data holds no element with data");
  }
  pugi::xml_node data;
  forEachXMLElement(doc, [&](pugi::xml_node n) {
    if (data || nodeLocalName(n.name()) != "data" || xmlNamespaceOf(n) != kXFADataNamespace) return;
    const pugi::xml_node parent = n.parent();
    if (nodeLocalName(parent.name()) == "datasets" && xmlNamespaceOf(parent) == kXFADataNamespace) data = n;
  });
  if (!data) return std::unexpected("its XFA datasets hold no data element");
  // The values of the data: elements without elements inside, by name.
  std::map<std::string, std::vector<pugi::xml_node>, std::less<>> leaves;
  forEachXMLElement(data, [&](pugi::xml_node n) {
    if (!n.find_child([](pugi::xml_node c) { return c.type() == pugi::node_element; })) {
      leaves[std::string(nodeLocalName(n.name()))].push_back(n);
    }
  });
  for (const XFAValue& v : values) {
    for (const char c : v.Value) {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        return std::unexpected("the value of field " + v.Field + " holds a control character XML cannot carry");
      }
    }
    std::vector<XFAStep> steps = xfaSteps(v.Field);
    if (steps.empty()) return std::unexpected("field " + v.Field + " names no place in its XFA data");
    const XFAStep last = steps.back();
    steps.pop_back();
    std::reverse(steps.begin(), steps.end());
    std::vector<pugi::xml_node> fits, exact;
    if (const auto it = leaves.find(last.Name); it != leaves.end()) {
      for (pugi::xml_node leaf : it->second) {
        if (!xfaStepNames(last, leaf)) continue;
        std::vector<pugi::xml_node> groups;
        for (pugi::xml_node g = leaf.parent(); g && g != data; g = g.parent()) groups.push_back(g);
        if (!xfaStepsWithin(steps, groups) && !xfaGroupsWithin(groups, steps)) continue;
        fits.push_back(leaf);
        if (groups.size() == steps.size() && xfaStepsWithin(steps, groups)) exact.push_back(leaf);
      }
    }
    pugi::xml_node place;
    if (fits.size() == 1) place = fits.front();
    if (fits.size() > 1 && exact.size() == 1) place = exact.front();
    if (!place) {
      return std::unexpected("field " + v.Field + (fits.empty() ? " has no place" : " has several places") +
                             " in its XFA data");
    }
    while (pugi::xml_node c = place.first_child()) place.remove_child(c);
    if (!v.Value.empty()) place.append_child(pugi::node_pcdata).set_value(v.Value.c_str());
  }
  // What stands around the document's element (a declaration, comments,
  // line ends the parser does not keep) is copied as written.
  XMLStringWriter out;
  out.out = xml.substr(0, rootStart);
  root.print(out, "", pugi::format_raw, pugi::encoding_utf8);
  out.out += xml.substr(rootEnd + 1);
  return std::move(out.out);
}

}  // namespace sellbox::docs
