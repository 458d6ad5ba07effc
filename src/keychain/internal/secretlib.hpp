// Internal to src/keychain; do not include from elsewhere.
//
// libsecret and the GLib functions it needs, loaded on first use: only the
// invocations that touch the keychain pay for mapping GLib, GIO and D-Bus.
#pragma once

#include <libsecret/secret.h>

#include <string>

namespace sellbox::internal {

#define SELLBOX_SECRET_FUNCTIONS(X)   \
  X(secret_service_get_sync)          \
  X(secret_service_search_sync)       \
  X(secret_collection_for_alias_sync) \
  X(secret_collection_get_locked)     \
  X(secret_item_create_sync)          \
  X(secret_item_get_locked)           \
  X(secret_item_get_secret)           \
  X(secret_item_delete_sync)          \
  X(secret_value_new)                 \
  X(secret_value_get)                 \
  X(secret_value_unref)               \
  X(secret_attributes_build)          \
  X(g_hash_table_unref)               \
  X(g_list_free)                      \
  X(g_object_unref)                   \
  X(g_error_free)

struct SecretLib {
#define SELLBOX_SECRET_MEMBER(name) decltype(&::name) name = nullptr;
  SELLBOX_SECRET_FUNCTIONS(SELLBOX_SECRET_MEMBER)
#undef SELLBOX_SECRET_MEMBER
  bool loaded = false;
  std::string error;  // why loading failed
};

// The library, loaded once (thread-safe); `loaded` false when it is missing.
[[nodiscard]] const SecretLib& secretlib();

}  // namespace sellbox::internal
