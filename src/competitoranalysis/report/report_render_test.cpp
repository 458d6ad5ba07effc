/*
 * Exercises the report renderer at three levels: single helpers on short strings, the whole
 * Markdown body against a golden string, and finished pages on disk. The expected strings are
 * exact down to attribute order, escaping and blank lines, so a change of markup in the converter,
 * sanitiser or page shell shows up here first. The page tests write Markdown into a scoped
 * temporary directory, render it, then read back the HTML and its permission bits. Within such a
 * test the order of calls matters, because later calls overwrite or must preserve the page left by
 * earlier ones.
 */
#include "competitoranalysis/report/report_render.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
const ctx::Context bg = ctx::Context::Background();

// Writes a Markdown input with mode 0600 and returns its path. It uses EXPECT because a fatal
// gtest assertion can only be used in a function returning void, so a failed write is recorded and
// the test runs on.
std::string put(const strutil::ScopedTempDir& dir, const std::string& name, const std::string& text) {
  std::string path = (dir.path() / name).string();
  EXPECT_TRUE(writeFileAtomicContext(bg, path, text, 0600));
  return path;
}

// Gives the permission bits alone, since the mask drops the file type bits of st_mode.
mode_t modeOf(const std::string& path) {
  // Zeroed first, so that a failed stat yields mode 0 and the comparison in the test fails instead
  // of reading garbage.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ReportRender, GoldenBody) {
  // Each paragraph aims at one rule: internal terms change in prose but not in inline code, and
  // "worker" changes while "workers" stays; the script block vanishes with its text; relative
  // links and images shrink to spans; a bare address becomes a link even when it directly follows
  // a Chinese character.
  const std::string md =
      "# 报告 JSON\n\n"
      "正文 JSON 与 worker，workers 不变，`JSON worker` 保留。\n\n"
      "<script>alert(1)</script>\n\n"
      "[相对](./a.html) [站外](https://a.example.com/x?q=1 \"提示\") <mailto:x@example.com>\n\n"
      "![图](img/a.png) ![远](https://img.example.com/a.png)\n\n"
      "见https://a.example.com/p/1。 和（https://c.example.com/x）\n\n"
      "- [x] 已做\n- [ ] 未做\n\n"
      "```python {#id .cls}\nprint(\"JSON https://x.example.com\")\n```\n\n"
      "| 左 | 中 |\n|:--|:-:|\n| a | https://d.example.com/t, |\n\n"
      "end https://e.example.com/q。\n";
  auto r = renderReportBody(md);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->title, "报告 结构化数据");
  const std::string rel = R"( target="_blank" rel="noopener noreferrer")";
  // The full stop "。" and the comma after an address stay outside the link, whereas the full-width
  // "）" is taken as part of the address and percent-encoded in the href. The empty line after the
  // second paragraph is where the script block stood.
  EXPECT_EQ(r->body,
            "<h1>报告 结构化数据</h1>\n"
            "<p>正文 结构化数据 与 采集任务，workers 不变，<code>JSON worker</code> 保留。</p>\n\n"
            "<p><span>相对</span> <a href=\"https://a.example.com/x?q=1\"" + rel +
                " title=\"提示\">站外</a> <span>mailto:x@example.com</span></p>\n"
                "<p><span>图</span> <img class=\"report-image\" src=\"https://img.example.com/a.png\" alt=\"远\" "
                "loading=\"lazy\"/></p>\n"
                "<p>见<a href=\"https://a.example.com/p/1\"" + rel +
                ">https://a.example.com/p/1</a>。 和（<a href=\"https://c.example.com/x%EF%BC%89\"" + rel +
                ">https://c.example.com/x）</a></p>\n"
                "<ul>\n<li><input type=\"checkbox\" disabled=\"\" checked=\"\"/> 已做</li>\n"
                "<li><input type=\"checkbox\" disabled=\"\"/> 未做</li>\n</ul>\n"
                "<pre><code class=\"language-python\">print(&#34;JSON https://x.example.com&#34;)\n</code></pre>\n"
                "<table>\n<thead>\n<tr>\n<th align=\"left\">左</th>\n<th align=\"center\">中</th>\n</tr>\n</thead>\n"
                "<tbody>\n<tr>\n<td align=\"left\">a</td>\n<td align=\"center\"><a href=\"https://d.example.com/t\"" +
                rel + ">https://d.example.com/t</a>,</td>\n</tr>\n</tbody>\n</table>\n"
                "<p>end <a href=\"https://e.example.com/q\"" + rel + ">https://e.example.com/q</a>。</p>\n");
  // The visible text taken from the sanitised tree is the body's own.
  EXPECT_EQ(r->visible, *visibleReportText(r->body));
  // The whole page passes the self-check.
  EXPECT_FALSE(validateGeneratedHTML(renderReportShell(r->title, r->body)).err);
}

TEST(ReportRender, SanitiserRules) {
  // Covers what is dropped and what is reduced: the javascript link keeps its text in a span, the
  // iframe and the comment leave nothing, start="3a" is removed while start="3" stays, and of two
  // class names just "task-list" survives.
  auto s = sanitizeRenderedFragment(
      R"X(<div id="x" style="c" class="task-list evil"><a href="javascript:alert(1)" onclick="x">t</a>)X"
      R"X(<iframe src="https://x.example.com"></iframe><ol start="3a"><li>a</li></ol><ol start="3"></ol>)X"
      R"X(<td align="MIDDLE">c</td><input type="text"><!-- c -->see http://a.example.com/x(1)).</div>)X");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s,
            R"X(<div class="task-list"><span>t</span><ol><li>a</li></ol><ol start="3"></ol>c<span></span>see )X"
            R"X(<a href="http://a.example.com/x(1)" target="_blank" rel="noopener noreferrer">http://a.example.com/x(1)</a>).</div>)X");
  // Closing brackets are split off only when they outnumber the opening ones. From "x(1))!" the
  // "!" goes first, then one ")" because there are two against one "(", and the balanced "x(1)"
  // remains.
  EXPECT_EQ(splitTrailingURLPunctuation("https://a.example/x(1))!"),
            (std::pair<std::string, std::string>{"https://a.example/x(1)", ")!"}));
  // Wording inside an address must not change, or the link would point elsewhere: the first JSON
  // is replaced, the one in the path is kept.
  EXPECT_EQ(sanitizeReportText("JSON https://a.example/JSON DOM selectors"),
            "结构化数据 https://a.example/JSON 页面结构 selectors");
}

TEST(ReportRender, URLAndPageChecks) {
  // Surrounding spaces and upper case are accepted, and so is a space in the path, but not a space
  // in the host or a tab. A scheme other than http or https, a missing scheme and an empty host
  // are all refused.
  for (auto [url, ok] : std::vector<std::pair<const char*, bool>>{{" HTTPS://A.Example.com/x ", true},
                                                                  {"https://a.example.com/a\tb", false},
                                                                  {"https://a b.example.com/", false},
                                                                  {"https://a.example.com/a b", true},
                                                                  {"mailto:x@example.com", false},
                                                                  {"ftp://a.example.com/", false},
                                                                  {"//a.example.com/", false},
                                                                  {"a/b", false},
                                                                  {"https:///path", false}}) {
    EXPECT_EQ(isFullHTTPURL(url), ok) << url;
  }
  // One page carrying several faults at once, to show that the check goes on after the first and
  // returns its counters together with the error.
  auto check = validateGeneratedHTML(
      "<html><head><title>https://t.example.com</title><style>a{background:url(https://s.example.com)}</style></head>"
      "<body><a href=\"https://a.example.com\">x</a><a href=\"https://b.example.com\">y</a><a href=\"\">z</a>"
      "<pre>https://p.example.com</pre><img src=\"a.png\" onerror=\"x\"></body></html>");
  ASSERT_TRUE(check.err);
  EXPECT_EQ(check.counts.Anchors, 3);
  EXPECT_EQ(check.counts.EmptyHref, 1);
  // Addresses stand in the title, the style and the pre, yet just one of them counts as bare text.
  EXPECT_EQ(check.counts.BareURLs, 1);
  // Two anchors with an address lack target and rel, but each message appears once: repeated
  // faults are merged in the text, while the counters keep the numbers.
  EXPECT_EQ(check.err.Text(),
            "HTML 安全自检失败：anchor is missing target=_blank; anchor is missing rel=noopener noreferrer; image has a "
            "non-HTTP(S) src; event handler attribute onerror; empty anchor href; bare URL text");
}

TEST(ReportRender, ContentGates) {
  // These words satisfy the required sections of the formal gate and are 21 characters long with
  // their spaces, hence the n - 21 below. body(1500) therefore has exactly 1500 visible
  // characters, provided that the pre block adds none.
  const std::string kinds = "结论 标杆 首页 代表商品 差距 行动建议";
  auto body = [&](std::size_t n) { return "<p>" + kinds + std::string(n - 21, 'x') + "</p><pre>long code</pre>"; };
  auto pass = validateRenderedReportBody(body(1500));
  ASSERT_TRUE(pass) << pass.error().Text();
  EXPECT_EQ(pass->Characters, 1500);
  // One character below the limit, so that the boundary itself is pinned: 1500 passes and 1499
  // fails.
  auto fail = validateRenderedReportBody(body(1499));
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().Text(),
            "report.md 未达到正式报告门槛，不能渲染 report.html。缺失：正文长度不足 1500 字符。请先基于采集数据手写/综合深度 "
            "report.md");
  // A required word inside inline code does not count as its section, so the summary is still
  // reported missing.
  EXPECT_TRUE(validateRenderedReportBody("<h2>Banner</h2><code>结论</code>").error().Text().find("结论/摘要") !=
              std::string::npos);
  EXPECT_EQ(validateCustomRenderedReportBody("<pre><code>only code</code></pre>").error().Text(),
            "custom report Markdown has no visible content");
}

TEST(ReportRender, WritesPagesAndRefusesUnsafeOnes) {
  strutil::ScopedTempDir dir;
  // The inline tags check that raw HTML is left out while its text "&" remains and is escaped in
  // the title.
  const std::string md = put(dir, "r.md", "# 标题 <b>&</b>\n\n正文 JSON。\n");
  const std::string html = (dir.path() / "out" / "r.html").string();
  auto r = RenderCustomReportContext(bg, md, html, "");
  ASSERT_TRUE(r) << r.error().Text();
  // A new page gets 0644 although its Markdown input was written with 0600. The out directory did
  // not exist either, so rendering must create it.
  EXPECT_EQ(modeOf(html), 0644u);
  // The 14 characters are "标题 &" (4), a separator (1) and "正文 结构化数据。" (9), so they are counted
  // after the wording has been replaced.
  EXPECT_EQ(toJSON(*r).dump(),
            R"({"ok":true,"html_path":")" + html +
                R"(","md_source":"input","markdown_quality":{"characters":14,"missing_required_sections":[]},)"
                R"("link_check":{"anchors":0,"bare_urls":0,"nested_anchors":0,"empty_href":0,"pre_write_anchors":0}})");
  const std::string page = *readFileContext(bg, html);
  EXPECT_NE(page.find("<title>标题 &amp;</title>"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);

  ::chmod(html.c_str(), 0600);
  // The call above passed an empty title and took the name from the first heading; here the
  // argument is used, and its special characters must arrive escaped.
  ASSERT_TRUE(RenderCustomReportContext(bg, md, html, "A <&> title"));
  // Overwriting keeps the mode the page already had, here the 0600 set by the chmod, rather than
  // going back to 0644.
  EXPECT_EQ(modeOf(html), 0600u);
  EXPECT_NE(readFileContext(bg, html)->find("<h1>A &lt;&amp;&gt; title</h1>"), std::string::npos);

  // A title holding an address is never linked: the page fails its check.
  const std::string before = *readFileContext(bg, html);
  auto bad = RenderCustomReportContext(bg, md, html, "see https://x.example.com");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("bare URL text"), std::string::npos);
  // A page that fails its check must not replace the earlier one, so the content is compared byte
  // for byte.
  EXPECT_EQ(*readFileContext(bg, html), before);

  // Input and output are the same path here; without the refusal the page would overwrite its own
  // source.
  EXPECT_EQ(RenderCustomReportContext(bg, md, md, "").error().Text(),
            "report HTML output must differ from the Markdown input");
  EXPECT_NE(RenderReportContext(bg, md, html, "").error().Text().find("正文长度不足 1500 字符"), std::string::npos);
  EXPECT_EQ(RenderCustomReportContext(bg, put(dir, "code.md", "```\nonly\n```\n"), html, "").error().Text(),
            "custom report Markdown has no visible content");
  auto dirOut = RenderCustomReportContext(bg, md, dir.str(), "");
  ASSERT_FALSE(dirOut);
  EXPECT_EQ(dirOut.error().Text(), "write report HTML " + dir.str() + ": output path is a directory");
  // Local faults carry their errno up, so they are named as the caller's.
  EXPECT_EQ(errors::Errno(dirOut.error()), EISDIR);
  // The input is a regular file, so using it as a directory in the output path must fail with
  // ENOTDIR.
  auto underFile = RenderCustomReportContext(bg, md, md + "/sub/r.html", "");
  ASSERT_FALSE(underFile);
  EXPECT_EQ(errors::Errno(underFile.error()), ENOTDIR) << underFile.error().Text();
  // Each argument contains the placeholder of the other. The title must come out literally, which
  // shows that inserted text is not scanned again for placeholders.
  EXPECT_EQ(renderReportShell("{{REPORT_BODY}}", "{{REPORT_TITLE}}").find("<title>{{REPORT_BODY}}</title>") !=
                std::string::npos,
            true);
}

}  // namespace
}  // namespace sellbox::competitoranalysis
