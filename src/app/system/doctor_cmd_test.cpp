/*
 * Tests the doctor commands from argument parsing to printed output, and some of the checks by
 * direct call. The fixture replaces the network with a fake client that answers by URL, clears the
 * environment variables that would change results, and works in a temporary directory. Tests
 * prepare replies, files and variables, run a command, then inspect the returned error, the JSON
 * data or the captured text. JSON runs succeed even when an export, path or env check fails,
 * whereas text runs return an error, so many tests exercise both.
 */
#include "app/system/doctor_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/frame/args_annotations.hpp"
#include "app/frame/root_test_support.hpp"
#include "app/system/test_support.hpp"
#include "app/frame/catalog/cache_test_env.hpp"
#include "app/frame/global_flags.hpp"
#include "cobracmd/command.hpp"
#include "strutil/scoped_env.hpp"
#include "transport/http.hpp"

namespace sellbox::app {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Cleared before each fixture test, because a value inherited from the developer's shell would
// change the checks' statuses. GATEWAY_PORT is not listed, so the env test unsets it itself.
const char* const kDoctorVars[] = {"SELLBOX_BIN", "TARVO_GATEWAY_TOKEN", "KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD",
                                   "TARVO_WORKSPACE_ROOT"};

// The fake client is shared between the fixture and the command under test, so a test can set
// replies beforehand and read the recorded calls afterwards.
class DoctorCommandTest : public cachetest::CacheEnvTest, protected frametest::RootRig {
 protected:
  void SetUp() override {
    CacheEnvTest::SetUp();
    cleared_.emplace(kDoctorVars);
    // Each URL answers with a fixed status; unknown URLs are refused.
    http_ = std::make_shared<systemtest::URLFakeHTTP>("dial tcp 127.0.0.1:9: connect: connection refused");
    old_cwd_ = fs::current_path();
  }
  // Undoes SetUp in reverse order. The working directory belongs to the whole process, so a test
  // that moved it would otherwise affect the tests after it.
  void TearDown() override {
    fs::current_path(old_cwd_);
    cleared_.reset();
    CacheEnvTest::TearDown();
  }

  // Builds a new command tree for each run, so option values parsed in one run cannot leak into
  // the next. Output is also per run: the binary test expects empty output right after an earlier
  // run printed a report.
  errors::Error run(const std::vector<std::string>& args) {
    return runUnder(newDoctorCommand(flags_, DoctorDeps{http_, configDirectory()}), args, "table");
  }

  // Takes the arguments by value because it appends the JSON format option to them. Parsing is
  // done without exceptions, so malformed output is reported as a test failure that shows the
  // text. Only the envelope's data member is returned.
  nlohmann::json data(std::vector<std::string> args) {
    args.insert(args.end(), {"--format", "json"});
    errors::Error err = run(args);
    EXPECT_FALSE(err) << err.Text();
    auto doc = nlohmann::json::parse(out_.str(), nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << out_.str();
    return doc["data"];
  }

  // Flattens the checks to entries such as "exists=warn" in their original order, so one
  // comparison covers the names, the statuses and the sequence.
  static std::vector<std::string> statuses(const nlohmann::json& d) {
    std::vector<std::string> out;
    for (const auto& c : d["checks"]) out.push_back(c["name"].get<std::string>() + "=" + c["status"].get<std::string>());
    return out;
  }

  std::shared_ptr<systemtest::URLFakeHTTP> http_;
  GlobalFlags flags_;
  // Optional so that the clearing starts in SetUp and ends at a chosen point in TearDown, not with
  // the fixture's construction and destruction.
  std::optional<strutil::ScopedEnvClear> cleared_;
  fs::path old_cwd_;
};

// The bare group still succeeds. The notice must be the whole of the error stream, which leaves
// standard output to the help text.
TEST_F(DoctorCommandTest, BareGroupWarnsOnStderrAndShowsHelp) {
  EXPECT_FALSE(run({"doctor"}));
  EXPECT_EQ(err_.str(),
            "DEPRECATED: 'sellbox doctor' without a subcommand is deprecated. Use 'sellbox health' for environment "
            "checks.\n");
  EXPECT_THAT(out_.str(), StartsWith("Active problem-solving toolkit for the Tarvo Desktop environment.\n"));
}

TEST_F(DoctorCommandTest, PathChecksNormaliseAndContain) {
  fs::create_directories(tmp_ / "ws" / "sub");
  // The working directory is deliberately not the workspace root. With the root given, "sub" must
  // become ws/sub; resolving it against the working directory would give ws/sub/sub. Likewise
  // "../out" becomes out beside ws, not ws/out.
  fs::current_path(tmp_ / "ws" / "sub");
  const std::string ws = (tmp_ / "ws").string();
  struct Case {
    std::vector<std::string> args;
    std::string normalized;
    // The sandbox entry appears only in the cases that pass a workspace root. Without one, leading
    // ".." parts cannot be resolved, so they stay in the path and traversal warns.
    std::vector<std::string> statuses;
  } cases[] = {
      {{"--path", "a/b\\c"}, "a/b/c", {"separator=warn", "traversal=pass", "exists=warn"}},
      {{"--path", "../../x/./y"}, "../../x/y", {"separator=pass", "traversal=warn", "exists=warn"}},
      {{"--path", "../out", "--workspace-root", ws}, (tmp_ / "out").string(),
       {"separator=pass", "traversal=pass", "sandbox=fail", "exists=warn"}},
      {{"--path", ws, "--workspace-root", ws}, ws, {"separator=pass", "traversal=pass", "sandbox=pass", "exists=pass"}},
      {{"--path", "sub", "--workspace-root", ws}, ws + "/sub",
       {"separator=pass", "traversal=pass", "sandbox=pass", "exists=pass"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"doctor", "path"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The second argument is the path under test, which names the failing case.
    SCOPED_TRACE(c.args[1]);
    nlohmann::json d = data(args);
    EXPECT_EQ(d["normalized_path"], c.normalized);
    EXPECT_EQ(statuses(d), c.statuses);
    // No check was skipped, so the summary must leave the key out and not report zero.
    EXPECT_FALSE(d["summary"].contains("skip"));
  }

  nlohmann::json same = data({"doctor", "path", "--path", ws, "--workspace-root", ws});
  // Index 2 is the sandbox check. The root counts as inside itself, with "." as its relative path.
  EXPECT_EQ(same["checks"][2]["message"], "Path is within workspace (relative: .)");
  // With nothing to recommend, the path command gives null, while the binary command gives an
  // empty array.
  EXPECT_TRUE(same["recommendations"].is_null());

  // Text mode: warnings alone succeed and show the normalised path; an
  // escape from the root fails with path_invalid.
  EXPECT_FALSE(run({"doctor", "path", "--path", "a/b\\c"}));
  // The one pass is traversal; the two warnings are the backslash separator and the missing file.
  EXPECT_THAT(out_.str(), HasSubstr("\nNormalized path: a/b/c\n\nSummary: 1 passed, 2 warnings, 0 failed\n"));
  EXPECT_THAT(out_.str(), HasSubstr("      Use normalized path: a/b/c\n"));
  errors::Error escaped = run({"doctor", "path", "--path", "../out", "--workspace-root", ws});
  ASSERT_TRUE(escaped);
  // Only the sandbox failure is counted. The exists check also has a finding here, but it is a
  // warning.
  EXPECT_EQ(escaped.Text(), "path has 1 issue(s)");
  EXPECT_EQ(escaped.Find()->Reason, "path_invalid");
  EXPECT_EQ(errors::ExitCode(escaped), 30);
  EXPECT_THAT(out_.str(), HasSubstr("FAIL sandbox: Path escapes workspace sandbox (root: " + ws + ")\n"));

  // The missing option is an error in both formats, unlike a failed check, which JSON mode reports
  // as data.
  for (const char* format : {"table", "json"}) {
    errors::Error missing = run({"doctor", "path", "--format", format});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing.Text(), "--path is required");
    EXPECT_EQ(errors::ExitCode(missing), 33);
    EXPECT_EQ(missing.Find()->Hint, "Provide a path to diagnose: sellbox doctor path --path /some/file");
  }
}

TEST_F(DoctorCommandTest, ExportProbesAndWorkspace) {
  // One probe for each outcome: an error status, a redirect, a refused connection and a URL that
  // cannot be requested.
  const std::vector<DoctorFontProbe> probes = {{"A", "https://a.test/f.ttf"},
                                               {"B", "https://b.test/k.css"},
                                               {"C", "https://c.test/x"},
                                               {"D", "not a url"}};
  http_->reply("https://a.test/f.ttf", 404);
  http_->reply("https://b.test/k.css", 301);
  CheckResult font = doctorExportCheckFontCDN(std::chrono::seconds(5), *http_, probes);
  EXPECT_EQ(font.Status, "fail");
  // B is absent because 301 is below the error range and counts as reachable.
  EXPECT_EQ(font.Message,
            "Font CDN unreachable: [A (HTTP 404) C (unreachable: dial tcp 127.0.0.1:9: connect: connection refused) "
            "D (invalid URL)]");
  // D never reaches the client, since its URL is rejected before a request is made.
  EXPECT_THAT(http_->calls(), ::testing::ElementsAre("HEAD https://a.test/f.ttf", "HEAD https://b.test/k.css",
                                                  "HEAD https://c.test/x"));
  http_->reply("https://a.test/f.ttf", 200);
  // A now answers 200 and B still answers 301, which together are enough for a pass.
  EXPECT_EQ(doctorExportCheckFontCDN(std::chrono::seconds(5), *http_, {probes[0], probes[1]}).Status, "pass");

  std::ofstream(tmp_ / "file.txt") << "x";
  // The built-in font URLs have no prepared reply, so the fake refuses them and font_cdn fails as
  // well.
  nlohmann::json d = data({"doctor", "export", "--workspace", (tmp_ / "file.txt").string()});
  EXPECT_EQ(statuses(d), (std::vector<std::string>{"font_cdn=fail", "workspace_context=fail", "electron_pdf=warn"}));
  EXPECT_EQ(d["checks"][1]["message"], "Workspace root is not a directory: " + (tmp_ / "file.txt").string());
  // None of the three checks passed, so recommendations follow the order of the checks and index 2
  // belongs to electron_pdf.
  EXPECT_EQ(d["recommendations"][2]["action"], "Launch sellbox from within Tarvo Desktop for high-quality PDF export.");

  // The environment's root and token; text mode fails on the unreachable CDNs.
  setEnv("TARVO_WORKSPACE_ROOT", tmp_.string());
  setEnv("TARVO_GATEWAY_TOKEN", "tok");
  errors::Error err = run({"doctor", "export"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "1 export issue(s) detected");
  EXPECT_THAT(out_.str(), HasSubstr("OK workspace_context: Workspace root valid: " + tmp_.string() + "\n"));
  EXPECT_THAT(out_.str(), HasSubstr("OK electron_pdf: Running inside Tarvo Desktop"));
  // The needle also matches inside the word "token", so this report may not contain that word
  // either.
  EXPECT_THAT(out_.str(), Not(HasSubstr("tok")));
}

TEST_F(DoctorCommandTest, EnvChecksGatewayTokenConfigAndWorkspace) {
  // A configured port leaves a single address to probe, so the 503 alone settles the result.
  setEnv("GATEWAY_PORT", "4555");
  // The first answer decides; a gateway in trouble only warns.
  http_->reply("http://127.0.0.1:4555/health", 503);
  CheckResult desk = doctorEnvCheckTarvoDesktop(std::chrono::seconds(5), *http_);
  EXPECT_EQ(desk.Status, "warn");
  EXPECT_EQ(desk.Message, "Tarvo Desktop responded with HTTP 503 at http://127.0.0.1:4555");

  ::unsetenv("GATEWAY_PORT");
  // Drops the request made by the direct call above, so the count below covers only the command's
  // run.
  http_->sent.clear();
  nlohmann::json d = data({"doctor", "env"});
  EXPECT_EQ(statuses(d), (std::vector<std::string>{"tarvo_desktop=fail", "gateway_token=warn", "config_dir=warn",
                                                   "workspace_root=warn"}));
  EXPECT_EQ(d["checks"][0]["message"],
            "Tarvo Desktop is not running (http://127.0.0.1:4097, http://127.0.0.1:4098 unreachable)");
  EXPECT_EQ(d["recommendations"][0]["action"],
            "Launch Tarvo Desktop application or verify it is running with: curl -s http://127.0.0.1:4097/health or "
            "curl -s http://127.0.0.1:4098/health");
  // One request for each of the two default addresses, since neither answered.
  EXPECT_EQ(http_->sent.size(), 2u);
  EXPECT_FALSE(fs::exists(tmp_ / "config")) << "no probe is written into a missing directory";

  fs::create_directories(tmp_ / "config");
  setEnv("TARVO_WORKSPACE_ROOT", (tmp_ / "nowhere").string());
  // The second variable alone must satisfy the token check, as TARVO_GATEWAY_TOKEN is still unset.
  setEnv("KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD", "pw");
  http_->reply("http://127.0.0.1:4097/health", 200);
  errors::Error err = run({"doctor", "env"});
  ASSERT_TRUE(err);
  // The other three checks now pass, so the single issue is the workspace root that does not
  // exist.
  EXPECT_EQ(err.Text(), "1 environment issue(s) detected");
  EXPECT_THAT(out_.str(), StartsWith("OK tarvo_desktop: Tarvo Desktop is running (HTTP 200 at http://127.0.0.1:4097)\n"
                                     "OK gateway_token: Gateway token is set\n"
                                     "OK config_dir: Config directory OK: "));
  EXPECT_THAT(out_.str(), HasSubstr("FAIL workspace_root: TARVO_WORKSPACE_ROOT points to non-existent path: "));
  EXPECT_THAT(out_.str(), Not(HasSubstr("pw")));
  EXPECT_TRUE(fs::is_empty(tmp_ / "config")) << "the write probe is removed";
}

TEST_F(DoctorCommandTest, BinaryReportsOneStructuredErrorWhenUnusable) {
  // The surrounding blanks must be trimmed: the path reported below has none.
  setEnv("SELLBOX_BIN", "  " + (tmp_ / "missing").string() + " ");
  DoctorBinaryDiagnosis diag = doctorBinaryDiagnose();
  EXPECT_FALSE(diag.valid);
  const nlohmann::ordered_json& b = (*diag.payload)["binary"];
  EXPECT_EQ(b["source"], "SELLBOX_BIN");
  EXPECT_EQ(b["path"], (tmp_ / "missing").string());
  EXPECT_EQ(b["exists"], false);
  EXPECT_THAT(b["problem"].get<std::string>(), StartsWith("cannot stat binary: "));
  ASSERT_EQ((*diag.payload)["recommendations"].size(), 1u);
  EXPECT_THAT((*diag.payload)["recommendations"][0]["action"].get<std::string>(), HasSubstr("`unset SELLBOX_BIN`"));

  // Both formats must return the same structured error; they differ only in what is printed. Table
  // comes last so that its report is still in the output buffer for the checks after the loop.
  for (const char* format : {"json", "table"}) {
    errors::Error err = run({"doctor", "binary", "--format", format});
    ASSERT_TRUE(err) << format;
    const errors::Structured* s = err.Find();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Reason, "binary_unhealthy");
    EXPECT_EQ(errors::ExitCode(err), 52);
    // Not retryable must be stated explicitly, which is different from leaving the flag unset.
    EXPECT_TRUE(s->retryableSet);
    EXPECT_FALSE(s->Retryable);
    EXPECT_THAT(s->Message, StartsWith("sellbox binary unusable (" + (tmp_ / "missing").string() + "): cannot stat"));
    EXPECT_THAT(s->Hint, HasSubstr("`unset SELLBOX_BIN`"));
    EXPECT_EQ(s->Actions.size(), 2u);
  }
  // JSON mode printed nothing itself; text mode printed the full report.
  EXPECT_THAT(out_.str(), StartsWith("Source: SELLBOX_BIN environment variable\nPath: "));
  EXPECT_THAT(out_.str(), HasSubstr("FAIL Integrity: valid=false exists=false regular=false executable=false size=0 "
                                    "format=none\n  -> cannot stat binary: "));

  // A truncated file that exists: the reinstall advice.
  std::ofstream(tmp_ / "cut") << std::string(100, 'x');
  // Owner permissions make the file executable, so it is present, regular and executable, and only
  // its content can make it unusable.
  fs::permissions(tmp_ / "cut", fs::perms::owner_all);
  setEnv("SELLBOX_BIN", (tmp_ / "cut").string());
  errors::Error cut = run({"doctor", "binary", "--format", "json"});
  ASSERT_TRUE(cut);
  EXPECT_EQ(out_.str(), "");
  EXPECT_THAT(cut.Find()->Hint, HasSubstr("`unset SELLBOX_BIN`")) << "the override row comes first";

  // Blanks are no override: the running executable is inspected.
  setEnv("SELLBOX_BIN", "   ");
  nlohmann::json d = data({"doctor", "binary"});
  EXPECT_EQ(d["binary"]["source"], "/proc/self/exe");
  // The inspected file is the running test program, which must itself pass as a valid binary.
  EXPECT_EQ(d["binary"]["valid"], true);
  EXPECT_EQ(d["recommendations"], nlohmann::json::array());
  EXPECT_FALSE(run({"doctor", "binary"}));
  EXPECT_THAT(out_.str(), StartsWith("Source: current executable (/proc/self/exe)\n"));
  EXPECT_THAT(out_.str(), EndsWith("\nBoundary: sellbox cannot repair a thoroughly corrupted binary from within "
                                   "itself: if the process cannot start at all, no sellbox code runs. The decisive "
                                   "outer signal is shell exit code 126 (present but unusable) or 127 (not found), "
                                   "which the caller (agent-runner / plugin deployment layer) must recognize and "
                                   "answer with a reinstall.\n"));
}

TEST(DoctorBinaryPayloadTest, ReportReadsBackAndPicksTheAction) {
  // The payload is wrong on purpose: regular is a string, format is a number, and executable,
  // hostCompatible and valid are absent. Each must read as its default without throwing.
  auto payload = nlohmann::ordered_json::parse(
      R"({"binary":{"source":"/proc/self/exe","path":"/x","exists":true,"regular":"yes","size":12,"format":7,
          "problem":"file is 12 bytes"}})");
  DoctorBinaryReport r = binaryHealthReportFromPayload(payload);
  EXPECT_EQ(r.path, "/x");
  EXPECT_TRUE(r.exists);
  EXPECT_FALSE(r.regular);
  EXPECT_EQ(r.size, 12);
  EXPECT_EQ(r.format, "");
  EXPECT_FALSE(r.valid);
  auto recs = doctorBinaryRecommendations(r);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Message, "Sellbox binary unusable (/x): file is 12 bytes");
  EXPECT_THAT(recs[0].Action, StartsWith("Reinstall the sellbox binary; a file that exists"));
  // Existence alone switches the advice: a file that is there but broken gets one reinstall text,
  // a missing file another.
  r.exists = false;
  EXPECT_THAT(doctorBinaryRecommendations(r)[0].Action, StartsWith("Reinstall sellbox from the deployment layer"));
  // A problem made only of blanks counts as none, so the error falls back to a general message.
  r.problem = "  ";
  const errors::Error unhealthy = doctorBinaryUnhealthyError(r);
  EXPECT_EQ(unhealthy.Find()->Message, "binary integrity check failed");
  // A payload that is not even an object must give an empty report.
  EXPECT_TRUE(binaryHealthReportFromPayload(nlohmann::ordered_json::array()).path.empty());
}

}  // namespace
}  // namespace sellbox::app
