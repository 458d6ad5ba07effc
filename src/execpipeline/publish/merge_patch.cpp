// Merge patches: the operations that edit a product object (set, delete, append, remove, upsert, modify,
// reorder), the check of a patch document against its base products with a dry run of every patch, and the
// step that gates the patch collect flow. List elements are chosen by content (an identity key), never by position.
#include "execpipeline/publish/merge_patch.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <map>
#include <sys/stat.h>

#include "errors/display.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/canonical.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/lenient.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

// Wording for the unknown-action problem only. What is accepted is decided by the table in
// mpRequiredKeys, so a new action has to be added in both places, and given a branch in
// patchApplyOp.
constexpr std::string_view kAllowedActions = "[append delete modify remove reorder set upsert]";

// Required keys per action, tested in this order.
const std::map<std::string, std::vector<std::string>, std::less<>>& mpRequiredKeys() {
  // Built on the first call and shared after that. Each row lists path, which is why patchApplyOp
  // can read it without asking which action it has.
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"set", {"path", "value"}},
      {"delete", {"path"}},
      {"append", {"path", "value"}},
      {"remove", {"path", "match"}},
      {"upsert", {"path", "match", "value"}},
      {"modify", {"path", "match", "operations"}},
      {"reorder", {"path", "by", "order"}},
  };
  return table;
}

// The key whose value identifies the elements of a list, by the list's name.
const std::map<std::string, std::string, std::less<>>& mpIdentityKeys() {
  // A list whose name is not in this table has no identity rule: patchValidateOpSchema then
  // accepts any non-empty match for it.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"attrDTOList", "attrStandardName"}, {"skuAttrDTOList", "attrStandardName"},
      {"valueDTOList", "valueStandardName"}, {"productSkuList", "skuCode"},
      {"imageList", "imgUrl"},             {"ladderPriceList", "minQuantity"},
      {"ladderPeriodList", "minQuantity"},
  };
  return table;
}

std::string mpKindName(const Json& value) { return std::string(jsonstrict::LenientKindName(value)); }

// %v of a value as the variant holds its numbers.
std::string mpValueText(const Json& value, PatchVariant variant) {
  // Only the text of messages differs by variant here; comparing values goes through
  // patchValuesEqual, which does not look at the variant.
  return plainValueText(value, variant == PatchVariant::Command ? NumberForm::Written : NumberForm::Shortest);
}

// A member that is present with the value null gives a non-null pointer, so callers can tell
// "absent" from "null". The pointer refers into `object` and must not be kept across a change to
// it.
const Json* mpMemberOf(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool mpIsNonEmptyObject(const Json* value) { return value != nullptr && value->is_object() && !value->empty(); }

std::string mpJoined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Compares the canonical decimal texts when both numbers have one, which avoids rounding. Only
// when either lacks one are both read as doubles, and a text that does not fit a double then makes
// the pair unequal.
bool mpNumbersEqual(const Json& a, const Json& b) {
  const std::string ta = jsonstrict::NumberText(a);
  const std::string tb = jsonstrict::NumberText(b);
  auto ca = jsonstrict::CanonicalDecimalNumber(ta);
  auto cb = jsonstrict::CanonicalDecimalNumber(tb);
  if (ca && cb) return *ca == *cb;
  double da = 0, db = 0;
  auto ra = std::from_chars(ta.data(), ta.data() + ta.size(), da);
  auto rb = std::from_chars(tb.data(), tb.data() + tb.size(), db);
  return ra.ec == std::errc() && rb.ec == std::errc() && da == db;
}

// A report starts as OK and gets an "error" member only through mpSetStatus. An op without an
// action or path is reported with null in that place, so the four fields are there even for a
// malformed op.
Json mpMakeReport(const Json& op, int index) {
  auto copied = [&](std::string_view key) -> Json {
    const Json* v = mpMemberOf(op, key);
    return v == nullptr ? Json(nullptr) : *v;
  };
  return Json{{"op_index", index}, {"action", copied("action")}, {"path", copied("path")}, {"status", "OK"}};
}

// Gives back the same report it changed, so a caller can set the status and return in one
// statement; the caller's Json return value is then a copy of it.
const Json& mpSetStatus(Json& report, std::string_view status, std::string error) {
  report["status"] = status;
  report["error"] = std::move(error);
  return report;
}

// The list under `key` of `parent`, or nullptr when absent or not a list.
Json* mpListAt(Json& parent, const std::string& key) {
  auto it = parent.find(key);
  if (it == parent.end() || !it->is_array()) return nullptr;
  return &*it;
}

std::string mpMatchHits(const Json& match, std::size_t count, std::string_view path, PatchVariant variant) {
  return fmt::format("match {} hits {} elements in '{}'; require unique", mpValueText(match, variant), count, path);
}

// Reorders `list` by the values under `by` in `order`; gives the order
// entries no element carried.
std::vector<Json> mpRebuildReordered(Json& list, const std::string& by, const Json& order) {
  // Pairs each distinct key value with its element. It is searched linearly because keys count as
  // the same by patchValuesEqual, which a hash or a sorted map would not follow. The pointers
  // refer into `list`, so the list must stay unchanged until the result is complete.
  std::vector<std::pair<Json, const Json*>> index;
  for (const Json& element : list) {
    if (!element.is_object()) continue;
    auto it = element.find(by);
    if (it == element.end()) continue;
    bool replaced = false;
    for (auto& entry : index) {
      if (patchValuesEqual(entry.first, *it)) {
        entry.second = &element;  // the later element is the one remembered
        replaced = true;
        break;
      }
    }
    if (!replaced) index.emplace_back(*it, &element);
  }
  // For elements with keys a, b, c and the order c, x, a, the first loop places c and a and
  // records x as missing. The second loop then adds b, giving c, a, b.
  Json result = Json::array();
  std::vector<Json> placed;
  std::vector<Json> missing;
  for (const Json& wanted : order) {
    const Json* found = nullptr;
    for (const auto& entry : index) {
      if (patchValuesEqual(entry.first, wanted)) found = entry.second;
    }
    if (found == nullptr) {
      missing.push_back(wanted);
      continue;
    }
    result.push_back(*found);
    placed.push_back(wanted);
  }
  // Elements that the order does not name follow the placed ones in their old relative sequence.
  // Entries that are not objects have no key to compare and are kept here too.
  for (const Json& element : list) {
    if (element.is_object()) {
      auto it = element.find(by);
      const Json key = it == element.end() ? Json(nullptr) : *it;
      bool wasPlaced = false;
      for (const Json& p : placed) wasPlaced = wasPlaced || patchValuesEqual(p, key);
      if (wasPlaced) continue;
    }
    result.push_back(element);
  }
  // The list is replaced only now, because `index` holds pointers to its elements up to the end of
  // the first placing loop.
  list = std::move(result);
  return missing;
}

// Runs the sub-operations in order on the element itself, so each sees what the earlier ones did.
// It calls patchApplyOp, which calls back here for a nested modify. Pipeline stops at the first
// failure, while Command runs them all and reports counts.
Json mpRunModify(Json& element, const Json& subOps, PatchVariant variant) {
  Json outcome = {{"status", "OK"}};
  std::vector<std::string> warnings;
  int failed = 0;
  int warned = 0;
  int j = 0;
  for (const Json& sub : subOps) {
    Json report = patchApplyOp(element, sub, j++, variant);
    const std::string status = report["status"].get<std::string>();
    // A report with status OK has no "error" member, so it is looked for before it is read.
    const std::string error = report.contains("error") ? report["error"].get<std::string>() : std::string();
    if (status == "FAIL") {
      if (variant == PatchVariant::Pipeline) {
        // The sub-operations before it keep their changes.
        return Json{{"status", "FAIL"}, {"error", fmt::format("sub-op failed: {}", error)}};
      }
      ++failed;
    } else if (status == "WARN") {
      ++warned;
      warnings.push_back(error);
    }
  }
  if (variant == PatchVariant::Command) {
    // Failures outrank warnings. With three sub-operations of which one fails and one warns, the
    // outcome is FAIL with "1 sub-op(s) failed", and the warning is not mentioned.
    if (failed > 0) return Json{{"status", "FAIL"}, {"error", fmt::format("{} sub-op(s) failed", failed)}};
    if (warned > 0) return Json{{"status", "WARN"}, {"error", fmt::format("{} sub-op(s) warned", warned)}};
    return outcome;
  }
  if (!warnings.empty()) return Json{{"status", "WARN"}, {"error", "sub-op warnings: " + mpJoined(warnings, "; ")}};
  return outcome;
}

// Accepts an optional sign followed by digits only, so "+3" gives 3 while "", "-" and "3a" are
// refused. A number too large for long long is refused as well.
bool mpParseDecimalInt(std::string_view text, long long& out) {
  if (text.empty()) return false;
  std::size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (start == text.size()) return false;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  // std::from_chars understands a leading minus but not a leading plus, so the plus is cut off
  // first.
  std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

// Shape shared by the problems that concern a whole patch entry; they carry the patch key but no
// op_index.
Json mpStructureError(const std::string& key, std::string error) {
  return Json{{"stage", "structure"}, {"patch", key}, {"error", std::move(error)}};
}

}  // namespace

// Deep equality used for match objects and reorder keys. Objects are equal whatever the order of
// their members, which ordered_json's own comparison would not give; arrays must agree position by
// position.
bool patchValuesEqual(const Json& a, const Json& b) {
  // Numbers are handled before the types are compared, since equal numbers may be held in
  // different JSON types, such as an integer and a float. A number never equals a non-number, so 1
  // and "1" differ.
  const bool na = jsonstrict::IsNumber(a);
  const bool nb = jsonstrict::IsNumber(b);
  if (na || nb) return na && nb && mpNumbersEqual(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!patchValuesEqual(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Equal sizes together with every key of `a` being found in `b` mean the two key sets are the
    // same, so `b` needs no second pass.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      const Json* other = mpMemberOf(b, k);
      if (other == nullptr || !patchValuesEqual(v, *other)) return false;
    }
    return true;
  }
  // Arrays, objects and numbers have returned by now, so strings, booleans and null are what is
  // normally left for the plain comparison.
  return a == b;
}

// Splits a dotted path into segments. A successful result holds at least one segment, and
// patchNavigate and patchValidateOpSchema rely on that when they take the last one.
std::expected<std::vector<std::string>, errors::Error> patchParsePath(std::string_view path) {
  if (path.empty()) return std::unexpected(errors::New(fmt::format("path must be non-empty string, got {}", strutil::Quote(path))));
  // Brackets would also fail the character test below. Checking them first lets the message point
  // to the match-based actions instead.
  if (path.find_first_of("[]") != std::string_view::npos) {
    return std::unexpected(errors::New(fmt::format(
        "path '{}' contains '[]' — array indices are forbidden; use match-based actions (remove/upsert/modify) instead",
        path)));
  }
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    // For "a.b" the first turn takes "a" and moves start to 2, and the second finds no dot, takes
    // "b" and ends. For "a." start becomes 2, the length of the text, so the next segment is empty
    // and the path is refused; "a..b" fails the same way.
    std::size_t dot = path.find('.', start);
    std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (seg.empty()) return std::unexpected(errors::New(fmt::format("path '{}' has empty segment", path)));
    for (char c : seg) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) {
        return std::unexpected(errors::New(fmt::format(
            "path '{}' segment '{}' has invalid characters (only alphanumerics and underscore allowed)", path, seg)));
      }
    }
    segments.emplace_back(seg);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return segments;
}

// Gives the problems of one op as texts; an empty result means the op is well formed. patchApplyOp
// depends on this check, because it reads the op's fields afterwards without testing their
// presence or type. Problems are gathered rather than stopping at the first, except for a bad
// action, without which the required fields are unknown.
std::vector<std::string> patchValidateOpSchema(const Json& op, PatchVariant variant) {
  std::vector<std::string> problems;
  const Json* actionValue = mpMemberOf(op, "action");
  std::string action;
  if (actionValue != nullptr && actionValue->is_string()) {
    action = actionValue->get<std::string>();
  } else if (variant == PatchVariant::Pipeline) {
    // In the Command variant a missing or non-string action skips this branch and leaves `action`
    // empty, so it is reported below as an unknown action.
    if (actionValue == nullptr || actionValue->is_null()) return {"op missing required field 'action'"};
    return {fmt::format("'action' must be a string, got {}", mpKindName(*actionValue))};
  }
  auto required = mpRequiredKeys().find(action);
  if (required == mpRequiredKeys().end()) {
    return {fmt::format("unknown action {} (allowed: {})", strutil::Quote(action), kAllowedActions)};
  }
  // Only presence is tested, so a set with "value": null passes and writes null.
  for (const std::string& key : required->second) {
    if (mpMemberOf(op, key) == nullptr) problems.push_back(fmt::format("action '{}' missing required field '{}'", action, key));
  }
  std::vector<std::string> segments;
  std::string pathText;
  // An absent path was already reported by the loop above. When the path is absent or invalid,
  // `segments` stays empty and the identity-key test further down is skipped.
  if (const Json* path = mpMemberOf(op, "path")) {
    if (!path->is_string()) {
      problems.push_back(fmt::format("'path' must be a string, got {}", mpKindName(*path)));
    } else {
      pathText = path->get<std::string>();
      auto parsed = patchParsePath(pathText);
      if (parsed) {
        segments = std::move(*parsed);
      } else {
        problems.push_back(parsed.error().Text());
      }
    }
  }
  if (action == "remove" || action == "upsert" || action == "modify") {
    const Json* match = mpMemberOf(op, "match");
    if (!mpIsNonEmptyObject(match)) {
      problems.push_back(fmt::format("action '{}' requires non-empty 'match' object", action));
    } else if (!segments.empty()) {
      // The last segment names the list. A path ending in productSkuList needs skuCode in its
      // match; further keys beside it are allowed and narrow the match.
      auto id = mpIdentityKeys().find(segments.back());
      if (id != mpIdentityKeys().end() && mpMemberOf(*match, id->second) == nullptr) {
        problems.push_back(
            fmt::format("action '{}' on '{}': match must include primary key '{}'", action, pathText, id->second));
      }
    }
  }
  if (action == "modify") {
    const Json* subOps = mpMemberOf(op, "operations");
    if (subOps == nullptr || !subOps->is_array() || subOps->empty()) {
      problems.push_back("modify requires non-empty 'operations' list");
    } else {
      int j = 0;
      // Sub-operations are checked to their full depth, with one prefix per level, as in
      // "sub_op[0]: sub_op[2]: ...". Since patchApplyOp runs this check first, a malformed
      // sub-operation fails the whole modify before the element is touched.
      for (const Json& sub : *subOps) {
        if (sub.is_object()) {
          for (const std::string& p : patchValidateOpSchema(sub, variant)) problems.push_back(fmt::format("sub_op[{}]: {}", j, p));
        } else {
          problems.push_back(fmt::format("sub_op[{}]: op must be object, got {}", j, mpKindName(sub)));
        }
        ++j;
      }
    }
  }
  if (action == "reorder") {
    const Json* by = mpMemberOf(op, "by");
    if (by == nullptr || !by->is_string() || by->get_ref<const std::string&>().empty()) {
      problems.push_back("reorder requires non-empty 'by' string");
    }
    // An empty order list is accepted; the reorder then leaves the sequence of the list as it was.
    const Json* order = mpMemberOf(op, "order");
    if (order == nullptr || !order->is_array()) problems.push_back("reorder requires 'order' list");
  }
  return problems;
}

// Gives the positions of the matching elements in ascending order, which the remove action relies
// on. An element matches when it agrees on each key of `match`; its other members do not matter.
// An empty match would hit every object, and the schema check refuses that for the actions that
// use it.
std::vector<std::size_t> patchFindMatches(const Json& list, const Json& match) {
  std::vector<std::size_t> hits;
  if (!list.is_array() || !match.is_object()) return hits;
  static const Json null = nullptr;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& element = list[i];
    if (!element.is_object()) continue;
    bool all = true;
    for (const auto& [k, want] : match.items()) {
      // A key the element lacks is compared as null, so a match of {"x": null} hits elements where
      // x is null and also those without x.
      const Json* have = mpMemberOf(element, k);
      if (!patchValuesEqual(have == nullptr ? null : *have, want)) {
        all = false;
        break;
      }
    }
    if (all) hits.push_back(i);
  }
  return hits;
}

// Walks to the object that holds the last segment and returns it with that segment as the key;
// whether the key exists is left to the caller. For a.b.c the result is the object at a.b and "c".
// `segments` must not be empty, and the pointer refers into `document`.
std::expected<std::pair<Json*, std::string>, errors::Error> patchNavigate(Json& document,
                                                                          const std::vector<std::string>& segments,
                                                                          bool create) {
  if (!document.is_object()) {
    return std::unexpected(errors::New(fmt::format("expected object, got {}", mpKindName(document))));
  }
  Json* current = &document;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const std::string& seg = segments[i];
    auto it = current->find(seg);
    if (it == current->end()) {
      if (!create) return std::unexpected(errors::New(fmt::format("at '{}': key not present", seg)));
      // Once one segment has been created, the ones after it are absent as well and are created
      // too. A walk can therefore fail only before its first creation, and a failed walk leaves
      // the document unchanged.
      current = &((*current)[seg] = Json::object());
      continue;
    }
    // An existing value that is not an object, null included, stops the walk even when `create` is
    // set; it is never overwritten to make way.
    if (!it->is_object()) {
      return std::unexpected(errors::New(fmt::format("at '{}': expected object, got {}", seg, mpKindName(*it))));
    }
    current = &*it;
  }
  return std::pair<Json*, std::string>{current, segments.back()};
}

// Applies one op to `document` in place and returns its report. The order matters: the schema
// check comes first because the later reads depend on it, then the walk to the parent, then the
// action. Problems are told through the report's status, with WARN for cases such as deleting
// something already absent.
Json patchApplyOp(Json& document, const Json& op, int index, PatchVariant variant) {
  Json report = mpMakeReport(op, index);
  if (std::vector<std::string> problems = patchValidateOpSchema(op, variant); !problems.empty()) {
    mpSetStatus(report, "FAIL", mpJoined(problems, "; "));
    return report;
  }
  const std::string action = op["action"].get<std::string>();
  const std::string path = op["path"].get<std::string>();
  auto segments = patchParsePath(path);
  if (!segments) return mpSetStatus(report, "FAIL", segments.error().Text());
  // Only the actions that bring a value of their own may create missing parents. The others leave
  // a document without the path as it was.
  const bool create = action == "set" || action == "append" || action == "upsert";
  auto nav = patchNavigate(document, *segments, create);
  if (action == "set") {
    if (!nav) return mpSetStatus(report, "FAIL", nav.error().Text());
    (*nav->first)[nav->second] = op["value"];
    return report;
  }
  if (action == "delete") {
    // A walk that failed, through a missing parent or a value that is not an object, counts as
    // "not present" here, so delete warns instead of failing.
    if (!nav || !nav->first->contains(nav->second)) {
      mpSetStatus(report, "WARN", fmt::format("path '{}' not present", path));
    } else {
      nav->first->erase(nav->second);
    }
    return report;
  }
  // How serious an unreachable parent is depends on the action: remove only warns, since there is
  // nothing to take out, while the rest fail. Append and upsert get here only when a value that is
  // not an object blocks the path, because missing parents were created.
  if (!nav) {
    if (action == "remove" || action == "reorder") {
      mpSetStatus(report, action == "remove" ? "WARN" : "FAIL", fmt::format("array at '{}' not present", path));
    } else if (action == "modify") {
      mpSetStatus(report, "FAIL", fmt::format("path '{}': {}", path, nav.error().Text()));
    } else {
      mpSetStatus(report, "FAIL", nav.error().Text());
    }
    return report;
  }
  Json& parent = *nav->first;
  const std::string& key = nav->second;
  // `present` and `list` together tell three cases apart: key absent, key holding a list, and key
  // holding something else. A null value is the third case, so append and upsert fail on it rather
  // than start a list.
  const bool present = parent.contains(key);
  Json* list = mpListAt(parent, key);
  const std::string notList = fmt::format("'{}' is not a list", path);
  if (action == "append") {
    if (present && list == nullptr) return mpSetStatus(report, "FAIL", notList);
    if (!present) list = &(parent[key] = Json::array());
    list->push_back(op["value"]);
    return report;
  }
  if (action == "upsert") {
    if (present && list == nullptr) return mpSetStatus(report, "FAIL", notList);
    Json scratch = Json::array();
    const Json& current = list == nullptr ? scratch : *list;
    std::vector<std::size_t> hits = patchFindMatches(current, op["match"]);
    // Several hits are refused instead of picking one, since the op would otherwise depend on the
    // position of the elements.
    if (hits.size() > 1) return mpSetStatus(report, "FAIL", mpMatchHits(op["match"], hits.size(), path, variant));
    if (!present) list = &(parent[key] = Json::array());
    // On a hit the whole element is replaced by the value; members that are not in the value are
    // gone. On no hit the value is added as it stands, without copying the match keys into it.
    if (hits.empty()) {
      list->push_back(op["value"]);
    } else {
      (*list)[hits[0]] = op["value"];
    }
    return report;
  }
  // mpListAt gives nullptr for an absent key as well as for a value of another kind, so both end
  // here. From this point remove, modify and reorder can use `list` freely.
  if (list == nullptr) return mpSetStatus(report, "FAIL", notList);
  if (action == "remove") {
    // Unlike upsert and modify, remove takes out all elements that match and does not require a
    // single hit.
    std::vector<std::size_t> hits = patchFindMatches(*list, op["match"]);
    if (hits.empty()) {
      mpSetStatus(report, "WARN",
                fmt::format("no element in '{}' matches {}", path, mpValueText(op["match"], variant)));
      return report;
    }
    Json kept = Json::array();
    std::size_t h = 0;
    // The hits are ascending, so one cursor is enough. With hits 1 and 3 in a list of four,
    // elements 0 and 2 are kept in their order.
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (h < hits.size() && hits[h] == i) {
        ++h;
        continue;
      }
      kept.push_back((*list)[i]);
    }
    *list = std::move(kept);
    return report;
  }
  if (action == "modify") {
    // Modify needs exactly one hit: none and several both fail, and in either case no
    // sub-operation has run.
    std::vector<std::size_t> hits = patchFindMatches(*list, op["match"]);
    if (hits.empty()) {
      mpSetStatus(report, "FAIL", fmt::format("no element in '{}' matches {}", path, mpValueText(op["match"], variant)));
      return report;
    }
    if (hits.size() > 1) return mpSetStatus(report, "FAIL", mpMatchHits(op["match"], hits.size(), path, variant));
    // The matched element is handed over as the document, so the paths of the sub-operations start
    // at that element and not at the product.
    Json outcome = mpRunModify((*list)[hits[0]], op["operations"], variant);
    // "error" is read only for an outcome other than OK, where mpRunModify has filled it in.
    if (outcome["status"] != "OK") mpSetStatus(report, outcome["status"].get<std::string>(), outcome["error"].get<std::string>());
    return report;
  }
  // reorder
  std::vector<Json> missing = mpRebuildReordered(*list, op["by"].get<std::string>(), op["order"]);
  // The list has already been reordered by the keys that were found; the missing ones only turn
  // the report into a warning. Pipeline joins them with commas, Command prints them as one JSON
  // array.
  if (!missing.empty()) {
    if (variant == PatchVariant::Pipeline) {
      std::vector<std::string> texts;
      for (const Json& m : missing) texts.push_back(mpValueText(m, variant));
      mpSetStatus(report, "WARN",
                fmt::format("reorder on '{}': order contains keys not found in array: {}", path, mpJoined(texts, ", ")));
    } else {
      Json all = Json::array();
      for (const Json& m : missing) all.push_back(m);
      mpSetStatus(report, "WARN", fmt::format("order keys not found in array: {}", mpValueText(all, variant)));
    }
  }
  return report;
}

// Works on a copy, so `product` stays as it was. Each op sees the result of those before it, and a
// failed op does not stop the later ones. There is one report per op, in the same order.
std::pair<Json, std::vector<Json>> patchApplyOps(const Json& product, const std::vector<Json>& ops,
                                                 PatchVariant variant) {
  Json copy = product;
  std::vector<Json> reports;
  reports.reserve(ops.size());
  int index = 0;
  for (const Json& op : ops) reports.push_back(patchApplyOp(copy, op, index++, variant));
  return {std::move(copy), std::move(reports)};
}

// The first number is the count of all reports, including any without a string status. Those add
// to none of the three other counts, which may then sum to less.
std::string patchSummarizeReports(const std::vector<Json>& reports) {
  int ok = 0, warn = 0, fail = 0;
  for (const Json& r : reports) {
    const Json* s = mpMemberOf(r, "status");
    if (s == nullptr || !s->is_string()) continue;
    if (*s == "OK") ++ok;
    if (*s == "WARN") ++warn;
    if (*s == "FAIL") ++fail;
  }
  return fmt::format("{} ops: {} OK, {} WARN, {} FAIL", reports.size(), ok, warn, fail);
}

// Returns a copy in which numbers not yet held as floats become doubles; structure, keys and their
// order stay. Integers beyond the precision of a double lose their last digits: 9007199254740993
// becomes 9007199254740992.
Json patchNumbersAsDoubles(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& v : value) out.push_back(patchNumbersAsDoubles(v));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[k] = patchNumbersAsDoubles(v);
    return out;
  }
  if (jsonstrict::IsNumber(value) && !value.is_number_float()) {
    const std::string text = jsonstrict::NumberText(value);
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc() || r.ec == std::errc::result_out_of_range) return Json(d);
  }
  return value;
}

// Collects problems from all patches instead of stopping at the first, so one run shows everything
// to correct. Neither argument is changed. `ok` depends on the error list alone; warnings go to
// the summaries and do not block.
Json patchValidateDocument(const Json& base, const Json& patch, PatchVariant variant) {
  Json errorsList = Json::array();
  Json summaries = Json::array();
  // The Pipeline variant is not tested for the version here: validateAndFixMergePatch has set it
  // in the document before it calls this.
  if (variant == PatchVariant::Command) {
    const Json* version = mpMemberOf(patch, "schema_version");
    if (version == nullptr || !version->is_string() || *version != "v2") {
      errorsList.push_back(Json{{"stage", "patch"},
                                {"field", "schema_version"},
                                {"expected", "v2"},
                                {"actual", version == nullptr ? Json(nullptr) : *version},
                                {"error", "schema_version must be \"v2\""}});
    }
  }
  // Without a list of patches there is nothing further to check, so this is the one early return.
  const Json* patches = mpMemberOf(patch, "merge_patches");
  if (patches == nullptr || !patches->is_array()) {
    errorsList.push_back(Json{{"stage", "patch"}, {"error", "missing 'merge_patches' list"}});
    Json result = {{"ok", false}, {"schema_version", "v2"}};
    if (variant == PatchVariant::Pipeline) result["summaries"] = summaries;
    result["errors"] = std::move(errorsList);
    return result;
  }
  // A base that is not an array counts as having no products, so every product index is then out
  // of range.
  const std::size_t baseLen = base.is_array() ? base.size() : 0;
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < patches->size(); ++i) {
    const Json& entry = (*patches)[i];
    if (!entry.is_object() || entry.size() != 1) {
      errorsList.push_back(Json{{"stage", "structure"},
                                {"patch_pos", i},
                                {"error", "each merge_patches entry must be a single-key object {patch_<N>: {...}}"}});
      continue;
    }
    const std::string key = entry.begin().key();
    const Json& body = entry.begin().value();
    // "patch_" alone passes this test and is refused by the next one, because its suffix is empty.
    if (key.size() < 6 || !key.starts_with("patch_")) {
      errorsList.push_back(mpStructureError(key, "key must match 'patch_<N>'"));
      continue;
    }
    long long n = 0;
    if (!mpParseDecimalInt(std::string_view(key).substr(6), n)) {
      errorsList.push_back(mpStructureError(key, "patch key suffix must be integer"));
      continue;
    }
    // Keys are compared as text. A key is recorded before its index and body are checked, so a
    // repeat is reported as a duplicate even when the first entry was refused for one of those.
    bool duplicate = false;
    for (const std::string& s : seen) duplicate = duplicate || s == key;
    if (duplicate) {
      errorsList.push_back(mpStructureError(key, "duplicate patch key in merge_patches"));
      continue;
    }
    seen.push_back(key);
    // The suffix counts from 1: with three products patch_1 to patch_3 are accepted. The test for
    // a negative value must come first, since the cast would turn the -1 of patch_0 into a huge
    // unsigned number.
    if (n - 1 < 0 || static_cast<unsigned long long>(n - 1) >= baseLen) {
      errorsList.push_back(
          mpStructureError(key, fmt::format("product index {} out of range (base has {} products)", n, baseLen)));
      continue;
    }
    if (!body.is_object()) {
      errorsList.push_back(mpStructureError(key, "patch body must be object"));
      continue;
    }
    const Json* ops = mpMemberOf(body, "operations");
    if (ops == nullptr || !ops->is_array()) {
      errorsList.push_back(mpStructureError(key, "patch body must have 'operations' list"));
      continue;
    }
    if (ops->empty()) {
      errorsList.push_back(mpStructureError(key, "'operations' list is empty"));
      continue;
    }
    std::vector<Json> kept;
    for (std::size_t k = 0; k < ops->size(); ++k) {
      const Json& op = (*ops)[k];
      if (!op.is_object()) {
        errorsList.push_back(Json{{"stage", "schema"},
                                  {"patch", key},
                                  {"op_index", k},
                                  {"error", fmt::format("op must be object, got {}", mpKindName(op))}});
        continue;
      }
      // An op with schema problems is kept for the dry run too. It then appears under stage
      // "schema", once per problem, and again under "dry-run" with its problems joined, because
      // patchApplyOp repeats the check.
      kept.push_back(op);
      for (std::string& problem : patchValidateOpSchema(op, variant)) {
        errorsList.push_back(Json{{"stage", "schema"}, {"patch", key}, {"op_index", k}, {"error", std::move(problem)}});
      }
    }
    // The range test above has shown that `base` is an array and that this position exists.
    const Json& product = base[static_cast<std::size_t>(n - 1)];
    if (!product.is_object()) {
      errorsList.push_back(Json{{"stage", "dry-run"}, {"patch", key}, {"error", "base product must be object"}});
      continue;
    }
    // The patches are tried on a copy of the product, and only the reports are used. Each patch
    // therefore starts from the base product and not from the result of another patch.
    auto [patched, reports] = patchApplyOps(product, kept, variant);
    summaries.push_back(Json{{"patch", key}, {"product_index", n - 1}, {"summary", patchSummarizeReports(reports)}});
    for (const Json& r : reports) {
      if (r["status"] == "FAIL") {
        errorsList.push_back(Json{{"stage", "dry-run"},
                                  {"patch", key},
                                  {"op_index", r["op_index"]},
                                  {"action", r["action"]},
                                  {"path", r["path"]},
                                  {"error", r["error"]}});
      } else if (r["status"] == "WARN") {
        summaries.push_back(Json{{"patch", key}, {"op_index", r["op_index"]}, {"warning", r["error"]}});
      }
    }
  }
  // Must be read before errorsList is moved into the result below.
  const bool ok = errorsList.empty();
  return Json{{"ok", ok}, {"schema_version", "v2"}, {"summaries", std::move(summaries)}, {"errors", std::move(errorsList)}};
}

// Returns an error when a file cannot be read, decoded or written back; problems in the patch's
// content come back as a result with ok false. The base is read and checked first, so an unusable
// base leaves the patch file untouched.
std::expected<Json, errors::Error> validateAndFixMergePatch(const std::string& basePath, const std::string& patchPath) {
  // Both files: read (a failure refused as "<which>_file_read_error" with
  // `readHint`), take to UTF-8 (raw bytes when that fails), decode with
  // numbers as written so a rewrite keeps them.
  auto readDoc = [](const std::string& path, std::string_view which, std::string readHint, bool& converted)
      -> std::expected<std::pair<std::string, std::expected<Json, std::string>>, errors::Error> {
    auto raw = pathutils::ReadInputFile(path, {.bound = pathutils::kJSONInput});
    if (!raw) {
      return std::unexpected(errors::NewValidation(
          fmt::format("read {} file: {}", which, raw.error().Text()),
          {errors::WithReason(fmt::format("{}_file_read_error", which)), errors::WithHint(std::move(readHint)),
           errors::WithCause(raw.error())}));
    }
    auto text = normalizeExternalBytes(*raw, path);
    // The raw bytes are moved only when the conversion failed. The next line compares against them
    // only when it succeeded, so it never looks at a moved-from string.
    std::string bytes = text ? std::move(*text) : std::move(*raw);
    converted = text && bytes != *raw;
    jsonstrict::DecodeOptions options;
    options.numbers = jsonstrict::NumberMode::Exact;
    auto value = jsonstrict::Decode(bytes, options);
    // A decode failure travels in the inner expected, not as a read error, so that the caller can
    // refuse it with its own reason for the base or the patch.
    if (!value) return std::pair{bytes, std::expected<Json, std::string>(std::unexpected(value.error().message))};
    return std::pair{bytes, std::expected<Json, std::string>(std::move(*value))};
  };
  // Moves the decoded document into `into` when it is a list (`wantList`;
  // a null base reads as an empty one) or an object; otherwise says why not.
  auto takeDoc = [](std::expected<Json, std::string>& decoded, bool wantList, Json& into) -> std::string {
    // The returned text is the problem, and an empty one means `into` has been filled.
    if (!decoded) return decoded.error();
    // A null base then has no products, and each patch index is reported as out of range by
    // patchValidateDocument.
    if (wantList && decoded->is_null()) {
      into = Json::array();
      return "";
    }
    if (wantList ? !decoded->is_array() : !decoded->is_object()) {
      return fmt::format("cannot decode {} into a JSON {}", mpKindName(*decoded), wantList ? "array" : "object");
    }
    into = std::move(*decoded);
    return "";
  };
  const std::string patchName(pathutils::BaseName(patchPath));
  bool baseConverted = false;
  auto base = readDoc(basePath, "base", fmt::format("无法读取基准文件: {}", basePath), baseConverted);
  if (!base) return std::unexpected(std::move(base.error()));
  Json baseList;
  if (const std::string problem = takeDoc(base->second, true, baseList); !problem.empty()) {
    return std::unexpected(errors::NewValidation(
        fmt::format("base file is not valid JSON array: {}", problem),
        {errors::WithReason("base_file_invalid"), errors::WithHint("infer_category_result.json 必须是 JSON 数组")}));
  }
  bool patchConverted = false;
  auto patch = readDoc(patchPath, "patch", fmt::format("无法读取 patch 文件: {}", patchPath), patchConverted);
  if (!patch) return std::unexpected(std::move(patch.error()));
  Json patchDoc;
  if (const std::string problem = takeDoc(patch->second, false, patchDoc); !problem.empty()) {
    return std::unexpected(errors::NewValidation(
        fmt::format("patch file is not valid JSON: {}", problem),
        {errors::WithReason("patch_file_invalid"), errors::WithHint(fmt::format("{} 不是合法 JSON 对象", patchName))}));
  }
  // The file is rewritten when the version is absent, not a string or other than "v2", and also
  // when the bytes were converted, so that the file on disk matches the text that was checked.
  // Otherwise it is left alone. The base file is never written.
  const Json* version = mpMemberOf(patchDoc, "schema_version");
  if (version == nullptr || !version->is_string() || *version != "v2" || patchConverted) {
    patchDoc["schema_version"] = "v2";
    jsonstrict::EncodeOptions enc;
    enc.indent = 2;
    // Sorting applies to the written file only; patchDoc keeps its own key order for the check
    // below.
    enc.sort_keys = true;
    enc.escape_html = true;
    pathutils::AtomicWriteOptions opts;
    opts.mode = 0644;
    opts.keepExistingMode = true;
    // Through a temporary beside it: a torn rewrite would lose the agent's patch.
    if (auto written = pathutils::WriteFileAtomic(patchPath, jsonstrict::Encode(patchDoc, enc) + "\n", opts); !written) {
      return std::unexpected(errors::NewInternal(
          fmt::format("write back schema_version fix: {}", written.error().Text()),
          {errors::WithReason("patch_file_write_error"), errors::WithHint(fmt::format("无法回写 {}", patchName)),
           errors::WithCause(written.error())}));
    }
  }
  // The check runs on copies with double numbers, made after the write, so the rewritten file
  // keeps its numbers as they were written.
  return patchValidateDocument(patchNumbersAsDoubles(baseList), patchNumbersAsDoubles(patchDoc),
                               PatchVariant::Pipeline);
}

// Gates the flow without applying the patch: success returns nothing, though the patch file may
// have been rewritten. A missing base asks for a wait, while an unusable file or bad content asks
// for a correction. It reads "work_dir" and "patch_file" from the state.
std::expected<void, errors::Error> stepValidatePatchContent(const ctx::Context&, FlowState& state) {
  const std::string workDir = state.GetString("work_dir");
  const std::string basePath = pathutils::JoinPath(workDir, "infer_category_result.json");
  struct stat st {};
  // Tested before the validation so that a base that is not there yet halts with advice to wait
  // and retry, instead of surfacing as a read error.
  if (::stat(basePath.c_str(), &st) != 0) {
    return std::unexpected(haltPending(
        state, fmt::format("work_dir 下尚未找到基准文件 infer_category_result.json: {}", workDir),
        "请确认第 1 步素材解析已完成且 work_dir 传入正确后重试 material-collect。若已确认文件存在, 可能由平台文件系统快照"
        "延迟引起, 等待 2 秒后直接重试即可; 若重试 2 次仍未就绪, 请检查 work_dir 是否正确",
        {"infer_category_result.json"}));
  }
  auto result = validateAndFixMergePatch(basePath, state.GetString("patch_file"));
  if (!result) {
    // `s` points into the error held by `result`, so its hint has to be used while `result` is
    // alive. Errors that are not of the Validation category, such as a failed write back, are
    // passed on unchanged.
    const errors::Structured* s = result.error().Find();
    if (s != nullptr && s->Category == errors::Category::Validation) {
      return std::unexpected(
          haltPendingFix(state, errors::PublicMessage(result.error()), s->Hint + "。修正后重试 material-collect"));
    }
    return std::unexpected(result.error());
  }
  // Both ways out of patchValidateDocument set "ok" and "errors", so these reads need no test.
  // When ok is false the list has at least one entry to show as details.
  if (!(*result)["ok"].get<bool>()) {
    const Json details = (*result)["errors"];
    return std::unexpected(haltPendingFix(
        state, "patch 内容校验未通过",
        "请根据 details 中的错误明细回灌给 patch 生成步骤修正 merge_patch.json, 修正后重试 material-collect", &details));
  }
  return {};
}

}  // namespace sellbox::execpipeline
