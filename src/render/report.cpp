// Renders a skill's Markdown report (hp, ma, bo, dd, pwexo) into one HTML page. The input is bounded in bytes
// and in tree size before parsing, its required sections checked, and the page written whole and then read
// back: links and leaked table separators are checked on the bytes on disk, not on the string in memory.
#include "render/report.hpp"

#include "render/markdown_budget.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "render/internal/html.hpp"
#include "render/markdown.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::render {
namespace {

using render_internal::htmlEscape;

// Marketplace domains the link handlers know.
constexpr std::string_view kVeltrixDomain = "veltrix.com";
// Matched as a substring of the host, so subdomains such as detail.wexo.com count too.
constexpr std::string_view kWexoDomain = "wexo.com";
constexpr std::string_view kAmazonLabel = "amazon.";

// These words replace the URL as link text. A link whose visible text shows its URL is refused by
// ValidateHTMLLinks.
constexpr std::string_view kOpenProduct = "打开商品";
constexpr std::string_view kOpenStore = "打开店铺";

// Each section name is paired with the words that count as evidence for it. One word is enough:
// the report in the tests has 买家画像 but not 买家需求, and 买家需求画像 still passes. A missing name is shown
// to the reader in the banner, so it is display text as well as a key. SectionMap is a std::map,
// so iteration follows byte order, not the order written here.
SectionMap hpSections() {
  return {{"执行摘要", {"执行摘要", "摘要", "概述"}},
          {"热品排行榜", {"热品排行", "热销商品", "热销榜", "热品榜单", "热销排行"}},
          {"Top5深度分析", {"深度分析", "Top 5", "Top5", "深度拆解"}},
          {"买家需求画像", {"买家需求", "买家画像", "采购偏好"}},
          {"竞争格局", {"竞争格局", "差异化", "价格带"}},
          {"风险评估", {"风险评估", "风险", "合规"}},
          {"供应商推荐", {"供应商推荐", "供应商", "推荐供应商"}}};
}

// The same word may back different sections in different skills: 差异化 counts toward 竞争格局 in hp but
// toward 机会与切入 here, so the lists cannot be shared.
SectionMap maSections() {
  return {{"行业规模&大盘", {"行业规模", "大盘", "增速", "市场规模"}},
          {"竞争格局", {"竞争格局", "供给密度", "在架商品"}},
          {"国家需求分布", {"国家需求", "目标国家", "需求分布", "地区"}},
          {"买家画像", {"买家画像", "买家类型", "痛点", "采购场景"}},
          {"机会与切入", {"机会", "切入", "蓝海", "差异化"}},
          {"决策结论", {"决策", "结论", "是否介入"}},
          {"行动清单", {"行动清单", "行动项", "行动建议"}}};
}

// Used four times in the bo entry: as the base sections and for the templates amazon, global and
// websearch. An edit here changes them all.
SectionMap boSections() {
  return {{"执行摘要/核心摘要", {"执行摘要", "核心摘要", "摘要", "机会全景"}},
          {"蓝海机会深度分析", {"蓝海机会", "深度分析", "机会深度"}},
          {"推荐产品与供应商", {"推荐产品", "推荐商品", "供应商", "标杆产品"}},
          {"发品策略", {"发品策略", "关键词", "标题建议", "定价"}},
          {"风险评估", {"风险评估", "风险", "挑战"}}};
}

// Stands in place of boSections for the opportunity template and is not merged with it. 市场动态与趋势
// comes in, 发品策略 drops out, SVGF becomes a keyword, and 标杆产品 no longer counts toward 推荐产品与供应商.
SectionMap boOpportunitySections() {
  return {{"执行摘要/核心摘要", {"执行摘要", "核心摘要", "摘要", "机会全景"}},
          {"蓝海机会深度分析", {"蓝海机会", "深度分析", "SVGF", "机会深度"}},
          {"推荐产品与供应商", {"推荐产品", "推荐商品", "供应商"}},
          {"市场动态与趋势", {"市场动态", "趋势", "供需趋势"}},
          {"风险评估", {"风险评估", "风险", "挑战"}}};
}

// English words sit beside the Chinese ones so that a section titled in either language can be
// recognised.
SectionMap ddSections() {
  return {{"执行摘要", {"执行摘要", "Executive Summary", "摘要"}},
          {"指标数据框架", {"指标数据", "Indicator", "指标框架", "指标表格"}},
          {"深度分析", {"深度分析", "Deep-Dive", "深度拆解"}},
          {"产品搜索与定位", {"产品搜索", "Product Search", "定位", "推荐产品"}},
          {"结论与行动", {"结论", "Conclusions", "行动建议", "Actionable"}},
          {"风险评估", {"风险评估", "Risk Assessment", "数据缺口"}},
          {"B2B供应", {"B2B", "供应", "Supply", "供应商推荐"}}};
}

// The first entry lists column titles of the product table rather than headings; the second
// collects words expected in the prose around it.
SectionMap pwexoSections() {
  return {{"商品表格", {"序号", "商品名称", "商品名", "价格", "供应商", "链接"}},
          {"找货分析", {"找货分析", "分析总结", "价格带", "场景", "推荐", "分析", "总结", "发现"}}};
}

// Built once by the lambda, under the thread-safe initialisation of a local static, and const
// afterwards, so pointers to its entries stay valid. std::less<> lets LookupSkill search with a
// string_view without building a std::string.
const std::map<std::string, SkillConfig, std::less<>>& skills() {
  static const auto table = [] {
    std::map<std::string, SkillConfig, std::less<>> t;
    // Values are positional and follow SkillConfig: subtitle, fallback title, minimum length,
    // sections, handlers, template sections, then CheckMarkdownTable, MDSourceIsPath and
    // IncludeTemplateInOutput. The three flags are adjacent bools, so swapping two of them still
    // compiles.
    t["hp"] = {"韦特力博易站热销爆品洞察报告",
               "热销爆品洞察报告",
               1500,
               hpSections(),
               {VeltrixLinkHandler},
               {},
               false,
               false,
               false};
    t["ma"] = {"韦特力博易站市场全景分析报告",
               "市场全景分析报告",
               1500,
               maSections(),
               {VeltrixLinkHandler},
               {},
               false,
               false,
               false};
    // The one entry with template sections, and the one that returns the template name in the
    // result.
    t["bo"] = {"韦特力博易站蓝海机会发掘报告",
               "蓝海机会发掘报告",
               1500,
               boSections(),
               {VeltrixLinkHandler},
               {{"amazon", boSections()},
                {"global", boSections()},
                {"websearch", boSections()},
                {"opportunity", boOpportunitySections()}},
               false,
               false,
               true};
    // The longest minimum of the table, and the one skill whose links are also tried as Amazon
    // links.
    t["dd"] = {"深度选品分析报告",
               "深度选品分析报告",
               2000,
               ddSections(),
               {VeltrixLinkHandler, AmazonLinkHandler},
               {},
               false,
               false,
               false};
    // The shortest minimum, but with the Markdown table check on. It also reports the resolved
    // input path as its source, where the other skills report the word "input".
    t["pwexo"] = {"Wexo找货报告", "Wexo找货报告", 500,  pwexoSections(), {LinkWexoHandler, VeltrixLinkHandler}, {},
                  true,           true,           false};
    return t;
  }();
  return table;
}

// True for a host below the domain, never for the domain itself. With en.veltrix.com,
// shop.en.veltrix.com passes, while open.veltrix.com ends in the same letters but has 'p' where
// the dot must be. The size test comes first because it keeps the index from wrapping below zero.
bool endsWithLabel(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// No names give an empty string, so a complete report shows no empty box.
std::string missingSectionsBanner(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string items;
  for (const auto& n : names) items += "<li>" + htmlEscape(n) + "</li>";
  return fmt::format(
      "<div "
      "class=\"quality-exempt-banner\"><strong>质量豁免说明：本报告缺少以下必需章节/表格：</strong><ul>{}</ul></div>\n",
      items);
}

// Stops inside an open title element. HTMLPage must add the escaped title next, then kStyle, which
// closes it.
constexpr std::string_view kPageHead = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";

// Closes the title element and ends inside an open h1, so the title has to follow this piece as
// well. The raw string ends at the first parenthesis followed directly by a double quote; CSS
// added here must not contain that pair.
constexpr std::string_view kStyle = R"(</title>
<style>
:root{--ink:#1f2933;--muted:#64748b;--line:#e2e8f0;--bg:#f6f8fa;--panel:#ffffff;--brand:#0f766e;--brand-soft:#e6f4f1}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--ink);font-family:-apple-system,BlinkMacSystemFont,"Segoe UI","PingFang SC","Hiragino Sans GB","Microsoft YaHei","Noto Sans CJK SC",sans-serif;line-height:1.65}
header{background:#fff;border-bottom:1px solid var(--line)}
.shell,main{max-width:1160px;margin:0 auto;padding:24px 32px}
main{padding-top:28px;padding-bottom:56px}
h1{font-size:30px;margin:0 0 6px}
h2{font-size:22px;margin:36px 0 14px;padding-top:18px;border-top:1px solid var(--line)}
h3{font-size:18px;margin:26px 0 10px}
h4{font-size:15px;margin:20px 0 8px}
.subtitle{color:var(--muted);font-size:14px}
a{color:var(--brand);text-decoration:none;word-break:break-all}
a:hover{text-decoration:underline}
blockquote,.quality-exempt-banner{margin:16px 0;padding:12px 16px;background:var(--brand-soft);border-left:4px solid var(--brand);border-radius:6px}
ul,ol{padding-left:24px}
.li-cont{color:var(--muted)}
.task-list-item{list-style:none}
.task-list-item input{margin-right:8px}
.report-image,main img{display:block;margin:16px auto;width:min(100%,420px);max-height:320px;object-fit:contain;background:#fff;border:1px solid var(--line);border-radius:10px;box-shadow:0 2px 8px rgba(15,23,42,.08)}
code{background:#eef2f6;padding:1px 5px;border-radius:4px;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:.92em}
pre{background:#0f172a;color:#e2e8f0;padding:14px 16px;border-radius:8px;overflow:auto}
pre code{background:none;padding:0;color:inherit}
.example-block{margin:16px 0;padding:12px 16px;border:1px solid var(--line);border-left:4px solid var(--brand);border-radius:6px;background:var(--panel);white-space:pre-wrap;font-family:inherit}
.table-wrap{margin:16px 0;overflow-x:auto;border:1px solid var(--line);border-radius:8px;background:var(--panel)}
table{width:100%;min-width:760px;border-collapse:collapse}
th,td{padding:8px 10px;border-bottom:1px solid var(--line);vertical-align:top;text-align:left;font-size:13px}
th{background:#f1f5f9;font-weight:600}
@media (max-width:720px){.shell,main{padding:16px}h1{font-size:24px}h2{font-size:19px}h3{font-size:16px}table{min-width:640px}.report-image,main img{width:min(100%,360px);max-height:280px}}
@media print{body{background:#fff}.shell,main{max-width:none}a{color:var(--ink)}}
</style>
</head>
<body>
<header><div class="shell"><h1>)";

// mkdir -p with mode 0755 for every directory it makes.
std::expected<void, errors::Error> makeDirs(const std::filesystem::path& dir) {
  // Grows by one component per round: for /a/b it tries /, /a and /a/b.
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // EEXIST is accepted without asking what exists. A plain file in the middle makes the next
    // mkdir fail; one at the end is caught by the stat below.
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected(errors::FromErrno("mkdir", cur.string(), errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errors::FromErrno("stat", dir.string(), errno));
  // Reached with a non-directory when the last component already exists as a file, which mkdir
  // reports as EEXIST too.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errors::FromErrno("mkdir", dir.string(), ENOTDIR));
  return {};
}

// Replaced whole so an interrupted render never leaves half a page.
std::expected<void, errors::Error> writeFile(const std::string& path, std::string_view data) {
  return pathutils::WriteFileAtomic(path, data,
                                    {.mode = 0644, .applyUmask = true, .keepExistingMode = true, .sync = false,
                                     .followLinks = true});
}

}  // namespace

std::optional<std::string> VeltrixLinkHandler(std::string_view host, std::string_view path) {
  // Product pages are tested first and on any subdomain: m.veltrix.com/product-detail/1.html gets
  // 打开商品 although m. is not among the store hosts below.
  if (host.find(kVeltrixDomain) != std::string_view::npos && path.find("/product-detail/") != std::string_view::npos) {
    return std::string(kOpenProduct);
  }
  // Stores are the bare domain, www, and names below en.veltrix.com. The host en.veltrix.com
  // itself matches none of the three.
  if (host == kVeltrixDomain || host == fmt::format("www.{}", kVeltrixDomain) ||
      endsWithLabel(host, fmt::format("en.{}", kVeltrixDomain))) {
    return std::string(kOpenStore);
  }
  // Not an error: a link that no handler claims is still rendered, with the general text 打开链接.
  return std::nullopt;
}

std::optional<std::string> AmazonLinkHandler(std::string_view host, std::string_view /*path*/) {
  // The path plays no part, so every Amazon address is labelled as a product.
  if (host.find(kAmazonLabel) != std::string_view::npos) return std::string(kOpenProduct);
  return std::nullopt;
}

std::optional<std::string> LinkWexoHandler(std::string_view host, std::string_view path) {
  const bool onDomain = host.find(kWexoDomain) != std::string_view::npos;
  // Must come before the store test, since onDomain is true for product pages too. On a detail
  // host the path does not matter.
  if ((onDomain && path.find("/offer/") != std::string_view::npos) ||
      host.find(fmt::format("detail.{}", kWexoDomain)) != std::string_view::npos) {
    return std::string(kOpenProduct);
  }
  if (onDomain) return std::string(kOpenStore);
  return std::nullopt;
}

const SkillConfig* LookupSkill(std::string_view skill) {
  // The match is exact, so "HP" finds nothing.
  auto it = skills().find(skill);
  return it == skills().end() ? nullptr : &it->second;
}

nlohmann::ordered_json ToJSON(const ReportOutput& out) {
  nlohmann::ordered_json j;
  // ordered_json keeps insertion order, and the dumped text shows it; moving these lines changes
  // the output.
  j["ok"] = out.OK;
  j["html_path"] = out.HTMLPath;
  j["md_source"] = out.MDSource;
  j["markdown_quality"] = ToJSON(out.MarkdownQuality);
  j["link_check"] = ToJSON(out.LinkCheck);
  // The key is left out rather than written as an empty string.
  if (!out.Template.empty()) j["template"] = out.Template;
  return j;
}

std::string InferTitle(std::string_view markdown, std::string_view fallback) {
  // With (?m) the heading may stand on any line, and the first match wins. Whitespace must follow
  // a single #, so neither "## 执行摘要" nor "#不是标题" is a title. The pattern is compiled once.
  static const RE2 heading(R"((?m)^#\s+(.+)$)");
  std::string title;
  if (RE2::PartialMatch(re2::StringPiece(markdown.data(), markdown.size()), heading, &title)) {
    return strutil::Trim(title);
  }
  return std::string(fallback);
}

std::string HTMLPage(std::string_view markdown, std::string_view title, std::string_view subtitle,
                           const std::vector<LinkHandler>& handlers, const std::vector<std::string>& missingSections) {
  // Already HTML, so it is added below without escaping, unlike title and subtitle.
  const std::string body = render_internal::markdownToBody(markdown, handlers);
  const std::string t = htmlEscape(title);
  std::string page;
  // Sized for the large pieces plus some room for the small ones, to spare regrowth; a longer
  // title or banner merely makes the string grow.
  page.reserve(body.size() + kStyle.size() + 512);
  page += kPageHead;
  page += t;
  page += kStyle;
  page += t;
  page += "</h1><div class=\"subtitle\">" + htmlEscape(subtitle) + "</div></div></header>\n<main>\n";
  page += missingSectionsBanner(missingSections);
  page += body;
  page += "\n</main>\n</body>\n</html>\n";
  return page;
}

std::expected<ReportOutput, errors::Error> Report(const ReportInput& input) {
  // Checked before any path is touched, and the pointer stays usable for the whole call.
  const SkillConfig* skill = LookupSkill(input.Skill);
  if (!skill)
    return std::unexpected(errors::New(fmt::format("unknown skill: {} (valid: hp, ma, bo, dd, pwexo)", input.Skill)));
  auto inPath = validate::SafeInputPathForFlag(input.InputPath, "--input");
  if (!inPath) return std::unexpected(errors::Wrapf("resolve input path", inPath.error()));
  auto outPath = validate::SafeOutputPathForFlag(input.HTMLOutputPath, "--html-output");
  if (!outPath) return std::unexpected(errors::Wrapf("resolve output path", outPath.error()));
  // Compares the resolved paths, so report.md and sub/../report.md count as one file. Without this
  // the page would replace its own source.
  if (*inPath == *outPath)
    return std::unexpected(errors::New("--input and --html-output must not point to the same file"));

  // Bounded before the Markdown is parsed: the parser needs many times the
  // file's size. A refusal other than a missing file keeps its named reason.
  auto text = pathutils::ReadInputFile(*inPath, {.bound = {kMarkdownBudget.maxBytes, "report markdown"}});
  if (!text) {
    const auto* refusal = errors::As<pathutils::InputRefusal>(text.error());
    if (refusal != nullptr && refusal->kind != pathutils::InputRefusal::Kind::Missing) {
      return std::unexpected(text.error());
    }
    return std::unexpected(errors::Wrap(fmt::format("report.md 不存在：{}", *inPath), text.error()));
  }

  // Its tree bounded too: marks, cells and nesting, not bytes alone.
  if (auto fits = CheckMarkdownBudget(*text); !fits) return std::unexpected(fits.error());
  // Runs before makeDirs, so a report refused for its quality creates neither directory nor file.
  // The result also carries the missing section names that the banner needs.
  auto quality = ValidateReportMD(*text, *skill, input.Template, input.AllowMissingSections);
  if (!quality) return std::unexpected(quality.error());
  // A string of its own, not a view: the Markdown text is emptied further down while the title is
  // still in scope.
  const std::string title = input.Title.empty() ? InferTitle(*text, skill->FallbackTitle) : input.Title;

  if (auto made = makeDirs(std::filesystem::path(*outPath).parent_path()); !made) {
    return std::unexpected(errors::Wrapf("create output directory", made.error()));
  }
  std::string page =
      HTMLPage(*text, title, skill->Subtitle, skill->LinkHandlers, quality->MissingRequiredSections);
  std::string().swap(*text);  // each text freed once the next is made
  // First pass, on the string: a page with bad links is refused here, before an earlier page at
  // the same path is replaced.
  if (auto check = ValidateHTMLLinks(page); !check) return std::unexpected(check.error());

  if (auto w = writeFile(*outPath, page); !w) return std::unexpected(errors::Wrapf("write report.html", w.error()));
  std::string().swap(page);
  // The page string was released just above, so the two copies are not held together.
  auto back = pathutils::ReadFile(*outPath);
  if (!back) return std::unexpected(errors::Wrapf("read back report.html", back.error()));
  auto links = ValidateHTMLLinks(*back);
  if (!links) return std::unexpected(links.error());
  // Checked after the write, so the error can carry the path of a page that exists and can be
  // opened to find the cells.
  if (const std::int64_t leaked = CountLeakedTableSeparators(*back); leaked > 0) {
    return std::unexpected(NewTableSeparatorError(leaked, *outPath));
  }

  ReportOutput out;
  out.OK = true;
  out.HTMLPath = *outPath;
  out.MDSource = skill->MDSourceIsPath ? *inPath : "input";
  // Moves the result out, so it has to stay after HTMLPage, which reads the missing sections from
  // it.
  out.MarkdownQuality = std::move(*quality);
  // The other counts keep their defaults and appear as 0 in the JSON.
  out.LinkCheck.Anchors = links->Anchors;
  if (skill->IncludeTemplateInOutput) out.Template = input.Template;
  return out;
}

}  // namespace sellbox::render
