// Project creation: a template (the built-in React + Vite one carried in the
// program, or a directory such as an unpacked remote template) copied into a
// fresh target, features applied, the site manifest written and the result
// inspected. Also the safe unpacking of a remote template archive.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/error.hpp"
#include "sitebuilder/feature.hpp"
#include "sitebuilder/manifest.hpp"
#include "sitebuilder/project.hpp"

namespace sellbox::sitebuilder {

inline constexpr const char* kDefaultTemplateName = "react-vite-base";

struct CreateResult {
  std::string templateName;  // JSON "template"
  std::string target;
  int filesCopied = 0;
  std::optional<FeatureResult> features;     // left out when no feature was asked for
  std::optional<RemoteOrigin> remoteOrigin;  // left out for the built-in template
  ManifestResult manifest;
  ProjectInfo project;
};
// {"ok":true,"code":"CREATE_OK","template","target","filesCopied",
//  ["features"], ["remoteOrigin"], "manifest","project"}
[[nodiscard]] nlohmann::ordered_json CreateResultJSON(const CreateResult& result);

// Unpacks the named built-in template into a new "tarvo-tpl-*" directory of
// the system's temporary directory; the caller removes it.
[[nodiscard]] std::expected<std::string, errors::Error> ExtractEmbeddedTemplate(const std::string& name);

// What CreateProject refuses before it writes anything: a target outside
// the workspace, a name unfit as the site id, anything already at the
// target, an unknown feature. Callers check it before fetching a template.
[[nodiscard]] std::expected<void, errors::Error> CheckCreateTarget(const std::string& target,
                                                                   const std::vector<std::string>& features);

// An empty template name means the built-in "react-vite-base"; an empty
// templates directory means the built-in template; `origin` (for a template
// fetched from the remote tool) goes into the result and the manifest.
[[nodiscard]] std::expected<CreateResult, errors::Error> CreateProject(
    const std::string& target, const std::string& templateName, const std::string& templatesDir,
    const std::string& siteName, const std::vector<std::string>& features, bool force,
    const std::optional<RemoteOrigin>& origin = std::nullopt);

// Bounds on a remote template archive, which is unpacked in memory.
struct TemplateZipLimits {
  std::int64_t maxEntries = 5000;
  std::int64_t maxTotalBytes = std::int64_t{256} << 20;  // inflated bytes of all files
};

// How an archive is unpacked into a directory. Entries that are absolute,
// hold ".." or land outside the directory are skipped, never written.
struct ZipExtractOptions {
  TemplateZipLimits limits;
  // Names the archive in the refusals of the limits ("template zip has ...").
  std::string label = "template zip";
  // Where skipped entries are reported, each line led by `logPrefix`;
  // null skips them without a word.
  std::ostream* log = nullptr;
  std::string logPrefix = "[site-create]";
  // Link entries become plain files holding the link text; otherwise they
  // are skipped as unsafe.
  bool linksAsFiles = false;
};

// The files written, and the failure that stopped the unpacking (what was
// written before it stays).
struct ZipExtraction {
  int files = 0;
  std::optional<errors::Error> error;
};

// The archive's central directory against the limits (entry count, the
// sizes its entries declare), refused as site_archive_too_large (30) before
// anything is unpacked; an archive that does not open is a plain error.
[[nodiscard]] std::expected<void, errors::Error> CheckZipArchive(std::string_view zipBytes,
                                                                 const ZipExtractOptions& options);
// Unpacks the archive's files into `destDir` (which exists), in archive
// order, creating parent directories (0755) and writing files (0644,
// replacing a file of that name, never through a link). An archive over the
// limits fails before or while the offending entry is read.
[[nodiscard]] ZipExtraction ExtractZipToDir(std::string_view zipBytes, const std::string& destDir,
                                            const ZipExtractOptions& options);

struct ExtractedTemplate {
  std::string tempDir;     // the "site-create-tpl-*" directory; the caller removes it
  std::string extractDir;  // tempDir joined with templateId: pass tempDir as the templates directory
  std::string templateId;
  std::string sha256;  // of the archive bytes
  int files = 0;
};

// A template id names a directory: one plain path element, not "." or "..",
// no "/" or "\", no drive prefix.
[[nodiscard]] std::expected<void, errors::Error> ValidateTemplateID(const std::string& id);

// Unpacks the decoded archive under templateId in a new "site-create-tpl-*"
// directory of the system's temporary directory. Unsafe entries (absolute,
// holding "..", links) are skipped with a line on `log`; an archive over the
// limits is refused. Every failure removes the directory.
[[nodiscard]] std::expected<ExtractedTemplate, errors::Error> ExtractTemplateZip(std::string_view zipBytes,
                                                                                 const std::string& templateId,
                                                                                 std::ostream& log,
                                                                                 const TemplateZipLimits& limits = {});

}  // namespace sellbox::sitebuilder
