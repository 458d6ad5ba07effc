/*
 * Pins the persisted error forms, the status and mode words, the classification of dependency
 * errors and the key and coverage derivations of work items. Most tests run a table of cases
 * through one function and compare exact texts, codes and flags, so a change of wording fails here
 * as surely as a change of logic. Errors are examined in two ways: by their text, and by the
 * record or kind that can still be found inside them after wrapping. The tests share no state, so
 * their order does not matter.
 */
#include "jobruntime/runtime_contracts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "objectstore/durable_root.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/strict_fields.hpp"
#include "objectmodel/runtime_error.hpp"
#include "objectmodel/runtime_error_fields.hpp"
#include "objectstore/storage.hpp"

namespace sellbox::jobruntime {
// A named namespace of its own: these files may share one translation unit.
namespace runtime_contracts_tests {

namespace oc = objectcontract;
namespace om = objectmodel;

// Code and message are trimmed separately, and the colon appears only when both are non-empty: "
// adapter_failed" with "upstream 502 " gives "adapter_failed: upstream 502". A record with two
// blank halves reads like an absent one.
TEST(RuntimeErrorTest, TextJoinsTrimmedCodeAndMessage) {
  struct Case {
    std::optional<om::RuntimeError> err;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {om::RuntimeError{"  job_failed \t", "", true}, "job_failed"},
      {om::RuntimeError{"", "  work item is not terminal: w1 ", false}, "work item is not terminal: w1"},
      {om::RuntimeError{" adapter_failed", "upstream 502 ", false}, "adapter_failed: upstream 502"},
      {om::RuntimeError{" ", " ", false}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(om::RuntimeErrorText(c.err), c.text);

  // Carried inside other errors, the record stays findable.
  const om::RuntimeError raised{"object_commit_failed", "lock busy", false};
  // Wrapping puts "run item: " before the text but keeps the record itself, so code and flag can
  // be read back without parsing. An error that carries no record gives a null pointer, which
  // callers have to check.
  const errors::Error wrapped = errors::Wrapf("run item", om::RuntimeErrorValue(raised));
  EXPECT_EQ(wrapped.Text(), "run item: object_commit_failed: lock busy");
  ASSERT_NE(om::FindRuntimeError(wrapped), nullptr);
  EXPECT_EQ(*om::FindRuntimeError(wrapped), raised);
  EXPECT_EQ(om::FindRuntimeError(errors::New("plain")), nullptr);
}

TEST(RuntimeErrorTest, JSONAlwaysCarriesAllThreeMembers) {
  // A false flag is written out, not left off, and the member order is part of the expected text.
  const nlohmann::ordered_json encoded =
      jsonstrict::fields::Encode(om::RuntimeError{"job_failed", "job failed", false});
  EXPECT_EQ(encoded.dump(), R"({"code":"job_failed","message":"job failed","retryable":false})");
  om::RuntimeError decoded;
  ASSERT_TRUE(oc::DecodeStrictFields(encoded.dump(), decoded));
  EXPECT_EQ(decoded, (om::RuntimeError{"job_failed", "job failed", false}));
  // One unknown member refuses the whole document, although "code" alone would be acceptable.
  auto unknown = oc::DecodeStrictFields(R"({"code":"x","detail":"y"})", decoded);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), R"(json: unknown field "detail")");
}

TEST(PersistedRuntimeErrorTest, EveryCodeKeepsItsCodeAndStableMessageOnly) {
  // The set drops repeats, so equal sizes prove that no code is listed twice.
  std::set<std::string_view> distinct(kPersistedRuntimeErrorCodes.begin(), kPersistedRuntimeErrorCodes.end());
  EXPECT_EQ(distinct.size(), kPersistedRuntimeErrorCodes.size());
  for (std::string_view code : kPersistedRuntimeErrorCodes) {
    // Only underscores are replaced here. A table code with a hyphen, a dot or a doubled
    // underscore would make this text differ from what persistedRuntimeErrorMessage gives, and the
    // test would fail.
    std::string stable(code);
    std::replace(stable.begin(), stable.end(), '_', ' ');
    // The padding and the file path must both vanish from the stored form. The flag follows the
    // code's length so that both values pass through: "job_failed" has 10 characters and gets
    // true, "runtime_error" has 13 and gets false.
    const om::RuntimeError raised{" " + std::string(code) + "\n", "open /home/agent/.store/objects/x.json: EIO",
                                  code.size() % 2 == 0};
    const auto persisted = SanitizeRuntimeErrorForPersistence(raised, "runtime_error");
    ASSERT_TRUE(persisted) << code;
    EXPECT_EQ(*persisted, (om::RuntimeError{std::string(code), stable, raised.Retryable})) << code;
    EXPECT_TRUE(isPersistedRuntimeErrorCode(code));
    // The lookup refuses the padded code that sanitizing has just accepted: trimming is done by
    // the sanitizer, not by the lookup.
    EXPECT_FALSE(isPersistedRuntimeErrorCode(" " + std::string(code)));
  }
  EXPECT_FALSE(isPersistedRuntimeErrorCode("JOB_FAILED"));
  EXPECT_FALSE(isPersistedRuntimeErrorCode(""));

  struct Case {
    const char* code;
    const char* message;
  };
  // Separators turn into spaces first, then runs are joined and the ends dropped, so "_leading."
  // passes through " leading " to "leading".
  const Case messages[] = {
      {"async_worker_deadline_exceeded", "async worker deadline exceeded"},
      {"a-b.c__d \t e", "a b c d e"},
      {"_leading.", "leading"},
      {"", ""},
  };
  for (const Case& c : messages) EXPECT_EQ(persistedRuntimeErrorMessage(c.code), c.message) << c.code;
}

TEST(PersistedRuntimeErrorTest, UnknownCodesFallBackWithoutRecomputingRetryability) {
  struct Case {
    const char* name;
    om::RuntimeError raised;
    const char* fallback;
    om::RuntimeError persisted;
  };
  // The order is code, fallback, then "runtime_error". With "lock_timeout" and "lock_failed"
  // neither is in the table, so the last resort applies, yet the retryable flag stays true as
  // raised.
  const Case cases[] = {
      {"registered code wins over the fallback",
       {" object_commit_failed ", "x", false},
       "job_failed",
       {"object_commit_failed", "object commit failed", false}},
      {"unknown code takes the fallback",
       {"lock_timeout", "x", true},
       "job_failed",
       {"job_failed", "job failed", true}},
      {"padded fallback",
       {"", "x", false},
       " stage_execution_failed ",
       {"stage_execution_failed", "stage execution failed", false}},
      {"unknown fallback", {"lock_timeout", "x", true}, "lock_failed", {"runtime_error", "runtime error", true}},
      {"retry read drops its key",
       {"object_reuse_retry_read", "object generation changed while resolving message/qk/a1/20240501", true},
       "runtime_error",
       {"object_reuse_retry_read", "object reuse retry read", true}},
  };
  for (const Case& c : cases) {
    const auto persisted = SanitizeRuntimeErrorForPersistence(c.raised, c.fallback);
    ASSERT_TRUE(persisted) << c.name;
    EXPECT_EQ(*persisted, c.persisted) << c.name;
  }
  // A valid fallback does not create an error where there was none.
  EXPECT_FALSE(SanitizeRuntimeErrorForPersistence(std::nullopt, "job_failed"));
}

TEST(RuntimeContractsTest, StatusesAndModesAreExactWords) {
  for (std::string_view status : {"accepted", "running", "ready", "partial_ready", "failed", "blocked", "stale"}) {
    EXPECT_TRUE(ValidateRuntimeStatus(status)) << status;
  }
  // Near misses in case, separator, emptiness and padding are refused, because no normalising
  // comes before the comparison.
  for (std::string_view status : {"Ready", "partial-ready", "", " ready"}) {
    auto refused = ValidateRuntimeStatus(status);
    ASSERT_FALSE(refused) << status;
    EXPECT_EQ(refused.error().Text(), "invalid runtime status " + QuoteText(status));
  }
  EXPECT_TRUE(ValidateRuntimeMode("new_default"));
  auto legacy = ValidateRuntimeMode("legacy");
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().Text(), "invalid runtime mode \"legacy\"");
  EXPECT_TRUE(isTerminalJobStatus("partial_ready"));
  // "blocked" is a valid status but does not end a job.
  EXPECT_FALSE(isTerminalJobStatus("blocked"));
}

TEST(RuntimeContractsTest, DependencyErrorsAreClassifiedAndCancellationKept) {
  const errors::Error canceled = ContextError(ctx::Context());
  const errors::Error missing = errors::FromErrno("open", "objects/conversation/qk/a1/x.json", ENOENT);
  struct Case {
    const char* name;
    errors::Error err;
    const char* code;
    bool retryable;
  };
  // The joined case fixes precedence: it matches both the unsafe path and ENOENT, and the unsafe
  // path must win. Otherwise a path fault would be reported as a missing file and marked
  // retryable.
  const Case cases[] = {
      {"checksum", oc::WrapErrorKind(ErrChecksumMismatch(), "object bytes"), "dependency_object_unverified", false},
      {"contract", oc::ContractError("records must be an array"), "dependency_object_unverified", false},
      {"invalid object", oc::WrapErrorKind(ErrInvalidDownloadRuntimeObject(), "x"), "dependency_object_unverified",
       false},
      {"missing file behind an unsafe path",
       errors::Wrap("unsafe", errors::Join({ErrUnsafeDownloadRuntimePath(), missing})), "dependency_object_unverified",
       false},
      {"missing file", errors::Wrapf("read dependency", missing), "dependency_object_missing", true},
      {"other failure", errors::FromErrno("read", "x", EIO), "dependency_object_read_failed", true},
  };
  for (const Case& c : cases) {
    const errors::Error normalized = NormalizeDependencyObjectError(c.err);
    const om::RuntimeError* found = om::FindRuntimeError(normalized);
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->Code, c.code) << c.name;
    EXPECT_EQ(found->Retryable, c.retryable) << c.name;
    // The ENOENT error was built with a path under "objects/", which must not reach the record's
    // message.
    EXPECT_EQ(found->Message.find("objects/"), std::string::npos) << c.name;
  }
  EXPECT_FALSE(NormalizeDependencyObjectError({}));
  // Cancellation is recognised through the wrapping, and the wrapped error comes back as it was,
  // with no record put in its place.
  const errors::Error wrappedCancel = errors::Wrapf("read dependency", canceled);
  EXPECT_TRUE(NormalizeDependencyObjectError(wrappedCancel).SameValue(wrappedCancel));
}

TEST(WorkItemContractTest, KeyTextAndExactCoverageOfAnItem) {
  const oc::LogicalKey conv = oc::ParseLogicalKey("conversation/qk/a1/20240424_20240430").value();
  EXPECT_EQ(logicalKeyWithoutObjectKind(conv).value(), "qk/a1/20240424_20240430");
  auto noKind = logicalKeyWithoutObjectKind(oc::LogicalKey{});
  ASSERT_FALSE(noKind);
  EXPECT_EQ(noKind.error().Text(), "invalid download runtime object: logicalKey has no object-kind prefix");

  om::WorkItem item;
  item.ObjectType = "conversation";
  item.LogicalKey = "qk/a1/20240424_20240430";
  // The leaf names whole days with the last one included, while the end is the midnight after it:
  // 20240430 goes with 2024-05-01T00:00:00.
  item.TimeRangeStart = "2024-04-24T09:30:00+08:00";
  item.TimeRangeEnd = "2024-05-01T00:00:00+08:00";
  auto covered = workItemCoverage(item);
  ASSERT_TRUE(covered) << covered.error().Text();
  EXPECT_EQ(covered->Key, conv);
  EXPECT_EQ(covered->Coverage.Window, (oc::ObjectWindow{item.TimeRangeStart, item.TimeRangeEnd}));

  struct Case {
    const char* name;
    std::function<void(om::WorkItem&)> change;
    const char* prefix;
  };
  // Each case breaks one field of a fresh copy. The window that is an hour off is well formed in
  // itself, so only the comparison with the key can refuse it.
  const Case cases[] = {
      {"window an hour off", [](om::WorkItem& w) { w.TimeRangeEnd = "2024-05-01T01:00:00+08:00"; },
       "invalid download runtime plan: work item window does not match logicalKey"},
      {"empty window", [](om::WorkItem& w) { w.TimeRangeEnd = w.TimeRangeStart; },
       "invalid download runtime plan: work item exact window: invalid object contract"},
      {"broken key", [](om::WorkItem& w) { w.LogicalKey = "qk//x"; },
       "invalid download runtime plan: work item logicalKey: invalid object contract"},
  };
  for (const Case& c : cases) {
    om::WorkItem changed = item;
    c.change(changed);
    auto refused = workItemCoverage(changed);
    ASSERT_FALSE(refused) << c.name;
    // rfind with position 0 tests for a prefix, leaving the detail after it free to change.
    EXPECT_EQ(refused.error().Text().rfind(c.prefix, 0), 0u) << c.name << ": " << refused.error().Text();
    EXPECT_TRUE(oc::HasErrorKind(refused.error(), ErrInvalidDownloadRuntimePlan())) << c.name;
  }
}

}  // namespace runtime_contracts_tests
}  // namespace sellbox::jobruntime
