// Internal to render; do not include from other packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sellbox::render_internal {

// & ' < > " as &amp; &#39; &lt; &gt; &#34;.
[[nodiscard]] std::string htmlEscape(std::string_view text);
// Every HTML character reference decoded (named, decimal, hexadecimal).
[[nodiscard]] std::string htmlUnescape(std::string_view text);

struct ParsedURL {
  std::string scheme;  // as written
  std::string host;    // without port or IPv6 brackets
  std::string path;    // still percent-encoded
};
// A URL reference: optional scheme, optional "//" authority, path, query
// and fragment. Fails on control characters, bad percent escapes, a host
// character that is not allowed, or a port that is not numeric.
[[nodiscard]] std::optional<ParsedURL> parseURL(std::string_view raw);

}  // namespace sellbox::render_internal
