// PDF form fields read through libqpdf, loaded on first use, so that only
// the commands that look at a PDF's form map it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docs/pdf.hpp"

namespace sellbox::docs {

// A field's object as it should read after the edit, with what a new
// cross-reference section needs from the file's trailer.
struct PDFFieldObject {
  int Number = 0;
  int Generation = 0;
  std::string Body;    // the object's dictionary, its /V replaced
  std::int64_t Size = 0;  // the trailer's /Size
  std::string Root, Info, ID;  // trailer entries as PDF text; Info and ID may be empty
};

// Whether libqpdf could be loaded.
[[nodiscard]] bool pdfFormLibraryAvailable();

// The refusal of an encrypted file, naming `file` when it is given.
[[nodiscard]] std::string pdfEncryptedRefusal(std::string_view file);

// The first field of the form (depth first through /Fields and /Kids) whose
// own name (/T, decoded and trimmed) is `name`, with /V set to `value`.
// Nothing when no field has the name; an error, naming `file`, when the
// file cannot be read, is damaged or encrypted, or libqpdf is missing.
[[nodiscard]] std::expected<std::optional<PDFFieldObject>, std::string> pdfFormFieldWithValue(
    std::string_view pdf, const std::string& name, const std::string& value, std::string_view file = {});

// The terminal fields of the form in the order of its field tree: each
// field's own name, its type (its own or inherited /FT) and its text value
// (its own or inherited /V), decoded and trimmed. Nothing when libqpdf is
// missing, the file does not open or has no field tree.
[[nodiscard]] std::optional<std::vector<PDFField>> pdfFormFields(std::string_view pdf);

}  // namespace sellbox::docs
