// What both modules do at their C interface: a message into the caller's
// buffer, and no exception across it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <exception>

namespace sellbox_shim {

inline void setError(char* err, size_t cap, const char* text) {
  if (err == nullptr || cap == 0) return;
  std::snprintf(err, cap, "%s", text);
}

// Runs `body`; an exception becomes `failure` with its message in `err`.
template <class F>
inline int guarded(char* err, size_t cap, int failure, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    setError(err, cap, e.what());
  } catch (...) {
    setError(err, cap, "unexpected failure");
  }
  return failure;
}

}  // namespace sellbox_shim
