/*
 * Exercises root resolution, relative path resolution, the lexical helpers and the checked open
 * against real directories and links. The fixture builds a fresh tree for each test with a
 * workspace and a sibling directory outside it, and the tests add the links they need. Refusals
 * are mostly told apart by subreason, since many of them share one reason.
 */
#include "storeengine/workspace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "errors/error.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;

// Expected paths are built from ws_.Root or fs::canonical and not from base_, because the
// temporary directory may itself be reached through a link that resolution removes.
class SawsWorkspaceTest : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"saws-ws"};

 protected:
  void SetUp() override {
    base_ = tempDir_.path();
    fs::create_directories(base_ / "ws" / "data");
    // A sibling of "ws", used as the target of links that lead out.
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "ws" / "data" / "in.json") << "{}";
    auto ws = resolveLocalStoreAnalyticsWorkspace((base_ / "ws").string());
    ASSERT_TRUE(ws.has_value()) << ws.error().Text();
    ws_ = *ws;
  }

  // A plain error gives an empty string, which matches none of the subreasons the tests expect.
  static std::string sawsSubreason(const errors::Error& err) {
    auto* s = err.Find();
    return s == nullptr ? std::string() : s->Subreason;
  }

  fs::path base_;
  LocalStoreAnalyticsWorkspace ws_;
};

TEST_F(SawsWorkspaceTest, RootFromFlagOrEnvironment) {
  strutil::ScopedEnv env("TARVO_WORKSPACE_ROOT", (base_ / "ws").c_str());
  // Blanks are trimmed to nothing, so the variable set above is used.
  auto fromEnv = resolveLocalStoreAnalyticsWorkspace("   ");
  ASSERT_TRUE(fromEnv.has_value());
  EXPECT_EQ(fromEnv->Root, ws_.Root);
  EXPECT_EQ(ws_.Fingerprint.rfind("sha256:", 0), 0u);
  // 7 characters of "sha256:" and 64 hex digits.
  EXPECT_EQ(ws_.Fingerprint.size(), 7u + 64u);

  // The variable still names "ws" here, so getting "outside" shows that the flag wins.
  auto fromFlag = resolveLocalStoreAnalyticsWorkspace((base_ / "outside").string());
  ASSERT_TRUE(fromFlag.has_value());
  EXPECT_EQ(fromFlag->Root, fs::canonical(base_ / "outside").string());
  EXPECT_NE(fromFlag->Fingerprint, ws_.Fingerprint);

  // A link to the root gives the target and its fingerprint.
  fs::create_directory_symlink(base_ / "ws", base_ / "wslink");
  auto linked = resolveLocalStoreAnalyticsWorkspace((base_ / "wslink").string() + "/./");
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->Root, ws_.Root);
  EXPECT_EQ(linked->Fingerprint, ws_.Fingerprint);
}

// The names differ in an ASCII letter and in a non-ASCII one, so lowering ASCII alone would not
// make the fingerprints equal.
TEST_F(SawsWorkspaceTest, FingerprintIgnoresLetterCase) {
  fs::create_directories(base_ / "CaseÄ");
  fs::create_directories(base_ / "casEä");
  auto upper = resolveLocalStoreAnalyticsWorkspace((base_ / "CaseÄ").string());
  auto lower = resolveLocalStoreAnalyticsWorkspace((base_ / "casEä").string());
  ASSERT_TRUE(upper.has_value() && lower.has_value());
  // Needs a file system that tells letter case apart; elsewhere both names would be one directory.
  EXPECT_NE(upper->Root, lower->Root);
  EXPECT_EQ(upper->Fingerprint, lower->Fingerprint);
}

TEST_F(SawsWorkspaceTest, RootRefusals) {
  std::ofstream(base_ / "file.txt") << "x";
  // With a value here, the empty root in the first case would fall back to it instead of being
  // refused.
  strutil::ScopedEnv env("TARVO_WORKSPACE_ROOT", nullptr);
  fs::create_directories(base_ / "home");
  // HOME points into the test tree, so the home directory refusal can be provoked without
  // depending on the real one.
  strutil::ScopedEnv home("HOME", (base_ / "home").c_str());
  fs::create_directory_symlink("/", base_ / "to-root");
  struct Case {
    std::string root;
    std::string reason;
    std::string subreason;
    std::string messagePrefix;
  };
  // A missing directory and a control character share "workspace_path_invalid", as both pass
  // through invalidLocalStoreAnalyticsPath. The "to-root" and "/../home/" entries show that
  // breadth is judged on the resolved directory and not on the spelling.
  const Case cases[] = {
      {"", "workspace_context_required", "", "workspace context is required"},
      {"relative/dir", "invalid_parameter_value", "workspace_root_not_absolute", "--workspace-root must be an absolute"},
      {(base_ / "missing").string(), "invalid_parameter_value", "workspace_path_invalid", "--workspace-root path \""},
      {(base_ / "file.txt").string(), "invalid_parameter_value", "workspace_root_not_directory", "--workspace-root must identify"},
      {(base_ / "ws").string() + "/x\ry", "invalid_parameter_value", "workspace_path_invalid", "--workspace-root path"},
      {"/", "invalid_parameter_value", "workspace_root_too_broad", "--workspace-root must be a project directory: / "},
      {(base_ / "to-root").string(), "invalid_parameter_value", "workspace_root_too_broad", "--workspace-root must be a project"},
      {(base_ / "home").string() + "/../home/", "invalid_parameter_value", "workspace_root_too_broad",
       "--workspace-root must be a project"},
  };
  for (const Case& c : cases) {
    auto got = resolveLocalStoreAnalyticsWorkspace(c.root);
    ASSERT_FALSE(got.has_value()) << c.root;
    auto* s = got.error().Find();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Reason, c.reason) << c.root;
    EXPECT_EQ(s->Subreason, c.subreason) << c.root;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(got.error().Text().rfind(c.messagePrefix, 0), 0u) << got.error().Text();
    // The exit code is 30 for the missing context too, although its reason differs from the
    // others.
    EXPECT_EQ(errors::ExitCode(got.error()), 30) << c.root;
  }
}

// Three links give three different refusals: "escape" leads out of the workspace, "self" leads to
// its root, and "dangling" has no target to resolve.
TEST_F(SawsWorkspaceTest, RelativePathRefusals) {
  fs::create_symlink(base_ / "outside", base_ / "ws" / "escape");
  fs::create_directory_symlink(base_ / "ws", base_ / "ws" / "self");
  fs::create_symlink(base_ / "ws" / "nothing", base_ / "ws" / "dangling");
  struct Case {
    std::string path;
    PathPresence presence;
    std::string subreason;
  };
  // Nearly all cases use Optional, so they are refused for the path itself and not for a missing
  // file. "new/dir/out.json" is the exception: it is refused only because Required asks for it to
  // exist.
  const Case cases[] = {
      {"  ", PathPresence::Optional, "workspace_path_empty"},
      {"/etc/passwd", PathPresence::Optional, "workspace_path_absolute"},
      {"C:\\x", PathPresence::Optional, "workspace_path_absolute"},
      {"d:/x", PathPresence::Optional, "workspace_path_absolute"},
      {"\\\\server\\share", PathPresence::Optional, "workspace_path_absolute"},
      {"//server/share", PathPresence::Optional, "workspace_path_absolute"},
      {"data/../x", PathPresence::Optional, "workspace_path_traversal"},
      {"data\\..\\x", PathPresence::Optional, "workspace_path_traversal"},
      {"..", PathPresence::Optional, "workspace_path_traversal"},
      {".", PathPresence::Optional, "workspace_root_target_forbidden"},
      {"./", PathPresence::Optional, "workspace_root_target_forbidden"},
      {".//.", PathPresence::Optional, "workspace_root_target_forbidden"},
      {"escape/x.json", PathPresence::Optional, "workspace_symlink_escape"},
      {"self", PathPresence::Optional, "workspace_path_not_contained"},
      {"dangling", PathPresence::Optional, "workspace_path_invalid"},
      {"new/dir/out.json", PathPresence::Required, "workspace_path_invalid"},
      {"data/in\r.json", PathPresence::Optional, "workspace_path_invalid"},
      {"data/in\xE2\x80\x8B.json", PathPresence::Optional, "workspace_path_invalid"},
  };
  for (const Case& c : cases) {
    auto got = ws_.resolveRelative(c.path, "--plan", c.presence);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(sawsSubreason(got.error()), c.subreason) << c.path << ": " << got.error().Text();
    EXPECT_NE(got.error().Text().find("--plan"), std::string::npos) << got.error().Text();
  }
  // The subreason alone cannot show which check refused the path, so the message text has to prove
  // it was the control character.
  auto control = ws_.resolveRelative("data/in\r.json", "--plan", PathPresence::Optional);
  EXPECT_NE(control.error().Text().find("control character"), std::string::npos) << control.error().Text();
}

TEST_F(SawsWorkspaceTest, RelativePathsResolveInside) {
  fs::create_directory_symlink(base_ / "ws" / "data", base_ / "ws" / "alias");
  struct Case {
    std::string path;
    PathPresence presence;
    std::string relative;
  };
  // The expected value is the stored form: trimmed, with forward slashes and with links replaced
  // by their targets. "alias/new/out.json" becomes "data/new/out.json" because the existing link
  // is resolved and the missing tail is appended. "..data/x.." passes because no whole segment is
  // "..".
  const Case cases[] = {
      {" data/in.json ", PathPresence::Required, "data/in.json"},
      {"./data//in.json", PathPresence::Required, "data/in.json"},
      {"data\\in.json", PathPresence::Required, "data/in.json"},
      {"alias/in.json", PathPresence::Required, "data/in.json"},
      {"new/dir/out.json", PathPresence::Optional, "new/dir/out.json"},
      {"alias/new/out.json", PathPresence::Optional, "data/new/out.json"},
      {"..data/x..", PathPresence::Optional, "..data/x.."},
  };
  for (const Case& c : cases) {
    auto got = ws_.resolveRelative(c.path, "--plan", c.presence);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Text();
    EXPECT_EQ(got->Relative, c.relative) << c.path;
    EXPECT_EQ(got->Absolute, ws_.Root + "/" + c.relative) << c.path;
  }
  // Resolving an output path must not create its folders.
  EXPECT_FALSE(fs::exists(base_ / "ws" / "new"));
}

TEST_F(SawsWorkspaceTest, PathWithinAndTail) {
  EXPECT_TRUE(localStoreAnalyticsPathWithin("/a/b", "/a/b"));
  EXPECT_TRUE(localStoreAnalyticsPathWithin("/a/b/c", "/a/b"));
  // The texts share the prefix "/a/b", but the next character is no separator.
  EXPECT_FALSE(localStoreAnalyticsPathWithin("/a/bc", "/a/b"));
  EXPECT_FALSE(localStoreAnalyticsPathWithin("/a", "/a/b"));
  EXPECT_TRUE(localStoreAnalyticsPathWithin("/x", "/"));

  // "data" exists while "a" and "b" do not, so two missing names must come back in their original
  // order.
  auto tail = resolveLocalStoreAnalyticsPathPreservingTail(ws_.Root + "/data/a/b");
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, ws_.Root + "/data/a/b");
}

TEST_F(SawsWorkspaceTest, OpenChecksRealPathOfDescriptor) {
  auto resolved = ws_.resolveRelative("data/in.json", "--plan", PathPresence::Required);
  ASSERT_TRUE(resolved.has_value());
  // The unchanged file opens, so the failures below come from the swaps.
  auto fd = openLocalStoreAnalyticsWorkspaceFile(ws_, resolved->Absolute, "--plan", O_RDONLY);
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  ::close(*fd);

  // A directory on the checked path is swapped for a link that leads out.
  std::ofstream(base_ / "outside" / "in.json") << "{}";
  fs::remove_all(base_ / "ws" / "data");
  fs::create_directory_symlink(base_ / "outside", base_ / "ws" / "data");
  // Reuses the path resolved before the swap. Its last component is a regular file, so O_NOFOLLOW
  // lets the open succeed, and only the descriptor's real path shows that it lies in "outside".
  auto swapped = openLocalStoreAnalyticsWorkspaceFile(ws_, resolved->Absolute, "--plan", O_RDONLY);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(sawsSubreason(swapped.error()), "workspace_symlink_escape");

  // A final link swapped in is not followed at all.
  fs::remove(base_ / "ws" / "data");
  fs::create_directories(base_ / "ws" / "data");
  fs::create_symlink(base_ / "outside" / "in.json", resolved->Absolute);
  // Here open itself fails, which gives an errno error and not the escape refusal, so just the
  // failure is checked.
  EXPECT_FALSE(openLocalStoreAnalyticsWorkspaceFile(ws_, resolved->Absolute, "--plan", O_RDONLY).has_value());
}

}  // namespace
}  // namespace sellbox::storeengine
