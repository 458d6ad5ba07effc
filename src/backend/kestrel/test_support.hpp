// Shared fixtures of the kestrel tests; not part of the library.
#pragma once

namespace sellbox::backend::kestrel::testing {

// The gateway's first and second loopback addresses.
inline constexpr const char* kFirst = "http://127.0.0.1:4097";
inline constexpr const char* kSecond = "http://127.0.0.1:4098";

}  // namespace sellbox::backend::kestrel::testing
