// Not for use outside src/transport/stdio: the records of a request line.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::transport_stdio_internal {

// The lenient first reading of a line: key names in any case, the last of a
// repeated key wins, other keys ignored. `ID` is the id's JSON text as
// written ("" when there is none).
struct RequestHeader {
  std::int64_t Version = 0;
  std::string ID;
};

// `frame` must be one JSON object.
[[nodiscard]] std::expected<RequestHeader, errors::Error> ReadHeader(std::string_view frame);

// The strict reading: exactly the four keys, each at most once. `ID` and
// `Payload` are JSON text as written ("" when absent); a null method reads
// as "". The version is only checked here: the header's is the one served.
struct Request {
  std::int64_t Version = 0;
  std::string ID;
  std::string Method;
  std::string Payload;
};

[[nodiscard]] std::expected<Request, errors::Error> DecodeRequest(std::string_view frame);

// Payloads: an object whose keys are the method's, each a string or null
// (read as "").
struct HandshakePayload {
  std::string ClientName;
  std::string ClientVersion;
  std::string InputEncoding;
};

[[nodiscard]] std::expected<HandshakePayload, errors::Error> DecodeHandshakePayload(std::string_view raw);
[[nodiscard]] std::expected<void, errors::Error> DecodeHealthPayload(std::string_view raw);

}  // namespace sellbox::transport_stdio_internal
