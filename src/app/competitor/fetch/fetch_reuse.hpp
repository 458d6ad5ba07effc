// Reuse of what an earlier run of a competitor fetch command left in its
// output directory: frozen request and response files that are written once
// and afterwards only compared, a runner that fetches only the requests
// without a stored reply, and per fetch kind the test that turns stored
// artifacts back into the command's payload, only while they still belong
// to the same run, plan, input, store and requests.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/competitor/shared/fwd.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"

namespace sellbox::app::competitor {

struct FetchInvocationResult;
struct ResolvedFetchTool;
using FetchResponseCheck = std::function<std::expected<void, errors::Error>(std::string_view raw)>;

// Whether two JSON texts hold the same value: key order, spacing and the
// spelling of numbers (1, 1.0, 1e0) do not matter. Decode errors are
// returned; different values give "existing JSON does not match the current
// frozen request".
[[nodiscard]] std::expected<bool, errors::Error> fetchJSONEquivalent(std::string_view a, std::string_view b);
// False without a file; true when the stored file holds `value`; a stored
// file holding anything else is the mismatch error.
[[nodiscard]] std::expected<bool, errors::Error> fetchJSONMatches(const std::string& path,
                                                                           const nlohmann::ordered_json& value);

// Written once: a missing file is written atomically, an equivalent one is
// left alone, a different one is the mismatch error.
[[nodiscard]] std::expected<void, errors::Error> writeCompetitorFetchJSONRecoverable(
    const ctx::Context& context, const std::string& path, const nlohmann::ordered_json& value);
[[nodiscard]] std::expected<void, errors::Error> writeCompetitorFetchRawRecoverable(const ctx::Context& context,
                                                                                   const std::string& path,
                                                                                   std::string_view bytes);

// One result per request, in order. Every stored request file must hold
// its current parameters and every stored reply must have its request and
// pass its check; those replies come back with zero attempts. Only the
// requests without a stored reply are sent, on `workers` workers with two
// attempts each. Nothing is written: the caller stores requests and replies
// with the two writers above, so a request stored without its reply is
// sent again next time. `checks` may be shorter than the requests.
[[nodiscard]] std::expected<std::vector<FetchInvocationResult>, errors::Error>
runCompetitorFetchInvocationsRecoverable(const ctx::Context& context, executor::Runner& runner,
                                         const std::vector<std::string>& requestPaths,
                                         const std::vector<std::string>& responsePaths,
                                         const std::vector<nlohmann::ordered_json>& params, int workers,
                                         const ResolvedFetchTool& tool,
                                         const std::vector<FetchResponseCheck>& checks);
// The same on kFetchWorkers workers, with some requests kept unsent: where
// `unsent` is true the request comes back failed with `unsentReason`, never
// started.
[[nodiscard]] std::expected<std::vector<FetchInvocationResult>, errors::Error>
runCompetitorFetchInvocationsRecoverableExcept(const ctx::Context& context, executor::Runner& runner,
                                               const std::vector<std::string>& requestPaths,
                                               const std::vector<std::string>& responsePaths,
                                               const std::vector<nlohmann::ordered_json>& params,
                                               const ResolvedFetchTool& tool,
                                               const std::vector<FetchResponseCheck>& checks,
                                               const std::vector<bool>& unsent, const std::string& unsentReason);

// The recorded request-set checksum must be that of `requestFiles` (relative
// ones taken from the receipt's directory, none leaving it), in this order.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorFetchRequestSet(
    const std::string& receiptPath, std::string_view recordedSHA256, const std::vector<std::string>& requestFiles);
// "existing fetch <label> does not match the current frozen plan: ..." when
// the two values differ as JSON.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorFetchValue(const nlohmann::ordered_json& stored,
                                                                             const nlohmann::ordered_json& current,
                                                                             std::string_view label);
// Every key of the current scope must be stored with an equal value; keys
// only the stored scope has are allowed.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorFetchScope(const nlohmann::ordered_json& stored,
                                                                             const nlohmann::ordered_json& current,
                                                                             std::string_view label);
// A deep copy through JSON text, so that a frozen plan shares nothing with
// the value it came from and compares the way it will be stored.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> cloneCompetitorFetchValue(
    const nlohmann::ordered_json& source);
// nullopt when the file does not exist; otherwise its decoded JSON. The
// file must be a non-empty regular JSON file that is no link.
[[nodiscard]] std::expected<std::optional<nlohmann::ordered_json>, errors::Error>
decodeExistingCompetitorFetchArtifact(const std::string& path);

// The payload tests: an error when the stored fetch is inconsistent (the
// command fails with reason invalid_data); nullopt when it must be fetched
// again (an artifact is missing, or a shop-product or customer-profile row
// failed); otherwise the payload to print, with "recovered": true.
// `requestScope`, `plan`: the current request scope and fetch plan as JSON.
[[nodiscard]] std::expected<std::optional<nlohmann::ordered_json>, errors::Error> existingSupplierFetchPayload(
    const std::string& summaryPath, const std::string& receiptPath, const FetchBinding& binding,
    const nlohmann::ordered_json& requestScope);
[[nodiscard]] std::expected<std::optional<nlohmann::ordered_json>, errors::Error> existingShopProductFetchPayload(
    const std::string& statusPath, const std::string& summaryPath, const std::string& receiptPath,
    const FetchBinding& binding, const nlohmann::ordered_json& plan);
[[nodiscard]] std::expected<std::optional<nlohmann::ordered_json>, errors::Error>
existingCustomerProfileFetchPayload(const std::string& statusPath, const std::string& summaryPath,
                                    const std::string& receiptPath, const FetchBinding& binding,
                                    const nlohmann::ordered_json& plan);
// Whether a published supplier-metrics receipt has a competitor whose
// metrics failed; false when there is no receipt.
[[nodiscard]] std::expected<bool, errors::Error> supplierMetricsReceiptHasFailedRows(const std::string& receiptPath);
[[nodiscard]] std::expected<std::optional<nlohmann::ordered_json>, errors::Error> existingSupplierMetricsPayload(
    const std::string& outputPath, const std::string& receiptPath, const FetchBinding& binding,
    const std::vector<std::string>& supplierDomains, std::int64_t selectedCount, bool ownStore);

// Whether a stored status file has a "failed" row (false when absent);
// then a fresh fetch may replace the committed artifacts.
[[nodiscard]] std::expected<bool, errors::Error> shopProductFetchCheckpointHasFailedRows(const std::string& statusPath);
[[nodiscard]] std::expected<bool, errors::Error> customerProfileFetchCheckpointHasFailedRows(
    const std::string& statusPath);

}  // namespace sellbox::app::competitor
