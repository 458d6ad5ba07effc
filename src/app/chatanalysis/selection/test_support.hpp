// Test support for the selection commands: runs render-compact in a command
// tree of its own, with full envelopes and no telemetry, and the download
// request the Ready test datasets are sealed for.
#pragma once

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "app/chatanalysis/selection/render_compact_cmd.hpp"
#include "app/frame/args_annotations.hpp"
#include "chatdownload/request.hpp"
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

// Two ULVO accounts, 1-2 May 2024 in Shanghai, conversations and messages.
inline chatdownload::Request ReadyRequest() {
  chatdownload::Request r;
  r.AnalysisRequestID = "req-1";
  r.Scope = {"ulvo", {"1001", "1002"}};
  r.TimeRange = {"2024-05-01", "2024-05-02", "Asia/Shanghai"};
  r.Include = {true, true};
  r.PolicyProfile = "messageShardInteractive";
  return r;
}

}  // namespace sellbox::app::chatanalysis::selectiontest
