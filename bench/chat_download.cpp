// A whole chat-analysis download (both stages, the Ready dataset and its
// receipt) for accounts over many message days, on a real store, against a
// fake source that sleeps a fixed latency per call. The wall time of the run
// is set against the ideal: the calls of each stage times the latency,
// divided by that stage's concurrency. The floor column is what the stage
// shape itself allows: whole waves of items, each wave one call deep per
// item (a stage of fewer items than its concurrency cannot reach the ideal).
// Columns after the bar split the wall time: store work before the first
// call, the conversation calls, the gap between stages, the message calls,
// and the Ready dataset and receipt after the last call.
// Set TMPDIR to place the store (a tmpfs shows the cost without flushes).
//
//   chat_download_bench [days=30] [accounts=1] [latency_ms=20]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ctx/context.hpp"
#include "jobruntime/worker.hpp"
#include "chatdownload/run.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/rfc3339.hpp"

namespace {

namespace ca = sellbox::chatdownload;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBenchConversationsPerAccount = 20;
constexpr int kBenchConversationsPerSlice = 5;
constexpr int kBenchMessagesPerConversation = 4;

// The span from the first call's start to the last call's end of one stage.
struct BenchSpan {
  std::atomic<long long> calls{0};
  std::atomic<Clock::rep> first{Clock::duration::max().count()};
  std::atomic<Clock::rep> last{0};

  void begin(Clock::time_point at) {
    ++calls;
    Clock::rep want = at.time_since_epoch().count();
    for (Clock::rep cur = first.load(); want < cur && !first.compare_exchange_weak(cur, want);) {
    }
  }
  void end(Clock::time_point at) {
    Clock::rep want = at.time_since_epoch().count();
    for (Clock::rep cur = last.load(); want > cur && !last.compare_exchange_weak(cur, want);) {
    }
  }
  double spanMs() const {
    if (calls.load() == 0) return 0;
    return std::chrono::duration<double, std::milli>(Clock::duration(last.load() - first.load())).count();
  }
  Clock::time_point firstAt() const { return Clock::time_point(Clock::duration(first.load())); }
  Clock::time_point lastAt() const { return Clock::time_point(Clock::duration(last.load())); }
};

// Answers every window with a few records so both stages write real objects.
class BenchSource final : public ca::SourceClient {
 public:
  explicit BenchSource(std::chrono::milliseconds latency) : latency_(latency) {}

  ca::SourceResult ListConversations(const sellbox::ctx::Context*,
                                     const sellbox::jsonstrict::Value& params) const override {
    conversations.begin(Clock::now());
    std::this_thread::sleep_for(latency_);
    // Rows an hour apart below the page cursor: all inside the window.
    const std::int64_t cursor = params["limitTimeStamp"].get<std::int64_t>();
    auto rows = sellbox::jsonstrict::Value::array();
    for (int i = 1; i <= kBenchConversationsPerAccount; ++i) {
      rows.push_back(sellbox::jsonstrict::Value{{"conversationId", fmt::format("conv-{}", i)},
                                                {"conversationModifyTime", cursor - i * 3600000LL}});
    }
    conversations.end(Clock::now());
    return sellbox::jsonstrict::Value{{"conversations", std::move(rows)}, {"hasMore", false}};
  }

  ca::SourceResult ListActiveConversationMessages(const sellbox::ctx::Context*,
                                                  const sellbox::jsonstrict::Value& params) const override {
    messages.begin(Clock::now());
    std::this_thread::sleep_for(latency_);
    const std::int64_t start = params["activeStartTime"].get<std::int64_t>();
    auto list = sellbox::jsonstrict::Value::array();
    for (int c = 1; c <= kBenchConversationsPerSlice; ++c) {
      auto msgs = sellbox::jsonstrict::Value::array();
      for (int m = 0; m < kBenchMessagesPerConversation; ++m) {
        msgs.push_back(sellbox::jsonstrict::Value{{"messageId", fmt::format("m-{}-{}-{}", start, c, m)},
                                                  {"timestamp", start + (c * 10 + m) * 1000LL},
                                                  {"senderZelId", "2002"},
                                                  {"content", "hello"}});
      }
      list.push_back(sellbox::jsonstrict::Value{{"conversationId", fmt::format("conv-{}", c)},
                                                {"messages", std::move(msgs)}});
    }
    messages.end(Clock::now());
    return sellbox::jsonstrict::Value{{"conversations", std::move(list)}};
  }

  mutable BenchSpan conversations;
  mutable BenchSpan messages;

 private:
  std::chrono::milliseconds latency_;
};

std::string benchDate(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace

int main(int argc, char** argv) {
  const int days = argc > 1 ? std::atoi(argv[1]) : 30;
  const int accounts = argc > 2 ? std::atoi(argv[2]) : 1;
  const int latencyMs = argc > 3 ? std::atoi(argv[3]) : 20;
  if (days < 1 || accounts < 1 || latencyMs < 0) {
    std::fprintf(stderr, "usage: chat_download_bench [days>0] [accounts>0] [latency_ms>=0]\n");
    return 2;
  }

  std::error_code ec;
  const fs::path root = fs::temp_directory_path(ec) / fmt::format("chat_download_bench_{}", ::getpid());
  if (ec) {
    std::fprintf(stderr, "no temp dir: %s\n", ec.message().c_str());
    return 1;
  }
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", root.c_str(), ec.message().c_str());
    return 1;
  }
  const fs::path canonicalRoot = fs::canonical(root);

  using namespace std::chrono;
  const sys_days first = sys_days{year{2024} / May / 1};
  const sys_days last = first + std::chrono::days(days - 1);
  ca::Request request;
  request.AnalysisRequestID = "bench-download-1";
  request.Scope.Domain = "ulvo";
  for (int a = 0; a < accounts; ++a) request.Scope.AccountIDs.push_back(std::to_string(1001 + a));
  request.TimeRange = {benchDate(first), benchDate(last), "Asia/Shanghai"};
  request.Include = {true, true};
  request.PolicyProfile = "messageShardInteractive";

  ca::RunOptions options;
  options.StorageRoot = canonicalRoot.string();
  auto cutoff = sellbox::strutil::ParseRFC3339(benchDate(last + std::chrono::days(1)) + "T12:00:00+08:00");
  if (!cutoff) {
    std::fprintf(stderr, "bad cutoff\n");
    return 1;
  }
  options.Now = sellbox::chatdownload::Instant(seconds(cutoff->UnixSeconds));

  auto source = std::make_shared<BenchSource>(milliseconds(latencyMs));
  sellbox::ctx::Context background;
  const auto start = Clock::now();
  auto got = ca::Run(&background, source, request, options);
  const auto finish = Clock::now();
  const double wallMs = duration<double, std::milli>(finish - start).count();
  fs::remove_all(canonicalRoot, ec);
  if (!got) {
    std::fprintf(stderr, "run failed: %s\n", got.error().Text().c_str());
    return 1;
  }
  if (got->Result.Status != "ready") {
    std::fprintf(stderr, "unexpected status %s\n", got->Result.Status.c_str());
    return 1;
  }

  const int convTasks = sellbox::jobruntime::kConversationStageConcurrency;
  const int msgTasks = sellbox::jobruntime::kMessageStageDefaultConcurrency;
  const long long convCalls = source->conversations.calls.load();
  const long long msgCalls = source->messages.calls.load();
  const double ideal = static_cast<double>(convCalls) * latencyMs / convTasks +
                       static_cast<double>(msgCalls) * latencyMs / msgTasks;
  // Every conversation item is one page here; message items may hold several
  // slices, which run beside each other inside the item.
  const long long convItems = accounts;
  const long long msgItems = msgCalls;  // one 24 h slice per message day
  const auto waves = [](long long items, int tasks) { return (items + tasks - 1) / tasks; };
  const double floor = static_cast<double>(waves(convItems, convTasks) + waves(msgItems, msgTasks)) * latencyMs;

  // Where the wall time went: the two source spans and the store work
  // before, between and after them (plan, stage setup, Ready dataset).
  const auto ms = [](Clock::duration d) { return duration<double, std::milli>(d).count(); };
  const auto& conv = source->conversations;
  const auto& msg = source->messages;
  const double beforeMs = conv.calls.load() ? ms(conv.firstAt() - start) : 0;
  const double betweenMs = conv.calls.load() && msg.calls.load() ? ms(msg.firstAt() - conv.lastAt()) : 0;
  const double afterMs = msg.calls.load() ? ms(finish - msg.lastAt()) : 0;
  std::printf("%5s %8s %10s %9s %9s %9s %9s %6s | %8s %8s %8s %8s %8s\n", "days", "accounts", "conv_calls",
              "msg_calls", "ideal_ms", "floor_ms", "wall_ms", "ratio", "pre_ms", "conv_ms", "mid_ms", "msg_ms",
              "post_ms");
  std::printf("%5d %8d %10lld %9lld %9.1f %9.1f %9.1f %6.2f | %8.1f %8.1f %8.1f %8.1f %8.1f\n", days, accounts,
              convCalls, msgCalls, ideal, floor, wallMs, ideal > 0 ? wallMs / ideal : 0.0, beforeMs, conv.spanMs(),
              betweenMs, msg.spanMs(), afterMs);
  return 0;
}
