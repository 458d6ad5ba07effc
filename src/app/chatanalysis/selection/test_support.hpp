// Test support for the selection commands: runs render-compact in a command
// tree of its own, with full envelopes and no telemetry.
#pragma once

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "app/chatanalysis/selection/render_compact_cmd.hpp"
#include "app/frame/args_annotations.hpp"
#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "strutil/scoped_env.hpp"

namespace sellbox::app::chatanalysis::selectiontest {

struct CompactRun {
  errors::Error err;
  nlohmann::json data;  // the envelope's data when the run succeeded
};

inline CompactRun RunRenderCompact(std::vector<std::string> args) {
  strutil::ScopedEnv agentMode("SELLBOX_AGENT_MODE", "off");
  strutil::ScopedEnv telemetry("SELLBOX_TELEMETRY_DISABLED", "1");
  cobracmd::Command root;
  root.Use = "sellbox";
  root.AddCommand(newChatAnalysisRenderCompactCommand());
  std::ostringstream out, err;
  root.SetOut({&out, -1});
  root.SetErr({&err, -1});
  args.insert(args.begin(), "render-compact");
  root.SetArgs(args);
  setRequestedArgs(&root, args);
  CompactRun r{root.ExecuteC().error, nullptr};
  if (!r.err) r.data = nlohmann::json::parse(out.str())["data"];
  return r;
}

}  // namespace sellbox::app::chatanalysis::selectiontest
