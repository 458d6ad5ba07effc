/*
 * Checks how page-list replies become recoverable pages, how company ids and numbers are read, how
 * the table shows time, and how an archive download retries. The reply tests are tables of JSON
 * texts that pass through pvtDecode, so numbers arrive in the same form as in the program. The
 * download test replaces the network with a scripted client and the waiting with a recorder, so it
 * needs neither a server nor real pauses. It does write to a real file in a temporary directory,
 * because the downloader opens its target by path.
 */
#include "app/site/page_versions.hpp"

#include <gtest/gtest.h>
#include <iterator>
#include <fstream>
#include <filesystem>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/site/mcp_envelope.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "transport/http.hpp"

namespace sellbox::app::site {
namespace {

using Json = nlohmann::ordered_json;

// Text that does not decode marks the test as failed and yields null, so the remaining cases still
// run.
Json pvtDecode(const std::string& text) {
  auto value = decodeAppJSONUseNumber(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// Each page is flattened into one string, so a single comparison covers its fields, the order of
// the pages and the absence of others.
TEST(RecoverablePages, NewestVersionWithItsArchiveOnly) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;  // "id|name|time|url;" per page
  };
  // An older version with an archive. The case below adds a newer one with an empty address, which
  // must drop the page instead of falling back to this one.
  const std::string v1 = R"({"publishTime":100,"sourceZipObxUrl":"https://cdn/a.zip"})";
  const Case cases[] = {
      {"list as JSON text in data.result",
       R"({"data":{"result":"[{\"pageId\":1234567890123,\"pageName\":\"Home\",\"versions\":[)" +
           std::string(R"({\"publishTime\":5,\"sourceZipObxUrl\":\"https://cdn/old.zip\"},)") +
           R"({\"publishTime\":1700000000000.5,\"sourceZipObxUrl\":\"https://cdn/new.zip\"}]}]"}})",
       "1234567890123|Home|1.7e+12|https://cdn/new.zip;"},
      {"newest without archive leaves the page out",
       R"({"pages":[{"pageId":"p1","pageName":"A","versions":[)" + v1 +
           R"(,{"publishTime":200,"sourceZipObxUrl":""}]}]})",
       ""},
      {"equal times: the first is chosen",
       R"({"data":{"pages":[{"pageId":"p2","versions":[{"publishTime":7,"sourceZipObxUrl":"https://a"},)"
       R"({"publishTime":7,"sourceZipObxUrl":"https://b"}]}]}})",
       "p2|<nil>|7|https://a;"},
      {"a time that is no number counts as 0; items that are no objects are skipped",
       R"({"result":[1,{"pageId":true,"pageName":"N","versions":["x",{"publishTime":"late",)"
       R"("sourceZipObxUrl":"https://c"}]},{"pageId":"none"}]})",
       "true|N|0|https://c;"},
      {"the top-level data as the list",
       R"({"data":[{"pageId":"p3","versions":[{"sourceZipObxUrl":"https://d"}]}]})", "p3|<nil>|0|https://d;"},
  };
  for (const Case& c : cases) {
    auto pages = filterRecoverablePages(pvtDecode(c.reply));
    ASSERT_TRUE(pages) << c.name << ": " << pages.error().Text();
    std::string got;
    for (const auto& p : *pages) {
      std::ostringstream time;
      // The stream's default precision of six digits turns 1700000000000.5 into 1.7e+12, which is
      // why the first case expects that text.
      time << p.PublishTime;
      got += p.PageID + "|" + p.PageName + "|" + time.str() + "|" + p.SourceZipObxURL + ";";
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Separates two kinds of failure: a list that cannot be read ends with exit code 12, a refusal
// stated by the service with 11. An empty upstream field selects the first branch.
TEST(RecoverablePages, RefusalsAndBusinessFailures) {
  const struct {
    std::string reply;
    std::string want;
    std::string upstream;  // empty: a plain error
  } cases[] = {
      {R"({"pages":{"a":1}})", "page list data not found or not an array in response", ""},
      {R"({"data":{"pages":null}})", "page list data not found or not an array in response", ""},
      {R"({"businessSuccess":false})",
       "ai_minisite_get_dezazazuz_page_list 业务失败: 上游返回 businessSuccess=false (未提供错误详情)",
       "上游返回 businessSuccess=false (未提供错误详情)"},
      {R"({"businessSuccess":"false","data":{"businessSuccess":false,"businessErrorMsg":"  登录过期 "}})",
       "ai_minisite_get_dezazazuz_page_list 业务失败: 登录过期", "登录过期"},
  };
  for (const auto& c : cases) {
    auto pages = filterRecoverablePages(pvtDecode(c.reply));
    ASSERT_FALSE(pages) << c.reply;
    EXPECT_EQ(pages.error().Text(), c.want);
    const errors::Structured* s = pages.error().Find();
    if (c.upstream.empty()) {
      // A list the command cannot read is the service's answer at fault.
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->Reason, "mcp_invalid_response");
      EXPECT_EQ(errors::ExitCode(pages.error()), 12);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Reason, "mcp_upstream_rejected");
    // The frame shows the upstream text for this kind of error.
    EXPECT_NE(s->UpstreamMessage.find(c.upstream), std::string::npos) << s->UpstreamMessage;
    EXPECT_EQ(errors::ExitCode(pages.error()), 11);
  }
  // Only a false value is a refusal; true at the top and null inside data are not.
  EXPECT_FALSE(minisiteBusinessFailure(pvtDecode(R"({"businessSuccess":true,"data":{"businessSuccess":null}})")));
}

// The 21-digit id does not fit 64 bits and 4.50 has a trailing zero, so both show that the digits
// are kept as sent. The case with a null in result shows that the outer 2 is not used instead.
TEST(CompanyID, TheFirstLevelThatHasTheKeyDecides) {
  const struct {
    std::string value;
    std::string want;  // encoded, or "none"
  } cases[] = {
      {R"({"data":{"result":{"companyId":123456789012345678901}}})", "123456789012345678901"},
      {R"({"data":{"result":{}},"result":{"companyId":"c-1"},"companyId":2})", R"("c-1")"},
      {R"({"result":{"companyId":null},"companyId":2})", "none"},
      {R"({"companyId":3})", "3"},
      {R"("{\"data\":{\"result\":{\"companyId\":4.50}}}")", "4.50"},
      {R"({"id":1})", "none"},
      {"[1]", "none"},
  };
  for (const auto& c : cases) {
    auto id = extractCompanyID(pvtDecode(c.value));
    // An id that is a string is encoded with its quotes, so the bare word none cannot be mistaken
    // for one.
    EXPECT_EQ(id ? jsonstrict::Encode(*id) : "none", c.want) << c.value;
  }
}

// The decoded value is a literal with more digits than a double holds and is rounded to the
// nearest one; Json(7) and Json(2.5) take the path for native numbers.
TEST(CompanyID, Float64ReadsEveryNumberForm) {
  EXPECT_EQ(float64(pvtDecode("123456789012345678901234")), 1.2345678901234568e23);
  EXPECT_EQ(float64(Json(7)), 7.0);
  EXPECT_EQ(float64(Json(2.5)), 2.5);
  EXPECT_FALSE(float64(Json("7")));
  EXPECT_FALSE(float64(Json(nullptr)));
}

TEST(RecoverablePages, TableInLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied, because the pointer from getenv may no longer hold the old value once setenv has run.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // The time is 06:07:09.9999 UTC, thus 14:07:09 in Shanghai. Rounding to the nearest second would
  // show 10.
  const std::string table = formatRecoverablePagesTable({{"1", "Home", 1772690829999.9, "u"}});
  // The zone is restored before the check, and a TZ that was not set is removed again instead of
  // being left empty.
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(table, "| pageName | pageId | 修改时间 |\n| --- | --- | --- |\n| Home | 1 | 2026-03-05 14:07:09 |\n");
}

// Answers with the scripted statuses in turn and records what was asked.
class PvtScriptedHTTP : public transport::HTTPClient {
 public:
  // The list must hold at least one status, as Do indexes from its end when the requests outnumber
  // it.
  explicit PvtScriptedHTTP(std::vector<int> statuses) : statuses_(std::move(statuses)) {}
  std::expected<transport::HTTPResponse, errors::Error> Do(const ctx::Context&,
                                                           const transport::HTTPRequest& request) override {
    requests.push_back(request);
    // The request is already recorded, so the first call reads index 0. Past the end the last
    // status repeats: {404} answers three requests with 404 each.
    const int status = statuses_.at(std::min(requests.size(), statuses_.size()) - 1);
    // Status 0 is a connection that never gave a reply.
    if (status == 0) return std::unexpected(errors::New("dial tcp: connection refused"));
    std::string body = status == 200 ? "PK-bytes" : "gone";
    // A streaming client hands the body to the sink in pieces.
    if (request.body_sink) {
      // "PK-bytes" arrives as "PK-", "byt" and "es", so the file is only right if the pieces are
      // appended in order.
      for (std::size_t at = 0; at < body.size(); at += 3) {
        if (!request.body_sink(std::string_view(body).substr(at, 3))) return std::unexpected(errors::New("sink"));
      }
      // Left in place, the body would be written a second time by the downloader.
      body.clear();
    }
    return transport::HTTPResponse{status, {}, body, request.url};
  }
  // The copies keep sinks that refer to file objects of finished attempts. A test may look whether
  // one is set, but must not call it.
  std::vector<transport::HTTPRequest> requests;

 private:
  std::vector<int> statuses_;
};

TEST(SourceZipDownload, RetriesWithGrowingPausesThenGivesTheLastError) {
  std::vector<long> pauses;
  const SleepFunc sleep = [&](std::chrono::seconds s) { pauses.push_back(static_cast<long>(s.count())); };
  const strutil::ScopedTempDir tmp("pvt_archive");
  const std::string file = tmp.child("archive.zip");
  // The downloader does not create its target, so an empty file is put there first.
  std::ofstream(file).close();
  const auto readArchive = [&file] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  {
    // One attempt without a connection, one refused, one delivered. The second leaves "gone" in
    // the file; the size of 8 and the content below show that the third started from an empty one.
    PvtScriptedHTTP http({0, 503, 200});
    std::ostringstream log;
    auto got = downloadZipWithRetry("https://cdn.example/p.zip", 3, log, http, sleep, file);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, 8u);
    EXPECT_EQ(readArchive(), "PK-bytes");
    EXPECT_TRUE(http.requests.front().body_sink) << "the archive is written as it arrives";
    EXPECT_EQ(log.str(), "[site-version-retrieve] retry 1/2...\n[site-version-retrieve] retry 2/2...\n");
    // The pause before attempt k is k seconds, and there is none before the first.
    EXPECT_EQ(pauses, (std::vector<long>{2, 3}));
    ASSERT_TRUE(http.requests.front().redirect_policy);
    EXPECT_TRUE(http.requests.front().redirect_policy("http://mirror/p.zip", {"a"}));
    EXPECT_FALSE(http.requests.front().redirect_policy("file:///etc/passwd", {"a"}));
    EXPECT_GT(http.requests.front().max_response_bytes, 0u);
  }
  {
    // A 404 is retried like any other status, so all three attempts are made.
    PvtScriptedHTTP http({404});
    std::ostringstream log;
    auto got = downloadZipWithRetry("http://127.0.0.1:9/p.zip", 3, log, http, sleep, file);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "download failed after 3 retries: HTTP 404: gone");
    EXPECT_EQ(errors::ExitCode(got.error()), 13);
    EXPECT_EQ(http.requests.size(), 3u);
  }
  // The script would deliver, so an empty request list shows that the scheme was refused before
  // the client was asked.
  PvtScriptedHTTP http({200});
  std::ostringstream log;
  auto refused = downloadZipWithRetry("file:///etc/passwd", 3, log, http, sleep, file);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(http.requests.empty());
}

}  // namespace
}  // namespace sellbox::app::site
