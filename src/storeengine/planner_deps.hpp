// What every collecting run of the store-analytics engine is handed: the
// planner dependencies (clock, random source, the read-only source runtime,
// the waiter's timing) and the collect options.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ctx/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::storeengine {

// Defined in source_request.hpp.
struct LocalStoreAnalyticsSourceRequest;
struct LocalStoreAnalyticsSourcePage;

// The verified read-only source runtime: one source call, the exact bytes
// the tool answered.
class LocalStoreAnalyticsSourceInvoker {
 public:
  virtual ~LocalStoreAnalyticsSourceInvoker() = default;
  [[nodiscard]] virtual std::expected<LocalStoreAnalyticsSourcePage, errors::Error> Invoke(
      const ctx::Context& context, const LocalStoreAnalyticsSourceRequest& request) = 0;
};

// Empty functions and non-positive durations mean "use the default"; the
// waiter fills them in.
struct LocalStoreAnalyticsWaiterDeps {
  std::function<std::chrono::system_clock::time_point()> Now;
  std::function<std::expected<void, errors::Error>(const ctx::Context&, std::chrono::nanoseconds)> Sleep;
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> Jitter;
  std::chrono::nanoseconds InitialBackoff{std::chrono::seconds{1}};
  std::chrono::nanoseconds MaxBackoff{std::chrono::seconds{30}};
};

// Fills the span with random bytes.
using LocalStoreAnalyticsRandomSource = std::function<std::expected<void, errors::Error>(std::span<std::byte>)>;

// Passed by value; copied into every command and prepare shard, read only.
struct LocalStoreAnalyticsPlannerDeps {
  std::function<std::chrono::system_clock::time_point()> Now;  // system clock
  LocalStoreAnalyticsRandomSource Random;                        // cryptographic source
  std::shared_ptr<LocalStoreAnalyticsSourceInvoker> SourceInvoker;  // may be null: no source runtime
  LocalStoreAnalyticsWaiterDeps Waiter;
};

// The defaults: system clock, the system's cryptographic random source, no
// source runtime, waiter with system clock and 1s/30s backoff.
[[nodiscard]] LocalStoreAnalyticsPlannerDeps defaultLocalStoreAnalyticsPlannerDeps();

// Reads from the kernel's cryptographic random source.
[[nodiscard]] std::expected<void, errors::Error> localStoreAnalyticsCryptoRandom(std::span<std::byte> out);

struct LocalStoreAnalyticsCollectOptions {
  std::string SyncMode;
  std::vector<std::string> Datasets;
  std::string StartDate;  // YYYY-MM-DD
  std::string EndDate;    // YYYY-MM-DD
  std::string BaseManifest;
  std::string ResumeManifest;
  std::int64_t OverlapDays = 0;
  std::string CompletionPolicy;
  std::chrono::nanoseconds WaitTimeout{0};
  std::string WorkspaceRoot;
  std::string OutputDir;
  std::int64_t MaxParallel = 0;
  bool RequireComplete = false;
};

}  // namespace sellbox::storeengine
