// PDF form fields read through libqpdf, loaded on the first edit that needs
// it (files whose cross-reference lives in streams, or whose objects sit in
// object streams, or whose field names the raw scan cannot read), so that
// no other command maps it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace sellbox::docs
