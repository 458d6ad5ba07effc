// Field-table pieces shared by the store-analytics records that are read
// leniently (manifest, execution plan, source adapters).
// codec-only header (scripts/check_codec_headers.py): it pulls in the
// field-table templates.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "storeengine/shared/collect_checkpoint.hpp"
#include "storeengine/shared/record_fields.hpp"
#include "errors/error.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "strutil/rfc3339.hpp"

namespace sellbox::storeengine {

// Exact keys, null is absent, unknown keys ignored (files of later builds
// stay readable), null in a list of texts or of records refused. A wrong
// type reads "field <key>: expected <kind>".
struct LocalStoreAnalyticsLenientDialect {
  using Error = errors::Error;
  static constexpr jsonstrict::fields::Rules kRules{.null_items_empty = false, .null_record_empty = false};

  static Error WrongType(const jsonstrict::fields::Mismatch& m) {
    namespace f = jsonstrict::fields;
    std::string_view want = localStoreAnalyticsFieldWant(m);
    if (m.expected == f::Expect::Object && m.field == "base") want = "an object or null";
    if (m.expected == f::Expect::Object && m.field == "datasets") want = "a list of objects";
    return localStoreAnalyticsFieldTypeError(m.field, want).error();
  }
  static Error Missing(std::string_view key) { return errors::New("field " + std::string(key) + ": missing"); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) {
    return errors::New("field " + std::string(key) + ": unknown");
  }
};

// The bundle's records: read like the lenient ones, but a record that is no
// object reads "<record> must be a JSON object" and a list of records that is
// no list "field <key>: expected a list".
struct LocalStoreAnalyticsBundleDialect : LocalStoreAnalyticsLenientDialect {
  static Error WrongType(const jsonstrict::fields::Mismatch& m) {
    namespace f = jsonstrict::fields;
    if (m.expected == f::Expect::Object) return errors::New(std::string(m.field) + " must be a JSON object");
    if (m.expected == f::Expect::List && !m.item.empty()) {
      return localStoreAnalyticsFieldTypeError(m.field, "a list").error();
    }
    return localStoreAnalyticsFieldTypeError(m.field, localStoreAnalyticsFieldWant(m)).error();
  }
};

// A nested record codec C whose faults are prefixed "field <key>: ".
template <class C>
struct LocalStoreAnalyticsKeyed : C {
  template <class D, class T>
  static std::expected<void, errors::Error> Read(const jsonstrict::Value& v, std::string_view key, T& out) {
    if (auto r = C::template Read<D>(v, key, out); !r) {
      return std::unexpected(errors::Wrapf("field " + std::string(key), r.error()));
    }
    return {};
  }
};

// Whole seconds in UTC ("2026-06-07T08:15:30Z").
struct LocalStoreAnalyticsInstantCodec {
  static bool Empty(const LocalStoreAnalyticsInstant&) { return false; }
  static bool Same(const LocalStoreAnalyticsInstant& a, const LocalStoreAnalyticsInstant& b) { return a == b; }
  static jsonstrict::Value Write(const LocalStoreAnalyticsInstant& v) { return strutil::FormatRFC3339(v, 0); }
  template <class D>
  static std::expected<void, errors::Error> Read(const jsonstrict::Value& v, std::string_view key,
                                                 LocalStoreAnalyticsInstant& out) {
    if (!v.is_string()) return localStoreAnalyticsFieldTypeError(key, "an RFC 3339 time");
    auto parsed = strutil::ParseRFC3339(v.get_ref<const std::string&>());
    if (!parsed) return localStoreAnalyticsFieldTypeError(key, "an RFC 3339 time");
    out = LocalStoreAnalyticsInstant{std::chrono::duration_cast<LocalStoreAnalyticsInstant::duration>(
        std::chrono::seconds{parsed->UnixSeconds} + std::chrono::nanoseconds{parsed->Nanos})};
    return {};
  }
};

// A record whose table lives in another codec file, reached through that
// file's encoder and decoder (a type has one table in the whole program).
template <class T, jsonstrict::Value (*Encode)(const T&),
          std::expected<T, errors::Error> (*Decode)(const jsonstrict::Value&)>
struct LocalStoreAnalyticsRecordVia {
  static bool Empty(const T&) { return false; }
  static bool Same(const T& a, const T& b) { return Encode(a) == Encode(b); }
  static jsonstrict::Value Write(const T& v) { return Encode(v); }
  template <class D>
  static std::expected<void, errors::Error> Read(const jsonstrict::Value& v, std::string_view /*key*/, T& out) {
    auto decoded = Decode(v);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    out = std::move(*decoded);
    return {};
  }
};

}  // namespace sellbox::storeengine
