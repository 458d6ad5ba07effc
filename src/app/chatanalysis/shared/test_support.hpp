// Test support for the chat-analysis tests: a JSON file read as the commands
// read it and one written, one command run under a bare root, with full envelopes and no
// telemetry, keeping what it printed, and the pid of a process that is gone.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/chatanalysis/shared/json_files.hpp"
#include "app/frame/args_annotations.hpp"
#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "procspawn/child.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis::chattest {

// The JSON file a test expects to read (as the commands read it); a failed
// test and null when it does not.
inline jsonstrict::Value MustReadJSON(const std::filesystem::path& path) {
  auto value = readJSONFile(path.string());
  EXPECT_TRUE(value.has_value()) << path;
  return value ? *value : jsonstrict::Value();
}

struct CommandRun {
  errors::Error err;
  nlohmann::json data;  // the envelope's data; null on failure or when nothing was printed
};

struct RunSetup {
  std::optional<std::string> stdinText = std::nullopt;  // unset: the process's stdin
  // Agent output prints the payload members at the top level; data is then
  // the whole document.
  bool agent = false;
};

// Runs `cmd` as `sellbox <name> args...`, <name> being the first word of its
// Use line.
inline CommandRun RunCommand(std::unique_ptr<cobracmd::Command> cmd, std::vector<std::string> args,
                             const RunSetup& setup = {}) {
  strutil::ScopedEnv agentMode("SELLBOX_AGENT_MODE", setup.agent ? "on" : "off");
  strutil::ScopedEnv telemetry("SELLBOX_TELEMETRY_DISABLED", "1");
  cobracmd::Command root;
  root.Use = "sellbox";
  args.insert(args.begin(), cmd->Use.substr(0, cmd->Use.find(' ')));
  root.AddCommand(std::move(cmd));
  std::ostringstream out, err;
  std::istringstream in(setup.stdinText.value_or(""));
  root.SetOut({&out, -1});
  root.SetErr({&err, -1});
  if (setup.stdinText) root.SetIn(&in);
  root.SetArgs(args);
  setRequestedArgs(&root, args);
  CommandRun r{root.ExecuteC().error, nullptr};
  if (!r.err && !out.str().empty()) {
    nlohmann::json doc = nlohmann::json::parse(out.str());
    r.data = setup.agent ? std::move(doc) : std::move(doc["data"]);
  }
  return r;
}

// The whole file parsed as plain JSON (throws when it is not), for files a
// test reads back without the commands' own checks.
inline jsonstrict::Value ReadTestJSON(const std::filesystem::path& path) {
  return jsonstrict::Value::parse(strutil::ReadTestFile(path));
}

// Each line of a JSON-lines file (a worker log), parsed as plain JSON.
inline std::vector<jsonstrict::Value> ReadTestJSONLines(const std::filesystem::path& path) {
  std::istringstream in(strutil::ReadTestFile(path));
  std::vector<jsonstrict::Value> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(jsonstrict::Value::parse(line));
  return lines;
}

// Writes `doc` as the whole file (compact), making its parent directories.
inline std::string WriteTestJSON(const std::string& path, const jsonstrict::Value& doc) {
  strutil::WriteTestFile(path, doc.dump());
  return path;
}

// A pid that surely names no running process: a child that already exited
// and was reaped (started through procspawn, like every child).
inline pid_t ReapedChildPid() {
  auto child = procspawn::Child::Start({.program = "true", .args = {}, .env = {}, .stderr_path = {}});
  if (!child) {
    ADD_FAILURE() << child.error().Text();
    return 0x7ffffff0;  // above any pid_max, so still no process
  }
  const pid_t pid = (*child)->Pid();
  EXPECT_TRUE((*child)->WaitFor(std::chrono::seconds(10)).has_value());
  return pid;
}

}  // namespace sellbox::app::chatanalysis::chattest
