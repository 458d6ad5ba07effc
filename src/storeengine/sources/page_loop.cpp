/*
 * Sends the request for one page of a source adapter and turns an accepted page into the command
 * selection that later pages are held to. Saved redaction placeholders are stripped from the
 * parameters before the invoker is called, and an answer without a command path is refused. The
 * selection is derived in a separate step from the accepted page, and a caller hands it back as
 * the expected selection of a following request. No state is kept between calls, so the caller
 * carries the sequence, the attempt and the selection.
 */
#include "storeengine/sources/page_loop.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "storeengine/reasons.hpp"
#include "storeengine/sources/async_tasks.hpp"
#include "storeengine/atomic_files.hpp"
#include "storeengine/sources/raw_pages.hpp"
#include "storeengine/sources/source_invoker.hpp"
#include "storeengine/sources/source_pages.hpp"
#include "storeengine/sources/source_request.hpp"
#include "errors/secrets.hpp"
#include "logging/redact.hpp"
#include "output/files.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using Value = jsonstrict::Value;

// Rebuilds the value recursively. An object member goes only when its key is sensitive and its
// text is exactly the marker, so a real password and an ordinary note reading "[REDACTED]" both
// stay. Array elements are cleaned inside but not removed, so their positions hold.
Value saploopDropPlaceholders(const Value& value) {
  if (value.is_object()) {
    Value out = Value::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it->is_string() && it->get_ref<const std::string&>() == errors::kRedactedMarker &&
          logging::IsSensitiveKey(it.key())) {
        continue;
      }
      out[it.key()] = saploopDropPlaceholders(*it);
    }
    return out;
  }
  if (value.is_array()) {
    Value out = Value::array();
    for (const auto& item : value) out.push_back(saploopDropPlaceholders(item));
    return out;
  }
  return value;
}

}  // namespace

jsonstrict::Value localStoreAnalyticsEphemeralParams(const jsonstrict::Value& params) {
  return saploopDropPlaceholders(params);
}

std::expected<LocalStoreAnalyticsSourceSelection, errors::Error> freezeLocalStoreAnalyticsSourceSelection(
    const LocalStoreAnalyticsSourceAdapter& adapter, const LocalStoreAnalyticsSourcePage& page) {
  LocalStoreAnalyticsSourceSelection selection;
  selection.CommandPath = page.CommandPath;
  // Trimmed, so that the invoker's comparison and the resume proof see the
  // same 64 digits.
  const std::string given = strutil::Trim(page.SchemaHash);
  if (isLocalStoreAnalyticsSHA256(given)) {
    selection.SchemaHash = given;
    return selection;
  }
  // No usable hash from the source: one derived from what was frozen, so
  // every later page of the same command gets the same value.
  Value adapterJSON = localStoreAnalyticsSourceAdapterJSON(adapter);
  // Sorting makes {"b":1,"a":2} and {"a":2,"b":1} hash alike. The other adapter fields keep their
  // encoded order.
  if (auto it = adapterJSON.find("static_params"); it != adapterJSON.end()) *it = jsonstrict::SortedDeep(*it);
  Value document = Value::object();
  document["command_path"] = page.CommandPath;
  document["adapter"] = std::move(adapterJSON);
  jsonstrict::EncodeOptions options;
  options.escape_html = true;
  selection.SchemaHash = strutil::SHA256Hex(jsonstrict::Encode(document, options));
  return selection;
}

std::expected<LocalStoreAnalyticsSourcePage, errors::Error> invokeLocalStoreAnalyticsAdapterPage(
    const ctx::Context& context, LocalStoreAnalyticsSourceInvoker* invoker,
    const LocalStoreAnalyticsSourceAdapter& adapter, const jsonstrict::Value& params, std::int64_t pageSequence,
    const LocalStoreAnalyticsPlanDataset& dataset, std::int64_t attempt,
    const std::optional<LocalStoreAnalyticsSourceSelection>& expectedSelection) {
  LocalStoreAnalyticsSourceRequest request;
  request.Dataset = dataset.Dataset;
  request.Adapter = adapter;
  request.Params = localStoreAnalyticsEphemeralParams(params);
  request.Attempt = attempt;
  request.PageSequence = pageSequence;
  request.ExpectedSelection = expectedSelection;
  auto page = invokeLocalStoreAnalyticsSource(invoker, context, request);
  if (!page) return std::unexpected(page.error());
  // The path is trimmed only for this test; the page goes back with its path as received.
  if (strutil::Trim(page->CommandPath).empty()) {
    return std::unexpected(errors::NewValidation(
        fmt::format("source adapter {} did not return a frozen command selection", strutil::Quote(adapter.Name)),
        {errors::WithReason(reasons::kSourceContractInvalid), errors::WithSubreason("source_selection_missing")}));
  }
  return page;
}

}  // namespace sellbox::storeengine
