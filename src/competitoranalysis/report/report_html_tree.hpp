// The names and text forms the report sanitiser and the page checks share
// over the HTML5 parser's tree (strutil::HTMLTree).
#pragma once

#include <string>
#include <string_view>

struct GumboInternalNode;

namespace sellbox::competitoranalysis {

// The lower-case name of an element, its source spelling for an unknown tag.
[[nodiscard]] std::string gumboTagName(const GumboInternalNode* element);
// Elements written without content or end tag, and those whose text is written unescaped.
[[nodiscard]] bool voidHTMLElement(std::string_view tag);
[[nodiscard]] bool rawTextHTMLElement(std::string_view tag);
// White-space runs to one blank, none at the ends.
[[nodiscard]] std::string collapseReportSpace(std::string_view s);
// & ' < > " as &amp; &#39; &lt; &gt; &#34;.
[[nodiscard]] std::string escapeReportHTML(std::string_view text);

}  // namespace sellbox::competitoranalysis
