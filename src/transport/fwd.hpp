// The HTTP client's declaration, for headers that only take one.
#pragma once

namespace sellbox::transport {

class HTTPClient;

}  // namespace sellbox::transport
