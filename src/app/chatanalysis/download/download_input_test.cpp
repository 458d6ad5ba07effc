// Tests of the chat download's input: the request forms (flat flags, --request, files, standard input), strict
// parsing and its bounds, stored requests, store roots, session errors and bindings, and run preparation.
// DlinputTest gives each test a scratch working directory and swaps the standard input, random bytes and session
// resolver seams for its own, restoring them after; the clock is fixed at 2026-08-12 06:00 UTC+8.
#include "app/chatanalysis/download/download_input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/chatanalysis/download/test_support.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectstore/storage.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"
#include "tarvostorage/resolver.hpp"

namespace sellbox::app::chatanalysis::download_input_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-08-12 06:00 in UTC+8.
DownloadInstant dlinputNow() { return DownloadInstant(std::chrono::sys_days(std::chrono::year(2026) / 8 / 11)) + 22h; }

// The baseline request that the other tests bend into shape, so its exact bytes matter. Some cases
// drop the opening brace with substr(1) to splice a key in front, the UTF-16 case needs it to be
// plain ASCII, and DlinputRequestJSONShape compares its member order. The id req-1 must equal the
// id segment of the stored-request paths, and endDate 2026-08-11 is the day before the fixed
// clock's local date.
const std::string kDlinputValid =
    R"({"analysisRequestId":"req-1","scope":{"domain":"ulvo","accountIds":["2556077838"]},)"
    R"("timeRange":{"startDate":"2026-08-05","endDate":"2026-08-11","timezone":"Asia/Shanghai"},)"
    R"("include":{"conversations":true,"messages":true},"policyProfile":"messageShardInteractive"})";

// The valid request with `timeRange.timezone` and an optional legacy
// `scope.timezone` member (raw JSON value text).
std::string dlinputWithZones(const std::string& rangeZone, const std::string& legacy) {
  // The scope object stays open here so that the legacy member can still be appended; the closing
  // brace follows in a separate step.
  std::string scope = R"({"domain":"ulvo","accountIds":["2556077838"])";
  // An empty argument leaves the member out altogether, while the two-character text "" writes a
  // member that is present but empty. The parser treats the two differently, so callers pass
  // quotes, null or 8 exactly as they should appear in the JSON.
  if (!legacy.empty()) scope += R"(,"timezone":)" + legacy;
  scope += "}";
  return R"({"analysisRequestId":"req-1","scope":)" + scope +
         R"(,"timeRange":{"startDate":"2026-08-05","endDate":"2026-08-11","timezone":)" + rangeZone +
         R"(},"include":{"conversations":true,"messages":true},"policyProfile":"messageShardInteractive"})";
}

// The expected parts of one structured error. An empty subreason is compared as it stands, so the
// error must have none, whereas an empty message matches any text and an empty hint skips the hint
// check.
struct DlinputWant {
  std::string reason;
  std::string subreason;
  std::string message;  // prefix
  std::string hint;     // "-" for none
};

// Checks one error against its expected parts. The ASSERT macros need a void function and return
// from this helper only, so after a fatal failure here the calling test carries on with its next
// statement or case.
void dlinputExpect(const errors::Error& err, const DlinputWant& want, const std::string& label) {
  // Puts the case label in the output of each failure below, since the line numbers reported here
  // are the same for all callers.
  SCOPED_TRACE(label);
  ASSERT_TRUE(err);
  // The text of the error is printed when no structured part is found, because the comparisons
  // below would otherwise dereference null.
  const errors::Structured* s = err.Find();
  ASSERT_NE(s, nullptr) << err.Text();
  EXPECT_EQ(s->Reason, want.reason);
  EXPECT_EQ(s->Subreason, want.subreason);
  // Compares a prefix. A message shorter than the expected text is safe for substr, which then
  // returns the whole message, and the comparison fails. Cases can thus leave out trailing detail,
  // such as what follows "--account-ids with --start-date".
  EXPECT_EQ(s->Message.substr(0, want.message.size()), want.message) << s->Message;
  // A dash demands an empty hint, and other non-empty text must match in full. With an empty
  // string neither branch runs, so a case can pass over the hint without saying anything about it.
  if (want.hint == "-") {
    EXPECT_EQ(s->Hint, "");
  } else if (!want.hint.empty()) {
    EXPECT_EQ(s->Hint, want.hint);
  }
  // Holds for each error that comes through this helper, including the session errors whose
  // details say retryable true: that flag lives in the details, while the error's own flag stays
  // false.
  EXPECT_FALSE(s->Retryable);
}

// Each test gets a scratch working directory and fresh seams.
class DlinputTest : public strutil::TempDirTest<std::filesystem::path> {
  // The base class is constructed before this member, so tempDir_ already has a path here, and
  // this member is destroyed before the base. Relative paths in the tests, such as exact.json or
  // data/download, are expected to resolve inside this directory.
  strutil::ScopedWorkingDir cwd_{tempDir_.path()};

 protected:
  // Copies the three process-wide seams before a test touches them. The accessors return
  // references, so assigning to their result replaces what the code under test will call.
  void SetUp() override {
    savedStdin_ = downloadStdin();
    savedRandom_ = downloadRandomBytes();
    savedFactory_ = newChatAnalysisSessionResolver();
    // Starts each test with an empty input that is not a pipe. A test that forgets to set its
    // input then can't block on, or consume, the input of the process that runs the tests.
    setStdin(false, "");
  }
  // Restoring is more than tidiness: the read function installed by setStdin captures this
  // fixture, so leaving it in place would give later callers a dangling pointer.
  void TearDown() override {
    downloadStdin() = savedStdin_;
    downloadRandomBytes() = savedRandom_;
    newChatAnalysisSessionResolver() = savedFactory_;
  }
  // Installs a new input and sets the read counter back to zero, so an expected count covers just
  // the calls since the latest setStdin.
  void setStdin(bool pipe, std::string data) {
    stdinReads_ = 0;
    downloadStdin().isPipe = [pipe] { return pipe; };
    // The data is captured by value because the parameter is gone by the time the input is read.
    downloadStdin().read = [this, data](std::size_t limit) -> std::expected<std::string, errors::Error> {
      ++stdinReads_;
      // Hands out at most the number of bytes asked for, starting at the front on each call. The
      // caller's own limit therefore decides how much of an oversized input it sees.
      return data.substr(0, limit);
    };
  }
  // Writes below the scratch directory and returns the full path, which lets a case table create
  // its file in the same expression that names it.
  fs::path write(const std::string& name, const std::string& bytes) {
    strutil::WriteTestFile(dir_ / name, bytes);
    return dir_ / name;
  }

  int stdinReads_ = 0;
  DownloadStdinSource savedStdin_;
  RandomBytesFn savedRandom_;
  SessionResolverFactory savedFactory_;
};

// --- form choice and flat-form failures ------------------------------------------------

TEST_F(DlinputTest, DlinputFormChoiceErrors) {
  const std::string accountHint =
      "Pass comma-separated numeric ULVO account IDs, e.g. --account-ids 2556077838,3344556677.";
  // One refused combination: set fills in a fresh options object, and want describes the error
  // that must come back.
  struct Case {
    std::string label;
    std::function<void(DownloadRunOptions&)> set;
    DlinputWant want;
  };
  // The rows also pin which check wins. Blank text counts as absent, so a blank file and a blank
  // inline request are not a clash but a missing request. A lone include or id does select the
  // flat form, hence the narrower message about --account-ids. For the stored reference,
  // runs/.async//request.json has the right beginning and end with nothing between them, so it
  // reports an empty segment, while runs/x/y/request.json fails on the shape.
  const std::vector<Case> cases = {
      {"ref with file", [](auto& o) { o.RuntimeRequestRef = "runs/.async/a/b/request.json"; o.RequestFile = "x.json"; },
       {"invalid_flag_combination", "invalid_parameter_combination",
        "--runtime-request-ref cannot be combined with --request-file, --request, or the flat request flags", "-"}},
      {"ref with flat", [](auto& o) { o.RuntimeRequestRef = "r"; o.RequestFlags.Include = "messages"; },
       {"invalid_flag_combination", "invalid_parameter_combination", "--runtime-request-ref cannot be combined", "-"}},
      {"file and inline", [](auto& o) { o.RequestFile = "x.json"; o.RequestJSON = "{}"; },
       {"invalid_flag_combination", "invalid_parameter_combination",
        "--request-file and --request are mutually exclusive", "-"}},
      {"flat with inline", [](auto& o) { o.RequestJSON = "{}"; o.RequestFlags.AccountIDs = {"1"}; },
       {"invalid_flag_combination", "invalid_parameter_combination",
        "the flat request flags cannot be combined with --request or --request-file",
        "Use either --account-ids/--start-date/--end-date or a JSON request, not both."}},
      {"nothing, terminal stdin", [](auto&) {},
       {"missing_required_parameter", "",
        "--account-ids with --start-date and --end-date, or --request/--request-file, is required",
        "Prefer the flat flags: --account-ids <ids> --start-date YYYY-MM-DD --end-date YYYY-MM-DD. A JSON request "
        "file, inline JSON string, or piped stdin JSON also works."}},
      {"blank strings only", [](auto& o) { o.RequestFile = "  "; o.RequestJSON = " \t"; o.RequestFlags.Include = " "; },
       {"missing_required_parameter", "", "--account-ids with --start-date", ""}},
      {"include alone", [](auto& o) { o.RequestFlags.Include = "messages"; },
       {"missing_required_parameter", "", "--account-ids is required", accountHint}},
      {"id alone", [](auto& o) { o.RequestFlags.AnalysisRequestID = "abc"; },
       {"missing_required_parameter", "", "--account-ids is required", accountHint}},
      {"accounts only commas", [](auto& o) { o.RequestFlags.AccountIDs = {" , ,", ""}; },
       {"missing_required_parameter", "", "--account-ids must contain at least one account", accountHint}},
      {"unknown include", [](auto& o) { o.RequestFlags.Include = "everything"; o.RequestFlags.AccountIDs = {"1"}; },
       {"invalid_parameter_value", "", "--include must be conversations or messages",
        "Use --include messages to pull conversations and messages, or --include conversations for conversations "
        "only."}},
      {"inline control character", [](auto& o) { o.RequestJSON = "{\"a\":\"\x01\"}"; },
       {"invalid_parameter_value", "", "--request contains invalid characters", "-"}},
      {"inline spoofing code point", [](auto& o) { o.RequestJSON = "{\"a\":\"\xE2\x80\xAE\"}"; },
       {"invalid_parameter_value", "", "--request contains invalid characters", "-"}},
      {"inline over the limit", [](auto& o) { o.RequestJSON = "{" + std::string(kDownloadMaxRequestBytes, ' ') + "}"; },
       {"invalid_parameter_value", "", "request inline must contain 1..1048576 bytes of UTF-8 JSON", "-"}},
      {"ref wrong shape", [](auto& o) { o.RuntimeRequestRef = "runs/x/y/request.json"; },
       {"invalid_parameter_value", "", "--runtime-request-ref must match runs/.async/<id>/<launchId>/request.json", "-"}},
      {"ref nothing between", [](auto& o) { o.RuntimeRequestRef = "runs/.async//request.json"; },
       {"invalid_parameter_value", "", "--runtime-request-ref contains an empty analysisRequestId or launchId segment", "-"}},
      {"ref one segment", [](auto& o) { o.RuntimeRequestRef = "runs/.async/req-1/request.json"; },
       {"invalid_parameter_value", "", "--runtime-request-ref contains an empty analysisRequestId or launchId segment", "-"}},
      {"ref empty id", [](auto& o) { o.RuntimeRequestRef = "runs/.async//l1/request.json"; },
       {"invalid_parameter_value", "", "--runtime-request-ref contains an empty", "-"}},
  };
  for (const auto& c : cases) {
    // Options are built anew for each row, so flags set by one row can't turn the next one into a
    // different combination.
    DownloadRunOptions options;
    c.set(options);
    auto got = resolveDownloadRequest(dlinputNow(), options);
    ASSERT_FALSE(got.has_value()) << c.label;
    dlinputExpect(got.error(), c.want, c.label);
  }
  // Counts across all rows: no refusal may touch the input, not even the row where nothing is
  // given, because an input that is not a pipe is not read unasked.
  EXPECT_EQ(stdinReads_, 0);
}

TEST_F(DlinputTest, DlinputFlatFormBuildsRequest) {
  DownloadRunOptions options;
  // Each list entry may itself hold several ids separated by commas. These two entries give three
  // ids, with the blanks around each one trimmed and their order kept.
  options.RequestFlags.AccountIDs = {"2556077838, 3344556677", " 1122 "};
  options.RequestFlags.StartDate = " 2026-08-05 ";
  options.RequestFlags.EndDate = "2026-08-11";
  // Upper case is accepted. Choosing conversations turns messages off, which the include pair
  // {true, false} below confirms.
  options.RequestFlags.Include = "CONVERSATIONS";
  auto got = resolveDownloadRequest(dlinputNow(), options);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Scope.AccountIDs, (std::vector<std::string>{"2556077838", "3344556677", "1122"}));
  // Domain, time zone and policy profile are not among the flags set above; the flat form supplies
  // them itself.
  EXPECT_EQ(got->Scope.Domain, "ulvo");
  EXPECT_EQ(got->TimeRange.StartDate, "2026-08-05");
  EXPECT_EQ(got->TimeRange.Timezone, "Asia/Shanghai");
  EXPECT_EQ(got->PolicyProfile, "messageShardInteractive");
  EXPECT_EQ(got->Include, (chatdownload::RequestInclude{true, false}));
  // The generated id carries the clock in epoch milliseconds, here 1786485600000, so the expected
  // value has to be computed from the same fixed instant that is passed in.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(dlinputNow().time_since_epoch()).count();
  // The random source has not been replaced yet at this point, so just the form of its eight hex
  // digits can be checked, along with the include name at the end.
  EXPECT_TRUE(std::regex_match(got->AnalysisRequestID,
                               std::regex("ca-" + std::to_string(ms) + "-[0-9a-f]{8}-conversations")))
      << got->AnalysisRequestID;

  // An empty include falls back to messages, which brings conversations with it: the pair becomes
  // {true, true} and the id ends in -messages.
  options.RequestFlags.Include = "";
  // With every byte set to 0xab, each one prints as the two digits ab, so the eight-digit part of
  // the id becomes abababab and the whole id can be compared exactly.
  downloadRandomBytes() = [](std::size_t n) { return std::string(n, '\xab'); };
  got = resolveDownloadRequest(dlinputNow(), options);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->AnalysisRequestID, "ca-" + std::to_string(ms) + "-abababab-messages");
  EXPECT_EQ(got->Include, (chatdownload::RequestInclude{true, true}));

  // A given id is trimmed and then used as it is, with no time, random part or suffix added.
  options.RequestFlags.AnalysisRequestID = "  given-id ";
  got = resolveDownloadRequest(dlinputNow(), options);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->AnalysisRequestID, "given-id");

  // Duplicates are kept by the split and refused by validation.
  options.RequestFlags.AccountIDs = {"1,1"};
  // The dates, the include and the id are still set from the steps above, which leaves the
  // repeated account as the one thing wrong with this request.
  got = resolveDownloadRequest(dlinputNow(), options);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Find()->Message, "scope.accountIds must not contain duplicate accounts");
}

TEST_F(DlinputTest, DlinputRandomFailureIsInternal) {
  downloadRandomBytes() = [](std::size_t) -> std::expected<std::string, errors::Error> {
    return std::unexpected(errors::New("entropy gone"));
  };
  // No dates are set, yet the expected error is about the id. Generating the id therefore fails
  // before the dates could be refused, and buildRequestFromFlags can be tested here without a
  // complete request.
  DownloadRequestFlags flags;
  flags.AccountIDs = {"1"};
  auto got = buildRequestFromFlags(flags, dlinputNow());
  ASSERT_FALSE(got.has_value());
  const auto* s = got.error().Find();
  ASSERT_NE(s, nullptr);
  // Running out of random bytes is no fault of the caller's input, so the category is internal,
  // unlike the parameter errors elsewhere. The hint names the way round it: a given id needs no
  // random bytes.
  EXPECT_EQ(s->Category, errors::Category::Internal);
  EXPECT_EQ(s->Reason, "cli_internal_error");
  EXPECT_EQ(s->Message, "generate analysisRequestId: entropy gone");
  EXPECT_EQ(s->Hint, "Retry, or pass --analysis-request-id explicitly.");
}

// --- standard input and files -------------------------------------------------------------

TEST_F(DlinputTest, DlinputStdinForms) {
  DownloadRunOptions options;
  // Piped input is read when no form is given.
  setStdin(true, kDlinputValid);
  // No option is set, so being a pipe is the sole reason for reading the input here.
  auto got = resolveDownloadRequest(dlinputNow(), options);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->AnalysisRequestID, "req-1");
  // "-" reads even a terminal.
  setStdin(false, kDlinputValid);
  // The blanks around the dash are trimmed before it is recognised. This option stays set for the
  // rest of the test, so the cases below go through the explicit dash as well.
  options.RequestFile = " - ";
  got = resolveDownloadRequest(dlinputNow(), options);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The counter was reset by the setStdin just above, so this counts one read for this request
  // alone.
  EXPECT_EQ(stdinReads_, 1);

  setStdin(true, "");
  got = resolveDownloadRequest(dlinputNow(), options);
  ASSERT_FALSE(got.has_value());
  dlinputExpect(got.error(), {"missing_required_parameter", "", "stdin is empty",
                              "Pipe a JSON request to stdin, or use --request-file or --request."}, "empty");

  // The request is valid and the excess is just trailing blanks. Since the fake input cuts its
  // data at the requested limit, a reader that asked for no more than the allowed size would get
  // an acceptable request and miss the excess. It has to ask for at least one byte beyond.
  setStdin(true, kDlinputValid + std::string(kDownloadMaxRequestBytes, ' '));
  got = resolveDownloadRequest(dlinputNow(), options);
  ASSERT_FALSE(got.has_value());
  dlinputExpect(got.error(), {"invalid_parameter_value", "", "request stdin must contain 1..1048576 bytes", "-"},
                "over");

  // Swaps the read function alone and leaves isPipe as it was, to make the read itself fail.
  downloadStdin().read = [](std::size_t) -> std::expected<std::string, errors::Error> {
    return std::unexpected(errors::New("bad descriptor"));
  };
  got = resolveDownloadRequest(dlinputNow(), options);
  ASSERT_FALSE(got.has_value());
  // Compared as plain text, since this failure is the cause with a prefix in front; the test makes
  // no claim about a structured reason.
  EXPECT_EQ(got.error().Text(), "read request from stdin: bad descriptor");
}

TEST_F(DlinputTest, DlinputRequestFileLimitsAndEncoding) {
  const std::string sizeMsg = "request file must contain 1..1048576 bytes of UTF-8 JSON";
  std::string exact = kDlinputValid;
  // Pads with trailing blanks, which JSON allows after the top-level value, so the request stays
  // valid while its size lands exactly on the limit.
  exact.resize(kDownloadMaxRequestBytes, ' ');
  struct Case {
    std::string label;
    std::string path;
    bool ok;
  };
  // A directory where a file is expected; it is used further down, where it must give the same
  // kind of error as a missing file.
  fs::create_directories(dir_ / "adir");
  // Row order matters: elements of a braced list are evaluated from first to last, so exact.json
  // is on disk before the table is used, and the relative row opens that same file through the
  // working directory. The device yields no bytes and gets the same size message as the empty
  // file.
  const std::vector<Case> cases = {
      {"exact limit", write("exact.json", exact).string(), true},
      {"relative path", "exact.json", true},
      {"one byte more", write("over.json", exact + " ").string(), false},
      {"empty", write("empty.json", "").string(), false},
      {"device", "/dev/null", false},
  };
  for (const auto& c : cases) {
    auto got = readRequestFromFile(c.path, dlinputNow());
    if (c.ok) {
      // The error text is streamed only when the expectation fails, which is when there is an
      // error to read; the message part of a passing expectation is not evaluated.
      EXPECT_TRUE(got.has_value()) << c.label << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.label;
      dlinputExpect(got.error(), {"invalid_parameter_value", "", sizeMsg, "-"}, c.label);
    }
  }
  // A missing file or a directory in its place: the input-file error, naming the file.
  for (const fs::path& path : {dir_ / "missing.json", dir_ / "adir"}) {
    auto got = readRequestFromFile(path.string(), dlinputNow());
    ASSERT_FALSE(got.has_value()) << path;
    // Message and hint are left empty, so this call pins just the reason and subreason. The next
    // line checks the end of the message, where the path stands.
    dlinputExpect(got.error(), {"invalid_parameter_value", "input_file_unreadable", "", ""}, path.string());
    EXPECT_TRUE(got.error().Find()->Message.ends_with(": read " + path.string())) << got.error().Find()->Message;
    // Pins the process exit code that callers of the command see for an unreadable input file.
    EXPECT_EQ(errors::ExitCode(got.error()), 30);
  }
  // The cause must survive the wrapping, so that code further up can still tell a file that does
  // not exist from other read failures.
  auto missing = readRequestFromFile((dir_ / "missing.json").string(), dlinputNow());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist)) << missing.error().Text();
  // A path that climbs out of the working directory is refused, and the text must name the flag it
  // came from. No such file is created, so the check is on the flag name and not merely on
  // failure.
  auto outside = readRequestFromFile("../elsewhere.json", dlinputNow());
  ASSERT_FALSE(outside.has_value());
  EXPECT_NE(outside.error().Text().find("--request-file"), std::string::npos) << outside.error().Text();

  // UTF-16LE with a byte-order mark is converted for a file, not for --request.
  std::string utf16 = "\xFF\xFE";
  // Following each byte with a zero byte gives little-endian UTF-16 only for ASCII text, which the
  // baseline request is.
  for (char c : kDlinputValid) {
    utf16 += c;
    utf16 += '\0';
  }
  auto file = readRequestFromFile(write("u16.json", utf16).string(), dlinputNow());
  EXPECT_TRUE(file.has_value()) << file.error().Text();
  // The same bytes that the file form has just converted must fail here, because the inline form
  // does no such conversion.
  EXPECT_FALSE(readRequestFromInline(utf16, dlinputNow()).has_value());
}

// --- strict parsing -------------------------------------------------------------------------

TEST_F(DlinputTest, DlinputStrictParse) {
  // Goes in front of each expected cause, so a row holds just what differs. Cause texts are
  // compared as prefixes and may stop early, as "unknown field" does.
  const std::string prefix = "request must contain a strict JSON object: ";
  struct Case {
    std::string label;
    std::string json;
    std::string cause;  // "" = accepted
  };
  // The short fragments lack most required members, yet must report the unknown key or wrong type,
  // so decoding errors come before validation. The legacy rows show how the two time zones
  // combine: equal after trimming is fine, and a blank range zone takes the legacy one. A legacy
  // member that is present but empty is a conflict and does not count as absent.
  const std::vector<Case> cases = {
      {"valid", kDlinputValid, ""},
      {"duplicate top key", R"({"analysisRequestId":"a",)" + kDlinputValid.substr(1),
       R"(duplicate JSON object key "analysisRequestId")"},
      {"two objects", kDlinputValid + " {}", "JSON contains multiple top-level values"},
      {"unknown top key", R"({"extra":1,)" + kDlinputValid.substr(1), "unknown field"},
      {"unknown scope key", R"({"scope":{"region":"x"}})", "unknown field \"scope.region\""},
      {"unknown timeRange key", R"({"timeRange":{"days":3}})", "unknown field \"timeRange.days\""},
      {"unknown include key", R"({"include":{"images":true}})", "unknown field \"include.images\""},
      {"type mismatch", R"({"include":{"messages":"yes"}})", "cannot decode string into include.messages"},
      {"not an object", "[1]", "cannot decode array"},
      {"syntax", R"({"a":)", "unexpected end of JSON input"},
      {"legacy equals range", dlinputWithZones(R"("Asia/Shanghai")", R"(" Asia/Shanghai ")"), ""},
      {"legacy fills blank range", dlinputWithZones(R"(" ")", R"("Asia/Shanghai")"), ""},
      {"legacy null", dlinputWithZones(R"("Asia/Shanghai")", "null"), "scope.timezone must be a string"},
      {"legacy number", dlinputWithZones(R"("Asia/Shanghai")", "8"), "scope.timezone must be a string: "},
      {"legacy empty conflicts", dlinputWithZones(R"("Asia/Shanghai")", R"("")"),
       "scope.timezone conflicts with timeRange.timezone"},
      {"legacy other conflicts", dlinputWithZones(R"("Asia/Shanghai")", R"("UTC")"),
       "scope.timezone conflicts with timeRange.timezone"},
  };
  for (const auto& c : cases) {
    auto got = parseChatAnalysisDownloadRequest(c.json, dlinputNow());
    if (c.cause.empty()) {
      ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().Text();
      // The check that matters for the two accepted legacy rows: whichever member supplied the
      // zone, the decoded request ends up with the trimmed name in timeRange.
      EXPECT_EQ(got->TimeRange.Timezone, "Asia/Shanghai") << c.label;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.label;
    dlinputExpect(got.error(),
                  {"invalid_json_structure", "invalid_json", prefix + c.cause,
                   "Use only analysisRequestId, scope, timeRange, include, and policyProfile."},
                  c.label);
  }
  // Validation errors of the decoded request pass through unchanged.
  auto invalid = parseChatAnalysisDownloadRequest(dlinputWithZones(R"("UTC")", ""), dlinputNow());
  ASSERT_FALSE(invalid.has_value());
  // The message lacks the "strict JSON object" prefix: the JSON itself was fine, and the value was
  // refused by the later validation.
  EXPECT_EQ(invalid.error().Find()->Message, "timeRange.timezone must be Asia/Shanghai");
}

TEST_F(DlinputTest, DlinputPreScanBounds) {
  // Builds brackets inside brackets. The outermost one counts as depth 0, so 33 pairs reach depth
  // 32 and pass, while 34 pairs reach 33 and are refused.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Builds a flat array with the given number of zeros; the argument must be at least 1, since the
  // first zero is always written.
  const auto array = [](std::size_t elements) {
    std::string s = "[0";
    for (std::size_t i = 1; i < elements; ++i) s += ",0";
    return s + "]";
  };
  struct Case {
    std::string label;
    std::string json;
    std::string error;  // "" = accepted; "*" = any tokenizer error
  };
  // The array rows fix how tokens are counted: 99999 elements and the opening bracket make 100000,
  // which still passes, and one more element goes over, so commas and the closing bracket are not
  // counted. Duplicate keys are judged per object and after decoding escapes: k and its escaped
  // form clash, while the same key in two sibling objects does not.
  const std::vector<Case> cases = {
      {"depth 32", nested(33), ""},
      {"depth 33", nested(34), "JSON nesting exceeds 32 levels"},
      {"tokens at limit", array(99999), ""},
      {"tokens over limit", array(100000), "JSON token count exceeds 100000"},
      {"keys count", "{" + [] {
         // Makes 50000 distinct keys with one value each. Keys and values together are 100000
         // tokens, and the opening brace is one more, so the limit is passed; counting values
         // alone would give about half. The number in each name keeps the duplicate check from
         // firing first.
         std::string s;
         for (int i = 0; i < 50000; ++i) s += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":0");
         return s;
       }() + "}", "JSON token count exceeds 100000"},
      {"same key in sibling objects", R"({"a":{"k":1},"b":{"k":2}})", ""},
      {"escaped duplicate", R"({"k":1,"\u006b":2})", R"(duplicate JSON object key "k")"},
      {"nested duplicate", R"({"a":[{"x":1,"x":2}]})", R"(duplicate JSON object key "x")"},
      {"second value", "1 2", "JSON contains multiple top-level values"},
      {"array closed by brace", "[1}", "*"},
      {"empty input", "  ", "*"},
  };
  for (const auto& c : cases) {
    auto got = rejectDuplicateChatAnalysisDownloadJSONKeys(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.label << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.label;
      // For malformed input the wording comes from the tokenizer, so the starred rows ask just
      // that it fails and leave the text open.
      if (c.error != "*") {
        EXPECT_EQ(got.error().Text(), c.error) << c.label;
      }
    }
  }
}

// --- stored request -------------------------------------------------------------------------

TEST_F(DlinputTest, DlinputRuntimeRef) {
  const fs::path store = dir_ / "store";
  // Opening creates the store, as the directory does not exist yet, and it is closed again before
  // the test plants its files and lets the code under test open it.
  auto opened = objectstore::OpenRuntimeStorage(store.string(),
                                                    objectcontract::DefaultResourceLimits());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  ASSERT_TRUE(opened->Close().has_value());
  write("store/runs/.async/req-1/l1/request.json", kDlinputValid);
  // The stored bytes say req-1 but the path says other, which sets up the mismatch case below.
  write("store/runs/.async/other/l1/request.json", kDlinputValid);

  DownloadRunOptions options;
  options.StoreRoot = store.string();
  // Blanks around the reference are trimmed before its shape is checked and before it is used as a
  // path.
  options.RuntimeRequestRef = " runs/.async/req-1/l1/request.json ";
  auto got = resolveDownloadRequest(dlinputNow(), options);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->AnalysisRequestID, "req-1");

  options.RuntimeRequestRef = "runs/.async/other/l1/request.json";
  got = resolveDownloadRequest(dlinputNow(), options);
  ASSERT_FALSE(got.has_value());
  dlinputExpect(got.error(),
                {"invalid_parameter_value", "", "analysisRequestId in request does not match --runtime-request-ref filename",
                 "-"},
                "mismatch");

  // The request id exists but this launch was never written, so the store opens and the read
  // fails. The two steps have separate prefixes, which tells a missing request from a missing
  // store.
  options.RuntimeRequestRef = "runs/.async/req-1/l2/request.json";
  got = resolveDownloadRequest(dlinputNow(), options);
  ASSERT_FALSE(got.has_value());
  // Searching backwards from position 0 can match at the very start only, so this tests for a
  // prefix.
  EXPECT_EQ(got.error().Text().rfind("read runtime request ref: ", 0), 0u) << got.error().Text();

  // Here a directory that does not exist must be an error, although the direct OpenRuntimeStorage
  // call above created its store. Resolving a reference does not quietly make an empty one.
  options.StoreRoot = (dir_ / "nostore").string();
  got = resolveDownloadRequest(dlinputNow(), options);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text().rfind("open runtime storage for request ref: ", 0), 0u) << got.error().Text();
}

// --- store roots ------------------------------------------------------------------------------

TEST_F(DlinputTest, DlinputStoreRoots) {
  // Inputs and expected roots for one call, where an empty input stands for a flag that was not
  // given.
  struct Case {
    std::string label;
    std::string storeRoot, outputDir, ns;
    std::string wantOutput, wantStore;  // relative to the working directory; "" = error
    std::string error;
  };
  const std::string nsMsg = "--download-namespace must be a single safe path segment";
  // Without a store root, the store is the output root plus download plus the optional namespace,
  // so out with chat_analysis gives out/download/chat_analysis. An output directory that already
  // ends in download is refused, and that comparison respects case. A given store root turns this
  // round: the output root becomes its parent, and the other two inputs are ignored, even the
  // namespace a/b that would fail by itself.
  const std::vector<Case> cases = {
      {"defaults", "", "", "", "data", "data/download", ""},
      {"namespace", "", "out", "chat_analysis", "out", "out/download/chat_analysis", ""},
      {"namespace trimmed", "", "out", " ns", "out", "out/download/ns", ""},
      {"namespace slash", "", "out", "a/b", "", "", nsMsg},
      {"namespace backslash", "", "out", "a\\b", "", "", nsMsg},
      {"namespace dots", "", "out", "a..b", "", "", nsMsg},
      {"namespace dot", "", "out", ".", "", "", nsMsg},
      {"output is the store", "", "x/download", "", "", "", "--output-dir must point to the output root, not its download store"},
      {"other case accepted", "", "x/Download", "", "x/Download", "x/Download/download", ""},
      {"store root wins", "s/root", "x/download", "a/b", "s", "s/root", ""},
  };
  for (const auto& c : cases) {
    auto got = resolveStoreRoot(c.storeRoot, c.outputDir, c.ns);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.label;
      dlinputExpect(got.error(), {"invalid_parameter_value", "", c.error, "-"}, c.label);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().Text();
    // The results must be absolute although the inputs are relative, hence the scratch directory
    // in front of both expected values.
    EXPECT_EQ(got->OutputRoot, (dir_ / c.wantOutput).string()) << c.label;
    EXPECT_EQ(got->StoreRoot, (dir_ / c.wantStore).string()) << c.label;
  }
  auto outside = resolveStoreRoot("../x", "", "");
  ASSERT_FALSE(outside.has_value());
  EXPECT_NE(outside.error().Text().find("--store-root"), std::string::npos) << outside.error().Text();
}

// --- session errors and bindings -----------------------------------------------------------

TEST_F(DlinputTest, DlinputSessionErrorDetails) {
  using J = nlohmann::ordered_json;
  // Builds a gateway-style error from the parts a row needs. An empty subreason or null details
  // adds no option at all, so those rows test an absent part and not an empty one.
  const auto structured = [](std::string reason, std::string subreason, J details) {
    errors::Options opts{errors::WithReason(std::move(reason))};
    if (!subreason.empty()) opts.push_back(errors::WithSubreason(std::move(subreason)));
    if (!details.is_null()) opts.push_back(errors::WithDetails(details));
    // The message is arbitrary text from the other side. No expected details object below contains
    // it, since the details are limited to recognised values and flags.
    return errors::NewAPI("gateway said: secret-ish text", opts);
  };
  struct Case {
    std::string label;
    errors::Error cause;
    J want;
  };
  // A transport error is retryable with the kind timeout but not with decode. Unrecognised reasons
  // and subreasons become "unclassified", while an unrecognised kind or stage is left out. When
  // the cause gives no stage, one may be derived from its subreason or its reason, as in the
  // trace_context and gateway_auth rows. A plain cause yields just the two flags, and a wrapped
  // one is classified by the structured error inside it.
  const std::vector<Case> cases = {
      {"transient timeout",
       structured("transport_error", "session_context_unavailable", {{"failure_kind", "timeout"}, {"stage", "space_current"}}),
       {{"workflow_dispatched", false}, {"retryable", true}, {"cause_reason", "transport_error"},
        {"cause_subreason", "session_context_unavailable"}, {"stage", "space_current"}, {"failure_kind", "timeout"}}},
      {"decode is not transient",
       structured("transport_error", "session_context_unavailable", {{"failure_kind", "decode"}}),
       {{"workflow_dispatched", false}, {"retryable", false}, {"cause_reason", "transport_error"},
        {"cause_subreason", "session_context_unavailable"}, {"failure_kind", "decode"}}},
      {"unlisted values", structured("not_found", "weird_thing", {{"failure_kind", "free text"}, {"stage", "x"}}),
       {{"workflow_dispatched", false}, {"retryable", false}, {"cause_reason", "unclassified"},
        {"cause_subreason", "unclassified"}}},
      {"derived stage from subreason", structured("invalid_parameter_value", "missing_session_connect_id", nullptr),
       {{"workflow_dispatched", false}, {"retryable", false}, {"cause_reason", "invalid_parameter_value"},
        {"cause_subreason", "missing_session_connect_id"}, {"stage", "trace_context"}}},
      {"derived stage from reason", structured("desktop_not_attached", "", nullptr),
       {{"workflow_dispatched", false}, {"retryable", false}, {"cause_reason", "desktop_not_attached"},
        {"stage", "gateway_auth"}}},
      {"home dir", structured("cli_internal_error", "home_dir_unavailable", nullptr),
       {{"workflow_dispatched", false}, {"retryable", false}, {"cause_reason", "cli_internal_error"},
        {"cause_subreason", "home_dir_unavailable"}, {"stage", "storage_path"}}},
      {"plain cause", errors::New("no session"), {{"workflow_dispatched", false}, {"retryable", false}}},
      {"wrapped structured", errors::Wrapf("lookup", structured("auth_error", "session_context_auth_rejected", nullptr)),
       {{"workflow_dispatched", false}, {"retryable", false}, {"cause_reason", "auth_error"},
        {"cause_subreason", "session_context_auth_rejected"}, {"stage", "gateway_auth"}}},
  };
  for (const auto& c : cases) {
    // The ordered JSON type keeps insertion order, so comparing the dumped text also fixes the
    // order of the keys, and adding or moving one shows up as a failure.
    EXPECT_EQ(sessionStorageErrorDetails(c.cause).dump(), c.want.dump()) << c.label;
    // The outer error has the same reason, subreason and hint whatever the cause was. The cause
    // stays visible in the message text and, in reduced form, in the details.
    errors::Error err = sessionStorageError(c.cause);
    dlinputExpect(err, {"invalid_parameter_value", "session_context_unavailable", "session storage unavailable: " + c.cause.Text(),
                        "Run from an Tarvo Desktop session, or pass --output-dir for dev/smoke usage."},
                  c.label);
    // The details are reached through a pointer that may be null, so this must hold before the
    // dump below.
    ASSERT_NE(err.Self()->Details, nullptr);
    EXPECT_EQ(err.Self()->Details->dump(), c.want.dump()) << c.label;
  }
}

TEST_F(DlinputTest, DlinputRetryAccountMatch) {
  // The values are the account id, provider, connector account and a flag that is true when the
  // account id is the anchor. The second binding has the same provider and connector but no id, so
  // the two differ in the kind of anchor.
  const DownloadAccountBinding zel{"111", "p1", "c1", true};
  const DownloadAccountBinding connector{"", "p1", "c1", false};
  struct Case {
    std::string label;
    std::optional<DownloadAccountBinding> task, current;
    std::string error;  // "" = match
  };
  // A task without a binding is accepted even when the session has none. Otherwise a session
  // binding is required, then the kinds of anchor must agree, and finally the anchor itself: 111
  // matches 111 although provider and connector differ, and c1 matches c1 although the provider is
  // p3. Retrying therefore depends on the anchor and not on the whole record.
  const std::vector<Case> cases = {
      {"no task binding", std::nullopt, std::nullopt, ""},
      {"no current binding", zel, std::nullopt, "current session has no account binding"},
      {"same zel, other provider", zel, DownloadAccountBinding{"111", "p2", "c9", true}, ""},
      {"zel task, connector session", zel, connector, "current account anchor type differs from the task's"},
      {"other zel", zel, DownloadAccountBinding{"222", "p1", "c1", true}, "current account differs from the task's account"},
      {"connector task, zel session", connector, zel, "current account anchor type differs from the task's"},
      {"same connector", connector, DownloadAccountBinding{"", "p3", "c1", false}, ""},
      {"other connector", connector, DownloadAccountBinding{"", "p1", "c2", false},
       "current connector differs from the task's connector"},
  };
  for (const auto& c : cases) {
    auto got = checkRetryAccountMatch(c.task, c.current);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.label;
    } else {
      ASSERT_FALSE(got.has_value()) << c.label;
      dlinputExpect(got.error(), {"invalid_parameter_value", "session_account_mismatch", c.error, "-"}, c.label);
      // The helper compares a prefix, so this line adds that nothing follows the expected message.
      EXPECT_EQ(got.error().Find()->Message, c.error);
    }
  }
}

// --- run preparation -------------------------------------------------------------------------

using downloadtest::FakeSessionResolver;

TEST_F(DlinputTest, DlinputRunTimeout) {
  struct Case {
    double seconds;
    std::int64_t wantNs;  // -1 / -2: the two errors
  };
  // Seconds become whole nanoseconds by truncation: 1.5e-9 gives 1, while 1e-10 would give 0 and
  // is refused, because a tiny positive value must not turn into the accepted plain 0. The largest
  // 64-bit count cannot be held by a double, so the row that expects it needs the result capped at
  // that maximum. A full 9223372037 seconds lies beyond the range and is refused.
  const std::vector<Case> cases = {
      {0, 0},
      {1200, 1200'000'000'000},
      {1.5e-9, 1},
      {9223372036.854776, std::numeric_limits<std::int64_t>::max()},
      {1e-10, -2},
      {-1, -1},
      {std::nan(""), -1},
      {std::numeric_limits<double>::infinity(), -1},
      {9223372037.0, -1},
  };
  for (const auto& c : cases) {
    auto got = downloadRunTimeout(c.seconds);
    // Non-negative values are expected counts, so 0 is a success; the two negative codes choose
    // between the messages below.
    if (c.wantNs >= 0) {
      ASSERT_TRUE(got.has_value()) << c.seconds;
      EXPECT_EQ(got->count(), c.wantNs) << c.seconds;
    } else {
      ASSERT_FALSE(got.has_value()) << c.seconds;
      // Both errors share a reason and differ in the message: -1 stands for input outside the
      // domain, -2 for a positive input too small to leave one nanosecond.
      dlinputExpect(got.error(),
                    {"invalid_parameter_value", "",
                     c.wantNs == -1 ? "--max-run-seconds must be finite, non-negative, and fit a runtime duration"
                                    : "--max-run-seconds must resolve to a positive runtime duration",
                     "-"},
                    std::to_string(c.seconds));
    }
  }
}

TEST_F(DlinputTest, DlinputPrepareFlagChecks) {
  struct Case {
    std::string label;
    std::function<void(DownloadRunOptions&)> set;
    DlinputWant want;
  };
  // The Explicit flags record that an option was given, which its value alone cannot show: a blank
  // output directory is an error only because it was passed. The scope row sets no such flag and
  // is still refused, so that value is checked either way. In the row with both a misused
  // namespace and no request, the missing request is reported, which fixes the order of those
  // checks.
  const std::vector<Case> cases = {
      {"store root alone", [](auto& o) { o.StoreRoot = "s"; },
       {"invalid_flag_combination", "invalid_parameter_combination",
        "--store-root is only valid together with --runtime-request-ref", "-"}},
      {"bad scope", [](auto& o) { o.StorageScope = "global"; },
       {"invalid_parameter_value", "", "--storage-scope only accepts tarvo-session", "-"}},
      {"blank output dir", [](auto& o) { o.OutputDir = " "; o.OutputDirExplicit = true; },
       {"invalid_parameter_value", "", "--output-dir must not be empty", "-"}},
      {"scope and output dir", [](auto& o) { o.OutputDir = "out"; o.OutputDirExplicit = true; o.StorageScopeExplicit = true; },
       {"invalid_flag_combination", "invalid_parameter_combination",
        "--storage-scope and --output-dir are mutually exclusive", "-"}},
      {"request error before namespace", [](auto& o) { o.DownloadNamespaceExplicit = true; o.DownloadNamespace = "n"; },
       {"missing_required_parameter", "", "--account-ids with --start-date", ""}},
      {"namespace with session", [](auto& o) { o.DownloadNamespaceExplicit = true; o.RequestJSON = kDlinputValid; },
       {"invalid_flag_combination", "invalid_parameter_combination",
        "--download-namespace only applies with --output-dir (dev mode)", "-"}},
  };
  auto fake = std::make_shared<FakeSessionResolver>();
  // A failing result would surface as a session error if a row got as far as the lookup, so a
  // wrongly ordered check changes the error as well as the call count.
  fake->result = std::unexpected(errors::New("unused"));
  newChatAnalysisSessionResolver() = [fake] { return fake; };
  for (const auto& c : cases) {
    DownloadRunOptions options;
    c.set(options);
    auto got = prepareChatAnalysisRun(ctx::Context::Background(), dlinputNow(), options);
    ASSERT_FALSE(got.has_value()) << c.label;
    dlinputExpect(got.error(), c.want, c.label);
  }
  // All these refusals come before the session lookup, so a mistake in the flags costs no call to
  // the resolver.
  EXPECT_EQ(fake->calls, 0);
}

TEST_F(DlinputTest, DlinputPrepareStores) {
  auto fake = std::make_shared<FakeSessionResolver>();
  tarvostorage::ResolvedStorage resolved;
  resolved.ZelID = "2556077838";
  resolved.Provider = "prov";
  resolved.ConnectorAccountID = "conn-1";
  // The session names the store itself, and the output root is expected to be its parent,
  // home/acct.
  resolved.StorageRoot = (dir_ / "home/acct/chat_analysis").string();
  fake->result = resolved;
  newChatAnalysisSessionResolver() = [fake] { return fake; };

  // Default: the session store and its binding.
  DownloadRunOptions options;
  options.RequestJSON = kDlinputValid;
  auto got = prepareChatAnalysisRun(ctx::Context::Background(), dlinputNow(), options);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The domain handed to the resolver is the one in the request, so the request must be resolved
  // before the session is.
  EXPECT_EQ(fake->domain, "ulvo");
  EXPECT_EQ(got->StoreRoot, resolved.StorageRoot);
  EXPECT_EQ(got->OutputRoot, (dir_ / "home/acct").string());
  ASSERT_TRUE(got->Binding.has_value());
  EXPECT_EQ(*got->Binding, (DownloadAccountBinding{"2556077838", "prov", "conn-1", true}));

  // Explicitly empty scope: the development store, no session lookup.
  fake->calls = 0;
  // An empty scope means something only together with the Explicit flag set next; without it, the
  // first part of this test used the session store.
  options.StorageScope = "";
  options.StorageScopeExplicit = true;
  got = prepareChatAnalysisRun(ctx::Context::Background(), dlinputNow(), options);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->StoreRoot, (dir_ / "data/download").string());
  // The development store belongs to no account, so there is nothing for a later retry to be
  // compared with.
  EXPECT_FALSE(got->Binding.has_value());
  EXPECT_EQ(fake->calls, 0);

  // A stored request in a given store: no session unless the scope is explicit.
  const fs::path store = dir_ / "given";
  // Creates the store and closes it, so that the stored request can be added and the preparation
  // below can open it for itself.
  auto opened = objectstore::OpenRuntimeStorage(store.string(),
                                                    objectcontract::DefaultResourceLimits());
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->Close().has_value());
  write("given/runs/.async/req-1/l1/request.json", kDlinputValid);
  DownloadRunOptions worker;
  worker.StoreRoot = store.string();
  worker.RuntimeRequestRef = "runs/.async/req-1/l1/request.json";
  got = prepareChatAnalysisRun(ctx::Context::Background(), dlinputNow(), worker);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->StoreRoot, store.string());
  // The output root is the parent of the given store, by the same rule as in resolveStoreRoot.
  EXPECT_EQ(got->OutputRoot, dir_.string());
  EXPECT_FALSE(got->Binding.has_value());
  EXPECT_EQ(fake->calls, 0);
  // Asking for the session scope adds the account binding but does not move the run: the store
  // stays the given one, although the session reports another root.
  worker.StorageScopeExplicit = true;
  got = prepareChatAnalysisRun(ctx::Context::Background(), dlinputNow(), worker);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->StoreRoot, store.string());
  EXPECT_TRUE(got->Binding.has_value());
  // The counter was last reset before the development-store part, and the runs since then made no
  // lookup, so this single call belongs to the run just above.
  EXPECT_EQ(fake->calls, 1);

  // A connector-only session anchors the binding on the connector.
  resolved.ZelID = "";
  fake->result = resolved;
  // Starts over because the earlier options still carry the explicitly empty scope, which would
  // bypass the session and leave no binding to check.
  options = DownloadRunOptions{};
  options.RequestJSON = kDlinputValid;
  got = prepareChatAnalysisRun(ctx::Context::Background(), dlinputNow(), options);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // With no account id, the first field is empty and the flag is false, so checkRetryAccountMatch
  // would compare the connector account for such a task.
  EXPECT_EQ(*got->Binding, (DownloadAccountBinding{"", "prov", "conn-1", false}));

  // A resolver failure becomes the session-storage error.
  fake->result = std::unexpected(errors::NewAPI("down", {errors::WithReason("transport_error"),
                                                         errors::WithSubreason("session_context_unavailable")}));
  // The same options succeeded a moment ago, so the changed resolver result is the sole cause of
  // this failure.
  got = prepareChatAnalysisRun(ctx::Context::Background(), dlinputNow(), options);
  ASSERT_FALSE(got.has_value());
  dlinputExpect(got.error(), {"invalid_parameter_value", "session_context_unavailable",
                              "session storage unavailable: ", ""}, "resolver failure");
}

TEST_F(DlinputTest, DlinputRequestJSONShape) {
  // A round trip: the baseline is parsed into a request and written back out. Ordered JSON on both
  // sides keeps the members in sequence, so the comparison fails on a changed order as well as on
  // a missing, added or altered member.
  auto request = parseChatAnalysisDownloadRequest(kDlinputValid, dlinputNow());
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(downloadRequestJSON(*request).dump(), nlohmann::ordered_json::parse(kDlinputValid).dump());
}

}  // namespace
}  // namespace sellbox::app::chatanalysis::download_input_test
