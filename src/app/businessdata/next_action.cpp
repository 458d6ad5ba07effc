#include "app/businessdata/next_action.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace sellbox::app::businessdata {

nlohmann::ordered_json businessDataNextActionJSON(const BusinessDataNextAction& action) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = action.Kind;
  if (!action.Name.empty()) out["name"] = action.Name;
  if (!action.Arguments.empty()) {
    std::vector<const BusinessDataActionArgument*> sorted;
    sorted.reserve(action.Arguments.size());
    for (const auto& argument : action.Arguments) sorted.push_back(&argument);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
    for (const auto* argument : sorted) {
      std::visit([&](const auto& value) { arguments[argument->first] = value; }, argument->second);
    }
    out["arguments"] = std::move(arguments);
  }
  if (!action.Argv.empty()) out["argv"] = action.Argv;
  if (action.SerialBarrier) out["serial_barrier"] = true;
  return out;
}

const BusinessDataActionValue* businessDataNextActionArgument(const BusinessDataNextAction& action,
                                                              std::string_view key) {
  for (const auto& argument : action.Arguments) {
    if (argument.first == key) return &argument.second;
  }
  return nullptr;
}

BusinessDataNextAction businessDataCheckCoverageAction(std::string_view requestPath) {
  BusinessDataNextAction action;
  action.Kind = std::string(kBusinessDataActionBuiltinTool);
  action.Name = std::string(kBusinessDataToolCheckCoverage);
  action.Arguments.emplace_back("request_path", std::string(requestPath));
  return action;
}

BusinessDataNextAction businessDataImportAction(std::string_view bundlePath) {
  BusinessDataNextAction action;
  action.Kind = std::string(kBusinessDataActionBuiltinTool);
  action.Name = std::string(kBusinessDataToolImport);
  action.Arguments.emplace_back("bundle_path", std::string(bundlePath));
  action.SerialBarrier = true;
  return action;
}

BusinessDataNextAction businessDataLocalQueryAction(const BusinessDataLocalQueryCall& call) {
  BusinessDataNextAction action;
  action.Kind = std::string(kBusinessDataActionBuiltinTool);
  action.Name = std::string(kBusinessDataToolQuery);
  action.Arguments.emplace_back("request_path", call.RequestPath);
  action.Arguments.emplace_back("sql", call.SQL);
  action.Arguments.emplace_back("question", call.Question);
  action.Arguments.emplace_back("max_rows", call.MaxRows);
  action.Arguments.emplace_back("mode", std::string(kBusinessDataQueryModeJSON));
  return action;
}

BusinessDataNextAction businessDataCLIAction(std::vector<std::string> argv) {
  BusinessDataNextAction action;
  action.Kind = std::string(kBusinessDataActionCLI);
  action.Argv = std::move(argv);
  return action;
}

}  // namespace sellbox::app::businessdata
