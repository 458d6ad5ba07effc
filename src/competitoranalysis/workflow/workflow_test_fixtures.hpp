// For tests: a valid plan as its file holds it, byte for byte as the plan
// writer writes it, and small helpers to start runs from it.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::competitoranalysis::workflowtest {

// A full report on two competitor stores of a category, Veltrix only.
inline constexpr std::string_view kStorePlanJSON = R"({
  "schema_version": "competitor_workflow_plan/v1",
  "run_id": "ca_20260102T030405_0123456789abcdef",
  "mode": "store",
  "output_level": "full_report",
  "category_description": "LED strip lights",
  "report_title": "竞品分析报告",
  "report_stem": "competitor_report",
  "parameters": {
    "count": 2,
    "platform_scope": "veltrix_only",
    "requested_platforms": [
      "veltrix"
    ],
    "excluded_platforms": [
      "wexo"
    ],
    "platform_targets": {
      "veltrix": 2,
      "wexo": 0
    },
    "selection_metric": "gmv",
    "selection_filter_applied": false,
    "include_own_store": true,
    "own_store_url": "https://own.en.veltrix.com/"
  },
  "focus": {
    "topics": null
  },
  "modules": {
    "include": [
      "default"
    ],
    "exclude": null
  },
  "renderers": [
    "md",
    "html",
    "xlsx"
  ],
  "open_analysis_enabled": true,
  "browser_task_version": 2,
  "created_at": "2026-01-02T03:04:05Z"
}
)";

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The entry names of a directory, sorted.
inline std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline WorkflowPlan StorePlan() {
  auto doc = jsonstrict::Decode(kStorePlanJSON);
  auto plan = DecodeWorkflowPlan(*doc);
  return *plan;
}

}  // namespace sellbox::competitoranalysis::workflowtest
