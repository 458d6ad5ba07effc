// Shared fixtures of the artifact tests; not part of the library.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "artifact/store.hpp"
#include "errors/error.hpp"
#include "errors/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::artifact::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using errors::HintOf;
using errors::ReasonOf;
using errors::SubreasonOf;

// 2024-03-01T23:30:05.25Z: already 2 March in zones east of UTC.
inline TimePoint fixedTime() {
  using namespace std::chrono;
  return sys_days(year(2024) / 3 / 1) + 23h + 30min + 5s + 250ms;
}

inline std::string readText(const fs::path& p) { return strutil::ReadTestFile(p); }

inline void writeText(const fs::path& p, const std::string& text) { strutil::WriteTestFile(p, text); }

inline void setMtime(const fs::path& p, TimePoint t) {
  struct timespec ts[2];
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  ts[0].tv_sec = ts[1].tv_sec = secs;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

inline unsigned modeOf(const fs::path& p) { return strutil::TestFileMode(p); }

// A temporary directory with a store whose clock the test moves.
class StoreFixture : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"artifact-test"};

 protected:
  void SetUp() override {
    dir_ = tempDir_.path();
    root_ = dir_ / "root";
  }
  void TearDown() override {
    std::error_code ec;
    // Tests take the owner's rights away; give them back so the directory can go.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  }

  Store store(std::string fallback = "") const {
    StoreConfig config;
    config.Root = root_.string();
    config.FallbackRoot = std::move(fallback);
    config.Now = [this] { return now_; };
    return Store(std::move(config));
  }

  // Metadata path of a record's payload.
  static fs::path metaOf(const StoredArtifact& a) {
    std::string p = a.Path;
    return p.substr(0, p.size() - 5) + ".meta.json";
  }

  fs::path dir_;
  fs::path root_;
  TimePoint now_ = fixedTime();
};

}  // namespace sellbox::artifact::testing
