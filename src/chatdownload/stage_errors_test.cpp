// How a stage's outcome reads as an error: by its manifest's status, by the
// error chain's stable code, and as its job record's terminal state.
#include "chatdownload/stage_errors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/job_manager.hpp"
#include "jobruntime/ready.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectmodel/runtime_error.hpp"

namespace sellbox::chatdownload {
namespace {

namespace dr = sellbox::jobruntime;
namespace om = sellbox::objectmodel;
namespace oc = sellbox::objectcontract;

TEST(StageAdvance, ErrorsByManifestStatus) {
  dr::StageManifest m;
  m.StageID = "message_shard";
  struct Case {
    std::string status;
    std::optional<om::RuntimeError> err;
    std::string want;
  };
  const std::vector<Case> cases{
      {"ready", std::nullopt, ""},
      {"failed", om::RuntimeError{"source_rate_limited", "slow down", true},
       "chat-analysis stage \"message_shard\" failed: source_rate_limited: slow down"},
      {"failed", std::nullopt, "stage_ready_policy_failed: stage did not satisfy ready policy"},
      {"partial_ready", std::nullopt, "stage_ready_policy_failed: stage is not ready for dependent execution"},
      {"stale", std::nullopt, "stage_ready_policy_failed: stage is not ready for dependent execution"},
      {"", std::nullopt, "stage_not_terminal: stage did not produce a terminal result"},
  };
  for (const Case& c : cases) {
    m.Status = c.status;
    m.Error = c.err;
    errors::Error got = stageAdvanceError(m);
    EXPECT_EQ(got ? got.Text() : "", c.want) << c.status;
  }
  // The manifest's record stays findable for classification.
  m.Status = "failed";
  m.Error = om::RuntimeError{"source_auth_failed", "denied", false};
  EXPECT_EQ(classifyRuntimeError(stageAdvanceError(m))->Code, "source_auth_failed");

  errors::Error attempt = errors::New("finaliser broke");
  m.Status = "running";
  EXPECT_EQ(stageCompletionError(attempt, m).Text(), "finaliser broke");
  m.Status = "partial_ready";
  errors::Error joined = stageCompletionError(attempt, m);
  EXPECT_NE(joined.Text().find("stage is not ready for dependent execution"), std::string::npos);
  EXPECT_NE(joined.Text().find("finaliser broke"), std::string::npos);
}

TEST(StageErrorCodes, ErrorChainsMapToStableCodes) {
  struct Case {
    errors::Error err;
    std::string code;
    bool retryable;
  };
  const std::vector<Case> cases{
      {oc::WrapErrorKind(dr::ErrAnalysisPlanBindingMismatch(), "x"), "request_binding_mismatch", false},
      {errors::Wrapf("outer", oc::WrapErrorKind(dr::ErrReadyDatasetAlreadyCommitted(), "y")),
       "request_binding_mismatch", false},
      {oc::WrapErrorKind(dr::ErrChecksumMismatch(), "z"), "invalid_storage_contract", false},
      {errors::Wrapf("w", om::RuntimeErrorValue({"source_rate_limited", "m", true})), "source_rate_limited", true},
      {errors::WithCondition("context canceled", errors::Condition::Canceled), "context_canceled", true},
      {errors::WithCondition("late", errors::Condition::DeadlineExceeded), "deadline_exceeded", true},
      {oc::ContractError("bad"), "invalid_storage_contract", false},
      {oc::WrapErrorKind(dr::ErrUnsafeDownloadRuntimePath(), "p"), "unsafe_storage_path", false},
      {oc::WrapErrorKind(dr::ErrInvalidDownloadRuntimePlan(), "q"), "invalid_runtime_contract", false},
      {errors::New("disk on fire"), "stage_execution_failed", true},
  };
  for (const Case& c : cases) {
    auto got = classifyRuntimeError(c.err);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Code, c.code) << c.err.Text();
    EXPECT_EQ(got->Retryable, c.retryable) << c.err.Text();
  }
  EXPECT_EQ(classifyRuntimeError(errors::WithCondition("x", errors::Condition::Canceled))->Message, "context canceled");
  EXPECT_EQ(classifyRuntimeError(errors::New("disk on fire"))->Message, "disk on fire");
  EXPECT_FALSE(classifyRuntimeError({}).has_value());
}

TEST(StageJobFinish, TerminalStateOfTheJobRecord) {
  dr::StageManifest m;
  m.Status = "partial_ready";
  EXPECT_EQ(jobFinishOptions({}, "r1__message_shard", m),
            (JobFinishState{"partial_ready", "runs/r1__message_shard/stage_manifest.json", std::nullopt}));
  EXPECT_EQ(jobFinishOptions(errors::New("boom"), "j", m).Error->Code, "stage_execution_failed");
  EXPECT_EQ(jobFinishOptions(errors::New("boom"), "j", m).StageManifestRef, "");
  m.Status = "failed";
  m.Error = om::RuntimeError{"source_retryable", "again", true};
  EXPECT_EQ(jobFinishOptions({}, "j", m), (JobFinishState{"failed", "", m.Error}));
  m.Status = "running";
  EXPECT_EQ(jobFinishOptions({}, "j", m).Error,
            (om::RuntimeError{"stage_not_terminal", "stage did not produce a terminal manifest", true}));
}

}  // namespace
}  // namespace sellbox::chatdownload
