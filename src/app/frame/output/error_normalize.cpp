#include "app/frame/output/error_normalize.hpp"

#include "app/frame/catalog/business_session.hpp"
#include "app/frame/annotations.hpp"
#include "app/frame/reasons.hpp"
#include "errors/reasons.hpp"
#include "strutil/strutil.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/output/unknown_guidance.hpp"
#include "pathutils/beneath.hpp"

namespace sellbox::app {

namespace {

using strutil::TrimView;

constexpr std::string_view kInvalidValueHint =
    "Check the flag value type in `sellbox schema <command.path> --format json`, then retry with a valid value.";

size_t utf8LeadLength(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// Where the long flag name starts after the first flag mark of an
// invalid-argument text: ` for "--name"` or, for a flag with a one-letter
// form, ` for "-x, --name"`. npos when there is no mark.
size_t flagNameStart(std::string_view text) {
  constexpr std::string_view kLead = " for \"-";
  for (size_t pos = text.find(kLead); pos != std::string_view::npos; pos = text.find(kLead, pos + 1)) {
    const size_t after = pos + kLead.size();
    if (after >= text.size()) break;
    if (text[after] == '-') return after + 1;
    const size_t letter = utf8LeadLength(static_cast<unsigned char>(text[after]));
    if (text[after] != '"' && text.substr(after + letter, 4) == ", --") return after + letter + 4;
  }
  return std::string_view::npos;
}

// A local file or folder the command cannot use: a link refused on its way,
// no permission, something else in its place, a missing folder, a full or
// read-only disk, as the failed call's errno says. The text names the path;
// the fault is the folder's, not the program's.
bool localPathFault(const errors::Error& err) {
  if (pathutils::AsBeneathRefusal(err) != nullptr) return true;
  return errors::LocalPathErrno(errors::Errno(err));
}

// A file a command writes (an answer, a record, a dump) that its folder
// cannot take is the caller's to mend, whichever step built the error; the
// standard output names no path of the caller's and stays as it is.
void localOutputFaultIsTheCallers(errors::Structured& s) {
  if (s.Reason != errors::reasons::kWriteOutputFailed || s.ExitCode != 70 || !localPathFault(s.Cause)) return;
  if (s.Subreason == "write_result_failed") return;
  s.Category = errors::Category::Validation;
  s.ExitCode = 30;
  s.explicitExitCode = true;
}

bool isRefusedFlagValue(const errors::Structured& s) {
  return s.Reason == frame::reasons::kInvalidParameterValue &&
         (s.Subreason == "invalid_number" || s.Subreason == "invalid_boolean" || s.Subreason == "invalid_flag_value");
}

// The parser names a refused value's kind; what to do next depends on the
// flag, which only its text names.
void addFlagValueGuidance(errors::Structured& s) {
  std::string hint(kInvalidValueHint);
  std::vector<std::string> actions = {"Find the flag in the command schema params list.",
                                      "Convert the value to the declared type before retrying."};
  const std::string& text = s.Message;
  if (invalidFlagArgumentName(text) == "timeout" && text.find(" duration") != std::string::npos) {
    // A command whose --timeout is a duration: seconds alone are what it refused.
    hint = "For --timeout, expected a duration with a unit (e.g. --timeout 180s or --timeout 3m). " + hint;
    actions.front() = "For --timeout, pass a duration with a unit (e.g. --timeout 180s).";
  } else if (invalidFlagArgumentName(text) == "timeout") {
    hint = "For --timeout, expected integer seconds (e.g. --timeout 180). " + hint;
    actions.front() = "For --timeout, pass integer seconds (e.g. --timeout 180).";
  }
  s.Hint = std::move(hint);
  s.Actions = std::move(actions);
}

}  // namespace

std::string invalidFlagArgumentName(std::string_view text) {
  const size_t start = flagNameStart(text);
  if (start == std::string_view::npos) return {};
  const size_t close = text.find('"', start);
  if (close == std::string_view::npos) return {};
  std::string_view name = text.substr(start, close - start);
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  return std::string(name);
}

errors::Error normalizeExecutionError(const errors::Error& err) {
  if (!err) return {};
  if (errors::Structured* s = err.Find()) {
    if (isRefusedFlagValue(*s) && strutil::Blank(s->Hint)) addFlagValueGuidance(*s);
    localOutputFaultIsTheCallers(*s);
    return err;
  }
  // A plain error carries no reason: its words classify nothing; only the
  // business layer's typed errors are named here.
  return normalizeBusinessDomainError(err);
}

namespace {

// A command of a workflow group (workflow, optimizeflow, publishflow, ...),
// not a catalog tool command: its run did its work before printing.
bool commandIsWorkflowStep(Command& cmd) {
  if (cmd.Annotations.contains(std::string(kDynamicCommandPath))) return false;
  Command* top = &cmd;
  while (top->Parent() != nullptr && top->Parent()->HasParent()) top = top->Parent();
  if (top == &cmd && !cmd.HasParent()) return false;
  const std::string name = top->Name();
  return name == "workflow" || name.ends_with("flow");
}

}  // namespace

errors::Error normalizeExecutionErrorWithCommand(Command* cmd, const errors::Error& err) {
  errors::Error e = normalizeExecutionError(err);
  if (!cmd || !e.IsStructured()) return e;
  errors::Error s = e.FindError();
  errors::Structured* record = s.Self();
  if (record->Reason == frame::reasons::kUnknownFlag) augmentUnknownFlagWithCommandContext(cmd, s);

  const std::string expr(TrimView(commandJQExpr(cmd)));
  if (expr.empty()) return e;
  if (record->Reason == frame::reasons::kJqEvalError) {
    record->JQExpr = expr;
    record->JQStage = "eval";
    // The filter runs on a workflow step's result: the step has run, and
    // what it did stands. Said as a catalog write says it.
    if (commandIsWorkflowStep(*cmd)) {
      record->Hint =
          "The step ran: what it did stands, only --jq could not print its result. Do not run the step again to "
          "see it; read the state it left (its status command or the files it wrote), and fix the expression for "
          "the next command.";
      record->Retryable = false;
      record->retryableSet = true;
    }
  } else if (record->Reason == frame::reasons::kJqParseError) {
    record->JQExpr = expr;
    record->JQStage = "parse";
  }
  return s;
}

errors::Error ensureStructuredExecutionError(const errors::Error& err) {
  if (!err) return {};
  if (err.IsStructured()) return err;
  if (localPathFault(err)) {
    return errors::NewValidation(
        std::string(TrimView(err.Text())),
        {errors::WithReason(frame::reasons::kInvalidParameterValue), errors::WithSubreason("local_path_unusable"),
         errors::WithHint("The file or folder the message names cannot be used as it is (a link, no permission, "
                          "something else in its place, or a full disk): fix it or name another, then run the "
                          "command again."),
         errors::WithCause(err)});
  }
  return errors::NewInternal(std::string(TrimView(err.Text())),
                             {errors::WithReason(frame::reasons::kCliUnclassifiedError), errors::WithCause(err)});
}

}  // namespace sellbox::app
