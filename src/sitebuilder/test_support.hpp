// Test support for the site builder tests; not part of the library.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::sitebuilder::testing {

// A private directory holding a home, a runtime root ("rt") and a project
// folder ("site"), with HOME and the runtime root pointed there and no host
// process keywords, for the tests that start project processes.
class SiteProcessTest : public ::testing::Test {
 protected:
  explicit SiteProcessTest(const char* prefix)
      : dir_(prefix),
        home_("HOME", (dir_.path() / "home").c_str()),
        tmp_("TARVO_SITE_BUILDER_TMP", (dir_.path() / "rt").c_str()),
        keywords_("TARVO_SITE_BUILDER_HOST_PROCESS_KEYWORDS", nullptr) {
    std::filesystem::create_directories(dir_.path() / "home");
  }

  std::string project() const { return (dir_.path() / "site").string(); }

  strutil::ScopedTempDir dir_;
  strutil::ScopedEnv home_;
  strutil::ScopedEnv tmp_;
  strutil::ScopedEnv keywords_;
};

// How often `part` stands in `text`, overlapping places counted each.
inline int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace sellbox::sitebuilder::testing
