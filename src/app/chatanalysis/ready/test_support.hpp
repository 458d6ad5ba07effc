// Test support for the ready-document and compact-rendering tests: runs render-compact under a bare
// root, and the download request the Ready test datasets are sealed for.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/chatanalysis/ready/render_compact_cmd.hpp"
#include "app/chatanalysis/shared/test_support.hpp"
#include "chatdownload/shared/request.hpp"

namespace sellbox::app::chatanalysis::selectiontest {

inline chattest::CommandRun RunRenderCompact(std::vector<std::string> args) {
  return chattest::RunCommand(newChatAnalysisRenderCompactCommand(), std::move(args));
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
