// Tests of the chat download request: validation in step order with its hints, today by China Standard Time,
// account resolution, the canonical encoding and its decoder's faults, stage names, and workflow stages bound to it.
// reqtValid is a valid request that each case bends one field at a time; the clock is fixed at 2026-08-11
// 14:35:20 CST so the allowed date range is the same on every run.
#include "chatdownload/shared/request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "chatdownload/stage_workflows.hpp"
#include "errors/error.hpp"

namespace sellbox::chatdownload {
namespace {

using namespace std::chrono_literals;

// 2026-08-11 14:35:20 in China Standard Time.
Instant reqtNow() { return Instant(std::chrono::sys_days(std::chrono::year(2026) / 8 / 11)) + 6h + 35min + 20s; }

Request reqtValid() {
  Request r;
  r.AnalysisRequestID = "req-1";
  r.Scope.AccountIDs = {"1001"};
  r.TimeRange = {"2026-08-05", "2026-08-11", "Asia/Shanghai"};
  r.Include = {true, true};
  r.PolicyProfile = "messageShardInteractive";
  return r;
}

// The failure's message, reason, subreason, hint and exit code.
struct ReqtFailure {
  std::string Message, Reason, Subreason, Hint;
  int Exit = 0;
};

ReqtFailure reqtFailure(const std::expected<void, errors::Error>& result) {
  if (result) return {};
  const errors::Structured* s = result.error().Find();
  if (s == nullptr) return {result.error().Text(), "<plain>", "", "", 0};
  return {s->Message, s->Reason, s->Subreason, s->Hint, errors::ExitCode(result.error())};
}

TEST(ReqtValidate, AcceptsValidAndNormalisedRequests) {
  EXPECT_TRUE(ValidateRequest(reqtNow(), reqtValid()));
  Request r = reqtValid();
  r.AnalysisRequestID = "  req-1\t";
  r.Scope.Domain = "";
  r.TimeRange = {" 2026-08-11 ", "2026-08-11\u3000", " Asia/Shanghai"};
  r.PolicyProfile = " messageShardInteractive ";
  EXPECT_TRUE(ValidateRequest(reqtNow(), r));
  r.Scope.Domain = "  ulvo ";
  EXPECT_TRUE(ValidateRequest(reqtNow(), r));
  r.AnalysisRequestID = std::string(128, 'a');
  EXPECT_TRUE(ValidateRequest(reqtNow(), r));

  Request n = NormalizeRequest(r);
  EXPECT_EQ(n.Scope.Domain, "ulvo");
  EXPECT_EQ(n.TimeRange.EndDate, "2026-08-11");
  EXPECT_EQ(n.PolicyProfile, "messageShardInteractive");
}

TEST(ReqtValidate, FailuresInStepOrder) {
  struct Case {
    const char* name;
    void (*mutate)(Request&);
    std::string message;
    std::string reason;
    int exit;
  };
  const std::string inv = "invalid_parameter_value", miss = "missing_required_parameter";
  std::vector<Case> cases = {
      {"empty id", [](Request& r) { r.AnalysisRequestID = "  "; }, "analysisRequestId is required", miss, 33},
      {"id 129", [](Request& r) { r.AnalysisRequestID = std::string(129, 'a'); },
       "analysisRequestId must be a safe identifier", inv, 30},
      {"id leading dot", [](Request& r) { r.AnalysisRequestID = ".abc"; }, "analysisRequestId must be a safe identifier", inv, 30},
      {"id leading dash", [](Request& r) { r.AnalysisRequestID = "-abc"; }, "analysisRequestId must be a safe identifier", inv, 30},
      {"id dots", [](Request& r) { r.AnalysisRequestID = "a..b"; }, "analysisRequestId must be a safe identifier", inv, 30},
      {"id slash", [](Request& r) { r.AnalysisRequestID = "a/b"; }, "analysisRequestId must be a safe identifier", inv, 30},
      {"domain upper", [](Request& r) { r.Scope.Domain = "ULVO"; }, "scope.domain must be ulvo", inv, 30},
      {"no accounts", [](Request& r) { r.Scope.AccountIDs = {}; }, "scope.accountIds must contain at least one account", miss, 33},
      {"comma and blank", [](Request& r) { r.Scope.AccountIDs = {",", " , "}; },
       "scope.accountIds must contain at least one account", miss, 33},
      {"comma next to valid", [](Request& r) { r.Scope.AccountIDs = {"1001", ","}; },
       "scope.accountIds must be a 1..20 digit ULVO account ID", inv, 30},
      {"leading blank", [](Request& r) { r.Scope.AccountIDs = {" 1001"}; },
       "scope.accountIds must be a 1..20 digit ULVO account ID", inv, 30},
      {"21 digits", [](Request& r) { r.Scope.AccountIDs = {std::string(21, '1')}; },
       "scope.accountIds must be a 1..20 digit ULVO account ID", inv, 30},
      {"duplicate", [](Request& r) { r.Scope.AccountIDs = {"2002", "1001", "2002"}; },
       "scope.accountIds must not contain duplicate accounts", inv, 30},
      {"201 with repeats", [](Request& r) { r.Scope.AccountIDs = std::vector<std::string>(201, "7"); },
       "scope.accountIds must contain 1..200 accounts", inv, 30},
      {"policy", [](Request& r) { r.PolicyProfile = ""; }, "policyProfile must be messageShardInteractive", inv, 30},
      {"no include", [](Request& r) { r.Include = {false, false}; }, "include must enable conversations or messages", inv, 30},
      {"tz empty before dates", [](Request& r) { r.TimeRange = {"", "bad", ""}; }, "timeRange.timezone is required", miss, 33},
      {"tz lower", [](Request& r) { r.TimeRange.Timezone = "asia/shanghai"; }, "timeRange.timezone must be Asia/Shanghai", inv, 30},
      {"no end", [](Request& r) { r.TimeRange.EndDate = ""; },
       "timeRange.startDate and timeRange.endDate are required", miss, 33},
      {"bad start", [](Request& r) { r.TimeRange.StartDate = "2026-02-30"; }, "timeRange.startDate must use YYYY-MM-DD", inv, 30},
      {"bad end", [](Request& r) { r.TimeRange.EndDate = "2026-8-11"; }, "timeRange.endDate must use YYYY-MM-DD", inv, 30},
      {"end before start", [](Request& r) { r.TimeRange = {"2026-08-05", "2026-08-04", "Asia/Shanghai"}; },
       "timeRange.endDate must be on or after timeRange.startDate", inv, 30},
      {"tomorrow", [](Request& r) { r.TimeRange.EndDate = "2026-08-12"; }, "timeRange.endDate must not be in the future", inv, 30},
  };
  for (const auto& c : cases) {
    Request r = reqtValid();
    c.mutate(r);
    ReqtFailure f = reqtFailure(ValidateRequest(reqtNow(), r));
    EXPECT_EQ(f.Message, c.message) << c.name;
    EXPECT_EQ(f.Reason, c.reason) << c.name;
    EXPECT_EQ(f.Exit, c.exit) << c.name;
  }
}

TEST(ReqtValidate, HintsAndSubreason) {
  Request r = reqtValid();
  r.Include = {false, true};
  ReqtFailure f = reqtFailure(ValidateRequest(reqtNow(), r));
  EXPECT_EQ(f.Message, "include.messages requires include.conversations in P1");
  EXPECT_EQ(f.Subreason, "unsupported_parameter_combination");
  EXPECT_EQ(f.Hint, "Set include.conversations=true; message-only published conversation refs are not supported in P1.");

  r = reqtValid();
  r.Scope.AccountIDs = std::vector<std::string>(201, "7");
  EXPECT_EQ(reqtFailure(ValidateRequest(reqtNow(), r)).Hint,
            "Provide 1..200 explicit numeric ULVO account IDs as JSON strings.");
  EXPECT_EQ(reqtFailure(ValidateAnalysisRequestID("a..b")).Hint,
            "Use letters, numbers, dot, underscore, or dash; do not include path traversal.");
  // The id check alone does not trim.
  EXPECT_FALSE(ValidateAnalysisRequestID(" abc"));
  EXPECT_TRUE(ValidateAnalysisRequestID("A1._-z"));
}

TEST(ReqtValidate, TodayFollowsChinaStandardTime) {
  // 16:30 UTC on 10 August is already 00:30 on 11 August in China.
  Instant justAfterMidnight = Instant(std::chrono::sys_days(std::chrono::year(2026) / 8 / 10)) + 16h + 30min;
  EXPECT_TRUE(validateTimeRange("2026-08-11", "2026-08-11", "Asia/Shanghai", justAfterMidnight));
  Instant justBefore = justAfterMidnight - 31min;
  EXPECT_FALSE(validateTimeRange("2026-08-11", "2026-08-11", "Asia/Shanghai", justBefore));
  EXPECT_EQ(startOfAnalysisDay(justAfterMidnight), Instant(std::chrono::sys_days(std::chrono::year(2026) / 8 / 10)) + 16h);
}

TEST(ReqtAccounts, ResolveAndVisibility) {
  auto resolved = resolveAccountIDs({"2002", "1001", "2002", "10"});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (std::vector<std::string>{"10", "1001", "2002"}));
  auto bad = resolveAccountIDs({"1", "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(reqtFailure(std::unexpected(bad.error())).Message, "scope.accountIds must be a 1..20 digit ULVO account ID");
  auto none = resolveAccountIDs({",", " "});
  ASSERT_FALSE(none);
  EXPECT_EQ(reqtFailure(std::unexpected(none.error())).Message, "scope.accountIds must be a 1..20 digit ULVO account ID");
  auto empty = resolveAccountIDs({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(reqtFailure(std::unexpected(empty.error())).Reason, "missing_required_parameter");

  EXPECT_TRUE(accountIDsContainNoVisibleID({}));
  EXPECT_TRUE(accountIDsContainNoVisibleID({" ,\t", ", ,", ""}));
  EXPECT_FALSE(accountIDsContainNoVisibleID({",", ",x,"}));
}

TEST(ReqtCanonical, MarshalDecodeRoundTrip) {
  Request r = reqtValid();
  r.Scope.AccountIDs = {"1001", "2002"};
  r.Scope.Domain = "ulvo";
  auto bytes = marshalNormalizedRequest(r);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            R"({"analysisRequestId":"req-1","scope":{"domain":"ulvo","accountIds":["1001","2002"]},)"
            R"("timeRange":{"startDate":"2026-08-05","endDate":"2026-08-11","timezone":"Asia/Shanghai"},)"
            R"("include":{"conversations":true,"messages":true},"policyProfile":"messageShardInteractive"})");
  auto back = DecodeNormalizedRequest(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);

  auto extra = DecodeNormalizedRequest(R"({"analysisRequestId":" x ","other":[1],"scope":{"accountIds":["1"]}})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->AnalysisRequestID, " x ");
  EXPECT_EQ(extra->Scope.AccountIDs, std::vector<std::string>{"1"});

  auto empty = DecodeNormalizedRequest("{}");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "normalized request has no analysisRequestId");
  auto broken = DecodeNormalizedRequest("{");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("decode normalized chat-analysis request: ")) << broken.error().Text();
  EXPECT_FALSE(DecodeNormalizedRequest(R"({"analysisRequestId":"x","include":{"messages":"yes"}})"));

  // The fault named is the first in reading order: the texts, then each
  // part whole, in turn.
  const std::pair<const char*, const char*> faults[] = {
      {"[]", "json: cannot read normalized request as object"},
      {R"({"analysisRequestId":1})", "json: cannot read analysisRequestId as string"},
      {R"({"scope":1,"policyProfile":2})", "json: cannot read policyProfile as string"},
      {R"({"timeRange":1,"scope":{"domain":2}})", "json: cannot read domain as string"},
      {R"({"include":{"messages":1},"timeRange":[]})", "json: cannot read timeRange as object"},
      {R"({"scope":{"accountIds":"1"}})", "json: cannot read accountIds as array"},
      {R"({"scope":{"accountIds":["1",null]}})", "json: cannot read accountIds item as string"},
      {R"({"scope":{"accountIds":[2],"domain":1}})", "json: cannot read domain as string"},
      {R"({"timeRange":{"timezone":1,"endDate":2}})", "json: cannot read endDate as string"},
      {R"({"include":{"messages":1,"conversations":"y"}})", "json: cannot read conversations as bool"},
      {R"({"include":7})", "json: cannot read include as object"},
  };
  for (const auto& [text, want] : faults) {
    auto got = DecodeNormalizedRequest(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(), std::string("decode normalized chat-analysis request: ") + want) << text;
  }
  auto nulls = DecodeNormalizedRequest(R"({"analysisRequestId":"x","scope":null,"timeRange":{"startDate":null}})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->Scope, RequestScope{});
}

TEST(ReqtStage, NormalizeConversationStage) {
  struct Case {
    std::string in, out;
    bool known;
  };
  for (const auto& c : std::vector<Case>{{" payment\n", "PAYMENT", true},
                                         {"", "", true},
                                         {"  ", "", true},
                                         {"Order_Negotiation", "ORDER_NEGOTIATION", true},
                                         {"after_\u017Fales", "AFTER_SALES", true},
                                         {"shipping", "SHIPPING", false},
                                         {"caf\u00e9", "CAF\u00c9", false}}) {
    auto [out, known] = NormalizeConversationStage(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(known, c.known) << c.in;
  }
}

// --- workflow ---

RunOptions reqtOptions() {
  RunOptions o;
  o.StorageRoot = "/var/store";
  o.Now = reqtNow();
  o.LaunchID = " launch-1 ";
  return o;
}

TEST(ReqtWorkflow, BuildsStagesBoundToCanonicalRequest) {
  Request r = reqtValid();
  r.Scope.AccountIDs = {"2002", "1001", "2002"};
  RunOptions o = reqtOptions();
  o.AccountBinding = jobruntime::AccountBinding{"55", "p", "", true};
  auto built = buildWorkflow(o, r);
  ASSERT_TRUE(built) << built.error().Text();
  const DownloadWorkflow& wf = built->Workflow;
  EXPECT_EQ(wf.AnalysisRequestID, "req-1");
  EXPECT_EQ(wf.RunID, "req-1");
  EXPECT_EQ(wf.LaunchID, "launch-1");
  EXPECT_EQ(wf.RuntimeMode, "new_default");
  EXPECT_EQ(wf.StorageRoot, "/var/store");
  EXPECT_EQ(built->Normalized.Scope.AccountIDs, (std::vector<std::string>{"1001", "2002"}));
  ASSERT_EQ(wf.Stages.size(), 2u);
  EXPECT_EQ(wf.Stages[0].StageID, "conversation_snapshot");
  EXPECT_EQ(wf.Stages[1].StageID, "message_shard");
  for (const auto& stage : wf.Stages) {
    const auto& s = stage.Spec;
    EXPECT_EQ(s.SchemaVersion, "download_workflow_spec_v1");
    EXPECT_EQ(s.DownloadJobID, "req-1__" + stage.StageID);
    EXPECT_EQ(s.StageID, stage.StageID);
    EXPECT_EQ(s.NormalizedRequest, *marshalNormalizedRequest(built->Normalized));
    EXPECT_TRUE(s.RequestDigest.empty());
    EXPECT_EQ(s.CreatedAt, Instant{});
    EXPECT_EQ(s.AccountBinding, o.AccountBinding);
    EXPECT_EQ(s.PolicyProfile, "messageShardInteractive");
    EXPECT_EQ(s.StorageRoot, "/var/store");
  }
  EXPECT_NE(wf.Stages[0].Spec.NormalizedRequest.find(R"(["1001","2002"])"), std::string::npos);

  // Requests differing in blanks, order and repeats bind to the same bytes.
  Request other = reqtValid();
  other.AnalysisRequestID = " req-1 ";
  other.Scope.AccountIDs = {"1001", "2002"};
  auto again = buildWorkflow(o, other);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Workflow.Stages[0].Spec.NormalizedRequest, wf.Stages[0].Spec.NormalizedRequest);

  auto recovered = requestFromWorkflow(wf);
  ASSERT_TRUE(recovered);
  EXPECT_EQ(*recovered, built->Normalized);

  r.Include.Messages = false;
  auto single = buildWorkflow(o, r);
  ASSERT_TRUE(single);
  ASSERT_EQ(single->Workflow.Stages.size(), 1u);
  EXPECT_EQ(single->Workflow.Stages[0].StageID, "conversation_snapshot");
}

TEST(ReqtWorkflow, Failures) {
  struct Case {
    const char* name;
    void (*mutate)(RunOptions&, Request&);
    std::string message;
  };
  std::vector<Case> cases = {
      {"messages only", [](RunOptions&, Request& r) { r.Include = {false, true}; },
       "include.messages requires include.conversations in P1"},
      {"bad account", [](RunOptions&, Request& r) { r.Scope.AccountIDs = {"1", "x"}; },
       "scope.accountIds must be a 1..20 digit ULVO account ID"},
      {"mode", [](RunOptions& o, Request&) { o.RuntimeMode = "legacy"; }, "runtime mode is invalid"},
      {"root blank", [](RunOptions& o, Request&) { o.StorageRoot = "/var/store "; },
       "storage root must be canonical and non-empty"},
      {"root empty", [](RunOptions& o, Request&) { o.StorageRoot = ""; }, "storage root must be canonical and non-empty"},
  };
  for (const auto& c : cases) {
    RunOptions o = reqtOptions();
    Request r = reqtValid();
    c.mutate(o, r);
    auto built = buildWorkflow(o, r);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(reqtFailure(std::unexpected(built.error())).Message, c.message) << c.name;
    EXPECT_EQ(errors::ExitCode(built.error()), 30) << c.name;
  }
  // 201 entries with repeats merge to one distinct id and pass.
  Request r = reqtValid();
  r.Scope.AccountIDs = std::vector<std::string>(201, "7");
  EXPECT_TRUE(buildWorkflow(reqtOptions(), r));
}

TEST(ReqtWorkflow, RequestFromWorkflowFailures) {
  auto built = buildWorkflow(reqtOptions(), reqtValid());
  ASSERT_TRUE(built);
  struct Case {
    const char* name;
    void (*mutate)(DownloadWorkflow&);
    std::string text;
  };
  std::vector<Case> cases = {
      {"no stages", [](DownloadWorkflow& w) { w.Stages.clear(); }, "chat-analysis workflow has no stages"},
      {"other id", [](DownloadWorkflow& w) { w.AnalysisRequestID = "req-2"; },
       "normalized request analysisRequestId differs from workflow"},
      {"no accounts",
       [](DownloadWorkflow& w) { w.Stages[0].Spec.NormalizedRequest = R"({"analysisRequestId":"req-1"})"; },
       "normalized request has no resolved accountIds"},
      {"empty first account",
       [](DownloadWorkflow& w) {
         w.Stages[0].Spec.NormalizedRequest = R"({"analysisRequestId":"req-1","scope":{"accountIds":[""]}})";
       },
       "normalized request has no resolved accountIds"},
  };
  for (const auto& c : cases) {
    DownloadWorkflow wf = built->Workflow;
    c.mutate(wf);
    auto got = requestFromWorkflow(wf);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.text) << c.name;
  }
  DownloadWorkflow wf = built->Workflow;
  wf.Stages[0].Spec.NormalizedRequest = "not json";
  auto got = requestFromWorkflow(wf);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("decode normalized chat-analysis request: "));
}

}  // namespace
}  // namespace sellbox::chatdownload
