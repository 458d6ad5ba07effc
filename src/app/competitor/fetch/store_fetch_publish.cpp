/*
 * Turns the status and summary JSON into bytes with their SHA-256 digests, then hands those same
 * bytes and an encoded receipt to the fetch transaction. The order matters: the digests must exist
 * before the receipt is filled in, and the receipt must be filled in before it is encoded. Each
 * failure comes back as an internal error under kWriteOutputFailed, its text naming the step and
 * the fetch.
 */
#include "app/competitor/fetch/store_fetch_publish.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/fetch/fetch_frame.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::app::competitor {

std::expected<StoreFetchEncoded, errors::Error> encodeCompetitorStoreFetch(
    std::string_view what, const nlohmann::ordered_json& status, const nlohmann::ordered_json& summary,
    const std::vector<std::string>& requestPaths) {
  StoreFetchEncoded out;
  auto statusBytes = marshalCompetitorFetchArtifact(status);
  if (!statusBytes) {
    return std::unexpected(analysisInternalError(fmt::format("encode {} status", what),
                                                           reasons::kWriteOutputFailed, statusBytes.error()));
  }
  auto summaryBytes = marshalCompetitorFetchArtifact(summary);
  if (!summaryBytes) {
    return std::unexpected(analysisInternalError(fmt::format("encode {} summary", what),
                                                           reasons::kWriteOutputFailed, summaryBytes.error()));
  }
  // Last of the three steps that can fail. An error up to here returns before anything is handed
  // to the transaction.
  auto requestSet = fetchFileSetSHA256(requestPaths);
  if (!requestSet) {
    return std::unexpected(analysisInternalError(fmt::format("bind {} requests", what),
                                                           reasons::kWriteOutputFailed, requestSet.error()));
  }
  // Both digests are taken before the two moves below; hashing afterwards would read moved-from
  // strings.
  out.StatusSHA256 = strutil::SHA256Hex(*statusBytes);
  out.SummarySHA256 = strutil::SHA256Hex(*summaryBytes);
  out.Status = std::move(*statusBytes);
  out.Summary = std::move(*summaryBytes);
  out.RequestSetSHA256 = std::move(*requestSet);
  return out;
}

std::expected<void, errors::Error> publishCompetitorStoreFetch(
    const ctx::Context& context, std::string_view what, const std::string& outputDir, std::string_view transaction,
    const FetchBinding& binding, bool replaceExisting, const StoreFetchPaths& paths,
    const StoreFetchEncoded& encoded, const nlohmann::ordered_json& receipt) {
  // The receipt is encoded as given, so the caller must already have bound the digests into it.
  auto receiptBytes = marshalCompetitorFetchArtifact(receipt);
  if (!receiptBytes) {
    return std::unexpected(analysisInternalError(fmt::format("encode {} receipt", what),
                                                           reasons::kWriteOutputFailed, receiptBytes.error()));
  }
  // Uses the bytes kept in `encoded` instead of encoding the JSON again, so the receipt's digests
  // describe the very content handed over here.
  if (auto ok = publishCompetitorFetchTransaction(
          context, outputDir, transaction, binding, replaceExisting,
          {{paths.Status, encoded.Status}, {paths.Summary, encoded.Summary}, {paths.Receipt, *receiptBytes}});
      !ok) {
    return std::unexpected(analysisInternalError(fmt::format("publish {} transaction", what),
                                                           reasons::kWriteOutputFailed, ok.error()));
  }
  return {};
}

}  // namespace sellbox::app::competitor
