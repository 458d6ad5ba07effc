// What the family's command tests share: a command run with its output
// captured, and the reason an error carries.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cobracmd/command.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor::testsupport {

struct CommandRun {
  errors::Error error;
  std::string out;
};

inline CommandRun runCapturing(cobracmd::Command& cmd, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  cmd.SetOut({&out, -1});
  cmd.SetErr({&err, -1});
  cmd.SetArgs(args);
  auto result = cmd.ExecuteC();
  return {result.error, out.str()};
}

inline std::string reasonOf(const errors::Error& err) {
  const errors::Structured* s = err ? err.Find() : nullptr;
  return s ? s->Reason : "";
}

}  // namespace sellbox::app::competitor::testsupport
