// A whole PDF file written from its object bodies, for documents this
// program makes itself (examples) and for tests.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::pdfrender {

// Object n is bodies[n-1], the catalog first; one classic cross-reference
// table and a trailer whose /Root is object 1.
inline std::string ClassicPDF(const std::vector<std::string>& bodies, std::string_view header = "%PDF-1.4\n") {
  std::string out(header);
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, bodies[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", bodies.size() + 1);
  for (std::size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", bodies.size() + 1, xref);
  return out;
}

}  // namespace sellbox::pdfrender
