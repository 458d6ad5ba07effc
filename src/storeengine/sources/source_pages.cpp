/*
 * Turns the raw bytes of one fetched page into items and paging fields, then decides from them
 * whether another page is due and with which parameters. Normalisation has to come first, because
 * the later steps read what it filled in. Items must be counted before advancing, since the unique
 * count in the checkpoint is compared with the page's total. The checkpoint carries bound totals,
 * followed cursors and seen key digests from page to page.
 */
#include "storeengine/sources/source_pages.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "catalogrun/exact_source.hpp"
#include "storeengine/reasons.hpp"
#include "storeengine/shared/ads_report_rows.hpp"
#include "storeengine/shared/readers.hpp"
#include "output/files.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using Value = jsonstrict::Value;

errors::Error saspgContractError(std::string message, std::string subreason) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kSourceContractInvalid),
                                                    errors::WithSubreason(std::move(subreason))});
}

std::optional<std::int64_t> saspgLooseInt(const Value* value) {
  if (value == nullptr) return std::nullopt;
  return localStoreAnalyticsInt(*value);
}

// An empty name reads as an absent parameter. The result points into params, so it must not be
// held across a change to it.
const Value* saspgParam(const Value& params, const std::string& name) {
  if (name.empty() || !params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

bool saspgAllObjects(const Value& list) {
  return std::all_of(list.begin(), list.end(), [](const Value& item) { return item.is_object(); });
}

// Fills only what is still unset, so values placed on the page beforehand win over the payload.
// Paths are tried in the adapter's order, and one whose value cannot be read gives way to the
// next.
void saspgFillPaginationView(const LocalStoreAnalyticsPaginationAdapter& p, const Value& payload,
                             LocalStoreAnalyticsSourcePage& page) {
  if (!page.HasMore) {
    for (const auto& path : p.HasMorePaths) {
      if (auto flag = localStoreAnalyticsBool(localStoreAnalyticsPathValue(payload, path))) {
        page.HasMore = flag;
        break;
      }
    }
  }
  if (page.NextCursor.empty() && !page.NextOffset && !page.NextPage) {
    for (const auto& path : p.NextPaths) {
      const Value* found = localStoreAnalyticsPathValue(payload, path);
      if (found == nullptr) continue;
      // The kind decides which field takes the value: the text 3 becomes page 3 for kind page, and
      // a cursor for kind cursor. An unknown kind fills nothing here and is refused only when a
      // further page is due.
      if (p.Kind == "page") {
        page.NextPage = localStoreAnalyticsInt(*found);
      } else if (p.Kind == "offset") {
        page.NextOffset = localStoreAnalyticsInt(*found);
      } else if (p.Kind == "cursor") {
        page.NextCursor = localStoreAnalyticsIDString(found);
      }
      if (!page.NextCursor.empty() || page.NextOffset || page.NextPage) break;
    }
  }
  if (!page.Total) {
    for (const auto& path : p.TotalPaths) {
      if (auto total = saspgLooseInt(localStoreAnalyticsPathValue(payload, path))) {
        page.Total = total;
        break;
      }
    }
  }
}

}  // namespace

errors::Error incompleteLocalStoreAnalyticsPagination(std::string_view adapterName, std::string_view subreason) {
  return errors::NewValidation(
      fmt::format("source adapter {} cannot prove pagination progress", strutil::Quote(adapterName)),
      {errors::WithReason(reasons::kPaginationIncomplete), errors::WithSubreason(std::string(subreason)),
       errors::WithActions({"Resume from the persisted checkpoint after fixing the source pagination contract."})});
}

std::expected<void, errors::Error> normalizeLocalStoreAnalyticsSourcePage(
    const LocalStoreAnalyticsSourceAdapter& adapter, LocalStoreAnalyticsSourcePage& page) {
  if (!page.Raw) {
    return std::unexpected(saspgContractError(
        fmt::format("source adapter {} did not return exact raw bytes", strutil::Quote(adapter.Name)),
        "source_raw_bytes_unavailable"));
  }
  if (!page.Payload.has_value()) {
    auto decoded = catalogrun::decodeLocalStoreAnalyticsRawJSON(*page.Raw);
    if (!decoded) return std::unexpected(decoded.error());
    page.Payload = std::move(*decoded);
  }
  const Value& payload = *page.Payload;

  // Ads rows have a reader of their own. If it yields no object rows, the page stays without items
  // and the configured paths below are searched as for other adapters.
  if (adapter.Name == "ads_report_sql" && adapter.Pagination && !page.ItemsFound) {
    std::vector<Value> rows;
    for (auto& row : localStoreAnalyticsAdsDataRows(payload)) {
      if (row.is_object()) rows.push_back(std::move(row));
    }
    if (!rows.empty()) {
      page.Items = std::move(rows);
      page.ItemsFound = true;
    }
  }

  if (adapter.Pagination) {
    const auto& p = *adapter.Pagination;
    if (!page.ItemsFound) {
      // A null list is only remembered, because a later path may still hold a real array; it means
      // an empty page when none does.
      bool sawNull = false;
      for (const auto& path : p.ItemsPaths) {
        const Value* found = localStoreAnalyticsPathValue(payload, path);
        if (found == nullptr) continue;
        if (found->is_null()) {
          sawNull = true;
          continue;
        }
        if (found->is_array() && saspgAllObjects(*found)) {
          page.Items.assign(found->begin(), found->end());
          page.ItemsFound = true;
          break;
        }
      }
      if (!page.ItemsFound && sawNull) {
        page.Items.clear();
        page.ItemsFound = true;
      }
      if (!page.ItemsFound) {
        // A page without items that says it failed is the service's refusal,
        // with its words, not a page of an unknown shape.
        if (auto answered = validateLocalStoreAnalyticsBusinessSuccess(adapter.Name, payload); !answered) {
          return answered;
        }
        return std::unexpected(saspgContractError(
            fmt::format("paginated adapter {} response has no recognized item array", strutil::Quote(adapter.Name)),
            "pagination_items_missing"));
      }
    }
    saspgFillPaginationView(p, payload, page);
    return {};
  }

  // A task in one of its success states goes on to the full payload check below. In another state
  // only the business answer is checked, and a task without listed success states is accepted as
  // it is.
  if (page.Task) {
    if (page.Task->SuccessStates.empty()) return {};
    if (!localStoreAnalyticsStateMatches(page.Task->Status, page.Task->SuccessStates)) {
      return validateLocalStoreAnalyticsBusinessSuccess(adapter.Name, payload);
    }
  }
  const Value params =
      adapter.StaticParams.has_value() && adapter.StaticParams->is_object() ? *adapter.StaticParams : Value::object();
  return validateLocalStoreAnalyticsSourcePayload(adapter, params, "", page);
}

std::expected<void, errors::Error> validateLocalStoreAnalyticsPaginationTotals(
    const LocalStoreAnalyticsSourceAdapter& adapter, LocalStoreAnalyticsCheckpoint* checkpoint,
    const LocalStoreAnalyticsSourcePage& page) {
  if (!adapter.Pagination || checkpoint == nullptr) return {};
  const std::string key = kLocalStoreAnalyticsPaginationTotalBindingPrefix + adapter.Name;
  Value& bindings = localStoreAnalyticsCheckpointBindings(*checkpoint);
  // Trade orders are fetched as one first page whose reported total is the
  // only proof that nothing is missing (and that an empty list means no
  // orders), so a page without one is refused even though no second page
  // is ever asked for.
  if (adapter.Name == "trade_orders_offset" && !page.Total) {
    return std::unexpected(incompleteLocalStoreAnalyticsPagination(adapter.Name, "total_missing"));
  }
  // An adapter limited to its first page may report a different total on a later call; it replaces
  // the bound one instead of being refused.
  if (!adapter.Pagination->FirstPageOnly) {
    if (page.Total) {
      // The first total has nothing to be compared with and passes. With 120 bound, a page saying
      // 121 is refused and 120 stays bound.
      auto bound = saspgLooseInt(saspgParam(bindings, key));
      if (bound && *bound != *page.Total) {
        return std::unexpected(incompleteLocalStoreAnalyticsPagination(adapter.Name, "total_changed_between_pages"));
      }
    }
  }
  if (page.Total) bindings[key] = *page.Total;
  return {};
}

std::expected<std::optional<jsonstrict::Value>, errors::Error> advanceLocalStoreAnalyticsPagination(
    const LocalStoreAnalyticsSourceAdapter& adapter, const jsonstrict::Value& params,
    LocalStoreAnalyticsCheckpoint* checkpoint, const LocalStoreAnalyticsSourcePage& page) {
  using Result = std::expected<std::optional<Value>, errors::Error>;
  const Result exhausted{std::nullopt};
  if (!adapter.Pagination || adapter.Pagination->FirstPageOnly) return exhausted;
  const auto& p = *adapter.Pagination;
  auto fail = [&](std::string_view subreason) -> Result {
    return std::unexpected(incompleteLocalStoreAnalyticsPagination(adapter.Name, subreason));
  };

  // The count must already include this page's items: after two pages of 2 it is 4, which ends a
  // total of 4. Without a checkpoint it is 0, so a positive total never counts as reached.
  const std::int64_t u = checkpoint == nullptr ? 0 : checkpoint->UniqueItems;
  std::int64_t s = p.DefaultPageSize;
  if (auto size = saspgLooseInt(saspgParam(params, p.PageSizeParam)); size && *size > 0) s = *size;
  const auto n = static_cast<std::int64_t>(page.Items.size());

  if (page.Total) {
    const std::int64_t t = *page.Total;
    // The contradiction checks stand before the equality exit below. Seen 4 of 4 with the flag
    // still true is therefore refused, and not taken as the end.
    if (t < 0 || t < u) return fail("total_contradiction");
    if (page.HasMore == true && u >= t) return fail("has_more_total_contradiction");
    if (page.HasMore == false && u < t) return fail("stopped_before_total");
    // With 95 of 100 seen, 5 are missing: a page size of 20 covers them and the product ranking
    // ends, while a size of 4 does not and the page is refused.
    if (n == 0 && u < t) {
      // The product ranking may stop one short page before its total.
      if (adapter.Name == "shop_product" && u > 0 && s > 0 && s >= t - u) return exhausted;
      return fail("empty_page_before_total");
    }
    if (u == t) return exhausted;
  }
  if (page.HasMore == false) return exhausted;
  // A true flag or an unreached total asks for more; failing both, a full page does: 50 items at
  // size 50 go on, 49 end. With no known size a short page cannot be recognised, so paging
  // continues.
  const bool more = page.HasMore == true || (page.Total && u < *page.Total) || s <= 0 || n >= s;
  if (!more) return exhausted;

  Value next = params.is_object() ? params : Value::object();
  if (p.Kind == "page") {
    std::int64_t current = saspgLooseInt(saspgParam(params, p.PageParam)).value_or(0);
    if (current <= 0) current = 1;
    const std::int64_t target = page.NextPage.value_or(current + 1);
    if (target <= current) return fail("page_not_advanced");
    next[p.PageParam] = target;
  } else if (p.Kind == "cursor") {
    if (page.NextCursor.empty()) return fail("cursor_missing");
    const Value* currentValue = saspgParam(params, p.CursorParam);
    const std::string current = currentValue == nullptr ? "<nil>" : localStoreAnalyticsIDString(currentValue);
    if (current == page.NextCursor) return fail("cursor_not_advanced");
    // Comparing with the current cursor catches only a direct repeat; the recorded list also
    // catches a ring such as c1, c2, c1. The cursor is recorded before the caller has fetched it,
    // so a second call for the same page with the same checkpoint fails as a loop.
    if (checkpoint != nullptr) {
      auto& seen = checkpoint->SeenContinuations;
      if (std::find(seen.begin(), seen.end(), page.NextCursor) != seen.end()) return fail("cursor_loop");
      seen.push_back(page.NextCursor);
    }
    next[p.CursorParam] = page.NextCursor;
  } else if (p.Kind == "offset") {
    const std::int64_t current = saspgLooseInt(saspgParam(params, p.OffsetParam)).value_or(0);
    // The fallback moves by the items received, not by the page size: from 0 with 50 items to 50.
    // An empty page without its own next offset does not move and is refused.
    const std::int64_t target = page.NextOffset.value_or(current + n);
    if (target <= current) return fail("offset_not_advanced");
    next[p.OffsetParam] = target;
  } else {
    return std::unexpected(saspgContractError(fmt::format("adapter {} has unknown pagination kind {}",
                                                          strutil::Quote(adapter.Name), strutil::Quote(p.Kind)),
                                              "pagination_kind_invalid"));
  }
  return Result{std::move(next)};
}

// The separator keeps field borders visible: ab with c and a with bc would otherwise hash alike.
// The order of the values matters too.
std::string localStoreAnalyticsBusinessKeyDigest(const std::vector<std::string>& values) {
  return strutil::SHA256Hex(strutil::Join(values, std::string(1, '\x1f')));
}

std::expected<void, errors::Error> accountLocalStoreAnalyticsItems(const LocalStoreAnalyticsSourceAdapter& adapter,
                                                                   const std::vector<jsonstrict::Value>& items,
                                                                   const jsonstrict::Value& params,
                                                                   LocalStoreAnalyticsCheckpoint& checkpoint,
                                                                   const LocalStoreAnalyticsPlanDataset& dataset) {
  (void)adapter;
  for (const auto& item : items) {
    // Counted before its keys are checked, so a refused item is in ItemsSeen but not in
    // UniqueItems.
    ++checkpoint.ItemsSeen;
    std::vector<std::string> values;
    // Values are gathered in the order of the dataset's keys. With several keys, changing that
    // order changes the digests, and items already seen would count as new.
    for (const auto& key : dataset.BusinessKeys) {
      auto value = localStoreAnalyticsBusinessKeyValue(item, params, key);
      if (!value || strutil::Blank(*value)) {
        return std::unexpected(errors::NewValidation(
            fmt::format("dataset {} item is missing business key {}", strutil::Quote(dataset.Dataset),
                        strutil::Quote(key)),
            {errors::WithReason(reasons::kSourceCompletenessInvalid), errors::WithSubreason("business_key_missing")}));
      }
      values.push_back(std::move(*value));
    }
    if (checkpoint.SeenBusinessKeys.insertNew(localStoreAnalyticsBusinessKeyDigest(values))) ++checkpoint.UniqueItems;
  }
  return {};
}

}  // namespace sellbox::storeengine
