#include <dlfcn.h>

#include <mutex>

#include "keychain/internal/secretlib.hpp"

namespace sellbox::keychain_internal {

const SecretLib& secretlib() {
  static SecretLib lib;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      lib.error = why ? why : "libsecret-1.so.0 could not be loaded";
      return;
    }
    // The GLib functions come from the libraries libsecret itself depends on,
    // which dlsym searches through the same handle.
    bool all = true;
#define SELLBOX_SECRET_RESOLVE(name)                                        \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));   \
  if (!lib.name) {                                                          \
    all = false;                                                            \
    lib.error = "libsecret-1.so.0 lacks " #name;                            \
  }
    SELLBOX_SECRET_FUNCTIONS(SELLBOX_SECRET_RESOLVE)
#undef SELLBOX_SECRET_RESOLVE
    lib.loaded = all;
  });
  return lib;
}

}  // namespace sellbox::keychain_internal
