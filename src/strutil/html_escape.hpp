// HTML escaping shared by the two report renderers.
#pragma once

#include <string>
#include <string_view>

namespace sellbox::strutil {

// & ' < > " as &amp; &#39; &lt; &gt; &#34; (text and attribute values of HTML).
[[nodiscard]] std::string HTMLEscape(std::string_view text);

}  // namespace sellbox::strutil
