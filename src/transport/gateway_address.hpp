// Where the desktop gateway listens. Every caller that talks to the gateway
// takes its candidate base addresses (URLs without a trailing slash) from
// ResolveURLs and checks an address with ValidateGatewayURL before sending
// credentials to it.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::transport::gateway {

// Maps a variable name to its value; "" means unset. An empty function means
// the process environment.
using EnvLookup = std::function<std::string(const std::string& name)>;

// The value of `name` through `lookup`, or the process environment when
// `lookup` is empty.
[[nodiscard]] std::string LookupEnv(const EnvLookup& lookup, const std::string& name);

// The ordered candidate base addresses, never empty: TARVO_LOCAL_GATEWAY_URL,
// else KESTREL_TELEMETRY_DEBUG_GATEWAY_URL (each normalised), else
// GATEWAY_PORT on 127.0.0.1 (only a decimal port 1-65535 counts; anything
// else is ignored), else 127.0.0.1 ports 4097 then 4098. Does not validate.
[[nodiscard]] std::vector<std::string> ResolveURLs(const EnvLookup& lookup = {});

// The first address of ResolveURLs.
[[nodiscard]] std::string ResolveURL(const EnvLookup& lookup = {});

// The normalised explicit address alone, or ResolveURLs when it is blank.
[[nodiscard]] std::vector<std::string> gatewayURLCandidates(std::string_view explicit_url,
                                                            const EnvLookup& lookup = {});

// Trimmed of surrounding white space, then of every trailing "/".
[[nodiscard]] std::string normalizeGatewayURL(std::string_view url);

// Accepts HTTPS on any host and plain HTTP only on 127.0.0.1, localhost,
// ::1 or [::1]; fails with a plain error otherwise or when `url` does not
// parse ("invalid gateway URL: ..."). The texts show the address without
// its user information, query and fragment.
[[nodiscard]] std::expected<void, errors::Error> ValidateGatewayURL(std::string_view url);

// Every address gatewayURLCandidates gives, checked with ValidateGatewayURL
// before a backend is built on them: the first refused one fails as a
// discovery error, reason backend_url_invalid, that names the refusal.
[[nodiscard]] std::expected<void, errors::Error> CheckGatewayURLCandidates(std::string_view explicit_url,
                                                                           const EnvLookup& lookup = {});

// The same check over candidates already resolved.
[[nodiscard]] std::expected<void, errors::Error> CheckGatewayURLs(const std::vector<std::string>& candidates);

}  // namespace sellbox::transport::gateway
