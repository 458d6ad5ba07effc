#include <mutex>

#include "dynlib/dynlib.hpp"
#include "keychain/internal/secretlib.hpp"

namespace sellbox::internal {

const SecretLib& secretlib() {
  static SecretLib lib;
  static std::once_flag once;
  std::call_once(once, [] {
    // The GLib functions come from the libraries libsecret itself depends on,
    // which dlsym searches through the same handle.
#define SELLBOX_SECRET_BIND(name) ::sellbox::dynlib::Bind(#name, lib.name),
    const ::sellbox::dynlib::Symbol symbols[] = {SELLBOX_SECRET_FUNCTIONS(SELLBOX_SECRET_BIND)};
#undef SELLBOX_SECRET_BIND
    lib.error = ::sellbox::dynlib::Load("libsecret-1.so.0", symbols);
    lib.loaded = lib.error.empty();
  });
  return lib;
}

}  // namespace sellbox::internal
