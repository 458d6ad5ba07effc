// The task list that the product-publishing poll tools return: counts,
// failure summaries and product summaries with an edit link.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ir/json_value.hpp"

namespace sellbox::agentfriendly {

// Where edit links of published drafts point.
inline constexpr std::string_view kProductPublishSite = "https://post.veltrix.com";

struct TaskCounts {
  std::int64_t Total = 0;
  std::int64_t Succeeded = 0;
  std::int64_t Failed = 0;
  std::int64_t Running = 0;
  std::optional<std::int64_t> Completed;
};

// {"total", "succeeded", "failed", "running"[, "completed"]}.
[[nodiscard]] nlohmann::ordered_json TaskCountsJSON(const TaskCounts& counts);

struct TaskListSummary {
  TaskCounts Counts;
  std::vector<ir::JSONValue> Failures;  // one object per failed task, in order
  std::vector<ir::JSONValue> Products;  // one object per finished task naming a product
};

// The object holding "taskList": data.data, else data (when it has a task
// list), else the payload (when it has one); nullptr when none.
[[nodiscard]] const nlohmann::ordered_json* AsyncTaskObject(const nlohmann::ordered_json& payload);
// nullopt when the payload holds no task list.
[[nodiscard]] std::optional<TaskListSummary> SummarizeAsyncTask(const nlohmann::ordered_json& payload);

// The first non-blank `key` in an object, searched depth first through
// members, list elements and texts that hold JSON; absent when none.
[[nodiscard]] ir::JSONValue FindKeyRecursive(const nlohmann::ordered_json& value, std::string_view key);
// The failure message inside a task's output; "" when none.
[[nodiscard]] std::string FirstFailureMessageFromOutput(const nlohmann::ordered_json& value);

}  // namespace sellbox::agentfriendly
