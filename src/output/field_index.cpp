/*
 * Walks a JSON value depth first and records path, type, size and member names for what it meets,
 * then boils those entries down to short lists of paths and jq selectors for a reader. One Builder
 * holds the growing entry list for a single walk, and that list is both the result and the budget
 * that stops the recursion. The compacting functions take the finished entries, keep their order
 * and filter by path spelling and type name, so a change to how either is written changes what
 * they select. Both fall back to ".data", so their callers get at least one item.
 */
#include "output/field_index.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::output {
namespace {

using Value = nlohmann::ordered_json;

// The root is depth 0 and a list element costs a level just as a member does, so
// `.data.items[].id` sits at depth 4.
constexpr size_t kMaxDepth = 5;
constexpr size_t kMaxEntries = 200;
constexpr size_t kSample = 3;
constexpr size_t kMaxKeys = 20;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Takes its argument by value because the caller goes on to walk the full key list; only the names
// shown are cut. With 25 keys the result has 21 strings, the first 20 and the marker.
std::vector<std::string> capKeys(std::vector<std::string> keys) {
  if (keys.size() > kMaxKeys) {
    keys.resize(kMaxKeys);
    keys.push_back("...truncated");
  }
  return keys;
}

// The jq step after `path` that selects member `key`: `.key` for a plain
// name, else the bracketed string (`.["a-b"]` at the root, `["a-b"]` after
// a step, the one form every jq accepts), so every printed path is a
// selector jq accepts.
std::string memberStep(const std::string& path, const std::string& key) {
  const auto plain = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!first && c >= '0' && c <= '9');
  };
  // An empty key counts as not plain and comes out bracketed as `[""]`, since a bare `.` would
  // select the whole value. The first character may not be a digit, so `a1` becomes `.a1` while
  // `1a` becomes `["1a"]`.
  bool simple = !key.empty();
  for (std::size_t i = 0; simple && i < key.size(); ++i) simple = plain(key[i], i == 0);
  if (simple) return "." + key;
  return std::string(path.empty() ? "." : "") + "[" + jsonstrict::Encode(Value(key)) + "]";
}

class Builder {
 public:
  // Adds the entry for a value before those of its children, so parents precede members in the
  // index. `path` stays empty at the root so that steps can be appended to it; `shown` is the
  // printable form.
  void walk(const Value& v, const std::string& path, size_t depth) {
    if (entries_.size() >= kMaxEntries) return;
    const std::string shown = strutil::Trim(path).empty() ? "." : path;
    // Cuts the branch here: the entry keeps its type but carries no keys or count, and nothing
    // beneath it is visited.
    if (depth > kMaxDepth) {
      add({shown, FieldTypeName(v), 0, {}, true});
      return;
    }
    if (v.is_object()) {
      // Going through sorted keys makes the entry order, and so what survives the 200 limit,
      // independent of the order of members in the input.
      const std::vector<std::string> keys = jsonstrict::SortedKeys(v);
      add({shown, "object", 0, capKeys(keys), false});
      for (const std::string& k : keys) {
        if (entries_.size() >= kMaxEntries) return;
        walk(v.at(k), path + memberStep(path, k), depth + 1);
      }
      return;
    }
    if (v.is_array()) {
      // Collects the member names of the sampled elements, so a list whose elements are `{"a":1}`
      // and `{"b":2}` reports both a and b. Elements that are not objects add nothing here but are
      // still walked below.
      std::set<std::string> union_;
      for (size_t i = 0; i < v.size() && i < kSample; ++i) {
        if (!v[i].is_object()) continue;
        for (auto it = v[i].begin(); it != v[i].end(); ++it) union_.insert(it.key());
      }
      // Count is the real length of the list, not the number of elements sampled.
      add({shown, ArrayTypeName(v), static_cast<std::int64_t>(v.size()),
           capKeys(std::vector<std::string>(union_.begin(), union_.end())), false});
      for (size_t i = 0; i < v.size() && i < kSample; ++i) {
        if (entries_.size() >= kMaxEntries) return;
        // The elements of a list at the root are `.[]`, never a bare `[]`.
        walk(v[i], (path.empty() ? "." : path) + "[]", depth + 1);
      }
      return;
    }
    add({shown, FieldTypeName(v), 0, {}, false});
  }

  // Moves the entries out, so call it once, after the walk.
  std::vector<FieldEntry> take() { return std::move(entries_); }

 private:
  // Sampled elements share one path, so duplicates are normal here and the first entry wins with
  // its own count and keys. For `[{"t":[1]},{"t":[2,3]}]` the entry `.[].t` keeps count 1. The
  // same path with another type gets a second entry. The scan is linear, which the entry limit
  // keeps short.
  void add(FieldEntry e) {
    if (entries_.size() >= kMaxEntries) return;
    for (const FieldEntry& seen : entries_) {
      if (seen.Path == e.Path && seen.Type == e.Type) return;
    }
    entries_.push_back(std::move(e));
  }

  std::vector<FieldEntry> entries_;
};

void addUnique(std::vector<std::string>& out, const std::string& candidate, size_t limit) {
  const std::string s = strutil::Trim(candidate);
  if (s.empty() || out.size() >= limit) return;
  if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
}

}  // namespace

std::string FieldTypeName(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  // A number too long for the built-in types must still be named a number, so this asks jsonstrict
  // and does so before the string test.
  if (jsonstrict::IsNumber(v)) return "number";
  if (v.is_string()) return "string";
  if (v.is_object()) return "object";
  if (v.is_array()) return ArrayTypeName(v);
  return v.type_name();
}

std::string ArrayTypeName(const Value& list) {
  if (list.empty()) return "array<empty>";
  std::string first;
  for (size_t i = 0; i < list.size() && i < kSample; ++i) {
    std::string t = FieldTypeName(list[i]);
    if (i == 0) {
      first = std::move(t);
    } else if (t != first) {
      return "array<mixed>";
    }
  }
  // Flattens nesting by peeling one wrapper off the element type. For `[["a"],["b"]]` the shared
  // type is `array<string>`, which is cut to `string` and wrapped again as `array<string>`. Deeper
  // lists were already flattened by the recursive call.
  std::string inner = first;
  if (endsWith(inner, ">")) inner.pop_back();
  if (strutil::StartsWith(inner, "array<")) inner.erase(0, 6);
  return "array<" + inner + ">";
}

Value ToJSON(const FieldEntry& e) {
  Value out = Value::object();
  out["path"] = e.Path;
  out["type"] = e.Type;
  // An empty list therefore has no count; its type `array<empty>` tells it apart.
  if (e.Count != 0) out["count"] = e.Count;
  if (!e.ObjectKeys.empty()) out["object_keys"] = e.ObjectKeys;
  if (e.Truncated) out["truncated"] = true;
  return out;
}

std::vector<FieldEntry> BuildFieldIndex(const Value& value) {
  Builder b;
  b.walk(value, "", 0);
  return b.take();
}

std::vector<std::string> CompactFieldPaths(const std::vector<FieldEntry>& entries) {
  std::vector<std::string> out;
  for (const FieldEntry& e : entries) {
    const std::string p = strutil::Trim(e.Path);
    // The meta test needs the exact name or a following dot, so a member such as `.meta2` is kept.
    if (p.empty() || p == "." || p == ".meta" || strutil::StartsWith(p, ".meta.") || p == ".success") continue;
    // Element paths ending in `[]` are left out, while members below them, such as
    // `.data.items[].id`, pass.
    if (e.Type == "object" || p == ".data" || endsWith(p, "[]") || endsWith(p, ".errorDTO")) continue;
    if (e.Type == "boolean" || e.Type == "null") continue;
    if (!strutil::StartsWith(e.Type, "array<") && e.Type != "string" && e.Type != "number") continue;
    addUnique(out, p, 8);
  }
  if (out.empty()) out.push_back(".data");
  return out;
}

std::vector<std::string> CompactSelectorJQ(const std::vector<FieldEntry>& entries,
                                           const std::vector<artifact::SelectorSnapshot>& selectors) {
  constexpr size_t kLimit = 5;
  std::vector<std::string> out;
  // The order of the three passes is the priority: once five selectors are in, addUnique ignores
  // later candidates.
  for (const auto& s : selectors) addUnique(out, s.JQ, kLimit);
  // Suffixes must end the path, so `.data.items[].id` matches and `.data.id` does not. The parts
  // in the next table match anywhere in the path.
  static constexpr std::string_view kSuffixes[] = {"nextCursor", "next_cursor", "[].id",
                                                   "[].ID",      "[].productId", "[].product_id"};
  static constexpr std::string_view kParts[] = {"category_key", "property_key", "task_id", "taskId"};
  for (const FieldEntry& e : entries) {
    const std::string p = strutil::Trim(e.Path);
    bool wanted = false;
    for (auto suffix : kSuffixes) wanted = wanted || endsWith(p, suffix);
    for (auto part : kParts) wanted = wanted || strutil::Contains(p, part);
    if (wanted) addUnique(out, p, kLimit);
  }
  for (const FieldEntry& e : entries) {
    // For a list at the root the path is `.`, which gives `.[0]`.
    if (strutil::StartsWith(e.Type, "array<")) addUnique(out, strutil::Trim(e.Path) + "[0]", kLimit);
  }
  if (out.empty()) out.push_back(".data");
  return out;
}

// Uses the first selector that is not blank after trimming, and `.data` when there is none.
std::string ArtifactReadNextAction(std::string_view artifactID, const std::vector<std::string>& jq) {
  std::string selector = ".data";
  for (const std::string& s : jq) {
    if (!strutil::Trim(s).empty()) {
      selector = strutil::Trim(s);
      break;
    }
  }
  // One shell word whatever the selector holds (a bracketed member name may
  // hold a quote).
  return fmt::format("Run `sellbox artifact get {} --jq {} --format json`, or choose another selector from the receipt's jq list.",
                     strutil::Trim(artifactID), strutil::POSIXShellQuote(selector));
}

}  // namespace sellbox::output
