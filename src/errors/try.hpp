// Propagation helpers for std::expected<T, errors::Error>.
#pragma once

#include <expected>
#include <utility>

#include "errors/error.hpp"

#define SELLBOX_CONCAT_INNER(a, b) a##b
#define SELLBOX_CONCAT(a, b) SELLBOX_CONCAT_INNER(a, b)

// Returns the error of an expected<void|T, Error> expression.
#define SELLBOX_TRY(expr)                                      \
  do {                                                         \
    auto&& sellbox_try_result_ = (expr);                       \
    if (!sellbox_try_result_) {                                \
      return std::unexpected(std::move(sellbox_try_result_).error()); \
    }                                                          \
  } while (0)

// Declares or assigns `lhs` from an expected<T, Error>, returning its error.
#define SELLBOX_ASSIGN_OR_RETURN(lhs, expr) \
  SELLBOX_ASSIGN_OR_RETURN_IMPL(SELLBOX_CONCAT(sellbox_aor_, __LINE__), lhs, expr)
#define SELLBOX_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)   \
  auto tmp = (expr);                                    \
  if (!tmp) {                                           \
    return std::unexpected(std::move(tmp).error());     \
  }                                                     \
  lhs = std::move(tmp).value()
