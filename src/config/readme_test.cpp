// The reference's tables of environment variables and exit codes
// (docs/reference.md) are the registries' own: a variable or a reason added
// in code without the reference (or the other way round) fails here, and the
// message carries the table to paste.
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
#include <string_view>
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
  const std::string reference = readFile(projectRoot() / "docs" / "reference.md");
  ASSERT_FALSE(reference.empty());
  const std::string environment = environmentTable();
  EXPECT_NE(reference.find(environment), std::string::npos)
      << "docs/reference.md needs this environment table:\n" << environment;
  const std::string exits = exitCodeTable();
  EXPECT_NE(reference.find(exits), std::string::npos) << "docs/reference.md needs this exit code table:\n" << exits;
}

std::set<std::string> words(std::string_view text) {
  std::set<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// The packages docs/building.md names are the ones scripts/install-deps.sh
// installs: its paragraph names each in backticks, and nothing else there.
TEST(Readme, PackagesAreTheInstallScripts) {
  const std::string script = readFile(projectRoot() / "scripts" / "install-deps.sh");
  const std::size_t open = script.find("packages=(");
  ASSERT_NE(open, std::string::npos);
  const std::size_t close = script.find(')', open);
  ASSERT_NE(close, std::string::npos);
  const std::set<std::string> installed = words(script.substr(open + 10, close - open - 10));

  const std::string building = readFile(projectRoot() / "docs" / "building.md");
  const std::string lead = "`scripts/install-deps.sh` installs these Debian packages";
  const std::size_t start = building.find(lead);
  ASSERT_NE(start, std::string::npos) << "docs/building.md needs a paragraph starting: " << lead;
  const std::size_t end = building.find("\n\n", start);
  const std::string paragraph = building.substr(start + lead.size(), end - start - lead.size());
  std::set<std::string> named;
  for (std::size_t at = paragraph.find('`'); at != std::string::npos; at = paragraph.find('`', at)) {
    const std::size_t stop = paragraph.find('`', at + 1);
    ASSERT_NE(stop, std::string::npos);
    for (const std::string& w : words(paragraph.substr(at + 1, stop - at - 1))) named.insert(w);
    at = stop + 1;
  }
  for (const std::string& p : installed) EXPECT_TRUE(named.contains(p)) << p << " is installed but not in docs/building.md";
  for (const std::string& p : named) EXPECT_TRUE(installed.contains(p)) << p << " is in docs/building.md but not installed";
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
  // Any other variable the sources look up by name, and the system's that
  // change what the program does when spelled anywhere (a list of names
  // looked up in turn).
  const std::regex lookedUp("getenv\\(\\s*\"([A-Za-z_][A-Za-z0-9_]*)\"");
  const std::regex system("\"(LANG|LC_ALL|LC_CTYPE|PATH|HOME|TMPDIR|XDG_CACHE_HOME)\"");
  const std::regex testFile("(_test\\.cpp|_test_env\\.hpp|test_support\\.hpp|testing_[a-z_]*\\.hpp|_fixture\\.hpp)$");
  std::set<std::string> seen;
  for (const char* top : {"src", "cmd"}) {
    for (const auto& entry : fs::recursive_directory_iterator(projectRoot() / top)) {
      const std::string path = entry.path().string();
      if (!entry.is_regular_file() || std::regex_search(path, testFile)) continue;
      const std::string ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".hpp") continue;
      const std::string text = readFile(entry.path());
      for (const std::regex* pattern : {&name, &lookedUp, &system}) {
        for (std::sregex_iterator it(text.begin(), text.end(), *pattern), end; it != end; ++it) {
          const std::string found = (*it)[1].str();
          if (notVariables.contains(found) || registered.contains(found)) continue;
          if (seen.insert(found).second) ADD_FAILURE() << found << " (" << path << ") is not in config/environment.cpp";
        }
      }
    }
  }
}

}  // namespace
}  // namespace sellbox::config
