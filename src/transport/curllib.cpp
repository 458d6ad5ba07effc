#include <dlfcn.h>

#include <mutex>

#include "transport/internal/curllib.hpp"

namespace sellbox::transport_internal {

const CurlLib& curllib() {
  static CurlLib lib;
  static std::once_flag once;
  std::call_once(once, [] {
    // Bound lazily: libcurl brings a dozen libraries (TLS, LDAP, SSH, ...)
    // whose functions a plain gateway call never reaches.
    void* handle = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      lib.error = why ? why : "libcurl.so.4 could not be loaded";
      return;
    }
    bool all = true;
#define SELLBOX_CURL_RESOLVE(name)                                          \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (!lib.name) {                                                          \
    all = false;                                                            \
    lib.error = "libcurl.so.4 lacks " #name;                                \
  }
    SELLBOX_CURL_FUNCTIONS(SELLBOX_CURL_RESOLVE)
#undef SELLBOX_CURL_RESOLVE
    // Global set-up is not thread-safe in older libcurl; call_once makes it so.
    if (all && lib.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      all = false;
      lib.error = "libcurl global initialisation failed";
    }
    lib.loaded = all;
  });
  return lib;
}

}  // namespace sellbox::transport_internal
