// What the receipt codecs share: the field table of a file binding, the
// reading of a receipt file and the receipts' time stamp.
// codec-only header (scripts/check_codec_headers.py): it pulls in the
// field-table templates.
#pragma once

#include <expected>
#include <string_view>

#include "competitoranalysis/workflow/receipt_time.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding.hpp"
#include "competitoranalysis/workflow/workflow_codec.hpp"
#include "errors/error.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::competitoranalysis {

inline const auto& FieldsOf(std::type_identity<WorkflowDeliveryArtifact>) {
  using R = WorkflowDeliveryArtifact;
  namespace sf = jsonstrict::fields;
  static const auto table = sf::Record<R>("artifact", sf::Bytes::Frozen, sf::Member("path", &R::Path),
                                          sf::Member("size", &R::Size), sf::Member("sha256", &R::SHA256));
  return table;
}

// A receipt file's bytes as its record: one JSON value, unknown keys
// ignored, a member of another type failing.
template <class R>
[[nodiscard]] std::expected<R, errors::Error> decodeWorkflowReceiptBytes(std::string_view bytes) {
  auto doc = jsonstrict::Decode(bytes);
  if (!doc) return std::unexpected(errors::New(doc.error().message));
  R record;
  if (auto read = jsonstrict::fields::Decode<WorkflowFileDialect>(*doc, record); !read) {
    return std::unexpected(read.error());
  }
  return record;
}

}  // namespace sellbox::competitoranalysis
