// What the family's command tests share: a command run with its output
// captured, the data of its reply, the reason an error carries, and an
// output directory to read back what a command wrote.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/root_test_support.hpp"
#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "errors/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor::testsupport {

struct CommandRun {
  errors::Error error;
  std::string out;
};

inline CommandRun runCapturing(cobracmd::Command& cmd, const std::vector<std::string>& args) {
  frametest::CapturedRun run = frametest::runCaptured(cmd, args);
  return {std::move(run.error), std::move(run.out)};
}

// The data of the reply's JSON envelope, or the whole reply when it has none.
template <class Json = nlohmann::ordered_json>
Json envelopeData(const CommandRun& run) {
  Json envelope = Json::parse(run.out);
  return envelope.contains("data") ? envelope["data"] : envelope;
}

// An output directory "out" inside a private temporary directory.
struct OutputDirFixture {
  strutil::ScopedTempDir tmp;
  std::string dir;

  explicit OutputDirFixture(std::string_view prefix) : tmp(prefix), dir((tmp.path() / "out").string()) {
    std::filesystem::create_directories(dir);
  }
  std::string file(const std::string& name) const { return (std::filesystem::path(dir) / name).string(); }
  nlohmann::ordered_json json(const std::string& name) const {
    return nlohmann::ordered_json::parse(strutil::ReadTestFile(file(name)));
  }
  // Every path under the directory, relative to it, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
      names.push_back(std::filesystem::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace sellbox::app::competitor::testsupport
