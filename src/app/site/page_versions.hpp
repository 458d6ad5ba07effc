// The storefront's page versions as the site commands read them: the page
// list of the minisite service, the pages whose newest version carries a
// source archive, and the download and unpacking of such an archive.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "sitebuilder/template.hpp"
#include "transport/fwd.hpp"

namespace sellbox::app::site {

// One page whose newest version can be restored into a local project.
struct RecoverablePage {
  std::string PageID;
  std::string PageName;
  double PublishTime = 0;  // milliseconds since 1970
  std::string SourceZipObxURL;
};

// The business refusal a reply level shows (the object, else its `data`):
// the trimmed `businessErrorMsg`, or a fixed text when it gives none.
[[nodiscard]] std::optional<std::string> minisiteBusinessFailure(const nlohmann::ordered_json& object);

// The company id of a reply (or of a JSON object text): data.result,
// result, then the object itself; a key that is present decides.
[[nodiscard]] std::optional<nlohmann::ordered_json> extractCompanyID(const nlohmann::ordered_json& value);

// A number, exact decimal text included, as a double.
[[nodiscard]] std::optional<double> float64(const nlohmann::ordered_json& value);

// The recoverable pages of a decoded page-list reply, in list order.
[[nodiscard]] std::expected<std::vector<RecoverablePage>, errors::Error> filterRecoverablePages(
    const nlohmann::ordered_json& reply);

// Calls the page-list tool and filters its reply.
[[nodiscard]] std::expected<std::vector<RecoverablePage>, errors::Error> fetchAndFilterRecoverablePages();

// A Markdown table of name, id and publish time (local time).
[[nodiscard]] std::string formatRecoverablePagesTable(const std::vector<RecoverablePage>& pages);

// How a download waits between attempts; tests pass one that only records.
using SleepFunc = std::function<void(std::chrono::seconds)>;

// GET of the archive into `file` (an existing file, emptied at each
// attempt), written as it arrives so that no archive is held in memory; up
// to `attempts` times, pausing k seconds before attempt k and telling each
// retry on `log`. Only http and https addresses (and redirects) are
// followed. Returns the archive's size; one past the cap is refused at once
// (site_archive_too_large), a host that never delivers is transport_error.
[[nodiscard]] std::expected<std::size_t, errors::Error> downloadZipWithRetry(const std::string& address, int attempts,
                                                                           std::ostream& log,
                                                                           transport::HTTPClient& http,
                                                                           const SleepFunc& sleep,
                                                                           const std::string& file);

// The bounds on a source archive, the same as on a remote template.
[[nodiscard]] sitebuilder::TemplateZipLimits sourceZipLimits();

// The archive's central directory against those bounds, before anything is
// unpacked: too many entries or too many declared bytes are refused
// site_archive_too_large (30); bytes that are no ZIP archive are the host's
// answer, mcp_invalid_response (12).
[[nodiscard]] std::expected<void, errors::Error> checkSourceZip(std::string_view bytes);

// Unpacks the archive into `destination`; unsafe entries are skipped
// silently. The count is that of the files written, also on failure.
[[nodiscard]] sitebuilder::ZipExtraction extractZipBytesToDir(std::string_view bytes,
                                                              const std::string& destination);

}  // namespace sellbox::app::site
