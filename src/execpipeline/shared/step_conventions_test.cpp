/*
 * Tests the shared helpers of the pipeline steps: reading loosely typed parameters, building halt
 * objects, decoding files in several encodings, waiting for late input, and probing or downloading
 * over HTTP. File cases write real files into a temporary directory, and HTTP cases talk to a
 * server on the loopback address that runs in its own thread. The sleep slot and the locale
 * variable are process-wide, so the tests that replace them put the old value back; otherwise
 * later tests would run with a fake sleep or another code page.
 */
#include "execpipeline/shared/step_conventions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "errors/test_support.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"
#include "transport/loopback_http_server.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

TEST(MaterialParams, ReadersFallBackOnUnusableValues) {
  // One object holds an entry for each kind of value the readers may meet, so a case below differs
  // only in its key and fallback. The fallbacks are mostly chosen to differ from what a successful
  // reading would give.
  ir::JSONValue p(Json{{"t", true},       {"i", 3},         {"blank", "   "}, {"big", 1000000.0},
                       {"list", {1, "a"}}, {"obj", {{"b", 2}, {"a", 1}}},   {"n", nullptr},
                       {"s7", "7 "},      {"x7", "x7"},     {"abc", "12abc"}, {"f", 2.9},
                       {"nf", -2.9},      {"yes", " YES "}, {"off", "off"},   {"maybe", "maybe"},
                       {"one", 1}});
  EXPECT_EQ(stringParam(p, "t", "d"), "true");
  EXPECT_EQ(stringParam(p, "i", "d"), "3");
  EXPECT_EQ(stringParam(p, "blank", "d"), "d");
  // A floating value prints in shortest form, so one million becomes an exponent text and not
  // 1000000.
  EXPECT_EQ(stringParam(p, "big", "d"), "1e+06");
  EXPECT_EQ(stringParam(p, "list", "d"), "[1 a]");
  EXPECT_EQ(stringParam(p, "obj", "d"), "map[a:1 b:2]");
  EXPECT_EQ(stringParam(p, "n", "d"), "d");
  EXPECT_EQ(stringParam(p, "absent", "d"), "d");
  // A value that holds nothing is read like an object without the key.
  EXPECT_EQ(stringParam(ir::JSONValue(), "t", "d"), "d");

  // Text is read as a leading number: "7 " gives 7 and "12abc" gives 12, while "x7" has no leading
  // digit and falls back.
  EXPECT_EQ(intParam(p, "s7", 0), 7);
  EXPECT_EQ(intParam(p, "x7", -1), -1);
  EXPECT_EQ(intParam(p, "abc", 0), 12);
  // Fractions are cut toward zero, not rounded: 2.9 gives 2 and -2.9 gives -2, where rounding down
  // would give -3.
  EXPECT_EQ(intParam(p, "f", 0), 2);
  EXPECT_EQ(intParam(p, "nf", 0), -2);
  EXPECT_EQ(intParam(p, "t", 5), 5);
  EXPECT_EQ(intParam(p, "list", 5), 5);
  // A number kept as its written text is a different stored form from a plain number. intParam
  // does not convert it, so the fallback 9 comes back and not 4.
  ir::JSONValue literal(Json{{"exact", jsonstrict::MakeNumberLiteral("4")}});
  EXPECT_EQ(intParam(literal, "exact", 9), 9);

  // Text is matched without regard to case or surrounding blanks. A word that is neither yes nor
  // no keeps the fallback, and the number 1 does not count as true.
  EXPECT_TRUE(boolParam(p, "yes", false));
  EXPECT_FALSE(boolParam(p, "off", true));
  EXPECT_TRUE(boolParam(p, "maybe", true));
  EXPECT_FALSE(boolParam(p, "one", false));
  EXPECT_TRUE(boolParam(p, "t", false));
}

// Reads back what a halt stored. at() throws when no output was stored and any_cast throws when it
// has another type, so either mistake ends the test instead of passing with an empty object.
Json outputOf(const FlowState& s) { return std::any_cast<Json>(s.Values->at(std::string(kOutputKey))); }

TEST(MaterialHalts, ObjectsCarryOnlyWhatTheyHave) {
  FlowState s;
  errors::Error e = haltPendingFix(s, "m", "n");
  EXPECT_TRUE(IsFlowHalted(e));
  // The text comparison also fixes the key order, since an ordered object prints its members as
  // they were inserted. It proves as well that details and workDir are left out, not written as
  // null.
  EXPECT_EQ(outputOf(s).dump(), R"({"status":"pending_fix","ready":false,"message":"m","next_step":"n"})");

  Json details = {{"k", 1}};
  // The directory is stored under work_dir but reported to the caller as workDir.
  s.Values->emplace("work_dir", std::string("/w"));
  (void)haltPendingFix(s, "m", "n", &details);
  EXPECT_EQ(outputOf(s)["details"], details);
  EXPECT_EQ(outputOf(s)["workDir"], "/w");

  FlowState d;
  EXPECT_TRUE(IsFlowHalted(haltPending(d, "wait", "again", {})));
  Json out = outputOf(d);
  EXPECT_EQ(out["status"], "pending_dependency");
  EXPECT_EQ(out["retry_after_ms"], 2000);
  // An empty list of missing files drops the key altogether. The second halt on the same state
  // then replaces the output of the first, so the list shows up.
  EXPECT_FALSE(out.contains("missing"));
  (void)haltPending(d, "wait", "again", {"a.json"});
  EXPECT_EQ(outputOf(d)["missing"], Json::array({"a.json"}));
}

class ExternalFiles : public strutil::TempDirTest<std::filesystem::path> {
 protected:
  // The stream is a temporary, so it is flushed and closed at the end of its statement and the
  // returned path can be read at once. Binary mode keeps the encoded bytes exactly as given.
  std::string write(const std::string& name, std::string_view bytes) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

TEST_F(ExternalFiles, EncodingsAndTrailingContent) {
  // {"a":1} as UTF-16LE with a mark.
  std::string utf16("\xFF\xFE", 2);
  // Each ASCII character becomes its own byte followed by a zero byte, which is its little-endian
  // form: '{' turns into 7B 00.
  for (char c : std::string(R"({"a":1.50})")) utf16 += std::string{c, '\0'};
  auto v = decodeExternalJSONFile(write("u16.json", utf16));
  ASSERT_TRUE(v) << v.error().Text();
  // The trailing zero survives, which it would not if the number had passed through a double.
  EXPECT_EQ(jsonstrict::NumberText((*v)["a"]), "1.50");

  // White space after the value is accepted, while a second value or a stray brace is refused as
  // extra content.
  EXPECT_TRUE(decodeExternalJSONFile(write("ok.json", "{\"a\":1}\n  \n")));
  for (const char* bad : {"{\"a\":1}{\"b\":2}", "{\"a\":1}}"}) {
    auto r = decodeExternalJSONFile(write("bad.json", bad));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("多余内容"), std::string::npos) << bad;
  }
  auto syntax = decodeExternalJSONFile(write("syn.json", "{\"a\":"));
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().Text().find("JSON 解析失败 ("), std::string::npos);

  auto missing = decodeExternalJSONFile((dir_ / "none.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("读取文件失败 ("), std::string::npos);
  // The refusal is worded for the user but still answers to the NotExist condition, so callers can
  // tell an absent file from a broken one without reading the text.
  EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist));
}

// What no user file should be is refused before it is read: nothing waits on
// a pipe, nothing fills memory from a device or an oversized file.
TEST_F(ExternalFiles, PipesDevicesAndHugeFilesAreRefusedUnread) {
  const std::string fifo = (dir_ / "pipe.json").string();
  // Opening a pipe for reading normally blocks until a writer appears, and none does here. A
  // reader that opened it plainly would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = (dir_ / "huge.json").string();
  // write() runs first as an argument and creates the file, then the resize stretches it to 3 GiB
  // without storing that much data.
  fs::resize_file(write("huge.json", "{"), 3ull << 30);  // sparse
  fs::create_directory(dir_ / "dir.json");
  for (const std::string& path : {fifo, std::string("/dev/zero"), huge, (dir_ / "dir.json").string()}) {
    auto refused = decodeExternalJSONFile(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_THAT(refused.error(), errors::HasReason("invalid_parameter_value")) << path;
    EXPECT_EQ(errors::ExitCode(refused.error()), 30) << path;
    EXPECT_NE(refused.error().Text().find("读取文件失败 (" + path + ")"), std::string::npos) << refused.error().Text();
  }
}

TEST_F(ExternalFiles, GBKOnlyUnderAChineseCodePage) {
  std::string path = write("gbk.json", "\"\xD6\xD0\xCE\xC4\"");  // "中文"
  const char* old = std::getenv("LC_ALL");
  // Copied before setenv runs, because changing the variable may invalidate the pointer getenv
  // returned. The pointer itself is later used only to tell whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("LC_ALL", "C.UTF-8", 1);
  auto refused = decodeExternalJSONFile(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "文件编码无法识别 (" + path + "): invalid JSON text encoding; 请用 UTF-8 重新保存");
  ::setenv("LC_ALL", "zh_CN.GBK", 1);
  auto ok = decodeExternalJSONFile(path);
  // Restored before the assertion, since a failed ASSERT returns from the test at once and would
  // leave the Chinese locale set for the tests after it.
  if (old) ::setenv("LC_ALL", saved.c_str(), 1); else ::unsetenv("LC_ALL");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "中文");
}

TEST(MaterialTables, ExtensionsAndSets) {
  EXPECT_EQ(lowerExtension("a/B.JPG"), ".jpg");
  // The last dot belongs to a directory name here, so the file has no extension.
  EXPECT_EQ(lowerExtension("dir.v2/file"), "");
  EXPECT_EQ(lowerExtension("noext"), "");
  EXPECT_TRUE(imageExtensions().contains(".tif"));
  EXPECT_FALSE(imageExtensions().contains(".pdf"));
  EXPECT_TRUE(materialDocumentExtensions().contains(".markdown"));
  EXPECT_TRUE(decorationPlans().contains("minimal"));
  EXPECT_EQ(fatalPublishErrorMessages().count("PRE_SUB_POINT_FAILED"), 1u);
}

// Serves the handler from a background thread for the lifetime of the object. The handler runs on
// that thread, so what it captures must outlive the server and be fit for use from there.
class LoopbackServer {
 public:
  explicit LoopbackServer(transport::LoopbackHTTPHandler h) {
    transport::LoopbackHTTPServerOptions o;
    o.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so parallel runs do not collide; url() asks the
    // server which one it got.
    o.port = "0";
    server_ = std::move(*transport::ListenLoopbackHTTP(o, std::move(h)));
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~LoopbackServer() {
    (void)server_->Shutdown(std::chrono::milliseconds(500));
    // Shutdown must come first, as it is what makes Serve return. Joining is required too:
    // destroying a thread that is still joinable terminates the process.
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }

 private:
  std::unique_ptr<transport::LoopbackHTTPServer> server_;
  std::thread thread_;
};

TEST(MaterialServices, ProbeAndDownload) {
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  LoopbackServer server([](const transport::LoopbackHTTPRequest& r) -> transport::LoopbackHTTPResponse {
    // Refuses HEAD, so the probe succeeds only if it goes on to ask for the first byte with a
    // ranged request. Any other Range header gets 400.
    if (r.path == "/ranged") {
      if (r.method == "HEAD") return {405, {}, ""};
      return {transport::HeaderValue(r.headers, "Range") == "bytes=0-0" ? 206 : 400, {}, "x"};
    }
    if (r.path == "/gone") return {404, {}, ""};
    if (r.path == "/down") return {503, {}, ""};
    if (r.path == "/forbidden") return {403, {}, "no"};
    // Echoes the User-Agent as the body, which lets the download test check the header that was
    // sent.
    if (r.path == "/file") return {200, {}, transport::HeaderValue(r.headers, "User-Agent")};
    return {200, {}, ""};
  });
  ctx::Context c;
  auto ranged = probeURLReachable()(c, server.url("/ranged"));
  ASSERT_TRUE(ranged) << ranged.error().Text();
  EXPECT_TRUE(*ranged);
  // A 404 is a definite answer, so the probe succeeds with false. A 503 says nothing about the
  // file and comes back as an error.
  auto gone = probeURLReachable()(c, server.url("/gone"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto down = probeURLReachable()(c, server.url("/down"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "HTTP 503");

  auto forbidden = downloadURLBytes()(c, server.url("/forbidden"));
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().Text(), "HTTP 403");
  // The status is available as a typed value, so callers need not parse it out of the message.
  const auto* typed = errors::As<MaterialDownloadHTTPError>(forbidden.error());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->StatusCode, 403);
  auto body = downloadURLBytes()(c, server.url("/file"));
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, "sellbox-product-publish/1.0");
  // A body past the cap fails rather than being kept whole or cut short.
  auto capped = downloadURLBytesCapped(c, server.url("/file"), 8);
  // The body has 27 bytes against a cap of 8.
  ASSERT_FALSE(capped);
  const auto* net = errors::As<transport::NetError>(capped.error());
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->op, transport::NetOp::kTooLarge);
}

// A late input is waited for in short sleeps of the run, never handed back
// as a retry: present at once, showing up mid-wait, or still absent (the
// caller's missing input, named).
TEST_F(ExternalFiles, LateInputIsAwaitedThenRefusedAsMissing) {
  testsupport::RestoreOnExit<SleepFunc> saved{sleepWithContext()};
  struct Case {
    const char* name;
    int appearsAfter;  // sleeps before the file shows; -1 never, 0 already there
    int sleeps;
    bool ok;
  } cases[] = {{"present", 0, 0, true}, {"late", 3, 3, true}, {"absent", -1, 20, false}};
  for (const Case& c : cases) {
    const std::string path = (dir_ / (std::string(c.name) + ".json")).string();
    if (c.appearsAfter == 0) write(std::string(c.name) + ".json", "{}");
    int slept = 0;
    // Counts calls and returns at once, so the waiting costs no real time. In the late case the
    // third call creates the file, and the next look finds it without a fourth sleep.
    sleepWithContext() = [&](const ctx::Context&, std::chrono::milliseconds) -> std::expected<void, errors::Error> {
      if (++slept == c.appearsAfter) write(std::string(c.name) + ".json", "{}");
      return {};
    };
    auto r = awaitStepInputFile(ctx::Context(), path, "missing: " + path, "made by step one");
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_EQ(slept, c.sleeps) << c.name;
    if (!c.ok) {
      EXPECT_THAT(r, errors::HasReason("missing_required_file"));
      EXPECT_EQ(r.error().Find()->Message, "missing: " + path);
      EXPECT_EQ(r.error().Find()->Hint, "made by step one");
    }
  }
  // A failing sleep, as after cancellation, ends the wait with an error and not with another
  // round.
  sleepWithContext() = [](const ctx::Context&, std::chrono::milliseconds) -> std::expected<void, errors::Error> {
    return std::unexpected(errors::New("context canceled"));
  };
  EXPECT_FALSE(awaitStepInputFile(ctx::Context(), (dir_ / "gone.json").string(), "m", "h"));
}

TEST(MaterialServices, SleepEndsWithTheContext) {
  std::stop_source stop;
  ctx::Context c = ctx::Context().WithStopToken(stop.get_token());
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  // The sleep asks for ten seconds but the stop comes after about 20 ms. The five-second limit
  // leaves room for a slow machine and still proves that the sleep was cut short.
  auto r = sleepWithContext()(c, std::chrono::seconds(10));
  t.join();
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(sleepWithContext()(ctx::Context(), std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace sellbox::execpipeline
