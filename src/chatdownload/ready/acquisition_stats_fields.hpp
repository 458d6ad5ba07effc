// The field table of the acquisition statistics, shared by every file that
// embeds them (the receipt, Ready provenance).
// codec-only header (scripts/check_codec_headers.py): it pulls in the
// field-table templates.
#pragma once

#include "chatdownload/ready/acquisition_stats.hpp"
#include "jsonstrict/fields_detail.hpp"

namespace sellbox::chatdownload {

inline const auto& FieldsOf(std::type_identity<AcquisitionStats>) {
  namespace f = jsonstrict::fields;
  using S = AcquisitionStats;
  static const auto table = f::Record<S>(
      "acquisitionStats", f::Bytes::Frozen, f::Member("schemaVersion", &S::SchemaVersion),
      f::Member("downloadedConversations", &S::DownloadedConversations),
      f::Member("downloadedMessages", &S::DownloadedMessages),
      f::Member("downloadedMessageBytes", &S::DownloadedMessageBytes),
      f::Member("reusedConversations", &S::ReusedConversations), f::Member("reusedMessages", &S::ReusedMessages),
      f::Member("reusedMessageBytes", &S::ReusedMessageBytes),
      f::Member("readyConversations", &S::ReadyConversations), f::Member("readyMessages", &S::ReadyMessages),
      f::Member("failedWorkItems", &S::FailedWorkItems));
  return table;
}

}  // namespace sellbox::chatdownload
