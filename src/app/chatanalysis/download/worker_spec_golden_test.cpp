// The worker spec file as the launcher writes it and the child reads it: its
// exact bytes and the exact faults a damaged or foreign file reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/chatanalysis/download/worker_launch.hpp"
#include "app/chatanalysis/download/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

// Pins the worker spec file format from the writing and the reading side. The small builders here
// make in-memory specs; one test writes them through the launcher's writer, compares the file byte
// for byte, reads it back and writes it again, which must give the same bytes. A second test
// starts from fixed text instead, so the reader is checked without depending on the writer. The
// last one feeds hand-made JSON to the reader and compares whole error texts. Every test works in
// its own scoped temporary directory, and they share only the builders and one expected text.
WorkerSpecV1 wsgSpec(std::string_view kind) {
  WorkerSpecV1 s;
  s.Schema = std::string(kWorkerSpecSchema);
  s.Kind = std::string(kind);
  return s;
}

// Gives every download member a value that is neither empty, zero nor false, so that each key
// shows up in the expected file. A member left at its default would drop out of the bytes and go
// unchecked here.
WorkerSpecV1 wsgFullDownload() {
  WorkerSpecV1 s = wsgSpec(kWorkerKindDownload);
  // Filled by position: Backend, TimeoutSeconds, Debug. Reordering the struct's members would
  // change what these values mean.
  s.Runtime = {"kestrel-gateway", 45, true};
  // Also by position, and the first five members are all strings, so two swapped values would
  // still compile. Only the comparison with the expected text and the field checks in the read
  // test would notice.
  s.Download = DownloadWorkerRequestV1{"req-1", "L1", "runs/.async/req-1/L1/request.json", "/tmp/store",
                                                   "tarvo-session", 1200};
  return s;
}

// The counterpart for a fetch-messages worker. ResumeManifest is the one request member left
// empty, so the expected text goes straight from maxRunSeconds to chunkSize; the minimal messages
// case covers that key.
WorkerSpecV1 wsgFullMessages() {
  WorkerSpecV1 s = wsgSpec(kWorkerKindFetchMessages);
  s.Runtime = {"remote-registry", 30, false};
  MessageWorkerRequestV1 m;
  m.InputFile = "/data/in.json";
  m.OutputDir = "/data/out";
  m.OutputDirChanged = true;
  m.MaxParallel = 4;
  // A quarter is exact in binary, so the expected text can hold 0.25 without rounding digits.
  m.MaxRunSeconds = 0.25;
  m.ChunkSize = 20;
  m.RenderCompact = true;
  m.ConversationOut = "/data/conv.json";
  m.BuyerFilterID = "bf-1";
  m.GenerateSidecars = true;
  m.AllPending = true;
  s.FetchMessages = m;
  // The job and result files belong to the spec itself, not to the request, and so appear at the
  // top level after fetchMessages.
  s.JobFile = "/data/.jobs/j.json";
  s.ResultFile = "/data/.jobs/j.result.json";
  return s;
}

// Serves twice: as the bytes the writer must produce and as the input of the read test. Key order,
// two-space indentation and the final newline all count. A whole number of seconds held in a
// double is written with a fraction, so 1200 becomes 1200.0, while the integer timeout stays 45.
constexpr std::string_view kWsgFullDownload = R"({
  "schema": "chat_analysis_worker_spec_v1",
  "kind": "chat_analysis_download",
  "runtime": {
    "backend": "kestrel-gateway",
    "timeoutSeconds": 45,
    "debug": true
  },
  "download": {
    "analysisRequestId": "req-1",
    "launchId": "L1",
    "runtimeRequestRef": "runs/.async/req-1/L1/request.json",
    "storeRoot": "/tmp/store",
    "storageScope": "tarvo-session",
    "maxRunSeconds": 1200.0
  }
}
)";

// Besides layout, the cases fix which defaults are left out. An empty Runtime still yields
// "runtime": {}, and an empty string or a zero maxRunSeconds loses its key, but generateSidecars
// is written even when false.
TEST(WorkerSpecGolden, ExactBytesWritten) {
  struct Case {
    const char* name;
    WorkerSpecV1 spec;
    std::string want;
  };
  WorkerSpecV1 minimalDownload = wsgSpec(kWorkerKindDownload);
  // Sets just the reference and the store root. The two empty ids, the empty scope and the zero
  // limit must leave no trace, so the download object ends up with two keys.
  minimalDownload.Download = DownloadWorkerRequestV1{"", "", "x", "/s", "", 0};
  WorkerSpecV1 minimalMessages = wsgSpec(kWorkerKindFetchMessages);
  // The optional has to be engaged before the arrow assignments below, since dereferencing an
  // empty one is undefined. OutputDirChanged stays false here and its key is absent from the
  // expected text.
  minimalMessages.FetchMessages = MessageWorkerRequestV1{};
  minimalMessages.FetchMessages->ResumeManifest = "/m.json";
  minimalMessages.FetchMessages->MaxParallel = 1;
  minimalMessages.FetchMessages->ChunkSize = 1;
  minimalMessages.FetchMessages->RenderCompact = true;
  minimalMessages.FetchMessages->AllPending = true;
  minimalMessages.JobFile = "/j";
  minimalMessages.ResultFile = "/r";
  // The specs are copied into the list, so the minimal ones must be complete before this point.
  const std::vector<Case> cases{
      {"full download", wsgFullDownload(), std::string(kWsgFullDownload)},
      {"full messages", wsgFullMessages(), R"({
  "schema": "chat_analysis_worker_spec_v1",
  "kind": "chat_analysis_fetch_messages",
  "runtime": {
    "backend": "remote-registry",
    "timeoutSeconds": 30
  },
  "fetchMessages": {
    "inputFile": "/data/in.json",
    "outputDir": "/data/out",
    "outputDirChanged": true,
    "maxParallel": 4,
    "maxRunSeconds": 0.25,
    "chunkSize": 20,
    "renderCompact": true,
    "conversationOut": "/data/conv.json",
    "buyerFilterId": "bf-1",
    "generateSidecars": true,
    "allPending": true
  },
  "jobFile": "/data/.jobs/j.json",
  "resultFile": "/data/.jobs/j.result.json"
}
)"},
      {"minimal download", minimalDownload, R"({
  "schema": "chat_analysis_worker_spec_v1",
  "kind": "chat_analysis_download",
  "runtime": {},
  "download": {
    "runtimeRequestRef": "x",
    "storeRoot": "/s"
  }
}
)"},
      {"minimal messages", minimalMessages, R"({
  "schema": "chat_analysis_worker_spec_v1",
  "kind": "chat_analysis_fetch_messages",
  "runtime": {},
  "fetchMessages": {
    "maxParallel": 1,
    "resumeManifest": "/m.json",
    "chunkSize": 1,
    "renderCompact": true,
    "generateSidecars": false,
    "allPending": true
  },
  "jobFile": "/j",
  "resultFile": "/r"
}
)"},
  };
  strutil::ScopedTempDir dir{"wsg"};
  int n = 0;
  for (const Case& c : cases) {
    // The writer creates its file exclusively and refuses an existing one, so every case needs a
    // fresh name: spec0, spec1 and so on, each with an .again partner.
    const std::string path = dir.str() + "/spec" + std::to_string(n++);
    auto wrote = downloadtest::WriteWorkerSpec(path, c.spec);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(wrote.has_value()) << c.name << ": " << wrote.error().Text();
    EXPECT_EQ(strutil::ReadTestFile(path), c.want) << c.name;
    auto back = readChatAnalysisWorkerSpecV1(path);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().Text();
    // Writing the spec that was read back exposes a member the reader drops or alters: its key
    // would be missing or different in the second file even though the first one matched.
    const std::string again = path + ".again";
    ASSERT_TRUE(downloadtest::WriteWorkerSpec(again, *back).has_value()) << c.name;
    EXPECT_EQ(strutil::ReadTestFile(again), c.want) << c.name << ": read back and written again";
  }
}

// Checks the reader member by member against fixed text, which a fault shared by writer and reader
// could not hide.
TEST(WorkerSpecGolden, FileOfTheOldWriterReadsBack) {
  strutil::ScopedTempDir dir{"wsg"};
  const std::string path = dir.str() + "/spec";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the reader opens it.
  std::ofstream(path) << kWsgFullDownload;
  auto spec = readChatAnalysisWorkerSpecV1(path);
  ASSERT_TRUE(spec.has_value()) << spec.error().Text();
  EXPECT_EQ(spec->Schema, kWorkerSpecSchema);
  EXPECT_EQ(spec->Kind, kWorkerKindDownload);
  EXPECT_EQ(spec->Runtime.Backend, "kestrel-gateway");
  EXPECT_EQ(spec->Runtime.TimeoutSeconds, 45);
  EXPECT_TRUE(spec->Runtime.Debug);
  // Has to be an ASSERT, because the checks below dereference the optional. The absent
  // fetchMessages object must likewise read as an empty optional, not as a default request.
  ASSERT_TRUE(spec->Download.has_value());
  EXPECT_FALSE(spec->FetchMessages.has_value());
  EXPECT_EQ(spec->Download->AnalysisRequestID, "req-1");
  EXPECT_EQ(spec->Download->LaunchID, "L1");
  EXPECT_EQ(spec->Download->RuntimeRequestRef, "runs/.async/req-1/L1/request.json");
  EXPECT_EQ(spec->Download->StoreRoot, "/tmp/store");
  EXPECT_EQ(spec->Download->StorageScope, "tarvo-session");
  EXPECT_EQ(spec->Download->MaxRunSeconds, 1200);
}

// Faults found while decoding carry a common prefix, and those found by the validator afterwards
// do not, so each expected text also tells which stage refused the input.
TEST(WorkerSpecGolden, FaultTexts) {
  // A valid download spec, compact, for splicing members into.
  const std::string head = R"("schema":"chat_analysis_worker_spec_v1","kind":"chat_analysis_download")";
  // Left without its closing brace so that more members can be added inside the download object.
  // Cases that use it directly must supply the brace themselves, which is why they end in "}}".
  const std::string download =
      R"("download":{"runtimeRequestRef":"x","storeRoot":"/s")";
  // Splices text at two depths: extraDownload before the brace that closes download, extraTop
  // after it. Both need their own leading comma. For example, doc("", R"(,"fetch":1)") ends in
  // "storeRoot":"/s","fetch":1}}.
  auto doc = [&](std::string extraTop, std::string extraDownload = "") {
    return "{" + head + "," + download + extraDownload + "}" + extraTop + "}";
  };
  const std::string prefix = "decode chat-analysis worker spec: ";
  struct Case {
    std::string text;
    std::string want;  // "" = reads
  };
  // The integer cases sit on the 64-bit edges: 9223372036854775808 is one above the signed maximum
  // and reports an overflow, while -9223372036854775809, one below the minimum, reports that it is
  // not an integer. Among equal keys an earlier value is not even type-checked, so kind 1 followed
  // by a valid kind reads.
  const std::vector<Case> cases{
      {doc(""), ""},
      {"[]", prefix + "worker spec must be a JSON object"},
      {"null", prefix + "worker spec must be a JSON object"},
      {"\"spec\"", prefix + "worker spec must be a JSON object"},
      // Unknown keys: the first the document meets, before any later type fault.
      {doc(R"(,"extra":1)"), prefix + "unknown field \"extra\""},
      {R"({"extra":1,"schema":5})", prefix + "unknown field \"extra\""},
      {R"({"schema":5,"extra":1})", prefix + "field schema must be a string"},
      {R"({"Schema":"chat_analysis_worker_spec_v1"})", prefix + "unknown field \"Schema\""},
      {R"({"runtime":{"debug":true,"bogus":1},"kind":5})", prefix + "unknown field \"bogus\""},
      {R"({"runtime":{"debug":1,"bogus":1}})", prefix + "field debug must be a boolean"},
      {R"({"kind":5,"runtime":{"bogus":1}})", prefix + "field kind must be a string"},
      {doc("", R"(,"ex\"tra":1)"), prefix + R"(unknown field "ex\"tra")"},
      {doc("", R"(,"fetch":1)"), prefix + "unknown field \"fetch\""},
      // Records of the wrong type.
      {R"({"runtime":[]})", prefix + "runtime must be a JSON object"},
      {R"({"download":"x"})", prefix + "download must be a JSON object"},
      {R"({"fetchMessages":1})", prefix + "fetchMessages must be a JSON object"},
      // Members of the wrong type, each kind of member.
      {R"({"kind":true})", prefix + "field kind must be a string"},
      {R"({"jobFile":[]})", prefix + "field jobFile must be a string"},
      {R"({"runtime":{"backend":1}})", prefix + "field backend must be a string"},
      {R"({"runtime":{"timeoutSeconds":1.5}})", prefix + "field timeoutSeconds must be an integer"},
      {R"({"runtime":{"timeoutSeconds":"30"}})", prefix + "field timeoutSeconds must be an integer"},
      {R"({"runtime":{"timeoutSeconds":18446744073709551615}})",
       prefix + "field timeoutSeconds overflows a 64-bit integer"},
      {R"({"runtime":{"timeoutSeconds":9223372036854775808}})",
       prefix + "field timeoutSeconds overflows a 64-bit integer"},
      {R"({"runtime":{"timeoutSeconds":-9223372036854775809}})", prefix + "field timeoutSeconds must be an integer"},
      {R"({"fetchMessages":{"maxParallel":"2"}})", prefix + "field maxParallel must be an integer"},
      {R"({"fetchMessages":{"renderCompact":"true"}})", prefix + "field renderCompact must be a boolean"},
      {R"({"fetchMessages":{"maxRunSeconds":"1"}})", prefix + "field maxRunSeconds must be a number"},
      {doc("", R"(,"maxRunSeconds":false)"), prefix + "field maxRunSeconds must be a number"},
      // Null reads as absent, at the top and inside a request.
      {doc(R"(,"jobFile":null,"resultFile":null,"fetchMessages":null)", R"(,"launchId":null,"maxRunSeconds":null)"), ""},
      {R"({"schema":"chat_analysis_worker_spec_v1","kind":"chat_analysis_download","download":null})",
       "download worker requires only the download request"},
      // What reads but does not validate is named by the validator, unwrapped.
      {R"({"kind":"chat_analysis_download"})", "unsupported chat-analysis worker schema \"\""},
      {R"({"schema":"chat_analysis_worker_spec_v1","kind":"chat_analysis_download","download":{}})",
       "download worker runtimeRequestRef is required"},
      {doc("", R"(,"maxRunSeconds":-1)"),
       "--max-run-seconds must be finite, non-negative, and fit a runtime duration"},
      // Of two equal keys the last one counts.
      {R"({"schema":"chat_analysis_worker_spec_v1","kind":"other","kind":"chat_analysis_download",)" + download + "}}",
       ""},
      {R"({"schema":"chat_analysis_worker_spec_v1","kind":"chat_analysis_download","kind":"other",)" + download + "}}",
       "unsupported chat-analysis worker kind \"other\""},
      {R"({"schema":"chat_analysis_worker_spec_v1","kind":1,"kind":"chat_analysis_download",)" + download + "}}",
       ""},
      // Syntax.
      {"{", prefix + "unexpected end of JSON input"},
      {doc("") + " 1", prefix + "multiple JSON values"},
  };
  strutil::ScopedTempDir dir{"wsg"};
  const std::string path = dir.str() + "/spec";
  for (const Case& c : cases) {
    // Every case reuses one path, so the old text must be cut off first; the remains of a longer
    // case would otherwise follow a shorter one.
    std::ofstream(path, std::ios::trunc) << c.text;
    auto read = readChatAnalysisWorkerSpecV1(path);
    if (c.want.empty()) {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error().Text();
    } else {
      // Stops the test on an unexpected success, since error() on a result that holds a value is
      // undefined.
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().Text(), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
