// Test-only fixtures of the plan and checkpoint tests: a durable store on a
// fresh temporary root that counts its renames and can slow them down, and
// the sealed plan the plan tests start from with the bytes it seals as.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/job_manager.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "objectcontract/test_support.hpp"
#include "objectstore/durable_root.hpp"
#include "objectstore/durable_store.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::jobruntime::jobtest {

// Counts completed renames so a test can tell whether a file was written;
// `delayMs` slows each rename down to widen races.
class CountingStore {
  strutil::ScopedTempDir tempDir_;

 public:
  explicit CountingStore(std::string_view prefix) : tempDir_(prefix), root(tempDir_.str()), objects(open()) {}
  ~CountingStore() {
    if (objects) (void)objects->Close();
  }
  CountingStore(const CountingStore&) = delete;
  CountingStore& operator=(const CountingStore&) = delete;

  // Another handle on the same root, as a second process would open it.
  [[nodiscard]] std::shared_ptr<objectstore::DurableObjectStore> open() {
    auto made = objectstore::newDurableObjectStore(
        root, {},
        [this](std::string_view phase, std::string_view) {
          if (phase == objectstore::kPhaseBeforeRename && delayMs.load() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
          }
          if (phase == objectstore::kPhaseAfterRename) renames.fetch_add(1);
          return errors::Error{};
        },
        objectstore::openDurableObjectRoot, true);
    if (!made) throw std::runtime_error(made.error().Text());
    return *made;
  }

  [[nodiscard]] std::string readFile(const std::string& path) const { return strutil::ReadTestFile(path); }
  void writeFile(const std::string& path, std::string_view bytes) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::atomic<int> renames{0};
  std::atomic<int> delayMs{0};
  const std::string root;
  std::shared_ptr<objectstore::DurableObjectStore> objects;
};

inline constexpr std::string_view kPlanConv = "conversation/qk/a1/20240424_20240430";
inline constexpr std::string_view kPlanConvStart = "2024-04-24T09:30:00+08:00";
inline constexpr std::string_view kPlanConvEnd = "2024-05-01T00:00:00+08:00";
inline constexpr std::string_view kPlanMsg = "message/qk/a1/20240501";
inline constexpr std::string_view kPlanMsgStart = "2024-05-01T00:00:00+08:00";
inline constexpr std::string_view kPlanMsgEnd = "2024-05-02T00:00:00+08:00";

inline AnalysisPlanItem PlanItem(std::string_view key, std::string_view start, std::string_view end,
                                 std::string_view dependency = {}) {
  AnalysisPlanItem item{objectcontract::testsupport::MustParseLogicalKey(key),
                        {std::string(start), std::string(end)},
                        std::nullopt};
  if (!dependency.empty()) {
    item.ExpectedConversationIDsFromLogicalKey = objectcontract::testsupport::MustParseLogicalKey(dependency);
  }
  return item;
}

// Message (depending on the conversation) given before the conversation, so
// sealing has to sort the items.
inline AnalysisPlan BasePlan(std::string id = "req-1") {
  return AnalysisPlan{1,
                      std::move(id),
                      {PlanItem(kPlanMsg, kPlanMsgStart, kPlanMsgEnd, kPlanConv),
                       PlanItem(kPlanConv, kPlanConvStart, kPlanConvEnd)}};
}

// The canonical bytes BasePlan() seals as.
inline constexpr std::string_view kBasePlanBytes = R"({
  "schemaVersion": 1,
  "analysisRequestId": "req-1",
  "items": [
    {
      "logicalKey": "conversation/qk/a1/20240424_20240430",
      "window": {
        "start": "2024-04-24T09:30:00+08:00",
        "endExclusive": "2024-05-01T00:00:00+08:00"
      }
    },
    {
      "logicalKey": "message/qk/a1/20240501",
      "window": {
        "start": "2024-05-01T00:00:00+08:00",
        "endExclusive": "2024-05-02T00:00:00+08:00"
      },
      "expectedConversationIdsFromLogicalKey": "conversation/qk/a1/20240424_20240430"
    }
  ]
}
)";

// A job context of `stage` in request `requestID` that passes the planning
// checks on `root`: `normalizedRequest` with its digest, the default runtime
// mode and policy.
inline JobContext RunnableJob(std::string_view requestID, std::string_view stage, std::string normalizedRequest,
                              std::string root, RuntimeInstant createdAt) {
  JobContext job;
  job.SchemaVersion = std::string(kJobContextSchemaVersion);
  job.AnalysisRequestID = std::string(requestID);
  job.DownloadJobID = std::string(requestID) + "__" + std::string(stage);
  job.StageID = std::string(stage);
  job.NormalizedRequest = std::move(normalizedRequest);
  job.RequestDigest = ChecksumBytes(job.NormalizedRequest);
  job.RuntimeMode = std::string(RuntimeModeNewDefault);
  job.StorageRoot = std::move(root);
  job.PolicyProfile = "default";
  job.CreatedAt = createdAt;
  return job;
}

// The error's text, "<ok>" for a value: outcomes compared as text in tables.
template <class T>
std::string ErrText(const std::expected<T, errors::Error>& result) {
  return result ? std::string("<ok>") : result.error().Text();
}

// `text` with its first `from` replaced by `to`; a fixture edit that misses
// is a broken test, not a case.
inline std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("fixture text not found: " + std::string(from));
  return text.replace(at, from.size(), to);
}

}  // namespace sellbox::jobruntime::jobtest
