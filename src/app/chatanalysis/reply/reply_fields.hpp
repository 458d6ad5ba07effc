// The field tables of the reply records that the reply contract and the
// plan file share.
// codec-only header (scripts/check_codec_headers.py): it pulls in the
// field-table templates.
#pragma once

#include "app/chatanalysis/reply/reply_contract.hpp"
#include "jsonstrict/fields_detail.hpp"

namespace sellbox::app::chatanalysis {

// Named in faults by the key it sits under (messageArtifact, contextArtifact).
inline const auto& FieldsOf(std::type_identity<ReplyPlanMessageArtifact>) {
  namespace f = jsonstrict::fields;
  using A = ReplyPlanMessageArtifact;
  static const auto table =
      f::Record<A>("artifact", f::Bytes::Frozen, f::Member("bytes", &A::bytes), f::Member("sha256", &A::sha256));
  return table;
}

inline const auto& FieldsOf(std::type_identity<ReplyPlanScheme>) {
  namespace f = jsonstrict::fields;
  using S = ReplyPlanScheme;
  static const auto table = f::Record<S>("reply scheme", f::Bytes::Frozen, f::Member("schemeId", &S::schemeId),
                                         f::Member("reply", &S::reply));
  return table;
}

}  // namespace sellbox::app::chatanalysis
