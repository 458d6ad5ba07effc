// The uniform view of a fetched source page (items, more-pages flag, next
// continuation, reported total), the pagination decisions taken from it,
// which refuse every page sequence that cannot prove progress, and the
// counting of items by their business keys so that repeats are noticed.
#pragma once

#include <array>
#include <cstring>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/shared/collect_checkpoint.hpp"
#include "storeengine/sources/payload_contract.hpp"
#include "storeengine/sources/source_params.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

// Fills the page's payload (from the exact bytes when absent), items,
// more-pages flag, continuation and total in place. Pages of adapters
// without pagination are validated here as source payloads.
[[nodiscard]] std::expected<void, errors::Error> normalizeLocalStoreAnalyticsSourcePage(
    const LocalStoreAnalyticsSourceAdapter& adapter, LocalStoreAnalyticsSourcePage& page);

// Binds the total a page reports under "pagination_total:<adapter>" and
// refuses a total that changed between pages. `checkpoint` may be null.
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsPaginationTotals(
    const LocalStoreAnalyticsSourceAdapter& adapter, LocalStoreAnalyticsCheckpoint* checkpoint,
    const LocalStoreAnalyticsSourcePage& page);

// The parameters of the next page, or nullopt when the adapter is
// exhausted. `checkpoint` may be null; a followed cursor is recorded in it.
[[nodiscard]] std::expected<std::optional<jsonstrict::Value>, errors::Error> advanceLocalStoreAnalyticsPagination(
    const LocalStoreAnalyticsSourceAdapter& adapter, const jsonstrict::Value& params,
    LocalStoreAnalyticsCheckpoint* checkpoint, const LocalStoreAnalyticsSourcePage& page);

// reason pagination_incomplete with the subreason.
[[nodiscard]] errors::Error incompleteLocalStoreAnalyticsPagination(std::string_view adapterName,
                                                                    std::string_view subreason);

// SHA-256 hex of the key values joined by the unit separator.
[[nodiscard]] std::string localStoreAnalyticsBusinessKeyDigest(const std::vector<std::string>& values);

// Counts every item into the checkpoint; items counted before a failing
// item stay counted. A key new to the checkpoint's seen keys is appended
// to them.
[[nodiscard]] std::expected<void, errors::Error> accountLocalStoreAnalyticsItems(
    const LocalStoreAnalyticsSourceAdapter& adapter, const std::vector<jsonstrict::Value>& items,
    const jsonstrict::Value& params, LocalStoreAnalyticsCheckpoint& checkpoint,
    const LocalStoreAnalyticsPlanDataset& dataset);

}  // namespace sellbox::storeengine
