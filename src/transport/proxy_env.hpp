// The environment's proxy for a request URL, by the usual rules: HTTPS_PROXY
// for https, HTTP_PROXY for http (upper case first, then lower case), NO_PROXY
// excluding hosts and domains, and loopback hosts never proxied. Read anew on
// every call, so a changed environment takes effect at once.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::transport {

using EnvLookup = std::function<std::string(std::string_view name)>;

// The process environment.
[[nodiscard]] std::string ProcessEnv(std::string_view name);

// The proxy URL for `url`, or "" when none applies. Fails when the URL does
// not parse or the chosen proxy value is not a usable URL.
[[nodiscard]] std::expected<std::string, errors::Error> ProxyForURL(std::string_view url,
                                                                    const EnvLookup& env = ProcessEnv);

}  // namespace sellbox::transport
