/*
 * Walks the text with one cursor: the stretch before a match is copied, then what the callback
 * returns, and after the last match the remaining tail.
 */
#include "strutil/replace_matches.hpp"

#include <re2/re2.h>

#include <vector>

namespace sellbox::strutil {

std::string ReplaceMatches(std::string_view text, const re2::RE2& re,
                           const std::function<std::string(std::span<const std::string_view>)>& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  std::vector<std::string_view> views(groups.size());
  std::string out;
  std::size_t pos = 0;
  const re2::StringPiece input(text.data(), text.size());
  while (pos <= text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups.data(), n)) {
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    for (std::size_t i = 0; i < groups.size(); ++i) views[i] = std::string_view(groups[i].data(), groups[i].size());
    out += fn(views);
    pos = start + groups[0].size();
    // An empty match leaves the cursor in place and would be found again forever, so one byte is
    // carried over and stepped past. With `x*` on "ab" and a callback giving "-", the result is
    // "-a-b-"; the match at the end sets pos to 3, which ends the loop.
    if (groups[0].empty()) {
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace sellbox::strutil
