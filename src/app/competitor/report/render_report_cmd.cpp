/*
 * Builds the command that renders one Markdown report to HTML and gives its failures a reason the
 * caller can act on. The factory ties flags to a shared options object; on a run, the options are
 * checked first, then a time limit is set, then the renderer is called through a replaceable hook.
 * A renderer error passes through one mapping function before it leaves the command, while a
 * result is printed as a JSON envelope. A small loader for JSON files sits beside this path and
 * takes no part in it.
 */
#include "app/competitor/report/render_report_cmd.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "app/competitor/shared/flags.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/frame/commands/path_flags.hpp"
#include "app/frame/commands/report_markdown_input.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/report/report_render.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "errors/try.hpp"
#include "jsonstrict/lenient.hpp"
#include "pathutils/input.hpp"
#include "strutil/utf8.hpp"
#include "validate/path.hpp"

namespace sellbox::app::competitor {
namespace {

// Text made only of whitespace counts as blank, so an input of " " is refused just like an absent
// one.
bool blank(const std::string& s) { return strutil::TrimSpace(s).empty(); }

// Pure description: nothing here enforces a rule. The flag names must stay equal to those
// registered in newCompetitorAnalysisRenderReportCommand, and the reasons to those
// analysisRenderError lets through.
StaticCommandContract renderReportContract() {
  StaticCommandContract contract;
  contract.Idempotent = true;
  contract.OutputFields = {
      {"html_path", "string", "Rendered report HTML path"},
      {"markdown_quality", "object", "Report source validation summary"},
      {"link_check", "object", "HTML link validation summary"},
  };
  contract.RequiredFlags = {{"input", true}, {"html-output", true}};
  // Two entries share exit code 30, so a caller has to read the reason to tell bad Markdown from
  // Markdown that is too large.
  contract.ExitCodes = {{30, reasons::kReportMarkdownInvalid, "The Markdown does not pass the report's checks; the message names what"},
                        {30, reasons::kInputLimitExceeded,
                         "The Markdown asks for more work than a report may (lines, blocks, marks, links, table cells or "
                         "nesting; subreason markdown_budget_exceeded)"},
                        {10, reasons::kTimeout,
                         "Rendering ran out of its --timeout (subreason render_timeout): nothing was written; run it "
                         "again with a larger --timeout"}};
  contract.Samples = {{"input", "report.md"}, {"html-output", "report.html"}};
  contract.InputFiles = {{"input", "markdown",
                          "The competitor-analysis report the agent authored, as Markdown (not empty); links in it "
                          "are checked in the rendered HTML",
                          nullptr,
                          "# Competitor analysis: water bottles\n\n## Summary\n\nExample Drinkware leads on price "
                          "at a 500-piece MOQ.\n"}};
  return contract;
}

// The steps stop at the first failure: validation errors leave as they are, and only errors of the
// renderer go through analysisRenderError.
cobracmd::Result runRenderReport(cobracmd::Command& cmd, const AnalysisRenderOptions& options) {
  SELLBOX_TRY(validateCompetitorAnalysisRenderOptions(options.Input, options.Output, options.Title, options.Timeout));
  // Declared as a local so that the limit stays alive for the whole render call below. The
  // validation above has already refused a zero or negative duration.
  competitoranalysis::Timeout limit(cli::CommandContext(), options.Timeout);
  auto rendered = renderCompetitorAnalysisCustomReport()(limit.context(), options.Input, options.Output, options.Title);
  if (!rendered) return std::unexpected(analysisRenderError(rendered.error()));
  return writeSuccessEnvelopeJSONWithMeta(&cmd, competitoranalysis::toJSON(*rendered), nullptr);
}

}  // namespace

// Returns a reference to the one stored function, so an assignment through it changes the renderer
// for all later calls in the process.
AnalysisRenderFunc& renderCompetitorAnalysisCustomReport() {
  static AnalysisRenderFunc render = competitoranalysis::RenderCustomReportContext;
  return render;
}

// Checks run in a fixed order and the first failure wins: with a timeout of 0 and a blank input,
// only the timeout is reported. The output path is merely required to be non-blank here.
std::expected<void, errors::Error> validateCompetitorAnalysisRenderOptions(const std::string& input,
                                                                           const std::string& output,
                                                                           const std::string& /*title*/,
                                                                           std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(errors::NewValidation("--timeout must be greater than zero",
                                                 {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  if (blank(input) || blank(output)) {
    return std::unexpected(errors::NewValidation("--input and --html-output are required",
                                                 {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  // The two formatted texts are the next steps offered for an absent file and for an empty one.
  // Only the error of this check is used; its success value is dropped.
  auto path = checkReportMarkdownInput(
      input, pathFlagBound("workflow.competitor-analysis.render-report", "input"),
      fmt::format("Write the report Markdown to {} or pass --input the file that holds it, then run render-report "
                  "again.",
                  input),
      fmt::format("{} is empty: write the report Markdown into it or pass --input another file, then run "
                  "render-report again.",
                  input));
  if (!path) return std::unexpected(path.error());
  return {};
}

// The order of the tests matters, because the last return turns whatever reaches it into invalid
// Markdown.
errors::Error analysisRenderError(const errors::Error& err) {
  // Tested first, and errors::Is also finds the condition inside a wrapped error, so a render that
  // ran out of time is not blamed on the Markdown.
  if (errors::Is(err, errors::Condition::DeadlineExceeded) || errors::Is(err, errors::Condition::Canceled)) {
    // The local work ran out of its bound, not a fault of the program: the
    // same run with a longer bound (or a shorter report) can finish.
    return errors::NewValidation("competitor-analysis report rendering timed out",
                                 {errors::WithReason(reasons::kTimeout), errors::WithSubreason("render_timeout"),
                                  errors::WithRetryable(true),
                                  errors::WithHint("Run render-report again with a larger --timeout, or with a shorter --input report."),
                                  errors::WithCause(err)});
  }
  // Over the report's work budget: refused by that name, not as bad content.
  if (const errors::Structured* s = err.Find(); s != nullptr && s->Reason == reasons::kInputLimitExceeded) return err;
  // A folder or file in the way of the page is no fault of the Markdown: the
  // frame names it as the local fault it is.
  if (!err.IsStructured() && errors::LocalPathErrno(errors::Errno(err))) return err;
  // Everything else lands here, for instance the refusal to write the page over its own input. The
  // renderer's text becomes the message and the error itself stays attached as the cause.
  return errors::NewValidation(err.Text(), {errors::WithReason(reasons::kReportMarkdownInvalid), errors::WithCause(err)});
}

// A failed read and a failed decode give the same empty result, so callers cannot tell them apart.
// The ordered type keeps object keys in the order of the file.
std::optional<nlohmann::ordered_json> loadCompetitorAnalysisJSON(const std::string& path) {
  auto bytes = pathutils::ReadInputFile(path, {.bound = pathutils::kJSONInput});
  if (!bytes) return std::nullopt;
  nlohmann::ordered_json value = jsonstrict::DecodeOrDiscarded<nlohmann::ordered_json>(*bytes);
  // Discarded is not the same as JSON null: a decoded null is returned as a value.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::unique_ptr<cobracmd::Command> newCompetitorAnalysisRenderReportCommand() {
  auto cmd = cobracmd::NewCommand("render-report", "Render authored competitor-analysis Markdown to validated HTML");
  // The flags write through raw pointers into this object, so it must outlive this function; the
  // copy of the shared pointer captured by Run keeps it alive.
  auto options = std::make_shared<AnalysisRenderOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&options->Input, flagnames::kFlagInput, "", "", "Path to authored report Markdown");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagInput, "Markdown");
  f.StringVar(&options->Output, flagnames::kFlagHtmlOutput, "", "", "Path to write report HTML");
  f.StringVar(&options->Title, flagnames::kFlagTitle, "", "", "Optional HTML title override");
  // Repeats the two-minute default of AnalysisRenderOptions; change both together.
  f.DurationVar(&options->Timeout, flagnames::kFlagTimeout, "", std::chrono::minutes(2), "Maximum render runtime");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), renderReportContract);
  cmd->Run = [options](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return runRenderReport(c, *options);
  };
  return cmd;
}

}  // namespace sellbox::app::competitor
