/*
 * Turns a successful reply into a JSON object of advice: a key or task id to pass on, the workflow
 * state and the next actions. SuccessHints tries the inference tools first and returns at once
 * when their model map yields a list. Otherwise a task id and then a task list status are written
 * into the same object, the later one replacing keys they share. Workflow metadata declared on the
 * tool fills in only when no earlier step has set a workflow state.
 */
#include "agentfriendly/hints.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agentfriendly/task_list.hpp"
#include "agentfriendly/values.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::agentfriendly {

namespace {

constexpr const char* kPublishResource = "ulvo_product_publish";

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// Gives nullptr for a parent that is no object, a missing key and a member that is no object, so
// callers need one check. The pointer leads into the given object and is valid only as long as
// that object is.
const Json* objectMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// Takes a list as it is or a text that holds one: the text "[1, 2]" becomes a list of two numbers,
// while a text holding an object gives nullopt.
std::optional<Json> parseJSONList(const Json& value) {
  if (value.is_array()) return value;
  if (!value.is_string()) return std::nullopt;
  auto decoded = jsonstrict::Decode(strutil::TrimSpace(value.get_ref<const std::string&>()));
  if (!decoded || !decoded->is_array()) return std::nullopt;
  return std::move(*decoded);
}

struct ModelEntry {
  std::string key;
  Json list;
};

// The model under data is looked up only when the payload has no model object of its own; an empty
// model at the top ends the search.
std::optional<ModelEntry> extractModelMap(const Json& payload, std::string_view prefix) {
  const Json* model = objectMember(payload, "model");
  if (model == nullptr) {
    if (const Json* data = objectMember(payload, "data")) model = objectMember(*data, "model");
  }
  if (model == nullptr || model->empty()) return std::nullopt;
  const std::string upperPrefix = strutil::Upper(prefix);
  std::vector<std::string> keys;
  for (const auto& [key, value] : model->items()) {
    // Case is ignored for the match, but the key keeps its own spelling because it is handed on as
    // an argument for the next command.
    if (strutil::StartsWith(strutil::Upper(key), upperPrefix)) keys.push_back(key);
  }
  if (keys.empty()) return std::nullopt;
  // Sorting makes the choice independent of the order of keys in the reply. Capitals sort before
  // small letters, so CATEGORY_KEY_B, category_key_1 and CATEGORY_KEY_A yield CATEGORY_KEY_A.
  std::sort(keys.begin(), keys.end());
  // Only the first key is tried. If its value is no list the result is nullopt, even when a later
  // key holds one.
  auto list = parseJSONList(model->at(keys.front()));
  if (!list) return std::nullopt;
  return ModelEntry{keys.front(), std::move(*list)};
}

// The outermost id wins: first the payload, then data, then data.data. Returning a pointer to the
// JSON value lets callers keep its type, so a numeric id stays a number.
const Json* extractTaskID(const Json& payload) {
  if (const Json* id = NonEmptyValue(payload, {"taskId", "task_id"})) return id;
  const Json* data = objectMember(payload, "data");
  if (data == nullptr) return nullptr;
  if (const Json* id = NonEmptyValue(*data, {"taskId", "task_id"})) return id;
  if (const Json* inner = objectMember(*data, "data")) return NonEmptyValue(*inner, {"taskId", "task_id"});
  return nullptr;
}

Json asyncTaskHints(const Json& payload) {
  Json hints = Json::object();
  hints["result_type"] = "async_task_status";
  auto summary = SummarizeAsyncTask(payload);
  if (!summary) {
    // A reply of another shape still answers the selectors the poll step
    // prints: no task was read from it, and the payload says the rest.
    hints["summary"] = TaskCountsJSON(TaskCounts{});
    hints["products"] = Json::array();
    hints["workflow_state"] = {{"resource", kPublishResource}, {"phase", "poll_generation"},
                               {"requires", {"task_id"}}, {"status", "unknown"}};
    hints["next_actions"] = {"The reply holds no task list: read the payload itself, then poll list-task-list again."};
    return hints;
  }
  hints["summary"] = TaskCountsJSON(summary->Counts);
  // A brace list with one text becomes a JSON array, so requires is the list ["task_id"] and not a
  // plain string.
  Json state = {{"resource", kPublishResource}, {"phase", "poll_generation"}, {"requires", {"task_id"}}};
  if (const Json* id = extractTaskID(payload)) hints["task_id"] = *id;
  // SummarizeAsyncTask puts a value into each item it adds, which is why the items are
  // dereferenced without a check.
  const auto toList = [](const std::vector<ir::JSONValue>& items) {
    Json list = Json::array();
    for (const ir::JSONValue& item : items) list.push_back(*item);
    return list;
  };
  // Present while tasks still run, so its selector always reads a list.
  hints["products"] = toList(summary->Products);
  if (!summary->Failures.empty()) hints["failures"] = toList(summary->Failures);
  // Running is tested before failed, so statuses -1 and 1 give "running": the advice is to keep
  // polling, while the failure seen so far is already listed under failures.
  if (summary->Counts.Running > 0) {
    state["status"] = "running";
    hints["next_actions"] = {"Poll list-task-list again after a short delay."};
  } else if (summary->Counts.Failed > 0) {
    state["status"] = "failed";
    hints["next_actions"] = {"Inspect meta.agent_friendly.failures and decide whether to retry failed items."};
  } else {
    state["status"] = "succeeded";
    hints["next_actions"] = {"Open draft edit URLs or continue the publish review flow."};
  }
  hints["workflow_state"] = std::move(state);
  return hints;
}

// Blank texts and empty lists are left out, so a tool without metadata gives an empty object,
// which SuccessHints takes as nothing to add.
Json workflowMetadataHints(const ir::Tool& tool) {
  const ir::WorkflowMetadata& wf = tool.Workflow;
  Json out = Json::object();
  const auto text = [&](const char* key, const std::string& value) {
    std::string_view trimmed = strutil::TrimSpace(value);
    if (!trimmed.empty()) out[key] = std::string(trimmed);
  };
  const auto list = [&](const char* key, const std::vector<std::string>& values) {
    if (!values.empty()) out[key] = values;
  };
  text("resource", wf.Resource);
  text("phase", wf.Phase);
  list("requires", wf.Requires);
  list("produces", wf.Produces);
  text("retry_strategy", wf.RetryStrategy);
  list("next_actions", wf.NextActions);
  return out;
}

}  // namespace

ir::JSONValue SuccessHints(const Json& payload, const ir::Product&, const ir::Tool& tool) {
  if (!payload.is_object() || payload.empty()) return {};
  Json hints = Json::object();
  const std::string key = ToolNameKey(tool);

  // The name is matched by substring, so a prefixed name such as ulvo-product-infer-category takes
  // this branch too. Without a usable model map, control falls through to the steps below.
  if (contains(key, "infer-category")) {
    if (auto entry = extractModelMap(payload, "CATEGORY_KEY")) {
      hints["normalized"] = true;
      hints["result_type"] = "category_inference";
      hints["category_key"] = entry->key;
      // The size must be read before the next line moves the list away, or the count would be 0.
      hints["item_count"] = entry->list.size();
      hints["materials"] = std::move(entry->list);
      hints["workflow_state"] = {{"resource", kPublishResource},
                                 {"phase", "infer_category"},
                                 {"status", "ready_for_next_step"},
                                 {"produces", {"category_key"}}};
      hints["next_actions"] = {"Use meta.agent_friendly.category_key as --material for infer-prop."};
      return hints;
    }
  }
  if (contains(key, "infer-prop")) {
    if (auto entry = extractModelMap(payload, "PROPERTY_KEY")) {
      hints["normalized"] = true;
      hints["result_type"] = "property_inference";
      hints["property_key"] = entry->key;
      // As above, count first and move afterwards.
      hints["item_count"] = entry->list.size();
      hints["products"] = std::move(entry->list);
      hints["workflow_state"] = {{"resource", kPublishResource},
                                 {"phase", "infer_property"},
                                 {"status", "ready_for_next_step"},
                                 {"requires", {"category_key"}},
                                 {"produces", {"property_key"}}};
      hints["next_actions"] = {
          "Use meta.agent_friendly.property_key as --productInfoForMaterial for ulvo-product-generate-by-material."};
      return hints;
    }
  }

  // This step does not look at the tool's name: a task id in the reply is enough to report a
  // started task.
  if (const Json* id = extractTaskID(payload)) {
    hints["normalized"] = true;
    hints["result_type"] = "async_task";
    hints["task_id"] = *id;
    hints["workflow_state"] = {{"resource", kPublishResource},
                               {"phase", "start_generation"},
                               {"status", "running"},
                               {"produces", {"task_id"}}};
    hints["next_actions"] = {
        "Poll the task with list-task-list --taskId <task_id> until it reaches a terminal status."};
  }
  if (contains(key, "list-task-list") || contains(key, "query-task-list")) {
    Json status = asyncTaskHints(payload);
    if (!status.empty()) {
      hints["normalized"] = true;
      // Overwrites what the task id step wrote: result_type async_task becomes async_task_status,
      // and the phase start_generation becomes poll_generation. Keys the status lacks, such as a
      // task_id found earlier, stay.
      for (auto& [k, v] : status.items()) hints[k] = v;
    }
  }
  // asyncTaskHints sets a workflow_state on both of its paths, so the poll tools never reach the
  // declared metadata.
  if (!hints.contains("workflow_state")) {
    Json state = workflowMetadataHints(tool);
    if (!state.empty()) {
      hints["normalized"] = true;
      hints["workflow_state"] = std::move(state);
    }
  }
  return hints;
}

}  // namespace sellbox::agentfriendly
