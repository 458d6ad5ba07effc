// The homepage and listing audits of an authored report read back as
// workbook rows, and the listing rows completed from the collected product
// pages.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/report/report_markdown.hpp"
#include "competitoranalysis/shared/records.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

// The first row of the result is the header, so data start at index 1. A table that lacks needed
// columns adds no row.
[[nodiscard]] std::expected<MarkdownRows, errors::Error> reportHomepageRowsFromMarkdown(const ctx::Context& context,
                                                                                       const std::string& path);
[[nodiscard]] std::expected<MarkdownRows, errors::Error> reportListingRowsFromMarkdown(const ctx::Context& context,
                                                                                      const std::string& path);
// Completes report rows from the collected pages, matched by product address, and takes the store
// name from the stores rows. The input rows are not changed; the header row is passed along with
// them.
[[nodiscard]] std::vector<MarkdownRow> mergeFormalListingRows(const std::vector<MarkdownRow>& rows,
                                                              const std::vector<Product>& products,
                                                              const std::vector<MarkdownRow>& stores);

struct HomepageAuditColumns {
  // An index of -1 means that the column was not found, since 0 is a valid first column.
  int dimension = -1, analysis = -1, action = -1;
  bool all = false;
};
[[nodiscard]] HomepageAuditColumns homepageAuditColumnIndexes(const std::vector<std::string>& header);
struct ListingAuditColumns {
  int item = -1, value = -1;
  bool both = false;
};
[[nodiscard]] ListingAuditColumns listingAuditColumnIndexes(const std::vector<std::string>& header);
struct HeadingIdentity {
  std::string name;
  std::string link;
};
[[nodiscard]] HeadingIdentity homepageHeadingIdentity(std::string_view heading);
[[nodiscard]] std::string closestMarkdownHeading(const std::vector<std::string>& lines, int index);
[[nodiscard]] std::vector<MarkdownRow> productRows(const std::vector<Product>& products);
[[nodiscard]] std::string productURLIdentity(std::string_view url);

}  // namespace sellbox::competitoranalysis
