// The package archive of the sheet-configuration writer, assembled in
// memory with libzip: parts in package order, DEFLATE, no timestamps.
#include <zip.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ziplib/ziplib.hpp"
#include "xlsx/sheet_config_writer.hpp"

namespace sellbox::xlsx {
namespace {

const ziplib::ZipLib& lib() { return ziplib::ziplib(); }

errors::Error zipError(std::string_view step, zip_error_t* err) {
  return errors::New(fmt::format("xlsx archive: {}: {}", step, lib().zip_error_strerror(err)));
}

errors::Error archiveError(std::string_view step, zip_t* za) { return zipError(step, lib().zip_get_error(za)); }

// libzip's default is the slowest level (9), which makes DEFLATE most of the
// cost of a large workbook; 4 is about five times faster for files some 15 %
// larger than level 9's.
constexpr zip_uint32_t kDeflateLevel = 4;
constexpr zip_uint16_t kNoTime = 0;
constexpr zip_uint16_t kFirstDOSDate = (1 << 5) | 1;  // 1980-01-01

struct SourceRelease {
  void operator()(zip_source_t* s) const { lib().zip_source_free(s); }
};

// Adds one part; its bytes stay owned by `parts` until the archive closes.
std::expected<void, errors::Error> addPart(zip_t* za, const std::string& name, const std::string& bytes) {
  zip_source_t* src = lib().zip_source_buffer(za, bytes.data(), bytes.size(), 0);
  if (!src) return std::unexpected(archiveError("source " + name, za));
  const zip_int64_t index = lib().zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    lib().zip_source_free(src);
    return std::unexpected(archiveError("add " + name, za));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (lib().zip_set_file_compression(za, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0) {
    return std::unexpected(archiveError("compress " + name, za));
  }
  // One fixed stamp, the first day DOS dates can hold, so the archive carries
  // no time of its making. (A DOS date of 0 names no day; libzip would turn
  // it into 1980-11-30 by normalising month 0 and day 0.)
  if (lib().zip_file_set_dostime(za, i, kNoTime, kFirstDOSDate, 0) != 0) {
    return std::unexpected(archiveError("time " + name, za));
  }
  return {};
}

}  // namespace

std::expected<std::string, errors::Error> buildPackage(const std::vector<SheetConfig>& sheets,
                                                           const PreparedSheets& prepared) {
  if (!lib().loaded) return std::unexpected(ziplib::zipUnavailable(lib()));
  std::vector<std::pair<std::string, std::string>> parts;
  parts.reserve(6 + sheets.size());
  parts.emplace_back("[Content_Types].xml", buildContentTypes(sheets.size()));
  parts.emplace_back("_rels/.rels", buildRels());
  parts.emplace_back("xl/workbook.xml", buildWorkbook(sheets));
  parts.emplace_back("xl/_rels/workbook.xml.rels", buildWorkbookRels(sheets.size()));
  parts.emplace_back("xl/styles.xml", buildStyles());
  parts.emplace_back("xl/sharedStrings.xml", buildSharedStringsXML(prepared.strings));
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    parts.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", i + 1), buildSheet(sheets[i], prepared.sheets[i], prepared.strings));
  }

  zip_error_t err;
  lib().zip_error_init(&err);
  std::unique_ptr<zip_source_t, SourceRelease> buffer(lib().zip_source_buffer_create(nullptr, 0, 0, &err));
  if (!buffer) {
    auto e = zipError("buffer", &err);
    lib().zip_error_fini(&err);
    return std::unexpected(e);
  }
  zip_t* za = lib().zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &err);
  if (!za) {
    auto e = zipError("open", &err);
    lib().zip_error_fini(&err);
    return std::unexpected(e);
  }
  lib().zip_error_fini(&err);
  // The archive takes a reference on close; ours keeps the bytes readable.
  lib().zip_source_keep(buffer.get());
  for (const auto& [name, bytes] : parts) {
    if (auto added = addPart(za, name, bytes); !added) {
      lib().zip_discard(za);
      return std::unexpected(added.error());
    }
  }
  if (lib().zip_close(za) != 0) {
    auto e = archiveError("close", za);
    lib().zip_discard(za);
    return std::unexpected(e);
  }

  zip_stat_t st;
  lib().zip_stat_init(&st);
  if (lib().zip_source_stat(buffer.get(), &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return std::unexpected(zipError("stat", lib().zip_source_error(buffer.get())));
  }
  std::string out(static_cast<std::size_t>(st.size), '\0');
  if (lib().zip_source_open(buffer.get()) != 0) {
    return std::unexpected(zipError("reopen", lib().zip_source_error(buffer.get())));
  }
  const zip_int64_t n = lib().zip_source_read(buffer.get(), out.data(), out.size());
  lib().zip_source_close(buffer.get());
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
    return std::unexpected(zipError("read", lib().zip_source_error(buffer.get())));
  }
  return out;
}

}  // namespace sellbox::xlsx
