/*
 * Computes the distance with one row of the dynamic-programming table, so memory grows with `b`
 * only and time with the product of both lengths.
 */
#include "strutil/edit_distance.hpp"

#include <algorithm>
#include <vector>

namespace sellbox::strutil {

int EditDistance(std::string_view a, std::string_view b, EditCase mode) {
  const bool fold = mode == EditCase::FoldASCII;
  auto same = [fold](char x, char y) {
    if (!fold) return x == y;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; };
    return lower(x) == lower(y);
  };
  std::vector<int> row(b.size() + 1);
  // Turning an empty prefix of `a` into the first j bytes of `b` takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    int diag = row[0];
    row[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // `up` must be saved before the write: it is the deletion source now and the diagonal for
      // the next column.
      const int up = row[j];
      row[j] = std::min({up + 1, row[j - 1] + 1, diag + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace sellbox::strutil
