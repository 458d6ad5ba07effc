// Not for use outside src/transport: libcurl, loaded on first use so that
// starts of the program that send nothing never map it and its TLS stack.
#pragma once

// Plain function pointers: the type-checking macros would capture the calls.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <string>

namespace sellbox::transport_internal {

#define SELLBOX_CURL_FUNCTIONS(X) \
  X(curl_global_init)             \
  X(curl_easy_init)               \
  X(curl_easy_cleanup)            \
  X(curl_easy_reset)              \
  X(curl_easy_setopt)             \
  X(curl_easy_perform)            \
  X(curl_easy_getinfo)            \
  X(curl_easy_strerror)           \
  X(curl_slist_append)            \
  X(curl_slist_free_all)

struct CurlLib {
#define SELLBOX_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  SELLBOX_CURL_FUNCTIONS(SELLBOX_CURL_MEMBER)
#undef SELLBOX_CURL_MEMBER
  bool loaded = false;
  std::string error;  // why loading failed
};

// The library, loaded and globally initialised once (thread-safe); `loaded`
// false when it is missing.
[[nodiscard]] const CurlLib& curllib();

}  // namespace sellbox::transport_internal
