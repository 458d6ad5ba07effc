#include <mutex>

#include "dynlib/dynlib.hpp"
#include "transport/internal/curllib.hpp"

namespace sellbox::transport_internal {

const CurlLib& curllib() {
  static CurlLib lib;
  static std::once_flag once;
  std::call_once(once, [] {
    // Bound lazily: libcurl brings a dozen libraries (TLS, LDAP, SSH, ...)
    // whose functions a plain gateway call never reaches.
#define SELLBOX_CURL_BIND(name) ::sellbox::dynlib::Bind(#name, lib.name),
    const ::sellbox::dynlib::Symbol symbols[] = {SELLBOX_CURL_FUNCTIONS(SELLBOX_CURL_BIND)};
#undef SELLBOX_CURL_BIND
    lib.error = ::sellbox::dynlib::Load("libcurl.so.4", symbols, ::sellbox::dynlib::Binding::Lazy);
    bool all = lib.error.empty();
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
