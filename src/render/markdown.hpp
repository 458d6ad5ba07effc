// Internal to render; do not include from other packages.
//
// The line-based Markdown converter of the report pages: headings 1-4,
// paragraphs, quotes, nested ordered, bullet and task lists, pipe tables,
// fences, rules, images, links, bare URLs and a few emphasis forms. Links
// always open in a new tab and no URL is ever visible text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/report.hpp"

namespace sellbox::render_internal {

using Handlers = std::vector<render::LinkHandler>;

// Body HTML; blocks follow each other without separators.
[[nodiscard]] std::string markdownToBody(std::string_view markdown, const Handlers& handlers);
// HTML of one line or table cell.
[[nodiscard]] std::string inlineMarkdown(std::string_view text, const Handlers& handlers);
// An anchor opening in a new tab; escaped text (or href) when the href is not
// a full web URL. A text that is blank or only a URL gets the handlers' name.
[[nodiscard]] std::string makeAnchor(std::string_view href, std::string_view text, const Handlers& handlers);
// The first handler's text for the lower-cased host and path, else "打开链接".
[[nodiscard]] std::string resolveLinkText(std::string_view url, const Handlers& handlers);
// http or https (any case) with a non-empty host.
[[nodiscard]] bool isFullHTTPURL(std::string_view text);
// (text, trailing run of .,!?，。！？、)]} characters).
[[nodiscard]] std::pair<std::string, std::string> splitTrailingPunctuation(std::string_view text);

}  // namespace sellbox::render_internal
