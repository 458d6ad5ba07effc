/*
 * Turns failures of commands into structured errors, each with a reason a program can match and a
 * hint or action telling the user what to do next. The new... functions build an error from plain
 * values, mostly through a few shared helpers that keep reasons and wording uniform. The
 * normalize... functions and classifyInputFileError take an existing error instead: a null one
 * stays null, recognised ones are reworded, and the order of their checks decides which answer
 * wins. Where a subreason is set, the reason stays general and the subreason names the exact case.
 */
#include "app/frame/contracts/static_errors.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "app/frame/reasons.hpp"
#include "errors/reasons.hpp"
#include "pathutils/input.hpp"
#include "strutil/strutil.hpp"
#include "config/config_error.hpp"

namespace sellbox::app {

namespace {

using strutil::TrimView;

// Shortcut for validation errors that carry just a reason and a hint; those that need a subreason,
// suggestions or details call NewValidation directly.
errors::Error validation(std::string message, std::string reason, std::string hint) {
  return errors::NewValidation(std::move(message), {errors::WithReason(std::move(reason)), errors::WithHint(std::move(hint))});
}

// The error itself, or the OS error that a failed file operation carries
// directly, says "does not exist"; deeper wrapping does not count.
bool isNotExistItself(const errors::Error& err) {
  // OwnCondition looks at this error alone. A PathError gets one further look, at its direct
  // causes; an error with any other condition returns false without its causes being examined.
  if (err.OwnCondition() == errors::Condition::NotExist) return true;
  if (err.OwnCondition() != errors::Condition::PathError) return false;
  for (const errors::Error& cause : err.Causes()) {
    if (cause.OwnCondition() == errors::Condition::NotExist) return true;
  }
  return false;
}

// A missing or unreadable input file has one answer in every family: 30
// `invalid_parameter_value`, subreason `input_file_unreadable`; the cause is
// message says which.
constexpr char kUnreadable[] = "input_file_unreadable";
// Serves as a marker as well as wording: classifyInputFileError writes it in front of the path and
// later recognises its own missing-file error by this prefix.
constexpr std::string_view kMissingText = "required input file does not exist: ";

// Each caller passes a hint that is not empty, so it is attached without a check.
errors::Error unreadable(std::string message, std::string_view hint) {
  return errors::NewValidation(std::move(message), {errors::WithReason(frame::reasons::kInvalidParameterValue),
                                                    errors::WithSubreason(kUnreadable), errors::WithHint(std::string(hint))});
}

}  // namespace

// The flag goes into the message as given, dashes included: "--event-id" yields "--event-id is
// required". An empty subreason or hint is left out instead of being stored as an empty text.
errors::Error newMissingRequiredFlagError(std::string_view flag, std::string_view hint, std::string_view subreason) {
  errors::Options options{errors::WithReason(frame::reasons::kMissingRequiredParameter)};
  if (!subreason.empty()) options.push_back(errors::WithSubreason(std::string(subreason)));
  if (!hint.empty()) options.push_back(errors::WithHint(std::string(hint)));
  return errors::NewValidation(fmt::format("{} is required", flag), options);
}

// Choices are joined twice, with "|" in the message and ", " in the hint: for recovered, failed
// and handoff the hint reads "Use one of: recovered, failed, handoff." It does not test the given
// value; the caller has already refused it.
errors::Error newInvalidChoiceError(std::string_view flag, std::string_view given, const std::vector<std::string>& choices,
                                    std::string_view subreason) {
  errors::Options options{errors::WithReason(frame::reasons::kInvalidParameterValue),
                          errors::WithHint(fmt::format("Use one of: {}.", fmt::join(choices, ", ")))};
  if (!subreason.empty()) options.push_back(errors::WithSubreason(std::string(subreason)));
  return errors::NewValidation(
      fmt::format("{} must be one of {} (got {})", flag, fmt::join(choices, "|"), strutil::Quote(given)), options);
}

errors::Error newMissingEventIDError() {
  return newMissingRequiredFlagError("--event-id", "Provide --event-id <id> to finalize a recovery event.",
                                     frame::reasons::kMissingEventId);
}

errors::Error newMutuallyExclusiveFlagsError(std::string_view first, std::string_view second) {
  return validation(fmt::format("{} and {} cannot be used together", first, second), frame::reasons::kConflictingFlags,
                    fmt::format("Choose either {} or {}.", first, second));
}

// Either flag would do, so neither is required by itself and the one-flag wording of
// newMissingRequiredFlagError does not fit.
errors::Error newMissingRecoverySelectorError() {
  return errors::NewValidation(
      "either --last or --event-id is required",
      {errors::WithReason(frame::reasons::kMissingRequiredParameter),
       errors::WithSubreason(frame::reasons::kMissingRecoverySelector),
       errors::WithHint("Provide --last to use the most recent event, or --event-id <id> to target a specific event.")});
}

// A blank value counts as a missing parameter and any other as an invalid one. Both carry the same
// subreason, so code matching on that sees a single case.
errors::Error newInvalidRecoveryOutcomeError(std::string_view given) {
  if (strutil::Blank(given)) {
    return newMissingRequiredFlagError("--outcome", "Use one of: recovered, failed, handoff.",
                                       frame::reasons::kInvalidRecoveryOutcome);
  }
  // The accepted outcomes stand here and, as text, in the hint above; change both together.
  return newInvalidChoiceError("--outcome", given, {"recovered", "failed", "handoff"},
                               frame::reasons::kInvalidRecoveryOutcome);
}

errors::Error newUnsupportedShellError(std::string_view shell) {
  return validation(fmt::format("unsupported shell: {}", shell), frame::reasons::kUnsupportedShell,
                    "Supported shells: bash, zsh, fish.");
}

errors::Error newMissingRegistryURLError() {
  return errors::NewDiscovery(
      "registry URL is not configured",
      {errors::WithReason("registry_url_missing"),
       errors::WithHint("Reinstall or rebuild the package with a valid built-in discovery URL. Raw binaries may also "
                        "provide an adjacent sellbox-runtime.json file.")});
}

// The count only fills the message. Both the message and the action send the reader to
// details.failures, so the caller must put the list under that key; details is attached as handed
// in.
errors::Error newPreparedNothingError(std::string_view command, std::size_t failures,
                                      const nlohmann::ordered_json& details) {
  return errors::NewValidation(
      fmt::format("{} failed: no dataset was prepared ({} source failure(s) in details.failures)", command, failures),
      {errors::WithReason(errors::reasons::kCollectionIncomplete), errors::WithSubreason("prepare_failed"),
       errors::WithActions({"Report the source failures listed in details.failures; do not retry with altered "
                            "dates."}),
       errors::WithDetails(details)});
}

// The hint explains in prose while the action holds the bare command line, ready to run.
errors::Error newDynamicCatalogAuthRequiredError() {
  return errors::NewAuth(
      "dynamic command catalog requires authentication",
      {errors::WithReason(frame::reasons::kNotAuthenticated),
       errors::WithHint("Run sellbox auth login, then execute a new sellbox command to load dynamic commands."),
       errors::WithActions({"sellbox auth login"})});
}

// Rewords the three runtime config failures it knows and returns every other error unchanged. The
// config error's Kind becomes the reason, so callers can still tell the cases apart.
errors::Error normalizeRuntimeConfigError(const errors::Error& err) {
  if (!err) return {};
  const config::Error* cfg = errors::As<config::Error>(err);
  if (!cfg) return err;
  // Both pointers are set in each branch that reaches the final return; the last branch leaves
  // early, so neither is used while null.
  const char* message = nullptr;
  const char* hint = nullptr;
  if (cfg->Kind == config::kRuntimeConfigReadFailed) {
    message = "runtime config could not be read";
    hint = "Verify the runtime config file path or rebuild the binary with a valid built-in discovery URL.";
  } else if (cfg->Kind == config::kRuntimeConfigParseFailed) {
    message = "runtime config is not valid JSON";
    hint = "Fix the runtime config JSON or rebuild the binary with a valid built-in discovery URL.";
  } else if (cfg->Kind == config::kRegistryURLInvalid) {
    message = "registry URL is invalid";
    hint = "Provide a valid HTTPS discovery URL in the runtime config, or rebuild the binary with a valid built-in "
           "discovery URL.";
  } else {
    return err;
  }
  // The new message is a fixed text, so the original error is kept as the cause to preserve its
  // detail.
  return errors::NewDiscovery(message, {errors::WithReason(cfg->Kind), errors::WithHint(hint), errors::WithCause(err)});
}

errors::Error newInvalidSchemaPathError(std::string_view message) {
  return validation(std::string(TrimView(message)), frame::reasons::kInvalidSchemaPath,
                    "Use a product, group, or command.path such as contact.user.search.");
}

// With a suggestion, the caller's message doubles as the hint and the suggested path is attached
// separately; without one, a general hint explains how to list paths and write them with dots.
errors::Error newSchemaPathNotFoundError(std::string_view message, std::string_view suggestion) {
  std::string text(TrimView(message));
  if (!suggestion.empty()) {
    // The message already says what was meant; it is the hint too.
    std::string hint = text;
    // The hint had to be copied before this call, because text is moved into it.
    return errors::NewValidation(std::move(text), {errors::WithReason(frame::reasons::kSchemaPathNotFound),
                                                   errors::WithHint(std::move(hint)),
                                                   errors::WithSuggestions({std::string(suggestion)})});
  }
  return validation(std::move(text), frame::reasons::kSchemaPathNotFound,
                    "Run sellbox schema to inspect the available paths before retrying. Use dot notation "
                    "to join path segments (e.g. workflow.market.extract-topn), not spaces.");
}

// Structured errors pass first, whatever they wrap. Only a direct "does not exist" then means an
// empty history; one buried deeper is returned as it came, so it is not mistaken for a missing
// event file.
errors::Error normalizeRecoveryLookupError(const errors::Error& err) {
  if (!err) return {};
  if (err.IsStructured()) return err;
  if (isNotExistItself(err)) {
    return validation("no captured recovery events found", frame::reasons::kRecoveryHistoryEmpty,
                      "Run a sellbox command that fails first, or provide --event-id <id>.");
  }
  return err;
}

bool inputFileAccessError(const errors::Error& err) {
  return errors::Is(err, errors::Condition::Permission) || errors::Is(err, errors::Condition::PathError);
}

// Sorts a failed read into missing, unreadable or unparsable, in that order, after letting errors
// that are already structured through. The caller's hint is used for the missing case alone; the
// other two have fixed hints.
errors::Error classifyInputFileError(std::string_view path, const errors::Error& err, std::string_view hint) {
  if (!err) return {};
  const std::string givenHint(TrimView(hint));
  // The bounded reader names every refusal; a missing file keeps the
  // workflow's own wording below.
  const auto* refusal = errors::As<pathutils::InputRefusal>(err);
  // A refusal of kind Missing is held back from the structured branch below so that it gets the
  // wording for missing files.
  const bool missing = refusal != nullptr && refusal->kind == pathutils::InputRefusal::Kind::Missing;
  if (err.IsStructured() && !missing) {
    errors::Error inner = err.FindError();
    const errors::Structured* s = inner.Self();
    // Lets an outer caller improve the hint of an error this function already built. If a first
    // pass without a hint gave the default one, a second pass with "run prepare first" keeps the
    // message, path included, and swaps the hint. Unreadable files share the subreason, so the
    // message prefix is needed to tell them apart.
    if (!givenHint.empty() && s->Subreason == kUnreadable && s->Message.starts_with(kMissingText)) {
      return unreadable(s->Message, givenHint);
    }
    // Returns the structured error found inside, not the wrapping around it.
    return inner;
  }
  // Must come before the access check: a PathError can carry "does not exist" as its cause, and
  // inputFileAccessError would accept it and blame permissions.
  if (errors::Is(err, errors::Condition::NotExist)) {
    // The hint was trimmed first, so one made only of spaces also falls back to the default.
    return unreadable(fmt::format("{}{}", kMissingText, path),
                      givenHint.empty() ? "this input file is produced by an earlier workflow step; check the "
                                          "--base-dir/round directory completeness"
                                        : givenHint);
  }
  if (inputFileAccessError(err)) {
    return unreadable(fmt::format("input file is not readable: {} ({})", path, err.Text()),
                      "check file permissions and disk state, then retry");
  }
  // Whatever is left is taken as a problem with the content, hence a different reason from the two
  // cases above; the path and the error's own text go into the message.
  return validation(fmt::format("invalid input file {}: {}", path, err.Text()), frame::reasons::kInvalidInputFile,
                    "the file content cannot be parsed; check the producing step wrote complete, valid JSON/CSV (e.g. "
                    "truncated output, NaN/Infinity)");
}

}  // namespace sellbox::app
