/*
 * Checks which paths can be bound as a run artifact and that a binding follows the file's bytes.
 * Real files, folders and links in a temporary directory are used, and bindings are compared as
 * whole values.
 */
#include "competitoranalysis/workflow/workflow_artifact_binding.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;

TEST(WorkflowArtifactBinding, RefusesWhatIsNotOneNonEmptyFile) {
  strutil::ScopedTempDir dir("binding");
  strutil::WriteTestFile(dir.path() / "empty", "");
  strutil::WriteTestFile(dir.path() / "data", "x");
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(dir.path() / "data", dir.path() / "link");
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"empty", "artifact must be a non-empty regular file"},
      {"folder", "artifact must be a non-empty regular file"},
      {"link", "artifact must not be a symbolic link"},
  };
  // Each refusal must carry its own text; the link points to a valid file, so being a link is the
  // sole reason it fails.
  for (const auto& c : cases) {
    auto bound = competitorWorkflowDeliveryArtifact((dir.path() / c.name).string());
    ASSERT_FALSE(bound.has_value()) << c.name;
    EXPECT_EQ(bound.error().Text(), c.error) << c.name;
  }
  // A missing file keeps its system error, so callers can tell absence from an unsuitable file.
  auto missing = competitorWorkflowDeliveryArtifact((dir.path() / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist));
}

TEST(WorkflowArtifactBinding, BindsTheCleanAbsolutePathAndFollowsTheBytes) {
  strutil::ScopedTempDir dir("binding");
  fs::create_directory(dir.path() / "sub");
  strutil::WriteTestFile(dir.path() / "sub" / "report.md", "hello");
  // The working directory belongs to the whole process. It is restored before the first assertion,
  // since a failing ASSERT leaves the test at once.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto first = competitorWorkflowDeliveryArtifact("./sub/../sub/report.md");
  fs::current_path(before);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->Path, (dir.path() / "sub" / "report.md").string());
  EXPECT_EQ(first->Size, 5);
  EXPECT_EQ(first->SHA256, strutil::SHA256Hex("hello"));
  auto again = competitorWorkflowDeliveryArtifact(first->Path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);

  // "world" is as long as "hello", 5 bytes, so path and size stay equal and only the hash reveals
  // the change.
  strutil::WriteTestFile(dir.path() / "sub" / "report.md", "world");
  auto second = competitorWorkflowDeliveryArtifact(first->Path);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Path, first->Path);
  EXPECT_EQ(second->Size, first->Size);
  EXPECT_EQ(second->SHA256, strutil::SHA256Hex("world"));
}

}  // namespace
}  // namespace sellbox::competitoranalysis
