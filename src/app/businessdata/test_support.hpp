// The business-data group run in-process by its tests: the arguments in,
// the error and the success envelope's data out.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/businessdata/group_cmd.hpp"
#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "jsonstrict/lenient.hpp"

namespace sellbox::app::businessdata::bdtest {

struct GroupRun {
  errors::Error error;
  nlohmann::ordered_json data;  // the envelope's data on success
  std::string out;
};

// The default planner; `now` as given (empty: the clock).
inline businessDataGroupDeps DepsAt(std::function<std::chrono::system_clock::time_point()> now = {}) {
  businessDataGroupDeps deps;
  deps.planner = storeengine::defaultLocalStoreAnalyticsPlannerDeps();
  deps.now = std::move(now);
  return deps;
}

inline GroupRun RunGroup(const businessDataGroupDeps& deps, const std::vector<std::string>& args) {
  auto group = newBusinessDataWorkflowCommandWithDeps(deps);
  std::ostringstream out, err;
  group->SetOut({&out, -1});
  group->SetErr({&err, -1});
  group->SetArgs(args);
  GroupRun ran{group->ExecuteC().error, {}, out.str()};
  if (!ran.error) {
    const auto doc = jsonstrict::DecodeOrDiscarded<nlohmann::ordered_json>(ran.out);
    if (doc.is_object() && doc.contains("data")) ran.data = doc["data"];
  }
  return ran;
}

}  // namespace sellbox::app::businessdata::bdtest
