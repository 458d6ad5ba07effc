// Fuzzes the structured text readers (YAML, Markdown, HTML, XML, JSON): the
// input's first byte picks the type, the rest is the document, read and
// validated as the commands do.
#include <cstdint>

#include "docs_fuzz_support.hpp"

namespace f = sellbox::docsfuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kPaths[] = {"f.yaml", "f.md", "f.html", "f.xml", "f.json", "f.jsonl", "f.csv"};
  const char* path = kPaths[data[0] % (sizeof kPaths / sizeof kPaths[0])];
  f::readAndValidate(path, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
