// Shared fixtures of the publishflow tests; not part of the library. The
// files, receipts and paths are the bridge's real ones over a temporary
// directory; the remote side is scripted, the renderer (from the publish
// fixtures) keeps what it renders.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "app/frame/command_surface.hpp"
#include "app/frame/root_test_support.hpp"
#include "app/ulvoqmv/bridge.hpp"
#include "app/ulvoqmv/flow.hpp"
#include "app/ulvoqmv/publish_test_support.hpp"
#include "app/ulvoqmv/publishflow.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::ulvoqmv::testing {

using Json = nlohmann::ordered_json;

// Answers each procedure with its scripted function (absent payload when
// none is scripted) and records every request; allows every procedure.
class scriptedCaller : public Caller, public CapabilityChecker {
 public:
  using Reply = std::function<std::expected<ir::JSONValue, errors::Error>(const Json& params)>;

  std::expected<ir::JSONValue, errors::Error> Call(const ctx::Context&, const CallRequest& request) override {
    Json params = request.Params ? *request.Params : Json();
    Reply reply;
    {
      std::lock_guard lock(mu);
      calls.push_back({request.RPC, params});
      if (auto it = replies.find(request.RPC); it != replies.end()) reply = it->second;
    }
    if (!reply) return ir::JSONValue();
    return reply(params);
  }
  std::expected<void, errors::Error> RequireRPC(std::string_view rpc) const override {
    if (denied.contains(std::string(rpc))) return std::unexpected(ulvoQMVStaticCatalogIncompleteError());
    return {};
  }
  void reply(std::string_view rpc, Json payload) {
    replies[std::string(rpc)] = [payload](const Json&) -> std::expected<ir::JSONValue, errors::Error> {
      return ir::JSONValue(payload);
    };
  }
  std::vector<std::pair<std::string, Json>> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::map<std::string, Reply> replies;
  std::vector<std::pair<std::string, Json>> calls;
  std::set<std::string> denied;
};

struct FlowRun {
  errors::Error err;
  Json rendered;  // the last rendered value (null when none)
};

// A root with a persistent --output flag and `publishflow` under it.
struct FlowRig {
  strutil::ScopedTempDir tmp{"ulvoqmv"};
  std::shared_ptr<scriptedCaller> caller = std::make_shared<scriptedCaller>();
  std::shared_ptr<publish_testing::CaptureRenderer> renderer = std::make_shared<publish_testing::CaptureRenderer>();
  Dependencies deps;

  FlowRig() {
    deps.Caller = caller;
    deps.Capability = caller;
    useULVOQMVLocalFiles(deps);
    deps.Renderer = renderer;
    deps.Identity = ReceiptIdentity{"qmv", "kestrel", "0123456789abcdef", "rev-1", "ulvo-qmv-product-agent"};
  }

  [[nodiscard]] std::string path(std::string_view rel) const { return joinFlowPath(tmp.str(), rel); }
  void write(std::string_view rel, std::string_view text) const { strutil::WriteTestFile(path(rel), text); }
  [[nodiscard]] bool exists(std::string_view rel) const { return std::filesystem::exists(path(rel)); }
  [[nodiscard]] Json readJSON(std::string_view rel) const { return Json::parse(strutil::ReadTestFile(path(rel))); }

  FlowRun run(std::vector<std::string> args) {
    cobracmd::Command root;
    root.Use = "sellbox";
    root.PersistentFlags().String("output", "", "", "envelope file");
    root.AddCommand(NewPublishflowCommand(deps));
    args.insert(args.begin(), "publishflow");
    const std::size_t before = renderer->rendered.size();
    FlowRun r{frametest::runCaptured(root, args).error, nullptr};
    if (renderer->rendered.size() > before) r.rendered = renderer->rendered.back();
    return r;
  }
};


}  // namespace sellbox::app::ulvoqmv::testing
