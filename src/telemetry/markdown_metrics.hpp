// What one Markdown rendering did: filled by the output writers, sent in
// the output metrics event. Kept apart so the writers need no more of
// telemetry than this record.
#pragma once

#include <cstdint>
#include <string>

namespace sellbox::telemetry {

struct MarkdownOutputMetrics {
  bool Enabled = false;
  std::string Profile;
  std::string ProfileSource;
  std::int64_t Bytes = 0;
  std::int64_t TableCount = 0;
  std::int64_t NestedTableCount = 0;
  std::int64_t RowCount = 0;
  std::int64_t RowsShown = 0;
  std::int64_t RowsTotal = 0;
  std::int64_t ColumnsShown = 0;
  std::int64_t ColumnsTotal = 0;
  std::int64_t OmittedFields = 0;
  bool Lossy = false;
  bool ArtifactWritten = false;
  std::int64_t FallbackCount = 0;
  bool Truncated = false;
};

}  // namespace sellbox::telemetry
