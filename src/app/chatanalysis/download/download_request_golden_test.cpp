// A download request as the strict reader takes it (from a file, standard
// input, inline text or the download store): what reads, and the exact
// fault of everything that does not.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/chatanalysis/download/download_input.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using namespace std::chrono_literals;

DownloadInstant drgNow() { return DownloadInstant(std::chrono::sys_days(std::chrono::year(2026) / 8 / 11)) + 22h; }

const std::string kDrgScope = R"("scope":{"domain":"ulvo","accountIds":["2556077838"]})";
const std::string kDrgRange = R"("timeRange":{"startDate":"2026-08-05","endDate":"2026-08-11","timezone":"Asia/Shanghai"})";
const std::string kDrgInclude = R"("include":{"conversations":true,"messages":true})";
const std::string kDrgValid = R"({"analysisRequestId":"req-1",)" + kDrgScope + "," + kDrgRange + "," + kDrgInclude +
                              R"(,"policyProfile":"messageShardInteractive"})";

TEST(DownloadRequestGolden, WhatReads) {
  struct Case {
    std::string json;
    std::string accounts;  // the account ids read, joined by ","
    std::string timezone;
    bool messages;
  };
  const std::vector<Case> cases{
      {kDrgValid, "2556077838", "Asia/Shanghai", true},
      // Any member order.
      {R"({"policyProfile":"messageShardInteractive",)" + kDrgInclude + "," + kDrgRange + "," + kDrgScope +
           R"(,"analysisRequestId":"req-1"})",
       "2556077838", "Asia/Shanghai", true},
      // A null member reads as absent, records included.
      {R"({"analysisRequestId":"req-1",)" + kDrgScope + "," + kDrgRange +
           R"(,"include":{"conversations":true,"messages":null},"policyProfile":"messageShardInteractive"})",
       "2556077838", "Asia/Shanghai", false},
      // The legacy zone of the scope fills a blank range zone.
      {R"({"analysisRequestId":"req-1","scope":{"timezone":"Asia/Shanghai","domain":"ulvo","accountIds":["2556077838"]},)"
       R"("timeRange":{"startDate":"2026-08-05","endDate":"2026-08-11","timezone":null},)" +
           kDrgInclude + R"(,"policyProfile":"messageShardInteractive"})",
       "2556077838", "Asia/Shanghai", true},
  };
  for (const Case& c : cases) {
    auto got = parseChatAnalysisDownloadRequest(c.json, drgNow());
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().Text();
    std::string accounts;
    for (const auto& id : got->Scope.AccountIDs) accounts += (accounts.empty() ? "" : ",") + id;
    EXPECT_EQ(accounts, c.accounts) << c.json;
    EXPECT_EQ(got->TimeRange.Timezone, c.timezone) << c.json;
    EXPECT_EQ(got->Include.Messages, c.messages) << c.json;
    EXPECT_EQ(got->AnalysisRequestID, "req-1") << c.json;
  }
}

TEST(DownloadRequestGolden, FaultTexts) {
  const std::string prefix = "request must contain a strict JSON object: ";
  struct Case {
    std::string json;
    std::string cause;
  };
  const std::vector<Case> cases{
      {"[1]", "cannot decode array into the request of type object"},
      {"null", "cannot decode null into the request of type object"},
      {"\"x\"", "cannot decode string into the request of type object"},
      {"7", "cannot decode number into the request of type object"},
      {R"({"extra":1})", "unknown field \"extra\""},
      {R"({"Scope":{}})", "unknown field \"Scope\""},
      {R"({"extra":1,"analysisRequestId":5})", "unknown field \"extra\""},
      {R"({"analysisRequestId":5,"extra":1})", "cannot decode number into analysisRequestId of type string"},
      {R"({"analysisRequestId":true})", "cannot decode boolean into analysisRequestId of type string"},
      {R"({"policyProfile":{}})", "cannot decode object into policyProfile of type string"},
      {R"({"scope":[]})", "cannot decode array into scope of type object"},
      {R"({"scope":"ulvo"})", "cannot decode string into scope of type object"},
      {R"({"timeRange":1})", "cannot decode number into timeRange of type object"},
      {R"({"include":true})", "cannot decode boolean into include of type object"},
      {R"({"scope":{"region":"x","domain":1}})", "unknown field \"scope.region\""},
      {R"({"scope":{"domain":1,"region":"x"}})", "cannot decode number into scope.domain of type string"},
      {R"({"scope":{"accountIds":"1"}})", "cannot decode string into scope.accountIds of type list of strings"},
      {R"({"scope":{"accountIds":{}}})", "cannot decode object into scope.accountIds of type list of strings"},
      {R"({"scope":{"accountIds":["1",2]}})", "cannot decode number into scope.accountIds of type string"},
      {R"({"scope":{"accountIds":[[]]}})", "cannot decode array into scope.accountIds of type string"},
      {R"({"scope":{"timezone":null}})", "scope.timezone must be a string"},
      {R"({"scope":{"timezone":8}})", "scope.timezone must be a string: cannot decode number into scope.timezone of type string"},
      {R"({"scope":{"timezone":"UTC","x":1}})", "unknown field \"scope.x\""},
      {R"({"timeRange":{"days":3}})", "unknown field \"timeRange.days\""},
      {R"({"timeRange":{"startDate":20260805}})", "cannot decode number into timeRange.startDate of type string"},
      {R"({"timeRange":{"endDate":[]}})", "cannot decode array into timeRange.endDate of type string"},
      {R"({"timeRange":{"timezone":false}})", "cannot decode boolean into timeRange.timezone of type string"},
      {R"({"include":{"images":true}})", "unknown field \"include.images\""},
      {R"({"include":{"messages":"yes"}})", "cannot decode string into include.messages of type boolean"},
      {R"({"include":{"conversations":1}})", "cannot decode number into include.conversations of type boolean"},
      // Records are read as the document meets them.
      {R"({"include":{"messages":1},"scope":{"x":1}})", "cannot decode number into include.messages of type boolean"},
      {R"({"scope":{"x":1},"include":{"messages":1}})", "unknown field \"scope.x\""},
      {R"({"timeRange":{"startDate":1},"zzz":1})", "cannot decode number into timeRange.startDate of type string"},
      // Duplicates and syntax, before any member is read.
      {R"({"extra":1,"extra":2})", "duplicate JSON object key \"extra\""},
      {R"({"scope":{"domain":"a","domain":"b"}})", "duplicate JSON object key \"domain\""},
      {R"({"a":)", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    auto got = parseChatAnalysisDownloadRequest(c.json, drgNow());
    ASSERT_FALSE(got.has_value()) << c.json;
    ASSERT_NE(got.error().Find(), nullptr) << c.json;
    EXPECT_EQ(got.error().Find()->Message, prefix + c.cause) << c.json;
  }

  // Null elements of the account list read as "" and reach the request's
  // own checks.
  auto blank = parseChatAnalysisDownloadRequest(
      R"({"analysisRequestId":"req-1","scope":{"domain":"ulvo","accountIds":[null]},)" + kDrgRange + "," + kDrgInclude +
          R"(,"policyProfile":"messageShardInteractive"})",
      drgNow());
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Find()->Message.rfind(prefix, 0), std::string::npos) << blank.error().Find()->Message;
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
