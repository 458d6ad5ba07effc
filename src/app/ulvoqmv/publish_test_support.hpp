// For tests: host interfaces over real files (the program's own claim and
// receipt writers) and a scripted remote caller that counts its calls.
#pragma once

#include <nlohmann/json.hpp>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "app/ulvoqmv/publishflow.hpp"
#include "errors/error.hpp"
#include "errors/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "output/files.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::ulvoqmv::publish_testing {

using Json = nlohmann::ordered_json;

class DiskFiles final : public FileReader, public AtomicJSONWriter {
 public:
  std::expected<std::string, errors::Error> ReadFile(std::string_view path, std::int64_t limit) const override {
    auto bytes = pathutils::ReadFile(std::string(path));
    if (!bytes) return bytes;
    if (static_cast<std::int64_t>(bytes->size()) > limit) return std::unexpected(errors::New("too large"));
    return bytes;
  }
  std::expected<void, errors::Error> WriteJSON(std::string_view path, const Json& value) const override {
    if (auto w = output::WriteJSONFileNoFollow(path, value); !w) return std::unexpected(w.error());
    return {};
  }
};

class DiskReceipts final : public ReceiptWriter {
 public:
  mutable std::set<std::string> failWritesTo;  // paths whose writes fail
  mutable int writes = 0;
  std::expected<void, errors::Error> AcquireClaim(std::string_view path) const override {
    return output::AcquireSecureJSONClaimNoFollow(path);
  }
  std::expected<void, errors::Error> ReleaseClaim(std::string_view path) const override {
    return output::ReleaseSecureJSONClaimNoFollow(path);
  }
  std::expected<void, errors::Error> WriteJSON(std::string_view path, const Json& value) const override {
    ++writes;
    if (failWritesTo.contains(std::string(path))) return std::unexpected(errors::New("disk full"));
    if (auto w = output::WriteSecureJSONFileNoFollow(path, value); !w) return std::unexpected(w.error());
    return {};
  }
};

class AllowPaths final : public PathValidator {
 public:
  std::expected<void, errors::Error> ValidateBusiness(std::string_view) const override { return {}; }
  std::expected<void, errors::Error> ValidateReceipt(std::string_view) const override { return {}; }
};

// Answers each call with the next scripted reply (the last one repeats).
class ScriptedCaller final : public Caller, public CapabilityChecker {
 public:
  std::deque<std::expected<ir::JSONValue, errors::Error>> replies;
  std::vector<CallRequest> calls;
  std::expected<ir::JSONValue, errors::Error> Call(const ctx::Context&, const CallRequest& request) override {
    calls.push_back(request);
    if (replies.empty()) return std::unexpected(errors::New("no reply scripted"));
    auto reply = replies.front();
    if (replies.size() > 1) replies.pop_front();
    return reply;
  }
  std::expected<void, errors::Error> RequireRPC(std::string_view) const override { return {}; }
};

class NoFiles final : public FileLister {
 public:
  std::expected<std::vector<std::string>, errors::Error> ListFiles(std::string_view, int) const override {
    return std::vector<std::string>{};
  }
};

// Keeps every rendered value.
class CaptureRenderer final : public Renderer {
 public:
  mutable std::vector<Json> rendered;
  std::expected<void, errors::Error> Render(Command&, const Json& value) const override {
    rendered.push_back(value);
    return {};
  }
};

struct FlowFixture {
  strutil::ScopedTempDir dir{"ulvoqmv"};
  std::shared_ptr<DiskFiles> files = std::make_shared<DiskFiles>();
  std::shared_ptr<DiskReceipts> receipts = std::make_shared<DiskReceipts>();
  std::shared_ptr<ScriptedCaller> caller = std::make_shared<ScriptedCaller>();
  std::shared_ptr<CaptureRenderer> renderer = std::make_shared<CaptureRenderer>();
  Dependencies deps;

  FlowFixture() {
    deps.Caller = caller;
    deps.Capability = caller;
    deps.Reader = files;
    deps.Writer = files;
    deps.ReceiptWriter = receipts;
    deps.PathValidator = std::make_shared<AllowPaths>();
    deps.Lister = std::make_shared<NoFiles>();
    deps.Renderer = renderer;
    deps.Identity = {"qmv", "kestrel", "scope0123456789a", "rev-1", "ulvo-qmv-product-agent"};
  }
  void script(std::vector<std::expected<ir::JSONValue, errors::Error>> replies) {
    caller->replies.assign(replies.begin(), replies.end());
  }
  [[nodiscard]] std::string path(std::string_view rel) const { return (dir.path() / rel).string(); }
  void write(std::string_view rel, std::string_view text) const { strutil::WriteTestFile(dir.path() / rel, text); }
  [[nodiscard]] std::string read(std::string_view rel) const { return strutil::ReadTestFile(dir.path() / rel); }
  [[nodiscard]] Json readJSON(std::string_view rel) const { return Json::parse(read(rel)); }
  [[nodiscard]] bool exists(std::string_view rel) const { return std::filesystem::exists(dir.path() / rel); }
};

inline std::string errMessage(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s == nullptr ? err.Text() : s->Message;
}

}  // namespace sellbox::app::ulvoqmv::publish_testing
