// Fuzzes the PDF readers (pages, text and form fields) on raw bytes.
#include <cstdint>

#include "docs_fuzz_support.hpp"

namespace d = sellbox::docs;
namespace f = sellbox::docsfuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    d::DocumentBudget budget(f::kFuzzBudget);
    (void)d::pdfFormFieldList(bytes);
  }
  f::readAndValidate("f.pdf", bytes);
  return 0;
}
