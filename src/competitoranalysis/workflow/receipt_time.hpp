// The time stamp every receipt of a competitor-analysis run carries, apart
// from the receipts' codecs so that the commands writing a stamp of their
// own need not compile the field tables.
#pragma once

#include <chrono>
#include <string>

#include "strutil/rfc3339.hpp"

namespace sellbox::competitoranalysis {

// Now in UTC, RFC 3339 with the fraction it needs (up to nine digits).
[[nodiscard]] inline std::string competitorWorkflowReceiptTime() {
  return strutil::FormatRFC3339(std::chrono::system_clock::now(), 0);
}

}  // namespace sellbox::competitoranalysis
