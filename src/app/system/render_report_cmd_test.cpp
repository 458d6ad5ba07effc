/*
 * Checks isSameFile against real files in a temporary folder, covering both the identity
 * comparison and the textual fallback.
 */
#include "app/system/render_report_cmd.hpp"
#include "strutil/scoped_temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace sellbox::app::render_report_cmd_test {

namespace fs = std::filesystem;

TEST(RenderReportSameFile, ComparesIdentityAndFallsBackToAbsoluteText) {
  const strutil::ScopedTempDir tmp("sellbox-render-cmd");
  const fs::path& dir = tmp.path();
  // Both files hold the same single letter, so the a.md and b.md row shows that equal content does
  // not make two files the same.
  std::ofstream(dir / "a.md") << "a";
  std::ofstream(dir / "b.md") << "a";
  fs::create_hard_link(dir / "a.md", dir / "hard.md");
  fs::create_symlink(dir / "a.md", dir / "soft.md");
  fs::create_directory(dir / "sub");

  struct Case {
    fs::path a, b;
    bool same;
  };
  // In the last row only one file exists, so the texts decide, and they differ.
  const Case cases[] = {
      {dir / "a.md", dir / "hard.md", true},
      {dir / "a.md", dir / "soft.md", true},
      {dir / "a.md", dir / "sub" / ".." / "a.md", true},
      {dir / "a.md", dir / "b.md", false},
      {dir / "new.html", dir / "sub" / ".." / "new.html", true},  // neither exists: compared as text
      {dir / "a.md", dir / "new.html", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.string() + " vs " + c.b.string());
    EXPECT_EQ(isSameFile(c.a.string(), c.b.string()), c.same);
  }
}

}  // namespace sellbox::app::render_report_cmd_test
