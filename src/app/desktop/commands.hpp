// The pieces of the desktop commands that tests reach: query input, the
// bridge's address and origin checks, its request decoding and validation,
// and its HTTP handler.
#pragma once

#include <cstddef>
#include <expected>
#include <istream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/client.hpp"
#include "errors/error.hpp"
#include "transport/loopback_http_server.hpp"

namespace sellbox::app::desktop {

// The bound of a query, file or stdin: the one `--input` declares.
[[nodiscard]] std::size_t queryMaxBytes();
inline constexpr std::size_t kBridgeBodyMaxBytes = 262144;
inline constexpr std::size_t kComparisonMaxProducts = 24;

// Plain failures carry their text as the hint too, so the agent sees it
// through the generic internal-error display; structured ones pass as they
// are.
[[nodiscard]] errors::Error commandError(const errors::Error& err);

[[nodiscard]] std::expected<std::string, errors::Error> readDesktopQueryInput(const std::vector<std::string>& args,
                                                                             std::string_view input,
                                                                             std::istream& stdinStream);

[[nodiscard]] std::expected<void, errors::Error> validateLoopbackListenAddr(std::string_view address);
// Host and port of a valid listen address ("[::1]:80" gives "::1", "80").
[[nodiscard]] std::pair<std::string, std::string> splitListenAddr(std::string_view address);
[[nodiscard]] std::expected<std::set<std::string>, errors::Error> normalizeAllowedOrigins(
    const std::vector<std::string>& origins);

// Strict decoding of one request body: unknown fields and wrong types refused;
// the texts are the decoder's ("request body must contain exactly one JSON
// object" for a second value).
[[nodiscard]] std::expected<ProductComparisonRequest, errors::Error> decodeComparisonRequest(std::string_view body);
[[nodiscard]] std::expected<void, errors::Error> validateComparisonRequest(
    std::string_view version, std::string_view requestID, std::string_view intent, std::string_view locale,
    const ir::JSONValue& context, const std::vector<ComparisonProduct>& products);

// One JSON answer: sorted keys, <, > and & escaped, a final line feed.
[[nodiscard]] transport::LoopbackHTTPResponse writeBridgeJSON(int status, const jsonstrict::Value& value);

[[nodiscard]] transport::LoopbackHTTPHandler newDesktopBridgeHandler(
    std::set<std::string> origins, std::shared_ptr<const ProductAnalyzer> analyzer);

}  // namespace sellbox::app::desktop
