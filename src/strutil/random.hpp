// Random bytes for the whole program: every id, token, lock owner and
// unique-name part draws from the kernel's source through here.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace sellbox::strutil {

// Fills `size` bytes at `out` from getrandom(2), retrying interrupted and
// short reads. The error is the errno of the failed call; callers say what
// the bytes were for.
[[nodiscard]] std::expected<void, int> RandomBytes(void* out, std::size_t size);

// `bytes` random bytes as 2 * `bytes` lower-case hex digits.
[[nodiscard]] std::expected<std::string, int> RandomHex(std::size_t bytes);

}  // namespace sellbox::strutil
