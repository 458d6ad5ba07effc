// Shared fixtures of the cli tests; not part of the library.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"
#include "ir/model.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::cli::testing {

// The structured record of an error; an empty one when it has none.
inline const errors::Structured& record(const errors::Error& e) {
  static const errors::Structured none;
  const errors::Structured* s = e.Find();
  return s ? *s : none;
}

// Test inputs are known to be valid JSON.
inline nlohmann::ordered_json exact(std::string_view text) { return jsonstrict::Decode(text).value(); }

inline ir::Property prop(std::string type, bool cliInt64 = false) {
  ir::Property p;
  p.Type = std::move(type);
  p.CLIInt64 = cliInt64;
  return p;
}

// A private directory per test and a writer of whole files in it.
class FileDirTest : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"sellbox-cli"};

 protected:
  // Writes `bytes` as the file `name` in the directory; returns its path.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  const std::filesystem::path dir_ = tempDir_.path();
};

}  // namespace sellbox::cli::testing
