// HTML escaping shared by the two report renderers, and the program's one
// decoder of HTML character references.
#pragma once

#include <string>
#include <string_view>

namespace sellbox::strutil {

// & ' < > " as &amp; &#39; &lt; &gt; &#34; (text and attribute values of HTML).
[[nodiscard]] std::string HTMLEscape(std::string_view text);

// Every character reference of `text` decoded as an HTML5 parser decodes
// text content (named ones with or without the semicolon where HTML allows
// it, numeric ones with the standard's repairs); markup is left as it is.
[[nodiscard]] std::string HTMLUnescape(std::string_view text);

}  // namespace sellbox::strutil
