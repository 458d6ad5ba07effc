// The field tables of the normalised request, shared by every file that
// embeds it (its own file, Ready provenance).
// codec-only header (scripts/check_codec_headers.py): it pulls in the
// field-table templates.
#pragma once

#include "chatdownload/shared/request.hpp"
#include "jsonstrict/fields_detail.hpp"

namespace sellbox::chatdownload {

inline const auto& FieldsOf(std::type_identity<RequestScope>) {
  namespace f = jsonstrict::fields;
  static const auto table = f::Record<RequestScope>("scope", f::Bytes::Frozen,
                                                    f::Member("domain", &RequestScope::Domain),
                                                    f::Member("accountIds", &RequestScope::AccountIDs));
  return table;
}

inline const auto& FieldsOf(std::type_identity<RequestTimeRange>) {
  namespace f = jsonstrict::fields;
  using T = RequestTimeRange;
  static const auto table = f::Record<T>("timeRange", f::Bytes::Frozen, f::Member("startDate", &T::StartDate),
                                         f::Member("endDate", &T::EndDate), f::Member("timezone", &T::Timezone));
  return table;
}

inline const auto& FieldsOf(std::type_identity<RequestInclude>) {
  namespace f = jsonstrict::fields;
  static const auto table = f::Record<RequestInclude>("include", f::Bytes::Frozen,
                                                      f::Member("conversations", &RequestInclude::Conversations),
                                                      f::Member("messages", &RequestInclude::Messages));
  return table;
}

// The nested records are read after the plain members where the reader
// checks one level at a time (the request file's own reader does).
inline const auto& FieldsOf(std::type_identity<Request>) {
  namespace f = jsonstrict::fields;
  using R = Request;
  static const auto table = f::Record<R>(
      "normalized request", f::Bytes::Frozen, f::Member("analysisRequestId", &R::AnalysisRequestID),
      f::MemberWith<f::ReadLast<f::ValueCodec<RequestScope>>>("scope", &R::Scope),
      f::MemberWith<f::ReadLast<f::ValueCodec<RequestTimeRange>>>("timeRange", &R::TimeRange),
      f::MemberWith<f::ReadLast<f::ValueCodec<RequestInclude>>>("include", &R::Include),
      f::Member("policyProfile", &R::PolicyProfile));
  return table;
}

}  // namespace sellbox::chatdownload
