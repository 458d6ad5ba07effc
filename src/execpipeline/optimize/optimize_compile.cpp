// Three-way compilation of a finished optimisation task: its result (what the AI proposes), the edit context
// (the current values, source of every `before`) and the items the seller selected become one parameter object
// per edit group, a field-level preview, errors and warnings. Conservative: only ADD, EDIT and REPLACE are emitted,
// a value equal to the current one is skipped, and any error makes the whole output invalid.
#include "execpipeline/optimize/optimize_compile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>

#include "execpipeline/optimize/optimize_reconcile.hpp"
#include "execpipeline/optimize/optimize_values.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

// %v of a message: numbers as the text they were read with.
std::string compileText(const Json& value) { return plainValueText(value, NumberForm::Written); }

// A present value: the key exists and is not null.
const Json* compilePresent(const Json& object, std::string_view key) {
  // The null check makes an explicit JSON null count the same as a missing key, so callers can use
  // the returned pointer as "there is a value". The pointer refers into `object` and lasts no
  // longer than it.
  const Json* m = jsonstrict::Member(object, key);
  return m != nullptr && !m->is_null() ? m : nullptr;
}
// Takes a pointer so that the result of a member lookup can be passed straight in. Null, a
// non-string and "" all give false, and after true the caller may read the value as a string
// without another type check.
bool compileNonEmpty(const Json* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}
std::string compileStringOr(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}
Json compileOrNull(const Json* value) { return value != nullptr ? *value : Json(); }
bool compileIsMinusOne(const Json* value) {
  // Compares optionals, so a value that cannot be read as an integer is simply not -1. In this
  // file an `attrNameId` of -1 marks a custom attribute; it is shared by all of them and therefore
  // identifies none.
  return value != nullptr && optimizeAsInt(*value) == std::optional<std::int64_t>(-1);
}
using KeyList = std::span<const std::string_view>;
// Order is priority. An element holding both `originalImageUrl` and `newImageUrl` yields the new
// one, because `newImageUrl` is tried first.
constexpr std::array<std::string_view, 5> kImageURLKeys = {"newImageUrl", "imageUrl", "originalImageUrl", "url",
                                                           "imageSrc"};
// Tried in this order on one object. {"value": "Red", "text": "Blue"} gives "Red", and an empty
// string under an earlier key does not block a later one.
constexpr std::array<std::string_view, 5> kSKUTextKeys = {"attrValue", "value", "text", "skuValueText", "newText"};
constexpr std::array<std::string_view, 3> kSKUImageKeys = {"imageUrl", "newImageUrl", "url"};
// The first key of `keys` whose value in `object` is a non-empty string.
std::string compileFirstNonEmpty(const Json& object, KeyList keys) {
  for (std::string_view key : keys) {
    const Json* m = jsonstrict::Member(object, key);
    if (compileNonEmpty(m)) return m->get<std::string>();
  }
  return {};
}

// Counts the custom attributes already on the product together with the new ones.
// optimizeTrimCustomAttrOverflow enforces it, and its warning prints this constant.
constexpr std::size_t kCustomAttrLimit = 10;
constexpr std::string_view kDeniedOperation = "（契约仅接受 ADD/EDIT/REPLACE，永不执行 DELETE），已丢弃: ";

// The match is exact and case-sensitive: "edit" is refused just like "DELETE".
bool compileAllowedOp(std::string_view op) { return op == "ADD" || op == "EDIT" || op == "REPLACE"; }

// Collects findings on behalf of the whole compilation. It holds references only, so the output
// object and the preview array in optimizeCompileResult must outlive it. An entry in `errors`
// invalidates the whole output, while one in `warnings` does not.
struct CompileLists {
  std::vector<std::string>& errors;
  std::vector<std::string>& warnings;
  Json& preview;
};

// Whether element `i` of basicInfo.`field` may be sent with `operation`; one
// that may not is dropped with a warning.
bool compileKeptOp(CompileLists& lists, std::string_view field, std::size_t i, const std::string& operation,
                   const Json& element) {
  if (compileAllowedOp(operation)) return true;
  lists.warnings.push_back(fmt::format("basicInfo.{} 第 {} 项携带不允许的 operationType={}{}{}", field, i, operation,
                                       kDeniedOperation, compileText(element)));
  return false;
}

// Shapes every preview row the same way. `before` and `after` are taken by value and moved in, and
// a null `before` means no current value was found. The SKU and attribute code add their own keys
// to the returned object.
Json compilePreviewEntry(std::string_view group, std::string_view field, std::string_view operation, Json before,
                         Json after) {
  return Json{{"editType", group},
              {"field", field},
              {"operation", operation},
              {"before", std::move(before)},
              {"after", std::move(after)}};
}

// The group's text `field` replaces the current one (a member of
// `currentGroup`); the same text is skipped with a warning, none is ignored.
void compileReplaceText(const Json& group, const Json& currentGroup, std::string_view groupName,
                        std::string_view field, Json& params, CompileLists& lists) {
  const Json* text = jsonstrict::Member(group, field);
  // A missing, non-string or empty text leaves the field out of `params`, so an empty proposal
  // cannot blank the current title or selling point.
  if (!compileNonEmpty(text)) return;
  const Json* current = compilePresent(currentGroup, field);
  if (current != nullptr && current->is_string() && *current == *text) {
    lists.warnings.push_back(fmt::format("{}.{} 与当前值一致，已跳过", groupName, field));
    return;
  }
  params[std::string(field)] = *text;
  // `params` and the preview are written together, so a sent text always has a matching row.
  // `before` becomes null when the current group has no such field.
  lists.preview.push_back(compilePreviewEntry(groupName, field, "REPLACE", compileOrNull(current), *text));
}

void compileWarnForeignKeys(const Json& object, const std::set<std::string, std::less<>>& known,
                            std::string_view prefix, std::vector<std::string>& warnings) {
  // Keys are walked in sorted order, so the warnings do not depend on the order in which the
  // proposal listed them.
  for (const std::string& key : jsonstrict::SortedKeys(object)) {
    if (!known.contains(key)) warnings.push_back(fmt::format("{}.{} 不在优化回写范围，已忽略", prefix, key));
  }
}

// ---- attributes ----

using BeforeAttrIndex = std::map<std::string, const Json*, std::less<>>;

// Each attribute can be indexed twice, once by id and once by name. The prefixes keep the two
// kinds of key apart, so an attribute named "100" cannot be mistaken for one whose id is 100. With
// duplicates the first attribute wins, because emplace does not overwrite. The map stores pointers
// into `components`, which must stay alive and unchanged while the index is in use.
BeforeAttrIndex optimizeCollectBeforeAttr(const Json& components) {
  BeforeAttrIndex index;
  for (const Json& attr : listMember(objectMember(components, "basicInfo"), "attr")) {
    if (!attr.is_object()) continue;
    const Json* id = compilePresent(attr, "attrNameId");
    // Custom attributes all carry -1, so indexing them by id would make every one of them resolve
    // to the first. They are reachable by name only.
    if (id != nullptr && !compileIsMinusOne(id)) index.emplace("id:" + optimizeNumKey(*id), &attr);
    const Json* name = jsonstrict::Member(attr, "attrName");
    if (compileNonEmpty(name)) index.emplace("name:" + name->get<std::string>(), &attr);
  }
  return index;
}

// The current attribute an entry names: by id (unless -1), else by name.
const Json* compileLookupBeforeAttr(const Json& entry, const BeforeAttrIndex& index) {
  const Json* id = compilePresent(entry, "attrNameId");
  // An id that is present but not found in the index does not end the search; the name is still
  // tried.
  if (id != nullptr && !compileIsMinusOne(id)) {
    if (auto it = index.find("id:" + optimizeNumKey(*id)); it != index.end()) return it->second;
  }
  const Json* name = jsonstrict::Member(entry, "attrName");
  if (compileNonEmpty(name)) {
    if (auto it = index.find("name:" + name->get<std::string>()); it != index.end()) return it->second;
  }
  return nullptr;
}

// Builds the preview row with `before` taken from the matched current attribute, or null if there
// is none. `attrName` is always set, if need be to the current name or "", so a proposal that
// carries only an id can still show a readable name.
Json optimizeAttrPreviewEntry(const Json& entry, std::string_view operation, const BeforeAttrIndex& index) {
  const Json* current = compileLookupBeforeAttr(entry, index);
  Json out = compilePreviewEntry("basicInfo", "attr", operation,
                                 current != nullptr ? compileOrNull(compilePresent(*current, "attrValue")) : Json(),
                                 compileOrNull(compilePresent(entry, "attrValue")));
  const Json* name = jsonstrict::Member(entry, "attrName");
  if (compileNonEmpty(name)) {
    out["attrName"] = *name;
  } else {
    out["attrName"] = current != nullptr ? compileStringOr(jsonstrict::Member(*current, "attrName")) : std::string();
  }
  return out;
}

// A proposed entry without an id counts as custom, just like one with -1: nothing ties it to a
// platform attribute.
bool optimizeIsCustomAttr(const Json& entry) {
  const Json* id = compilePresent(entry, "attrNameId");
  return id == nullptr || compileIsMinusOne(id);
}

std::size_t optimizeCountExistingCustomAttrs(const Json& components) {
  std::size_t n = 0;
  for (const Json& attr : listMember(objectMember(components, "basicInfo"), "attr")) {
    // Counts only an explicit -1. compileIsMinusOne is false for a null pointer, so a current
    // attribute without an id is not counted here.
    if (attr.is_object() && compileIsMinusOne(compilePresent(attr, "attrNameId"))) ++n;
  }
  return n;
}

// Keeps the object to send and its preview row together until trimming is done, so that dropping
// one drops the other as well.
struct OptimizeAttrPair {
  Json dto;
  Json preview;
};

// Reads `operationType` from the dto, so the operation has to be written there before the pair
// reaches the trimming step. compileAttrList fills in an inferred one first.
bool compileIsCustomAdd(const OptimizeAttrPair& pair) {
  const Json* op = jsonstrict::Member(pair.dto, "operationType");
  return op != nullptr && op->is_string() && op->get_ref<const std::string&>() == "ADD" &&
         optimizeIsCustomAttr(pair.dto);
}

// Drops trailing custom ADDs beyond the platform's limit; never an EDIT or
// REPLACE, nor an ADD of a platform attribute.
std::vector<OptimizeAttrPair> optimizeTrimCustomAttrOverflow(std::vector<OptimizeAttrPair> pairs,
                                                             const Json& components,
                                                             std::vector<std::string>& warnings) {
  const std::size_t existing = optimizeCountExistingCustomAttrs(components);
  std::size_t added = 0;
  for (const OptimizeAttrPair& p : pairs) added += compileIsCustomAdd(p) ? 1 : 0;
  if (existing + added <= kCustomAttrLimit) return pairs;
  // With 8 existing and 4 added the total is 12, so overflow is 2 and the last two custom ADDs go.
  // If the product already exceeds the limit, say 12 existing and 1 added, overflow is 3 but only
  // 1 entry can be marked; the warning therefore reports `marked`, not `overflow`.
  const std::size_t overflow = existing + added - kCustomAttrLimit;
  std::vector<bool> dropped(pairs.size(), false);
  std::size_t marked = 0;
  // Walks from the back so that earlier proposals survive. `i` stays one above the element it
  // looks at, which lets the unsigned counter stop at 0 without wrapping.
  for (std::size_t i = pairs.size(); i > 0 && marked < overflow; --i) {
    if (compileIsCustomAdd(pairs[i - 1])) {
      dropped[i - 1] = true;
      ++marked;
    }
  }
  std::vector<OptimizeAttrPair> kept;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (!dropped[i]) {
      // Only kept pairs are moved from. The names below are read from dropped pairs, whose
      // contents are still intact.
      kept.push_back(std::move(pairs[i]));
      continue;
    }
    std::string name = compileStringOr(jsonstrict::Member(pairs[i].preview, "attrName"));
    if (name.empty()) name = compileStringOr(jsonstrict::Member(pairs[i].dto, "attrName"));
    names.push_back(name.empty() ? std::string("未命名属性") : name);
  }
  warnings.push_back(fmt::format("自定义属性将超出平台上限 {}（已有 {} + 新增 {}），已从尾部丢弃 {} 条新增属性：{}",
                                 kCustomAttrLimit, existing, added, marked, strutil::Join(names, "、")));
  return kept;
}

// Decides whether attribute changes may be written at all. Only text items with the command
// optimizeTitleAndAttr have a say: one without a `fields` array, or with "attr" in it, allows the
// write. If such items exist and none names "attr", the write is refused; if there are none, it is
// allowed. For example, a single item with fields ["productTitle"] gives false.
bool optimizeAttrWriteAllowed(const std::vector<Json>& items) {
  bool any = false;
  for (const Json& item : items) {
    if (compileStringOr(jsonstrict::Member(item, "itemType")) != "text" ||
        compileStringOr(jsonstrict::Member(item, "optimizeCommand")) != "optimizeTitleAndAttr") {
      continue;
    }
    any = true;
    const Json* fields = jsonstrict::Member(item, "fields");
    if (fields == nullptr || !fields->is_array()) return true;
    for (const Json& f : *fields) {
      if (f.is_string() && f.get_ref<const std::string&>() == "attr") return true;
    }
  }
  return !any;
}

void compileAttrList(const Json& list, const Json& components, Json& params, CompileLists& lists) {
  const BeforeAttrIndex index = optimizeCollectBeforeAttr(components);
  std::vector<OptimizeAttrPair> pairs;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& element = list[i];
    if (!element.is_object()) {
      // Records the error and carries on with the next element, so one run reports every bad
      // element instead of just the first.
      lists.errors.push_back(fmt::format("basicInfo.attr 第 {} 项不是对象，无法编译", i));
      continue;
    }
    const Json* op = jsonstrict::Member(element, "operationType");
    // An explicit operation is kept as proposed and the element is passed on unchanged. An empty
    // or non-string `operationType` counts as absent and is replaced by the inferred one below.
    if (compileNonEmpty(op)) {
      const std::string operation = op->get<std::string>();
      if (!compileKeptOp(lists, "attr", i, operation, element)) continue;
      pairs.push_back({element, optimizeAttrPreviewEntry(element, operation, index)});
      continue;
    }
    // A match among the current attributes, by id or by name, means EDIT; no match means ADD. An
    // entry without an id whose name is already on the product is therefore an EDIT and does not
    // count towards the custom limit.
    const std::string inferred = compileLookupBeforeAttr(element, index) != nullptr ? "EDIT" : "ADD";
    Json dto = element;
    dto["operationType"] = inferred;
    pairs.push_back({std::move(dto), optimizeAttrPreviewEntry(element, inferred, index)});
  }
  std::vector<OptimizeAttrPair> kept = optimizeTrimCustomAttrOverflow(std::move(pairs), components, lists.warnings);
  // Leaves `attr` out of `params` rather than sending an empty array, so a group with no other
  // change is recognised as having nothing to send.
  if (kept.empty()) return;
  Json attrs = Json::array();
  for (OptimizeAttrPair& p : kept) {
    // Preview rows are published only now, after trimming, so the preview shows no attribute that
    // was dropped for exceeding the limit.
    lists.preview.push_back(std::move(p.preview));
    attrs.push_back(std::move(p.dto));
  }
  params["attr"] = std::move(attrs);
}

// ---- main images ----

std::string compileImageURL(const Json& element) {
  if (element.is_object()) return compileFirstNonEmpty(element, kImageURLKeys);
  if (element.is_string()) return element.get<std::string>();
  return {};
}

// Turns each proposed image into an entry and a preview row. An explicit operation is honoured
// first. Otherwise the element is placed by the first basis that applies: its own pair of old and
// new URL, then its `imageIndex`, then the next index the seller selected, and finally as an
// addition at the end.
Json optimizeCompileImages(const Json& list, const Json& currentBasicInfo, const std::vector<Json>& items,
                           CompileLists& lists) {
  std::vector<std::string> current;
  std::size_t filled = 0;
  for (const Json& element : listMember(currentBasicInfo, "images")) {
    // Images without a URL are stored as "" instead of being skipped, so positions in `current`
    // keep matching the image indexes.
    current.push_back(compileImageURL(element));
    if (!current.back().empty()) ++filled;
  }
  // The current URL at an index, when there is a non-empty one.
  auto currentAt = [&](std::optional<std::int64_t> n) -> std::optional<std::string> {
    if (!n || *n < 0 || static_cast<std::uint64_t>(*n) >= current.size()) return std::nullopt;
    const std::string& url = current[static_cast<std::size_t>(*n)];
    return url.empty() ? std::nullopt : std::optional<std::string>(url);
  };
  bool expand = false;
  std::deque<std::int64_t> queue;
  for (const Json& item : items) {
    if (compileStringOr(jsonstrict::Member(item, "itemType")) != "image") continue;
    // An expansion item contributes no indexes, even if it has some. Its only effect is to silence
    // the warning given when an image is appended without any basis.
    if (compileStringOr(jsonstrict::Member(item, "optimizeCommand")) == "expandImageNum") {
      expand = true;
      continue;
    }
    for (const Json& index : listMember(item, "imageIndexes")) {
      // Indexes are queued across all image items in selection order. With imageIndexes [1, 3],
      // the first bare URL in the result replaces image 1 and the second replaces image 3.
      if (std::optional<std::int64_t> n = optimizeAsInt(index)) queue.push_back(*n);
    }
  }
  // Appended images are numbered from the count of non-empty current ones: with five images, the
  // first addition gets 5 and the next 6.
  std::size_t appendIndex = filled;
  Json entries = Json::array();
  // All entries go through here, which keeps the returned array and the image preview rows in
  // step, one row per entry and in the same order.
  auto emit = [&](Json entry, std::string_view operation, Json before, Json after) {
    entries.push_back(std::move(entry));
    lists.preview.push_back(compilePreviewEntry("basicInfo", "images", operation, std::move(before), std::move(after)));
  };
  auto replaceEntry = [](const std::string& original, const std::string& url) {
    return Json{{"operationType", "REPLACE"}, {"originalImageUrl", original}, {"newImageUrl", url}};
  };

  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& element = list[i];
    const std::string url = compileImageURL(element);
    const Json* opValue = element.is_object() ? jsonstrict::Member(element, "operationType") : nullptr;
    const Json* indexValue = element.is_object() ? compilePresent(element, "imageIndex") : nullptr;
    const std::optional<std::int64_t> index =
        indexValue != nullptr ? optimizeAsInt(*indexValue) : std::optional<std::int64_t>();

    if (compileNonEmpty(opValue)) {
      const std::string operation = opValue->get<std::string>();
      if (!compileKeptOp(lists, "images", i, operation, element)) continue;
      const Json* newURL = jsonstrict::Member(element, "newImageUrl");
      // With an explicit operation only `newImageUrl` is accepted, not the other URL keys. A blank
      // one is treated as "nothing produced" and warned about, whereas an element with no
      // operation and no URL at all is an error.
      if (newURL == nullptr || !newURL->is_string() || strutil::Blank(newURL->get_ref<const std::string&>())) {
        lists.warnings.push_back(fmt::format("basicInfo.images 第 {} 项 {} 缺少 newImageUrl，按本次无产出丢弃: {}", i,
                                             operation, compileText(element)));
        continue;
      }
      const Json* original = jsonstrict::Member(element, "originalImageUrl");
      // REPLACE and EDIT must name the image they act on. If the URL is missing it is filled in
      // from `imageIndex`; if that does not lead to a non-empty current URL, compilation fails
      // rather than guessing a target. ADD needs no original.
      if ((operation == "REPLACE" || operation == "EDIT") && !compileNonEmpty(original)) {
        const std::optional<std::string> at = currentAt(index);
        if (!at) {
          lists.errors.push_back(fmt::format(
              "basicInfo.images 第 {} 项 {} 缺少 originalImageUrl 且无法按 imageIndex 对位补齐，无法编译: {}", i,
              operation, compileText(element)));
          continue;
        }
        // Copies the element so that its other fields are sent along, and changes only the
        // original URL.
        Json entry = element;
        entry["originalImageUrl"] = *at;
        emit(std::move(entry), operation, *at, *newURL);
        continue;
      }
      emit(element, operation, compileNonEmpty(original) ? *original : Json(), *newURL);
      continue;
    }

    if (url.empty()) {
      lists.errors.push_back(
          fmt::format("basicInfo.images 第 {} 项缺少新图 URL，无法编译: {}", i, compileText(element)));
      continue;
    }
    // The element already names both sides, so it is taken as a REPLACE and does not use up a
    // queued index. One with an `imageIndex` is left to the index rule below.
    if (element.is_object() && indexValue == nullptr &&
        compileNonEmpty(jsonstrict::Member(element, "originalImageUrl")) &&
        compileNonEmpty(jsonstrict::Member(element, "newImageUrl"))) {
      Json entry = element;
      entry["operationType"] = "REPLACE";
      const Json before = element.at("originalImageUrl");
      const Json after = element.at("newImageUrl");
      emit(std::move(entry), "REPLACE", before, after);
      continue;
    }
    // With five current images, index 4 replaces the fifth, while index 5 lies past the end and
    // becomes an ADD. The ADD carries `imageIndex` as it was proposed. If the value could not be
    // read as an integer, `index` is empty and the element falls through to the queue.
    if (index) {
      if (*index < 0 || static_cast<std::uint64_t>(*index) >= current.size()) {
        emit(Json{{"operationType", "ADD"}, {"newImageUrl", url}, {"imageIndex", *indexValue}}, "ADD", Json(), url);
      } else {
        const std::string& original = current[static_cast<std::size_t>(*index)];
        emit(replaceEntry(original, url), "REPLACE", original, url);
      }
      continue;
    }
    if (!queue.empty()) {
      const std::int64_t f = queue.front();
      // The index is removed before it is checked, so a failed one is used up too and the next
      // image is still matched with its own index.
      queue.pop_front();
      const std::optional<std::string> at = currentAt(f);
      if (!at) {
        lists.errors.push_back(
            fmt::format("basicInfo.images 第 {} 项对位下标 {} 超出当前主图范围，无法确定 originalImageUrl", i, f));
        continue;
      }
      emit(replaceEntry(*at, url), "REPLACE", *at, url);
      continue;
    }
    // The image is appended in both cases; the seller's expansion request decides only whether a
    // warning is given.
    if (!expand)
      lists.warnings.push_back(fmt::format("basicInfo.images 第 {} 项无对位依据且未提交扩图，按 ADD 追加处理", i));
    emit(Json{{"operationType", "ADD"}, {"newImageUrl", url}, {"imageIndex", appendIndex}}, "ADD", Json(), url);
    ++appendIndex;
  }
  return entries;
}

// Makes a JSON number from the id's text, so the id is not passed through a numeric type on the
// way.
Json compileProductID(std::string_view productId) { return jsonstrict::MakeNumberLiteral(productId); }

Json optimizeCompileBasicInfo(const Json& group, const Json& components, const std::vector<Json>& items,
                              std::string_view productId, CompileLists& lists) {
  // `params` starts with exactly one key. optimizeCompileResult relies on this: a size above 1
  // means that a real change was added. The trade and detail groups follow the same rule.
  Json params = Json{{"productId", compileProductID(productId)}};
  const Json& current = objectMember(components, "basicInfo");
  compileReplaceText(group, current, "basicInfo", "productTitle", params, lists);
  if (const Json* attr = compilePresent(group, "attr")) {
    // Permission is checked before the type, so when only the title was authorised even a
    // malformed `attr` is dropped with a warning and does not invalidate the rest.
    if (!optimizeAttrWriteAllowed(items)) {
      lists.warnings.emplace_back("basicInfo.attr 已丢弃：本次仅授权标题优化（fields 不含 attr），不回写属性改动");
    } else if (!attr->is_array()) {
      lists.errors.push_back(fmt::format("basicInfo.attr 必须是数组，收到: {}", valueKindLabel(*attr)));
    } else {
      compileAttrList(*attr, components, params, lists);
    }
  }
  if (const Json* images = compilePresent(group, "images")) {
    if (!images->is_array()) {
      lists.errors.push_back(fmt::format("basicInfo.images 必须是数组，收到: {}", valueKindLabel(*images)));
    } else {
      Json entries = optimizeCompileImages(*images, current, items, lists);
      if (!entries.empty()) params["images"] = std::move(entries);
    }
  }
  compileWarnForeignKeys(group, {"productTitle", "attr", "images"}, "basicInfo", lists.warnings);
  return params;
}

// ---- SKUs ----

const Json* optimizeFindSku(const Json& skus, const Json* skuId, const Json* attrNameId, const Json* attrValueId) {
  if (skuId != nullptr) {
    for (const Json& sku : skus) {
      const Json* id = compilePresent(sku, "skuId");
      if (sku.is_object() && id != nullptr && optimizeNumEq(*id, *skuId)) return &sku;
    }
  }
  if (attrNameId == nullptr || attrValueId == nullptr) return nullptr;
  for (const Json& sku : skus) {
    if (!sku.is_object()) continue;
    for (const Json& attr : listMember(sku, "skuAttributes")) {
      const Json* name = compilePresent(attr, "attrNameId");
      const Json* value = compilePresent(attr, "attrValueId");
      if (attr.is_object() && name != nullptr && value != nullptr && optimizeNumEq(*name, *attrNameId) &&
          optimizeNumEq(*value, *attrValueId)) {
        return &sku;
      }
    }
  }
  return nullptr;
}

using PairMap = std::map<std::string, Json, std::less<>>;

std::vector<const Json*> compileSkuItemPairs(const std::vector<Json>& items) {
  std::vector<const Json*> out;
  for (const Json& item : items) {
    const std::string type = compileStringOr(jsonstrict::Member(item, "itemType"));
    if (type != "sku_text" && type != "sku_image") continue;
    for (const Json& pair : listMember(item, "pairs")) {
      if (pair.is_object()) out.push_back(&pair);
    }
  }
  return out;
}

// The separator keeps pairs distinct: pid 1 with vid 23 and pid 12 with vid 3 would otherwise both
// read 123.
std::string compilePairKey(const Json& pid, const Json& vid) { return optimizeNumKey(pid) + "|" + optimizeNumKey(vid); }

PairMap optimizeCollectPairPids(const std::vector<Json>& items) {
  PairMap out;
  for (const Json* pair : compileSkuItemPairs(items)) {
    const Json* pid = compilePresent(*pair, "pid");
    const Json* vid = compilePresent(*pair, "vid");
    // Maps a value id to its attribute id, for proposals that mention only the value. If the same
    // vid appears in several selected pairs, the last one wins.
    if (pid != nullptr && vid != nullptr) out[optimizeNumKey(*vid)] = *pid;
  }
  return out;
}

// The first non-empty text among `keys`, attribute by attribute (or on the
// entry itself when it has no attributes).
std::string compileFirstSkuValue(const Json& entry, const Json* attrs, KeyList keys) {
  if (attrs == nullptr) return compileFirstNonEmpty(entry, keys);
  // Attribute order outranks key order: any recognised key in the first attribute beats a
  // preferred key in the second. When there are attributes, values placed directly on the entry
  // are not read.
  for (const Json& attr : *attrs) {
    if (!attr.is_object()) continue;
    std::string found = compileFirstNonEmpty(attr, keys);
    if (!found.empty()) return found;
  }
  return {};
}

// Resolves the real `skuId`, finds the new text and image, compares them with the current SKU and
// builds one EDIT. An empty result means either that an error was recorded or that nothing
// changed, so the caller just skips the entry.
std::optional<Json> optimizeCompileSkuEntry(const Json& entry, std::size_t i, const Json& skus,
                                            const PairMap& skuIdByPair, const PairMap& pidByVid, CompileLists& lists) {
  const Json* attrList = jsonstrict::Member(entry, "skuAttributes");
  // An empty or non-array `skuAttributes` is treated as absent, which sends the value lookup to
  // the entry itself.
  const Json* attrs = attrList != nullptr && attrList->is_array() && !attrList->empty() ? attrList : nullptr;
  std::optional<Json> skuId, pid, vid;
  if (const Json* m = compilePresent(entry, "skuId")) skuId = *m;
  if (const Json* m = compilePresent(entry, "pid")) pid = *m;
  if (const Json* m = compilePresent(entry, "vid")) vid = *m;

  // Ids given on the entry take precedence; the attributes only fill in whichever of the two is
  // missing. An attribute without `attrNameId` can still supply a pid through the seller's
  // selected pairs, by way of its value id.
  if (attrs != nullptr && (!pid || !vid)) {
    for (const Json& attr : *attrs) {
      if (!attr.is_object()) continue;
      const Json* valueId = compilePresent(attr, "attrValueId");
      std::optional<Json> nameId;
      if (const Json* m = compilePresent(attr, "attrNameId")) {
        nameId = *m;
      } else if (valueId != nullptr) {
        if (auto it = pidByVid.find(optimizeNumKey(*valueId)); it != pidByVid.end()) nameId = it->second;
      }
      if (!pid && nameId) pid = nameId;
      if (!vid && valueId != nullptr) vid = *valueId;
    }
  }
  // The seller's own selection is asked first, then the current SKUs. A SKU found there without a
  // `skuId` does not help, and the entry ends in the error below.
  if (!skuId && pid && vid) {
    if (auto it = skuIdByPair.find(compilePairKey(*pid, *vid)); it != skuIdByPair.end()) {
      skuId = it->second;
    } else if (const Json* sku = optimizeFindSku(skus, nullptr, &*pid, &*vid)) {
      if (const Json* id = compilePresent(*sku, "skuId")) skuId = *id;
    }
  }
  if (!skuId) {
    lists.errors.push_back(
        fmt::format("trade.sku 第 {} 项无法解析真实 skuId（无 skuId 且 pid/vid 在编辑上下文中未匹配到 SKU）: {}", i,
                    compileText(entry)));
    return std::nullopt;
  }
  // Looks up by id alone. `current` may be null when the id is unknown in the edit context; the
  // entry is then still compiled, with null as `before`.
  const Json* current = optimizeFindSku(skus, &*skuId, nullptr, nullptr);
  const std::string text = compileFirstSkuValue(entry, attrs, kSKUTextKeys);
  const std::string image = compileFirstSkuValue(entry, attrs, kSKUImageKeys);
  if (text.empty() && image.empty()) {
    lists.errors.push_back(
        fmt::format("trade.sku 第 {} 项缺少新值字段（文本/图片 URL 均未识别）: {}", i, compileText(entry)));
    return std::nullopt;
  }
  static const Json kNoSku = Json::object();
  const Json& currentAttrs = listMember(current != nullptr ? *current : kNoSku, "skuAttributes");
  // Falls back to the first current attribute that has an id. This comes after the SKU has been
  // resolved, so it affects only which attribute is written and compared, not which SKU.
  if (!pid) {
    for (const Json& attr : currentAttrs) {
      if (const Json* m = attr.is_object() ? compilePresent(attr, "attrNameId") : nullptr) {
        pid = *m;
        break;
      }
    }
  }
  Json attribute = Json{{"attrNameId", pid.value_or(Json())}, {"attrValueId", vid.value_or(Json())}};
  const Json* currentAttr = nullptr;
  if (pid) {
    for (const Json& attr : currentAttrs) {
      const Json* name = attr.is_object() ? compilePresent(attr, "attrNameId") : nullptr;
      if (name != nullptr && optimizeNumEq(*name, *pid)) {
        currentAttr = &attr;
        break;
      }
    }
  }
  if (currentAttr != nullptr) {
    if (const Json* name = jsonstrict::Member(*currentAttr, "attrName"); compileNonEmpty(name))
      attribute["attrName"] = *name;
  }
  bool changed = false;
  // Sets the value on the attribute before comparing, so an unchanged text is still sent when the
  // image next to it changes. Only a real difference adds a preview row and sets `changed`. If
  // text and image both equal the current ones, the entry is dropped and only the warnings remain.
  auto change = [&](const std::string& value, std::string_view key, std::string_view kind, std::string_view same) {
    if (value.empty()) return;
    attribute[std::string(key)] = value;
    const Json* before = currentAttr != nullptr ? compilePresent(*currentAttr, key) : nullptr;
    if (before != nullptr && before->is_string() && before->get_ref<const std::string&>() == value) {
      lists.warnings.push_back(
          fmt::format("trade.sku(skuId={}) {}与当前值一致，未计入改动", compileText(*skuId), same));
      return;
    }
    Json p = compilePreviewEntry("trade", "sku", "EDIT", compileOrNull(before), value);
    p["skuId"] = *skuId;
    p["pid"] = pid.value_or(Json());
    p["vid"] = vid.value_or(Json());
    p["valueKind"] = kind;
    lists.preview.push_back(std::move(p));
    changed = true;
  };
  change(text, "attrValue", "text", "文本");
  change(image, "imageUrl", "image", "图片");
  if (!changed) return std::nullopt;
  return Json{{"operationType", "EDIT"}, {"skuId", *skuId}, {"skuAttributes", Json::array({std::move(attribute)})}};
}

Json optimizeCompileTrade(const Json& group, const Json& components, const std::vector<Json>& items,
                          std::string_view productId, CompileLists& lists) {
  Json params = Json{{"productId", compileProductID(productId)}};
  const Json& skus = listMember(objectMember(components, "trade"), "sku");
  // Built from the selected pairs that carry a `skuId`. When two pairs share the same pid and vid,
  // the later one overwrites the earlier.
  PairMap skuIdByPair;
  for (const Json* pair : compileSkuItemPairs(items)) {
    if (const Json* id = compilePresent(*pair, "skuId")) {
      skuIdByPair[compilePairKey(compileOrNull(compilePresent(*pair, "pid")),
                                 compileOrNull(compilePresent(*pair, "vid")))] = *id;
    }
  }
  const PairMap pidByVid = optimizeCollectPairPids(items);
  if (const Json* sku = compilePresent(group, "sku")) {
    if (!sku->is_array()) {
      lists.errors.push_back(fmt::format("trade.sku 必须是数组，收到: {}", valueKindLabel(*sku)));
    } else {
      Json entries = Json::array();
      for (std::size_t i = 0; i < sku->size(); ++i) {
        const Json& element = (*sku)[i];
        if (!element.is_object()) {
          lists.errors.push_back(fmt::format("trade.sku 第 {} 项不是对象，无法编译", i));
          continue;
        }
        if (std::optional<Json> e = optimizeCompileSkuEntry(element, i, skus, skuIdByPair, pidByVid, lists)) {
          entries.push_back(std::move(*e));
        }
      }
      // As with attributes and images, an empty list is not sent, so `params` keeps its single key
      // when every SKU entry was skipped.
      if (!entries.empty()) params["sku"] = std::move(entries);
    }
  }
  compileWarnForeignKeys(group, {"sku"}, "trade", lists.warnings);
  return params;
}

// ---- selling point ----

Json optimizeCompileDetail(const Json& group, const Json& components, std::string_view productId, CompileLists& lists) {
  Json params = Json{{"productId", compileProductID(productId)}};
  compileReplaceText(group, objectMember(components, "detail"), "detail", "productSellingPoint", params, lists);
  compileWarnForeignKeys(group, {"productSellingPoint"}, "detail", lists.warnings);
  return params;
}

// Tests only that a key exists, so {"trade": null} counts as having a group. The null is skipped
// later, when the groups are compiled.
bool compileHasGroupKey(const Json& object) {
  for (const std::string& group : optimizeWriteBackGroups()) {
    if (object.contains(group)) return true;
  }
  return false;
}

}  // namespace

// The order here is the order in which groups are compiled and placed in the output. Returning a
// reference to one static vector matters to callers that pair begin() and end() from two separate
// calls.
const std::vector<std::string>& optimizeWriteBackGroups() {
  static const std::vector<std::string> groups{"basicInfo", "trade", "detail"};
  return groups;
}

// Finds the object that holds the groups, whether bare or wrapped. Under `data`, then `model`, it
// accepts an object or a string containing JSON, and there prefers an inner `result`. For example,
// {"data": {"result": {"trade": {}}}} yields {"trade": {}}. The value is returned as a copy, so it
// does not depend on the input.
std::expected<Json, errors::Error> optimizeUnwrapComponents(const Json& value, std::string_view label) {
  if (!value.is_object()) return std::unexpected(errors::New(fmt::format("{} 必须是 JSON 对象", label)));
  if (compileHasGroupKey(value)) return value;
  for (std::string_view key : {"data", "model"}) {
    const Json* member = jsonstrict::Member(value, key);
    if (member == nullptr) continue;
    Json inner = *member;
    if (inner.is_string()) {
      auto decoded = decodeJSONUseNumber(inner.get<std::string>());
      // Text that does not decode becomes null, fails the object test below and lets the search go
      // on with the next wrapper key.
      inner = decoded ? std::move(*decoded) : Json();
    }
    if (!inner.is_object()) continue;
    const Json* result = jsonstrict::Member(inner, "result");
    if (result != nullptr && result->is_object() && compileHasGroupKey(*result)) return *result;
    if (compileHasGroupKey(inner)) return inner;
  }
  return std::unexpected(errors::New(fmt::format("{} 中未找到 basicInfo/trade/detail 任一分组", label)));
}

// Accepts either a bare array or an object with an `items` array. Anything else gives an empty
// list rather than an error, and elements that are not objects are left out.
std::vector<Json> optimizeSelectedItems(const Json& items) {
  const Json* list = items.is_array() ? &items : jsonstrict::Member(items, "items");
  std::vector<Json> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& item : *list) {
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

// Unwraps both inputs, compiles each group present in the proposal, warns about unknown groups and
// finally matches the changes to the selected items. `EditParams` may already hold groups when a
// later one fails, so callers must look at `Valid` before using it.
OptimizeCompileOutput optimizeCompileResult(const Json& result, const Json& items, const Json& context,
                                            std::string_view productId) {
  OptimizeCompileOutput out;
  Json preview = Json::array();
  // Valid exactly when no error was found on the way.
  auto finish = [&] {
    out.Valid = out.Errors.empty();
    out.Preview = std::move(preview);
    return std::move(out);
  };
  auto components = optimizeUnwrapComponents(result, "result");
  if (!components) out.Errors.push_back(components.error().Text());
  auto current = optimizeUnwrapComponents(context, "编辑上下文");
  if (!current) out.Errors.push_back(current.error().Text());
  // Both inputs are unwrapped before this check, so a run with two unusable inputs reports both
  // errors.
  if (!out.Errors.empty()) return finish();

  const std::vector<Json> selected = optimizeSelectedItems(items);
  CompileLists lists{out.Errors, out.Warnings, preview};
  for (const std::string& group : optimizeWriteBackGroups()) {
    const Json* value = compilePresent(*components, group);
    if (value == nullptr) continue;
    if (!value->is_object()) {
      out.Errors.push_back(fmt::format("result.{} 必须是 JSON 对象", group));
      continue;
    }
    Json params;
    if (group == "basicInfo") {
      params = optimizeCompileBasicInfo(*value, *current, selected, productId, lists);
    } else if (group == "trade") {
      params = optimizeCompileTrade(*value, *current, selected, productId, lists);
    } else {
      params = optimizeCompileDetail(*value, *current, productId, lists);
    }
    // `productId` is always there, so only a second key proves a change. A group whose title
    // equals the current one and has nothing else stays at size 1 and is not sent.
    if (params.size() > 1) out.EditParams.emplace_back(group, std::move(params));
  }
  for (const std::string& key : jsonstrict::SortedKeys(*components)) {
    if (std::find(optimizeWriteBackGroups().begin(), optimizeWriteBackGroups().end(), key) ==
        optimizeWriteBackGroups().end()) {
      out.Warnings.push_back(fmt::format("result.{} 不在回写白名单（basicInfo/trade/detail），已忽略", key));
    }
  }
  if (!out.Errors.empty()) return finish();
  // Must come before finish(), which moves the preview out. It is skipped when there are errors,
  // because the preview would then describe an incomplete set of changes.
  out.ItemOutcomes = optimizeReconcileItems(selected, preview);
  // An empty result is still valid: having nothing to write is a warning, not an error.
  if (out.EditParams.empty()) out.Warnings.emplace_back("result 中无可回写的编辑字段");
  return finish();
}

}  // namespace sellbox::execpipeline
