// The HTTP client's declaration, for headers that only take one.
#pragma once

namespace sellbox::transport {

class HTTPClient;
struct Client;
struct ToolCallResult;

}  // namespace sellbox::transport
