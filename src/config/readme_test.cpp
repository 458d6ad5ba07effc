// The README's tables of environment variables and exit codes are the
// registries' own: a variable or a reason added in code without the README
// (or the other way round) fails here, and the message carries the table to
// paste.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/environment.hpp"
#include "errors/registry.hpp"

namespace sellbox::config {
namespace {

namespace fs = std::filesystem;

fs::path projectRoot() {
  const char* dir = std::getenv("SELLBOX_TEST_SRCDIR");
  return fs::path(dir != nullptr ? dir : ".") / ".." / "..";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string environmentTable() {
  std::string out = "| Variable | Meaning | Default |\n| --- | --- | --- |\n";
  for (const EnvironmentVariable& v : EnvironmentVariables()) {
    out += "| `" + std::string(v.Name) + "` | " + std::string(v.Meaning) + " | " + std::string(v.Default) + " |\n";
  }
  return out;
}

std::string exitCodeTable() {
  struct Row {
    std::vector<std::string> classes;
    std::vector<std::string> reasons;
  };
  std::map<int, Row> rows;
  for (const errors::ReasonSpec& spec : errors::AllReasons()) {
    Row& row = rows[spec.ExitCode];
    std::string cls = spec.Layer + " " + spec.Phase;
    if (std::find(row.classes.begin(), row.classes.end(), cls) == row.classes.end()) row.classes.push_back(cls);
    row.reasons.push_back("`" + spec.Reason + "`" + (spec.Legacy ? " (legacy)" : ""));
  }
  std::string out = "| Code | Class (layer phase) | Reasons |\n| --- | --- | --- |\n| 0 | success | |\n";
  for (const auto& [code, row] : rows) {
    std::string classes;
    for (const std::string& c : row.classes) classes += (classes.empty() ? "" : ", ") + c;
    std::string reasons;
    for (const std::string& r : row.reasons) reasons += (reasons.empty() ? "" : ", ") + r;
    out += "| " + std::to_string(code) + " | " + classes + " | " + reasons + " |\n";
  }
  return out;
}

TEST(Readme, TablesAreTheRegistries) {
  const std::string readme = readFile(projectRoot() / "README.md");
  ASSERT_FALSE(readme.empty());
  const std::string environment = environmentTable();
  EXPECT_NE(readme.find(environment), std::string::npos) << "README.md needs this environment table:\n" << environment;
  const std::string exits = exitCodeTable();
  EXPECT_NE(readme.find(exits), std::string::npos) << "README.md needs this exit code table:\n" << exits;
}

// Every variable name the program's sources spell is in the registry, so the
// table cannot fall behind the code. Test sources and their fakes set
// variables of their own.
TEST(Readme, EveryVariableTheSourcesReadIsRegistered) {
  std::set<std::string> registered;
  for (const EnvironmentVariable& v : EnvironmentVariables()) {
    EXPECT_TRUE(registered.insert(std::string(v.Name)).second) << "listed twice: " << v.Name;
  }
  // Spelled like a variable, but a marker in a prompt sent to the desktop app.
  const std::set<std::string> notVariables = {"TARVO_WEB_PRODUCT_COMPARISON_V1"};
  const std::regex name("\"((?:SELLBOX|TARVO|KESTREL|OPENCLAW|ZEL)_[A-Z0-9_]+)\"");
  const std::regex testFile("(_test\\.cpp|_test_env\\.hpp|test_support\\.hpp|testing_[a-z_]*\\.hpp|_fixture\\.hpp)$");
  std::set<std::string> seen;
  for (const char* top : {"src", "cmd"}) {
    for (const auto& entry : fs::recursive_directory_iterator(projectRoot() / top)) {
      const std::string path = entry.path().string();
      if (!entry.is_regular_file() || std::regex_search(path, testFile)) continue;
      const std::string ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".hpp") continue;
      const std::string text = readFile(entry.path());
      for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
        const std::string found = (*it)[1].str();
        if (notVariables.contains(found) || registered.contains(found)) continue;
        if (seen.insert(found).second) ADD_FAILURE() << found << " (" << path << ") is not in config/environment.cpp";
      }
    }
  }
}

}  // namespace
}  // namespace sellbox::config
