// The pieces of download request input, store roots and session binding
// that download.hpp does not list: the single input forms, the strict
// request decoder, the flat-form helpers, the store-path helpers, the
// session-error mapping and the seams tests replace (standard input, the
// random source).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/chatanalysis/download/download.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

#include "tarvostorage/fwd.hpp"
namespace sellbox::tarvostorage {
struct ResolvedStorage;
}  // namespace sellbox::tarvostorage

namespace sellbox::app::chatanalysis {

// Bounds of every request source; a hostile request costs bounded work.
inline constexpr std::size_t kDownloadMaxRequestBytes = 1048576;
inline constexpr int kDownloadMaxJSONDepth = 32;
inline constexpr std::size_t kDownloadMaxJSONTokens = 100000;

// --- errors -----------------------------------------------------------------

// "request <source> must contain 1..1048576 bytes of UTF-8 JSON".
[[nodiscard]] errors::Error invalidChatAnalysisDownloadRequestInput(std::string_view source);
// "request must contain a strict JSON object: <cause>".
[[nodiscard]] errors::Error invalidChatAnalysisDownloadRequest(const errors::Error& cause);

// --- input forms ------------------------------------------------------------

[[nodiscard]] std::expected<DownloadRequest, errors::Error> buildRequestFromFlags(
    const DownloadRequestFlags& flags, DownloadInstant now);
[[nodiscard]] std::expected<DownloadRequest, errors::Error> readRequestFromFile(std::string_view path,
                                                                              DownloadInstant now);
[[nodiscard]] std::expected<DownloadRequest, errors::Error> readRequestFromStdin(DownloadInstant now);
[[nodiscard]] std::expected<DownloadRequest, errors::Error> readRequestFromInline(std::string_view text,
                                                                                DownloadInstant now);
[[nodiscard]] std::expected<DownloadRequest, errors::Error> readRequestFromRuntimeRef(
    std::string_view ref, std::string_view storeRoot, std::string_view outputDir, std::string_view downloadNamespace,
    DownloadInstant now);

// The strict decoder shared by all JSON forms: pre-scan, exact keys, the
// legacy scope.timezone, then normalisation and validation.
[[nodiscard]] std::expected<DownloadRequest, errors::Error> parseChatAnalysisDownloadRequest(std::string_view data,
                                                                                           DownloadInstant now);
// The structural pre-scan: nesting, token count, terminators, string keys
// unique per object, exactly one top-level value. Plain errors (the causes).
[[nodiscard]] std::expected<void, errors::Error> rejectDuplicateChatAnalysisDownloadJSONKeys(std::string_view data);

// --- flat-form helpers ------------------------------------------------------

[[nodiscard]] std::expected<chatdownload::RequestInclude, errors::Error> parseChatAnalysisInclude(
    std::string_view text);
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> splitChatAnalysisAccountIDs(
    const std::vector<std::string>& values);
// "ca-<ms>-<8 hex>-messages" or "...-conversations".
[[nodiscard]] std::expected<std::string, errors::Error> generateChatAnalysisRequestID(bool messages,
                                                                                    DownloadInstant now);

// --- seams --------------------------------------------------------------------

// Standard input as the request forms see it; tests replace the members.
struct DownloadStdinSource {
  // True when standard input is not a terminal (pipe or redirected file).
  std::function<bool()> isPipe;
  // At most `limit` bytes of standard input.
  std::function<std::expected<std::string, errors::Error>(std::size_t limit)> read;
};
[[nodiscard]] DownloadStdinSource& downloadStdin();
[[nodiscard]] bool stdinIsPipe();

// `n` bytes from the cryptographic random source; tests replace it.
using RandomBytesFn = std::function<std::expected<std::string, errors::Error>(std::size_t n)>;
[[nodiscard]] RandomBytesFn& downloadRandomBytes();

// --- store roots ----------------------------------------------------------------

[[nodiscard]] std::expected<DownloadStoreLocation, errors::Error> resolveDownloadRuntimePaths(
    std::string_view outputDir, std::string_view downloadNamespace);
[[nodiscard]] std::expected<void, errors::Error> validateDownloadNamespace(std::string_view downloadNamespace);

// --- session store and binding ------------------------------------------------

// A resolver failure as one structured error; unsafe storage paths pass
// through unchanged.
[[nodiscard]] errors::Error sessionStorageError(const errors::Error& cause);
// The sanitised details: only listed values leave the process.
[[nodiscard]] jsonstrict::Value sessionStorageErrorDetails(const errors::Error& cause);
// The request unchanged and the binding of the resolved session.
[[nodiscard]] std::expected<std::pair<DownloadRequest, DownloadAccountBinding>, errors::Error>
applySessionAccountBinding(const DownloadRequest& request, const tarvostorage::ResolvedStorage& storage);
[[nodiscard]] DownloadAccountBinding toChatAnalysisDownloadAccountBinding(const tarvostorage::AccountBinding& binding);
[[nodiscard]] errors::Error sessionAccountMismatch(std::string message);

}  // namespace sellbox::app::chatanalysis
