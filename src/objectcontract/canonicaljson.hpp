// Strict reading and the one canonical byte form of every document the
// download store keeps, plus the resource limits those documents are held to.
//
// All functions are pure and safe to call from any number of threads. Every
// failure that is a contract violation wraps ErrInvalidObjectContract().
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "jsonstrict/canonical.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::objectcontract {

// --- resource limits -------------------------------------------------------

struct ResourceLimits {
  std::int64_t MaxObjectBytes = 0;
  std::int64_t MaxIndexBytes = 0;
  std::int64_t MaxJSONDepth = 0;
  std::int64_t MaxJSONTokens = 0;
  std::int64_t MaxRecords = 0;

  // Each field in order: positive, then not above its hard ceiling; the
  // first failure is returned ("ResourceLimits.<Field> must be positive",
  // "ResourceLimits.<Field> exceeds hard ceiling <n>").
  [[nodiscard]] std::expected<void, errors::Error> Validate() const;
  // All five fields zero (the store's constructor reads that as defaults).
  [[nodiscard]] bool IsZero() const;

  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

// {16 MiB, 4 MiB, 64, 500000, 10000}.
[[nodiscard]] ResourceLimits DefaultResourceLimits();
// {64 MiB, 16 MiB, 64, 2000000, 100000}.
[[nodiscard]] ResourceLimits HardResourceLimits();

// Succeeds when data.size() <= limit; else "<label> exceeds <limit>-byte
// safety limit".
[[nodiscard]] std::expected<void, errors::Error> ValidateObjectStoreDocumentSize(std::string_view data,
                                                                                std::int64_t limit,
                                                                                std::string_view label);

// --- structure --------------------------------------------------------------

// Streams the tokens of exactly one JSON value: valid UTF-8, no member name
// twice in one object (compared after unescaping), depth and token count
// within the limits (top-level value depth 1; scalars, member names and
// both brackets of each container count as tokens). Failures: "JSON must be
// valid UTF-8", "invalid JSON: ...", "invalid trailing JSON: ...", "JSON has
// multiple top-level values".
[[nodiscard]] std::expected<void, errors::Error> RejectDuplicateJSONKeys(std::string_view data,
                                                                        std::int64_t maxDepth,
                                                                        std::int64_t maxTokens);

// --- strict decoding --------------------------------------------------------

// The one JSON value of `data`, numbers as decimal text; a fault carries
// the decoder's own message (not a contract error).
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> DecodeStrictJSON(std::string_view data);

// Member name -> raw JSON text of the member.
using RawObjectFields = std::map<std::string, std::string, std::less<>>;

// `data` must be a JSON object whose member names are all in `allowed`
// (exact comparison) and which holds every name of `required` (checked in
// order). Failures: "<label> must be a JSON object[: ...]", "<label>
// contains unknown or non-canonical field \"x\"", "<label> requires field
// \"x\"". Run RejectDuplicateJSONKeys first: a later duplicate overwrites.
[[nodiscard]] std::expected<RawObjectFields, errors::Error> DecodeExactObjectFields(
    std::string_view data, std::span<const std::string_view> allowed, std::span<const std::string_view> required,
    std::string_view label);

// Member name -> raw JSON text of the member, viewed in the decoded text.
using RawObjectFieldViews = std::map<std::string, std::string_view, std::less<>>;

// As DecodeExactObjectFields, the members left where they stand in `data`
// (an object's records are most of its bytes: a copy would hold them twice).
[[nodiscard]] std::expected<RawObjectFieldViews, errors::Error> DecodeExactObjectFieldViews(
    std::string_view data, std::span<const std::string_view> allowed, std::span<const std::string_view> required,
    std::string_view label);

// Exactly schemaVersion, scope, window, records at the top ("Object"),
// domain, accountId in scope ("Object.scope"), start, endExclusive in
// window ("Object.window"); the top-level members, raw, by name, viewed in
// `data`.
[[nodiscard]] std::expected<RawObjectFieldViews, errors::Error> validateExactObjectEnvelope(std::string_view data);

// --- canonical form ---------------------------------------------------------

// Plain decimal text of a valid JSON number: no exponent, no leading zeros
// but the one before the point, no trailing fraction zeros, "0" for any
// zero. Input and output are limited to 256 characters, the exponent to
// [-256, 256].
[[nodiscard]] std::expected<std::string, errors::Error> canonicalizeJSONNumber(std::string_view text);

// A copy of `value` with every number replaced by a number literal holding
// its canonical text. Decoded objects are free dictionaries, so the copy
// holds their members in ascending byte order of their names.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> canonicalizeJSONValue(const jsonstrict::Value& value);

// Sorted: every object is a free dictionary (members in ascending byte
// order of their names). Stored: objects are fixed records written in their
// stored (declared) order; a free dictionary nested in one must already hold
// its members sorted (SortedJSONObjects does that).
using jsonstrict::CanonicalMemberOrder;

// The canonical bytes of `value`: two-space indentation, one member or
// element per line, "{}" and "[]" for empty containers, canonical numbers,
// the store's string escaping, one final line feed. Fails with "marshal
// canonical JSON: ..." on a number outside the canonical limits, a
// non-finite double or a string that is not valid UTF-8.
[[nodiscard]] std::expected<std::string, errors::Error> MarshalCanonicalJSON(
    const jsonstrict::Value& value, CanonicalMemberOrder order = CanonicalMemberOrder::Sorted);

// Appends the canonical text of `value` as it stands nested `level` deep in
// a document (no final line feed), so that a large document can be written
// part by part without a whole tree in memory; the failures are those of
// MarshalCanonicalJSON.
[[nodiscard]] std::expected<void, errors::Error> AppendCanonicalJSON(
    std::string& out, const jsonstrict::Value& value, int level,
    CanonicalMemberOrder order = CanonicalMemberOrder::Sorted);

// A copy of `value` whose objects hold their members sorted at every level.
[[nodiscard]] jsonstrict::Value SortedJSONObjects(const jsonstrict::Value& value);

// The records member of an object, checked and then appended to `out` in
// canonical form as it stands nested `level` deep: size (MaxObjectBytes,
// "Object.records"), structure, then a JSON array written with canonical
// numbers, order and count unchanged, the members of every object inside
// sorted as by canonicalizeJSONValue. Written straight from the text, so no
// tree of the records is held. Failures: "records must be an array", those
// of the checks and of canonicalizeJSONNumber; `out` is then as it was.
[[nodiscard]] std::expected<void, errors::Error> AppendCanonicalRecords(std::string& out, std::string_view records,
                                                                       int level, const ResourceLimits& limits);
// About the bytes AppendCanonicalRecords writes for `records` nested
// `level` deep, from one pass over their text, seldom short: a document
// reserved to it grows in place instead of doubling (and copying) as its
// records are written.
[[nodiscard]] std::size_t CanonicalRecordsSizeHint(std::string_view records, int level);
// As AppendCanonicalRecords, for records cut from a document that
// RejectDuplicateJSONKeys passed whole under the same limits: they pass it
// too (fewer tokens, no deeper), so it is not run again.
[[nodiscard]] std::expected<void, errors::Error> AppendCheckedCanonicalRecords(std::string& out,
                                                                              std::string_view records, int level,
                                                                              const ResourceLimits& limits);
// Whether `expected` begins with the text AppendCheckedCanonicalRecords
// would write for `records`: the length of that text when it does, npos
// when it does not. Compared a block at a time, so no copy of the records
// is held; the failures are those of AppendCheckedCanonicalRecords.
[[nodiscard]] std::expected<std::size_t, errors::Error> MatchCheckedCanonicalRecords(std::string_view expected,
                                                                                   std::string_view records,
                                                                                   int level,
                                                                                   const ResourceLimits& limits);

// "sha256:" and 64 lower-case hex digits.
[[nodiscard]] bool IsSHA256Checksum(std::string_view text);

}  // namespace sellbox::objectcontract
