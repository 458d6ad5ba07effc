/*
 * Reads the output contract version from the environment and builds the JSON blocks for
 * compatibility receipts and submitted executions. A receipt goes through two stages: decoding is
 * lenient about absent or mistyped members, and CompatibilityPayload then checks the values before
 * anything is printed. Executions are likewise rebuilt from their IDs when printed, so derived
 * fields cannot drift from them. The environment is read anew on each call and nothing is cached
 * here.
 */
#include "agentcontract/contract.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "errors/display.hpp"
#include "strutil/strutil.hpp"
#include "jsonstrict/lenient.hpp"

namespace sellbox::agentcontract {
namespace {

using json = nlohmann::ordered_json;
using strutil::Trim;

// An unset variable and an empty one look the same to callers; the null check is needed because a
// std::string cannot be built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool safeSegmentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Accepts dot-separated segments of 1 to 128 letters, digits, "-" or "_", at most 512 bytes in
// total. Spaces are refused, which matters because canonicalCommandFor turns dots into spaces: a
// space in a segment would blur where the segment ends.
bool safeCommandPath(std::string_view path) {
  if (path.empty() || path.size() > 512 || path.front() == '.' || path.back() == '.') return false;
  for (const std::string& seg : strutil::Split(path, ".")) {
    if (seg.empty() || seg.size() > 128) return false;
    for (char c : seg) {
      if (!safeSegmentChar(c)) return false;
    }
  }
  return true;
}

// Stricter than a path segment: lowercase letters, digits and "_" only, 1 to 64 bytes.
bool safeStableToken(std::string_view token) {
  if (token.empty() || token.size() > 64) return false;
  for (char c : token) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string canonicalCommandFor(std::string_view executedPath) {
  std::string out = "sellbox ";
  for (char c : executedPath) out += c == '.' ? ' ' : c;
  return out;
}

}  // namespace

bool Version::ErrorsEnabled() const {
  // The errors part has its own switch, but that switch can only turn it off under version 2; it
  // cannot turn it on under another version.
  return value == 2 && !errors::explicitlyFalse(env("SELLBOX_AGENT_OUTPUT_V2_ERRORS"));
}

bool Version::ExecutionEnabled() const {
  return value == 2 && !errors::explicitlyFalse(env("SELLBOX_AGENT_OUTPUT_V2_EXECUTION"));
}

Version FromEnv() {
  // Unset or blank means V2, and " V2 " matches after trimming and case folding. Any other text, a
  // misspelling included, selects V1.
  std::string v = Trim(env("SELLBOX_AGENT_OUTPUT_CONTRACT"));
  if (v.empty() || strutil::EqualFold(v, "v2")) return V2;
  return V1;
}

void ApplyMarker(json* payload, Version version) {
  if (!payload || version.value != 2) return;
  if (!payload->is_object()) return;
  auto it = payload->find("meta");
  // A `meta` that is not an object is replaced and its value lost; an existing object keeps its
  // other keys.
  if (it == payload->end() || !it->is_object()) (*payload)["meta"] = json::object();
  (*payload)["meta"]["agent_output_contract"] = "v2";
}

// Checks run in a fixed order and the first failure is returned, so no partial block ever leaves
// here. The block holds the trimmed values that were checked, not the raw ones.
std::expected<json, errors::Error> CompatibilityPayload(const CompatibilityReceipt& r) {
  if (!r.Applied) return std::unexpected(errors::New("compatibility receipt was not applied"));
  std::string requested = Trim(r.RequestedPath);
  std::string executed = Trim(r.ExecutedPath);
  if (!safeCommandPath(requested) || !safeCommandPath(executed)) {
    return std::unexpected(errors::New("compatibility receipt contains an invalid command path"));
  }
  std::string canonical = canonicalCommandFor(executed);
  // The command is derived again from the executed path and must agree: "task.wait" requires
  // "sellbox task wait". The path check has to come first, since the derivation itself validates
  // nothing.
  if (Trim(r.CanonicalCommand) != canonical) {
    return std::unexpected(errors::New("compatibility receipt canonical command does not match executed path"));
  }
  // An applied receipt has to name at least one transformation and at most 16; their order and any
  // repeats are kept.
  if (r.Transformations.empty() || r.Transformations.size() > 16) {
    return std::unexpected(errors::New("compatibility receipt has an invalid transformation count"));
  }
  std::vector<std::string> tokens;
  for (const auto& t : r.Transformations) {
    std::string token = Trim(t);
    if (!safeStableToken(token)) {
      return std::unexpected(errors::New("compatibility receipt contains an invalid transformation"));
    }
    tokens.push_back(token);
  }
  std::string source = Trim(r.CatalogSource);
  if (source != "live" && source != "seed" && source != "seed_exact" && source != "last_good") {
    return std::unexpected(errors::New("compatibility receipt contains an invalid catalog source"));
  }
  json block = json::object();
  block["applied"] = true;
  block["requested_path"] = requested;
  block["executed_path"] = executed;
  block["canonical_command"] = canonical;
  block["transformations"] = tokens;
  block["catalog_source"] = source;
  return block;
}

// Returns nullopt for blank text, undecodable text or a value that is not an object. A missing or
// mistyped text member becomes an empty string, and it is left to CompatibilityPayload to refuse
// it.
std::optional<CompatibilityReceipt> DecodeCompatibilityReceipt(std::string_view text) {
  std::string t = Trim(text);
  if (t.empty()) return std::nullopt;
  json j = jsonstrict::DecodeOrDiscarded<json>(t);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  CompatibilityReceipt r;
  auto str = [&](const char* key) {
    auto it = j.find(key);
    return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
  };
  if (auto it = j.find("applied"); it != j.end() && it->is_boolean()) r.Applied = it->get<bool>();
  r.RequestedPath = str("requested_path");
  r.ExecutedPath = str("executed_path");
  r.CanonicalCommand = str("canonical_command");
  r.CatalogSource = str("catalog_source");
  if (auto it = j.find("transformations"); it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      // One entry that is not a string rejects the whole receipt, because skipping it would
      // misreport which transformations took place.
      if (!v.is_string()) return std::nullopt;
      r.Transformations.push_back(v.get<std::string>());
    }
  }
  return r;
}

// Both IDs must be non-blank after trimming, while the poll tool may be empty.
std::expected<Execution, errors::Error> NewSubmittedExecution(std::string_view taskID, std::string_view batchID,
                                                              std::string_view pollTool) {
  std::string task = Trim(taskID);
  std::string batch = Trim(batchID);
  if (task.empty() || batch.empty()) {
    return std::unexpected(errors::New("submitted execution requires non-empty task and batch IDs"));
  }
  Execution e;
  e.State = "submitted";
  e.Terminal = false;
  e.TaskID = task;
  e.BatchID = batch;
  e.PollTool = Trim(pollTool);
  // The same command is given twice, as one text and as an argument list, so a change to one must
  // be made to the other. It waits on the batch ID, not the task ID: batch "b7" gives "sellbox
  // task wait b7 --format json".
  e.NextAction = "sellbox task wait " + batch + " --format json";
  e.Resume = ResumeCommand{"sellbox", {"task", "wait", batch, "--format", "json"}};
  return e;
}

std::expected<json, errors::Error> ExecutionPayload(const Execution* execution) {
  if (!execution) return std::unexpected(errors::New("execution is nil"));
  // Rebuilding repeats the ID checks and derives the next action and resume command afresh, so
  // whatever the caller stored in those two fields is ignored. The state is checked afterwards,
  // which means an execution with blank IDs and a wrong state reports the IDs.
  auto rebuilt = NewSubmittedExecution(execution->TaskID, execution->BatchID, execution->PollTool);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  if (execution->State != "submitted" || execution->Terminal) {
    return std::unexpected(errors::New("unsupported execution state"));
  }
  json block = json::object();
  block["state"] = rebuilt->State;
  block["terminal"] = rebuilt->Terminal;
  block["task_id"] = rebuilt->TaskID;
  block["batch_id"] = rebuilt->BatchID;
  block["poll_tool"] = rebuilt->PollTool;
  block["next_action"] = rebuilt->NextAction;
  block["resume"] = {{"command", rebuilt->Resume.Command}, {"args", rebuilt->Resume.Args}};
  return block;
}

}  // namespace sellbox::agentcontract
