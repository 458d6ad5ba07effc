/*
 * Reads and writes ZIP packages in memory through the run-time loaded libzip. ZipArchive::Open
 * wraps the caller's bytes and lists the entry names; an entry's position in that list is also its
 * libzip index, which the read functions rely on. Reads by name and of the whole package go
 * through readZipEntryAt, which applies the size cap, the document budget and the ban on document
 * types. writeZipArchive works apart from ZipArchive: it fills an in-memory sink, closes the
 * archive and then reads the sink back.
 */
#include "docs/zip.hpp"

#include <zip.h>

#include <algorithm>

#include "docs/budget.hpp"
#include "docs/xml.hpp"
#include "strutil/strutil.hpp"
#include "ziplib/ziplib.hpp"

namespace sellbox::docs {

struct ZipArchive::Impl {
  zip_t* archive = nullptr;
  const char* bytes = nullptr;  // the package's content, which names its parts for the budget
  // zip_discard closes the archive without writing anything, and frees the source it took over in
  // Open.
  ~Impl() {
    if (archive) ziplib::ziplib().zip_discard(archive);
  }
};

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// Impl to destroy it.
ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::optional<ZipArchive> ZipArchive::Open(std::string_view bytes) {
  const ziplib::ZipLib& lib = ziplib::ziplib();
  if (!lib.loaded || bytes.empty()) return std::nullopt;
  zip_error_t error;
  lib.zip_error_init(&error);
  // The 0 tells libzip not to free the buffer: it stays the caller's.
  zip_source_t* source = lib.zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    lib.zip_error_fini(&error);
    return std::nullopt;
  }
  zip_t* archive = lib.zip_open_from_source(source, ZIP_RDONLY, &error);
  lib.zip_error_fini(&error);
  if (!archive) {
    // The archive takes over the source only when opening succeeds; on failure it must be freed
    // here.
    lib.zip_source_free(source);
    return std::nullopt;
  }
  auto impl = std::make_unique<Impl>();
  impl->archive = archive;
  impl->bytes = bytes.data();
  ZipArchive zip(std::move(impl));
  const zip_int64_t count = lib.zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = lib.zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    // A nameless entry still gets an empty string, or later names would no longer match their
    // indexes.
    zip.names_.emplace_back(name ? name : "");
  }
  return zip;
}

namespace {

bool isXMLPartName(std::string_view name) {
  const std::string lower = strutil::Lower(name);
  return lower.ends_with(".xml") || lower.ends_with(".rels");
}

}  // namespace

std::optional<std::string> readZipEntry(const ZipArchive& zip, std::string_view name, std::size_t cap) {
  for (std::size_t i = 0; i < zip.Names().size(); ++i) {
    // With duplicate names the first entry wins; the others can be reached only by index.
    if (zip.Names()[i] == name) return readZipEntryAt(zip, i, cap);
  }
  return std::nullopt;
}

std::optional<std::string> readZipEntryAt(const ZipArchive& zip, std::size_t i, std::size_t cap) {
  const ziplib::ZipLib& lib = ziplib::ziplib();
  if (i >= zip.names_.size()) return std::nullopt;
  {
    // An honest declared size over the cap is refused before inflating.
    zip_stat_t st;
    const bool sized = lib.zip_stat_index(zip.impl_->archive, i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
    if (sized && st.size > cap) return std::nullopt;
    // The document's budget pays for the declared size at once, so an honest
    // bomb is refused before any inflating, and for every byte past it.
    const void* where = zip.impl_->bytes + i;
    // The key is the package's address plus the index, used as an identity and not read through. A
    // part already marked as paid skips both charges below.
    const bool paid = documentPartPaid(where);
    // Without a declared size this is 0, so the loop charges each byte as it is inflated.
    const std::size_t declared = sized ? static_cast<std::size_t>(st.size) : 0;
    if (!paid && !chargeDocument(declared)) return std::nullopt;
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
      const std::size_t after = out.size() + static_cast<std::size_t>(n);
      // Charges only what goes past the declared size. With 100 declared, growing from 80 to 150
      // bytes charges 150 - 100 = 50, and growing on to 200 charges another 50. The cap is tested
      // before the append, so `out` never holds more than `cap` bytes.
      if (after > cap || (!paid && after > declared && !chargeDocument(after - std::max(out.size(), declared)))) {
        lib.zip_fclose(file);
        return std::nullopt;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    // A checksum mismatch surfaces at close.
    if (lib.zip_fclose(file) != 0) return std::nullopt;
    // Marked only after a full read and a good close, so a part that failed midway is not recorded
    // as paid.
    markDocumentPartPaid(where);
    // Office parts never declare a document type; one that does could
    // define entities to expand or fetch, so the part is never read and the
    // document is refused.
    if (isXMLPartName(zip.names_[i]) && xmlDeclaresDoctype(out)) {
      refuseDocument("its part " + zip.names_[i] + " has a document type declaration");
      return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

std::expected<std::vector<ZipEntry>, std::string> readZipEntries(const ZipArchive& zip) {
  std::vector<ZipEntry> out;
  out.reserve(zip.Names().size());
  for (std::size_t i = 0; i < zip.Names().size(); ++i) {
    // The default cap applies, and one unreadable entry fails the whole call.
    auto bytes = readZipEntryAt(zip, i);
    if (!bytes) return std::unexpected("zip: cannot read entry " + zip.Names()[i]);
    out.emplace_back(zip.Names()[i], std::move(*bytes));
  }
  return out;
}

std::expected<std::string, std::string> writeZipArchive(const std::vector<ZipEntry>& entries, bool undated) {
  const ziplib::ZipLib& lib = ziplib::ziplib();
  if (!lib.loaded) return std::unexpected("zip: libzip is not available");
  zip_error_t error;
  lib.zip_error_init(&error);
  zip_source_t* sink = lib.zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!sink) {
    std::string message = lib.zip_error_strerror(&error);
    lib.zip_error_fini(&error);
    return std::unexpected("zip: " + message);
  }
  zip_t* archive = lib.zip_open_from_source(sink, ZIP_TRUNCATE, &error);
  if (!archive) {
    std::string message = lib.zip_error_strerror(&error);
    lib.zip_error_fini(&error);
    lib.zip_source_free(sink);
    return std::unexpected("zip: " + message);
  }
  lib.zip_error_fini(&error);
  // The sink outlives zip_close, which is where the archive is written.
  lib.zip_source_keep(sink);
  // The message is taken as a string, so it is copied before zip_discard frees the archive that
  // owns libzip's text. Both references to the sink are dropped: the archive's by the discard, the
  // kept one by zip_source_free.
  auto failWith = [&](std::string message) -> std::expected<std::string, std::string> {
    lib.zip_discard(archive);
    lib.zip_source_free(sink);
    return std::unexpected("zip: " + message);
  };
  for (const auto& [name, bytes] : entries) {
    // The entry's bytes are borrowed, not copied, and are read in zip_close, so `entries` must
    // stay unchanged until then.
    zip_source_t* src = lib.zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    if (!src) return failWith(lib.zip_strerror(archive));
    const zip_int64_t index = lib.zip_file_add(archive, name.c_str(), src, 0);
    if (index < 0) {
      // A source belongs to the archive only once it has been added.
      lib.zip_source_free(src);
      return failWith(std::string(lib.zip_strerror(archive)) + ": " + name);
    }
    if (lib.zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
      return failWith(lib.zip_strerror(archive));
    }
    // 1980-01-01 00:00; a DOS date of 0 names no day.
    constexpr zip_uint16_t kMidnight = 0, kFirstDOSDate = (1 << 5) | 1;
    // A DOS date holds the day in its low 5 bits, then the month, then the years since 1980, so (1
    // << 5) | 1 = 33 is 1 January 1980.
    if (undated && lib.zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), kMidnight, kFirstDOSDate, 0) != 0) {
      return failWith(lib.zip_strerror(archive));
    }
  }
  // A failed close leaves the archive open, so failWith may still discard it. After a good close
  // it is gone, and the error paths below free only the sink.
  if (lib.zip_close(archive) != 0) return failWith(lib.zip_strerror(archive));
  std::string out;
  zip_stat_t st;
  lib.zip_stat_init(&st);
  if (lib.zip_source_stat(sink, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) out.reserve(static_cast<std::size_t>(st.size));
  if (lib.zip_source_open(sink) != 0) {
    lib.zip_source_free(sink);
    return std::unexpected("zip: cannot read the written archive");
  }
  char buf[64 * 1024];
  for (;;) {
    const zip_int64_t n = lib.zip_source_read(sink, buf, sizeof buf);
    if (n < 0) {
      lib.zip_source_close(sink);
      lib.zip_source_free(sink);
      return std::unexpected("zip: cannot read the written archive");
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  lib.zip_source_close(sink);
  lib.zip_source_free(sink);
  return out;
}

}  // namespace sellbox::docs
