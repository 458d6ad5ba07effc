// The live data source of the competitor monitor: three read-only analytics
// tools of the marketplace catalog, called in-process with bounded
// attempts; replies the gateway marks as region-blocked or not live are
// refused, and every accepted request and reply is kept beside the target's
// raw attempt directory before the engine's snapshot builders see it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/fwd.hpp"
#include "competitoranalysis/monitor/monitor_collector.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// How the collector reaches the tools: `prepare` resolves a tool for a
// batch and reshapes each parameter object to its input schema (in place),
// refusing a missing or mutating tool and parameters the schema lacks;
// `send` makes one call and returns the exact reply bytes. Thread-safe.
class MonitorToolSource {
 public:
  virtual ~MonitorToolSource() = default;
  [[nodiscard]] virtual std::expected<void, errors::Error> prepare(const ctx::Context& context,
                                                                   std::string_view tool,
                                                                   std::vector<nlohmann::ordered_json>& params) = 0;
  [[nodiscard]] virtual std::expected<std::string, errors::Error> send(const ctx::Context& context,
                                                                       std::string_view tool,
                                                                       const nlohmann::ordered_json& params) = 0;
};

using MonitorToolSourceLoader =
    std::function<std::expected<std::shared_ptr<MonitorToolSource>, errors::Error>(const ctx::Context&)>;

// One per command invocation. The tool source is loaded once, by the first
// collection; a failed load is not repeated and fails every later target.
class LiveMonitorCollector final : public competitoranalysis::MonitorCollector,
                                         public competitoranalysis::MonitorHistoryCollector {
 public:
  explicit LiveMonitorCollector(MonitorToolSourceLoader loader);

  [[nodiscard]] std::expected<competitoranalysis::MonitorCollectResult, errors::Error> CollectMonitorTarget(
      const ctx::Context& context, const competitoranalysis::MonitorTarget& target, const std::string& dir,
      competitoranalysis::MonitorTime now) override;
  [[nodiscard]] std::expected<competitoranalysis::MonitorHistoryCollectResult, errors::Error> CollectMonitorHistory(
      const ctx::Context& context, const competitoranalysis::MonitorTarget& target, const std::string& dir,
      const std::vector<competitoranalysis::MonitorHistoryDate>& dates) override;

  // The loaded source, or the error of the one load.
  [[nodiscard]] std::expected<std::shared_ptr<MonitorToolSource>, errors::Error> loadCatalog(
      const ctx::Context& context);

 private:
  MonitorToolSourceLoader loader_;
  std::once_flag once_;
  std::shared_ptr<MonitorToolSource> source_;
  errors::Error loadErr_;
};

// The live collector over the catalog of the invocation (cache store,
// global flags and runner of the group).
[[nodiscard]] std::unique_ptr<LiveMonitorCollector> newCompetitorMonitorCollector(
    const WorkflowGroupInputs& inputs);

// The live-data check of one reply: "" when accepted, else the tagged
// failure text that the engine reads the target's reason from.
[[nodiscard]] std::string monitorLiveDataFailure(std::string_view raw);

// One product snapshot at the frozen business date T-2 (one request, no
// file written), for the collect command.
[[nodiscard]] std::expected<nlohmann::json, errors::Error> fetchCompetitorAnalysisExactProductSnapshot(
    const ctx::Context& context, const WorkflowGroupInputs& inputs, const competitoranalysis::MonitorTarget& target);
[[nodiscard]] std::expected<nlohmann::json, errors::Error> fetchCompetitorAnalysisExactProductSnapshotWithCollector(
    const ctx::Context& context, LiveMonitorCollector& collector,
    const competitoranalysis::MonitorTarget& target, competitoranalysis::MonitorTime now);

}  // namespace sellbox::app::competitor
