// The Message and Conversation object documents and their persisted merged
// form (the object plus observedThrough), read only in exact canonical bytes.
//
// Pure functions; every failure wraps ErrInvalidObjectContract() and a
// failed decode yields no partial object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/logicalkey.hpp"
#include "errors/error.hpp"

namespace sellbox::objectcontract {

struct MessageObject {
  std::int64_t SchemaVersion = 0;
  ObjectScope Scope;
  ObjectWindow Window;
  std::string Records;  // raw JSON array text
  friend bool operator==(const MessageObject&, const MessageObject&) = default;
};

struct ConversationObject {
  std::int64_t SchemaVersion = 0;
  ObjectScope Scope;
  ObjectWindow Window;
  std::string Records;  // raw JSON array text
  friend bool operator==(const ConversationObject&, const ConversationObject&) = default;
};

// What the persisted merged decoders return: the object, its canonical
// object bytes (without observedThrough) and the normalised observedThrough.
struct PersistedMergedMessageObject {
  MessageObject Object;
  std::string ObjectBytes;
  std::string ObservedThrough;
};
struct PersistedMergedConversationObject {
  ConversationObject Object;
  std::string ObjectBytes;
  std::string ObservedThrough;
};

// 1 for "message" and "conversation"; else "unsupported object kind".
[[nodiscard]] std::expected<std::int64_t, errors::Error> objectSchemaVersion(std::string_view kind);

// Decode an object document held against `key` (any canonical-equivalent
// text is accepted).
[[nodiscard]] std::expected<MessageObject, errors::Error> DecodeMessageObjectWithLimits(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits);
[[nodiscard]] std::expected<ConversationObject, errors::Error> DecodeConversationObjectWithLimits(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits);

// Decode as above, with the canonical bytes of the decoded object: what
// MarshalCanonical*ObjectWithLimits gives for it, reading the text once.
struct CanonicalMessageObject {
  MessageObject Object;
  std::string Bytes;
};
struct CanonicalConversationObject {
  ConversationObject Object;
  std::string Bytes;
};
[[nodiscard]] std::expected<CanonicalMessageObject, errors::Error> CanonicalizeMessageObjectWithLimits(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits);
[[nodiscard]] std::expected<CanonicalConversationObject, errors::Error> CanonicalizeConversationObjectWithLimits(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits);

// As above for the key's kind of object, without a copy of its records: the
// canonical bytes, the scope and window, and where the records stand in the
// bytes.
struct CanonicalObjectText {
  ObjectScope Scope;
  ObjectWindow Window;
  std::string Bytes;
  std::size_t RecordsBegin = 0;
  std::size_t RecordsEnd = 0;

  [[nodiscard]] std::string_view Records() const {
    return std::string_view(Bytes).substr(RecordsBegin, RecordsEnd - RecordsBegin);
  }
};
[[nodiscard]] std::expected<CanonicalObjectText, errors::Error> CanonicalizeObjectTextWithLimits(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits);

// As above, and the bytes must be the exact canonical bytes of the object.
[[nodiscard]] std::expected<MessageObject, errors::Error> DecodePersistedMessageObject(std::string_view data,
                                                                                     const LogicalKey& key);
[[nodiscard]] std::expected<MessageObject, errors::Error> DecodePersistedMessageObjectWithLimits(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits);
[[nodiscard]] std::expected<ConversationObject, errors::Error> DecodePersistedConversationObject(
    std::string_view data, const LogicalKey& key);
[[nodiscard]] std::expected<ConversationObject, errors::Error> DecodePersistedConversationObjectWithLimits(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits);

// The checks of DecodePersisted*ObjectWithLimits for the key's kind, without
// a copy of the records: they are viewed in `data`.
struct PersistedObjectView {
  ObjectScope Scope;
  ObjectWindow Window;
  std::string_view Records;
};
[[nodiscard]] std::expected<PersistedObjectView, errors::Error> CheckPersistedObjectWithLimits(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits);
// The object of `data` when `data` is already its exact canonical text,
// compared as it is checked, so no copy of it is made; nullopt when it is
// not (CanonicalizeObjectTextWithLimits then writes that text). The
// failures are those of CanonicalizeObjectTextWithLimits.
[[nodiscard]] std::expected<std::optional<PersistedObjectView>, errors::Error> MatchCanonicalObjectTextWithLimits(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits);

// Canonical object bytes (validated without a key, against the kind's shape).
[[nodiscard]] std::expected<std::string, errors::Error> MarshalCanonicalMessageObject(const MessageObject& object);
[[nodiscard]] std::expected<std::string, errors::Error> MarshalCanonicalMessageObjectWithLimits(
    const MessageObject& object, const ResourceLimits& limits);
[[nodiscard]] std::expected<std::string, errors::Error> MarshalCanonicalConversationObject(
    const ConversationObject& object);
[[nodiscard]] std::expected<std::string, errors::Error> MarshalCanonicalConversationObjectWithLimits(
    const ConversationObject& object, const ResourceLimits& limits);

// Canonical persisted merged bytes: the object members, then observedThrough
// (normalised).
[[nodiscard]] std::expected<std::string, errors::Error> MarshalCanonicalPersistedMessageObject(
    const MessageObject& object, std::string_view observedThrough, const ResourceLimits& limits);
[[nodiscard]] std::expected<std::string, errors::Error> MarshalCanonicalPersistedConversationObject(
    const ConversationObject& object, std::string_view observedThrough, const ResourceLimits& limits);

// The persisted merged bytes of `canonical`, which must be the exact
// canonical bytes of `key`'s object: checked as DecodePersisted*Object
// checks them, then as a marshal checks observedThrough and its output, and
// the same bytes as MarshalCanonicalPersisted*Object writes for that
// object, made from the checked text rather than from a decoded copy of it.
[[nodiscard]] std::expected<std::string, errors::Error> MarshalPersistedFromCanonicalObject(
    std::string_view canonical, const LogicalKey& key, std::string_view observedThrough,
    const ResourceLimits& limits);
// What MarshalPersistedFromCanonicalObject puts after `canonical` less its
// closing "\n}\n", with the same checks and failures: the stored text is
// written in those two parts, so the object is not copied to be stored.
[[nodiscard]] std::expected<std::string, errors::Error> MarshalPersistedTailFromCanonicalObject(
    std::string_view canonical, const LogicalKey& key, std::string_view observedThrough,
    const ResourceLimits& limits);

// As the two decodes above for the key's own kind, giving only the canonical
// object bytes and observedThrough: the records are checked where they stand,
// not copied out.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, errors::Error> DecodePersistedMergedObjectBytes(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits);

// As DecodePersistedMergedObjectBytes, with the object's scope and window
// and where its records text stands in the object bytes: a reader of the
// records views them there rather than holding a second copy.
struct PersistedMergedObjectParts {
  ObjectScope Scope;
  ObjectWindow Window;
  std::string ObjectBytes;
  std::string ObservedThrough;
  std::size_t RecordsAt = 0;
  std::size_t RecordsSize = 0;
};
[[nodiscard]] std::expected<PersistedMergedObjectParts, errors::Error> DecodePersistedMergedObjectParts(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits);
// The same for stored bytes the caller gives up: when they are canonical,
// the object's bytes are cut from them in place (no second copy is made);
// on a failure `data` is left as it was.
[[nodiscard]] std::expected<PersistedMergedObjectParts, errors::Error> DecodePersistedMergedObjectParts(
    std::string&& data, const LogicalKey& key, const ResourceLimits& limits);

// The canonical object bytes a persisted merged document was made from, by
// its layout alone (the observedThrough member cut off), in place and
// unchecked: only for a reader that holds the result to a checksum taken of
// checked canonical bytes. False when the layout is not there.
[[nodiscard]] bool CutPersistedToCanonicalObjectUnchecked(std::string& persisted);

// Decode a persisted merged document held against `key`; it must be exact
// canonical bytes, observedThrough included.
[[nodiscard]] std::expected<PersistedMergedMessageObject, errors::Error> DecodePersistedMergedMessageObject(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits);
[[nodiscard]] std::expected<PersistedMergedConversationObject, errors::Error>
DecodePersistedMergedConversationObject(std::string_view data, const LogicalKey& key, const ResourceLimits& limits);

}  // namespace sellbox::objectcontract
