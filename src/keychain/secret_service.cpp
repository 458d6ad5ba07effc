#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "errors/reasons.hpp"
#include "keychain/internal/secretlib.hpp"
#include "keychain/keychain.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::keychain {

namespace {

using internal::SecretLib;
using internal::secretlib;

// Every item carries the schema name as well, so only our own items match.
const SecretSchema* schema() {
  // Built once and kept for the life of the process, so the returned pointer stays valid. The zero
  // initialisation matters: the unnamed entry after "account" ends the attribute list.
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "sellbox.Keychain";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

bool busConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

// Attributes travel as D-Bus strings: they must be UTF-8, and a NUL would cut
// the text short so that two different accounts shared one item.
bool usableAttribute(std::string_view text) {
  // The view's full length is searched: "a\0b" with length 3 is refused here, whereas c_str()
  // would later hand libsecret just "a".
  return text.find('\0') == std::string_view::npos && strutil::ValidUTF8(text);
}

// A credential store the session cannot use is named where it is met, by the
// store's own refusal: denied access asks for a grant, anything else for a
// store on the session bus.
errors::Error writeError(std::string_view why) {
  // Matching is done on a lowercased copy, so the phrases below must stay lowercase. "Permission
  // denied" matches the last one and gets the access-denied reason; "secret service unavailable"
  // matches none and gets the unavailable reason. The message keeps the original spelling.
  const std::string lower = strutil::Lower(why);
  bool denied = false;
  for (std::string_view word : {"unable to obtain authorization for this operation", "interaction not allowed",
                                "access denied", "permission denied"}) {
    denied = denied || lower.find(word) != std::string::npos;
  }
  if (denied) {
    return errors::NewAuth(
        fmt::format("write keychain entry: {}", why),
        {errors::WithReason(errors::reasons::kAuthStorageAccessDenied),
         errors::WithHint("Secure credential storage was denied by the local keychain or OS credential store. Grant "
                          "access or unlock the local keychain, then run `sellbox auth login` again; tool calls "
                          "through the desktop gateway need no saved login, only `TARVO_GATEWAY_TOKEN`.")});
  }
  return errors::NewAuth(
      fmt::format("write keychain entry: {}", why),
      {errors::WithReason(errors::reasons::kAuthStorageUnavailable),
       errors::WithHint("Secure credential storage failed. Check local keychain or credential-store availability: "
                        "`sellbox auth login` saves only through a Secret Service on the session bus "
                        "(`DBUS_SESSION_BUS_ADDRESS`); tool calls through the desktop gateway need no saved login, "
                        "only `TARVO_GATEWAY_TOKEN`.")});
}

// Takes ownership of a GError and returns its message.
std::string takeMessage(const SecretLib& lib, GError* err, std::string_view fallback) {
  // A call can return nothing without setting an error, for example when no default collection
  // exists; the fallback then supplies the text.
  if (err == nullptr) return std::string(fallback);
  // The text is copied because it belongs to the GError freed on the next line.
  std::string message = err->message != nullptr ? err->message : std::string(fallback);
  lib.g_error_free(err);
  return message;
}

// Owns one reference of a GObject.
struct ObjectRef {
  // Meant to be declared right after the call that returned the object, before its null check,
  // since null is accepted. Do not copy one: both copies would drop the same reference.
  const SecretLib& lib;
  gpointer object;
  ~ObjectRef() {
    if (object != nullptr) lib.g_object_unref(object);
  }
};

// Owns a list of items found by a search.
struct ItemList {
  const SecretLib& lib;
  GList* list;
  ~ItemList() {
    // g_list_free releases just the list nodes, so the reference held on each item has to be
    // dropped first.
    for (GList* node = list; node != nullptr; node = node->next) lib.g_object_unref(node->data);
    if (list != nullptr) lib.g_list_free(list);
  }
};

struct Attributes {
  const SecretLib& lib;
  GHashTable* table;
  ~Attributes() {
    if (table != nullptr) lib.g_hash_table_unref(table);
  }
};

// The mutex is the sole state, and it lets one call at a time talk to the service through this
// instance.
class SecretServiceKeychain : public Keychain {
 public:
  std::expected<std::string, errors::Error> Get(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    const SecretLib* lib = available(service, account);
    if (lib == nullptr) return std::string();
    GError* err = nullptr;
    SecretService* raw = lib->secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    // Declared before the search results and attributes, so it is destroyed after them.
    ObjectRef svc{*lib, raw};
    if (raw == nullptr) {
      (void)takeMessage(*lib, err, "");
      return std::string();
    }
    Attributes attrs = build(*lib, service, account);
    // Without SECRET_SEARCH_UNLOCK a locked item is listed without its secret
    // instead of raising an unlock prompt; it then reads as missing.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    ItemList items{*lib, lib->secret_service_search_sync(raw, schema(), attrs.table, flags, nullptr, &err)};
    if (err != nullptr) {
      (void)takeMessage(*lib, err, "");
      return std::string();
    }
    // Several items may match, and the first unlocked one with a loaded value wins. If the first
    // is locked and the second is not, the second is returned.
    for (GList* node = items.list; node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (lib->secret_item_get_locked(item)) continue;
      // This returns a reference of our own, released below once the bytes have been copied out.
      SecretValue* value = lib->secret_item_get_secret(item);
      if (value == nullptr) continue;
      gsize length = 0;
      const gchar* bytes = lib->secret_value_get(value, &length);
      // Taking the length from libsecret keeps a secret that contains NUL bytes whole.
      std::string secret = bytes != nullptr ? std::string(bytes, length) : std::string();
      lib->secret_value_unref(value);
      return secret;
    }
    return std::string();
  }

  std::expected<void, errors::Error> Set(std::string_view service, std::string_view account,
                                         std::string_view secret) override {
    std::lock_guard lock(mu_);
    // Checked ahead of available(), which answers nullptr for bad names and for a missing service
    // alike; in the other order bad names would be reported as an unavailable service.
    if (!usableAttribute(service) || !usableAttribute(account)) {
      return std::unexpected(writeError("service and account must be UTF-8 text without NUL"));
    }
    const SecretLib* lib = available(service, account);
    if (lib == nullptr) return std::unexpected(writeError("secret service unavailable"));
    GError* err = nullptr;
    SecretService* raw = lib->secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    ObjectRef svc{*lib, raw};
    if (raw == nullptr) {
      (void)takeMessage(*lib, err, "");
      return std::unexpected(writeError("secret service unavailable"));
    }
    // The default collection is used only when it exists and is unlocked:
    // creating or unlocking one would prompt the user.
    SecretCollection* collection =
        lib->secret_collection_for_alias_sync(raw, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
    ObjectRef coll{*lib, collection};
    if (collection == nullptr) {
      // With no error set, a null result means that no collection carries the default alias.
      return std::unexpected(writeError(takeMessage(*lib, err, "no default keychain collection")));
    }
    if (lib->secret_collection_get_locked(collection)) {
      return std::unexpected(writeError("the default keychain collection is locked"));
    }
    Attributes attrs = build(*lib, service, account);
    std::string text(secret);
    // The explicit size stores NUL bytes and an empty secret as they are. The value holds its own
    // copy of the text.
    SecretValue* value = lib->secret_value_new(text.c_str(), static_cast<gssize>(text.size()), "text/plain");
    std::string label = fmt::format("sellbox {} ({})", service, account);
    // The replace flag overwrites an item with the same attributes, so a second Set for a pair
    // does not leave two items behind.
    SecretItem* item = lib->secret_item_create_sync(collection, schema(), attrs.table, label.c_str(), value,
                                                    SECRET_ITEM_CREATE_REPLACE, nullptr, &err);
    // Released before the result is examined, so success and failure both drop our reference.
    lib->secret_value_unref(value);
    ObjectRef created{*lib, item};
    if (item == nullptr) return std::unexpected(writeError(takeMessage(*lib, err, "item not created")));
    return {};
  }

  void Remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    const SecretLib* lib = available(service, account);
    if (lib == nullptr) return;
    GError* err = nullptr;
    SecretService* raw = lib->secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    ObjectRef svc{*lib, raw};
    if (raw == nullptr) {
      (void)takeMessage(*lib, err, "");
      return;
    }
    Attributes attrs = build(*lib, service, account);
    // All matches are requested so that duplicates go as well. The secrets are not loaded because
    // deletion does not need them.
    ItemList items{*lib, lib->secret_service_search_sync(raw, schema(), attrs.table, SECRET_SEARCH_ALL, nullptr, &err)};
    if (err != nullptr) {
      (void)takeMessage(*lib, err, "");
      return;
    }
    for (GList* node = items.list; node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (lib->secret_item_get_locked(item)) continue;  // deleting would prompt
      // A failed deletion is ignored and the loop goes on to the next item.
      if (!lib->secret_item_delete_sync(item, nullptr, &err)) (void)takeMessage(*lib, err, "");
      // takeMessage frees the error but cannot clear this pointer, and GLib expects it to be null
      // when the next call starts.
      err = nullptr;
    }
  }

 private:
  // The library when a call may be attempted for this pair, else nullptr.
  static const SecretLib* available(std::string_view service, std::string_view account) {
    // These checks come first so that a process without a bus, or a call with unusable names,
    // never loads libsecret.
    if (!busConfigured() || !usableAttribute(service) || !usableAttribute(account)) return nullptr;
    const SecretLib& lib = secretlib();
    return lib.loaded ? &lib : nullptr;
  }

  // Expects names that passed usableAttribute. The local strings supply the terminating NUL that a
  // string_view does not guarantee; the table keeps its own copies.
  static Attributes build(const SecretLib& lib, std::string_view service, std::string_view account) {
    std::string s(service);
    std::string a(account);
    // The typed null pointer ends the variadic name and value list. The result is constructed
    // directly in the caller's variable, so the table is released just once.
    return Attributes{lib, lib.secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(),
                                                       static_cast<const char*>(nullptr))};
  }

  std::mutex mu_;
};

class UnavailableKeychain : public Keychain {
 public:
  std::expected<std::string, errors::Error> Get(std::string_view, std::string_view) override {
    return std::string();
  }
  std::expected<void, errors::Error> Set(std::string_view, std::string_view, std::string_view) override {
    // With the prefix added by writeError this must equal kUnavailableText, which callers can
    // compare against.
    return std::unexpected(writeError("secret service unavailable"));
  }
  void Remove(std::string_view, std::string_view) override {}
};

}  // namespace

std::shared_ptr<Keychain> NewSecretService() { return std::make_shared<SecretServiceKeychain>(); }

std::shared_ptr<Keychain> NewUnavailable() { return std::make_shared<UnavailableKeychain>(); }

std::shared_ptr<Keychain> System() {
  // The initialisation of a local static is thread-safe and runs once, so changing the variable
  // later does not switch the kind of store.
  static const std::shared_ptr<Keychain> instance = busConfigured() ? NewSecretService() : NewUnavailable();
  return instance;
}

}  // namespace sellbox::keychain
