#include "docs/zip.hpp"

#include <zip.h>

#include "ziplib/ziplib.hpp"

namespace sellbox::docs {

struct ZipArchive::Impl {
  zip_t* archive = nullptr;
  ~Impl() {
    if (archive) ziplib::ziplib().zip_discard(archive);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::optional<ZipArchive> ZipArchive::Open(std::string_view bytes) {
  const ziplib::ZipLib& lib = ziplib::ziplib();
  if (!lib.loaded || bytes.empty()) return std::nullopt;
  zip_error_t error;
  lib.zip_error_init(&error);
  zip_source_t* source = lib.zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    lib.zip_error_fini(&error);
    return std::nullopt;
  }
  zip_t* archive = lib.zip_open_from_source(source, ZIP_RDONLY, &error);
  lib.zip_error_fini(&error);
  if (!archive) {
    lib.zip_source_free(source);
    return std::nullopt;
  }
  auto impl = std::make_unique<Impl>();
  impl->archive = archive;
  ZipArchive zip(std::move(impl));
  const zip_int64_t count = lib.zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = lib.zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    zip.names_.emplace_back(name ? name : "");
  }
  return zip;
}

std::optional<std::string> readZipEntry(const ZipArchive& zip, std::string_view name, std::size_t cap) {
  const ziplib::ZipLib& lib = ziplib::ziplib();
  for (std::size_t i = 0; i < zip.names_.size(); ++i) {
    if (zip.names_[i] != name) continue;
    // An honest declared size over the cap is refused before inflating.
    zip_stat_t st;
    const bool sized = lib.zip_stat_index(zip.impl_->archive, i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
    if (sized && st.size > cap) return std::nullopt;
    zip_file_t* file = lib.zip_fopen_index(zip.impl_->archive, i, 0);
    if (!file) return std::nullopt;
    std::string out;
    if (sized) out.reserve(static_cast<std::size_t>(st.size));
    char buf[64 * 1024];
    for (;;) {
      const zip_int64_t n = lib.zip_fread(file, buf, sizeof buf);
      if (n < 0) {
        lib.zip_fclose(file);
        return std::nullopt;
      }
      if (n == 0) break;
      // The declared size can lie; the count of inflated bytes cannot.
      if (out.size() + static_cast<std::size_t>(n) > cap) {
        lib.zip_fclose(file);
        return std::nullopt;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    // A checksum mismatch surfaces at close.
    if (lib.zip_fclose(file) != 0) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace sellbox::docs
