/*
 * Builds the actions an output document ends with and turns them into JSON. The builder functions
 * fill a NextAction with strings of its own, so the views a caller passes need not outlive the
 * call. Both readers, the JSON writer and the argument lookup, go through the same argument list
 * and leave it unchanged.
 */
#include "app/businessdata/next_action.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace sellbox::app::businessdata {

nlohmann::ordered_json nextActionJSON(const NextAction& action) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = action.Kind;
  if (!action.Name.empty()) out["name"] = action.Name;
  if (!action.Arguments.empty()) {
    // Pointers into the action sort without copying values. The order must be settled before the
    // inserts below, because ordered_json keeps keys as they were inserted.
    std::vector<const ActionArgument*> sorted;
    sorted.reserve(action.Arguments.size());
    for (const auto& argument : action.Arguments) sorted.push_back(&argument);
    // Argument keys must be unique: for a repeated key the last value would be printed here, while
    // nextActionArgument returns the first.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
    for (const auto* argument : sorted) {
      // The visit assigns the held type itself, so a max_rows of 1000 is written as a number and
      // not as "1000".
      std::visit([&](const auto& value) { arguments[argument->first] = value; }, argument->second);
    }
    out["arguments"] = std::move(arguments);
  }
  if (!action.Argv.empty()) out["argv"] = action.Argv;
  if (action.SerialBarrier) out["serial_barrier"] = true;
  return out;
}

// The returned pointer refers into the action and is good only while that action lives and its
// Arguments are not changed.
const ActionValue* nextActionArgument(const NextAction& action,
                                                              std::string_view key) {
  for (const auto& argument : action.Arguments) {
    if (argument.first == key) return &argument.second;
  }
  return nullptr;
}

NextAction checkCoverageAction(std::string_view requestPath) {
  NextAction action;
  action.Kind = std::string(kActionBuiltinTool);
  action.Name = std::string(kToolCheckCoverage);
  action.Arguments.emplace_back("request_path", std::string(requestPath));
  return action;
}

NextAction importAction(std::string_view bundlePath) {
  NextAction action;
  action.Kind = std::string(kActionBuiltinTool);
  action.Name = std::string(kToolImport);
  action.Arguments.emplace_back("bundle_path", std::string(bundlePath));
  action.SerialBarrier = true;
  return action;
}

NextAction localQueryAction(const LocalQueryCall& call) {
  NextAction action;
  action.Kind = std::string(kActionBuiltinTool);
  action.Name = std::string(kToolQuery);
  action.Arguments.emplace_back("request_path", call.RequestPath);
  action.Arguments.emplace_back("sql", call.SQL);
  action.Arguments.emplace_back("question", call.Question);
  action.Arguments.emplace_back("max_rows", call.MaxRows);
  action.Arguments.emplace_back("mode", std::string(kQueryModeJSON));
  return action;
}

NextAction cliAction(std::vector<std::string> argv) {
  NextAction action;
  action.Kind = std::string(kActionCLI);
  action.Argv = std::move(argv);
  return action;
}

}  // namespace sellbox::app::businessdata
