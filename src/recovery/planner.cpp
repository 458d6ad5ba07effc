/*
 * Turns a failure context into an action plan through three ordered checks, then packs a plan and
 * its inputs into one bundle. A stopped run with a resume command is answered first, then a
 * stopped run whose own answer says whether it may be repeated; whatever is left goes to a
 * constant rule table searched from the top. The category is first mapped onto the table's own
 * values, so the search finds a row whatever text came in. Bundling takes the plan as given and
 * does not compare it with the context.
 */
#include "recovery/planner.hpp"

#include <array>

#include <fmt/format.h>

#include "strutil/strutil.hpp"

namespace sellbox::recovery {
namespace {

// The views point at string literals and category constants, which live as long as the program.
// That lets the table be constexpr, and Plan copies the texts into owned strings.
struct Rule {
  std::string_view category;
  // Whether the row applies to reads only, to everything else only, or to any
  // operation kind.
  enum class Kind { Any, Read, Other } kind;
  double confidence;
  bool shouldRetry;
  bool shouldStop;
  std::string_view safeAction;
  std::string_view humanAction;
};

// A category needs one Any row or a Read and Other pair. With half a pair, the other operations
// would match nothing in Plan and get confidence 0 and empty action lists. Each row sets exactly
// one of shouldRetry and shouldStop.
constexpr std::array kRules = {
    Rule{category::kAuth, Rule::Kind::Any, 0.98, false, true, "prompt for re-authentication before retrying",
         "sign in again or refresh credentials"},
    Rule{category::kInput, Rule::Kind::Any, 0.97, false, true, "show the validation issue without retrying",
         "correct the command input and run again"},
    Rule{category::kNetwork, Rule::Kind::Read, 0.94, true, false, "retry after checking connectivity",
         "verify network access if retries keep failing"},
    Rule{category::kNetwork, Rule::Kind::Other, 0.94, false, true,
         "stop and verify whether the mutation may have completed before retrying",
         "check the system state before repeating the mutation"},
    Rule{category::kPermission, Rule::Kind::Any, 0.96, false, true, "stop before repeating an unauthorized operation",
         "request the required permission or use an authorized account"},
    Rule{category::kRateLimit, Rule::Kind::Read, 0.95, true, false, "wait before retrying the same request",
         "reduce request frequency if the limit keeps triggering"},
    Rule{category::kRateLimit, Rule::Kind::Other, 0.95, false, true,
         "stop and verify whether the mutation may have been applied before retrying",
         "confirm the write state before attempting the mutation again"},
    Rule{category::kResourceNotFound, Rule::Kind::Any, 0.96, false, true,
         "avoid retrying until the identifier is verified",
         "confirm the resource identifier or create the resource first"},
    Rule{category::kInterrupted, Rule::Kind::Any, 0.5, false, true,
         "check what the stopped run did before running it again",
         "inspect the stopped run's output and state, then decide whether to run it again"},
    Rule{category::kUnknown, Rule::Kind::Any, 0.3, false, true, "capture the error details without guessing a retry",
         "inspect the error output and decide the next step manually"},
};

// Compares byte for byte, so "Auth" and " auth" both become "unknown". The returned view points at
// static text, not into the argument, so it may outlive it.
std::string_view normalizeCategory(std::string_view value) {
  for (const Rule& r : kRules)
    if (r.category == value) return r.category;
  return category::kUnknown;
}

// A run stopped by a signal (exit 130 or 143) or a cancel, as opposed to
// one that failed on its own.
bool stoppedRun(const FailureContext& context) {
  // The codes follow the shell's rule of 128 plus the signal number: 130 is SIGINT (2), 143 is
  // SIGTERM (15). One sign is enough, so exit code 0 with "request_canceled" still counts as
  // stopped.
  return context.ExitCode == 130 || context.ExitCode == 143 || context.FailureReason == "request_canceled" ||
         context.FailureReason == "cli_wait_cancelled";
}

std::string shellLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& arg : argv) {
    if (!out.empty()) out += ' ';
    // Quoting word by word keeps an argument with a space in one piece when the line is pasted
    // into a shell: runs/a b/m.json becomes 'runs/a b/m.json'.
    out += strutil::POSIXShellWord(arg);
  }
  return out;
}

}  // namespace

ActionPlan Planner::Plan(const FailureContext& context) const {
  // A stopped run that knows how to go on is resumed, whatever stopped it:
  // its saved state keeps what it had done.
  if (stoppedRun(context) && !context.ResumeArgv.empty()) {
    const std::string line = shellLine(context.ResumeArgv);
    ActionPlan plan;
    // This branch keeps the context's own category, while the branch for the run's answer reports
    // "interrupted" instead.
    plan.Category = std::string(normalizeCategory(context.ErrorCategory));
    plan.Confidence = 0.9;
    plan.ShouldRetry = true;
    plan.ShouldStop = false;
    plan.SafeActions = {"resume the stopped run with: " + line};
    plan.HumanActions = {"run " + line + " to resume the run from its saved state"};
    plan.Evidence = {fmt::format("error category {}", plan.Category), "run stopped before it finished",
                     "resume command captured"};
    return plan;
  }
  // A stopped run's own answer says whether it may go again: the plan
  // follows it rather than guess.
  if (stoppedRun(context) && context.Retryable.has_value()) {
    ActionPlan plan;
    plan.Category = std::string(category::kInterrupted);
    plan.Confidence = 0.9;
    plan.ShouldRetry = *context.Retryable;
    plan.ShouldStop = !*context.Retryable;
    if (*context.Retryable) {
      plan.SafeActions = {"run the same command again: it was stopped before it finished and its answer says it "
                          "may be run again"};
      plan.HumanActions = {"run the stopped command again"};
    } else {
      plan.SafeActions = {"check what the stopped run did before running it again: its answer says not to retry"};
      plan.HumanActions = {"inspect the stopped run's output and state, then decide whether to run it again"};
    }
    plan.Evidence = {fmt::format("error category {}", plan.Category), "run stopped before it finished",
                     fmt::format("the run's answer said retryable {}", *context.Retryable ? "true" : "false")};
    return plan;
  }
  const std::string_view cat = normalizeCategory(context.ErrorCategory);
  // The match is exact, so "Read", "unknown" and an empty kind count as non-reads and get the stop
  // row for network and rate-limit failures.
  const bool read = context.OperationKind == operation::kRead;
  ActionPlan plan;
  plan.Category = std::string(cat);
  plan.Evidence.push_back(fmt::format("error category {}", cat));
  // Only the presence of a reason is noted; its text does not enter the plan.
  if (!context.FailureReason.empty()) plan.Evidence.emplace_back("failure reason captured");
  for (const Rule& r : kRules) {
    if (r.category != cat) continue;
    if (r.kind == Rule::Kind::Read && !read) continue;
    if (r.kind == Rule::Kind::Other && read) continue;
    plan.Confidence = r.confidence;
    plan.ShouldRetry = r.shouldRetry;
    plan.ShouldStop = r.shouldStop;
    plan.SafeActions = {std::string(r.safeAction)};
    plan.HumanActions = {std::string(r.humanAction)};
    break;
  }
  return plan;
}

AnalysisBundle Executor::Execute(const FailureContext& context, const Replay& replay, const ActionPlan& plan) const {
  AnalysisBundle bundle;
  bundle.EventID = context.EventID;
  bundle.Context = context;
  bundle.Replay = replay;
  bundle.Plan = plan;
  bundle.OperatorActions = plan.HumanActions;
  // Each branch of Plan fills HumanActions, so its plans give "handoff" here; "unknown" needs a
  // plan built elsewhere with no human action and neither flag set.
  const bool handoff = !plan.HumanActions.empty() || plan.ShouldStop || plan.ShouldRetry;
  bundle.FinalizeHint = std::string(handoff ? outcome::kHandoff : outcome::kUnknown);
  return bundle;
}

}  // namespace sellbox::recovery
