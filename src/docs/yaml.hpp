// YAML syntax through libyaml, loaded on the first check so that no other
// command maps it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sellbox::docs {

// The first syntax fault of a YAML stream (every document in it).
struct YAMLFault {
  int Line = 0;    // 1-based
  int Column = 0;  // 1-based, in bytes
  std::string Problem;  // the parser's words, with what it was reading
};

// Nothing when `text` parses; the fault otherwise. Without the library, the
// loader's reason in `unavailable` and nothing.
[[nodiscard]] std::optional<YAMLFault> yamlSyntaxFault(std::string_view text, std::string* unavailable = nullptr);

}  // namespace sellbox::docs
