// For tests: small PDF documents written out by hand.
#pragma once

#include <fmt/format.h>

#include "pdfrender/classic_pdf.hpp"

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
  return ClassicPDF(objects);
}

// A filled blue square whose place depends on `k` (0 to 24), so every k
// draws another page.
inline std::string square(int k) {
  return fmt::format("0 0 1 rg {} {} 30 30 re f", 10 + (k % 5) * 30, 10 + (k / 5) * 30);
}

}  // namespace sellbox::pdfrender::testpdf
