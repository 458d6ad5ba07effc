// Collecting items across the pages of one catalog command: the page number or cursor is advanced and the call made
// again until the source is exhausted, a target or limit is met, a cursor repeats, or the reply's shape is unknown.
// A run that stops short returns a resume object naming the params to call next; one that left a page's tail unread
// resumes from that page again and says it is not lossless.
#include "app/calls/collect.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <set>
#include <utility>

#include "app/calls/reasons.hpp"
#include "catalogrun/catalog_command.hpp"
#include "jsonstrict/values.hpp"
#include "ctx/context.hpp"
#include "executor/runner.hpp"
#include "ir/command.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app {
namespace {

using CollectJSON = jsonstrict::Value;


// An empty subreason or hint is left out of the error's options altogether, so callers pass ""
// when a reason alone is enough.
errors::Error collectValidationError(std::string message, std::string reason, std::string subreason,
                                     std::string hint = {}) {
  errors::Options options{errors::WithReason(std::move(reason))};
  if (!subreason.empty()) options.push_back(errors::WithSubreason(std::move(subreason)));
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(std::move(message), options);
}

errors::Error collectSchemaPathError(std::string message) {
  return collectValidationError(std::move(message), calls::reasons::kInvalidSchemaPath, "");
}

// The text after the leading "$" and "." are dropped, as the path messages
// quote it.
std::string collectStrippedPath(std::string_view path) {
  // Only one "$" and one "." go: "$.data.items" becomes "data.items", and "$" alone becomes empty,
  // which the path parser refuses. With "$..a" a leading dot remains, so the split yields a blank
  // first key and the path is invalid.
  std::string_view p = strutil::TrimSpace(path);
  if (!p.empty() && p.front() == '$') p.remove_prefix(1);
  if (!p.empty() && p.front() == '.') p.remove_prefix(1);
  return std::string(p);
}

bool collectSchemaHasProperty(const std::optional<ir::Schema>& schema, std::string_view name) {
  return schema.has_value() && schema->Properties.find(std::string(name)) != schema->Properties.end();
}

// A cursor parameter declared on the tool wins, even when the tool says it is not paginated.
// Otherwise the input schema is searched for a familiar name, in the listed order, unless
// Paginated is explicitly false. An empty result means the run is not in cursor mode.
std::string collectCursorParamFor(const ir::Tool& tool) {
  if (!tool.CursorParam.empty()) return std::string(strutil::TrimSpace(tool.CursorParam));
  if (tool.Paginated.value_or(true) && tool.InputSchema.has_value()) {
    for (std::string_view name : {"cursor", "nextCursor", "next_cursor", "pageToken", "page_token"}) {
      if (collectSchemaHasProperty(tool.InputSchema, name)) return std::string(name);
    }
  }
  return {};
}

// The caller's path comes first, then the tool's own parameter, then the first familiar name in
// the input schema. Blank settings fall through to the next source, and an empty result means
// there is no page number to advance.
std::string collectPagePathFor(const CollectOptions& options, const ir::Tool& tool) {
  if (std::string p = std::string(strutil::TrimSpace(options.PagePath)); !p.empty()) return p;
  if (std::string p = std::string(strutil::TrimSpace(tool.PageParam)); !p.empty()) return p;
  for (std::string_view name : {"pageNo", "page", "currentPage"}) {
    if (collectSchemaHasProperty(tool.InputSchema, name)) return std::string(name);
  }
  return {};
}

// An explicit flag decides, false included; the output schema is consulted only when the flag is
// unset. The paging loop uses this to tell a one-reply command from one whose paging it cannot
// drive.
bool collectDeclaredPaginated(const ir::Tool& tool) {
  if (tool.Paginated.has_value()) return *tool.Paginated;
  return collectSchemaHasProperty(tool.OutputSchema, "nextCursor") || collectSchemaHasProperty(tool.OutputSchema, "next_cursor");
}

// Present and not null: the value at a path of an object, ignoring path
// errors (callers that must report them look the path up themselves).
const CollectJSON* collectPresentAt(const CollectJSON& root, std::string_view path) {
  // Three outcomes fold into nullptr here: an invalid path, a missing key and a JSON null. The
  // pointer returned refers into root, so it must not be used after root is changed or destroyed.
  auto found = collectLookupPath(root, path);
  if (!found || *found == nullptr || (*found)->is_null()) return nullptr;
  return *found;
}

// Numbers keep their exact text so that distinct large ids never share a
// key; everything else uses the default text form.
std::string collectDedupeKey(const CollectJSON& item, std::string_view path) {
  const CollectJSON* v = collectPresentAt(item, path);
  // An empty key means the item cannot be compared; the paging loop keeps such items instead of
  // treating them as duplicates of one another.
  if (v == nullptr) return {};
  if (jsonstrict::IsNumber(*v)) return jsonstrict::NumberText(*v);
  return jsonstrict::stringFromAny(*v);
}

// An empty array passes, because a page without items is still a recognised page. One element that
// is not an object rejects the whole array, so a list of plain ids is not taken for items.
bool collectIsListOfObjects(const CollectJSON& value) {
  if (!value.is_array()) return false;
  for (const CollectJSON& element : value) {
    if (!element.is_object()) return false;
  }
  return true;
}

std::vector<ir::JSONValue> collectElementsOf(const CollectJSON& list) {
  std::vector<ir::JSONValue> out;
  out.reserve(list.size());
  for (const CollectJSON& element : list) out.emplace_back(element);
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, errors::Error> normalizeCollectPath(std::string_view path) {
  std::string p = collectStrippedPath(path);
  if (p.empty()) return std::unexpected(collectSchemaPathError("JSON path must not be empty"));
  std::vector<std::string> parts = strutil::Split(p, ".");
  for (const std::string& part : parts) {
    // Blank segments are refused, as in "a..b" or "a.", but other segments keep their inner
    // spaces: "a. b" names the keys "a" and " b".
    if (strutil::TrimSpace(part).empty()) {
      return std::unexpected(collectSchemaPathError(fmt::format("JSON path {} is invalid", strutil::Quote(p))));
    }
  }
  return parts;
}

std::expected<const CollectJSON*, errors::Error> collectLookupPath(const CollectJSON& root, std::string_view path) {
  auto parts = normalizeCollectPath(path);
  if (!parts) return std::unexpected(parts.error());
  const CollectJSON* current = &root;
  for (const std::string& part : *parts) {
    current = jsonstrict::Member(*current, part);
    // A missing key is a successful lookup holding nullptr, while a key present with null gives a
    // pointer to that null. Callers test both where the difference matters.
    if (current == nullptr) return nullptr;
  }
  return current;
}

// A failure leaves root as it was. Once a missing object has been created, every deeper key is
// missing too, so the crossing error can only arise before the first change. The final key is
// overwritten whatever it held.
std::expected<void, errors::Error> collectSetPath(CollectJSON& root, std::string_view path, CollectJSON value) {
  auto parts = normalizeCollectPath(path);
  if (!parts) return std::unexpected(parts.error());
  auto crossing = [&] {
    return collectSchemaPathError(
        fmt::format("JSON path {} crosses a non-object field", strutil::Quote(collectStrippedPath(path))));
  };
  if (root.is_null()) root = CollectJSON::object();
  if (!root.is_object()) return std::unexpected(crossing());
  CollectJSON* current = &root;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string& key = (*parts)[i];
    auto it = current->find(key);
    // For "query.page" on an empty object this creates "query", and the assignment after the loop
    // then puts the page number inside it.
    if (it == current->end()) {
      current = &((*current)[key] = CollectJSON::object());
      continue;
    }
    if (!it->is_object()) return std::unexpected(crossing());
    current = &*it;
  }
  (*current)[parts->back()] = std::move(value);
  return {};
}

// Searches depth first: {"result":{"list":[{"id":1}]}} is followed through "result" to "list". A
// key that is present but leads to no list does not end the search; the next key is tried. An
// empty list does end it, as it counts as recognised.
CollectItemsFound collectItemsFromValueRecognized(const CollectJSON& value) {
  if (collectIsListOfObjects(value)) return {collectElementsOf(value), true};
  if (value.is_object()) {
    for (std::string_view key : {"items", "model", "records", "result", "results", "list", "data"}) {
      const CollectJSON* inner = jsonstrict::Member(value, key);
      if (inner == nullptr) continue;
      if (auto found = collectItemsFromValueRecognized(*inner); found.Recognized) return found;
    }
  }
  return {};
}

CollectItemsFound collectItemsFromEnvelopeRecognized(const CollectJSON& payload) {
  // Looking under "data" first matters when both levels carry a list: in
  // {"items":[A],"data":{"items":[B]}} the result is B, although "items" precedes "data" in the
  // key order of the general search.
  if (const CollectJSON* data = jsonstrict::Member(payload, "data")) {
    if (auto found = collectItemsFromValueRecognized(*data); found.Recognized) return found;
  }
  return collectItemsFromValueRecognized(payload);
}

std::expected<CollectItemsFound, errors::Error> collectItemsForPath(const CollectJSON& payload, std::string_view itemsPath) {
  if (strutil::TrimSpace(itemsPath).empty()) return collectItemsFromEnvelopeRecognized(payload);
  auto found = collectLookupPath(payload, itemsPath);
  if (!found) return std::unexpected(found.error());
  // A missing path is reported through Recognized and left to the caller to judge. A null at the
  // path is a value that is no list, so it fails just below with items_path_not_array.
  if (*found == nullptr) return CollectItemsFound{};
  if (!collectIsListOfObjects(**found)) {
    return std::unexpected(collectValidationError(
        fmt::format("items path {} does not select an array of objects", strutil::Quote(std::string(strutil::TrimSpace(itemsPath)))),
        calls::reasons::kInvalidSchemaPath, "items_path_not_array"));
  }
  return CollectItemsFound{collectElementsOf(**found), true};
}

// Each fact is searched for separately over the same candidates, so they may come from different
// levels: {"meta":{"total":40},"data":{"nextCursor":"c2"}} yields a total of 40 and the cursor c2.
// The candidate pointers refer into payload and are dropped on return.
CollectPagination collectPaginationFromEnvelope(const CollectJSON& payload) {
  CollectPagination out;
  if (!payload.is_object()) return out;
  std::vector<const CollectJSON*> candidates;
  auto addObject = [&](const CollectJSON* v) {
    if (v != nullptr && v->is_object()) candidates.push_back(v);
  };
  const CollectJSON* meta = jsonstrict::Member(payload, "meta");
  const CollectJSON* data = jsonstrict::Member(payload, "data");
  // The order of these calls is the precedence. Anything that is not an object is skipped by
  // addObject, so an array under "data" adds no candidate.
  if (meta != nullptr) addObject(jsonstrict::Member(*meta, "pagination"));
  addObject(meta);
  if (data != nullptr) addObject(jsonstrict::Member(*data, "pagination"));
  addObject(data);
  addObject(&payload);

  for (const CollectJSON* c : candidates) {
    if (out.HasMore) break;
    for (std::string_view key : {"has_more", "hasMore"}) {
      const CollectJSON* v = jsonstrict::Member(*c, key);
      if (v == nullptr) continue;
      // A value that does not convert to a boolean counts as not reported, and the search moves on
      // to the next key or level.
      if (auto b = jsonstrict::collectBoolFromAny(*v)) {
        out.HasMore = *b;
        break;
      }
    }
  }
  for (const CollectJSON* c : candidates) {
    if (!out.NextCursor.empty()) break;
    for (std::string_view key : {"next_cursor", "nextCursor", "nextPageToken", "pageToken"}) {
      const CollectJSON* v = jsonstrict::Member(*c, key);
      if (v == nullptr) continue;
      std::string text = std::string(strutil::TrimSpace(jsonstrict::defaultTextForm(*v)));
      // Blank text and "<nil>" mean no cursor, so such an entry does not hide a usable cursor
      // further down the candidates.
      if (!text.empty() && text != "<nil>") {
        out.NextCursor = std::move(text);
        break;
      }
    }
  }
  for (const CollectJSON* c : candidates) {
    if (out.Total) break;
    for (std::string_view key : {"total", "total_count", "totalCount"}) {
      const CollectJSON* v = jsonstrict::Member(*c, key);
      if (v == nullptr) continue;
      // Negative totals are ignored and the search continues. Zero is accepted here, but the
      // paging loop does not take a zero total as proof that the source is exhausted.
      if (auto n = jsonstrict::numericParam(*v); n && *n >= 0) {
        out.Total = *n;
        break;
      }
    }
  }
  return out;
}

std::string collectClaimScope(std::string_view commandText, const CollectOptions& options) {
  if (std::string scope = std::string(strutil::TrimSpace(options.ClaimScope)); !scope.empty()) return scope;
  // With TargetItems 50 and DedupeBy "id" the text begins "first 50 unique items collected from";
  // without a dedupe path the word "unique" is left out.
  const char* noun = strutil::TrimSpace(options.DedupeBy).empty() ? "items" : "unique items";
  return fmt::format("first {} {} collected from {} (collection order only; no business ordering implied)",
                     options.TargetItems, noun, commandText);
}

// The page number and cursor are read from the given params, so the caller chooses where to
// continue: params kept from before a page's call repeat that page, advanced params name the next
// one.
CollectJSON collectResume(std::string_view commandText, const CollectJSON& params, std::string_view pagePath,
                    std::string_view cursorParam, const CollectOptions& options) {
  CollectJSON resume = CollectJSON::object();
  resume["command"] = std::string(commandText);
  resume["params"] = jsonstrict::cloneJSONMap(params);
  if (std::string page = std::string(strutil::TrimSpace(pagePath)); !page.empty()) {
    resume["page_path"] = page;
    if (const CollectJSON* v = collectPresentAt(params, page)) resume["next_page"] = *v;
  }
  if (std::string cursor = std::string(strutil::TrimSpace(cursorParam)); !cursor.empty()) {
    resume["cursor_path"] = cursor;
    const CollectJSON* v = collectPresentAt(params, cursor);
    // In cursor mode the key is written even when the params hold no cursor; null then stands for
    // starting without one.
    resume["next_cursor"] = v != nullptr ? *v : CollectJSON();
  }
  if (std::string items = std::string(strutil::TrimSpace(options.ItemsPath)); !items.empty()) resume["items_path"] = items;
  resume["dedupe_by"] = std::string(strutil::TrimSpace(options.DedupeBy));
  return resume;
}

CollectJSON collectResultJSON(const CollectResult& r) {
  CollectJSON out = CollectJSON::object();
  out["command"] = r.Command;
  CollectJSON& pages = out["pages"] = CollectJSON::array();
  // An unset entry becomes null instead of being skipped, so positions in the array match those in
  // Pages.
  for (const ir::JSONValue& page : r.Pages) pages.push_back(page ? *page : CollectJSON());
  CollectJSON& items = out["items"] = CollectJSON::array();
  for (const ir::JSONValue& item : r.Items) items.push_back(item ? *item : CollectJSON());
  out["pages_fetched"] = r.PagesFetched;
  out["items_seen"] = r.ItemsSeen;
  out["unique_items"] = r.UniqueItems;
  out["source_complete"] = r.SourceComplete;
  out["task_complete"] = r.TaskComplete;
  if (!r.Status.empty()) out["status"] = r.Status;
  out["stop_reason"] = r.StopReason;
  if (!r.ClaimScope.empty()) out["claim_scope"] = r.ClaimScope;
  // A reported false is written too; only an unknown state leaves the key out, so readers can tell
  // "no more" from "not known".
  if (r.HasMore) out["has_more"] = *r.HasMore;
  if (!r.NextCursor.empty()) out["next_cursor"] = r.NextCursor;
  if (r.NextPage && !r.NextPage->is_null()) out["next_page"] = *r.NextPage;
  if (r.Resume) out["resume"] = *r.Resume;
  return out;
}

std::expected<CollectResult, errors::Error> collectCommandPages(const ctx::Context& context, executor::Runner& runner,
                                                                const CollectJSON& inputParams,
                                                                const CollectOptions& inputOptions,
                                                                const ir::Product& product, const ir::Tool& tool) {
  // Paging writes page numbers and cursors into this copy, which keeps the caller's params
  // unchanged.
  CollectJSON params = jsonstrict::cloneJSONMap(inputParams);
  CollectOptions options = inputOptions;
  if (options.TargetItems < 0) {
    return std::unexpected(collectValidationError(
        "--target-items must be zero or greater", calls::reasons::kInvalidParameterValue, "invalid_target_items",
        "Use zero to disable the bounded target, or pass a positive item count."));
  }
  if (options.MaxPages < 1) options.MaxPages = kCollectDefaultMaxPages;
  if (options.MaxItems < 1) options.MaxItems = kCollectDefaultMaxItems;
  // This compares against the limit after defaulting: a target of 2000 with MaxItems 0 is checked
  // against 1000 and refused. It also ensures that the item limit cannot stop the run before the
  // target is reached.
  if (options.MaxItems < options.TargetItems) {
    return std::unexpected(collectValidationError(
        "--target-items cannot exceed --max-items", calls::reasons::kInvalidParameterValue, "target_exceeds_max_items",
        "Increase --max-items or lower --target-items so the target is reachable."));
  }

  const std::string cursorParam = collectCursorParamFor(tool);
  const bool cursorMode = !cursorParam.empty();
  const std::string pagePath = collectPagePathFor(options, tool);
  const std::string dedupePath = std::string(strutil::TrimSpace(options.DedupeBy));
  // A missing or null page number starts at 1, so the first request and any resume object name it
  // explicitly. This is done in cursor mode as well, though there the number is never advanced.
  if (!pagePath.empty()) {
    auto current = collectLookupPath(params, pagePath);
    if (!current) return std::unexpected(current.error());
    if (*current == nullptr || (*current)->is_null()) {
      if (auto set = collectSetPath(params, pagePath, CollectJSON(1)); !set) return std::unexpected(set.error());
    }
  }
  std::set<std::string, std::less<>> usedCursors;
  if (cursorMode) {
    if (const CollectJSON* v = collectPresentAt(params, cursorParam)) {
      // The starting cursor counts as used, so a reply that points back to the page the run began
      // with is caught as a loop.
      if (std::string text = std::string(strutil::TrimSpace(jsonstrict::defaultTextForm(*v))); !text.empty() && text != "<nil>") usedCursors.insert(text);
    }
  }

  CollectResult result;
  result.Command = ir::CommandString(product, tool);
  std::set<std::string, std::less<>> seenKeys;
  const auto target = static_cast<std::size_t>(options.TargetItems);
  const auto maxItems = static_cast<std::size_t>(options.MaxItems);

  auto resumeFrom = [&](const CollectJSON& from) {
    return collectResume(result.Command, from, pagePath, cursorParam, options);
  };
  auto markLossy = [](CollectJSON& resume) {
    resume["lossless"] = false;
    resume["lossless_reason"] = "page_tail_unconsumed";
  };
  // Every successful exit goes through here, which is why UniqueItems is set in this one place. It
  // counts the collected items, which includes repeats when no dedupe path is given.
  auto finish = [&](std::string_view reason) {
    result.StopReason = std::string(reason);
    result.UniqueItems = static_cast<std::int64_t>(result.Items.size());
    return result;
  };
  // An exhausted source completes the task even when fewer items than the target were found, since
  // nothing is left to collect.
  auto exhaust = [&] {
    result.SourceComplete = true;
    result.TaskComplete = true;
    result.HasMore = false;
    return finish(kCollectSourceExhausted);
  };

  while (true) {
    // Taken before the call, so that stops which must repeat this page can resume from the very
    // params that requested it, whatever happens to params later.
    const CollectJSON snapshot = params;
    auto page = catalogrun::runCatalogCommand(context, runner, params, product, tool);
    // A failing call on any page drops the pages and items gathered so far; the caller receives
    // only the error.
    if (!page) return std::unexpected(page.error());
    const CollectJSON envelope = page->has_value() ? **page : CollectJSON();
    result.Pages.emplace_back(envelope);
    ++result.PagesFetched;

    auto found = collectItemsForPath(envelope, options.ItemsPath);
    if (!found) return std::unexpected(found.error());
    if (!found->Recognized) {
      // A path the caller named must exist, so its absence is an error. Without one, an unknown
      // shape is a normal stop that keeps the earlier pages and resumes from this one.
      if (!strutil::TrimSpace(options.ItemsPath).empty()) {
        return std::unexpected(collectValidationError(
            fmt::format("items path {} was not found in the response", strutil::Quote(std::string(strutil::TrimSpace(options.ItemsPath)))),
            calls::reasons::kInvalidSchemaPath, "items_path_not_found"));
      }
      result.Status = std::string(kCollectItemsShapeUnrecognized);
      result.Resume = resumeFrom(snapshot);
      return finish(kCollectItemsShapeUnrecognized);
    }
    const std::vector<ir::JSONValue>& items = found->Items;
    // The whole page is counted, with duplicates and items beyond a stop. A target of 5 met on a
    // page of 20 gives items_seen 20 and unique_items 5.
    result.ItemsSeen += static_cast<std::int64_t>(items.size());

    bool maxItemsInPage = false;
    bool targetReached = false;
    bool tailUnconsumed = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!dedupePath.empty()) {
        std::string key = collectDedupeKey(*items[i], dedupePath);
        // Duplicates are dropped before the limit is checked, so they cannot trip it. With a limit
        // of 3 and keys 1, 2, 3, 1 the page is fully consumed; with 1, 2, 3, 4 the fourth item
        // marks the page as cut.
        if (!key.empty() && seenKeys.contains(key)) continue;
        if (!key.empty() && key != "<nil>") seenKeys.insert(std::move(key));
      }
      if (result.Items.size() >= maxItems) {
        maxItemsInPage = true;
        break;
      }
      result.Items.push_back(items[i]);
      if (target > 0 && result.Items.size() >= target) {
        targetReached = true;
        // True only if items follow the one that met the target. With a target of 5 it is false
        // for a page of 5 and true for a page of 20, even if the remaining items are all
        // duplicates.
        tailUnconsumed = i + 1 < items.size();
        break;
      }
    }

    const CollectPagination pagination = collectPaginationFromEnvelope(envelope);
    // A page that reports nothing leaves the last known answer in place.
    if (pagination.HasMore) result.HasMore = pagination.HasMore;
    const bool reportedMore = pagination.HasMore == true;
    // An explicit false settles it. Without that, a positive total already reached or, in cursor
    // mode, a missing next cursor is enough, but a reported true overrules both. With a total of
    // 40 and pages of 20, the second page ends the run unless it says there is more.
    const bool exhausted = pagination.HasMore == false ||
                           (pagination.Total && *pagination.Total > 0 && result.ItemsSeen >= *pagination.Total &&
                            !reportedMore) ||
                           (cursorMode && pagination.NextCursor.empty() && !reportedMore);

    // This has to precede the exhausted check: a cut page leaves items uncollected even when it is
    // the last one, so the source must not be reported complete. Resuming fetches the same page
    // again, including the items already taken from it.
    if (maxItemsInPage) {
      result.HasMore = true;
      result.Resume = resumeFrom(snapshot);
      markLossy(*result.Resume);
      return finish(kCollectMaxItemsReached);
    }
    if (targetReached) {
      result.TaskComplete = true;
      result.ClaimScope = collectClaimScope(result.Command, options);
      // Reaching the target on the final item of an exhausted source reports source_exhausted with
      // both completion flags set. If the source may go on or the page has a tail, the reason is
      // target_reached.
      if (!exhausted || tailUnconsumed) {
        result.HasMore = true;
        if (cursorMode) {
          result.NextCursor = jsonstrict::stringFromAny(collectPresentAt(params, cursorParam));
        } else if (!pagePath.empty()) {
          if (const CollectJSON* v = collectPresentAt(params, pagePath)) {
            if (auto n = jsonstrict::numericParam(*v)) result.NextPage = CollectJSON(*n);
          }
        }
        // The params have not been advanced yet, so this names the page just read, and replay_page
        // says so. Only an unread tail adds the lossless marks.
        result.Resume = resumeFrom(params);
        (*result.Resume)["replay_page"] = true;
        if (tailUnconsumed) markLossy(*result.Resume);
        return finish(kCollectTargetReached);
      }
      result.SourceComplete = true;
      result.HasMore = false;
      return finish(kCollectSourceExhausted);
    }
    if (exhausted) return exhaust();

    if (!cursorMode && !pagePath.empty()) {
      // In page-number mode an empty page ends the run, which stops sources that report neither a
      // total nor has-more. If has-more is true, empty pages are stepped over until a limit
      // applies.
      if (items.empty() && !reportedMore) return exhaust();
      const CollectJSON* current = collectPresentAt(params, pagePath);
      std::optional<std::int64_t> number = current != nullptr ? jsonstrict::numericParam(*current) : std::nullopt;
      // The largest 64-bit value is refused together with non-numeric ones, because adding 1 to it
      // would overflow.
      if (!number || *number == std::numeric_limits<std::int64_t>::max()) {
        return std::unexpected(collectValidationError(
            fmt::format("page path {} is not numeric", strutil::Quote(pagePath)), calls::reasons::kInvalidParameterValue,
            "invalid_page_path"));
      }
      const std::int64_t next = *number + 1;
      if (auto set = collectSetPath(params, pagePath, CollectJSON(next)); !set) return std::unexpected(set.error());
      result.NextPage = CollectJSON(next);
    } else if (!cursorMode) {
      // The source offers more, but the request has no known parameter to ask for it. Repeating
      // the call would return the same page, so the run stops here.
      if (reportedMore || !pagination.NextCursor.empty()) {
        result.HasMore = true;
        result.Resume = resumeFrom(snapshot);
        return finish(kCollectPaginationParameterMissing);
      }
      // The tool is declared as paginated but this reply gave no sign either way, so HasMore is
      // left as it is and completeness is not claimed. For other tools a single reply is taken as
      // the whole source.
      if (collectDeclaredPaginated(tool)) {
        result.Resume = resumeFrom(snapshot);
        return finish(kCollectPaginationParameterMissing);
      }
      return exhaust();
    } else if (!pagination.NextCursor.empty()) {
      const std::string& next = pagination.NextCursor;
      // With cursors c1, c2, c1 the second c1 stops the run before another call is made. Without
      // this check the same pages would be fetched again until a limit ended the run.
      if (usedCursors.contains(next)) {
        result.HasMore = true;
        result.NextCursor = next;
        result.Resume = resumeFrom(snapshot);
        return finish(kCollectCursorLoop);
      }
      usedCursors.insert(next);
      // The cursor goes into params for the next round, and remembering it first lets a later
      // repeat be recognised.
      if (auto set = collectSetPath(params, cursorParam, CollectJSON(next)); !set) return std::unexpected(set.error());
      result.NextCursor = next;
    } else {
      // Only has-more true without a cursor is left here.
      result.HasMore = true;
      result.Resume = resumeFrom(snapshot);
      return finish(kCollectCursorMissing);
    }

    // Reached when the page was read to its end and the limit was hit exactly, for example 40
    // items from two pages of 20. The params already name the next page, so the resume object
    // skips nothing and carries no lossless marks. A source that ended at that same point has
    // returned as exhausted above.
    if (result.Items.size() >= maxItems) {
      result.HasMore = true;
      result.Resume = resumeFrom(params);
      return finish(kCollectMaxItemsReached);
    }
    // Checked after the advance, so the resume object points at the first page not fetched. If
    // both limits are met on one page, the item limit is the reason given.
    if (result.PagesFetched >= options.MaxPages) {
      result.HasMore = true;
      result.Resume = resumeFrom(params);
      return finish(kCollectMaxPagesReached);
    }
  }
}

}  // namespace sellbox::app
