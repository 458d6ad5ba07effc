/*
 * Turns loosely shaped tool answers and strategy files into the values the reception commands work
 * with. On the answer side, artifact references are expanded first, the strategy list is then
 * searched for in the result, and the lookup, visibility and diff helpers compare its records. On
 * the save side, flags, front matter and defaults are merged into one checked request, with the
 * tool's arguments kept apart from the summary that is printed. Ids and stamps are compared as
 * text, since answers may hold them as numbers or strings.
 */
#include "app/chatanalysis/reception/reception_payload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include "app/chatanalysis/reception/reception_snapshot.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "artifact/store.hpp"
#include "cli/tool_run.hpp"
#include "pathutils/input.hpp"
#include "storedata/chat_values.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using jsonstrict::Value;

// The order of the arguments is the order of precedence. The winner comes back trimmed, and a
// value of spaces alone counts as not given, so it falls through to the next.
std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!strutil::Blank(v)) return strutil::Trim(v);
  }
  return {};
}

}  // namespace

Value receptionToolArgs(std::string_view sceneType, std::string_view strategyId) {
  Value v = Value::object();
  v["sceneType"] = std::string(sceneType);
  // The key is left out when there is no id, so that the tool does not receive an empty one.
  if (!strategyId.empty()) v["strategyId"] = std::string(strategyId);
  return v;
}

std::expected<void, errors::Error> validateChatAnalysisSceneType(std::string_view sceneType) {
  // A scene is valid exactly when receptionSceneDir knows a directory for it, which keeps the two
  // from drifting apart. Trimming applies to this check only; the caller's text stays as it was.
  if (receptionSceneDir(strutil::Trim(sceneType)).empty()) {
    return std::unexpected(errors::NewValidation("sceneType must be AUTO_RECEPTION or CHAT_RECEPTION",
                                                 {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  return {};
}

// Looks for an id at this level before going into data, preview and object, so the outermost one
// wins. For example, {"data":{"artifactId":"a1"}} gives "a1". Anything that is not an object gives
// an empty string.
std::string chatFindArtifactID(const Value& value) {
  if (!value.is_object()) return {};
  for (const char* key : {"artifact_id", "artifactId"}) {
    const std::string id = strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(value, key)));
    if (!id.empty()) return id;
  }
  for (const char* key : {"data", "preview", "object"}) {
    if (const Value* inner = jsonstrict::Member(value, key)) {
      if (std::string id = chatFindArtifactID(*inner); !id.empty()) return id;
    }
  }
  return {};
}

std::expected<std::pair<Value, std::vector<std::string>>, errors::Error> expandArtifactPayload(Value value) {
  std::vector<std::string> ids;
  // An artifact may itself hold a reference to another, so the payload is followed for up to three
  // reads. An id already seen ends the loop early, which stops artifacts that refer to each other.
  // The ids are returned in the order read.
  for (int step = 0; step < 3; ++step) {
    const std::string id = chatFindArtifactID(value);
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) break;
    ids.push_back(id);
    auto read = artifact::DefaultStore(cli::CommandContext()).Read(id);
    if (!read) {
      // One failed read fails the whole expansion, so a caller never gets a half-expanded payload.
      return std::unexpected(errors::NewValidation("artifact_unavailable: " + read.error().Text(),
                                                   {errors::WithReason("artifact_unavailable"),
                                                    errors::WithCause(read.error())}));
    }
    value = std::move(read->first);
  }
  return std::make_pair(std::move(value), std::move(ids));
}

// Searches depth first and returns the first list that looks like strategies. An empty result can
// mean an empty list or no list at all, and the caller cannot tell which from here.
std::vector<Value> findStrategyList(const Value& value, bool includePreviews) {
  if (value.is_array()) {
    std::vector<Value> objects;
    for (const Value& item : value) {
      if (item.is_object()) objects.push_back(item);
    }
    // One object with a strategyId or a topic marks the whole array as the list, and then all its
    // objects are returned, including those with neither key. Items that are not objects have
    // already been dropped.
    const bool records = std::any_of(objects.begin(), objects.end(),
                                     [](const Value& o) { return o.contains("strategyId") || o.contains("topic"); });
    if (records) return objects;
    for (const Value& o : objects) {
      if (auto found = findStrategyList(o, includePreviews); !found.empty()) return found;
    }
    return {};
  }
  if (!value.is_object()) return {};
  // These wrapper names are tried first and in this order, so a list under data wins over one
  // under an unfamiliar key. The loop below takes the remaining keys and skips those already
  // searched.
  static constexpr std::string_view kFirst[] = {"data", "strategies", "items", "list", "result", "object"};
  for (std::string_view key : kFirst) {
    if (const Value* inner = jsonstrict::Member(value, key)) {
      if (auto found = findStrategyList(*inner, includePreviews); !found.empty()) return found;
    }
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (std::find(std::begin(kFirst), std::end(kFirst), key) != std::end(kFirst)) continue;
    // Previews and samples may be searched only when the caller allows it. The flag is passed
    // down, so it holds at every depth.
    if (!includePreviews && (key == "preview" || key == "sample")) continue;
    if (auto found = findStrategyList(it.value(), includePreviews); !found.empty()) return found;
  }
  return {};
}

// The result points into the given list and is valid only as long as that list is unchanged.
// nullptr stands for no match and also for more than one.
const Value* findReceptionStrategy(const std::vector<Value>& list, std::string_view strategyId) {
  const std::string id = strutil::Trim(strategyId);
  const Value* found = nullptr;
  for (const Value& r : list) {
    if (storedata::chatAnalysisIDString(jsonstrict::Member(r, "strategyId")) != id) continue;
    // A second record with the same id makes the choice ambiguous, so neither is returned.
    if (found != nullptr) return nullptr;
    found = &r;
  }
  return found;
}

bool receptionSaveVisible(const std::vector<Value>& list, std::string_view strategyId,
                                      std::string_view topic, std::string_view content) {
  const std::string id = strutil::Trim(strategyId);
  const std::string wantTopic = strutil::Trim(topic);
  const std::string wantContent = strutil::Trim(content);
  int matches = 0;
  for (const Value& r : list) {
    // With an id, the record is found by it alone; without one, as after a create, the topic has
    // to identify it.
    const bool named = !id.empty() ? storedata::chatAnalysisIDString(jsonstrict::Member(r, "strategyId")) == id
                                   : strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(r, "topic"))) == wantTopic;
    if (named && strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(r, "content"))) == wantContent) ++matches;
  }
  // Exactly one match counts as proof. Two records with the same topic and content give false,
  // because it would be unclear which of them the save made.
  return matches == 1;
}

ReceptionSnapshotDiff receptionSnapshotDiff(const std::vector<Value>& local,
                                                                    const std::vector<Value>& online) {
  // Reduces a list to a map from id to stamp. If an id occurs twice, the later record's stamp
  // stays.
  auto stamps = [](const std::vector<Value>& list) {
    std::map<std::string, std::string> out;
    for (const Value& r : list) {
      out[storedata::chatAnalysisIDString(jsonstrict::Member(r, "strategyId"))] =
          storedata::chatAnalysisIDString(jsonstrict::Member(r, "gmtModified"));
    }
    return out;
  };
  const auto l = stamps(local);
  const auto o = stamps(online);
  ReceptionSnapshotDiff diff;
  // For example, local {1:a, 2:b} against online {2:c, 3:d} gives 3 as added, 2 as modified and 1
  // as removed. The ids come out sorted as text, as both maps are ordered.
  for (const auto& [id, stamp] : o) {
    auto it = l.find(id);
    if (it == l.end()) {
      diff.addedStrategyIds.push_back(id);
    } else if (it->second != stamp) {
      diff.modifiedStrategyIds.push_back(id);
    }
  }
  for (const auto& [id, stamp] : l) {
    if (!o.contains(id)) diff.removedStrategyIds.push_back(id);
  }
  return diff;
}

// Each wrapper or array entered uses up one unit of depth, so a call with 4 looks at five levels
// at most. A key at the current level wins over one further in. The pointer returned refers into
// value.
const Value* findResultField(const Value& value, std::string_view key, int depth) {
  if (depth < 0) return nullptr;
  if (value.is_object()) {
    if (const Value* hit = jsonstrict::Member(value, key)) return hit;
    for (const char* inner : {"data", "result", "response", "body"}) {
      if (const Value* v = jsonstrict::Member(value, inner)) {
        if (const Value* hit = findResultField(*v, key, depth - 1)) return hit;
      }
    }
    return nullptr;
  }
  if (value.is_array()) {
    for (const Value& item : value) {
      if (const Value* hit = findResultField(item, key, depth - 1)) return hit;
    }
  }
  return nullptr;
}

Value receptionResultSummary(const Value& answer, const Value& request) {
  Value s = Value::object();
  s["hasResult"] = !answer.is_null();
  // The request's ids go in first as a fallback. The loop below overwrites them when the answer
  // names its own, so the answer has the last word.
  for (const char* key : {"sceneType", "strategyId"}) {
    const std::string text = storedata::chatAnalysisIDString(jsonstrict::Member(request, key));
    if (!text.empty()) s[key] = text;
  }
  for (const char* key : {"success", "businessSuccess", "requestId", "traceId", "strategyId", "sceneType", "errorCode"}) {
    const Value* v = findResultField(answer, key, 4);
    if (v == nullptr || v->is_null()) continue;
    // Booleans keep their type, so that success can be tested directly; other values are written
    // as text and left out when that text is empty.
    if (v->is_boolean()) {
      s[key] = v->get<bool>();
    } else if (std::string text = storedata::chatAnalysisIDString(*v); !text.empty()) {
      s[key] = text;
    }
  }
  return s;
}

std::expected<ReceptionSaveRequest, errors::Error> buildReceptionSavePayload(
    std::string_view file, std::string_view sceneType, std::string_view strategyId,
    std::string_view expectedGmtModified, std::string_view topic, std::string_view description) {
  if (strutil::Blank(file)) {
    return std::unexpected(
        errors::NewValidation("content file is required", {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  auto text = textencoding::ReadInputFileUTF8(strutil::Trim(file), pathutils::kTextInput.maxBytes);
  if (!text) return std::unexpected(validate::UnreadableInputFileError(strutil::Trim(file), text.error()));
  const ChatFrontmatter fm = chatSplitFrontmatter(*text);
  // Returns a view into fm, which must outlive each use; firstNonBlank copies the text it picks. A
  // missing key reads as blank and so falls through to the next source.
  auto field = [&](const char* key) -> std::string_view {
    auto it = fm.fields.find(key);
    return it == fm.fields.end() ? std::string_view() : std::string_view(it->second);
  };
  ReceptionSaveRequest req;
  req.topic = firstNonBlank({topic, field("name"), field("topic")});
  const std::string desc = firstNonBlank({description, field("description")});
  req.strategyId = firstNonBlank({strategyId, field("strategyId"), field("strategy_id")});
  const std::string expected = firstNonBlank({expectedGmtModified, field("gmtModified"), field("gmt_modified")});
  // Ends with a default, so the scene is never empty at the check below. For the other fields too,
  // flags come before front matter.
  req.sceneType = firstNonBlank({sceneType, field("sceneType"), field("scene_type"), "AUTO_RECEPTION"});
  req.content = fm.body;
  if (auto ok = validateChatAnalysisSceneType(req.sceneType); !ok) return std::unexpected(ok.error());
  // The presence of an id alone decides between update and create. A gmtModified given without one
  // is ignored.
  const bool update = !req.strategyId.empty();
  if (update) req.expectedGmtModified = expected;

  // All problems are gathered before returning, so one run tells the user everything to fix. A bad
  // scene is the exception, having been returned on its own above.
  std::vector<std::string> problems;
  if (req.topic.empty()) problems.emplace_back("missing topic: pass --topic or frontmatter name/topic");
  if (desc.empty()) problems.emplace_back("missing description: pass --description or frontmatter description");
  if (req.content.empty()) problems.emplace_back("empty content after removing frontmatter");
  if (update && expected.empty()) {
    problems.emplace_back(
        "missing gmtModified for update: preserve downloaded frontmatter gmtModified or pass --expected-gmt-modified");
  }
  if (!problems.empty()) {
    // Checked before any confirmation is asked: the hint names the file to fix.
    return std::unexpected(errors::NewValidation(
        strutil::Join(problems, "; "),
        {errors::WithReason(reasons::kInvalidInput),
         errors::WithHint(fmt::format("Fix {} as the message says (its front matter, its body, or the flags that "
                                      "stand in for them), then run it again.",
                                      strutil::POSIXShellWord(strutil::Trim(file))))}));
  }

  // Holds what the tool is sent. The expected stamp is not among the arguments; it stays in the
  // request for the caller and in the printed payload.
  req.args = Value::object();
  req.args["topic"] = req.topic;
  req.args["description"] = desc;
  req.args["sceneType"] = req.sceneType;
  req.args["content"] = req.content;
  if (update) req.args["strategyId"] = req.strategyId;

  Value payload = Value::object();
  payload["mode"] = update ? "update" : "create";
  payload["sceneType"] = req.sceneType;
  // Create prints the id and the stamp as null and does not drop the keys, so the payload has the
  // same shape in both modes.
  payload["strategyId"] = update ? Value(req.strategyId) : Value();
  payload["expectedGmtModified"] = update ? Value(req.expectedGmtModified) : Value();
  payload["topic"] = req.topic;
  payload["description"] = desc;
  payload["contentChars"] = static_cast<std::int64_t>(req.content.size());
  // Counts line breaks plus one, so "a\nb" gives 2. Empty content was refused above and cannot be
  // reported here as one line.
  payload["contentLines"] = static_cast<std::int64_t>(std::count(req.content.begin(), req.content.end(), '\n') + 1);
  req.printed = Value::object();
  req.printed["payload"] = std::move(payload);
  return req;
}

}  // namespace sellbox::app::chatanalysis
