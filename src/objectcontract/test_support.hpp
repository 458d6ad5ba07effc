// Test support for the object contract's users: a logical key from a text
// the test knows to be valid, an object's canonical bytes, the text of a
// contract violation, and a key built by hand as a forged value would be.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectcontract/objects.hpp"

namespace sellbox::objectcontract::testsupport {

// The parsed key; a text that is no key throws, failing the test that wrote it.
inline LogicalKey MustParseLogicalKey(std::string_view text) {
  auto key = ParseLogicalKey(text);
  if (!key) throw std::runtime_error(key.error().Text());
  return *key;
}

// The parsed key; a text that is no key fails the test and gives an empty
// key, so a table of cases goes on to its next row.
inline LogicalKey ExpectLogicalKey(std::string_view text) {
  auto key = ParseLogicalKey(text);
  EXPECT_TRUE(key) << text << ": " << key.error().Text();
  return key ? *key : LogicalKey{};
}

// The error's text, after checking that it is a contract violation; "<ok>"
// for a value.
template <class T>
std::string ContractErrorText(const std::expected<T, errors::Error>& r) {
  if (r.has_value()) return "<ok>";
  EXPECT_TRUE(HasErrorKind(r.error(), ErrInvalidObjectContract())) << r.error().Text();
  return r.error().Text();
}

// The canonical bytes of `key`'s object (a conversation or a message object by
// the key's kind) over `window`, holding the JSON array text `records`; an
// object the contract refuses throws.
inline std::string MustMarshalObject(const LogicalKey& key, const ObjectWindow& window, const std::string& records) {
  auto bytes = key.ObjectKind() == ObjectKindConversation
                   ? MarshalCanonicalConversationObject({1, key.Scope(), window, records})
                   : MarshalCanonicalMessageObject({1, key.Scope(), window, records});
  if (!bytes) throw std::runtime_error(bytes.error().Text());
  return *bytes;
}

}  // namespace sellbox::objectcontract::testsupport

namespace sellbox::objectcontract {

// Builds keys whose raw text and parsed fields may disagree (the key's
// friend, for tests only).
struct LogicalKeyForge {
  static LogicalKey Make(std::string raw, std::string kind, ObjectScope scope, std::string leaf) {
    LogicalKey key;
    key.raw_ = std::move(raw);
    key.objectKind_ = std::move(kind);
    key.scope_ = std::move(scope);
    key.leaf_ = std::move(leaf);
    return key;
  }
};

}  // namespace sellbox::objectcontract
