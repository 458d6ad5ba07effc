// For tests: small PDF documents written out by hand.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

namespace sellbox::pdfrender::testpdf {

// A PDF of 200-point square pages: a page given as "" is blank, any other
// text is its content stream.
inline std::string buildPDF(const std::vector<std::string>& contents) {
  std::vector<std::string> objects;
  const int n = static_cast<int>(contents.size());
  std::string kids;
  for (int i = 0; i < n; ++i) kids += fmt::format("{} 0 R ", 3 + 2 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  for (int i = 0; i < n; ++i) {
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents {} 0 R >>", 4 + 2 * i));
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", contents[i].size(), contents[i]));
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t off : offsets) out += fmt::format("{:010d} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

// A filled blue square whose place depends on `k` (0 to 24), so every k
// draws another page.
inline std::string square(int k) {
  return fmt::format("0 0 1 rg {} {} 30 30 re f", 10 + (k % 5) * 30, 10 + (k / 5) * 30);
}

}  // namespace sellbox::pdfrender::testpdf
