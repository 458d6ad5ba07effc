// PDF form fields read through libqpdf, loaded on first use, so that only
// the commands that look at a PDF's form map it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docs/readers/pdf.hpp"
#include "errors/error.hpp"

namespace sellbox::docs {

// Why a PDF cannot be read: a code (pdf_encrypted, pdf_damaged) and its
// message.
struct PDFOpenFault {
  std::string Code;
  std::string Message;
};

// The refusal of an encrypted file, naming `file` when it is given.
[[nodiscard]] std::string pdfEncryptedRefusal(std::string_view file);

// Why the file cannot be read at all: it needs a user password, it was cut
// short (no end-of-file marker near its end) or the library cannot open it.
// Nothing when it reads, or when libqpdf is missing. libqpdf is consulted
// only for a file the page reader does not open.
[[nodiscard]] std::optional<PDFOpenFault> pdfOpenFault(std::string_view pdf);

// The terminal fields of the form in the order of its field tree: each
// field's own name, its type (its own or inherited /FT), its value (its own
// or inherited /V: a text, or a button's state name) and its qualified name
// (the names from the top of the tree down, joined by dots), decoded and
// trimmed. Nothing when libqpdf is
// missing, the file does not open or has no field tree.
[[nodiscard]] std::optional<std::vector<PDFField>> pdfFormFields(std::string_view pdf);

// A field's value as a form's XFA data holds it: the field's qualified name
// and its value.
struct XFAValue {
  std::string Field;
  std::string Value;
};

// The XFA data `xml` (the datasets packet, or the whole XFA form) with each
// value written in its field's one place: the data element whose name and
// groups the field's qualified name gives (indices, and the unnamed
// subforms that hold no data, taken into account). An error names the first
// field without one clear place, or says why the data cannot be read.
[[nodiscard]] std::expected<std::string, std::string> fillXFAData(std::string_view xml,
                                                                  const std::vector<XFAValue>& values);

// Whether form fields can be set here: nothing when they can, else the
// environment's error (the form module or the library under it is missing),
// which is no fault of the plan.
[[nodiscard]] std::expected<void, errors::Error> pdfFormEditsReady();

}  // namespace sellbox::docs
