/*
 * Pins the exact HTML of the converter and the results of its link helpers. Each test walks a
 * table of inputs and compares whole strings, so a change in attribute order or spacing fails too.
 * Block cases run without link handlers, while inline cases use one handler, so that both its
 * labels and the fallback label appear. The last test calls the handlers directly, without the
 * converter.
 */
#include "render/markdown.hpp"

#include <gtest/gtest.h>

namespace sellbox::render_internal {
namespace {

// With no handlers, resolveLinkText can return only its fallback.
const Handlers kNone;
const Handlers kVeltrix = {render::VeltrixLinkHandler};

// Must repeat the attribute order of makeAnchor. Nothing is escaped here, so callers pass href and
// label as they should appear in the output, for example with "&amp;".
std::string anchor(const std::string& href, const std::string& label) {
  return "<a href=\"" + href + "\" target=\"_blank\" rel=\"noopener noreferrer\">" + label + "</a>";
}

TEST(MarkdownToBodyTest, Blocks) {
  // Shared by cases with a long separator, a short one with colons, and none at all: separators
  // leave no trace in the output, and alignment is not rendered.
  const std::string table2x2 =
      "<div class=\"table-wrap\"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td>"
      "</tr></tbody></table></div>";
  // Several rows sit on a boundary: five # signs are one too many for a heading, and "| -- | -- |"
  // as the third line is data because short dashes separate only on the second. In "\t* tab"
  // followed by "1. x", the indent falls from 4 to 0, so the bullet list closes before the ordered
  // one opens.
  struct Case {
    const char* md;
    std::string want;
  } cases[] = {
      {"##### Title", "<p>##### Title</p>"},
      {"# Title \r", "<h1>Title</h1>"},
      {"#Title", "<p>#Title</p>"},
      {"line one\n  line two\n\nnext", "<p>line one<br>  line two</p><p>next</p>"},
      {"| a | b |\n|---|---|\n| 1 | 2 |", table2x2},
      {"| a | b |\n| -- | :-: |\n| 1 | 2 |", table2x2},
      {"| a | b |\n| 1 | 2 |\n| -- | -- |",
       "<div class=\"table-wrap\"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td>"
       "</tr><tr><td>--</td><td>--</td></tr></tbody></table></div>"},
      {"|word|", "<p>|word|</p>"},
      {"| x \\| y | z |",
       "<div class=\"table-wrap\"><table><thead><tr><th>x | "
       "y</th><th>z</th></tr></thead><tbody></tbody></table></div>"},
      {"text\n| a | b |\n| 1 | 2 |\nafter", "<p>text</p>" + table2x2 + "<p>after</p>"},
      {"```json\n{\"a\": 1}\n```", "<pre><code class=\"language-json\">{&#34;a&#34;: 1}</code></pre>"},
      {"```report\nkeep  <b>\n```", "<div class=\"example-block\">keep  &lt;b&gt;</div>"},
      {"```\nnever closed\n# not a heading", "<div class=\"example-block\">never closed\n# not a heading</div>"},
      {"- [x] done\n- [ ] todo",
       "<ul><li class=\"task-list-item\"><input type=\"checkbox\" disabled checked> done</li>"
       "<li class=\"task-list-item\"><input type=\"checkbox\" disabled> todo</li></ul>"},
      {"1. one\n   - sub\n2. two", "<ol><li>one<ul><li>sub</li></ul></li><li>two</li></ol>"},
      {"\t* tab\n1. x", "<ul><li>tab</li></ul><ol><li>x</li></ol>"},
      {"- a\n1. b", "<ul><li>a</li></ul><ol><li>b</li></ol>"},
      {"- a\n  more\nplain", "<ul><li>a<div class=\"li-cont\">more</div></li></ul><p>plain</p>"},
      {"> q1\n>q2\n\n---\npara", "<blockquote>q1<br>q2</blockquote><hr><p>para</p>"},
      {"#### **h**", "<h4><strong>h</strong></h4>"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdownToBody(c.md, kNone), c.want) << c.md;
}

TEST(InlineMarkdownTest, LinksImagesAndEmphasis) {
  // Used alone and as the label of an anchor; the second use fails if image keys are restored
  // before link keys.
  const std::string img = "<img class=\"report-image\" src=\"https://i.example.com/a.png\" alt=\"p\" loading=\"lazy\">";
  // An address runs on through "后面" because only blanks, angle brackets and quotes end it, while a
  // final "。" or ")" is split off and put after the anchor. Relative targets fall back to their
  // text, and an image without one shows its source.
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"see https://example.com/x.", "see " + anchor("https://example.com/x", "打开链接") + "."},
      {"看https://example.com/x。", "看" + anchor("https://example.com/x", "打开链接") + "。"},
      {"https://example.com/x后面", anchor("https://example.com/x后面", "打开链接")},
      {"HTTPS://veltrix.com/product-detail/1.html?a=1&b=2)",
       anchor("HTTPS://veltrix.com/product-detail/1.html?a=1&amp;b=2", "打开商品") + ")"},
      {"[doc](./a.md) ![alt](img.png) ![](img.png)", "doc alt img.png"},
      {"![p](https://i.example.com/a.png)", img},
      {"[![p](https://i.example.com/a.png)](https://x.veltrix.com/product-detail/9)",
       anchor("https://x.veltrix.com/product-detail/9", img)},
      {"[ https://veltrix.com ](https://veltrix.com)", anchor("https://veltrix.com", "打开店铺")},
      {"[商品 A&B](https://other.example/p)", anchor("https://other.example/p", "商品 A&amp;B")},
      {"**b** __u__ *i* ~~d~~ `c` ``k**x**``",
       "<strong>b</strong> <strong>u</strong> <em>i</em> <del>d</del> `c` <code>k<strong>x</strong></code>"},
      {"a < b & 'c' \"d\"", "a &lt; b &amp; &#39;c&#39; &#34;d&#34;"},
  };
  for (const auto& c : cases) EXPECT_EQ(inlineMarkdown(c.text, kVeltrix), c.want) << c.text;
}

TEST(LinkHelpersTest, URLsAndPunctuation) {
  struct Case {
    const char* text;
    bool full;
  } urls[] = {
      {"https://a.com", true},      {"HTTP://a.com/x?y#z", true}, {"http://[::1]:8080/x", true},
      {"http://", false},           {"ftp://a.com", false},       {"#frag", false},
      {"/relative/path", false},    {"http://a b.com", false},    {"https://a.com:80x", false},
      {"https://a.com/%zz", false}, {"http:a.com", false},        {"https://u:p@a.com", true},
  };
  for (const auto& c : urls) EXPECT_EQ(isFullHTTPURL(c.text), c.full) << c.text;

  // Three passes remove "!", "." and ")" in turn, then "a" stops the loop; the dot inside "x.com"
  // is not at the end and stays.
  EXPECT_EQ(splitTrailingPunctuation("x.com/a).!"), (std::pair<std::string, std::string>{"x.com/a", ").!"}));
  EXPECT_EQ(splitTrailingPunctuation("网址，。"), (std::pair<std::string, std::string>{"网址", "，。"}));
  EXPECT_EQ(splitTrailingPunctuation("x"), (std::pair<std::string, std::string>{"x", ""}));

  // The bad escape "%zz" makes parsing fail, so the handler is never asked.
  EXPECT_EQ(resolveLinkText("not a url %zz", kVeltrix), "打开链接");
  // A path without a host is no full URL, and with an empty text the href itself comes back as
  // plain text.
  EXPECT_EQ(makeAnchor("/rel", "", kNone), "/rel");
}

// Hosts and paths are given in lower case, as resolveLinkText passes them. An empty result matters
// as much as a label: it lets the next handler try.
TEST(LinkHandlersTest, HostsAndPaths) {
  using render::AmazonLinkHandler;
  using render::LinkWexoHandler;
  using render::VeltrixLinkHandler;
  // The "/about" rows show that the same path can get a label on one subdomain and none on
  // another, and "amazonaws.com" that a shared prefix is not a match.
  struct Case {
    std::optional<std::string> (*handler)(std::string_view, std::string_view);
    const char* host;
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {VeltrixLinkHandler, "m.veltrix.com", "/product-detail/x.html", "打开商品"},
      {VeltrixLinkHandler, "veltrix.com", "/", "打开店铺"},
      {VeltrixLinkHandler, "www.veltrix.com", "", "打开店铺"},
      {VeltrixLinkHandler, "acme.en.veltrix.com", "/about", "打开店铺"},
      {VeltrixLinkHandler, "m.veltrix.com", "/about", std::nullopt},
      {AmazonLinkHandler, "www.amazon.de", "/dp/1", "打开商品"},
      {AmazonLinkHandler, "amazonaws.com", "/", std::nullopt},
      {LinkWexoHandler, "s.wexo.com", "/offer/1.html", "打开商品"},
      {LinkWexoHandler, "detail.wexo.com", "/", "打开商品"},
      {LinkWexoHandler, "shop.wexo.com", "/", "打开店铺"},
      {LinkWexoHandler, "example.org", "/offer/1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.handler(c.host, c.path), c.want) << c.host << c.path;
}

}  // namespace
}  // namespace sellbox::render_internal
