/*
 * Builds the error values that callers test by identity: wrapping puts the kind's text in front of
 * a detail, and the search follows an error's chain back to that same kind.
 */
#include "objectcontract/errorkind.hpp"

#include <string>
#include <utility>

namespace sellbox::objectcontract {

errors::Error NewErrorKind(std::string text) { return errors::New(std::move(text)); }

errors::Error WrapErrorKind(const errors::Error& kind, std::string_view detail) {
  std::string text = kind.Text();
  text += ": ";
  text.append(detail);
  return errors::Wrap(std::move(text), kind);
}

bool HasErrorKind(const errors::Error& err, const errors::Error& kind) {
  // An empty error on either side gives false, so nothing matches an empty kind.
  if (!err || !kind) return false;
  return errors::detail::walk(err, [&](const errors::Error& e) { return e.SameValue(kind); });
}

const errors::Error& ErrInvalidObjectContract() {
  static const errors::Error kind = NewErrorKind("invalid object contract");
  return kind;
}

errors::Error ContractError(std::string_view detail) { return WrapErrorKind(ErrInvalidObjectContract(), detail); }

}  // namespace sellbox::objectcontract
