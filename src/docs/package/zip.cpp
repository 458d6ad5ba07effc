// ZIP packages read and written in memory through libzip, loaded on first
// use. Every entry is bounded before it is inflated, by its declared sizes,
// the per-part cap and the document's budget, so a package that lies about
// its sizes or inflates past them is refused rather than read.
#include "docs/package/zip.hpp"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "docs/budget.hpp"
#include "docs/package/xml.hpp"
#include "errors/error.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "ziplib/ziplib.hpp"

namespace sellbox::docs {

struct ZipArchive::Impl {
  zip_t* archive = nullptr;
  std::string_view bytes;  // the package's content, which names its parts for the budget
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
  impl->bytes = bytes;
  ZipArchive zip(std::move(impl));
  const zip_int64_t count = lib.zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = lib.zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    zip.names_.emplace_back(name ? name : "");
  }
  return zip;
}

namespace {

bool isXMLPartName(std::string_view name) {
  const std::string lower = strutil::Lower(name);
  return lower.ends_with(".xml") || lower.ends_with(".rels");
}

std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

std::string shownEntryName(std::string_view name) {
  std::string quoted = strutil::QuotePrintable(name);
  // A replacement character stands where a writer lost the name's bytes.
  for (std::size_t at = quoted.find("\xEF\xBF\xBD"); at != std::string::npos; at = quoted.find("\xEF\xBF\xBD", at)) {
    quoted.replace(at, 3, "\\ufffd");
  }
  const bool plain = quoted.size() == name.size() + 2 && name.find_first_of(" \"") == std::string_view::npos;
  return plain ? std::string(name) : quoted;
}

namespace {

ZipEntryError entryError(ZipEntryFault fault, std::string_view name, std::string what) {
  return {fault, "part " + shownEntryName(name) + " " + what};
}

std::uint32_t le16(std::string_view b, std::size_t at);
std::uint32_t le32(std::string_view b, std::size_t at);

// Whether the sizes the directory declares for entry `index` end its data
// where the next record begins; true when that cannot be told (a ZIP64 or
// streamed entry). A checksum failure of an entry whose sizes end elsewhere
// is a lie about its size, not damaged data.
bool declaredSizesEndTheData(std::string_view b, std::size_t index) {
  constexpr std::size_t kEnd = 22;
  if (b.size() < kEnd) return true;
  const std::size_t at = b.rfind(std::string_view("PK\x05\x06", 4));
  if (at == std::string_view::npos || at + kEnd > b.size()) return true;
  std::size_t p = le32(b, at + 16);
  for (std::size_t n = 0;; ++n) {
    if (p + 46 > b.size() || b.compare(p, 4, std::string_view("PK\x01\x02", 4)) != 0) return true;
    if (n == index) break;
    p += 46 + le16(b, p + 28) + le16(b, p + 30) + le16(b, p + 32);
  }
  const std::uint32_t flags = le16(b, p + 8), method = le16(b, p + 10), compressed = le32(b, p + 20),
                      inflated = le32(b, p + 24), local = le32(b, p + 42);
  // Stored data is as long inflated as it is stored.
  if (method == 0 && compressed != inflated && inflated != 0xFFFFFFFF) return false;
  if ((flags & 0x8) != 0 || compressed == 0xFFFFFFFF || local == 0xFFFFFFFF || local + 30 > b.size()) return true;
  const std::size_t end = std::size_t{local} + 30 + le16(b, local + 26) + le16(b, local + 28) + compressed;
  if (end + 4 > b.size()) return false;
  for (std::string_view next : {std::string_view("PK\x03\x04", 4), std::string_view("PK\x01\x02", 4),
                                std::string_view("PK\x05\x06", 4), std::string_view("PK\x06\x06", 4),
                                std::string_view("PK\x07\x08", 4)}) {
    if (b.compare(end, 4, next) == 0) return true;
  }
  return false;
}

// Why entry `i` failed to inflate: a size its data does not have, a
// checksum that does not match, or what the library says.
ZipEntryError inflateFault(std::string_view bytes, std::size_t i, std::string_view name, const zip_stat_t& st,
                           bool crc, std::string_view why) {
  if (!declaredSizesEndTheData(bytes, i)) {
    return entryError(ZipEntryFault::Damaged, name,
                      "declares sizes (" + std::to_string(st.comp_size) + " bytes stored, " + std::to_string(st.size) +
                          " inflated) that its data does not have");
  }
  if (crc) return entryError(ZipEntryFault::Damaged, name, "fails its CRC-32 check");
  return entryError(ZipEntryFault::Damaged, name, "fails to inflate (" + std::string(why) + ")");
}

// Streams the entry at `i` through `sink`, checking it as it goes: the
// declared and the inflated size against `cap`, encryption, the checksum
// and the sizes the directory declares (libzip checks both at the end).
template <class Sink>
std::optional<ZipEntryError> inflateEntry(zip_t* archive, std::string_view bytes, std::size_t i, std::string_view name,
                                          std::size_t cap, const zip_stat_t& st, bool sized, Sink&& sink) {
  const ziplib::ZipLib& lib = ziplib::ziplib();
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return entryError(ZipEntryFault::Encrypted, name, "is encrypted, and no password is known");
  }
  zip_file_t* file = lib.zip_fopen_index(archive, i, 0);
  if (!file) {
    const std::string why = lib.zip_strerror(archive);
    const bool locked = why.find("assword") != std::string::npos || why.find("ncrypt") != std::string::npos;
    return entryError(locked ? ZipEntryFault::Encrypted : ZipEntryFault::Damaged, name,
                      (locked ? "is encrypted: " : "cannot be opened: ") + why);
  }
  std::size_t total = 0;
  char buf[64 * 1024];
  for (;;) {
    const zip_int64_t n = lib.zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      const std::string why = lib.zip_file_strerror(file);
      lib.zip_fclose(file);
      return inflateFault(bytes, i, name, st, why.find("CRC") != std::string::npos, why);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > cap) {
      lib.zip_fclose(file);
      return entryError(ZipEntryFault::TooLarge, name, "inflates past " + mib(cap) + ", the bound of one part");
    }
    if (auto stop = sink(std::string_view(buf, static_cast<std::size_t>(n)))) {
      lib.zip_fclose(file);
      return stop;
    }
  }
  // A checksum mismatch surfaces at close.
  if (const int code = lib.zip_fclose(file); code != 0) {
    return inflateFault(bytes, i, name, st, code == ZIP_ER_CRC, "libzip error " + std::to_string(code));
  }
  if (sized && st.size != total) {
    return entryError(ZipEntryFault::Damaged, name,
                      "inflates to " + std::to_string(total) + " bytes where the directory declares " +
                          std::to_string(st.size));
  }
  return std::nullopt;
}

std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
std::uint64_t le64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4)) << 32;
}

// Where a name would lead an extractor outside its folder: an absolute
// path, a drive, or a `..` step (either slash separates).
bool climbsOut(std::string_view name) {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (name.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

}  // namespace

// The name an entry's Unicode-path extra field (0x7075) gives it where that
// differs from its plain name `name`: readers that take the field read
// another part under the name. Empty when the field is absent or agrees.
// A plain name written in the old single-byte code page (no UTF-8 flag) and
// its Unicode form name one part when they agree character for character:
// the same ASCII, and a letter beyond it where the code page has one.
static bool sameNameInOldCodePage(std::string_view plain, std::string_view unicode) {
  std::size_t u = 0;
  for (const char c : plain) {
    if (u >= unicode.size()) return false;
    const strutil::Rune r = strutil::DecodeRune(unicode, u);
    if (!r.valid) return false;
    if (static_cast<unsigned char>(c) < 0x80 ? r.cp != static_cast<unsigned char>(c) : r.cp < 0x80) return false;
    u += r.size;
  }
  return u == unicode.size();
}

static std::string unicodePathDisagreeing(std::string_view extra, std::string_view name, bool utf8Flag) {
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  for (std::size_t q = 0; q + 4 <= extra.size();) {
    const std::size_t id = le16(extra, q), size = le16(extra, q + 2);
    if (q + 4 + size > extra.size()) break;
    // Its version (1), the plain name's CRC-32, then the name in UTF-8.
    if (id == 0x7075 && size >= 5 && extra[q + 4] == 1) {
      const std::string_view unicode = extra.substr(q + 9, size - 5);
      if (unicode != name && (ascii || utf8Flag || !sameNameInOldCodePage(name, unicode))) return std::string(unicode);
    }
    q += 4 + size;
  }
  return {};
}

// What the central directory that the end record at `at` locates says
// otherwise than the entries.
static std::optional<std::string> zipCentralLie(const ZipArchive& zip, std::string_view b, std::size_t at) {
  constexpr std::size_t kLocator = 20, kEnd64 = 56;
  std::uint64_t cdSize = le32(b, at + 12), cdOffset = le32(b, at + 16);
  std::uint64_t cdEnd = at;
  if ((cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF || le16(b, at + 10) == 0xFFFF) && at >= kLocator &&
      b.compare(at - kLocator, 4, std::string_view("PK\x06\x07", 4)) == 0) {
    const std::uint64_t end64 = le64(b, at - kLocator + 8);
    const std::size_t where = at - kLocator;
    if (where >= kEnd64 && b.compare(where - kEnd64, 4, std::string_view("PK\x06\x06", 4)) == 0) {
      cdEnd = where - kEnd64;
      cdSize = le64(b, cdEnd + 40);
      cdOffset = le64(b, cdEnd + 48);
      if (end64 != cdEnd) return "holds " + std::to_string(cdEnd - std::min<std::uint64_t>(end64, cdEnd)) +
                                 " bytes before its first entry (data, or another package, in front of it)";
    }
  }
  if (cdOffset + cdSize != cdEnd) {
    return cdOffset + cdSize < cdEnd
               ? "holds " + std::to_string(cdEnd - cdOffset - cdSize) +
                     " bytes before its first entry (data, or another package, in front of it)"
               : std::string("has a central directory that overlaps its end record");
  }
  // Each central record's local header must name the same entry.
  std::size_t p = cdOffset;
  for (std::size_t n = 0; n < zip.Names().size() && p + 46 <= cdEnd; ++n) {
    if (b.compare(p, 4, std::string_view("PK\x01\x02", 4)) != 0) break;
    const std::size_t nameLen = le16(b, p + 28), extra = le16(b, p + 30), comment = le16(b, p + 32);
    const std::uint64_t local = le32(b, p + 42);
    const std::string_view central = b.substr(p + 46, std::min(nameLen, b.size() - std::min(b.size(), p + 46)));
    const std::size_t extraAt = std::min(b.size(), p + 46 + nameLen);
    const bool utf8Flag = (le16(b, p + 8) & 0x800) != 0;
    std::string other = unicodePathDisagreeing(b.substr(extraAt, std::min<std::size_t>(extra, b.size() - extraAt)),
                                               central, utf8Flag);
    if (local != 0xFFFFFFFF) {
      if (local + 30 > b.size() || b.compare(local, 4, std::string_view("PK\x03\x04", 4)) != 0) {
        return "has no local header where its directory puts entry " + shownEntryName(central);
      }
      const std::size_t localLen = le16(b, local + 26);
      if (local + 30 + localLen > b.size() || b.substr(local + 30, localLen) != central) {
        return "has a local header naming another entry than its directory's " + shownEntryName(central);
      }
      const std::size_t localExtraAt = std::min<std::size_t>(b.size(), local + 30 + localLen);
      if (other.empty()) {
        other = unicodePathDisagreeing(
            b.substr(localExtraAt, std::min<std::size_t>(le16(b, local + 28), b.size() - localExtraAt)), central,
            utf8Flag);
      }
    }
    if (!other.empty()) {
      return "stores the entry " + shownEntryName(central) + ", which names itself " + shownEntryName(other) +
             " in its Unicode-path field; readers disagree on which name is the part's";
    }
    p += 46 + nameLen + extra + comment;
  }
  return std::nullopt;
}

std::optional<std::string> zipPackageLie(const ZipArchive& zip) {
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : zip.Names()) {
    if (!seen.insert(name).second) {
      return "stores the entry name " + shownEntryName(name) + " twice; readers disagree on which one is the part";
    }
    if (climbsOut(name)) {
      return "has an entry named " + shownEntryName(name) + ", which climbs out of the folder it is extracted to";
    }
  }
  // The end record: the last signature that leaves room for the record.
  const std::string_view b = zip.impl_->bytes;
  constexpr std::size_t kEnd = 22;
  std::size_t at = std::string_view::npos;
  const std::size_t window = std::min(b.size(), kEnd + 0xFFFF);
  for (std::size_t k = b.size() >= kEnd ? b.size() - kEnd + 1 : 0; k-- > b.size() - window;) {
    if (b.compare(k, 4, std::string_view("PK\x05\x06", 4)) == 0) {
      at = k;
      break;
    }
  }
  if (at == std::string_view::npos) return std::nullopt;  // libzip found one; nothing to compare
  const std::size_t recordEnd = at + kEnd + le16(b, at + 20);
  // Bytes after the end record that cannot hold another archive (fewer
  // than its smallest, an end record alone, or no signature of one), such
  // as a line feed a transfer added, are no second package.
  if (recordEnd < b.size()) {
    const std::string_view tail = b.substr(recordEnd);
    bool signature = false;
    for (std::size_t k = tail.find("PK"); k != std::string_view::npos && !signature; k = tail.find("PK", k + 1)) {
      if (k + 4 > tail.size()) break;
      const char a = tail[k + 2], z = tail[k + 3];
      signature = (a == '\x01' && z == '\x02') || (a == '\x03' && z == '\x04') || (a == '\x05' && z == '\x06') ||
                  (a == '\x06' && (z == '\x06' || z == '\x07')) || (a == '\x07' && z == '\x08');
    }
    if (tail.size() < kEnd || !signature) return zipCentralLie(zip, b, at);
  }
  if (recordEnd != b.size()) {
    return recordEnd < b.size()
               ? "holds " + std::to_string(b.size() - recordEnd) + " bytes after its end record"
               : std::string("has an end record whose comment runs past the end of the file");
  }
  return zipCentralLie(zip, b, at);
}

std::optional<ZipEntryError> zipDeclaredSizeFault(const ZipArchive& zip) {
  const ziplib::ZipLib& lib = ziplib::ziplib();
  for (std::size_t i = 0; i < zip.Names().size(); ++i) {
    zip_stat_t st;
    if (lib.zip_stat_index(zip.impl_->archive, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) continue;
    if (st.size > kMaxZipPartBytes) {
      return entryError(ZipEntryFault::TooLarge, zip.Names()[i],
                        "declares " + mib(static_cast<std::size_t>(st.size)) + ", past " + mib(kMaxZipPartBytes) +
                            ", the bound of one part");
    }
  }
  return std::nullopt;
}

std::optional<ZipEntryError> zipPackageFault(const ZipArchive& zip, std::size_t partsBudget) {
  const ziplib::ZipLib& lib = ziplib::ziplib();
  // Every part's declared size is checked before any is inflated.
  if (auto over = zipDeclaredSizeFault(zip)) return over;
  std::size_t total = 0, parts = 0;
  for (std::size_t i = 0; i < zip.Names().size(); ++i) {
    const std::string& name = zip.Names()[i];
    zip_stat_t st;
    const bool sized = lib.zip_stat_index(zip.impl_->archive, i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
    if (!sized) return entryError(ZipEntryFault::Damaged, name, "has no readable directory record");
    // The parts the readers read count against the document's budget, as
    // every view's reading would; pictures and the like only against the
    // bound of the check.
    const bool read = isXMLPartName(name);
    auto fault = inflateEntry(zip.impl_->archive, zip.impl_->bytes, i, name, kMaxZipPartBytes, st, sized,
                              [&](std::string_view chunk) -> std::optional<ZipEntryError> {
                                total += chunk.size();
                                if (read) parts += chunk.size();
                                if (read && parts > partsBudget) {
                                  return ZipEntryError{ZipEntryFault::Budget,
                                                       "parts expand past the budget of " + mib(partsBudget) +
                                                           " for one document (its parts, pictures and streams as "
                                                           "inflated, each counted once)"};
                                }
                                if (total <= kMaxZipCheckBytes) return std::nullopt;
                                return ZipEntryError{ZipEntryFault::TooLarge,
                                                     "parts inflate past " + mib(kMaxZipCheckBytes) + " in all"};
                              });
    if (fault) return fault;
  }
  return std::nullopt;
}

ZipEntryRead readZipEntry(const ZipArchive& zip, std::string_view name, std::size_t cap) {
  for (std::size_t i = 0; i < zip.Names().size(); ++i) {
    if (zip.Names()[i] == name) return readZipEntryAt(zip, i, cap);
  }
  return std::unexpected(entryError(ZipEntryFault::Missing, name, "is not in the package"));
}

ZipEntryRead readZipEntryAt(const ZipArchive& zip, std::size_t i, std::size_t cap) {
  const ziplib::ZipLib& lib = ziplib::ziplib();
  if (i >= zip.names_.size()) return std::unexpected(ZipEntryError{ZipEntryFault::Missing, "no such entry"});
  const std::string& name = zip.names_[i];
  zip_stat_t st;
  const bool sized = lib.zip_stat_index(zip.impl_->archive, i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
  // An honest declared size over the cap is refused before inflating.
  if (sized && st.size > cap) {
    return std::unexpected(entryError(ZipEntryFault::TooLarge, name,
                                      "declares " + std::to_string(st.size) + " bytes, past its bound of " +
                                          std::to_string(cap)));
  }
  // The document's budget pays for the declared size at once, so an honest
  // bomb is refused before any inflating, and for every byte past it.
  const void* where = zip.impl_->bytes.data() + i;
  const bool paid = documentPartPaid(where);
  const std::size_t declared = sized ? static_cast<std::size_t>(st.size) : 0;
  const ZipEntryError spent{ZipEntryFault::Budget, "the document's budget is spent reading part " + name};
  if (!paid && !chargeDocument(declared)) return std::unexpected(spent);
  std::string out;
  if (sized) out.reserve(static_cast<std::size_t>(st.size));
  auto fault = inflateEntry(zip.impl_->archive, zip.impl_->bytes, i, name, cap, st, sized,
                            [&](std::string_view chunk) -> std::optional<ZipEntryError> {
                              // The declared size can lie; the count of inflated bytes cannot.
                              const std::size_t after = out.size() + chunk.size();
                              if (!paid && after > declared &&
                                  !chargeDocument(after - std::max(out.size(), declared))) {
                                return spent;
                              }
                              out.append(chunk);
                              return std::nullopt;
                            });
  if (fault) return std::unexpected(std::move(*fault));
  markDocumentPartPaid(where);
  // Office parts never declare a document type; one that does could
  // define entities to expand or fetch, so the part is never read and the
  // document is refused.
  if (isXMLPartName(name) && xmlDeclaresDoctype(out)) {
    refuseDocument("its part " + name + " has a document type declaration");
    return std::unexpected(entryError(ZipEntryFault::Refused, name, "has a document type declaration"));
  }
  return out;
}

std::expected<std::vector<ZipEntry>, ZipEntryError> readZipEntries(const ZipArchive& zip) {
  std::vector<ZipEntry> out;
  out.reserve(zip.Names().size());
  for (std::size_t i = 0; i < zip.Names().size(); ++i) {
    auto bytes = readZipEntryAt(zip, i);
    if (!bytes) return std::unexpected(ZipEntryError{bytes.error().Fault, "zip: " + bytes.error().Message});
    out.emplace_back(zip.Names()[i], std::move(*bytes));
  }
  return out;
}

// The archive a writer closed into `sink` (kept for it), which is freed.
static std::expected<std::string, errors::Error> writtenArchive(zip_source_t* sink) {
  const ziplib::ZipLib& lib = ziplib::ziplib();
  std::string out;
  zip_stat_t st;
  lib.zip_stat_init(&st);
  if (lib.zip_source_stat(sink, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) out.reserve(static_cast<std::size_t>(st.size));
  if (lib.zip_source_open(sink) != 0) {
    lib.zip_source_free(sink);
    return std::unexpected(errors::New("zip: cannot read the written archive"));
  }
  char buf[64 * 1024];
  for (;;) {
    const zip_int64_t n = lib.zip_source_read(sink, buf, sizeof buf);
    if (n < 0) {
      lib.zip_source_close(sink);
      lib.zip_source_free(sink);
      return std::unexpected(errors::New("zip: cannot read the written archive"));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  lib.zip_source_close(sink);
  lib.zip_source_free(sink);
  return out;
}

// A new archive written into memory, and the sink that holds its bytes
// once zip_close has written them (see writtenArchive).
static std::expected<std::pair<zip_t*, zip_source_t*>, errors::Error> openWrittenArchive(const ziplib::ZipLib& lib) {
  zip_error_t error;
  lib.zip_error_init(&error);
  zip_source_t* sink = lib.zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = sink ? lib.zip_open_from_source(sink, ZIP_TRUNCATE, &error) : nullptr;
  if (!archive) {
    std::string message = lib.zip_error_strerror(&error);
    lib.zip_error_fini(&error);
    if (sink) lib.zip_source_free(sink);
    return std::unexpected(errors::New("zip: " + message));
  }
  lib.zip_error_fini(&error);
  // The sink outlives zip_close, which is where the archive is written.
  lib.zip_source_keep(sink);
  return std::pair{archive, sink};
}

std::expected<std::string, errors::Error> writeZipArchive(const std::vector<ZipEntry>& entries, bool undated,
                                                        int deflateLevel) {
  const ziplib::ZipLib& lib = ziplib::ziplib();
  if (!lib.loaded) return std::unexpected(errors::New("zip: libzip is not available"));
  auto opened = openWrittenArchive(lib);
  if (!opened) return std::unexpected(opened.error());
  zip_t* archive = opened->first;
  zip_source_t* sink = opened->second;
  auto failWith = [&](std::string message) -> std::expected<std::string, errors::Error> {
    lib.zip_discard(archive);
    lib.zip_source_free(sink);
    return std::unexpected(errors::New("zip: " + message));
  };
  for (const auto& [name, bytes] : entries) {
    // No package written here carries a name an extractor would follow
    // out of its folder.
    if (climbsOut(name)) return failWith("entry name " + name + " climbs out of the folder it is extracted to");
    zip_source_t* src = lib.zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    if (!src) return failWith(lib.zip_strerror(archive));
    const zip_int64_t index = lib.zip_file_add(archive, name.c_str(), src, 0);
    if (index < 0) {
      lib.zip_source_free(src);
      return failWith(std::string(lib.zip_strerror(archive)) + ": " + name);
    }
    if (lib.zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                     static_cast<zip_uint32_t>(deflateLevel)) != 0) {
      return failWith(lib.zip_strerror(archive));
    }
    // 1980-01-01 00:00; a DOS date of 0 names no day.
    constexpr zip_uint16_t kMidnight = 0, kFirstDOSDate = (1 << 5) | 1;
    if (undated && lib.zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), kMidnight, kFirstDOSDate, 0) != 0) {
      return failWith(lib.zip_strerror(archive));
    }
  }
  if (lib.zip_close(archive) != 0) return failWith(lib.zip_strerror(archive));
  return writtenArchive(sink);
}

std::expected<std::string, errors::Error> rewriteZipArchive(const ZipArchive& zip,
                                                          const std::vector<ZipReplacement>& replaced) {
  const ziplib::ZipLib& lib = ziplib::ziplib();
  if (!lib.loaded) return std::unexpected(errors::New("zip: libzip is not available"));
  std::vector<std::optional<std::string_view>> content(zip.Names().size());
  for (const auto& [index, bytes] : replaced) {
    if (index >= content.size()) return std::unexpected(errors::New("zip: no entry " + std::to_string(index)));
    content[index] = bytes;
  }
  auto opened = openWrittenArchive(lib);
  if (!opened) return std::unexpected(opened.error());
  zip_t* archive = opened->first;
  zip_source_t* sink = opened->second;
  auto failWith = [&](std::string message) -> std::expected<std::string, errors::Error> {
    lib.zip_discard(archive);
    lib.zip_source_free(sink);
    return std::unexpected(errors::New("zip: " + message));
  };
  for (std::size_t i = 0; i < content.size(); ++i) {
    const std::string& name = zip.Names()[i];
    if (climbsOut(name)) return failWith("entry name " + name + " climbs out of the folder it is extracted to");
    zip_stat_t st;
    if (lib.zip_stat_index(zip.impl_->archive, i, 0, &st) != 0) return failWith(lib.zip_strerror(zip.impl_->archive));
    // An entry kept is its stored data, read compressed; written under the
    // same method, it is copied without inflating or deflating.
    zip_source_t* src = content[i] ? lib.zip_source_buffer(archive, content[i]->data(), content[i]->size(), 0)
                                   : lib.zip_source_zip(archive, zip.impl_->archive, i, ZIP_FL_COMPRESSED, 0, -1);
    if (!src) return failWith(lib.zip_strerror(archive));
    const zip_int64_t index = lib.zip_file_add(archive, name.c_str(), src, ZIP_FL_ENC_RAW);
    if (index < 0) {
      lib.zip_source_free(src);
      return failWith(std::string(lib.zip_strerror(archive)) + ": " + name);
    }
    const zip_int32_t method = content[i] || !(st.valid & ZIP_STAT_COMP_METHOD) ? ZIP_CM_DEFLATE : st.comp_method;
    if (lib.zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), method, 0) != 0) {
      return failWith(lib.zip_strerror(archive));
    }
  }
  if (lib.zip_close(archive) != 0) return failWith(lib.zip_strerror(archive));
  return writtenArchive(sink);
}

}  // namespace sellbox::docs
