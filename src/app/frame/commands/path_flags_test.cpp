/*
 * Puts path values on real command flags and checks which ones checkPathFlags refuses, and with
 * which subreason. The fixture moves the process into a scratch directory holding a pipe, two
 * directories, a small JSON file and a linked directory, so relative values in the cases resolve
 * there. The schema tests use no fixture: they compare what annotatePathParam writes with what
 * pathFlagOf and pathFlagBound return.
 */
#include "app/frame/commands/path_flags.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app {
namespace {

namespace fs = std::filesystem;

// sellbox product-publish validate-patch --base --patch, and docs apply
// --plan: path flags of the table, in a tree of their own.
struct PathFlagTree {
  // Owns the whole tree; patch and apply only point into it and end with it.
  std::unique_ptr<cobracmd::Command> root = std::make_unique<cobracmd::Command>();
  cobracmd::Command* patch = nullptr;
  cobracmd::Command* apply = nullptr;
  // The flags are bound to the addresses of these strings, so a tree has to stay where it was
  // built.
  std::string base, patchFile, plan, out;

  // The nesting has to match the table's dotted keys, which leave out the root: workflow,
  // product-publish and validate-patch give "workflow.product-publish.validate-patch".
  PathFlagTree() {
    root->Use = "sellbox";
    auto workflow = std::make_unique<cobracmd::Command>();
    workflow->Use = "workflow";
    auto group = std::make_unique<cobracmd::Command>();
    group->Use = "product-publish";
    auto leaf = std::make_unique<cobracmd::Command>();
    leaf->Use = "validate-patch";
    leaf->Flags().StringVar(&base, "base", "", "", "base");
    leaf->Flags().StringVar(&patchFile, "patch", "", "", "patch");
    leaf->Flags().StringVar(&out, "output", "o", "", "output");
    // The pointer stays good when group is moved into its parent below: moving a unique_ptr does
    // not move the command it owns.
    patch = &group->AddCommand(std::move(leaf));
    workflow->AddCommand(std::move(group));
    root->AddCommand(std::move(workflow));
    auto docs = std::make_unique<cobracmd::Command>();
    docs->Use = "docs";
    auto applyCmd = std::make_unique<cobracmd::Command>();
    applyCmd->Use = "apply";
    applyCmd->Flags().StringVar(&plan, "plan", "", "", "plan");
    apply = &docs->AddCommand(std::move(applyCmd));
    root->AddCommand(std::move(docs));
  }
};

class PathFlagsTest : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"path-flags"};

 protected:
  void SetUp() override {
    // Taken before the change of directory, so TearDown can leave the scratch directory before
    // tempDir_ is destroyed.
    saved_ = fs::current_path();
    fs::current_path(tempDir_.str());
    ::mkfifo("pipe.json", 0600);
    fs::create_directory("adir");
    // The temporary stream closes at the end of the statement, so the two bytes are in the file
    // before a test looks at it.
    std::ofstream("ok.json") << "[]";
    fs::create_directory("real");
    fs::create_directory_symlink("real", "ldir");
  }
  void TearDown() override { fs::current_path(saved_); }
  fs::path saved_;
};

TEST_F(PathFlagsTest, FlagsAreJudgedByTheirKind) {
  struct Case {
    const char* flag;
    std::string value;
    const char* subreason;  // empty: passes to the command
  };
  // The 300-letter name is longer than the 255 bytes common file systems allow for one name. The
  // two directories differ only in the link: ldir/out.json is refused, real/out.json passes.
  const Case cases[] = {
      {"base", "pipe.json", "input_file_unreadable"},
      {"base", "/dev/zero", "input_file_unreadable"},
      {"base", "adir", "input_file_unreadable"},
      {"base", std::string(300, 'a'), "input_file_unreadable"},
      {"base", "absent.json", ""},  // the command names what is missing
      {"base", "ok.json", ""},
      {"base", R"([{"id": 1}])", ""},  // inline JSON is no path
      {"patch", "{\"a\": 1}", ""},
      {"output", "ldir/out.json", "symlink_output_path"},
      {"output", "real/out.json", ""},
      {"output", "adir", "output_path_unusable"},
      {"output", "pipe.json", "output_path_unusable"},
      {"output", "/dev/null", ""},
  };
  for (const Case& c : cases) {
    // A new tree for each case, since a flag once set would be checked again with the next one.
    PathFlagTree tree;
    ASSERT_TRUE(tree.patch->Flags().Set(c.flag, c.value));
    auto checked = checkPathFlags(*tree.patch);
    if (std::string(c.subreason).empty()) {
      EXPECT_THAT(checked, errors::IsOk()) << c.flag << "=" << c.value;
      continue;
    }
    // Must stop the test here: error() may not be read on a result that holds a value.
    ASSERT_FALSE(checked) << c.flag << "=" << c.value;
    EXPECT_THAT(checked, errors::HasReason("invalid_parameter_value"));
    EXPECT_EQ(checked.error().Find()->Subreason, c.subreason) << c.flag << "=" << c.value;
    EXPECT_EQ(errors::ExitCode(checked.error()), 30);
  }
  // A plan that must be there is refused when it is not.
  PathFlagTree tree;
  // The same absent.json passes for --base above, so the refusal comes from the flag's own table
  // entry.
  ASSERT_TRUE(tree.apply->Flags().Set("plan", "absent.json"));
  EXPECT_THAT(checkPathFlags(*tree.apply), errors::HasReason("invalid_parameter_value"));
}

TEST(PathFlagsSchemaTest, AFlagsOwnBoundIsTheOneShownAndTheOneCommandsRead) {
  const PathFlagSpec* spec = pathFlagOf("desktop.query", "input");
  ASSERT_NE(spec, nullptr);
  nlohmann::ordered_json param = nlohmann::ordered_json::object();
  annotatePathParam(param, *spec);
  // 512 << 10 is 524288 bytes. The bound shown and the bound applied are both compared with it, so
  // they cannot drift apart unnoticed.
  EXPECT_EQ(param["max_bytes"], 512u << 10);
  EXPECT_EQ(pathFlagBound("desktop.query", "input").maxBytes, 512u << 10);
}

TEST(PathFlagsSchemaTest, KindsAreDescribed) {
  nlohmann::ordered_json param = nlohmann::ordered_json::object();
  annotatePathParam(param, *pathFlagOf("workflow.product-publish.validate-patch", "base"));
  EXPECT_EQ(param["path_kind"], "input_file");
  EXPECT_EQ(param["size_class"], "json");
  EXPECT_EQ(param["max_bytes"], 32u * 1024 * 1024);
  EXPECT_EQ(param["accepts"], nlohmann::ordered_json::array({"inline_json"}));
  // Every command's --output is an output file.
  ASSERT_NE(pathFlagOf("anything.at-all", "output"), nullptr);
  EXPECT_EQ(pathFlagOf("anything.at-all", "output")->kind, PathKind::OutputFile);
  // The fallback covers output alone: another flag of an unlisted command gives null, which a
  // caller has to test for.
  EXPECT_EQ(pathFlagOf("anything.at-all", "name"), nullptr);
}

}  // namespace
}  // namespace sellbox::app
