/*
 * Tells whether bytes open as the document type they were taken for: a PDF is checked for its
 * header and then by pdfOpenFault, while the OOXML formats leave the switch for a shared ZIP
 * check.
 */
#include "docs/docs.hpp"
#include "docs/pdf_form.hpp"
#include "docs/zip.hpp"

namespace sellbox::docs {
namespace {

// Readers accept a PDF header that follows a little leading junk.
constexpr std::size_t kPDFHeaderWindow = 1024;

}  // namespace

std::optional<DocumentOpenFault> documentOpenFault(const DocumentType& type, std::string_view content) {
  switch (type.Format) {
    case DocumentFormat::Text:
      return std::nullopt;
    case DocumentFormat::PDF:
      // The marker must end within the window, so offset 1019 is the last that passes; substr
      // accepts content shorter than the window.
      if (content.substr(0, kPDFHeaderWindow).find("%PDF-") == std::string_view::npos) {
        return DocumentOpenFault{"invalid_pdf", "PDF file has no %PDF- header; it is not a readable PDF document."};
      }
      if (auto fault = pdfOpenFault(content)) return DocumentOpenFault{fault->Code, fault->Message};
      return std::nullopt;
    case DocumentFormat::DOCX:
    case DocumentFormat::Workbook:
    case DocumentFormat::PPTX:
      break;
  }
  // From here the format only picks the code and message.
  if (ZipArchive::Open(content)) return std::nullopt;
  if (type.Format == DocumentFormat::DOCX) {
    return DocumentOpenFault{"invalid_docx_zip", "DOCX file is not a readable OOXML zip package."};
  }
  if (type.Format == DocumentFormat::PPTX) {
    return DocumentOpenFault{"invalid_pptx_zip", "PPTX file is not a readable OOXML zip package."};
  }
  return DocumentOpenFault{"invalid_xlsx_zip", "XLSX file is not a readable OOXML zip package."};
}

}  // namespace sellbox::docs
