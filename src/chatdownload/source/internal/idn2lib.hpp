// Internal to src/chatdownload; do not include from elsewhere.
//
// libidn2, loaded when a chat link is first canonicalised: only downloads
// that meet a chat link pay for mapping it and libunistring.
#pragma once

#include <idn2.h>

#include <string>

#include "errors/error.hpp"

namespace sellbox::chatdownload_internal {

#define SELLBOX_IDN2_FUNCTIONS(X) \
  X(idn2_lookup_u8)               \
  X(idn2_strerror)                \
  X(idn2_free)

struct Idn2Lib {
#define SELLBOX_IDN2_MEMBER(name) decltype(&::name) name = nullptr;
  SELLBOX_IDN2_FUNCTIONS(SELLBOX_IDN2_MEMBER)
#undef SELLBOX_IDN2_MEMBER
  bool loaded = false;
  std::string error;  // why loading failed
};

inline constexpr const char* kIdn2Soname = "libidn2.so.0";
inline constexpr const char* kIdn2Package = "libidn2-0";

// Loads the library from `soname` (not cached; for tests of a missing one).
[[nodiscard]] Idn2Lib loadIdn2Lib(const char* soname);
// The library, loaded once from kIdn2Soname (thread-safe); `loaded` false
// when it is missing.
[[nodiscard]] const Idn2Lib& idn2lib();
// The error of a canonicalisation without the library: reason
// environment_not_ready, naming the Debian package to install.
[[nodiscard]] errors::Error idn2Unavailable(const Idn2Lib& lib);
// Whether `err` is that error (callers that replace other refusals keep it).
[[nodiscard]] bool isIdn2Unavailable(const errors::Error& err);

}  // namespace sellbox::chatdownload_internal
