// The field table of a file binding, for the receipt codecs that nest it
// (codec sources only: it pulls in the table templates).
#pragma once

#include "competitoranalysis/workflow/workflow_artifact_binding.hpp"
#include "jsonstrict/fields_detail.hpp"

namespace sellbox::competitoranalysis {

inline const auto& FieldsOf(std::type_identity<WorkflowDeliveryArtifact>) {
  using R = WorkflowDeliveryArtifact;
  namespace sf = jsonstrict::fields;
  static const auto table = sf::Record<R>("artifact", sf::Bytes::Frozen, sf::Member("path", &R::Path),
                                          sf::Member("size", &R::Size), sf::Member("sha256", &R::SHA256));
  return table;
}

}  // namespace sellbox::competitoranalysis
