// Shared fixtures of the output tests; not part of the library.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "errors/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/test_support.hpp"
#include "output/compact.hpp"
#include "output/filters.hpp"
#include "output/writer.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::output::testing {

namespace fs = std::filesystem;

using errors::ReasonOf;
using errors::SubreasonOf;

inline std::string readText(const fs::path& p) { return strutil::ReadTestFile(p); }

inline void writeText(const fs::path& p, const std::string& text) { strutil::WriteTestFile(p, text); }

inline unsigned modeOf(const fs::path& p) { return strutil::TestFileMode(p); }

// Decodes JSON text with exact numbers; fails the test on bad input.
inline jsonstrict::Value J(std::string_view text) { return jsonstrict::testing::MustDecode(text); }

// The compact text of each result of a --jq filter; fails the test when the filter fails.
inline std::vector<std::string> jqResults(const jsonstrict::Value& input, std::string_view expr) {
  auto r = ApplyJQ(input, expr);
  EXPECT_TRUE(r.has_value()) << expr << ": " << (r ? "" : r.error().Text());
  std::vector<std::string> out;
  if (r) {
    for (const auto& v : *r) out.push_back(marshalJSONNoHTMLEscape(v));
  }
  return out;
}

// A fresh temporary directory, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  // Names of the entries of a directory, recursively, relative to it.
  std::vector<std::string> listing(const fs::path& d) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(d, ec); it != fs::recursive_directory_iterator(); ++it) {
      out.push_back(fs::relative(it->path(), d).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Compaction as an agent run sets it up, its artifacts kept under the temp dir.
  CompactOptions compactOptions(std::string mode = "auto", bool agent = true) const {
    CompactOptions o;
    o.Mode = std::move(mode);
    o.AgentMode = agent;
    o.ThresholdBytes = 50000;
    o.PreviewBytes = 8192;
    o.Store = artifact::NewStore((dir_ / "artifacts").string());
    o.Contract = agentcontract::V1;
    return o;
  }

  strutil::ScopedTempDir tmp_{"output-test"};
  fs::path dir_ = tmp_.path();
};

}  // namespace sellbox::output::testing
