// Every match of a regular expression in a text replaced by what a function
// makes of the match's groups.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace sellbox::strutil {

// The text with each match of `re`, left to right, replaced by fn(groups):
// groups[0] the whole match, then one view a capturing group (no data where
// the group took no part). After an empty match the next byte is copied as
// it stands, so the scan always moves on.
[[nodiscard]] std::string ReplaceMatches(std::string_view text, const re2::RE2& re,
                                         const std::function<std::string(std::span<const std::string_view>)>& fn);

}  // namespace sellbox::strutil
