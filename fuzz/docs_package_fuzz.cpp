// Fuzzes the package reader on raw bytes: opening, the checks of what other
// readers would read otherwise, reading each entry; then every view of the
// bytes as a workbook, a document and a deck.
#include <cstdint>

#include "docs_fuzz_support.hpp"

namespace d = sellbox::docs;
namespace f = sellbox::docsfuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto zip = d::ZipArchive::Open(bytes)) {
    const auto lie = d::zipPackageLie(*zip);
    const auto fault = d::zipPackageFault(*zip);
    d::DocumentBudget budget(f::kFuzzBudget);
    for (std::size_t i = 0; i < zip->Names().size(); ++i) {
      auto part = d::readZipEntryAt(*zip, i);
      // An entry the check found readable reads, unless the budget ended it.
      if (!part && !fault && !f::refused(budget) && part.error().Fault != d::ZipEntryFault::Refused &&
          part.error().Fault != d::ZipEntryFault::Budget) {
        f::fail("an entry the package check passed does not read", part.error().Message);
      }
      if (part && part->size() > d::kMaxZipPartBytes) f::fail("an entry read past its bound", zip->Names()[i]);
    }
    (void)lie;
  }
  for (const char* path : {"f.xlsx", "f.docx", "f.pptx"}) f::readAndValidate(path, bytes);
  return 0;
}
