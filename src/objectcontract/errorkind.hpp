// Error kinds of the download store: fixed error values that other errors
// wrap and that callers test by identity, never by text.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::objectcontract {

// A new kind whose text is `text`. Create each kind once (a function-local
// static) and hand out copies: identity is what callers test.
[[nodiscard]] errors::Error NewErrorKind(std::string text);

// A new error reading "<kind text>: <detail>" that keeps `kind` reachable,
// so HasErrorKind(result, kind) holds.
[[nodiscard]] errors::Error WrapErrorKind(const errors::Error& kind, std::string_view detail);

// Whether `err` is `kind` or wraps it anywhere in its chain.
[[nodiscard]] bool HasErrorKind(const errors::Error& err, const errors::Error& kind);

// "invalid object contract": every contract failure of the store wraps it.
[[nodiscard]] const errors::Error& ErrInvalidObjectContract();

// WrapErrorKind(ErrInvalidObjectContract(), detail).
[[nodiscard]] errors::Error ContractError(std::string_view detail);

}  // namespace sellbox::objectcontract
