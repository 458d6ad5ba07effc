// Byte spans of the members of a JSON text, so that replies can be handed on
// as the exact bytes the server sent.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sellbox::jsonstrict {

// The members of the object `text` (leading and trailing blanks allowed) as
// (decoded key, raw value) pairs in document order. `text` must already have
// been checked to be valid JSON; anything but an object gives no members.
[[nodiscard]] std::vector<std::pair<std::string, std::string_view>> RawMembers(std::string_view text);

// The raw value of the last member named `key`, or "" when there is none.
[[nodiscard]] std::string_view RawMember(std::string_view text, std::string_view key);

// The raw elements of the array `text`; anything but an array gives none.
[[nodiscard]] std::vector<std::string_view> RawElements(std::string_view text);

}  // namespace sellbox::jsonstrict
