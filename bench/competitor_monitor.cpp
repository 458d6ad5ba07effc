// One monitor run over ten store targets whose collector answers after a
// fixed latency L, against the floor the run's limit of three targets at a
// time sets: four rounds of one collection, 4 x L, where L is measured by a
// direct call of the same collector in the same run.
//
//   competitor_monitor_bench [latency ms] [rounds] [directory]
//
// Every round starts from an empty monitor root, so each target writes its
// first snapshot and dashboard. Each figure is the median of its rounds.
// Prints one JSON object; the ratio should stay below 1.2.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "competitoranalysis/monitor/monitor.hpp"
#include "competitoranalysis/monitor/monitor_collector.hpp"
#include "competitoranalysis/monitor/monitor_run.hpp"
#include "competitoranalysis/monitor/monitor_test_fixture.hpp"

namespace {

using sellbox::bench::check;
namespace ca = sellbox::competitoranalysis;
namespace fs = std::filesystem;

// Sleeps for the latency and answers a small store snapshot.
class LatencyCollector : public ca::MonitorCollector {
 public:
  explicit LatencyCollector(std::chrono::milliseconds latency) : latency_(latency) {}

  std::expected<ca::MonitorCollectResult, sellbox::errors::Error> CollectMonitorTarget(
      const sellbox::ctx::Context&, const ca::MonitorTarget&, const std::string&, ca::MonitorTime) override {
    std::this_thread::sleep_for(latency_);
    return ca::MonitorCollectResult{std::make_shared<ca::MonitorSnapshot>(nlohmann::json{
        {"data_dates", {{"business", "2026-09-12"}, {"product", "2026-09-12"}}},
        {"metrics", {{"gmv", 1200}, {"buyers", 31}}},
    })};
  }

 private:
  std::chrono::milliseconds latency_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto latency = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 200);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path dir =
      fs::absolute(argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "competitor-monitor-bench");
  const sellbox::ctx::Context context;

  ca::MonitorConfig config = ca::monitortest::Config();
  config.Targets.clear();
  for (int i = 0; i < 10; ++i) config.Targets.push_back(ca::monitortest::StoreTarget("bench" + std::to_string(i)));

  LatencyCollector collector(latency);
  const double direct = sellbox::bench::medianMillis(rounds, [&] {
    check(collector.CollectMonitorTarget(context, config.Targets[0], dir.string(), {}).has_value(),
          "direct call");
  });

  int round = 0;
  const double run = sellbox::bench::medianMillis(rounds, [&] {
    const fs::path root = dir / ("round-" + std::to_string(round++));
    fs::remove_all(root);
    fs::create_directories(root);
    const std::string path = ca::monitortest::WriteConfig(root.string(), config);
    check(!path.empty(), "write configuration");
    auto receipt = ca::RunMonitor(context, path, std::chrono::system_clock::now(), &collector);
    check(receipt.has_value() && receipt->Complete == 10, "monitor run");
  });
  fs::remove_all(dir);

  const double floor = 4 * direct;
  nlohmann::ordered_json out;
  out["targets"] = 10;
  out["in_flight"] = ca::kMonitorMaxParallelTargets;
  out["latency_ms"] = latency.count();
  out["direct_call_ms"] = direct;
  out["floor_4x_ms"] = floor;
  out["run_ms"] = run;
  out["ratio"] = run / floor;
  out["aim"] = 1.2;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
