/*
 * Runs one report render from flag values to printed result. newRenderReportCommand binds the
 * flags to a shared value object, which its Run closure hands to runRenderReport. That function
 * checks the required flags, then the input, then the output path, then that the two are different
 * files, and calls the renderer only when all of this holds. A refusal for too much work is
 * returned unchanged; other render failures are wrapped with a hint that renderReportHint picks
 * from the error's type or text. The static contract describes the same command to callers, with
 * an example report.
 */
#include "app/system/render_report_cmd.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/commands/path_flags.hpp"
#include "app/frame/commands/report_markdown_input.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/system/flags.hpp"
#include "app/system/reasons.hpp"
#include "cobracmd/command.hpp"
#include "errors/try.hpp"
#include "jsonstrict/json.hpp"
#include "render/checks.hpp"
#include "render/report.hpp"
#include "pathutils/input.hpp"
#include "validate/path.hpp"

namespace sellbox::app {
namespace {

using RenderReportJSON = nlohmann::ordered_json;

// The default template is written twice, here and where the flag is registered, so a change has to
// be made in both places.
struct RenderReportFlagValues {
  std::string Input;
  std::string HTMLOutput;
  std::string Skill;
  std::string Title;
  std::string Template = "amazon";
  bool AllowMissingSections = false;
};

errors::Error renderReportMissingFlag(std::string_view flag) {
  return errors::NewValidation(std::string(flag) + " is required", {errors::WithReason(system::reasons::kMissingRequiredParameter)});
}

// Works on text alone, so the path need not exist and symbolic links are not followed:
// "/d/sub/../new.html" becomes "/d/new.html". The error_code overload keeps absolute() from
// throwing for a failure such as an unreadable working directory; the path is then returned as it
// was given.
std::string renderReportAbsolute(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  if (ec) return std::string(path);
  return abs.lexically_normal().string();
}

// A report that passes the gate of the examples' skill (hp): its sections,
// and more than the 1500 characters it asks for.
constexpr std::string_view kRenderReportExample = R"md(# 瑜伽垫热销爆品洞察报告：2026年12月

## 执行摘要

本月瑜伽垫类目询盘环比上升18%，订单数上升11%，增长主要来自北美与西欧的健身房和瑜伽馆批量采购。热销款集中在6mm与8mm厚度的TPE双色垫，单价带在4至7美元之间，起订量以100件为主。环保材质与定制印花是买家询问最多的两项卖点；带收纳绑带、附赠网袋的组合装转化率明显高于单品。建议本月优先补齐TPE双色款的定制打样能力，同时把天然橡胶款作为高客单价补充，避开已经拥挤的低价PVC价格带。

## 热品排行榜

| 排名 | 商品 | 价格区间（美元） | 近30天询盘 | 近30天订单 |
| --- | --- | --- | --- | --- |
| 1 | TPE双色防滑瑜伽垫 6mm | 4.2-5.8 | 412 | 96 |
| 2 | 天然橡胶PU面瑜伽垫 4mm | 11.5-14.0 | 268 | 41 |
| 3 | 加宽加厚NBR健身垫 10mm | 3.6-4.9 | 233 | 58 |
| 4 | 软木TPE复合瑜伽垫 | 8.8-10.5 | 187 | 27 |
| 5 | 可折叠旅行瑜伽垫 1.5mm | 5.1-6.6 | 149 | 22 |

排行依据近30天询盘量排序，订单数用于判断询盘质量。第一名的询盘量约为第二名的1.5倍，且订单转化率在五款中最高，是本月最值得跟进的款式。

## Top5深度分析

第一名TPE双色垫的优势在于价格与质感的平衡：双层发泡结构兼顾回弹与防滑，重量约900克，适合健身房整箱采购。买家提问集中在是否无味、能否定制颜色与激光刻字，以及外箱尺寸能否降低海运成本。第二名天然橡胶垫单价高，但买家多为精品瑜伽馆和品牌商，对抓地力、PU面吸汗性能和环保检测报告要求严格，询盘到订单的周期较长。第三名NBR加厚垫主要面向家用入门市场，价格敏感，竞争激烈，适合作为引流款而不是利润款。第四名软木复合垫的卖点是天然纹理与环保叙事，适合做礼盒套装。第五名折叠旅行垫的需求具有明显季节性，节前两个月询盘上升，适合提前备货。

## 买家需求画像

主要买家类型为健身房与瑜伽馆采购、运动用品批发商、跨境电商卖家三类。采购偏好上，批发商看重起订量与交期，通常要求三十天内交货；电商卖家看重定制包装与单件快递尺寸；场馆采购看重耐用性和统一配色。约六成询盘提到环保材质或检测认证，约四成要求定制标志。买家常见顾虑包括色差、气味、边缘开胶和运输压痕，回复时附上实拍视频与检测报告能明显缩短沟通周期。

## 竞争格局

当前在架的同类商品超过两千款，低价PVC价格带（2至3美元）供给最密集，利润空间已被压缩。TPE中端价格带（4至7美元）仍有差异化空间，可以从双色工艺、定制刻字和组合装入手。天然橡胶高端价格带供给较少，但对工厂的工艺和认证要求更高。头部店铺普遍提供免费打样和七天出样，新进入者需要在出样速度和沟通响应上至少追平。

## 风险评估

原材料价格波动会直接影响TPE和天然橡胶款的报价，建议报价单注明有效期。海运旺季运费上涨可能抵消价格优势，可以通过压缩包装体积来对冲。合规方面，出口欧盟的产品需要准备相关化学物质检测报告，宣传环保卖点时要有可核验的证明。定制订单的色差与刻字错误是售后纠纷的主要来源，应在打样确认单中写明色号与允许误差。

## 供应商推荐

| 供应商 | 主营 | 优势 | 建议 |
| --- | --- | --- | --- |
| 示例运动用品厂A | TPE双色垫 | 七天出样，支持激光刻字 | 作为主力款合作方 |
| 示例橡胶制品厂B | 天然橡胶PU面垫 | 有环保检测报告，质感好 | 用于高端款与品牌客户 |
| 示例健身器材厂C | NBR加厚垫 | 价格低，产能大 | 用于引流款与大单 |

推荐优先与A厂建立主力款合作，并用B厂补充高端产品线；C厂适合在大促前集中下单。每家供应商都应先索取样品并核对检测报告，再确定长期合作。
)md";

StaticCommandContract renderReportContract() {
  StaticCommandContract contract;
  // The example is offered as one that passes the hp gate, so shortening it or renaming a section
  // can make this description untrue.
  contract.InputFiles = {{"input", "markdown",
                          "The report the agent wrote, as Markdown; its first H1 is the HTML title unless --title "
                          "gives one; each skill's gate asks for its own sections and length (the example passes hp's)",
                          nullptr, std::string(kRenderReportExample)}};
  contract.Idempotent = true;
  // Both failures exit with 30, so a caller has to tell them apart by the reason.
  contract.ExitCodes = {{30, system::reasons::kRenderFailed,
                         "The Markdown does not pass the skill's report gate (a missing section, link or table), "
                         "or the skill is unknown; the message names what"},
                        {30, system::reasons::kInputLimitExceeded,
                         "The Markdown asks for more work than a report may (lines, blocks, marks, links, table cells or "
                         "nesting; subreason markdown_budget_exceeded)"}};
  // These rows are kept by hand beside the object that render::ToJSON builds for the success
  // envelope; a key changed there needs its row changed here.
  contract.OutputFields = {
      {"html_path", "string", "Rendered report HTML path"},
      {"md_source", "string", "Source markdown path or 'input'"},
      {"markdown_quality", "object", "Report source validation summary"},
      {"link_check", "object", "HTML link validation summary"},
  };
  return contract;
}

// What fixes a failed render, and whether --allow-missing-sections would
// waive it: it waives missing sections only, never the minimum length, the
// link check or a leaked table separator.
std::string renderReportHint(const errors::Error& failure, const RenderReportFlagValues& flags) {
  // Tested before the error itself, because without a known skill there is no gate whose sections
  // or length could be advised on.
  if (render::LookupSkill(flags.Skill) == nullptr) return "Pass --skill hp, ma, bo, dd or pwexo, then render again.";
  if (const auto* gate = errors::As<render::QualityGateError>(failure)) {
    // Built before the branch since both kinds of gate failure may need it. With a minimum of 1500
    // it reads "lengthen the report to at least 1500 characters", followed by the note that no
    // flag waives this.
    const std::string length =
        fmt::format("lengthen the report to at least {} characters (no flag waives the minimum length)",
                    gate->MinimumLength);
    // Missing sections come first because they are what the flag can waive. If the report is also
    // too short, passing the flag would only lead to the next refusal, so the length advice is
    // added to the same hint.
    if (!gate->Sections.empty()) {
      return fmt::format(
          "Add the sections the message names to the report markdown, or pass --allow-missing-sections to render "
          "with them listed at the top of the page{}, then render again.",
          gate->TooShort ? "; either way " + length : "");
    }
    // Reached when length is the only problem. If the flag was already passed, the hint also
    // explains why it did not help.
    return fmt::format("In the report markdown, {}{}, then render again.", length,
                       flags.AllowMissingSections ? "; --allow-missing-sections waives missing sections only" : "");
  }
  // A leaked table separator is recognized by its error type, but a failed link check only by a
  // phrase in the message. If the renderer rewords that phrase, link failures fall through to the
  // general hint at the end.
  const bool pageCheck = errors::As<render::TableSeparatorError>(failure) != nullptr ||
                         failure.Text().find("HTML 链接自检失败") != std::string::npos;
  if (pageCheck) {
    return "Fix in the report markdown the links or tables the message names, then render again; "
           "--allow-missing-sections waives missing sections only, not this check.";
  }
  return "Fix what the message names, then render again.";
}

cobracmd::Result runRenderReport(cobracmd::Command& cmd, const RenderReportFlagValues& flags) {
  // Only an empty string counts as missing here; a value of blanks goes on to the path checks or
  // to the renderer.
  if (flags.Input.empty()) return std::unexpected(renderReportMissingFlag("--input"));
  if (flags.HTMLOutput.empty()) return std::unexpected(renderReportMissingFlag("--html-output"));
  // An unknown skill is the renderer's to report.
  if (flags.Skill.empty()) return std::unexpected(renderReportMissingFlag("--skill"));

  // The macro leaves the function with the error if the check fails. From here on the checked
  // paths are used and not the raw flag values.
  SELLBOX_ASSIGN_OR_RETURN(const std::string input,
                           checkReportMarkdownInput(flags.Input, pathFlagBound("workflow.render-report", "input"),
                                                    flags.Input, flags.Input));
  SELLBOX_ASSIGN_OR_RETURN(const std::string htmlOutput,
                           validate::SafeOutputPathForFlag(flags.HTMLOutput, "--html-output"));
  // This has to come before rendering, because writing the page would destroy the source. Both
  // paths go through the file system where possible, so an output that is a hard link or symbolic
  // link to the input is caught too.
  if (isSameFile(input, htmlOutput)) {
    return std::unexpected(errors::NewValidation(
        "--input and --html-output must not point to the same file",
        {errors::WithReason(system::reasons::kOutputWouldOverwriteInput),
         errors::WithHint("Use different paths for input (.md) and output (.html).")}));
  }

  render::ReportInput options;
  options.InputPath = input;
  options.HTMLOutputPath = htmlOutput;
  options.Skill = flags.Skill;
  options.Template = flags.Template;
  // An empty title is passed on as it is; choosing the first H1 instead is left to the renderer.
  options.Title = flags.Title;
  options.AllowMissingSections = flags.AllowMissingSections;
  auto rendered = render::Report(options);
  // Over the report's work budget: the named refusal as it is.
  if (!rendered && rendered.error().Find() != nullptr &&
      rendered.error().Find()->Reason == system::reasons::kInputLimitExceeded) {
    return std::unexpected(rendered.error());
  }
  if (!rendered) {
    // Taken once and used for both the JSON on standard error and the returned error, so the two
    // streams carry the same text.
    const std::string message = rendered.error().Text();
    // The ordered JSON type prints the keys as inserted: ok, error_type, message, input and, for
    // some skills, template.
    RenderReportJSON failure = RenderReportJSON::object();
    failure["ok"] = false;
    // This identifier differs from the reason on the returned error, which is kRenderFailed.
    // Callers may match on either one, so they are not interchangeable.
    failure["error_type"] = system::reasons::kReportMarkdownInvalid;
    failure["message"] = message;
    failure["input"] = input;
    // The lookup gives null for an unknown skill, which also ends up in this branch, so the
    // pointer is tested before its setting is read.
    if (const render::SkillConfig* skill = render::LookupSkill(flags.Skill); skill && skill->IncludeTemplateInOutput) {
      failure["template"] = flags.Template;
    }
    jsonstrict::EncodeOptions indented;
    indented.indent = 2;
    cmd.ErrOrStderr() << jsonstrict::Encode(failure, indented) << "\n";
    // The renderer's error is kept as the cause, while the reason and hint are set on the new
    // error around it.
    return std::unexpected(
        errors::NewValidation(message, {errors::WithReason(system::reasons::kRenderFailed),
                                        errors::WithHint(renderReportHint(rendered.error(), flags)),
                                        errors::WithCause(rendered.error())}));
  }
  return writeSuccessEnvelopeJSONWithMeta(&cmd, render::ToJSON(*rendered), nullptr);
}

}  // namespace

bool isSameFile(std::string_view a, std::string_view b) {
  struct stat first{};
  struct stat second{};
  const std::string left(a);
  const std::string right(b);
  // stat follows symbolic links, so a link and its target compare equal. Both calls must succeed;
  // an output that does not exist yet makes the first comparison impossible and leads to the
  // textual one. The inode is compared together with the device because inode numbers repeat
  // across file systems.
  if (::stat(left.c_str(), &first) == 0 && ::stat(right.c_str(), &second) == 0) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  return renderReportAbsolute(left) == renderReportAbsolute(right);
}

std::unique_ptr<cobracmd::Command> newRenderReportCommand() {
  auto cmd = newNoArgsCommand(
      "render-report", "Render a Markdown report into customer-facing HTML",
      "Render a Markdown report into customer-facing HTML.\n\n"
      "Supports 5 skill types (hp/ma/bo/dd/pwexo), each with its own quality gate,\n"
      "subtitle, and link domain configuration. All differences are config-driven.\n\n"
      "Examples:\n"
      "  sellbox workflow render-report --skill hp --input report.md --html-output report.html\n"
      "  sellbox workflow render-report --skill bo --template opportunity --input report.md --html-output report.html\n"
      "  sellbox workflow render-report --skill pwexo --input report.md --html-output report.html");

  // The flags are bound to addresses inside this object and are filled in after this function has
  // returned. The Run closure holds a shared pointer to it, which keeps those addresses valid for
  // as long as the closure exists.
  auto values = std::make_shared<RenderReportFlagValues>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&values->Input, "input", "", "", "Path to the report.md file (required)");
  (void)describeInputFileFlag(*cmd, "input", "Markdown");
  f.StringVar(&values->HTMLOutput, "html-output", "", "", "Path to write the report.html file (required)");
  f.StringVar(&values->Skill, system::flagnames::kFlagSkill, "", "",
              "Skill type (required): hp, ma, bo, dd, or pwexo");
  f.StringVar(&values->Title, "title", "", "", "Override HTML title (default: first Markdown H1)");
  f.StringVar(&values->Template, "template", "", "amazon",
              "BO report template type: amazon, global, websearch, opportunity (only for --skill bo)");
  f.BoolVar(&values->AllowMissingSections, "allow-missing-sections", "", false,
            "允许缺失 QualitySections 章节（豁免渲染校验，缺节将在 HTML 顶部标注）");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), renderReportContract);

  // The pointer is captured by value; capturing the local by reference would leave it dangling
  // once the command is returned.
  cmd->Run = [values](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return runRenderReport(c, *values);
  };
  return cmd;
}

}  // namespace sellbox::app
