#include "strutil/scoped_temp_dir.hpp"
#include "validate/temp_json_cleanup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace sellbox::validate {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR at a private directory "tmp" next to an "elsewhere" one.
class CleanupTest : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"validate-cleanup"};

 protected:
  void SetUp() override {
    root_ = tempDir_.str();
    tmp_ = root_ + "/tmp";
    fs::create_directories(tmp_);
    fs::create_directories(root_ + "/elsewhere");
    fs::create_directories(root_ + "/tmp2");
    if (const char* t = std::getenv("TMPDIR")) savedTmp_ = t;
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (savedTmp_) {
      setenv("TMPDIR", savedTmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  std::string file(const std::string& rel) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "{}";
    return p.string();
  }
  static bool present(const std::string& p) { return fs::symlink_status(p).type() != fs::file_type::not_found; }

  std::string root_, tmp_;
  std::optional<std::string> savedTmp_;
};

TEST_F(CleanupTest, RemovesOnlyDisposableFilesInTheTempDir) {
  struct Case {
    std::string rel;
    bool removed;
  } cases[] = {
      {"tmp/sellbox-params-1.json", true},
      {"tmp/Tarvo-Sellbox-JSON-x.JSON", true},
      {"tmp/tarvo-sellbox-params-2.json", true},
      {"tmp/sellbox-json-abc/params.json", true},
      {"tmp/sellbox-json-abc/deeper/params.json", true},
      {"tmp/params.json", false},
      {"tmp/sellbox-json-1.txt", false},
      {"tmp/sellbox-json-.json.bak", false},
      {"tmp/other/params.json", false},
      {"elsewhere/sellbox-json-1.json", false},
      {"tmp2/sellbox-json-1.json", false},  // a sibling whose name starts like the temp dir
  };
  for (const auto& c : cases) {
    const std::string p = file(c.rel);
    CleanupDisposableJSONInputFile(p, false, {});
    EXPECT_EQ(!present(p), c.removed) << c.rel;
  }
}

TEST_F(CleanupTest, GuardsLeaveFilesInPlace) {
  // keep set
  const std::string kept = file("tmp/sellbox-json-keep.json");
  CleanupDisposableJSONInputFile(kept, true, {});
  EXPECT_TRUE(present(kept));

  // a symbolic link, even to a disposable file: neither is removed
  const std::string target = file("tmp/sellbox-json-target.json");
  const std::string link = tmp_ + "/sellbox-json-link.json";
  fs::create_symlink(target, link);
  CleanupDisposableJSONInputFile(link, false, {});
  EXPECT_TRUE(present(link));
  EXPECT_TRUE(present(target));

  // a directory with a disposable name
  fs::create_directories(tmp_ + "/sellbox-json-dir.json");
  CleanupDisposableJSONInputFile(tmp_ + "/sellbox-json-dir.json", false, {});
  EXPECT_TRUE(present(tmp_ + "/sellbox-json-dir.json"));

  // a directory inside the temp dir that links outside: the real path is outside
  const std::string outsideFile = file("elsewhere/data/params.json");
  fs::create_directory_symlink(root_ + "/elsewhere/data", tmp_ + "/sellbox-json-escape");
  CleanupDisposableJSONInputFile(tmp_ + "/sellbox-json-escape/params.json", false, {});
  EXPECT_TRUE(present(outsideFile));

  // the command's own output, named directly or through a link
  const std::string output = file("tmp/sellbox-json-out.json");
  CleanupDisposableJSONInputFile(output, false, {"", output});
  EXPECT_TRUE(present(output));
  fs::create_symlink(output, root_ + "/elsewhere/out-link.json");
  CleanupDisposableJSONInputFile(output, false, {root_ + "/elsewhere/out-link.json"});
  EXPECT_TRUE(present(output));
  // an unresolvable protected path protects nothing
  CleanupDisposableJSONInputFile(output, false, {root_ + "/missing.json"});
  EXPECT_FALSE(present(output));

  // blank and missing paths are ignored
  CleanupDisposableJSONInputFile("   ", false, {});
  CleanupDisposableJSONInputFile(tmp_ + "/sellbox-json-none.json", false, {});
}

TEST_F(CleanupTest, RelativePathAgainstWorkingDirectory) {
  const std::string p = file("tmp/sellbox-params-rel.json");
  const fs::path saved = fs::current_path();
  fs::current_path(tmp_);
  CleanupDisposableJSONInputFile(" ./sellbox-params-rel.json ", false, {});
  fs::current_path(saved);
  EXPECT_FALSE(present(p));
}

}  // namespace
}  // namespace sellbox::validate
