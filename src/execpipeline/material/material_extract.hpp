// The extract stage: a work directory of raw product material (pictures,
// Office files, PDFs, texts, ZIP archives of them) becomes result/ with the
// pictures, the pictures embedded in Office files, PDF pages as JPEG, the
// documents' texts and the lists naming them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"
#include "pdfrender/pdfrender.hpp"

namespace sellbox::execpipeline {

// The five steps: extract-zips, validate-input-dir, extract-images,
// extract-texts, build-extract-output, each aborting the flow on failure.
[[nodiscard]] CommandFlow newMaterialExtractFlow();

[[nodiscard]] std::expected<void, errors::Error> stepExtractZips(const ctx::Context& context, FlowState& state);
[[nodiscard]] std::expected<void, errors::Error> stepValidateExtractInputDir(const ctx::Context& context,
                                                                           FlowState& state);
[[nodiscard]] std::expected<void, errors::Error> stepExtractImages(const ctx::Context& context, FlowState& state);
[[nodiscard]] std::expected<void, errors::Error> stepBuildExtractOutput(const ctx::Context& context,
                                                                      FlowState& state);

// Takes every picture and material document out of the archive, flat, into
// `dir` under unique names (folders, hidden and __MACOSX entries, nested
// archives and empty entries left out). Only an archive that cannot be
// opened fails.
[[nodiscard]] std::expected<void, errors::Error> extractZipToDir(const std::string& archive, const std::string& dir);
// A stored entry name as UTF-8: as it is when valid, else its GBK decoding.
[[nodiscard]] std::string decodeZipEntryName(std::string_view stored);

// Pictures under `mediaPrefix` of a zip-based Office file, written to
// `resultDir` as <namePrefix><name>; those of 100 bytes or fewer, and those
// in `seen`, are left out. Returns the names written.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> extractImagesFromZipOffice(
    const std::string& file, const std::string& resultDir, std::string_view mediaPrefix, std::string_view namePrefix,
    pdfrender::SeenImages& seen);
// Whole PNG and JPEG streams found in a legacy binary Office file, written as
// <kind>_<stem>_<k><ext>; PNG pictures first.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> extractImagesFromBinaryOffice(
    const std::string& file, const std::string& resultDir, std::string_view kind, pdfrender::SeenImages& seen);

// Copies the bytes of `from` to `to` (created 0666 before the umask, or
// truncated).
[[nodiscard]] std::expected<void, errors::Error> copyFile(const std::string& from, const std::string& to);

}  // namespace sellbox::execpipeline
