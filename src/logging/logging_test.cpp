// Pins the log: rotation bound shared by writers of one file (two older files kept, renames retried), the
// private file handle and its levels, fixed command and call record keys, redaction of secrets and URLs,
// duration and time texts, body truncation. Rotation and handle tests write into a TempDir fixture.
#include "logging/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "errors/secrets.hpp"
#include "logging/format.hpp"
#include "logging/redact.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::Pair;

using Json = nlohmann::ordered_json;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<Json> records(const fs::path& path) {
  std::vector<Json> out;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

std::vector<std::string> keys(const Json& record) {
  std::vector<std::string> out;
  for (const auto& item : record.items()) out.push_back(item.key());
  return out;
}

class TempDir : public ::testing::Test {
 protected:
  strutil::ScopedTempDir tmp_{"logging_test"};
  fs::path dir_ = tmp_.path();
};

// Records each Write call as it came.
class CaptureWriter : public Writer {
 public:
  std::expected<std::size_t, errors::Error> Write(std::string_view record) override {
    writes.emplace_back(record);
    return record.size();
  }
  std::vector<std::string> writes;
};

// --- rotation -------------------------------------------------------------

class RotatingWriterTest : public TempDir {
 protected:
  static constexpr std::int64_t kLimit = 100;
  std::string path() const { return (dir_ / "app.log").string(); }
  std::string older(int n) const { return path() + "." + std::to_string(n); }

  std::shared_ptr<RotatingWriter> open() {
    auto writer = RotatingWriter::Open(path(), kLimit);
    EXPECT_TRUE(writer.has_value());
    return writer ? *writer : nullptr;
  }
  static void write(RotatingWriter& w, char fill, std::size_t n) {
    auto written = w.Write(std::string(n, fill));
    ASSERT_TRUE(written.has_value()) << written.error().Text();
    EXPECT_EQ(*written, n);
  }
};

TEST_F(RotatingWriterTest, RotatesOnlyWhenTheLimitWouldBeExceeded) {
  auto w = open();
  write(*w, 'a', 60);
  write(*w, 'b', 40);  // exactly the limit
  EXPECT_FALSE(fs::exists(older(1)));
  EXPECT_EQ(fs::file_size(path()), 100u);

  write(*w, 'c', 1);
  EXPECT_EQ(readFile(older(1)), std::string(60, 'a') + std::string(40, 'b'));
  EXPECT_EQ(readFile(path()), "c");
}

// Two writers of one file, as two processes keep them: each sees what the
// other appended and where it rotated, so no file passes the bound and no
// record lands in a file already moved aside.
TEST_F(RotatingWriterTest, WritersOfOneFileKeepTheBoundTogether) {
  auto first = open();
  auto second = open();
  write(*first, 'a', 60);
  write(*second, 'b', 30);
  write(*first, 'c', 30);  // 120 would pass the bound of 100: rotates
  EXPECT_EQ(readFile(older(1)), std::string(60, 'a') + std::string(30, 'b'));
  EXPECT_EQ(readFile(path()), std::string(30, 'c'));
  write(*second, 'd', 50);  // into the new file, not the one moved aside
  EXPECT_EQ(readFile(older(1)), std::string(60, 'a') + std::string(30, 'b'));
  EXPECT_EQ(readFile(path()), std::string(30, 'c') + std::string(50, 'd'));
  for (const std::string& file : {path(), older(1)}) {
    EXPECT_LE(fs::file_size(file), 100u) << file;
  }
}

TEST_F(RotatingWriterTest, OversizedRecordRotatesThenIsWrittenWhole) {
  auto w = open();
  write(*w, 'a', 10);
  write(*w, 'b', 250);
  EXPECT_EQ(readFile(older(1)), std::string(10, 'a'));
  EXPECT_EQ(readFile(path()), std::string(250, 'b'));
}

TEST_F(RotatingWriterTest, KeepsTwoOlderFilesAcrossManyRotations) {
  auto w = open();
  for (char fill : {'a', 'b', 'c', 'd'}) write(*w, fill, 60);

  EXPECT_EQ(readFile(path()), std::string(60, 'd'));
  EXPECT_EQ(readFile(older(1)), std::string(60, 'c'));
  EXPECT_EQ(readFile(older(2)), std::string(60, 'b'));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

TEST_F(RotatingWriterTest, WriteAfterCloseAppendsAndCountsTheExistingBytes) {
  {
    auto first = open();
    write(*first, 'a', 30);
  }
  auto w = open();  // takes the 30 bytes already there
  write(*w, 'b', 30);
  ASSERT_TRUE(w->Close().has_value());
  ASSERT_TRUE(w->Close().has_value());  // a second close is no error

  write(*w, 'c', 40);  // reopens; 100 bytes, no rotation yet
  EXPECT_FALSE(fs::exists(older(1)));
  EXPECT_EQ(readFile(path()), std::string(30, 'a') + std::string(30, 'b') + std::string(40, 'c'));
  write(*w, 'd', 1);
  EXPECT_EQ(fs::file_size(older(1)), 100u);
  EXPECT_EQ(readFile(path()), "d");
}

TEST_F(RotatingWriterTest, FailedRenameKeepsTheLiveLogAndRetriesLater) {
  auto w = open();
  write(*w, 'a', 60);
  // Directories with content where the older files belong: neither removal
  // nor any rename of the rotation can succeed.
  for (int n : {1, 2}) {
    fs::create_directory(older(n));
    std::ofstream(fs::path(older(n)) / "keep") << "x";
  }

  write(*w, 'b', 60);
  EXPECT_EQ(readFile(path()), std::string(60, 'a') + std::string(60, 'b'));

  fs::remove_all(older(1));
  fs::remove_all(older(2));
  write(*w, 'c', 10);  // the next record rotates
  EXPECT_EQ(readFile(older(1)), std::string(60, 'a') + std::string(60, 'b'));
  EXPECT_EQ(readFile(path()), std::string(10, 'c'));
}

TEST_F(RotatingWriterTest, ReopenFailureIsReturnedAndNothingIsWritten) {
  RotatingWriter w((dir_ / "missing" / "app.log").string(), pathutils::UniqueFd(), 0, kLimit);
  auto written = w.Write("record\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(errors::Is(written.error(), errors::Condition::NotExist));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(RotatingWriterTest, ConcurrentRecordsStayWholeAndWithinOneFile) {
  constexpr std::int64_t kSmall = 300;
  auto opened = RotatingWriter::Open(path(), kSmall);
  ASSERT_TRUE(opened.has_value());
  Logger logger(*opened, Level::Debug);

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) {
        logger.Log(Level::Info, "tick", {Attr::Int("thread", t), Attr::Int("i", i), Attr::String("pad", "xyz")});
      }
    });
  }
  for (auto& th : threads) th.join();

  for (const std::string& file : {path(), older(1), older(2)}) {
    ASSERT_TRUE(fs::exists(file));
    EXPECT_LE(fs::file_size(file), static_cast<std::uintmax_t>(kSmall)) << file;
    for (const Json& record : records(file)) EXPECT_EQ(record["msg"], "tick");
  }
}

// --- the handle ----------------------------------------------------------------

class FileLoggerTest : public TempDir {
 protected:
  fs::path logPath() const { return dir_ / "logs" / "sellbox.log"; }
  std::vector<std::pair<std::string, std::string>> messages() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Json& r : records(logPath())) out.emplace_back(r["msg"], r["level"]);
    return out;
  }
};

TEST_F(FileLoggerTest, SetupCreatesPrivateFileAndAppends) {
  const mode_t mask = ::umask(022);
  fs::create_directories(dir_ / "logs");
  std::ofstream(logPath()) << "{\"msg\":\"earlier\"}\n";
  FileLogger handle = logging::Setup(dir_.string());
  ::umask(mask);

  LogCommandStart(handle.Logger(), "exec-1", "p", "t", "https://h/", "1.0", CommandStarting{.authTokenPresent = false});
  ASSERT_TRUE(handle.Close().has_value());

  const auto all = records(logPath());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["msg"], "earlier");
  EXPECT_EQ(all[1]["msg"], "command_start");

  FileLogger fresh = logging::Setup((dir_ / "nested" / "cfg").string());
  EXPECT_EQ(fs::status(dir_ / "nested" / "cfg" / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ / "nested" / "cfg" / "logs" / "sellbox.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileLoggerTest, InfoLevelKeepsOnlyWarningsAndCommandRecords) {
  FileLogger handle = logging::Setup(dir_.string());
  const Logger logger = handle.Logger();
  const errors::Error failure = errors::New("boom");

  LogRequest(logger, "jsonrpc", "https://h/rpc", "exec-1", 10);
  LogResponse(logger, "jsonrpc", "https://h/rpc", "exec-1", 200, 5, 10ms, {});
  LogResponse(logger, "jsonrpc", "https://h/rpc", "exec-1", 0, 0, 10ms, failure);
  LogResponseBody(logger, "jsonrpc", "exec-1", 399, "ok", "");
  LogResponseBody(logger, "jsonrpc", "exec-1", 400, "bad", "");
  LogRetryAttempt(logger, "jsonrpc", "exec-1", 1, 2, 503, 1s, {});
  LogCommandStart(logger, "exec-1", "p", "t", "https://h/rpc", "1.0",
                  CommandStarting{.authTokenPresent = true, .timeoutSec = 30});
  LogCommandEnd(logger, "exec-1", "p", "t", 1s, CommandEnding{.success = true});

  EXPECT_THAT(messages(), ElementsAre(Pair("jsonrpc_response", "WARN"), Pair("jsonrpc_response_body", "WARN"),
                                      Pair("jsonrpc_retry", "WARN"), Pair("command_start", "INFO"),
                                      Pair("command_end", "INFO")));
}

TEST_F(FileLoggerTest, SetLevelReachesLoggersTakenBefore) {
  FileLogger handle = logging::Setup(dir_.string());
  const Logger early = handle.Logger();
  LogRequest(early, "jsonrpc", "https://h/rpc", "exec-1", 1);
  handle.SetLevel(Level::Debug);
  LogRequest(early, "jsonrpc", "https://h/rpc", "exec-2", 2);

  const auto all = records(logPath());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["msg"], "jsonrpc_request");
  EXPECT_EQ(all[0]["execution_id"], "exec-2");
}

// A link planted at the log's folder or file is never written through: the
// run goes on with no log, and says why on standard error.
TEST_F(FileLoggerTest, ALinkAtTheLogIsNotFollowedAndSaysSo) {
  fs::create_directories(dir_ / "elsewhere");
  const struct {
    const char* name;
    fs::path link;
  } rows[] = {{"the folder", dir_ / "cfg1" / "logs"}, {"the file", dir_ / "cfg2" / "logs" / "sellbox.log"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::create_directories(r.link.parent_path());
    fs::create_symlink(r.name == std::string("the folder") ? dir_ / "elsewhere" : dir_ / "elsewhere" / "log",
                       r.link);
    ::testing::internal::CaptureStderr();
    FileLogger handle = logging::Setup(r.link.parent_path().string() == (dir_ / "cfg1").string()
                                           ? (dir_ / "cfg1").string()
                                           : (dir_ / "cfg2").string());
    LogCommandStart(handle.Logger(), "exec-1", "p", "t", "e", "1.0", CommandStarting{.authTokenPresent = false});
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(handle.Logger());
    EXPECT_NE(said.find(r.link.string() + " is a symbolic link"), std::string::npos) << said;
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  }
}

TEST_F(FileLoggerTest, UncreatableDirectoryGivesADiscardingHandle) {
  std::ofstream(dir_ / "plain") << "not a directory";
  for (FileLogger handle : {logging::Setup((dir_ / "plain").string()), FileLogger()}) {
    EXPECT_FALSE(handle.Logger());
    handle.SetLevel(Level::Debug);
    LogCommandStart(handle.Logger(), "exec-1", "p", "t", "e", "1.0", CommandStarting{.authTokenPresent = false});
    handle.Logger().Log(Level::Error, "cli_panic_recovered", {});
    EXPECT_TRUE(handle.Close().has_value());
  }
  EXPECT_TRUE(fs::is_regular_file(dir_ / "plain"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// --- record format ----------------------------------------------------------------

class RecordTest : public ::testing::Test {
 protected:
  std::shared_ptr<CaptureWriter> sink_ = std::make_shared<CaptureWriter>();
  Logger logger_{sink_, Level::Debug};

  Json only() {
    EXPECT_EQ(sink_->writes.size(), 1u);
    if (sink_->writes.empty()) return {};
    const std::string line = sink_->writes.back();
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    return Json::parse(line);  // also fails on invalid UTF-8
  }
};

TEST_F(RecordTest, CommandRecordsHaveFixedKeysInOrder) {
  LogCommandStart(logger_, "exec-1", "prod", "tool", "https://h/x?secret=1", "1.2.3",
                  CommandStarting{.authTokenPresent = true});
  Json start = only();
  EXPECT_THAT(keys(start), ElementsAre("time", "level", "msg", "execution_id", "product", "tool", "endpoint",
                                       "cli_version", "os", "arch", "auth_token_present"));
  EXPECT_EQ(start["level"], "INFO");
  EXPECT_EQ(start["endpoint"], "https://h/x");
  EXPECT_EQ(start["os"], "linux");
  EXPECT_THAT(start["arch"].get<std::string>(), MatchesRegex("amd64|arm64"));
  EXPECT_EQ(start["auth_token_present"], true);
  EXPECT_THAT(start["time"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{0,8}[1-9])?"
                           "(Z|[+-][0-9]{2}:[0-9]{2})"));

  sink_->writes.clear();
  LogCommandStart(logger_, "exec-1", "prod", "tool", "e", "1.2.3",
                  CommandStarting{.authTokenPresent = false, .timeoutSec = 45});
  EXPECT_EQ(only()["timeout_sec"], 45);

  sink_->writes.clear();
  LogCommandEnd(logger_, "exec-1", "prod", "tool", 1234567891ns,
                CommandEnding{.success = true, .errorCategory = "api", .errorReason = "ignored"});
  Json ok = only();
  EXPECT_THAT(keys(ok), ElementsAre("time", "level", "msg", "execution_id", "product", "tool", "success", "duration"));
  EXPECT_EQ(ok["duration"], "1.234s");

  sink_->writes.clear();
  LogCommandEnd(logger_, "exec-1", "prod", "tool", 999us, CommandEnding{.success = false});
  Json failed = only();
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["duration"], "0s");
  EXPECT_EQ(failed["error_category"], "");
  EXPECT_EQ(failed["error_reason"], "");
  EXPECT_EQ(keys(failed).back(), "error_reason");
}

TEST_F(RecordTest, CallRecordsCarryTheirValues) {
  LogRequest(logger_, "proxy", "https://h/p?token=x#f", "exec-9", 77);
  Json request = only();
  EXPECT_THAT(keys(request), ElementsAre("time", "level", "msg", "method", "endpoint", "execution_id", "body_size"));
  EXPECT_EQ(request["endpoint"], "https://h/p");
  EXPECT_EQ(request["body_size"], 77);

  sink_->writes.clear();
  LogResponse(logger_, "jsonrpc", "https://h/p", "exec-9", 502, 12, 250900us, errors::New("bad gateway"));
  Json response = only();
  EXPECT_THAT(keys(response), ElementsAre("time", "level", "msg", "method", "endpoint", "execution_id", "status",
                                          "resp_size", "duration", "error"));
  EXPECT_EQ(response["level"], "WARN");
  EXPECT_EQ(response["duration"], "250ms");
  EXPECT_EQ(response["error"], "bad gateway");

  sink_->writes.clear();
  LogRetryAttempt(logger_, "tools/call", "exec-9", 1, 2, 0, 1500us, {});
  Json retry = only();
  EXPECT_THAT(keys(retry),
              ElementsAre("time", "level", "msg", "method", "execution_id", "attempt", "max_attempts", "status", "delay"));
  EXPECT_EQ(retry["attempt"], 2);
  EXPECT_EQ(retry["max_attempts"], 3);
  EXPECT_EQ(retry["delay"], "1.5ms");

  sink_->writes.clear();
  LogResponseBody(logger_, "jsonrpc", "exec-9", 200, std::string(5000, 'x'), "trace-1");
  Json body = only();
  EXPECT_EQ(body["level"], "DEBUG");
  EXPECT_EQ(body["body"], std::string(4096, 'x') + "...(truncated, total=5000 bytes)");
  EXPECT_EQ(body["trace_id"], "trace-1");
}

TEST_F(RecordTest, WorkItemFailuresAreWarningsWithTheirCauseWhenKept) {
  LogWorkItemFailure(logger_, "message_shard", "object__1", "adapter_failed", "refused https://h/x?token=s now");
  Json kept = only();
  EXPECT_THAT(keys(kept), ElementsAre("time", "level", "msg", "stage_id", "work_item_id", "code", "cause"));
  EXPECT_EQ(kept["level"], "WARN");
  EXPECT_EQ(kept["msg"], "work_item_failed");
  EXPECT_EQ(kept["cause"], "refused https://h/x now");

  sink_->writes.clear();
  LogWorkItemFailure(logger_, "message_shard", "object__2", "source_auth_failed", "");
  EXPECT_EQ(keys(only()).back(), "code");
}

TEST_F(RecordTest, TextIsUnescapedHtmlAndAlwaysValidUTF8) {
  logger_.Log(Level::Info, "a<b>&c", {Attr::String("bad", "x\xff" "y\xe2\x82"), Attr::String("ok", "中文")});
  const Json record = only();
  EXPECT_NE(sink_->writes.back().find("\"msg\":\"a<b>&c\""), std::string::npos);
  EXPECT_EQ(record["bad"], "x\uFFFDy\uFFFD");
  EXPECT_EQ(record["ok"], "中文");
}

TEST_F(RecordTest, ErrorTextsLoseTheQueryOfEveryURL) {
  const errors::Error err =
      errors::New("Post \"https://gw.test/rpc?access_token=s3cr3t#x\": dial tcp: refused (see http://a/b?c)");
  LogResponse(logger_, "jsonrpc", "https://gw.test/rpc", "exec-1", 0, 0, 1ms, err);
  EXPECT_EQ(only()["error"], "Post \"https://gw.test/rpc\": dial tcp: refused (see http://a/b");
  sink_->writes.clear();
  LogRetryAttempt(logger_, "jsonrpc", "exec-1", 0, 2, 0, 1s, err);
  EXPECT_EQ(only()["error"], "Post \"https://gw.test/rpc\": dial tcp: refused (see http://a/b");
}

TEST_F(RecordTest, RegisteredSecretsAreMaskedInEveryText) {
  errors::RegisterSecret("gwTok-7Hq2xLmP");
  LogResponseBody(logger_, "jsonrpc", "exec-1", 500, R"({"error":"refused gwTok-7Hq2xLmP"})", "");
  EXPECT_EQ(only()["body"], R"({"error":"refused [REDACTED]"})");
  sink_->writes.clear();
  LogResponse(logger_, "jsonrpc", "https://gw.test/rpc", "exec-1", 401, 0, 1ms,
              errors::New("credential gwTok-7Hq2xLmP rejected"));
  EXPECT_EQ(only()["error"], "credential [REDACTED] rejected");
  sink_->writes.clear();
  logger_.Log(Level::Info, "saw gwTok-7Hq2xLmP", {Attr::Int("n", 1)});
  EXPECT_EQ(only()["msg"], "saw [REDACTED]");
  errors::ForgetRegisteredSecrets();
}

TEST(Redaction, EndpointsAndURLsInText) {
  struct Case {
    std::string_view in, endpoint, text;
  };
  const Case cases[] = {
      {"https://h/p?x=1#f", "https://h/p", "https://h/p"},
      {"https://h/p#f?x=1", "https://h/p", "https://h/p"},
      {"https://h/p", "https://h/p", "https://h/p"},
      {"", "", ""},
      {"GET 'HTTPS://H/p?q=1' and http://x/y?z\tnext?k", "GET 'HTTPS://H/p", "GET 'HTTPS://H/p' and http://x/y\tnext?k"},
      {"ftp://h/p?q no http here?", "ftp://h/p", "ftp://h/p?q no http here?"},
      {"http://user:secret@127.0.0.1:4097/mcp/proxy?t=1", "http://127.0.0.1:4097/mcp/proxy",
       "http://127.0.0.1:4097/mcp/proxy"},
      {"dial https://u:p@h:1/x failed", "dial https://h:1/x failed", "dial https://h:1/x failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redactEndpoint(c.in), c.endpoint) << c.in;
    EXPECT_EQ(logging_internal::RedactURLs(c.in), c.text) << c.in;
  }
}

TEST(FormatDuration, Texts) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {250ms, "250ms"},
      {1s, "1s"},
      {3250ms, "3.25s"},
      {120s, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {-250ms, "-250ms"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(logging_internal::FormatDuration(c.d), c.want) << c.d.count();
}

TEST(FormatTime, LocalRFC3339WithTrimmedFraction) {
  const char* saved = std::getenv("TZ");
  const std::string savedTZ = saved ? saved : "";
  using std::chrono::sys_days;
  const auto base = sys_days{std::chrono::year{2024} / 3 / 5} + 6h + 7min + 8s;
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point t;
    std::string_view want;
  };
  const Case cases[] = {
      {"UTC0", base + 120ms, "2024-03-05T06:07:08.12Z"},
      {"UTC0", base, "2024-03-05T06:07:08Z"},
      {"UTC0", base + 1ns, "2024-03-05T06:07:08.000000001Z"},
      {"XYZ-8", base + 120ms, "2024-03-05T14:07:08.12+08:00"},
      {"XYZ-8", base + 18h, "2024-03-06T08:07:08+08:00"},
      {"ABC+5:30", base, "2024-03-05T00:37:08-05:30"},
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(logging_internal::FormatTime(c.t), c.want) << c.tz;
  }
  if (saved) {
    ::setenv("TZ", savedTZ.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// --- helpers ---------------------------------------------------------------------

TEST(TruncateBody, KeepsTheLongestValidPrefix) {
  struct Case {
    std::string body;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {std::string(4096, 'a'), 4096, std::string(4096, 'a')},
      {std::string(4097, 'a'), 4096, std::string(4096, 'a') + "...(truncated, total=4097 bytes)"},
      {"abc", 10, "abc"},
      {"a\xe2\x82", 10, "a\xe2\x82"},  // fits: left as it is
      {"ab\xe2\x82\xac", 4, "ab...(truncated, total=5 bytes)"},  // the euro sign straddles the limit
      {"中文字", 7, "中文...(truncated, total=9 bytes)"},
      {"ab\xff" "cd", 4, "ab...(truncated, total=5 bytes)"},
      {"\xc0\x80" "abc", 4, "...(truncated, total=5 bytes)"},  // overlong form
      {"\xed\xa0\x80x", 3, "...(truncated, total=4 bytes)"},   // surrogate
      {"\xf4\x90\x80\x80x", 4, "...(truncated, total=5 bytes)"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80z", 4, "\xf0\x9f\x98\x80...(truncated, total=5 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(TruncateBody(c.body, c.limit), c.want) << c.body.substr(0, 16);
}

// A held secret or a bearer token across the cut is redacted whole before
// it, so no part of it is kept.
TEST(TruncateBody, RedactsBeforeTheCut) {
  const std::string token = "tkn-Q7wZ2pL9xR4mV8bN3cK6d";
  errors::RegisterSecret(token);
  for (std::size_t pad = 4096 - 30; pad <= 4096; ++pad) {
    for (const std::string& echo : {token, "Bearer " + std::string("eyJhbGciOi.abcdefghij.klmnopqrst")}) {
      const std::string body = std::string(pad, 'x') + " " + echo;
      const std::string kept = TruncateBody(body, 4096);
      EXPECT_EQ(kept.find(echo.substr(echo.size() - 12, 8)), std::string::npos) << pad << " " << kept.substr(4000);
      EXPECT_EQ(kept.find(echo.substr(0, 8)), std::string::npos) << pad;
    }
  }
  errors::ForgetRegisteredSecrets();
}

// The one rule every JSON redactor asks: what holds a secret is blanked,
// counts, statuses and the paging cursors a caller sends back are kept.
TEST(IsSensitiveKey, SecretsBlankedCountsAndCursorsKept) {
  struct Case {
    std::string_view key;
    bool want;
  };
  const Case cases[] = {
      {"token", true},           {"access_token", true},          {"X-User-Access-Token", true},
      {"chatToken", true},       {"refresh_token", true},         {"Authorization", true},
      {"AUTHORIZATION", true},   {"Proxy-Authorization", true},   {"cookie", true},
      {"Set-Cookie", true},      {"sessionCookie", true},         {"password", true},
      {"db_password", true},     {"new.password", true},          {"client_secret", true},
      {"client-secret", true},   {"app_secret", true},            {"MySecretValue", true},
      {"secret_key", true},      {"API_KEY", true},               {"api-key", true},
      {"apiKey", true},          {"x-api-key", true},             {"credential", true},
      {"userCredential", true},  {"user_credentials", true},      {"session", true},
      {"Session", true},         {"signature", true},             {"request_signature", true},
      {" token ", true},         {"tokenCount", false},           {"totalTokens", false},
      {"nextPageToken", false},  {"next_page_token", false},      {"continuation_token", false},
      {"cookiePolicy", false},   {"password_strength", false},    {"authorizationStatus", false},
      {"business_password_status", false}, {"sessionId", false},  {"auth", false},
      {"username", false},       {"name", false},                 {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSensitiveKey(c.key), c.want) << c.key;
}

TEST(ExecutionID, FreshIdsTravelInTheContext) {
  const std::string a = GenerateExecutionID();
  const std::string b = GenerateExecutionID();
  EXPECT_THAT(a, MatchesRegex("exec-[0-9a-f]{16}"));
  EXPECT_NE(a, b);

  const ctx::Context background = ctx::Context::Background();
  const ctx::Context tagged = WithExecutionID(background, a);
  EXPECT_EQ(ExecutionIDFromContext(tagged), a);
  EXPECT_EQ(ExecutionIDFromContext(WithExecutionID(tagged, b)), b);
  EXPECT_EQ(ExecutionIDFromContext(background), "");
}

TEST(LoggerInContext, TravelsToWorkBelowTheCommandAndSharesItsWriter) {
  auto sink = std::make_shared<CaptureWriter>();
  const ctx::Context background = ctx::Context::Background();
  EXPECT_FALSE(LoggerFromContext(background));
  const ctx::Context carrying = WithExecutionID(WithLogger(background, Logger(sink, Level::Info)), "exec-1");
  const Logger found = LoggerFromContext(carrying);
  ASSERT_TRUE(found);
  found.Log(Level::Warn, "x", {});
  EXPECT_EQ(sink->writes.size(), 1u);
}

TEST(ErrorCategoryName, ByNumber) {
  const std::string_view want[] = {"unknown", "api", "auth", "validate", "discovery", "internal", "unknown"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(ErrorCategoryName(i), want[i]) << i;
  EXPECT_EQ(ErrorCategoryName(-1), "unknown");
}

// At the real bound of 5,242,880 bytes: a record that fills the file exactly
// stays in it, one byte more starts a new file, and records of the size a
// response body gives never carry an older file past the bound.
TEST_F(FileLoggerTest, RotatedFilesNeverPassTheBound) {
  constexpr std::uintmax_t kBound = 5'242'880;
  static_assert(RotatingWriter::kSizeLimit == static_cast<std::int64_t>(kBound));
  fs::create_directories(logPath().parent_path());
  std::ofstream(logPath()) << std::string(kBound - 10, 'a');
  {
    auto writer = RotatingWriter::Open(logPath().string());
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)->Write(std::string(9, 'b') + "\n").has_value());
    EXPECT_EQ(fs::file_size(logPath()), kBound);
    EXPECT_FALSE(fs::exists(logPath().string() + ".1"));
    ASSERT_TRUE((*writer)->Write("c").has_value());
    EXPECT_EQ(fs::file_size(logPath().string() + ".1"), kBound);
    EXPECT_EQ(fs::file_size(logPath()), 1u);
  }

  FileLogger handle = logging::Setup(dir_.string());
  const std::string body(4'500, 'x');
  for (int i = 0; i < 2'500; ++i) {
    LogResponseBody(handle.Logger(), "proxy", "exec-1", 500, body, "");
  }
  ASSERT_TRUE(handle.Close().has_value());
  for (const std::string& file : {logPath().string() + ".1", logPath().string() + ".2"}) {
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_LE(fs::file_size(file), kBound) << file;
    EXPECT_GT(fs::file_size(file), kBound - 5'000) << file;
  }
}

}  // namespace
}  // namespace sellbox::logging
