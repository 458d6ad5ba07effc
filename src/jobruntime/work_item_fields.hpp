// The field-table pieces the stage job's records share: an instant written
// as record text, and the reference to a published object (a member of the
// checkpoint and of the stage manifest).
// codec-only header (scripts/check_codec_headers.py): it pulls in the
// field-table templates.
#pragma once

#include <string>
#include <string_view>

#include "jobruntime/job_manager.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "objectmodel/work_item.hpp"

namespace sellbox::jobruntime {

// An instant as FormatRecordInstant writes it. A member of another type is
// named "v" in the fault, as these files' reader has always worded it.
struct RecordInstantText {
  static bool Empty(const RuntimeInstant& v) { return !objectmodel::RuntimeInstantSet(v); }
  static bool Same(const RuntimeInstant& a, const RuntimeInstant& b) { return a == b; }
  static jsonstrict::fields::Value Write(const RuntimeInstant& v) { return FormatRecordInstant(v); }
  template <class D>
  static jsonstrict::fields::Result<D> Read(const jsonstrict::fields::Value& v, std::string_view /*key*/,
                                            RuntimeInstant& out) {
    if (!v.is_string()) {
      return std::unexpected(D::WrongType(jsonstrict::fields::Mismatch{"v", jsonstrict::fields::Expect::Text, v, {}}));
    }
    auto parsed = ParseRecordInstant(v.get_ref<const std::string&>());
    if (!parsed) return std::unexpected(parsed.error());
    out = *parsed;
    return {};
  }
};

}  // namespace sellbox::jobruntime

namespace sellbox::objectmodel {

inline const auto& FieldsOf(std::type_identity<PublishedObjectRef>) {
  namespace f = jsonstrict::fields;
  using R = PublishedObjectRef;
  static const auto table = f::Record<R>(
      "PublishedObjectRef", f::Bytes::Frozen, f::Member("objectType", &R::ObjectType),
      f::Member("logicalKey", &R::LogicalKey), f::Member("path", &R::Path), f::Member("checksum", &R::Checksum),
      f::MemberWith<jobruntime::RecordInstantText>("publishedAt", &R::PublishedAt));
  return table;
}

}  // namespace sellbox::objectmodel
