/*
 * Finds the task list in a poll reply and condenses it into counts, product summaries and failure
 * summaries. SummarizeAsyncTask drives the work: AsyncTaskObject locates the object to read,
 * taskStateOf sorts each entry into one of three states, and that state decides which summary is
 * built. The two recursive searches dig product ids and failure messages out of task outputs,
 * which may be nested or hold JSON as text.
 */
#include "agentfriendly/task_list.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "agentfriendly/values.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::agentfriendly {

namespace {

// Task outputs often hold their JSON as text.
std::optional<Json> parseText(std::string_view text) {
  // Text that is not JSON is an ordinary case here: it gives nullopt, and the recursive searches
  // stop at it.
  auto decoded = jsonstrict::Decode(strutil::TrimSpace(text));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The product a finished task made: named in its output (an object or a
// JSON text) under any of the names the task services use, else on the
// task entry itself.
ir::JSONValue taskProductID(const Json& entry) {
  static constexpr std::string_view kKeys[] = {"productId", "product_id", "itemId"};
  if (const Json* output = jsonstrict::Member(entry, "output")) {
    // The whole output is searched for one name before the next is tried, so a deeply nested
    // productId beats an itemId at the top.
    for (std::string_view key : kKeys) {
      if (ir::JSONValue id = FindKeyRecursive(*output, key)) return id;
    }
  }
  for (std::string_view key : kKeys) {
    if (const Json* id = NonEmptyValue(entry, {key})) return *id;
  }
  return {};
}

// Running is also the state for whatever cannot be read as an outcome, such as a missing status.
enum class TaskState { Running, Succeeded, Failed };

// A task's status as a number (2 done, below 0 failed) or as a word.
TaskState taskStateOf(const Json& entry) {
  const Json* v = jsonstrict::Member(entry, "status");
  if (v == nullptr) return TaskState::Running;
  // Numbers are handled before words: 2 is done, -1 is failed, and 0, 1 or 3 still count as
  // running.
  if (auto n = NumericAny(*v)) return *n == 2 ? TaskState::Succeeded : *n < 0 ? TaskState::Failed : TaskState::Running;
  if (!v->is_string()) return TaskState::Running;
  // Case and outer blanks do not matter, so " Done " matches "done".
  const std::string word = strutil::Lower(strutil::TrimSpace(v->get_ref<const std::string&>()));
  for (std::string_view done : {"success", "succeeded", "succeed", "successful", "finished", "done", "completed"}) {
    if (word == done) return TaskState::Succeeded;
  }
  for (std::string_view failed : {"failed", "fail", "failure", "error", "cancelled", "canceled", "timeout"}) {
    if (word == failed) return TaskState::Failed;
  }
  // An unknown word counts as running, so the hints ask for another poll instead of reporting an
  // outcome nobody stated.
  return TaskState::Running;
}

// Without a product id there is no summary. The task still counts as succeeded, so Products can be
// shorter than the Succeeded count.
std::optional<Json> productSummary(const Json& entry) {
  ir::JSONValue id = taskProductID(entry);
  if (!id) return std::nullopt;
  Json summary = Json::object();
  summary["product_id"] = *id;
  if (const Json* v = NonEmptyValue(entry, {"sourceUrl", "source_url"})) summary["source_url"] = *v;
  if (const Json* v = NonEmptyValue(entry, {"materialIndex", "material_index"})) summary["material_index"] = *v;
  // The link needs the id as text, while product_id above keeps the JSON value as it came.
  summary["edit_url"] =
      std::string(kProductPublishSite) + "/product/publish.htm?pubAction=draft&itemId=" + AnyString(*id);
  return summary;
}

// Renames the fields that are present and leaves out the others. An entry with none of them still
// gives an empty object, so Failures has as many items as the Failed count.
Json failureSummary(const Json& entry) {
  static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
      {"subTaskId", "sub_task_id"}, {"sourceUrl", "source_url"}, {"materialIndex", "material_index"},
      {"errorCode", "code"},        {"errorMsg", "message"},
  };
  Json summary = Json::object();
  for (const auto& [source, target] : kFields) {
    if (const Json* v = NonEmptyValue(entry, {source})) summary[std::string(target)] = *v;
  }
  // The entry's own errorMsg wins; the output is searched only when there is none.
  if (!summary.contains("message")) {
    if (const Json* output = jsonstrict::Member(entry, "output")) {
      std::string message = FirstFailureMessageFromOutput(*output);
      if (!message.empty()) summary["message"] = std::move(message);
    }
  }
  return summary;
}

}  // namespace

Json TaskCountsJSON(const TaskCounts& counts) {
  Json out = {
      {"total", counts.Total}, {"succeeded", counts.Succeeded}, {"failed", counts.Failed}, {"running", counts.Running}};
  if (counts.Completed) out["completed"] = *counts.Completed;
  return out;
}

const Json* AsyncTaskObject(const Json& payload) {
  // data.data is taken as soon as it is an object, with or without a taskList, and
  // SummarizeAsyncTask then checks for the list itself. The returned pointer leads into the
  // payload, which must outlive it.
  if (const Json* data = jsonstrict::Member(payload, "data"); data != nullptr && data->is_object()) {
    if (const Json* inner = jsonstrict::Member(*data, "data"); inner != nullptr && inner->is_object()) return inner;
    if (data->contains("taskList")) return data;
  }
  if (payload.is_object() && payload.contains("taskList")) return &payload;
  // A task service that puts its list one level further, under result or
  // model (of the payload or of its data).
  for (const Json* holder : {&payload, jsonstrict::Member(payload, "data")}) {
    // The second holder is nullptr when the payload has no data. The payload comes first, so its
    // own result or model beats one under data.
    if (holder == nullptr || !holder->is_object()) continue;
    for (std::string_view key : {"result", "model"}) {
      if (const Json* inner = jsonstrict::Member(*holder, key); inner != nullptr && inner->is_object() &&
                                                                  inner->contains("taskList")) {
        return inner;
      }
    }
  }
  return nullptr;
}

std::optional<TaskListSummary> SummarizeAsyncTask(const Json& payload) {
  const Json* object = AsyncTaskObject(payload);
  if (object == nullptr) return std::nullopt;
  const Json* list = jsonstrict::Member(*object, "taskList");
  if (list == nullptr || !list->is_array()) return std::nullopt;

  TaskListSummary summary;
  summary.Counts.Total = static_cast<std::int64_t>(list->size());
  // The service's own total replaces the list size. With 10 reported and 3 entries listed, Total
  // is 10 while the three state counts add up to 3.
  if (const Json* v = jsonstrict::Member(*object, "actualTotalTaskCount")) {
    if (auto n = NumericAny(*v)) summary.Counts.Total = static_cast<std::int64_t>(std::trunc(*n));
  }
  if (const Json* v = jsonstrict::Member(*object, "completedTaskCount")) {
    if (auto n = NumericAny(*v)) summary.Counts.Completed = static_cast<std::int64_t>(std::trunc(*n));
  }
  for (const Json& entry : *list) {
    // Entries that are not objects get no state, though the list size used as the default total
    // includes them.
    if (!entry.is_object()) continue;
    const TaskState state = taskStateOf(entry);
    if (state == TaskState::Succeeded) {
      ++summary.Counts.Succeeded;
      if (auto product = productSummary(entry)) summary.Products.emplace_back(std::move(*product));
    } else if (state == TaskState::Failed) {
      ++summary.Counts.Failed;
      summary.Failures.emplace_back(failureSummary(entry));
    } else {
      ++summary.Counts.Running;
    }
  }
  return summary;
}

// An object's own member is checked before its children, so within one branch the shallower hit
// wins; among siblings the first in order wins. The result is a value and not a pointer because a
// hit may lie in JSON decoded from a text, which is gone once the call returns.
ir::JSONValue FindKeyRecursive(const Json& value, std::string_view key) {
  if (value.is_object()) {
    if (const Json* hit = NonEmptyValue(value, {key})) return *hit;
    for (const auto& [name, child] : value.items()) {
      if (ir::JSONValue hit = FindKeyRecursive(child, key)) return hit;
    }
    return {};
  }
  if (value.is_array()) {
    for (const Json& child : value) {
      if (ir::JSONValue hit = FindKeyRecursive(child, key)) return hit;
    }
    return {};
  }
  if (value.is_string()) {
    // Decoding a JSON string drops at least its quotes, so texts nested in texts get shorter at
    // each step and the recursion ends.
    if (auto parsed = parseText(value.get_ref<const std::string&>())) return FindKeyRecursive(*parsed, key);
  }
  return {};
}

// Lists and texts are only passed through; a message can come only from an object whose success is
// false.
std::string FirstFailureMessageFromOutput(const Json& value) {
  if (value.is_array()) {
    for (const Json& child : value) {
      std::string message = FirstFailureMessageFromOutput(child);
      if (!message.empty()) return message;
    }
    return "";
  }
  if (value.is_string()) {
    if (auto parsed = parseText(value.get_ref<const std::string&>())) return FirstFailureMessageFromOutput(*parsed);
    return "";
  }
  if (!value.is_object()) return "";
  if (const Json* success = jsonstrict::Member(value, "success")) {
    if (BoolValue(*success) == false) {
      // The search ends at the first failed object, and its fields are tried from message texts to
      // codes, so an errorCode can stand in when no message is given.
      return FirstString(&value, nullptr, {"errorMsg", "message", "errorCode", "code"});
    }
  }
  // A message without a false success beside it is not taken: {"message":"ok"} gives "". The
  // members are still searched, since the failure may lie deeper.
  for (const auto& [name, child] : value.items()) {
    std::string message = FirstFailureMessageFromOutput(child);
    if (!message.empty()) return message;
  }
  return "";
}

}  // namespace sellbox::agentfriendly
