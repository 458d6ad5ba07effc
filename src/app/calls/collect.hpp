// The paging engine of the collect command: runs one read-only catalog
// command page after page in this process, finds the item list of each
// reply, drops duplicate items, advances a cursor or a page number in the
// request and stops for exactly one recorded reason. The result says whether
// the source was consumed (source_complete), whether the bounded task was
// fulfilled (task_complete), and carries a resume checkpoint from which a
// later run continues. Nothing is written here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"
#include "ir/json_value.hpp"
#include "ir/model.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app {

// Stop reasons.
inline constexpr std::string_view kCollectSourceExhausted = "source_exhausted";
inline constexpr std::string_view kCollectTargetReached = "target_reached";
inline constexpr std::string_view kCollectMaxItemsReached = "max_items_reached";
inline constexpr std::string_view kCollectMaxPagesReached = "max_pages_reached";
inline constexpr std::string_view kCollectCursorLoop = "cursor_loop";
inline constexpr std::string_view kCollectCursorMissing = "cursor_missing";
inline constexpr std::string_view kCollectPaginationParameterMissing = "pagination_parameter_missing";
inline constexpr std::string_view kCollectItemsShapeUnrecognized = "items_shape_unrecognized";

inline constexpr int kCollectDefaultMaxPages = 10;
inline constexpr int kCollectDefaultMaxItems = 1000;

// The command's flags as the engine reads them.
struct CollectOptions {
  int MaxPages = kCollectDefaultMaxPages;  // below 1: the default
  int MaxItems = kCollectDefaultMaxItems;  // below 1: the default
  std::string DedupeBy;                    // item path; blank: no deduplication
  std::string PagePath;                    // request path of the page number
  std::string ItemsPath;                   // reply path of the item list
  int TargetItems = 0;                     // 0: no target
  std::string ClaimScope;
};

struct CollectResult {
  std::string Command;                       // command
  std::vector<ir::JSONValue> Pages;          // pages: every page's success envelope (null when none)
  std::vector<ir::JSONValue> Items;          // items: unique items (objects), in collection order
  std::int64_t PagesFetched = 0;             // pages_fetched
  std::int64_t ItemsSeen = 0;                // items_seen
  std::int64_t UniqueItems = 0;              // unique_items
  bool SourceComplete = false;               // source_complete
  bool TaskComplete = false;                 // task_complete
  std::string Status;                        // status, left out when empty
  std::string StopReason;                    // stop_reason
  std::string ClaimScope;                    // claim_scope, left out when empty
  std::optional<bool> HasMore;               // has_more, left out when unknown
  std::string NextCursor;                    // next_cursor, left out when empty
  ir::JSONValue NextPage;                    // next_page, left out when absent
  ir::JSONValue Resume;                      // resume, left out when absent
};

// The result under its JSON keys, in the order above.
[[nodiscard]] jsonstrict::Value collectResultJSON(const CollectResult& result);

// Pages through the tool with `params` (a JSON object; never changed).
// Fails with the engine's validation errors (options, paths, page numbers,
// item shapes) or a runner error unchanged; no partial result then.
[[nodiscard]] std::expected<CollectResult, errors::Error> collectCommandPages(
    const ctx::Context& context, executor::Runner& runner, const jsonstrict::Value& params,
    const CollectOptions& options, const ir::Product& product, const ir::Tool& tool);

struct CollectItemsFound {
  std::vector<ir::JSONValue> Items;
  bool Recognized = false;  // with an items path: whether the path was found
};

// With a non-blank items path: the list of objects at that path from the
// envelope's root (not found: Recognized false; anything but a list of
// objects fails). Without: the recognised item list of the envelope.
[[nodiscard]] std::expected<CollectItemsFound, errors::Error> collectItemsForPath(const jsonstrict::Value& payload,
                                                                                 std::string_view itemsPath);
// The item list of `data` when recognised, else of the envelope itself.
[[nodiscard]] CollectItemsFound collectItemsFromEnvelopeRecognized(const jsonstrict::Value& payload);
// A list of objects (empty included), or an object whose first present key
// of items, model, records, result, results, list, data holds one in turn.
[[nodiscard]] CollectItemsFound collectItemsFromValueRecognized(const jsonstrict::Value& value);

struct CollectPagination {
  std::optional<bool> HasMore;       // nullopt: not reported
  std::string NextCursor;            // empty: none
  std::optional<std::int64_t> Total;  // nullopt: not reported
};

// The pagination facts of a page envelope, each from the first of
// meta.pagination, meta, data.pagination, data and the envelope that has it.
[[nodiscard]] CollectPagination collectPaginationFromEnvelope(const jsonstrict::Value& payload);

// The claim scope option trimmed, or "first N [unique ]items collected from
// <command> (collection order only; no business ordering implied)".
[[nodiscard]] std::string collectClaimScope(std::string_view commandText, const CollectOptions& options);

// The resume checkpoint for continuing from `params`; `pagePath` and
// `cursorParam` empty when not in use. Lookups that fail are left out.
[[nodiscard]] jsonstrict::Value collectResume(std::string_view commandText, const jsonstrict::Value& params,
                                              std::string_view pagePath, std::string_view cursorParam,
                                              const CollectOptions& options);

// JSON paths: trimmed, one leading "$" then one leading "." dropped, split
// at "." into object keys. Fails "JSON path must not be empty" or
// "JSON path \"...\" is invalid" (reason invalid_schema_path).
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> normalizeCollectPath(std::string_view path);
// The value at `path` below `root`; nullptr when a key is missing or a
// non-object lies on the way. Fails only for an invalid path.
[[nodiscard]] std::expected<const jsonstrict::Value*, errors::Error> collectLookupPath(const jsonstrict::Value& root,
                                                                                      std::string_view path);
// Sets the value at `path`, creating missing intermediate objects (and
// `root` itself when null); fails for an invalid path or with "JSON path
// \"...\" crosses a non-object field".
[[nodiscard]] std::expected<void, errors::Error> collectSetPath(jsonstrict::Value& root, std::string_view path,
                                                               jsonstrict::Value value);

}  // namespace sellbox::app
