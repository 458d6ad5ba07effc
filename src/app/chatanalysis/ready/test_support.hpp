// Test support for the ready-document and compact-rendering tests: runs render-compact under a bare
// root, the download request the Ready test datasets are sealed for, and a Ready publication into a
// test download store.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/chatanalysis/ready/render_compact_cmd.hpp"
#include "app/chatanalysis/shared/test_support.hpp"
#include "chatdownload/shared/request.hpp"
#include "jobruntime/ready.hpp"
#include "jobruntime/ready_test_support.hpp"
#include "objectstore/storage.hpp"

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

// Publishes req-1's Ready over `artifacts` into the closed download store at
// `root`, leaves it closed, and returns the Ready token ("" after a failed
// test). `partialFirst` publishes the smaller generation, without the second
// message day, that a later full publication upgrades.
inline std::string PublishTestReady(const std::string& root,
                                    const std::vector<jobruntime::DatasetManifestArtifact>& artifacts,
                                    bool partialFirst = false) {
  namespace rt = jobruntime::ready_testing;
  const auto sealed = rt::Seal(rt::Plan());
  const auto manifest = partialFirst
                            ? rt::Build(sealed, rt::Objects({rt::kMsg1}), artifacts, {std::string(rt::kMsg2)})
                            : rt::Build(sealed, rt::Objects(), artifacts);
  auto opened = jobruntime::OpenRuntimeStorage(root, {});
  if (!opened) {
    ADD_FAILURE() << opened.error().Text();
    return {};
  }
  std::string token;
  if (auto publisher = jobruntime::NewReadyPublisher(opened->Objects); !publisher) {
    ADD_FAILURE() << publisher.error().Text();
  } else if (auto published = publisher->Publish(manifest, artifacts); !published) {
    ADD_FAILURE() << published.error().Text();
  } else {
    token = published->ManifestChecksum;
  }
  EXPECT_TRUE(opened->Close());
  return token;
}

}  // namespace sellbox::app::chatanalysis::selectiontest
