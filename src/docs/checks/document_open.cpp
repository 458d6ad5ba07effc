#include <algorithm>
#include <cstring>
#include <set>

#include "docs/docs.hpp"
#include "docs/package/xml.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/readers/pdf_form.hpp"
#include "docs/workbook/workbook.hpp"
#include "docs/package/zip.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs {
namespace {

// Readers accept a PDF header that follows a little leading junk.
constexpr std::size_t kPDFHeaderWindow = 1024;
// How much of a text document is looked at to tell text from binary data.
constexpr std::size_t kTextSniffWindow = 64 << 10;
// Text holds next to no control characters besides tab, line ends, form
// feed and escape; binary data holds about one byte in nine.
constexpr std::size_t kBinaryControlShare = 20;

bool zipSignature(std::string_view content) {
  return content.starts_with(std::string_view("PK\x03\x04", 4)) ||
         content.starts_with(std::string_view("PK\x05\x06", 4));
}

// The office format whose main part a package holds, by its reader's part.
std::optional<DocumentFormat> packageFormat(const ZipArchive& zip) {
  bool workbook = false, presentation = false, document = false;
  for (const std::string& name : zip.Names()) {
    if (name == "word/document.xml") document = true;
    if (name == "xl/workbook.xml" || name.starts_with("xl/worksheets/")) workbook = true;
    if (name == "ppt/presentation.xml" || (name.starts_with("ppt/slides/slide") && name.ends_with(".xml"))) {
      presentation = true;
    }
  }
  if (document) return DocumentFormat::DOCX;
  if (workbook) return DocumentFormat::Workbook;
  if (presentation) return DocumentFormat::PPTX;
  return std::nullopt;
}

struct Held {
  std::string What;       // "a DOCX document"
  std::string Extension;  // ".docx"; empty when no office format
};

Held heldPackage(DocumentFormat format) {
  switch (format) {
    case DocumentFormat::DOCX: return {"a DOCX document (word/document.xml)", ".docx"};
    case DocumentFormat::Workbook: return {"an XLSX workbook (xl/workbook.xml)", ".xlsx"};
    case DocumentFormat::PPTX: return {"a PPTX presentation (ppt/presentation.xml)", ".pptx"};
    default: return {};
  }
}

std::string mainPart(DocumentFormat format) {
  switch (format) {
    case DocumentFormat::DOCX: return "word/document.xml";
    case DocumentFormat::Workbook: return "xl/workbook.xml";
    default: return "ppt/presentation.xml";
  }
}

std::string zipCode(DocumentFormat format) {
  switch (format) {
    case DocumentFormat::DOCX: return "invalid_docx_zip";
    case DocumentFormat::PPTX: return "invalid_pptx_zip";
    default: return "invalid_xlsx_zip";
  }
}

std::string renameHint(const Held& held) {
  return "The file holds " + held.What + ": give it the " + held.Extension +
         " extension (or save it again in the format its name says), then retry.";
}

// The document format the bytes open as, whatever the name says: a PDF,
// or a package holding an office format's main part.
std::optional<Held> documentSignature(std::string_view content) {
  if (content.starts_with("%PDF-")) return Held{"a PDF document", ".pdf"};
  if (zipSignature(content)) {
    if (auto zip = ZipArchive::Open(content)) {
      if (const auto format = packageFormat(*zip)) return heldPackage(*format);
    }
  }
  return std::nullopt;
}

// What the bytes of a file that should be text hold, when they are no text.
std::optional<Held> binaryContent(std::string_view content) {
  if (auto held = documentSignature(content)) return held;
  if (zipSignature(content)) return Held{"a ZIP archive", ""};
  if (content.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) {
    return Held{"a legacy Office document (.doc, .xls or .ppt)", ""};
  }
  const std::string_view window = content.substr(0, kTextSniffWindow);
  if (window.find('\0') != std::string_view::npos) return Held{"binary data", ""};
  const std::size_t controls = static_cast<std::size_t>(std::count_if(window.begin(), window.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1B) || b == 0x7F;
  }));
  if (controls * kBinaryControlShare > window.size()) return Held{"binary data", ""};
  return std::nullopt;
}

// The parts every view of a workbook reads (its sheet list and its shared
// strings) must parse: one that stops early would show later cells empty.
// A sheet the workbook lists without its part is no fault of the whole: the
// views read the other sheets and name that one as not read. Without any
// sheet part there is nothing to read, and the package is refused.
std::optional<DocumentOpenFault> workbookPartFault(const ZipArchive& zip) {
  for (const char* name : {"xl/workbook.xml", "xl/sharedStrings.xml"}) {
    const auto part = readZipEntry(zip, name);
    std::string fault;
    if (!part || walkXML(*part, {}, &fault)) continue;
    if (fault.empty()) fault = "malformed XML";
    return DocumentOpenFault{"invalid_xml_part", std::string("XLSX part ") + name + " is not well-formed XML: " + fault, ""};
  }
  const Workbook wb = parseWorkbook(zip);
  const auto missing = workbookMissingSheetParts(zip, wb);
  if (missing.empty() || missing.size() < wb.Sheets.size()) return std::nullopt;
  return DocumentOpenFault{"invalid_xlsx_zip",
                           "XLSX package lists sheet " + strutil::Quote(missing.front().Sheet) + " but " +
                               missingSheetPartClause(missing.front()) +
                               (missing.size() > 1 ? ", nor holds any other sheet's part" : "") +
                               ", so no sheet can be read.",
                           ""};
}

DocumentOpenFault packageTooLarge(const std::string& label, const ZipEntryError& fault) {
  return DocumentOpenFault{"document_budget_exceeded", label + " package " + fault.Message + ".",
                           "Split the document into smaller files, or save only the sheets, slides or pages "
                           "that are needed as a new file, then retry."};
}

// Whether the package reads as every ZIP reader reads it, and every part of
// it reads whole: anything else is refused by name, never read as a package
// with a part missing or empty.
std::optional<DocumentOpenFault> packageFault(const ZipArchive& zip, DocumentFormat format, const std::string& label) {
  // One order for every caller: a part declared past the bound of one part
  // first, found before anything is compared or inflated; then what other
  // readers would read otherwise; then each part as it inflates.
  if (auto over = zipDeclaredSizeFault(zip)) return packageTooLarge(label, *over);
  if (auto lie = zipPackageLie(zip)) {
    return DocumentOpenFault{zipCode(format), label + " package " + *lie + ", so it is not read.", ""};
  }
  if (auto fault = zipPackageFault(zip)) {
    if (fault->Fault == ZipEntryFault::TooLarge) return packageTooLarge(label, *fault);
    if (fault->Fault == ZipEntryFault::Budget) {
      DocumentOpenFault over = packageTooLarge(label, *fault);
      over.OverBudget = true;
      return over;
    }
    return DocumentOpenFault{zipCode(format), label + " package " + fault->Message + ", so it cannot be read.", ""};
  }
  return std::nullopt;
}

}  // namespace

std::optional<DocumentOpenFault> workbookEditFault(const Document& doc) {
  if (doc.Type.Format != DocumentFormat::Workbook) return std::nullopt;
  auto zip = ZipArchive::Open(doc.Content);
  if (!zip) return std::nullopt;
  const auto missing = workbookMissingSheetParts(*zip, parseWorkbook(*zip));
  if (missing.empty()) return std::nullopt;
  return DocumentOpenFault{"xlsx_sheet_part_missing",
                           "XLSX package lists sheet " + strutil::Quote(missing.front().Sheet) + " but " +
                               missingSheetPartClause(missing.front()) + ", so the sheet cannot be read",
                           ""};
}

std::optional<DocumentOpenFault> documentOpenFault(const DocumentType& type, std::string_view content) {
  switch (type.Format) {
    case DocumentFormat::Text: {
      const auto held = binaryContent(content);
      if (!held) return std::nullopt;
      std::string hint;
      if (!held->Extension.empty()) {
        hint = renameHint(*held);
      } else {
        hint = "Pass a text document, or the document itself in one of the formats docs reads (DOCX, XLSX, XLSM, "
               "PPTX, PDF), then retry.";
      }
      return DocumentOpenFault{"binary_content",
                               "the file holds " + held->What + ", not text; it is not a readable " + type.Name +
                                   " document.",
                               hint};
    }
    case DocumentFormat::PDF:
      if (content.substr(0, kPDFHeaderWindow).find("%PDF-") == std::string_view::npos) {
        if (const auto held = documentSignature(content)) {
          return DocumentOpenFault{"invalid_pdf", "PDF file has no %PDF- header; it holds " + held->What + ".",
                                   renameHint(*held)};
        }
        return DocumentOpenFault{"invalid_pdf", "PDF file has no %PDF- header; it is not a readable PDF document.", ""};
      }
      if (auto fault = pdfOpenFault(content)) return DocumentOpenFault{fault->Code, fault->Message, ""};
      return std::nullopt;
    case DocumentFormat::DOCX:
    case DocumentFormat::Workbook:
    case DocumentFormat::PPTX:
      break;
  }
  const std::string label = strutil::Upper(type.Name);
  auto zip = ZipArchive::Open(content);
  if (!zip) {
    // An office program saves a package with a password as a compound
    // file that holds the encrypted package beside its EncryptionInfo.
    static constexpr std::string_view kEncryptionInfo{"E\0n\0c\0r\0y\0p\0t\0i\0o\0n\0I\0n\0f\0o\0", 28};
    if (content.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) &&
        content.find(kEncryptionInfo) != std::string_view::npos) {
      return DocumentOpenFault{zipCode(type.Format),
                               label + " file is password-protected: it holds an encrypted " + label +
                                   " package, which cannot be read without its password.",
                               "Save a copy without the password in the program that wrote it, then rerun the docs "
                               "command on that copy."};
    }
    if (const auto held = documentSignature(content)) {
      return DocumentOpenFault{zipCode(type.Format),
                               label + " file is not a readable OOXML zip package; it holds " + held->What + ".",
                               renameHint(*held)};
    }
    // A package ends with its directory's end record: one that begins as a
    // package without it was cut short in a copy or a download.
    if (content.starts_with(std::string_view("PK\x03\x04", 4)) &&
        content.substr(content.size() - std::min<std::size_t>(content.size(), 65557))
                .find(std::string_view("PK\x05\x06", 4)) == std::string_view::npos) {
      return DocumentOpenFault{zipCode(type.Format),
                               label + " file is truncated: it begins as a ZIP package, but its end (the central "
                                       "directory) is missing, so it cannot be read.",
                               "Copy or download the file again in full, then retry."};
    }
    return DocumentOpenFault{zipCode(type.Format), label + " file is not a readable OOXML zip package.", ""};
  }
  if (auto fault = packageFault(*zip, type.Format, label)) return fault;
  const auto format = packageFormat(*zip);
  if (format == type.Format && type.Format == DocumentFormat::PPTX) {
    // A slide the deck lists must be in it, or it would be left out unseen.
    if (const auto missing = pptxMissingSlides(*zip); !missing.empty()) {
      return DocumentOpenFault{"invalid_pptx_zip",
                               "PPTX package lists slide part " + missing.front() +
                                   " in ppt/presentation.xml but does not hold it, so the slide cannot be read.",
                               ""};
    }
    return std::nullopt;
  }
  if (format == type.Format) return type.Format == DocumentFormat::Workbook ? workbookPartFault(*zip) : std::nullopt;
  // A package of another format, or a ZIP of no office document at all:
  // read as this format it would be empty.
  if (format) {
    const Held held = heldPackage(*format);
    return DocumentOpenFault{zipCode(type.Format),
                             label + " package has no " + mainPart(type.Format) + "; it holds " + held.What +
                                 ", so it is not a readable " + label + " document.",
                             renameHint(held)};
  }
  return DocumentOpenFault{zipCode(type.Format),
                           label + " package has no " + mainPart(type.Format) +
                               " nor any other office document part; it is a ZIP archive of other files, not a "
                               "readable " + label + " document.",
                           ""};
}

}  // namespace sellbox::docs
