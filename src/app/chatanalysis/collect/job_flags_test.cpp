#include "app/chatanalysis/collect/job_flags.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "cobracmd/command.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace jftfs = std::filesystem;

struct JftOutcome {
  bool ran = false;
  errors::Error err;
  std::vector<std::string> changed;
};

// Parses args the way the fetch-messages command would and runs the guard.
JftOutcome jftRun(std::vector<std::string> args) {
  auto root = std::make_unique<cobracmd::Command>();
  root->Use = "sellbox";
  bool debug = false;
  std::string token;
  root->PersistentFlags().BoolVar(&debug, "debug", "v", false, "debug");
  root->PersistentFlags().StringVar(&token, "token", "", "", "token");
  std::string joined;
  for (const std::string& a : args) joined += (joined.empty() ? "" : "\n") + a;
  root->Annotations["sellbox.requested_args"] = joined;

  auto child = std::make_unique<cobracmd::Command>();
  child->Use = "fetch-messages";
  auto v = std::make_shared<JobFlagValues>();
  auto out = std::make_shared<JftOutcome>();
  std::string unused;
  cobracmd::FlagSet& f = child->Flags();
  f.StringVar(&v->JobStatus, "job-status", "", "", "");
  f.BoolVar(&v->Background, "background", "", false, "");
  f.BoolVar(&v->BackgroundWorker, "background-worker", "", false, "");
  f.BoolVar(&v->AllPending, "all-pending", "", false, "");
  f.Int64Var(&v->Part, "part", "", 0, "");
  f.BoolVar(&v->RenderCompact, "render-compact", "", true, "");
  f.StringVar(&v->JobFile, "job-file", "", "", "");
  f.StringVar(&v->JobResultFile, "job-result-file", "", "", "");
  f.StringVar(&v->InputFile, "input-file", "", "", "");
  f.StringVar(&v->ResumeManifest, "resume-manifest", "", "", "");
  for (const char* name : {"format", "output", "compact-output", "jq", "fields"}) f.String(name, "", "", "");
  child->Run = [v, out](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    out->ran = true;
    out->changed = changedFlagNames(&c);
    if (auto r = validateChatAnalysisFetchMessagesJobFlags(&c, *v); !r) out->err = r.error();
    return {};
  };
  root->AddCommand(std::move(child));
  args.insert(args.begin(), "fetch-messages");
  root->SetArgs(args);
  const auto exec = root->ExecuteC();
  EXPECT_FALSE(static_cast<bool>(exec.error)) << exec.error.Text();
  return *out;
}

TEST(ChatJobFlags, CombinationTable) {
  const strutil::ScopedTempDir tmp("chatsplit-jf");
  const jftfs::path& dir = tmp.path();
  const std::string file = (dir / "conversations_a.json").string();
  std::ofstream(file) << "{}";
  const std::string missing = (dir / "none.json").string();

  struct Case {
    std::vector<std::string> args;
    const char* reason;  // "" = accepted
    std::string message;
    int exit = 30;
  } cases[] = {
      {{"--job-status", "j.json", "--format", "json", "--jq", ".", "--fields", "a", "--output", "x", "--compact-output",
        "on"},
       "",
       ""},
      {{"--job-status", "j.json", "--debug"},
       "invalid_flag_combination",
       "--job-status cannot be combined with collection flags"},
      {{"--job-status", "j.json", "--part", "1"},
       "invalid_flag_combination",
       "--job-status cannot be combined with collection flags"},
      {{"--background", "--background-worker"},
       "invalid_flag_combination",
       "--background and --background-worker cannot be combined"},
      {{"--background"}, "invalid_flag_combination", "--background requires --all-pending"},
      {{"--all-pending", "--part", "0", "--input-file", file}, "", ""},
      {{"--all-pending", "--part", "1", "--input-file", file},
       "invalid_flag_combination",
       "--all-pending cannot be combined with --part"},
      {{"--all-pending", "--render-compact=false", "--input-file", file},
       "invalid_flag_combination",
       "--all-pending requires --render-compact=true"},
      {{"--background", "--all-pending", "--input-file", file, "--token=abc"},
       "invalid_flag_combination",
       "--background cannot be used with explicit --token"},
      {{"--background", "--all-pending", "--input-file", file}, "", ""},
      {{"--all-pending"},
       "missing_required_parameter",
       "--all-pending requires --input-file or --resume-manifest",
       33},
      {{"--all-pending", "--input-file", file, "--resume-manifest", file},
       "invalid_flag_combination",
       "--all-pending accepts either --input-file or --resume-manifest, not both"},
      {{"--all-pending", "--input-file", dir.string()},
       "invalid_parameter_value",
       "--input-file must be a file: " + dir.string()},
      {{"--all-pending", "--resume-manifest", missing},
       "file_not_found",
       "--resume-manifest is not readable: " + missing},
      {{"--background-worker", "--job-file", "j.json"},
       "missing_required_parameter",
       "--background-worker requires --job-file and --job-result-file",
       33},
      {{"--background-worker", "--job-file", "j.json", "--job-result-file", "r.json"}, "", ""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    const JftOutcome out = jftRun(c.args);
    ASSERT_TRUE(out.ran) << label;
    if (std::string(c.reason).empty()) {
      EXPECT_FALSE(static_cast<bool>(out.err)) << label << out.err.Text();
      continue;
    }
    ASSERT_TRUE(static_cast<bool>(out.err)) << label;
    const errors::Structured* s = out.err.Find();
    ASSERT_NE(s, nullptr) << label;
    EXPECT_EQ(s->Reason, c.reason) << label;
    EXPECT_EQ(s->Message, c.message) << label;
    EXPECT_EQ(errors::ExitCode(out.err), c.exit) << label;
  }
}

TEST(ChatJobFlags, ChangedNamesAreSortedAndIncludeInherited) {
  const JftOutcome out = jftRun({"--part", "2", "-v", "--all-pending", "--input-file", "x"});
  EXPECT_EQ(out.changed, (std::vector<std::string>{"all-pending", "debug", "input-file", "part"}));
  EXPECT_TRUE(changedFlagNames(nullptr).empty());
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
