// Internal to src/docs; do not include from elsewhere.
//
// The generated tables behind decodeHTMLEntities (html_entities_table.cpp).
#pragma once

#include <cstddef>

namespace sellbox::docs_internal {

struct HTMLEntity {
  const char* Name;   // with its ";" where the name takes one, byte order
  const char* Value;  // UTF-8
};
struct HTMLCharrefRepair {
  char32_t Code;
  const char* Value;
};

extern const HTMLEntity kHTMLEntities[];
extern const std::size_t kHTMLEntityCount;
extern const HTMLCharrefRepair kHTMLCharrefRepairs[];
extern const std::size_t kHTMLCharrefRepairCount;
extern const char32_t kHTMLInvalidCodepoints[];
extern const std::size_t kHTMLInvalidCodepointCount;

}  // namespace sellbox::docs_internal
