// Unicode normalisation from ICU's tables: one spelling for text that reads
// the same, whatever form its writer's keyboard or editor produced.
#pragma once

#include <string>
#include <string_view>

namespace sellbox::strutil {

// `text` in normalisation form C (composed: "e" + U+0301 becomes U+00E9).
// Text that is not valid UTF-8 comes back unchanged.
[[nodiscard]] std::string ComposedUTF8(std::string_view text);

}  // namespace sellbox::strutil
