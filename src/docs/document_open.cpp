#include "docs/docs.hpp"
#include "docs/xml.hpp"
#include "docs/zip.hpp"

namespace sellbox::docs {
namespace {

// Readers accept a PDF header that follows a little leading junk.
constexpr std::size_t kPDFHeaderWindow = 1024;

// The parts every view of a workbook reads (its sheet list and its shared
// strings) must parse: one that stops early would show later cells empty.
std::optional<DocumentOpenFault> workbookPartFault(const ZipArchive& zip) {
  for (const char* name : {"xl/workbook.xml", "xl/sharedStrings.xml"}) {
    const auto part = readZipEntry(zip, name);
    std::string fault;
    if (!part || walkXML(*part, {}, &fault)) continue;
    if (fault.empty()) fault = "malformed XML";
    return DocumentOpenFault{"invalid_xml_part", std::string("XLSX part ") + name + " is not well-formed XML: " + fault};
  }
  return std::nullopt;
}

}  // namespace

std::optional<DocumentOpenFault> documentOpenFault(const DocumentType& type, std::string_view content) {
  switch (type.Format) {
    case DocumentFormat::Text:
      return std::nullopt;
    case DocumentFormat::PDF:
      if (content.substr(0, kPDFHeaderWindow).find("%PDF-") != std::string_view::npos) return std::nullopt;
      return DocumentOpenFault{"invalid_pdf", "PDF file has no %PDF- header; it is not a readable PDF document."};
    case DocumentFormat::DOCX:
    case DocumentFormat::Workbook:
    case DocumentFormat::PPTX:
      break;
  }
  if (const auto zip = ZipArchive::Open(content)) {
    return type.Format == DocumentFormat::Workbook ? workbookPartFault(*zip) : std::nullopt;
  }
  if (type.Format == DocumentFormat::DOCX) {
    return DocumentOpenFault{"invalid_docx_zip", "DOCX file is not a readable OOXML zip package."};
  }
  if (type.Format == DocumentFormat::PPTX) {
    return DocumentOpenFault{"invalid_pptx_zip", "PPTX file is not a readable OOXML zip package."};
  }
  return DocumentOpenFault{"invalid_xlsx_zip", "XLSX file is not a readable OOXML zip package."};
}

}  // namespace sellbox::docs
