// Marshal and decode of Message and conversation objects and of their persisted merged form (the object plus
// observedThrough). Records stay a view of the bytes they came in, never a tree: the head is checked and
// written first, then the records are written or compared in place, and a stored text counts only when it
// is exactly its object's canonical bytes.
#include "objectcontract/objects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "objectcontract/errorkind.hpp"
#include "objectcontract/internal/text.hpp"
#include "objectcontract/object_fields.hpp"
#include "objectcontract/strict_fields.hpp"

namespace sellbox::objectcontract {

namespace {

std::unexpected<errors::Error> objFail(std::string_view detail) { return std::unexpected(ContractError(detail)); }

// The four fields both object kinds share, as decoded: the records are a
// view into the decoded text (they are most of its bytes), copied only into
// an object that is handed out.
struct ObjFields {
  std::int64_t SchemaVersion = 0;
  ObjectScope Scope;
  ObjectWindow Window;
  std::string_view Records;
};

// The four fields as the checks and writers read them: an object's own,
// its records not copied (they are most of its bytes).
struct ObjFieldsRef {
  std::int64_t SchemaVersion;
  const ObjectScope& Scope;
  const ObjectWindow& Window;
  std::string_view Records;

  ObjFieldsRef(std::int64_t schemaVersion, const ObjectScope& scope, const ObjectWindow& window,
               std::string_view records)
      : SchemaVersion(schemaVersion), Scope(scope), Window(window), Records(records) {}
  ObjFieldsRef(const ObjFields& f)  // NOLINT(google-explicit-constructor): a view of the same fields
      : ObjFieldsRef(f.SchemaVersion, f.Scope, f.Window, f.Records) {}
};

template <class Object>
ObjFieldsRef objFieldsOf(const Object& o) {
  return ObjFieldsRef{o.SchemaVersion, o.Scope, o.Window, o.Records};
}

template <class Object>
Object objFromFields(ObjFields f) {
  Object o;
  o.SchemaVersion = f.SchemaVersion;
  o.Scope = std::move(f.Scope);
  o.Window = std::move(f.Window);
  o.Records = std::string(f.Records);
  return o;
}

// The members of a stored object beside its records, which stay the bytes
// they were written as (never a tree); each may be absent or null in a
// damaged file.
struct ObjHead {
  std::optional<std::int64_t> SchemaVersion;
  std::optional<ObjectScope> Scope;
  std::optional<ObjectWindow> Window;
  std::optional<std::string> ObservedThrough;  // the persisted form's, written after the records
};

const auto& FieldsOf(std::type_identity<ObjHead>) {
  namespace f = jsonstrict::fields;
  static const auto table =
      f::Record<ObjHead>("Object", f::Bytes::Frozen, f::Member("schemaVersion", &ObjHead::SchemaVersion),
                         f::Member("scope", &ObjHead::Scope), f::Member("window", &ObjHead::Window),
                         f::Member("observedThrough", &ObjHead::ObservedThrough, f::Emit::Never));
  return table;
}

// The canonical document of `fields` up to its records member, the head
// members in their table's order.
std::expected<void, errors::Error> objWriteHead(std::string& doc, const ObjFieldsRef& fields) {
  const ObjHead head{fields.SchemaVersion, fields.Scope, fields.Window, std::nullopt};
  if (auto r = AppendCanonicalJSON(doc, jsonstrict::fields::Encode(head), 0, CanonicalMemberOrder::Stored); !r) {
    return r;
  }
  // The records follow inside the same object: reopen it.
  doc.resize(doc.size() - 2);  // "\n}"
  doc += ",\n  \"records\": ";
  return {};
}

// The head members of an exact envelope (`members`, by name: the canonical
// order, records left out) read through the head table in that order.
std::expected<ObjHead, errors::Error> objReadHead(const RawObjectFieldViews& members) {
  jsonstrict::Value object = jsonstrict::Value::object();
  for (const auto& [name, raw] : members) {
    if (name == "records") continue;
    auto value = jsonstrict::Decode(raw);
    if (!value) return std::unexpected(errors::New(value.error().message));
    object[name] = std::move(*value);
  }
  ObjHead head;
  if (auto r = jsonstrict::fields::Decode<StrictFields>(object, head); !r) return std::unexpected(r.error());
  return head;
}

// Checks every field and writes the canonical document up to and including
// its records into `doc`, the records straight from their text (no tree of
// them is built), so the marshallers need not read them again. `checked`:
// the records were cut from a document RejectDuplicateJSONKeys passed.
// With `match` (records checked only), the records are compared with the
// text of `*match` that follows the head instead of written: `doc` keeps the
// head alone, and `*matchedEnd` is where the records' canonical text ends in
// `*match`, or npos when `*match` does not hold the canonical text so far.
// The checks and their failures are the same either way.
std::expected<void, errors::Error> objValidate(std::string_view kind, const ObjFieldsRef& fields, const LogicalKey* key,
                                               const ResourceLimits& limits, std::string& doc, bool checked = false,
                                               std::size_t* recordsAt = nullptr,
                                               const std::string_view* match = nullptr,
                                               std::size_t* matchedEnd = nullptr) {
  if (auto r = limits.Validate(); !r) return std::unexpected(r.error());
  auto version = objectSchemaVersion(kind);
  if (!version) return std::unexpected(version.error());
  if (fields.SchemaVersion != *version) return objFail(fmt::format("{} schemaVersion must be {}", kind, *version));
  if (auto r = NewObjectScope(fields.Scope.Domain, fields.Scope.AccountID); !r) return std::unexpected(r.error());
  auto instants = ValidateObjectWindow(fields.Window.Start, fields.Window.EndExclusive);
  if (!instants) return std::unexpected(instants.error());
  doc.clear();
  if (match != nullptr && checked) {
    if (auto r = objWriteHead(doc, fields); !r) return r;
    if (recordsAt != nullptr) *recordsAt = doc.size();
    auto matched = MatchCheckedCanonicalRecords(match->substr(std::min(doc.size(), match->size())), fields.Records,
                                                1, limits);
    if (!matched) return std::unexpected(matched.error());
    *matchedEnd = match->starts_with(doc) && *matched != std::string_view::npos ? doc.size() + *matched
                                                                               : std::string_view::npos;
  } else {
    // Room for the records as they will be written: grown by doubling, the
    // document would hold up to twice its bytes and be copied again to be
    // kept.
    doc.reserve(CanonicalRecordsSizeHint(fields.Records, 1) + 512);
    if (auto r = objWriteHead(doc, fields); !r) return r;
    if (recordsAt != nullptr) *recordsAt = doc.size();
    if (auto r = checked ? AppendCheckedCanonicalRecords(doc, fields.Records, 1, limits)
                         : AppendCanonicalRecords(doc, fields.Records, 1, limits);
        !r) {
      return r;
    }
  }
  if (key == nullptr) {
    if (auto r = validateWindowShape(kind, instants->Start, instants->EndExclusive); !r) {
      return std::unexpected(r.error());
    }
    return {};
  }
  if (auto r = ValidateLogicalKeyValue(*key); !r) return std::unexpected(r.error());
  if (key->ObjectKind() != kind || !(key->Scope() == fields.Scope)) {
    return objFail("Object identity does not match logicalKey");
  }
  if (auto r = validateWindowAgainstKey(*key, instants->Start, instants->EndExclusive); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

// What a marshal (validated without a key) checks beyond a keyed decode of
// the same fields, so that a decoded document's own canonical text can
// stand for its marshalled bytes.
std::expected<void, errors::Error> objCheckShape(std::string_view kind, const ObjFieldsRef& fields) {
  auto instants = ValidateObjectWindow(fields.Window.Start, fields.Window.EndExclusive);
  if (!instants) return std::unexpected(instants.error());
  return validateWindowShape(kind, instants->Start, instants->EndExclusive);
}

// A decoded object, its records viewed in the decoded text, and the
// canonical text of its document up to its records, still open; the
// records' canonical text begins at `recordsAt`.
struct ObjDecoded {
  ObjFields fields;
  std::string doc;
  std::size_t recordsAt = 0;
  // With a match asked for: where the records' canonical text ends in the
  // decoded text (`doc` then holds the head alone), npos when it differs.
  std::size_t matchedEnd = std::string_view::npos;
};

// With `match`, the canonical text is compared with `data` rather than
// written (see objValidate).
std::expected<ObjDecoded, errors::Error> objDecode(std::string_view data, std::string_view kind, const LogicalKey& key,
                                                   const ResourceLimits& limits, bool match = false) {
  if (auto r = limits.Validate(); !r) return std::unexpected(r.error());
  if (auto r = ValidateObjectStoreDocumentSize(data, limits.MaxObjectBytes, "Object"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = RejectDuplicateJSONKeys(data, limits.MaxJSONDepth, limits.MaxJSONTokens); !r) {
    return std::unexpected(r.error());
  }
  // The document is well-formed JSON from here on: its members are read in
  // one walk and checked and assigned from there.
  auto top = validateExactObjectEnvelope(data);
  if (!top) return std::unexpected(top.error());

  auto head = objReadHead(*top);
  if (!head) return objFail(fmt::format("decode Object: {}", head.error().Text()));
  const std::string_view records = top->at("records");
  if (!head->SchemaVersion || !head->Scope || !head->Window || records.empty()) {
    return objFail("Object requires schemaVersion, scope, window and records");
  }
  ObjDecoded out{ObjFields{*head->SchemaVersion, std::move(*head->Scope), std::move(*head->Window), records}, {}};
  if (auto r = objValidate(kind, out.fields, &key, limits, out.doc, true, &out.recordsAt, match ? &data : nullptr,
                           &out.matchedEnd);
      !r) {
    return std::unexpected(r.error());
  }
  return out;
}

// Closes the document objValidate began; the marshalled bytes must
// themselves be a valid stored document.
std::expected<std::string, errors::Error> objFinish(std::string doc, const ResourceLimits& limits) {
  doc += "\n}\n";
  if (auto r = ValidateObjectStoreDocumentSize(doc, limits.MaxObjectBytes, "Object"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = RejectDuplicateJSONKeys(doc, limits.MaxJSONDepth, limits.MaxJSONTokens); !r) {
    return std::unexpected(r.error());
  }
  // A marshalled text is kept (a candidate, until it is committed): the room
  // its growth left unused, up to as much again, goes back first.
  if (doc.capacity() - doc.size() > doc.size() / 8) doc.shrink_to_fit();
  return doc;
}

// Closes the canonical text of a document that RejectDuplicateJSONKeys
// passed: it holds the same tokens, or a subset, no deeper, so only its
// size can fail.
std::expected<std::string, errors::Error> objFinishDerived(std::string doc, const ResourceLimits& limits) {
  doc += "\n}\n";
  if (auto r = ValidateObjectStoreDocumentSize(doc, limits.MaxObjectBytes, "Object"); !r) {
    return std::unexpected(r.error());
  }
  return doc;
}

std::expected<std::string, errors::Error> objMarshal(std::string_view kind, const ObjFieldsRef& fields,
                                                     const ResourceLimits& limits) {
  std::string doc;
  if (auto r = objValidate(kind, fields, nullptr, limits, doc); !r) return std::unexpected(r.error());
  return objFinish(std::move(doc), limits);
}

// The observedThrough member, normalised, after the records.
std::expected<void, errors::Error> objAppendObserved(std::string& doc, std::string_view observedThrough) {
  auto observed = NormalizeObservedThrough(observedThrough);
  if (!observed) return std::unexpected(observed.error());
  doc += ",\n  \"observedThrough\": ";
  return AppendCanonicalJSON(doc, jsonstrict::Value(std::move(*observed)), 1, CanonicalMemberOrder::Stored);
}

std::expected<std::string, errors::Error> objMarshalPersisted(std::string_view kind, const ObjFieldsRef& fields,
                                                              std::string_view observedThrough,
                                                              const ResourceLimits& limits) {
  std::string doc;
  if (auto r = objValidate(kind, fields, nullptr, limits, doc); !r) return std::unexpected(r.error());
  if (auto r = objAppendObserved(doc, observedThrough); !r) return std::unexpected(r.error());
  return objFinish(std::move(doc), limits);
}

// The decoded object and its canonical bytes, which are what a marshal of
// it gives.
std::expected<std::pair<ObjFields, std::string>, errors::Error> objCanonicalize(std::string_view data,
                                                                                 std::string_view kind,
                                                                                 const LogicalKey& key,
                                                                                 const ResourceLimits& limits) {
  auto decoded = objDecode(data, kind, key, limits);
  if (!decoded) return std::unexpected(decoded.error());
  if (auto r = objCheckShape(kind, decoded->fields); !r) return std::unexpected(r.error());
  auto bytes = objFinishDerived(std::move(decoded->doc), limits);
  if (!bytes) return std::unexpected(bytes.error());
  return std::pair{std::move(decoded->fields), std::move(*bytes)};
}

// The object of `data`, its records viewed there, when `data` is its exact
// canonical bytes; the canonical text written to compare is gone on return.
std::expected<ObjFields, errors::Error> objCheckPersisted(std::string_view data, std::string_view kind,
                                                          std::string_view label, const LogicalKey& key,
                                                          const ResourceLimits& limits) {
  {
    // Canonical bytes, the usual case, are compared as their text is made,
    // so no second copy of the object is held; any other text is written
    // out below, which names what is wrong with it.
    auto matched = objDecode(data, kind, key, limits, true);
    if (!matched) return std::unexpected(matched.error());
    if (matched->matchedEnd != std::string_view::npos && data.substr(matched->matchedEnd) == "\n}\n") {
      if (auto r = objCheckShape(kind, matched->fields); !r) return std::unexpected(r.error());
      return std::move(matched->fields);
    }
  }
  auto decoded = objDecode(data, kind, key, limits);
  if (!decoded) return std::unexpected(decoded.error());
  if (auto r = objCheckShape(kind, decoded->fields); !r) return std::unexpected(r.error());
  decoded->doc += "\n}\n";
  if (decoded->doc != data) {
    // Not the canonical bytes; a full marshal names a fault it finds first.
    auto bytes = objMarshal(kind, decoded->fields, limits);
    if (!bytes) return std::unexpected(bytes.error());
    return objFail(fmt::format("persisted {} Object is not exact canonical bytes", label));
  }
  return std::move(decoded->fields);
}

template <class Object>
std::expected<Object, errors::Error> objDecodePersisted(std::string_view data, std::string_view kind,
                                                        std::string_view label, const LogicalKey& key,
                                                        const ResourceLimits& limits) {
  auto fields = objCheckPersisted(data, kind, label, key, limits);
  if (!fields) return std::unexpected(fields.error());
  return objFromFields<Object>(std::move(*fields));
}

// The label a persisted object of the key's kind is named by in faults.
std::expected<std::string_view, errors::Error> objPersistedLabel(const LogicalKey& key) {
  if (key.ObjectKind() == ObjectKindMessage) return "Message";
  if (key.ObjectKind() == ObjectKindConversation) return "Conversation";
  auto version = objectSchemaVersion(key.ObjectKind());
  return std::unexpected(version.error());
}

struct ObjMerged {
  ObjFields fields;
  std::string observedThrough;
  std::string objectBytes;  // the canonical object without observedThrough
};

// With `owned`, the string `data` views: when it holds the canonical
// bytes, they are compared as they are checked and the object's bytes are
// cut from it in place, so the object is not held twice; else it is left
// as it was and read as without it.
std::expected<ObjMerged, errors::Error> objDecodePersistedMerged(std::string_view data, const LogicalKey& key,
                                                                 const ResourceLimits& limits,
                                                                 std::string* owned = nullptr) {
  if (auto r = limits.Validate(); !r) return std::unexpected(r.error());
  if (auto r = ValidateObjectStoreDocumentSize(data, limits.MaxObjectBytes, "Object"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = RejectDuplicateJSONKeys(data, limits.MaxJSONDepth, limits.MaxJSONTokens); !r) {
    return std::unexpected(r.error());
  }
  static constexpr std::string_view kMembers[] = {"schemaVersion", "scope", "window", "records", "observedThrough"};
  auto top = DecodeExactObjectFieldViews(data, kMembers, kMembers, "persisted Object");
  if (!top) return std::unexpected(top.error());

  auto head = objReadHead(*top);
  if (!head) return objFail(fmt::format("decode persisted Object: {}", head.error().Text()));
  const std::string_view records = top->at("records");
  if (!head->SchemaVersion || !head->Scope || !head->Window || records == "null" || !head->ObservedThrough) {
    return objFail("persisted Object is missing required fields");
  }
  const std::string& observed = *head->ObservedThrough;
  const std::string_view kind = key.ObjectKind();
  ObjFields fields{*head->SchemaVersion, std::move(*head->Scope), std::move(*head->Window), records};
  std::string doc;
  std::size_t matchedEnd = std::string_view::npos;
  const bool match = owned != nullptr && owned->data() == data.data() && owned->size() == data.size();
  if (auto r = objValidate(kind, fields, &key, limits, doc, true, nullptr, match ? &data : nullptr, &matchedEnd); !r) {
    return std::unexpected(r.error());
  }
  auto normalized = NormalizeObservedThrough(observed);
  if (!normalized) return std::unexpected(normalized.error());
  if (auto r = objCheckShape(kind, fields); !r) return std::unexpected(r.error());
  // The stored bytes are the object's canonical text and this tail; they
  // are compared in two parts, as a joined copy would hold the object again.
  std::string tail;
  if (auto r = objAppendObserved(tail, *normalized); !r) return std::unexpected(r.error());
  tail += "\n}\n";
  if (match) {
    if (matchedEnd == std::string_view::npos || data.substr(matchedEnd) != tail) {
      return objDecodePersistedMerged(data, key, limits);  // written out, to name the fault
    }
    // The object's canonical text is the stored text up to the tail, closed;
    // its records stay where they were. Cutting never moves the buffer.
    owned->resize(matchedEnd);
    *owned += "\n}\n";
    if (auto r = ValidateObjectStoreDocumentSize(*owned, limits.MaxObjectBytes, "Object"); !r) {
      return std::unexpected(r.error());
    }
    return ObjMerged{std::move(fields), std::move(*normalized), std::move(*owned)};
  }
  if (data.size() != doc.size() + tail.size() || data.substr(0, doc.size()) != doc || data.substr(doc.size()) != tail) {
    // Not the canonical bytes; a full marshal names a fault it finds first.
    auto bytes = objMarshalPersisted(kind, fields, *normalized, limits);
    if (!bytes) return std::unexpected(bytes.error());
    return objFail("persisted Object is not exact canonical bytes");
  }
  auto objectBytes = objFinishDerived(std::move(doc), limits);
  if (!objectBytes) return std::unexpected(objectBytes.error());
  return ObjMerged{std::move(fields), std::move(*normalized), std::move(*objectBytes)};
}

// The parts of a decoded merged document whose stored text began at
// `data.data()`.
std::expected<PersistedMergedObjectParts, errors::Error> objMergedParts(ObjMerged merged, std::string_view data) {
  // The object bytes are the stored bytes' head (checked in the decode), so
  // the records stand at the same offset in both.
  const std::string_view records = merged.fields.Records;
  const std::size_t at = static_cast<std::size_t>(records.data() - data.data());
  if (records.data() < data.data() || at + records.size() > merged.objectBytes.size() ||
      std::string_view(merged.objectBytes).substr(at, records.size()) != records) {
    return objFail("persisted Object records lie outside its canonical bytes");
  }
  return PersistedMergedObjectParts{std::move(merged.fields.Scope), std::move(merged.fields.Window),
                                    std::move(merged.objectBytes), std::move(merged.observedThrough), at,
                                    records.size()};
}

template <class Result>
std::expected<Result, errors::Error> objDecodeMergedAs(std::string_view data, std::string_view kind,
                                                       const LogicalKey& key, const ResourceLimits& limits) {
  auto merged = objDecodePersistedMerged(data, key, limits);
  if (!merged) return std::unexpected(merged.error());
  // The document decoded against its own key's kind; a reader of the other
  // kind must not get it back relabelled.
  if (key.ObjectKind() != kind) return objFail("Object identity does not match logicalKey");
  Result result;
  result.Object = objFromFields<decltype(result.Object)>(std::move(merged->fields));
  result.ObjectBytes = std::move(merged->objectBytes);
  result.ObservedThrough = std::move(merged->observedThrough);
  return result;
}

}  // namespace

std::expected<std::int64_t, errors::Error> objectSchemaVersion(std::string_view kind) {
  if (kind == ObjectKindMessage || kind == ObjectKindConversation) return 1;
  return objFail(fmt::format("unsupported object kind {}", objectcontract_internal::quoteText(kind)));
}

std::expected<MessageObject, errors::Error> DecodeMessageObjectWithLimits(std::string_view data, const LogicalKey& key,
                                                                          const ResourceLimits& limits) {
  auto decoded = objDecode(data, ObjectKindMessage, key, limits);
  if (!decoded) return std::unexpected(decoded.error());
  return objFromFields<MessageObject>(std::move(decoded->fields));
}

std::expected<ConversationObject, errors::Error> DecodeConversationObjectWithLimits(std::string_view data,
                                                                                    const LogicalKey& key,
                                                                                    const ResourceLimits& limits) {
  auto decoded = objDecode(data, ObjectKindConversation, key, limits);
  if (!decoded) return std::unexpected(decoded.error());
  return objFromFields<ConversationObject>(std::move(decoded->fields));
}

std::expected<CanonicalMessageObject, errors::Error> CanonicalizeMessageObjectWithLimits(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits) {
  auto got = objCanonicalize(data, ObjectKindMessage, key, limits);
  if (!got) return std::unexpected(got.error());
  return CanonicalMessageObject{objFromFields<MessageObject>(std::move(got->first)), std::move(got->second)};
}

std::expected<CanonicalConversationObject, errors::Error> CanonicalizeConversationObjectWithLimits(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits) {
  auto got = objCanonicalize(data, ObjectKindConversation, key, limits);
  if (!got) return std::unexpected(got.error());
  return CanonicalConversationObject{objFromFields<ConversationObject>(std::move(got->first)),
                                     std::move(got->second)};
}

std::expected<MessageObject, errors::Error> DecodePersistedMessageObject(std::string_view data,
                                                                         const LogicalKey& key) {
  return DecodePersistedMessageObjectWithLimits(data, key, DefaultResourceLimits());
}

std::expected<MessageObject, errors::Error> DecodePersistedMessageObjectWithLimits(std::string_view data,
                                                                                   const LogicalKey& key,
                                                                                   const ResourceLimits& limits) {
  return objDecodePersisted<MessageObject>(data, ObjectKindMessage, "Message", key, limits);
}

std::expected<ConversationObject, errors::Error> DecodePersistedConversationObject(std::string_view data,
                                                                                   const LogicalKey& key) {
  return DecodePersistedConversationObjectWithLimits(data, key, DefaultResourceLimits());
}

std::expected<ConversationObject, errors::Error> DecodePersistedConversationObjectWithLimits(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits) {
  return objDecodePersisted<ConversationObject>(data, ObjectKindConversation, "Conversation", key, limits);
}

std::expected<std::string, errors::Error> MarshalCanonicalMessageObject(const MessageObject& object) {
  return MarshalCanonicalMessageObjectWithLimits(object, DefaultResourceLimits());
}

std::expected<std::string, errors::Error> MarshalCanonicalMessageObjectWithLimits(const MessageObject& object,
                                                                                  const ResourceLimits& limits) {
  return objMarshal(ObjectKindMessage, objFieldsOf(object), limits);
}

std::expected<std::string, errors::Error> MarshalCanonicalConversationObject(const ConversationObject& object) {
  return MarshalCanonicalConversationObjectWithLimits(object, DefaultResourceLimits());
}

std::expected<std::string, errors::Error> MarshalCanonicalConversationObjectWithLimits(
    const ConversationObject& object, const ResourceLimits& limits) {
  return objMarshal(ObjectKindConversation, objFieldsOf(object), limits);
}

std::expected<std::string, errors::Error> MarshalCanonicalPersistedMessageObject(const MessageObject& object,
                                                                                 std::string_view observedThrough,
                                                                                 const ResourceLimits& limits) {
  return objMarshalPersisted(ObjectKindMessage, objFieldsOf(object), observedThrough, limits);
}

std::expected<std::string, errors::Error> MarshalCanonicalPersistedConversationObject(
    const ConversationObject& object, std::string_view observedThrough, const ResourceLimits& limits) {
  return objMarshalPersisted(ObjectKindConversation, objFieldsOf(object), observedThrough, limits);
}

std::expected<PersistedMergedMessageObject, errors::Error> DecodePersistedMergedMessageObject(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits) {
  return objDecodeMergedAs<PersistedMergedMessageObject>(data, ObjectKindMessage, key, limits);
}

std::expected<PersistedMergedConversationObject, errors::Error> DecodePersistedMergedConversationObject(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits) {
  return objDecodeMergedAs<PersistedMergedConversationObject>(data, ObjectKindConversation, key, limits);
}

std::expected<CanonicalObjectText, errors::Error> CanonicalizeObjectTextWithLimits(std::string_view data,
                                                                                  const LogicalKey& key,
                                                                                  const ResourceLimits& limits) {
  const std::string_view kind = key.ObjectKind();
  auto decoded = objDecode(data, kind, key, limits);
  if (!decoded) return std::unexpected(decoded.error());
  if (auto r = objCheckShape(kind, decoded->fields); !r) return std::unexpected(r.error());
  const std::size_t recordsEnd = decoded->doc.size();
  auto bytes = objFinishDerived(std::move(decoded->doc), limits);
  if (!bytes) return std::unexpected(bytes.error());
  return CanonicalObjectText{std::move(decoded->fields.Scope), std::move(decoded->fields.Window), std::move(*bytes),
                             decoded->recordsAt, recordsEnd};
}

std::expected<std::optional<PersistedObjectView>, errors::Error> MatchCanonicalObjectTextWithLimits(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits) {
  const std::string_view kind = key.ObjectKind();
  auto decoded = objDecode(data, kind, key, limits, true);
  if (!decoded) return std::unexpected(decoded.error());
  if (auto r = objCheckShape(kind, decoded->fields); !r) return std::unexpected(r.error());
  // The canonical text is `data` itself, whose size the decode checked.
  if (decoded->matchedEnd == std::string_view::npos || data.substr(decoded->matchedEnd) != "\n}\n") {
    return std::optional<PersistedObjectView>{};
  }
  return PersistedObjectView{std::move(decoded->fields.Scope), std::move(decoded->fields.Window),
                             decoded->fields.Records};
}

std::expected<PersistedObjectView, errors::Error> CheckPersistedObjectWithLimits(std::string_view data,
                                                                               const LogicalKey& key,
                                                                               const ResourceLimits& limits) {
  auto label = objPersistedLabel(key);
  if (!label) return std::unexpected(label.error());
  auto fields = objCheckPersisted(data, key.ObjectKind(), *label, key, limits);
  if (!fields) return std::unexpected(fields.error());
  return PersistedObjectView{std::move(fields->Scope), std::move(fields->Window), fields->Records};
}

std::expected<std::pair<std::string, std::string>, errors::Error> DecodePersistedMergedObjectBytes(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits) {
  auto merged = objDecodePersistedMerged(data, key, limits);
  if (!merged) return std::unexpected(merged.error());
  return std::pair{std::move(merged->objectBytes), std::move(merged->observedThrough)};
}

std::expected<PersistedMergedObjectParts, errors::Error> DecodePersistedMergedObjectParts(
    std::string_view data, const LogicalKey& key, const ResourceLimits& limits) {
  auto merged = objDecodePersistedMerged(data, key, limits);
  if (!merged) return std::unexpected(merged.error());
  return objMergedParts(std::move(*merged), data);
}

std::expected<PersistedMergedObjectParts, errors::Error> DecodePersistedMergedObjectParts(
    std::string&& data, const LogicalKey& key, const ResourceLimits& limits) {
  const std::string_view view(data);
  auto merged = objDecodePersistedMerged(view, key, limits, &data);
  if (!merged) return std::unexpected(merged.error());
  // Cut in place, the object's bytes keep the buffer the stored ones had.
  return objMergedParts(std::move(*merged), view);
}

bool CutPersistedToCanonicalObjectUnchecked(std::string& persisted) {
  // As objAppendObserved and objFinish lay it out: the member is the last,
  // and its value, a JSON string, holds no line break.
  constexpr std::string_view kMember = ",\n  \"observedThrough\": ";
  constexpr std::string_view kClose = "\n}\n";
  if (!std::string_view(persisted).ends_with(kClose)) return false;
  const std::size_t at = persisted.rfind(kMember);
  if (at == std::string::npos ||
      persisted.find('\n', at + kMember.size()) != persisted.size() - kClose.size()) {
    return false;
  }
  persisted.resize(at);
  persisted += kClose;
  return true;
}

std::expected<std::string, errors::Error> MarshalPersistedFromCanonicalObject(std::string_view canonical,
                                                                             const LogicalKey& key,
                                                                             std::string_view observedThrough,
                                                                             const ResourceLimits& limits) {
  // Every check of a persisted decode of the bytes, then those a marshal of
  // what they decode to makes of observedThrough and of its output; the
  // stored form is the checked text with observedThrough after its records,
  // as that marshal writes it.
  auto checked = CheckPersistedObjectWithLimits(canonical, key, limits);
  if (!checked) return std::unexpected(checked.error());
  constexpr std::string_view kClose = "\n}\n";
  std::string doc;
  doc.reserve(canonical.size() + 64);
  doc.append(canonical.substr(0, canonical.size() - kClose.size()));
  if (auto r = objAppendObserved(doc, observedThrough); !r) return std::unexpected(r.error());
  return objFinish(std::move(doc), limits);
}

std::expected<std::string, errors::Error> MarshalPersistedTailFromCanonicalObject(std::string_view canonical,
                                                                                 const LogicalKey& key,
                                                                                 std::string_view observedThrough,
                                                                                 const ResourceLimits& limits) {
  constexpr std::string_view kClose = "\n}\n";
  auto checked = CheckPersistedObjectWithLimits(canonical, key, limits);
  if (!checked) return std::unexpected(checked.error());
  std::string tail;
  if (auto r = objAppendObserved(tail, observedThrough); !r) return std::unexpected(r.error());
  tail += kClose;
  // What the joined marshal checks of its whole text: its size, and that it
  // stays within the JSON limits. The tail is one member more (a name and a
  // string, two tokens, no deeper, a name the canonical envelope cannot
  // hold), so the canonical text passing with two tokens fewer vouches for
  // the joined one; anything closer to a limit is marshalled whole, so that
  // its fault reads as it always did.
  const std::size_t total = canonical.size() - kClose.size() + tail.size();
  const bool withinLimits = total <= static_cast<std::uint64_t>(limits.MaxObjectBytes) && limits.MaxJSONTokens > 2 &&
                            RejectDuplicateJSONKeys(canonical, limits.MaxJSONDepth, limits.MaxJSONTokens - 2);
  if (!withinLimits) {
    auto whole = MarshalPersistedFromCanonicalObject(canonical, key, observedThrough, limits);
    if (!whole) return std::unexpected(whole.error());
  }
  return tail;
}

}  // namespace sellbox::objectcontract
