#include "app/system/render_report_cmd.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/commands/path_flags.hpp"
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

std::string renderReportAbsolute(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  if (ec) return std::string(path);
  return abs.lexically_normal().string();
}

staticCommandContract renderReportContract() {
  staticCommandContract contract;
  contract.InputFiles = {{"input", "markdown",
                          "The report the agent wrote, as Markdown; its first H1 is the HTML title unless --title "
                          "gives one",
                          nullptr,
                          "# Store opportunities: December\n\n## Summary\n\nInquiries rose 18% on the month.\n"}};
  contract.Idempotent = true;
  contract.ExitCodes = {{30, system::reasons::kRenderFailed,
                         "The Markdown does not pass the skill's report gate (a missing section, link or table), "
                         "or the skill is unknown; the message names what"},
                        {30, system::reasons::kInputLimitExceeded,
                         "The Markdown asks for more work than a report may (lines, blocks, marks, links, table cells or "
                         "nesting; subreason markdown_budget_exceeded)"}};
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
  if (render::LookupSkill(flags.Skill) == nullptr) return "Pass --skill hp, ma, bo, dd or pwexo, then render again.";
  if (const auto* gate = errors::As<render::QualityGateError>(failure)) {
    const std::string length =
        fmt::format("lengthen the report to at least {} characters (no flag waives the minimum length)",
                    gate->MinimumLength);
    if (!gate->Sections.empty()) {
      return fmt::format(
          "Add the sections the message names to the report markdown, or pass --allow-missing-sections to render "
          "with them listed at the top of the page{}, then render again.",
          gate->TooShort ? "; either way " + length : "");
    }
    return fmt::format("In the report markdown, {}{}, then render again.", length,
                       flags.AllowMissingSections ? "; --allow-missing-sections waives missing sections only" : "");
  }
  const bool pageCheck = errors::As<render::TableSeparatorError>(failure) != nullptr ||
                         failure.Text().find("HTML 链接自检失败") != std::string::npos;
  if (pageCheck) {
    return "Fix in the report markdown the links or tables the message names, then render again; "
           "--allow-missing-sections waives missing sections only, not this check.";
  }
  return "Fix what the message names, then render again.";
}

cobracmd::Result runRenderReport(cobracmd::Command& cmd, const RenderReportFlagValues& flags) {
  if (flags.Input.empty()) return std::unexpected(renderReportMissingFlag("--input"));
  if (flags.HTMLOutput.empty()) return std::unexpected(renderReportMissingFlag("--html-output"));
  // An unknown skill is the renderer's to report.
  if (flags.Skill.empty()) return std::unexpected(renderReportMissingFlag("--skill"));

  SELLBOX_ASSIGN_OR_RETURN(const std::string input, validate::SafeInputPathForFlag(flags.Input, "--input"));
  // Checked against the text bound before anything reads it: the Markdown
  // parser needs many times a file's size in memory.
  auto size = pathutils::CheckInputFile(input, {.bound = pathFlagBound("workflow.render-report", "input")});
  if (!size) {
    const auto* refusal = errors::As<pathutils::InputRefusal>(size.error());
    const bool absent = refusal == nullptr || refusal->kind == pathutils::InputRefusal::Kind::Missing ||
                        S_ISDIR(refusal->type);
    if (!absent) return std::unexpected(size.error());
    return std::unexpected(errors::NewValidation(
        "report markdown input does not exist",
        {errors::WithReason(system::reasons::kInvalidParameterValue), errors::WithHint(flags.Input)}));
  }
  if (*size == 0) {
    return std::unexpected(errors::NewValidation(
        "report markdown input is empty", {errors::WithReason(system::reasons::kInvalidParameterValue), errors::WithHint(flags.Input)}));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::string htmlOutput,
                           validate::SafeOutputPathForFlag(flags.HTMLOutput, "--html-output"));
  if (isSameFile(input, htmlOutput)) {
    return std::unexpected(errors::NewValidation(
        "--input and --html-output must not point to the same file",
        {errors::WithReason(system::reasons::kOutputWouldOverwriteInput),
         errors::WithHint("Use different paths for input (.md) and output (.html).")}));
  }

  render::RenderInput options;
  options.InputPath = input;
  options.HTMLOutputPath = htmlOutput;
  options.Skill = flags.Skill;
  options.Template = flags.Template;
  options.Title = flags.Title;
  options.AllowMissingSections = flags.AllowMissingSections;
  auto rendered = render::RenderReport(options);
  // Over the report's work budget: the named refusal as it is.
  if (!rendered && rendered.error().Find() != nullptr &&
      rendered.error().Find()->Reason == system::reasons::kInputLimitExceeded) {
    return std::unexpected(rendered.error());
  }
  if (!rendered) {
    const std::string message = rendered.error().Text();
    RenderReportJSON failure = RenderReportJSON::object();
    failure["ok"] = false;
    failure["error_type"] = system::reasons::kReportMarkdownInvalid;
    failure["message"] = message;
    failure["input"] = input;
    if (const render::SkillConfig* skill = render::LookupSkill(flags.Skill); skill && skill->IncludeTemplateInOutput) {
      failure["template"] = flags.Template;
    }
    jsonstrict::EncodeOptions indented;
    indented.indent = 2;
    cmd.ErrOrStderr() << jsonstrict::Encode(failure, indented) << "\n";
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
  if (::stat(left.c_str(), &first) == 0 && ::stat(right.c_str(), &second) == 0) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  return renderReportAbsolute(left) == renderReportAbsolute(right);
}

std::unique_ptr<cobracmd::Command> newRenderReportCommand() {
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = "render-report";
  cmd->Short = "Render a Markdown report into customer-facing HTML";
  cmd->Long =
      "Render a Markdown report into customer-facing HTML.\n\n"
      "Supports 5 skill types (hp/ma/bo/dd/pwexo), each with its own quality gate,\n"
      "subtitle, and link domain configuration. All differences are config-driven.\n\n"
      "Examples:\n"
      "  sellbox workflow render-report --skill hp --input report.md --html-output report.html\n"
      "  sellbox workflow render-report --skill bo --template opportunity --input report.md --html-output report.html\n"
      "  sellbox workflow render-report --skill pwexo --input report.md --html-output report.html";
  cmd->ArgsRule = cobracmd::NoArgs();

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

  cmd->Run = [values](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return runRenderReport(c, *values);
  };
  return cmd;
}

}  // namespace sellbox::app
