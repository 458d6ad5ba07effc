// A 1 MiB competitor report through the whole page pipeline (conversion,
// sanitising, content gate, shell and page self-check) against the
// converter's plain conversion of the same Markdown with the same
// extensions, side by side in one run. Prints both medians and the ratio.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "competitoranalysis/report/report_render.hpp"

namespace {

// Appends whole sections until the text holds at least `bytes` bytes, so the result can overshoot
// by part of a section. The size counts UTF-8 bytes, not characters.
std::string report(std::size_t bytes) {
  std::string md = "# 竞品分析报告\n\n";
  for (int i = 0; md.size() < bytes; ++i) {
    md += "## 第 " + std::to_string(i) + " 部分：结论与店铺首页装修深拆\n\n";
    // The section number goes into the links so that sections differ. The paragraph mixes a bare
    // URL for the autolink extension, an absolute link and a relative one.
    md += "本节的 JSON 数据来自 worker 采集，详见 https://shop" + std::to_string(i) +
          ".en.veltrix.com/products/" + std::to_string(i) + ".html。竞店的 **首页楼层** 与 _主图_ 对比如下，"
          "参考 [商品](https://www.veltrix.com/p/" + std::to_string(i) + ".html) 与 [相对链接](./x.html)。\n\n";
    md += "| 店铺 | 指标 | 说明 |\n|:--|--:|---|\n";
    for (int r = 0; r < 8; ++r) {
      // The number varies by row and section: row 2 of section 3 gives 2 * 17 + 3 = 37.
      md += "| 店铺 " + std::to_string(r) + " | " + std::to_string(r * 17 + i) +
            " | 起草订单指数 DOM selector 说明 https://a.example.com/t/" + std::to_string(r) + " |\n";
    }
    // Adds a task list, inline raw HTML and a fenced block whose JSON contains a URL.
    md += "\n- [x] 已完成的动作\n- [ ] 待定动作 <b>raw</b>\n\n```json\n{\"worker\": \"JSON https://x.example.com\"}\n```\n\n";
    md += "> 表格解读：平台指数不代表真实访客量，差距诊断与下一步建议见后文。\n\n";
  }
  return md;
}

std::string plainConversion(const std::string& md) {
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  // The lookup finds an extension only once the core extensions are registered, which main does
  // before the first conversion.
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(parser, md.data(), md.size());
  cmark_node* doc = cmark_parser_finish(parser);
  // The extension list belongs to the parser, so the parser is freed only after rendering.
  char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser));
  std::string out(html);
  // The renderer returns a malloc'ed buffer that the caller owns; it has been copied into `out` by
  // now.
  free(html);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sellbox::competitoranalysis;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  cmark_gfm_core_extensions_ensure_registered();
  const std::string md = report(1 << 20);
  // Summing the output sizes, and using the sum in the exit code, keeps the conversions from being
  // optimised away.
  std::size_t sink = 0;
  const double plain = sellbox::bench::medianMillis(runs, [&] { sink += plainConversion(md).size(); });
  // Each step feeds the next: the visible text goes to the gate, the title and body to the shell,
  // and the finished page to the check. A failure aborts, so a pipeline that stopped early never
  // counts as a fast run.
  const double full = sellbox::bench::medianMillis(runs, [&] {
    auto body = renderReportBody(md);
    if (!body) std::abort();
    auto gate = customReportGate(body->visible);
    if (!gate) std::abort();
    const std::string page = renderReportShell(body->title, body->body);
    GeneratedHTMLCheck check = validateGeneratedHTML(page);
    if (check.err) {
      std::fprintf(stderr, "%s\n", check.err.Text().c_str());
      std::abort();
    }
    sink += page.size();
  });
  std::printf("markdown %zu bytes, %d runs\nplain conversion %.1f ms\nreport pipeline  %.1f ms\nratio %.2fx (aim: 5x)\n",
              md.size(), runs, plain, full, full / plain);
  return sink == 0 ? 1 : 0;
}
