// Tests of the chat download run: error normalisation in order of precedence, the result projection, the
// catalog gateway the pipeline calls through, the blocking run, and the download-run command's modes and help.
// Errors are built as the pipeline makes them (runtime codes wrapped by a stage); the gateway tests run over a
// scripted runner and a small catalog, so calls can be checked for what they carry and what they share.
#include "app/chatanalysis/download/download_run.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/chatanalysis/shared/test_support.hpp"
#include "jobruntime/analysis_plan.hpp"
#include "objectstore/durable_root.hpp"
#include "jobruntime/job_manager.hpp"
#include "objectcontract/errorkind.hpp"
#include "jobruntime/ready.hpp"
#include "jobruntime/succeeded_checkpoint.hpp"
#include "chatdownload/source/source_errors.hpp"
#include "errors/display.hpp"
#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "executor/test_support.hpp"
#include "pathutils/beneath.hpp"
#include "ir/test_support.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace dlrunT_dr = jobruntime;
namespace dlrunT_oc = objectcontract;
namespace dlrunT_om = objectmodel;
namespace dlrunT_ca = chatdownload;
using DlrunTJ = jsonstrict::Value;

// Puts the runtime record under a stage wrap, so a test that uses it also shows that the
// normaliser finds the code below a wrapping. The text "boom" is the record's own message.
errors::Error dlrunTRuntime(std::string code, bool retryable = true) {
  return errors::Wrapf("stage conversations", dlrunT_om::RuntimeErrorValue({std::move(code), "boom", retryable}));
}

// The reference may point into `err`, so use it only while that error lives. An error without a
// record yields the shared empty one, which makes the field expectations fail instead of
// dereferencing null.
const errors::Structured& dlrunTRecord(const errors::Error& err) {
  static const errors::Structured none;
  const errors::Structured* s = err.Self();
  return s != nullptr ? *s : none;
}

// --- normalisation -------------------------------------------------------------

struct DlrunTNormCase {
  const char* name;
  errors::Error in;
  errors::Category category;
  const char* reason;
  // Compared exactly, so "" demands an empty subreason; it does not mean "not checked".
  const char* subreason;
  bool retryable;
  // 0 leaves the exit code unchecked.
  int exitCode;
  // nullptr leaves the message unchecked, as in the rows that repeat the outcome of an earlier
  // one.
  const char* message;
};

TEST(DlrunNormalize, RowsInOrderOfPrecedence) {
  // Puts the deadline condition on top of another error, so that a row can hold two matches at
  // once.
  const auto deadline = [](errors::Error inner) {
    return errors::WithCondition("context deadline exceeded", errors::Condition::DeadlineExceeded, std::move(inner));
  };
  // Wraps the kind twice, once with a text and once with a stage, so a match has to come from the
  // kind's identity further down the chain.
  const auto kind = [](const errors::Error& k) { return errors::Wrapf("run", dlrunT_oc::WrapErrorKind(k, "x")); };
  // Used alone, joined with a binding conflict that outranks it, and joined with a Ready fault
  // that it outranks.
  const errors::Error lockHeld = kind(dlrunT_dr::ErrDownloadRuntimeLockHeld());
  // Each joined row puts the error that should lose first, so a normaliser that simply took the
  // first match would fail. Together the rows give the order: deadline or cancellation, binding
  // conflict, lock held, Ready faults, runtime code, and then structured errors.
  const std::vector<DlrunTNormCase> cases = {
      {"deadline before runtime code", deadline(dlrunTRuntime("source_auth_failed", false)), errors::Category::API,
       "timeout", "max_run_seconds_exceeded", true, 0, "chat-analysis download exceeded the requested time limit"},
      {"cancel before binding",
       errors::WithCondition("context canceled", errors::Condition::Canceled,
                             kind(dlrunT_dr::ErrAnalysisPlanBindingMismatch())),
       errors::Category::Internal, "cli_wait_cancelled", "context_canceled", true, 0,
       "chat-analysis download was interrupted before it finished"},
      {"plan binding", kind(dlrunT_dr::ErrAnalysisPlanBindingMismatch()), errors::Category::Validation,
       "invalid_parameter_value", "request_binding_mismatch", false, 30,
       "analysisRequestId is already bound to a different request"},
      {"digest", kind(dlrunT_dr::ErrDownloadRuntimeRequestDigestMismatch()), errors::Category::Validation,
       "invalid_parameter_value", "request_binding_mismatch", false, 30, nullptr},
      {"sealed", kind(dlrunT_dr::ErrAnalysisPlanAlreadySealed()), errors::Category::Validation,
       "invalid_parameter_value", "request_binding_mismatch", false, 30, nullptr},
      {"checkpoint", kind(dlrunT_dr::ErrSucceededCheckpointAlreadyCommitted()), errors::Category::Validation,
       "invalid_parameter_value", "request_binding_mismatch", false, 30, nullptr},
      {"ready committed", kind(dlrunT_dr::ErrReadyDatasetAlreadyCommitted()), errors::Category::Validation,
       "invalid_parameter_value", "request_binding_mismatch", false, 30, nullptr},
      {"binding before lock", errors::Join({lockHeld, kind(dlrunT_dr::ErrAnalysisPlanAlreadySealed())}),
       errors::Category::Validation, "invalid_parameter_value", "request_binding_mismatch", false, 30, nullptr},
      {"lock held", lockHeld, errors::Category::Validation, "invalid_parameter_value", "download_in_progress", true,
       30, "a run for this analysisRequestId is currently in progress"},
      {"lock before ready", errors::Join({kind(dlrunT_dr::ErrReadyDatasetInconsistent()), lockHeld}),
       errors::Category::Validation, "invalid_parameter_value", "download_in_progress", true, 30, nullptr},
      {"ready inconsistent before runtime code",
       errors::Join({dlrunTRuntime("source_rate_limited"), kind(dlrunT_dr::ErrReadyDatasetInconsistent())}),
       errors::Category::Validation, "invalid_parameter_value", "ready_dataset_inconsistent", false, 30,
       "chat-analysis Ready dataset does not match its committed manifest"},
      {"damaged ready manifest before runtime code",
       errors::Join({dlrunTRuntime("source_rate_limited"), kind(dlrunT_dr::ErrReadyManifestDamaged())}),
       errors::Category::Validation, "invalid_parameter_value", "ready_manifest_damaged", false, 30,
       "chat-analysis Ready manifest is damaged and cannot be verified"},
      {"runtime code before structured validation",
       errors::Join({errors::NewValidation("bad"), dlrunTRuntime("source_retryable")}), errors::Category::API,
       "mcp_unclassified_error", "source_retryable", true, 10, nullptr},
      {"link met opening the store",
       errors::Wrapf("open store", errors::Typed("refuse symbolic link /w/out/download",
                                                 pathutils::BeneathRefusal{pathutils::BeneathRefusal::Kind::Link,
                                                                           "/w/out/download"},
                                                 kind(dlrunT_dr::ErrUnsafeDownloadRuntimePath()))),
       errors::Category::Validation, "invalid_parameter_value", "symlink_output_path", false, 30,
       "output path \"/w/out/download\" must not be or pass through a symbolic link"},
      {"plain error", errors::New("disk on fire"), errors::Category::Internal, "cli_unclassified_error", "", false,
       70, "chat-analysis download stage failed"},
      {"structured API error unwrapped", errors::NewAPI("upstream 500", {errors::WithReason("mcp_upstream_rejected")}),
       errors::Category::Internal, "cli_unclassified_error", "", false, 70, "chat-analysis download stage failed"},
      {"structured auth error unwrapped",
       errors::Wrapf("list conversations", errors::NewAuth("token expired", {errors::WithSubreason(" expired "),
                                                                              errors::WithHint("Log in again.")})),
       errors::Category::Auth, "auth_error", "expired", false, 20, "token expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const errors::Error out = normalizeChatAnalysisDownloadRuntimeError(c.in);
    const errors::Structured& s = dlrunTRecord(out);
    // Without a record `s` is the shared empty one, and the comparisons below would fail with
    // misleading values, so the test stops here instead.
    ASSERT_NE(out.Self(), nullptr);
    EXPECT_EQ(s.Category, c.category);
    EXPECT_EQ(s.Reason, c.reason);
    EXPECT_EQ(s.Subreason, c.subreason);
    EXPECT_EQ(s.Retryable, c.retryable);
    // The deadline and cancellation rows use 0; for them the category and reason say enough.
    if (c.exitCode != 0) {
      EXPECT_EQ(errors::ExitCode(out), c.exitCode);
    }
    if (c.message != nullptr) {
      EXPECT_EQ(s.Message, c.message);
    }
  }
  // No error in means no error out: normalising must not turn a success into the catch-all
  // failure.
  EXPECT_FALSE(normalizeChatAnalysisDownloadRuntimeError(errors::Error{}));
}

TEST(DlrunNormalize, PlatformRowsCarryTheConditionAndHint) {
  // Here the condition has no inner error, unlike the deadline row of the table, so the match
  // cannot depend on there being something underneath.
  const errors::Error timeout = normalizeChatAnalysisDownloadRuntimeError(errors::Wrapf(
      "stage", errors::WithCondition("context deadline exceeded", errors::Condition::DeadlineExceeded)));
  EXPECT_TRUE(errors::Is(timeout, errors::Condition::DeadlineExceeded));
  EXPECT_EQ(dlrunTRecord(timeout).Hint,
            "Increase --max-run-seconds, reduce the time window, or reduce the number of accounts.");
  // The context was never stopped and has no deadline, yet its error still has to read as a
  // cancellation and not as a time-out.
  const errors::Error canceled = normalizeChatAnalysisDownloadRuntimeError(dlrunT_dr::ContextError(ctx::Context()));
  EXPECT_TRUE(errors::Is(canceled, errors::Condition::Canceled));
  // The two conditions lead to different reasons and hints, so a cancellation must not match the
  // deadline as well.
  EXPECT_FALSE(errors::Is(canceled, errors::Condition::DeadlineExceeded));
  EXPECT_EQ(dlrunTRecord(canceled).Hint,
            "Rerun the same command with the same analysisRequestId; work items that already succeeded are not "
            "downloaded again.");
  // The catch-all leaves retryable unset and carries no hint.
  const errors::Error other = normalizeChatAnalysisDownloadRuntimeError(errors::New("x"));
  // Unset is not the same as false: `Retryable` reads false in both cases, and `retryableSet`
  // alone tells them apart.
  EXPECT_FALSE(dlrunTRecord(other).retryableSet);
  EXPECT_TRUE(dlrunTRecord(other).Hint.empty());
}

// A runtime code and the record it should become. The retryable flag is both what goes in and what
// is expected back, so a row fails if the normaliser puts its own value in place of the record's.
struct DlrunTCodeCase {
  const char* code;
  bool retryable;
  errors::Category category;
  const char* reason;
  const char* subreason;
  // Says whether there is a hint at all; its wording is not compared.
  bool hint;
};

TEST(DlrunNormalize, RuntimeCodes) {
  // The codes are matched whole and by case after trimming: the row padded with a tab and a
  // newline still hits its code, while "Source_Auth_Failed" and the shortened "source_row" fall to
  // the catch-all. An unknown code still survives as the subreason, and an empty one leaves the
  // subreason empty.
  const std::vector<DlrunTCodeCase> cases = {
      {"context_canceled", false, errors::Category::Internal, "cli_wait_cancelled", "context_canceled", true},
      {"deadline_exceeded", false, errors::Category::API, "timeout", "deadline_exceeded", true},
      {"source_auth_failed", false, errors::Category::Auth, "auth_error", "source_auth_failed", true},
      {"source_transport_unavailable", true, errors::Category::API, "transport_error", "source_transport_unavailable",
       false},
      {" \tsource_rate_limited \n", true, errors::Category::API, "mcp_rate_limited", "source_rate_limited", true},
      {"source_contract_invalid", false, errors::Category::API, "mcp_invalid_response", "source_contract_invalid",
       true},
      {"source_row_missing_id", false, errors::Category::API, "mcp_invalid_response", "source_row_missing_id", true},
      {"conversation_pagination_incomplete", true, errors::Category::API, "mcp_invalid_response",
       "conversation_pagination_incomplete", true},
      {"message_window_incomplete", true, errors::Category::API, "mcp_invalid_response", "message_window_incomplete",
       true},
      {"message_window_split_budget_exhausted", true, errors::Category::API, "mcp_invalid_response",
       "message_window_split_budget_exhausted", true},
      {"source_resource_limit_exceeded", false, errors::Category::Validation, "resource_limit_exceeded",
       "source_resource_limit_exceeded", true},
      {"source_retryable", true, errors::Category::API, "mcp_unclassified_error", "source_retryable", false},
      {"dependency_object_missing", true, errors::Category::Internal, "cli_internal_error",
       "dependency_object_missing", false},
      {"dependency_object", true, errors::Category::Internal, "cli_unclassified_error", "dependency_object", false},
      {"stage_ready_policy_failed", true, errors::Category::API, "partial_stage_failure", "stage_ready_policy_failed",
       true},
      {"stage_not_terminal", true, errors::Category::API, "partial_stage_failure", "stage_not_terminal", true},
      {"Source_Auth_Failed", false, errors::Category::Internal, "cli_unclassified_error", "Source_Auth_Failed", false},
      {"source_row", false, errors::Category::Internal, "cli_unclassified_error", "source_row", false},
      {"", false, errors::Category::Internal, "cli_unclassified_error", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("code=") + c.code);
    // The cancellation row passes false and expects false, although the cancellation condition in
    // the first table gives true: for a runtime code, the record's flag decides.
    const errors::Error out = normalizeChatAnalysisDownloadRuntimeError(dlrunTRuntime(c.code, c.retryable));
    const errors::Structured& s = dlrunTRecord(out);
    EXPECT_EQ(s.Category, c.category);
    EXPECT_EQ(s.Reason, c.reason);
    EXPECT_EQ(s.Subreason, c.subreason);
    EXPECT_EQ(s.Retryable, c.retryable);
    // Holds for the catch-all rows too, since a runtime record states its flag; compare the plain
    // error above, where the flag stays unset.
    EXPECT_TRUE(s.retryableSet);
    EXPECT_EQ(!s.Hint.empty(), c.hint);
  }
  // The code rows for time-outs carry the platform condition, not the record.
  const errors::Error canceled = normalizeChatAnalysisDownloadRuntimeError(dlrunTRuntime("context_canceled"));
  EXPECT_TRUE(errors::Is(canceled, errors::Condition::Canceled));
  // The record cannot be reached from the result, so later code has to test the condition and not
  // look for the code.
  EXPECT_EQ(dlrunT_om::FindRuntimeError(canceled), nullptr);
  // The flag is true here while the table's row for this code has false, yet the exit code is
  // still that of an auth failure.
  EXPECT_EQ(errors::ExitCode(normalizeChatAnalysisDownloadRuntimeError(dlrunTRuntime("source_auth_failed"))), 20);
}

TEST(DlrunNormalize, SourceFailuresKeepWhatTheRecordSays) {
  // Persisted records hold the code's fixed text; the cause met in this
  // process is kept aside.
  const auto record = [](const char* code, const char* message) {
    // Builds the record bare, without a stage wrap, as if it had been read back with its fixed
    // text.
    return dlrunT_om::RuntimeErrorValue(dlrunT_om::RuntimeError{code, message, false});
  };
  // The first cause remembered for a code is the one shown; "a later cause" must not replace it.
  // The token in the text checks that secrets are masked before a cause is shown.
  dlrunT_ca::RememberSourceFailureCause("source_contract_invalid", "no activity time, token=abc12345xyz");
  dlrunT_ca::RememberSourceFailureCause("source_contract_invalid", "a later cause");
  const errors::Error contract =
      normalizeChatAnalysisDownloadRuntimeError(record("source_contract_invalid", "source contract invalid"));
  const errors::Structured& c = dlrunTRecord(contract);
  // `Details` is dereferenced below, so a missing one has to end the test here.
  ASSERT_TRUE(c.Details);
  EXPECT_EQ((*c.Details)["cause"], "no activity time, token=[REDACTED]");
  // The public message carries the same masked cause as the details, so masking just one of the
  // two would fail the test.
  EXPECT_EQ(errors::PublicMessage(contract), "MCP 调用失败：MCP 响应无效（no activity time, token=[REDACTED]）");
  EXPECT_EQ(c.Hint.find("trace"), std::string::npos);

  // For this code the cause is joined to the message after a colon, so the user sees the two
  // numbers, 20000 and 10000, without opening the details.
  dlrunT_ca::RememberSourceFailureCause("source_resource_limit_exceeded", "20000 entries, limit 10000");
  const errors::Error limit = normalizeChatAnalysisDownloadRuntimeError(
      record("source_resource_limit_exceeded", "source resource limit exceeded"));
  EXPECT_EQ(dlrunTRecord(limit).Message,
            "chat-analysis source request exceeded a local resource limit: 20000 entries, limit 10000");
  EXPECT_EQ(errors::ExitCode(limit), 30);

  // A cause is shown once: the next failure of that code has none.
  EXPECT_FALSE(dlrunTRecord(normalizeChatAnalysisDownloadRuntimeError(record("source_contract_invalid", "x"))).Details);
}

TEST(DlrunNormalize, AFailedAdapterEndsUnderTheReasonItsSourceFailureHad) {
  // The error behind the code, met by this process: the service's reasons
  // are kept or told by their exit class; a local fault stays unclassified.
  struct Case {
    const char* name;
    // What the process met behind the code. The first row's reason is kept as it stands, the
    // second row's is replaced by the one for an unusable answer, and the last row has no error,
    // which leaves the catch-all.
    errors::Error met;
    const char* reason;
    // Three rows share neither reason nor exit code with each other; the last one ends exactly
    // like the local fault, with 70.
    int exitCode;
  } cases[] = {
      {"refused by status",
       errors::NewAPI("gateway request failed", {errors::WithReason("gateway_http_error"),
                                                 errors::WithUpstreamMessage("store is closed")}),
       "gateway_http_error", 13},
      {"unusable answer", errors::NewAPI("bad reply", {errors::WithReason("decode_envelope_error")}),
       "mcp_invalid_response", 12},
      {"local fault", errors::NewInternal("disk full", {errors::WithReason("cli_io_error")}), "cli_unclassified_error",
       70},
      {"none met", errors::Error{}, "cli_unclassified_error", 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filed again on each pass, because a cause is used up by the normalisation that shows it. The
    // error decides the reason, and the cause text supplies the details.
    dlrunT_ca::RememberSourceFailureError("adapter_failed", c.met);
    dlrunT_ca::RememberSourceFailureCause("adapter_failed", "gateway request failed: store is closed");
    const errors::Error out = normalizeChatAnalysisDownloadRuntimeError(
        dlrunT_om::RuntimeErrorValue(dlrunT_om::RuntimeError{"adapter_failed", "adapter failed", false}));
    const errors::Structured& s = dlrunTRecord(out);
    EXPECT_EQ(s.Reason, c.reason);
    // The code stays visible as the subreason whichever reason was chosen, so a failure can still
    // be traced to the adapter.
    EXPECT_EQ(s.Subreason, "adapter_failed");
    EXPECT_EQ(errors::ExitCode(out), c.exitCode);
    // Also holds for the row without a remembered error: the cause text is kept apart from the
    // error and shown without it.
    ASSERT_TRUE(s.Details);
    EXPECT_EQ((*s.Details)["cause"], "gateway request failed: store is closed");
  }
}

TEST(DlrunNormalize, ValidationErrorsAreCopiedBare) {
  // Fills both the fields that the copy keeps and those that it drops, with blanks around the
  // reason and the hint, so trimming and dropping show up in one pass.
  const errors::Error given = errors::Wrapf(
      "prepare", errors::NewValidation("bad window", {errors::WithReason(" invalid_input "),
                                                      errors::WithSubreason("end_before_start"),
                                                      errors::WithHint(" Swap the dates. "), errors::WithRetryable(true),
                                                      errors::WithOperation("op"), errors::WithCause(errors::New("c")),
                                                      errors::WithSuggestions({"s"})}));
  // Goes through the normaliser and not straight to the copy function, which also shows that a
  // wrapped validation error takes this path.
  const errors::Error out = normalizeChatAnalysisDownloadRuntimeError(given);
  const errors::Structured& s = dlrunTRecord(out);
  EXPECT_EQ(s.Category, errors::Category::Validation);
  EXPECT_EQ(s.Message, "bad window");
  EXPECT_EQ(s.Reason, "invalid_input");
  EXPECT_EQ(s.Subreason, "end_before_start");
  EXPECT_EQ(s.Hint, "Swap the dates.");
  EXPECT_TRUE(s.Retryable);
  // The operation, the cause and the suggestions are dropped, so nothing but the copied fields can
  // reach the user.
  EXPECT_TRUE(s.Operation.empty());
  EXPECT_FALSE(s.Cause);
  EXPECT_TRUE(s.Suggestions.empty());

  // A reason of blanks counts as empty and takes the validation default, while a blank subreason
  // has no default and stays empty.
  const errors::Error blank = copyChatAnalysisDownloadValidationError(errors::NewValidation(
      "no reason", {errors::WithReason("  "), errors::WithSubreason(" "), errors::WithRetryable(false)}));
  EXPECT_EQ(dlrunTRecord(blank).Reason, "validation_error");
  EXPECT_TRUE(dlrunTRecord(blank).Subreason.empty());
  // A false that was set explicitly remains set; the copy must not turn it into "not stated".
  EXPECT_TRUE(dlrunTRecord(blank).retryableSet);
  EXPECT_EQ(errors::ExitCode(blank), 30);
}

TEST(DlrunNormalize, ReadyMadeErrors) {
  const errors::Error ready = newChatAnalysisReadyInconsistentError();
  EXPECT_EQ(dlrunTRecord(ready).Subreason, "ready_dataset_inconsistent");
  EXPECT_FALSE(dlrunTRecord(ready).Retryable);
  // The function takes no request id, so the hint names the directory with a placeholder and not
  // with a real id.
  EXPECT_NE(dlrunTRecord(ready).Hint.find("ready/<analysisRequestId>/"), std::string::npos);
  const errors::Error stage = newChatAnalysisDownloadStageFailedError();
  EXPECT_EQ(dlrunTRecord(stage).Reason, "cli_unclassified_error");
  // 70 is also the exit code of a plain error in the first table, so both ways into the catch-all
  // end alike.
  EXPECT_EQ(errors::ExitCode(stage), 70);
  // Two wraps deep, so the test has to follow the whole chain and not just look at the outermost
  // error or the next one.
  EXPECT_TRUE(isChatAnalysisRequestBindingConflict(
      errors::Wrapf("a", errors::Wrapf("b", dlrunT_dr::ErrSucceededCheckpointAlreadyCommitted()))));
  // A held lock passes with time and is reported as retryable, so it must not be taken for a
  // conflict, which a retry with the same request cannot cure.
  EXPECT_FALSE(isChatAnalysisRequestBindingConflict(dlrunT_dr::ErrDownloadRuntimeLockHeld()));
  // Identity, not text.
  EXPECT_FALSE(isChatAnalysisRequestBindingConflict(errors::New("analysis plan binding mismatch")));
  // An empty error holds no kind and must be answered with false.
  EXPECT_FALSE(isChatAnalysisRequestBindingConflict(errors::Error{}));
}

TEST(DlrunUnify, PayloadKeepsTheRecordAndAddsTheNormalisedReason) {
  // No record gives no payload at all; the projection then writes null under "error".
  EXPECT_FALSE(unifyDownloadRuntimeErrorPayload(std::nullopt).has_value());
  auto limited = unifyDownloadRuntimeErrorPayload(dlrunT_om::RuntimeError{" source_rate_limited ", "slow down", true});
  ASSERT_TRUE(limited.has_value());
  // The payload repeats the code with its blanks, exactly as the record has it. The subreason
  // below comes from the normalised error and is therefore trimmed.
  EXPECT_EQ((*limited)["code"], " source_rate_limited ");
  EXPECT_EQ((*limited)["message"], "slow down");
  EXPECT_EQ((*limited)["retryable"], true);
  EXPECT_EQ((*limited)["reason"], "mcp_rate_limited");
  EXPECT_EQ((*limited)["subreason"], "source_rate_limited");

  auto empty = unifyDownloadRuntimeErrorPayload(dlrunT_om::RuntimeError{"", "m", false});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)["reason"], "cli_unclassified_error");
  // With an empty code the key is missing altogether, so readers must not expect an empty string
  // there.
  EXPECT_FALSE(empty->contains("subreason"));
  EXPECT_EQ((*empty)["retryable"], false);

  // next_action is what the error payload of the same failure would show.
  const dlrunT_om::RuntimeError partial{"stage_ready_policy_failed", "m", true};
  auto stage = unifyDownloadRuntimeErrorPayload(partial);
  // Compares with the payload of the normalised error and not with a fixed text, so the hint can
  // be reworded without touching this test while the two outputs still have to agree.
  const auto full = errors::Payload(normalizeChatAnalysisDownloadRuntimeError(dlrunT_om::RuntimeErrorValue(partial)));
  EXPECT_EQ(stage->contains("next_action"), full.contains("next_action"));
  // Reading the key is guarded because `full` is const, and indexing a const JSON object with a
  // missing key is not allowed.
  if (full.contains("next_action")) {
    EXPECT_EQ((*stage)["next_action"], full["next_action"]);
  }
}

// --- projection -----------------------------------------------------------------

DownloadResultProjection dlrunTProjection() {
  // A projection that passes the checks as it stands, so a test can change one field and know that
  // its outcome comes from that change. Warnings, refs, counts and the error are left at their
  // defaults.
  DownloadResultProjection p;
  p.Status = "ready";
  p.AnalysisRequestID = "ca-1";
  p.RunID = "ca-1";
  p.ReadyManifestRef = "ready/ca-1/dataset_manifest.json";
  p.ReadyToken = "sha256:abc";
  p.RuntimeMode = "new_default";
  // 12.5 has an exact binary form, so comparing it for equality in JSON is reliable.
  p.MaxRunSeconds = 12.5;
  return p;
}

TEST(DlrunProjection, FixedKeysAndNulls) {
  auto p = dlrunTProjection();
  p.ReadyManifestRef = "";
  // Blanks and not an empty string, so that both ways of being absent are covered, one by each
  // field.
  p.ReadyToken = "   ";
  auto out = projectDownloadResult(p);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // Compares the whole object, so an extra key, such as the outcome counts that this projection
  // does not have, would fail here as well as a missing one.
  EXPECT_EQ(*out, (DlrunTJ{{"status", "ready"},
                           {"analysisRequestId", "ca-1"},
                           {"runId", "ca-1"},
                           {"readyManifestRef", nullptr},
                           {"readyToken", nullptr},
                           {"runtimeMode", "new_default"},
                           {"error", nullptr},
                           {"maxRunSeconds", 12.5},
                           {"partial", false},
                           {"warnings", DlrunTJ::array()}}));

  p = dlrunTProjection();
  p.Partial = true;
  p.Warnings = {"w1", "w2"};
  // The record holds no reason; the one expected below can only come from passing the error
  // through the normaliser.
  p.Error = dlrunT_om::RuntimeError{"source_retryable", "again", true};
  p.ReadyRefs = {{"conversationsReadyRef", "ready/ca-1/conversations_ready.json"}};
  out = projectDownloadResult(p);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ((*out)["readyManifestRef"], "ready/ca-1/dataset_manifest.json");
  EXPECT_EQ((*out)["warnings"], DlrunTJ::array({"w1", "w2"}));
  EXPECT_EQ((*out)["error"]["reason"], "mcp_unclassified_error");
  EXPECT_EQ((*out)["conversationsReadyRef"], "ready/ca-1/conversations_ready.json");
}

TEST(DlrunProjection, NamedRefChecks) {
  struct DlrunTRefCase {
    const char* name;
    const char* ref;
    const char* error;  // nullptr: accepted
  };
  // The rows named "x" have a valid name, so the ref must be at fault; the last three have a valid
  // ref, so the name must be. "../ready/ca-1/c.json" counts as canonical because its ".." is in
  // front, and is stopped by the directory test instead, as is "ready/ca-10/c.json".
  const std::vector<DlrunTRefCase> cases = {
      {"conversationsReadyRef", "ready/ca-1/conversations_ready.json", nullptr},
      {"messagesReadyRef", "ready/ca-1/sub/messages_ready.json", nullptr},
      {"x", "ready/ca-1\\conversations_ready.json",
       "project download Ready result field \"x\": Ready ref must be a canonical runtime-relative path"},
      {"x", "/ready/ca-1/conversations_ready.json", "canonical"},
      {"x", "ready/ca-1/./conversations_ready.json", "canonical"},
      {"x", "ready/ca-1/../ca-2/c.json", "canonical"},
      {"x", "ready//ca-1/c.json", "canonical"},
      {"x", "ready/ca-1/", "canonical"},
      {"x", " ready/ca-1/c.json", "canonical"},
      {"x", "", "canonical"},
      {"x", "ready/ca-2/conversations_ready.json",
       "project download Ready result field \"x\": Ready ref must remain under \"ready/ca-1\""},
      {"x", "ready/ca-10/c.json", "must remain under"},
      {"x", "ready/ca-1", "must remain under"},
      {"x", "../ready/ca-1/c.json", "must remain under"},
      {"status", "ready/ca-1/c.json", "invalid download Ready result field \"status\""},
      {" y", "ready/ca-1/c.json", "invalid download Ready result field \" y\""},
      {"", "ready/ca-1/c.json", "invalid download Ready result field \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " -> " + c.ref);
    auto p = dlrunTProjection();
    // The projection has no other named ref, so the name "status" can only clash with a fixed key.
    p.ReadyRefs = {{c.name, c.ref}};
    auto out = projectDownloadResult(p);
    if (c.error == nullptr) {
      ASSERT_TRUE(out.has_value()) << out.error().Text();
      EXPECT_EQ((*out)[c.name], c.ref);
    } else {
      ASSERT_FALSE(out.has_value());
      // Looks for a part of the text, so a row can give one telling word, while two rows spell out
      // the full message with its prefix.
      EXPECT_NE(out.error().Text().find(c.error), std::string::npos) << out.error().Text();
      // These are plain errors without category or reason; whoever needs an exit code for them has
      // to normalise them first.
      EXPECT_FALSE(out.error().IsStructured());
    }
  }
  auto p = dlrunTProjection();
  // Both refs are valid by themselves; the second fails because the first has already put "a" into
  // the payload.
  p.ReadyRefs = {{"a", "ready/ca-1/a.json"}, {"a", "ready/ca-1/b.json"}};
  EXPECT_FALSE(projectDownloadResult(p).has_value());
  // The ref does start with "ready/" and this very id, so a prefix test alone would let it
  // through; the ".." after a name is refused whatever becomes of the id.
  EXPECT_FALSE(validateDownloadReadyRef("bad id/..", "ready/bad id/../x").has_value());
}

// --- catalog gateway --------------------------------------------------------------

// Answers every call with one conversation.
std::shared_ptr<executor::testing::ScriptedRunner> dlrunTRunner() {
  // The runner also records its calls, which is how the tests below see what reached it and what
  // was stopped before.
  return std::make_shared<executor::testing::ScriptedRunner>(executor::testing::ScriptedRunner::payloadAnswer(
      DlrunTJ{{"conversations", DlrunTJ::array({DlrunTJ{{"id", "c1"}}})}}));
}

ir::Catalog dlrunTCatalog() {
  // One product with one tool. Commands are looked up by the dotted path
  // "ulvo.qk.query-recent-conversation", while the name with underscores is the one used for the
  // remote call.
  return ir::testing::ulvoCatalog({ir::testing::objectTool("qk", "query-recent-conversation",
                                                           "query_recent_conversation", {{"selfZelId", "string"}})},
                                  "Ulvo");
}

TEST(DlrunGateway, EnvelopeShapeChecks) {
  struct DlrunTShape {
    const char* name;
    ir::JSONValue envelope;
    const char* error;
  };
  // Success has to be the JSON value true: the text "true" is refused like a missing member. A
  // data member that is null is treated as if it were not there.
  const std::vector<DlrunTShape> cases = {
      {"absent", ir::JSONValue(), "Catalog response must be an envelope object"},
      {"list", DlrunTJ::array({1}), "Catalog response must be an envelope object"},
      {"no success", DlrunTJ{{"data", DlrunTJ::object()}}, "Catalog response lacks success=true"},
      {"success false", DlrunTJ{{"success", false}, {"data", DlrunTJ::object()}}, "Catalog response lacks success=true"},
      {"success text", DlrunTJ{{"success", "true"}, {"data", DlrunTJ::object()}},
       "Catalog response lacks success=true"},
      {"null data", DlrunTJ{{"success", true}, {"data", nullptr}}, "Catalog response has no business payload"},
      {"no data", DlrunTJ{{"success", true}}, "Catalog response has no business payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The function takes the envelope by value and moves the payload out of it; from a const row
    // it gets a copy, so the table stays whole.
    auto out = downloadCatalogBusinessPayload(c.envelope);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), std::string("invalid Source contract: ") + c.error);
    // Checked by kind as well as by text, since callers can recognise a contract failure by its
    // kind, whatever the wording.
    EXPECT_TRUE(dlrunT_oc::HasErrorKind(out.error(), dlrunT_ca::ErrInvalidSourceContract()));
  }
  // An empty array is a proper payload: a tool that found nothing has still answered, and just
  // null or a missing member is refused.
  auto ok = downloadCatalogBusinessPayload(DlrunTJ{{"success", true}, {"data", DlrunTJ::array()}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, DlrunTJ::array());
}

TEST(DlrunGateway, CallsResolveRunAndCopy) {
  // Kept in a variable of its own, because the gateway shares the runner and the test reads the
  // recorded calls from it.
  auto runner = dlrunTRunner();
  const DownloadCatalogGateway gateway(dlrunTCatalog(), runner);
  const ctx::Context context;

  auto blank = gateway.Call(&context, "  \t", DlrunTJ::object());
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "download Catalog command path is required");
  // A null context gives an error and must not be dereferenced.
  EXPECT_FALSE(gateway.Call(nullptr, dlrunT_ca::kToolQueryRecentConversation, DlrunTJ::object()).has_value());
  auto missing = gateway.Call(&context, "ulvo.qk.nothing", DlrunTJ::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("not found"), std::string::npos);
  // The blank path, the null context and the unknown tool were each turned down before anything
  // was sent.
  EXPECT_TRUE(runner->calls().empty());

  DlrunTJ params{{"selfZelId", "22"}};
  // The blanks around the path are trimmed, so this call and the one below, which uses the
  // constant, reach the same tool.
  auto first = gateway.Call(&context, " ulvo.qk.query-recent-conversation ", params);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ((*first)["conversations"][0]["id"], "c1");
  // Neither the caller's later edits nor edits of a returned payload reach
  // the runner or another call.
  params["selfZelId"] = "changed";
  (*first)["conversations"].clear();
  auto second = gateway.Call(&context, dlrunT_ca::kToolQueryRecentConversation, DlrunTJ{{"selfZelId", "23"}});
  ASSERT_TRUE(second.has_value());
  // The list of the first result was emptied above; a size of 1 shows that the second call
  // received a payload of its own.
  EXPECT_EQ((*second)["conversations"].size(), 1u);
  std::vector<DlrunTJ> seen = runner->params();
  // Two entries for the two calls that ran; the three refused ones left none. The assertion also
  // guards the index below.
  ASSERT_EQ(seen.size(), 2u);
  // Still "22", although the caller's object was changed after the call.
  EXPECT_EQ(seen[0]["selfZelId"], "22");

  // The context is stopped before the call starts, and the failure has to carry the cancellation
  // condition so that the normaliser can tell it from a fault of the source.
  std::stop_source stopped;
  stopped.request_stop();
  const ctx::Context cancelled = context.WithStopToken(stopped.get_token());
  auto late = gateway.Call(&cancelled, dlrunT_ca::kToolQueryRecentConversation, DlrunTJ::object());
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(errors::Is(late.error(), errors::Condition::Canceled));

  // The constructor accepts a null runner, so the call itself has to report it and not follow the
  // pointer.
  const DownloadCatalogGateway empty(dlrunTCatalog(), nullptr);
  auto uninit = empty.Call(&context, dlrunT_ca::kToolQueryRecentConversation, DlrunTJ::object());
  ASSERT_FALSE(uninit.has_value());
  EXPECT_EQ(uninit.error().Text(), "download Catalog gateway is not initialized");

  // Concurrent calls share nothing mutable.
  std::atomic<int> failures{0};
  {
    // The vector lives in its own block: leaving it joins the threads, so the count below is read
    // after the last one has ended.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      // Captures by reference, which holds because the gateway, the context and the counter
      // outlive the joined threads. The tool was resolved by the calls above, so the threads share
      // the stored command.
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          auto r = gateway.Call(&context, dlrunT_ca::kToolQueryRecentConversation, DlrunTJ{{"selfZelId", "1"}});
          // Counts failures in an atomic and asserts once after the join; 6 threads with 20 calls
          // each make 120 checks.
          if (!r || (*r)["conversations"].size() != 1) ++failures;
          // Each thread empties its own result. Were the payload shared, another thread would see
          // a size of 0 and count a failure.
          if (r) (*r)["conversations"].clear();
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

// A call's invocation carries its product with that tool alone, unless the
// tool is polled through a sibling; readying a tool resolves it without a
// call, and a tool that cannot be resolved still fails its call.
TEST(DlrunGateway, InvocationsCarryTheirOwnToolUnlessPolled) {
  // The tools of each call's product, by RPC name.
  auto toolsSeen = [](const executor::testing::ScriptedRunner& runner) {
    // Returns one list of names for each call, in call order, so an index below stands for the
    // position of the call.
    std::vector<std::vector<std::string>> out;
    for (const executor::Invocation& invocation : runner.calls()) {
      std::vector<std::string> names;
      for (const ir::Tool& tool : invocation.Product.Tools) names.push_back(tool.RPCName);
      out.push_back(std::move(names));
    }
    return out;
  };
  ir::Tool polled = ir::testing::objectTool("qk", "submit-export", "submit_export", {{"selfZelId", "string"}});
  // The async part has to exist before its poll tool can be set. The sibling is named by its RPC
  // name, not by its command path.
  polled.Async = ir::AsyncSpec{};
  polled.Async->PollTool = "query_recent_conversation";
  ir::Catalog catalog = ir::testing::ulvoCatalog(
      {ir::testing::objectTool("qk", "query-recent-conversation", "query_recent_conversation", {{"selfZelId", "string"}}),
       ir::testing::objectTool("qk", "list-active-conversation-msg", "list_active_conversation_msg",
                               {{"selfZelId", "string"}}),
       polled},
      "Ulvo");
  // Read before the catalog is handed over; the gateway takes a copy, so the id can be compared
  // with what the calls carry.
  const std::string productID = catalog.Products.at(0).ID;
  auto runner = std::make_shared<executor::testing::ScriptedRunner>(
      executor::testing::ScriptedRunner::payloadAnswer(DlrunTJ{{"ok", true}}));
  const DownloadCatalogGateway gateway(catalog, runner);
  const ctx::Context context;

  // Readies a tool that exists and one that does not. The second reports nothing, because the
  // method returns no value; its error appears when the tool is called below.
  gateway.Ready(dlrunT_ca::kToolListActiveConversationMsg);
  gateway.Ready("ulvo.qk.nothing");
  EXPECT_TRUE(runner->calls().empty());
  ASSERT_TRUE(gateway.Call(&context, dlrunT_ca::kToolListActiveConversationMsg, DlrunTJ::object()).has_value());
  ASSERT_TRUE(gateway.Call(&context, dlrunT_ca::kToolQueryRecentConversation, DlrunTJ::object()).has_value());
  // The polled tool comes last of the successful calls, so its product is at index 2.
  ASSERT_TRUE(gateway.Call(&context, "ulvo.qk.submit-export", DlrunTJ::object()).has_value());
  // The failed Ready must not have left anything behind that would let this call through.
  EXPECT_FALSE(gateway.Call(&context, "ulvo.qk.nothing", DlrunTJ::object()).has_value());
  const std::vector<std::vector<std::string>> tools = toolsSeen(*runner);
  // Four calls were made, and the one for the unknown tool never reached the runner.
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0], std::vector<std::string>{"list_active_conversation_msg"});
  EXPECT_EQ(tools[1], std::vector<std::string>{"query_recent_conversation"});
  // The polled tool keeps its whole product with the three tools, since the runner needs the
  // sibling there to ask for the result.
  EXPECT_EQ(tools[2].size(), 3u);
  // Cutting down the tools must not change which product the call belongs to.
  for (const executor::Invocation& invocation : runner->calls()) EXPECT_EQ(invocation.Product.ID, productID);
}

TEST(DlrunGateway, Construction) {
  auto runner = dlrunTRunner();
  // Counts catalog loads, to show that a missing runner is refused before the load and not after
  // it.
  int loads = 0;
  const ctx::Context context;
  auto noRunner = newDownloadCatalogGatewayWithLoader(context, nullptr, [&](const ctx::Context&) {
    ++loads;
    return LoadedCatalog{dlrunTCatalog(), runner};
  });
  ASSERT_FALSE(noRunner.has_value());
  EXPECT_EQ(noRunner.error().Text(), "download Catalog runner is required");
  EXPECT_EQ(loads, 0);

  // The load succeeds but brings no runner, so its result has to be checked and not just its
  // error.
  auto nilBound = newDownloadCatalogGatewayWithLoader(
      context, runner, [](const ctx::Context&) { return LoadedCatalog{dlrunTCatalog(), nullptr}; });
  ASSERT_FALSE(nilBound.has_value());
  EXPECT_EQ(nilBound.error().Text(), "download Catalog resolved a nil runner");

  const errors::Error loadErr = errors::NewAuth("login required");
  auto failedLoad = newDownloadCatalogGatewayWithLoader(
      context, runner, [&](const ctx::Context&) -> std::expected<LoadedCatalog, errors::Error> {
        return std::unexpected(loadErr);
      });
  ASSERT_FALSE(failedLoad.has_value());
  // The load error comes back as the same value and not wrapped in a new one, so a login failure
  // keeps its auth category.
  EXPECT_TRUE(failedLoad.error().SameValue(loadErr));

  // Cancelled while the catalog loaded: no gateway.
  std::stop_source stop;
  const ctx::Context cancellable = context.WithStopToken(stop.get_token());
  auto cancelled = newDownloadCatalogGatewayWithLoader(cancellable, runner, [&](const ctx::Context&) {
    // The stop arrives during the load, which still returns a good catalog; a check made solely
    // before loading would miss it and build the gateway.
    stop.request_stop();
    return LoadedCatalog{dlrunTCatalog(), runner};
  });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(errors::Is(cancelled.error(), errors::Condition::Canceled));

  // The gateway runs on the runner the load bound, not the one passed in.
  auto bound = dlrunTRunner();
  // Two separate runners, so the counts below can tell which of them the call went to.
  auto built = newDownloadCatalogGatewayWithLoader(
      context, runner, [&](const ctx::Context&) { return LoadedCatalog{dlrunTCatalog(), bound}; });
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE((*built)->Call(&context, dlrunT_ca::kToolQueryRecentConversation, DlrunTJ::object()).has_value());
  EXPECT_EQ(bound->callCount(), 1u);
  EXPECT_TRUE(runner->calls().empty());
}

// --- blocking run -------------------------------------------------------------------

dlrunT_ca::RunResult dlrunTResult(std::string status) {
  // The status is the one part that the caller chooses; the refs lie under "ready/ca-1/", so the
  // projection accepts the result until a test changes one.
  dlrunT_ca::RunResult r;
  r.Result.Status = std::move(status);
  r.Result.AnalysisRequestID = "ca-1";
  r.Result.RunID = "ca-1";
  r.Result.ReadyManifestRef = "ready/ca-1/dataset_manifest.json";
  r.Result.ReadyToken = "sha256:00";
  r.Result.RuntimeMode = "new_default";
  r.Ready.ConversationsReadyRef = "ready/ca-1/conversations_ready.json";
  r.Ready.MessagesReadyRef = "ready/ca-1/messages_ready.json";
  r.Request.AnalysisRequestID = "ca-1";
  return r;
}

// What a blocking run did to its surroundings. The factory that gateway() returns keeps a pointer
// to the harness, so the harness must outlive each run that uses it.
struct DlrunTHarness {
  std::atomic<int> gatewayBuilds{0};
  // Filled by a pipeline that chooses to record its options; empty means that none did.
  std::optional<dlrunT_ca::RunOptions> seenOptions;

  DownloadGatewayFactory gateway() {
    return [this](const ctx::Context&) -> std::expected<dlrunT_ca::CatalogCallerPtr, errors::Error> {
      ++gatewayBuilds;
      // Every build gets a fresh runner and catalog, so builds share nothing but the counter.
      return std::make_shared<const DownloadCatalogGateway>(dlrunTCatalog(), dlrunTRunner());
    };
  }
};

DownloadRunInput dlrunTInput() {
  // No time-out is set here. The limit in seconds is what the payload reports, while `Timeout` is
  // what ends the run, as the 20 ms test below shows with this same 30.
  DownloadRunInput in;
  in.Request.AnalysisRequestID = "ca-1";
  in.StoreRoot = "/tmp/store";
  in.LaunchID = "launch-1";
  in.MaxRunSeconds = 30;
  return in;
}

TEST(DlrunBlockingRun, SuccessPayloadAndLazySource) {
  DlrunTHarness h;
  auto result = dlrunTResult("partial_ready");
  result.Ready.Partial = true;
  result.Ready.Warnings = {"stage messages partial"};
  // The pipeline reads this and `result` by reference, so the later parts change what it does by
  // assigning to them, without a new lambda.
  int sourceCalls = 2;
  auto pipeline = [&](const ctx::Context* c, dlrunT_ca::SourceClientPtr source, const DownloadRequest&,
                      dlrunT_ca::RunOptions options) -> std::expected<dlrunT_ca::RunResult, errors::Error> {
    h.seenOptions = options;
    for (int i = 0; i < sourceCalls; ++i) {
      // The gateway is built by the first of these calls and not when the source is created, which
      // is what the counts below rely on.
      if (!source->ListConversations(c, DlrunTJ{{"selfZelId", "1"}})) return std::unexpected(errors::New("call"));
    }
    return result;
  };
  auto out = runChatAnalysisDownloadWith(ctx::Context(), dlrunTInput(), nullptr, pipeline, h.gateway());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(h.gatewayBuilds.load(), 1);  // once, for two remote calls
  EXPECT_EQ((*out)["status"], "partial_ready");
  EXPECT_EQ((*out)["partial"], true);
  EXPECT_EQ((*out)["warnings"], DlrunTJ::array({"stage messages partial"}));
  // Comes from the input and not from the pipeline's result, which has no such field set.
  EXPECT_EQ((*out)["maxRunSeconds"], 30.0);
  EXPECT_EQ((*out)["conversationsReadyRef"], "ready/ca-1/conversations_ready.json");
  EXPECT_EQ((*out)["messagesReadyRef"], "ready/ca-1/messages_ready.json");
  EXPECT_EQ((*out)["storeRoot"], "/tmp/store");
  EXPECT_TRUE(out->contains("request"));
  EXPECT_TRUE((*out)["error"].is_null());
  ASSERT_TRUE(h.seenOptions.has_value());
  EXPECT_EQ(h.seenOptions->StorageRoot, "/tmp/store");
  EXPECT_EQ(h.seenOptions->LaunchID, "launch-1");
  // The blocking run leaves the runtime mode and the lock owner empty; the pipeline must be able
  // to cope with that.
  EXPECT_TRUE(h.seenOptions->RuntimeMode.empty());
  EXPECT_TRUE(h.seenOptions->LockOwner.empty());
  // The time must be filled in by the run, since a default instant would mean that nobody set it.
  EXPECT_NE(h.seenOptions->Now, dlrunT_ca::Instant{});

  // Served from stored objects: the catalog is never loaded.
  sourceCalls = 0;
  DlrunTHarness quiet;
  // Uses a harness of its own, so the one build counted above cannot hide a build made here.
  ASSERT_TRUE(runChatAnalysisDownloadWith(ctx::Context(), dlrunTInput(), nullptr, pipeline, quiet.gateway()));
  EXPECT_EQ(quiet.gatewayBuilds.load(), 0);

  // A Ready ref outside the request's directory fails although the run finished.
  sourceCalls = 0;
  result = dlrunTResult("ready");
  // The request is "ca-1", so a ref under "ca-2" breaks the directory rule although it is well
  // formed.
  result.Ready.MessagesReadyRef = "ready/ca-2/messages_ready.json";
  auto bad = runChatAnalysisDownloadWith(ctx::Context(), dlrunTInput(), nullptr, pipeline, quiet.gateway());
  ASSERT_FALSE(bad.has_value());
  // The message has to name the field, since the result holds more than one ref that could be at
  // fault.
  EXPECT_NE(bad.error().Text().find("\"messagesReadyRef\""), std::string::npos);
}

TEST(DlrunBlockingRun, FailuresAreNormalisedAndKeepTheirCause) {
  DlrunTHarness h;
  // A failed result is an error, with the runtime error of the result.
  auto failed = dlrunTResult("failed");
  failed.Result.Error = dlrunT_om::RuntimeError{"source_auth_failed", "token rejected", false};
  errors::Error cause;
  // The pipeline returns a value and not an error, so the run has to read the failure from the
  // status "failed". The lambda takes any arguments and ignores them.
  auto out = runChatAnalysisDownloadWith(
      ctx::Context(), dlrunTInput(), &cause,
      [&](auto&&...) -> std::expected<dlrunT_ca::RunResult, errors::Error> { return failed; }, h.gateway());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(dlrunTRecord(out.error()).Reason, "auth_error");
  EXPECT_EQ(errors::ExitCode(out.error()), 20);
  // The cause keeps the runtime record, so the caller can still read the exact code behind the
  // normalised error.
  ASSERT_NE(dlrunT_om::FindRuntimeError(cause), nullptr);
  EXPECT_EQ(dlrunT_om::FindRuntimeError(cause)->Code, "source_auth_failed");

  // A failed result without a record still fails, through the catch-all.
  failed.Result.Error.reset();
  // Passes null for the cause, which must be allowed when the caller does not want it.
  out = runChatAnalysisDownloadWith(
      ctx::Context(), dlrunTInput(), nullptr,
      [&](auto&&...) -> std::expected<dlrunT_ca::RunResult, errors::Error> { return failed; }, h.gateway());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(dlrunTRecord(out.error()).Reason, "cli_unclassified_error");

  // A pipeline error: normalised out, the same value left as the cause.
  const errors::Error pipelineErr = errors::Wrapf("run", dlrunT_dr::ErrDownloadRuntimeLockHeld());
  // `cause` still holds the error of the first run, so the check below also shows that a new
  // failure replaces it.
  out = runChatAnalysisDownloadWith(
      ctx::Context(), dlrunTInput(), &cause,
      [&](auto&&...) -> std::expected<dlrunT_ca::RunResult, errors::Error> { return std::unexpected(pipelineErr); },
      h.gateway());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(dlrunTRecord(out.error()).Subreason, "download_in_progress");
  // The same value, neither wrapped nor normalised; the error returned is the one that was
  // translated.
  EXPECT_TRUE(cause.SameValue(pipelineErr));
}

TEST(DlrunBlockingRun, TimeLimitAndCancellation) {
  DlrunTHarness h;
  // Stands for a pipeline that obeys its context: it waits until told to stop and returns the
  // context's error under a stage. If the run never set its deadline on the context passed in,
  // this loop would not end.
  const auto waitForStop = [](const ctx::Context* c, auto&&...) -> std::expected<dlrunT_ca::RunResult, errors::Error> {
    while (!c->StopToken().stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asks the context why it stopped, so a deadline and a caller's cancellation come out as
    // different errors.
    return std::unexpected(errors::Wrapf("stage", dlrunT_dr::ContextError(*c)));
  };
  auto input = dlrunTInput();
  input.Timeout = std::chrono::milliseconds(20);
  errors::Error cause;
  auto out = runChatAnalysisDownloadWith(ctx::Context(), input, &cause, waitForStop, h.gateway());
  ASSERT_FALSE(out.has_value());
  // Reported as the run's own limit, with the subreason of the deadline condition and not that of
  // the runtime code "deadline_exceeded".
  EXPECT_EQ(dlrunTRecord(out.error()).Subreason, "max_run_seconds_exceeded");
  EXPECT_TRUE(errors::Is(cause, errors::Condition::DeadlineExceeded));

  // The caller's own cancellation is no time-out.
  std::stop_source caller;
  // Stops the caller's token after about 10 ms, when the run is normally waiting; an earlier stop
  // gives the same result. The thread is joined at the end of the test, before `caller` is
  // destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    caller.request_stop();
  });
  // An hour is far beyond the 10 ms of the canceller, so the deadline cannot be what ends this
  // run.
  input.Timeout = std::chrono::hours(1);
  out = runChatAnalysisDownloadWith(ctx::Context().WithStopToken(caller.get_token()), input, nullptr, waitForStop,
                                    h.gateway());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(dlrunTRecord(out.error()).Subreason, "context_canceled");

  // Neither no time-out nor the largest one stops the run's context.
  for (const auto limit : {std::chrono::nanoseconds(0), std::chrono::nanoseconds::max()}) {
    input.Timeout = limit;
    auto quick = runChatAnalysisDownloadWith(
        ctx::Context(), input, nullptr,
        [](const ctx::Context* c, auto&&...) -> std::expected<dlrunT_ca::RunResult, errors::Error> {
          // Waits a little before looking, so that a deadline set wrongly has time to fire and be
          // noticed.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (c->StopToken().stop_requested()) return std::unexpected(errors::New("stopped"));
          return dlrunTResult("ready");
        },
        h.gateway());
    EXPECT_TRUE(quick.has_value()) << limit.count();
  }
}

// --- run command ----------------------------------------------------------------------

struct DlrunTCmdRun : chattest::CommandRun {
  std::string mode;  // "async", "blocking" or "" when no mode ran
  // Set together with `mode`; empty when the arguments were refused before a mode could run.
  std::optional<DownloadRunOptions> options;
};

DlrunTCmdRun dlrunTExecute(std::vector<std::string> args) {
  // The two lambdas write into this object by reference, which is sound because the command runs
  // to its end before the function returns.
  DlrunTCmdRun r;
  DownloadRunModes modes;
  modes.Async = [&r](cobracmd::Command&, const DownloadRunOptions& o) {
    r.mode = "async";
    r.options = o;
    // The two modes answer with different statuses, so a test can also see that the command
    // printed the answer of the mode that ran.
    return std::expected<DlrunTJ, errors::Error>(DlrunTJ{{"status", "accepted"}});
  };
  modes.Blocking = [&r](cobracmd::Command&, const DownloadRunOptions& o) {
    r.mode = "blocking";
    r.options = o;
    return std::expected<DlrunTJ, errors::Error>(DlrunTJ{{"status", "ready"}});
  };
  // Assigns the base part alone. The mode and the options, written by the lambdas while the
  // command ran, would be lost if the whole object were replaced.
  static_cast<chattest::CommandRun&>(r) =
      chattest::RunCommand(newChatAnalysisDownloadRunCommandWithModes(std::move(modes)), std::move(args));
  return r;
}

TEST(DlrunRunCommand, ModeDispatchAndExplicitMarks) {
  struct DlrunTModeCase {
    std::vector<std::string> args;
    const char* mode;
  };
  // Leaving the flag out gives async, but an empty value gives blocking, so the two must not be
  // treated alike. Blanks around a value are trimmed.
  const std::vector<DlrunTModeCase> cases = {
      {{}, "async"},
      {{"--mode", "async"}, "async"},
      {{"--mode", " async "}, "async"},
      {{"--mode", ""}, "blocking"},
      {{"--mode", "blocking"}, "blocking"},
  };
  for (const auto& c : cases) {
    // The second argument is read just for rows that have one; the default row has an empty list.
    SCOPED_TRACE(c.args.empty() ? "default" : "'" + c.args[1] + "'");
    auto r = dlrunTExecute(c.args);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_EQ(r.data["status"], std::string(c.mode) == "async" ? "accepted" : "ready");
  }

  auto defaults = dlrunTExecute({});
  ASSERT_TRUE(defaults.options.has_value());
  EXPECT_DOUBLE_EQ(defaults.options->MaxRunSeconds, 1200);
  EXPECT_EQ(defaults.options->StorageScope, "tarvo-session");
  // The marks tell whether a flag was given, so they stay false here although the storage scope
  // has a value, its default.
  EXPECT_FALSE(defaults.options->OutputDirExplicit);
  EXPECT_FALSE(defaults.options->StorageScopeExplicit);
  EXPECT_FALSE(defaults.options->DownloadNamespaceExplicit);

  // An empty output directory and a storage scope equal to its default: comparing values could not
  // tell these from flags left out, so the marks must come from the flags themselves.
  auto given = dlrunTExecute({"--mode", "blocking", "--output-dir", "", "--storage-scope", "tarvo-session",
                              "--download-namespace", "ns", "--account-ids", "1,2", "--account-ids", "3",
                              "--start-date", "2026-01-01", "--end-date", "2026-01-02", "--include", "conversations",
                              "--analysis-request-id", "ca-9", "--runtime-request-ref", "ref", "--store-root", "/s",
                              "--max-run-seconds", "0", "--request", "{}", "--request-file", "r.json"});
  ASSERT_FALSE(given.err) << given.err.Text();
  ASSERT_TRUE(given.options.has_value());
  const auto& o = *given.options;
  EXPECT_TRUE(o.OutputDirExplicit);
  EXPECT_TRUE(o.StorageScopeExplicit);
  EXPECT_TRUE(o.DownloadNamespaceExplicit);
  // A value is split at its commas and a repeated flag adds to the list, so "1,2" followed by "3"
  // gives three ids in the order given.
  EXPECT_EQ(o.RequestFlags.AccountIDs, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(o.RequestFlags.StartDate, "2026-01-01");
  EXPECT_EQ(o.RequestFlags.EndDate, "2026-01-02");
  EXPECT_EQ(o.RequestFlags.Include, "conversations");
  EXPECT_EQ(o.RequestFlags.AnalysisRequestID, "ca-9");
  EXPECT_EQ(o.RuntimeRequestRef, "ref");
  EXPECT_EQ(o.StoreRoot, "/s");
  EXPECT_EQ(o.DownloadNamespace, "ns");
  // An explicit 0 has to arrive as 0 and must not fall back to the default of 1200.
  EXPECT_DOUBLE_EQ(o.MaxRunSeconds, 0);
  // The request text and the request file are both given and both passed on; the command does not
  // choose between them before the mode runs.
  EXPECT_EQ(o.RequestJSON, "{}");
  EXPECT_EQ(o.RequestFile, "r.json");
  EXPECT_EQ(o.Mode, "blocking");

  // A stray argument has to fail before either mode is called, so a mistyped command cannot start
  // a download.
  auto positional = dlrunTExecute({"extra"});
  EXPECT_TRUE(positional.err);
  EXPECT_TRUE(positional.mode.empty());
}

TEST(DlrunRunCommand, HelpHiddenFlagsAndContract) {
  // Both modes are empty functions, which is fine as long as the command is just inspected;
  // running it would call an empty std::function, which throws.
  auto cmd = newChatAnalysisDownloadRunCommandWithModes({});
  EXPECT_EQ(cmd->Short, "Validate and start a chat-analysis DownloadRuntime request");
  // Lookup returns a pointer, so a renamed flag would crash here and not fail an expectation.
  EXPECT_TRUE(cmd->Flags().Lookup("runtime-request-ref")->Hidden);
  EXPECT_TRUE(cmd->Flags().Lookup("store-root")->Hidden);
  EXPECT_FALSE(cmd->Flags().Lookup("output-dir")->Hidden);
  const std::string contract = cmd->Annotation("sellbox.static_contract");
  // An empty annotation would make the parse below throw, so the test stops here with a clearer
  // failure.
  ASSERT_FALSE(contract.empty());
  // Parsing fails the test if the annotation is not valid JSON, which a plain text search would
  // not notice.
  const auto parsed = nlohmann::json::parse(contract);
  const std::string text = parsed.dump();
  // Searches the whole text, so a name may stand anywhere in the contract; the list mixes result
  // fields of both modes with reasons that belong to the exit codes.
  for (const char* field : {"pollCommandArgs", "conversationsReadyRef", "storeRoot", "auth_error",
                            "mcp_invalid_response", "cli_internal_error"}) {
    EXPECT_NE(text.find(field), std::string::npos) << field;
  }
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
