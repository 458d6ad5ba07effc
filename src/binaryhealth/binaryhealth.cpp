// Checks that a sellbox executable on disk can run on this host: exists, regular, executable, large enough,
// native format, and its header, segments and sections lying within the file for this machine (ELF, with PE
// and Mach-O validators too). Inspect stops at the first failure and reports it with what was learnt before.
#include "binaryhealth/binaryhealth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <vector>

#include "binaryhealth/internal/inspect_internal.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::binaryhealth {
namespace {

using binaryhealth_internal::classifyMagic;
using binaryhealth_internal::elfClassName;
using binaryhealth_internal::elfMachineName;
using binaryhealth_internal::elfProgTypeName;
using binaryhealth_internal::machoCPULabel;

constexpr std::uint16_t kPEMachineAMD64 = 0x8664;
constexpr std::uint16_t kPEMachineARM64 = 0xAA64;
constexpr std::uint16_t kEMX8664 = 62;
constexpr std::uint16_t kEMAArch64 = 183;
constexpr std::uint8_t kELFClass64 = 2;
constexpr std::uint8_t kELFDataLSB = 1;
// The Mach-O 64-bit flag 0x01000000 combined with the 32-bit processor number: 7 for x86, 12 for
// ARM.
constexpr std::uint32_t kCPUAMD64 = 0x01000007;
constexpr std::uint32_t kCPUARM64 = 0x0100000C;

// The host constants of this build, from the compiler's target.
struct HostTarget {
  std::string_view arch;
  std::uint16_t peMachine;
  std::uint16_t elfMachine;
  std::uint32_t machoCPU;
};

// A zero field means that no processor is accepted. The three tests below check for zero first,
// since otherwise a file whose machine field is 0 would match an unknown host.
constexpr HostTarget kHost =
#if defined(__x86_64__)
    {"amd64", kPEMachineAMD64, kEMX8664, kCPUAMD64};
#elif defined(__aarch64__)
    {"arm64", kPEMachineARM64, kEMAArch64, kCPUARM64};
#else
    // No supported 64-bit little-endian target: nothing is accepted.
    {"unknown", 0, 0, 0};
#endif

bool peMachineAllowedOnHost(std::uint16_t machine) { return kHost.peMachine != 0 && machine == kHost.peMachine; }
// Class, byte order and machine must all match: the machine number alone does not settle the word
// size or the byte order.
bool elfTargetAllowedOnHost(std::uint8_t cls, std::uint8_t data, std::uint16_t machine) {
  return kHost.elfMachine != 0 && cls == kELFClass64 && data == kELFDataLSB && machine == kHost.elfMachine;
}
bool machoCPUAllowedOnHost(std::uint32_t cpu) { return kHost.machoCPU != 0 && cpu == kHost.machoCPU; }

errors::Error plain(std::string text) { return errors::New(std::move(text)); }

// offset + size, saturating instead of wrapping so that an overflowing part
// still counts as extending past the end of the file.
std::uint64_t endOf(std::uint64_t offset, std::uint64_t size) {
  std::uint64_t end = 0;
  // With offset 2^64-16 and size 32 the sum would wrap to 16 and seem to fit. The maximum returned
  // instead exceeds any signed 64-bit file size, so withinFile rejects it.
  if (__builtin_add_overflow(offset, size, &end)) return std::numeric_limits<std::uint64_t>::max();
  return end;
}

// The part from `offset` for `size` bytes lies within the file; when it
// does not, the failure names it by `label()`.
template <class Label>
std::expected<void, errors::Error> withinFile(std::uint64_t offset, std::uint64_t size, std::int64_t fileSize,
                                              Label label) {
  // The end is exclusive: offset 4096 with size 100 ends at 4196, so a file of 4196 bytes passes
  // and one of 4195 fails. The label is a callable so that its text is built only on failure.
  const std::uint64_t end = endOf(offset, size);
  if (static_cast<std::uint64_t>(fileSize) >= end) return {};
  return std::unexpected(plain(fmt::format("binary is truncated: {} extends to byte {} but the file is only {} bytes",
                                           label(), end, fileSize)));
}

// A read-only file closed on every path.
class File {
 public:
  static std::expected<File, errors::Error> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // errno is saved first because close may overwrite it, and the caller should see why fstat
      // failed.
      int e = errno;
      ::close(fd);
      return std::unexpected(errors::FromErrno("stat", path, e));
    }
    return File(fd, static_cast<std::uint64_t>(st.st_size));
  }
  // The source gives up its descriptor by taking -1, which the destructor skips. Without that both
  // objects would close the same number, possibly after it had been reused for another file.
  File(File&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  File(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] std::uint64_t size() const { return size_; }

  // Exactly n bytes at offset, or the reason they cannot be had.
  std::expected<std::string, errors::Error> ReadAt(std::uint64_t offset, std::uint64_t n) const {
    // The offset is tested first so that the subtraction cannot wrap. This also limits n to the
    // file's size before the buffer is allocated, so a huge count in a corrupt header fails here
    // instead of requesting that much memory.
    if (offset > size_ || n > size_ - offset) return std::unexpected(plain("unexpected EOF"));
    std::string buf(n, '\0');
    std::size_t got = 0;
    // pread may return fewer bytes than asked or be interrupted by a signal, so the loop continues
    // from what it already has. It takes an explicit position and leaves the descriptor's own
    // offset alone, which lets this method be const and reads come in any order.
    while (got < n) {
      ssize_t r = ::pread(fd_, buf.data() + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errors::FromErrno("read", "", errno));
      }
      // The size was taken at Open, so reaching the end here means that the file has shrunk since.
      // Without this exit the loop would never finish.
      if (r == 0) return std::unexpected(plain("unexpected EOF"));
      got += static_cast<std::size_t>(r);
    }
    return buf;
  }

 private:
  File(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// Fixed-width integers of a byte buffer in a given byte order; reads past
// the end yield nothing.
struct Bytes {
  std::string_view data;
  bool big = false;

  [[nodiscard]] std::optional<std::uint64_t> get(std::size_t at, std::size_t width) const {
    if (at > data.size() || width > data.size() - at) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      // The most significant byte is taken first in either order. For the little-endian bytes 3E
      // 00 the loop reads 00 and then 3E, giving 62; read as big-endian the same bytes give
      // 0x3E00. Widths up to 8 fit the result.
      auto b = static_cast<std::uint8_t>(data[at + (big ? i : width - 1 - i)]);
      v = (v << 8) | b;
    }
    return v;
  }
  // A field outside the buffer reads as 0, which cannot be told from a stored 0. The parsers
  // therefore obtain a buffer of the full header or table size before they use this.
  [[nodiscard]] std::uint64_t u(std::size_t at, std::size_t width) const { return get(at, width).value_or(0); }
};

// Name fields are padded with NUL bytes, but a name that fills its field has no terminator, so the
// whole field is then the name.
std::string fixedName(std::string_view raw) {
  auto nul = raw.find('\0');
  return std::string(nul == std::string_view::npos ? raw : raw.substr(0, nul));
}

// --- PE ---

struct PESection {
  std::string name;
  std::uint64_t rawSize = 0;
  std::uint64_t rawOffset = 0;
};
struct PEFile {
  std::uint16_t machine = 0;
  std::vector<PESection> sections;
};

// Follows the chain of offsets from the DOS header to the PE header and on to the section table.
// Each step goes through ReadAt, so an offset past the end becomes an error and not a wild read.
// Ranges of the sections themselves are left to deepValidatePE.
std::expected<PEFile, errors::Error> readPE(const File& f) {
  auto dos = f.ReadAt(0, 64);
  if (!dos) return std::unexpected(dos.error());
  Bytes d{*dos};
  if (dos->compare(0, 2, "MZ") != 0) return std::unexpected(plain("invalid DOS signature"));
  std::uint64_t peOff = d.u(0x3C, 4);
  // Covers the 4-byte signature and the 20-byte COFF header that follows it, which is why the
  // field positions below start at 4.
  auto coff = f.ReadAt(peOff, 24);
  if (!coff) return std::unexpected(plain(fmt::format("cannot read PE header: {}", coff.error().Text())));
  if (coff->compare(0, 4, std::string_view("PE\0\0", 4)) != 0) {
    return std::unexpected(plain("invalid PE signature"));
  }
  Bytes c{*coff};
  PEFile pe;
  pe.machine = static_cast<std::uint16_t>(c.u(4, 2));
  std::uint64_t nsections = c.u(6, 2);
  std::uint64_t symtab = c.u(12, 4);
  std::uint64_t nsyms = c.u(16, 4);
  std::uint64_t optSize = c.u(20, 2);
  // The section table follows the optional header, whose length varies. With the PE header at 128
  // and an optional header of 240 bytes the table starts at 128 + 24 + 240 = 392.
  std::uint64_t tableOff = peOff + 24 + optSize;
  auto table = f.ReadAt(tableOff, nsections * 40);
  if (!table) return std::unexpected(plain(fmt::format("cannot read section table: {}", table.error().Text())));
  // Long section names ("/N") point into the COFF string table after the
  // symbol table; they are resolved when it can be read.
  std::optional<std::string> strtab;
  if (symtab != 0) {
    // Symbols take 18 bytes each and the string table comes right after them. Its first 4 bytes
    // hold its total length, themselves included, so the second read starts at the same place and
    // name indexes count from there. A failed read is no error: the short names are kept.
    std::uint64_t at = endOf(symtab, nsyms * 18);
    if (auto len = f.ReadAt(at, 4)) {
      if (auto all = f.ReadAt(at, Bytes{*len}.u(0, 4))) strtab = std::move(*all);
    }
  }
  Bytes t{*table};
  for (std::uint64_t i = 0; i < nsections; ++i) {
    std::size_t base = static_cast<std::size_t>(i * 40);
    PESection s;
    s.name = fixedName(std::string_view(*table).substr(base, 8));
    if (s.name.size() > 1 && s.name[0] == '/' && strtab) {
      char* endp = nullptr;
      unsigned long idx = std::strtoul(s.name.c_str() + 1, &endp, 10);
      // The rest of the name must be purely decimal and point inside the table. "/4" thus selects
      // the first string after the length field, while "/4x" stays as it is.
      if (endp && *endp == '\0' && idx < strtab->size()) s.name = fixedName(std::string_view(*strtab).substr(idx));
    }
    s.rawSize = t.u(base + 16, 4);
    s.rawOffset = t.u(base + 20, 4);
    pe.sections.push_back(std::move(s));
  }
  return pe;
}

// Checks in the order readable, right processor, complete. A file for another machine is therefore
// reported as such even when it is also cut short.
std::expected<void, errors::Error> deepValidatePE(const std::string& path, std::int64_t fileSize) {
  // The lambda limits the descriptor's life to the parse; the checks below need only the parsed
  // values.
  auto parsed = [&]() -> std::expected<PEFile, errors::Error> {
    auto f = File::Open(path);
    if (!f) return std::unexpected(f.error());
    return readPE(*f);
  }();
  if (!parsed) {
    return std::unexpected(plain(
        fmt::format("pe header or section table unreadable (truncated or corrupt): {}", parsed.error().Text())));
  }
  if (!peMachineAllowedOnHost(parsed->machine)) {
    return std::unexpected(plain(fmt::format("pe binary is built for machine {:#x} but this host runs {}/{}",
                                             parsed->machine, hostOS(), hostArch())));
  }
  for (const PESection& s : parsed->sections) {
    // A section without raw data, such as uninitialised memory, occupies nothing in the file, so
    // its offset is not checked.
    if (s.rawSize == 0) continue;
    auto within = withinFile(s.rawOffset, s.rawSize, fileSize, [&] { return "section " + strutil::Quote(s.name); });
    if (!within) return within;
  }
  return {};
}

// --- ELF ---

struct ELFProg {
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t filesz = 0;
};
struct ELFFile {
  std::uint8_t cls = 0;
  std::uint8_t data = 0;
  std::uint16_t machine = 0;
  std::vector<ELFProg> progs;
};

// Reads the identification bytes first, because class and byte order decide the width and position
// of the fields after them. Both classes and both byte orders are parsed, though the host accepts
// one combination, so that the mismatch message can name the real machine.
std::expected<ELFFile, errors::Error> readELF(const File& f) {
  auto ident = f.ReadAt(0, 16);
  if (!ident) return std::unexpected(ident.error());
  if (ident->compare(0, 4, "\x7f" "ELF") != 0) return std::unexpected(plain("bad magic number"));
  ELFFile elf;
  elf.cls = static_cast<std::uint8_t>((*ident)[4]);
  elf.data = static_cast<std::uint8_t>((*ident)[5]);
  if (elf.cls != 1 && elf.cls != 2) return std::unexpected(plain(fmt::format("unknown ELF class {}", elf.cls)));
  if (elf.data != 1 && elf.data != 2) {
    return std::unexpected(plain(fmt::format("unknown ELF data encoding {}", elf.data)));
  }
  if ((*ident)[6] != 1) return std::unexpected(plain(fmt::format("unknown ELF version {}", int((*ident)[6]))));
  const bool is64 = elf.cls == 2;
  auto hdr = f.ReadAt(0, is64 ? 64 : 52);
  if (!hdr) return std::unexpected(hdr.error());
  Bytes h{*hdr, elf.data == 2};
  elf.machine = static_cast<std::uint16_t>(h.u(18, 2));
  std::uint64_t phoff = is64 ? h.u(32, 8) : h.u(28, 4);
  std::uint64_t shoff = is64 ? h.u(40, 8) : h.u(32, 4);
  // Five 16-bit fields stand in a row from here: entry size and count of the program headers, the
  // same for the section headers, then the name table's index. In the 64-bit header they run from
  // 54 to 63 and end exactly at its 64th byte.
  std::size_t p = is64 ? 54 : 42;
  std::uint64_t phentsize = h.u(p, 2), phnum = h.u(p + 2, 2);
  std::uint64_t shentsize = h.u(p + 4, 2), shnum = h.u(p + 6, 2), shstrndx = h.u(p + 8, 2);
  const std::uint64_t wantPh = is64 ? 56 : 32, wantSh = is64 ? 64 : 40;
  // Entries may be larger than the known layout but not smaller, or field reads would run into the
  // next entry. The loop below steps by the announced size for the same reason.
  if (phnum > 0 && phentsize < wantPh) return std::unexpected(plain(fmt::format("invalid phentsize {}", phentsize)));
  if (shnum > 0 && shentsize < wantSh) return std::unexpected(plain(fmt::format("invalid shentsize {}", shentsize)));
  // The value 0xffff is an escape in ELF: the real index is kept elsewhere because it does not fit
  // in 16 bits. It is therefore not compared with the count.
  if (shnum > 0 && shstrndx >= shnum && shstrndx != 0xffff) {
    return std::unexpected(plain(fmt::format("invalid section header string table index {}", shstrndx)));
  }
  if (phnum > 0) {
    auto table = f.ReadAt(phoff, phnum * phentsize);
    if (!table) {
      return std::unexpected(plain(fmt::format("program header table at offset {}: {}", phoff, table.error().Text())));
    }
    Bytes t{*table, elf.data == 2};
    for (std::uint64_t i = 0; i < phnum; ++i) {
      std::size_t b = static_cast<std::size_t>(i * phentsize);
      ELFProg pr;
      pr.type = static_cast<std::uint32_t>(t.u(b, 4));
      // The 64-bit layout puts the flags directly after the type, so its offset field sits at 8;
      // the 32-bit layout has the offset at 4.
      pr.offset = is64 ? t.u(b + 8, 8) : t.u(b + 4, 4);
      pr.filesz = is64 ? t.u(b + 32, 8) : t.u(b + 16, 4);
      elf.progs.push_back(pr);
    }
  }
  if (shnum > 0) {
    // The section header table must be readable, though its sections are
    // not measured: a cut file loses it first.
    if (auto table = f.ReadAt(shoff, shnum * shentsize); !table) {
      return std::unexpected(plain(fmt::format("section header table at offset {}: {}", shoff, table.error().Text())));
    }
  }
  return elf;
}

std::expected<void, errors::Error> deepValidateELF(const std::string& path, std::int64_t fileSize) {
  auto parsed = [&]() -> std::expected<ELFFile, errors::Error> {
    auto f = File::Open(path);
    if (!f) return std::unexpected(f.error());
    return readELF(*f);
  }();
  if (!parsed) {
    return std::unexpected(plain(fmt::format(
        "elf header or program/section tables unreadable (truncated or corrupt): {}", parsed.error().Text())));
  }
  // The target is compared before any segment range, so a foreign binary gets the message about
  // its machine and not one about truncation.
  if (!elfTargetAllowedOnHost(parsed->cls, parsed->data, parsed->machine)) {
    std::string cls = elfClassName(parsed->cls);
    // The byte order only shows when it is the one thing that differs from
    // a usable class.
    if (parsed->data != kELFDataLSB) cls += ", ELFDATA2MSB";
    return std::unexpected(plain(fmt::format("elf binary is built for {} (class {}) but this host runs {}/{}",
                                             elfMachineName(parsed->machine), cls, hostOS(), hostArch())));
  }
  for (const ELFProg& p : parsed->progs) {
    // Some segments carry only flags or memory to be zeroed, as PT_GNU_STACK usually does, and
    // have no bytes in the file to measure.
    if (p.filesz == 0) continue;
    auto within = withinFile(p.offset, p.filesz, fileSize,
                             [&] { return "segment " + strutil::Quote(elfProgTypeName(p.type)); });
    if (!within) return within;
  }
  return {};
}

// --- Mach-O ---

struct MachOSegment {
  std::string name;
  std::uint64_t fileoff = 0;
  std::uint64_t filesize = 0;
};
struct MachOFile {
  std::uint32_t cpu = 0;
  std::vector<MachOSegment> segments;
};

// Walks the load commands and keeps only the segments. Other commands are stepped over by their
// announced size, so unknown kinds do no harm.
std::expected<MachOFile, errors::Error> readMachO(const File& f) {
  auto magicBytes = f.ReadAt(0, 4);
  if (!magicBytes) return std::unexpected(magicBytes.error());
  // The magic is read as big-endian whatever the file uses, so its value reveals the byte order. A
  // little-endian 64-bit file starts with CF FA ED FE and matches 0xCFFAEDFE, leaving big false.
  const std::uint64_t be = Bytes{*magicBytes, true}.u(0, 4);
  bool big = false, is64 = false;
  switch (be) {
    case 0xFEEDFACE: big = true; break;
    case 0xFEEDFACF: big = true; is64 = true; break;
    case 0xCEFAEDFE: break;
    case 0xCFFAEDFE: is64 = true; break;
    default: return std::unexpected(plain("invalid magic number"));
  }
  const std::uint64_t hdrSize = is64 ? 32 : 28;
  auto hdr = f.ReadAt(0, hdrSize);
  if (!hdr) return std::unexpected(hdr.error());
  Bytes h{*hdr, big};
  MachOFile m;
  m.cpu = static_cast<std::uint32_t>(h.u(4, 4));
  std::uint64_t ncmds = h.u(16, 4), sizeofcmds = h.u(20, 4);
  auto cmds = f.ReadAt(hdrSize, sizeofcmds);
  if (!cmds) return std::unexpected(plain(fmt::format("load commands: {}", cmds.error().Text())));
  Bytes c{*cmds, big};
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < ncmds; ++i) {
    // The position never exceeds sizeofcmds, because each accepted size fits in what remains;
    // hence the subtraction cannot wrap. Eight bytes are the least that hold a command's kind and
    // size.
    if (sizeofcmds - at < 8) return std::unexpected(plain(fmt::format("command block too small at load command {}", i)));
    std::uint64_t cmd = c.u(at, 4), size = c.u(at + 4, 4);
    // The lower limit also guarantees progress. A size of 0 would otherwise keep the walk on the
    // same command for all of ncmds, which can be billions.
    if (size < 8 || size > sizeofcmds - at) {
      return std::unexpected(plain(fmt::format("invalid command block size at load command {}", i)));
    }
    std::string_view body = std::string_view(*cmds).substr(at, size);
    Bytes b{body, big};
    // LC_SEGMENT and LC_SEGMENT_64, the two commands that map parts of the file. They differ in
    // field widths, so each has its own minimum size and offsets.
    if (cmd == 0x1 || cmd == 0x19) {
      const bool seg64 = cmd == 0x19;
      if (size < (seg64 ? 72u : 56u)) return std::unexpected(plain(fmt::format("invalid segment command at {}", i)));
      MachOSegment s;
      s.name = fixedName(body.substr(8, 16));
      s.fileoff = seg64 ? b.u(40, 8) : b.u(32, 4);
      s.filesize = seg64 ? b.u(48, 8) : b.u(36, 4);
      m.segments.push_back(std::move(s));
    }
    at += size;
  }
  return m;
}

std::expected<void, errors::Error> deepValidateMachO(const std::string& path, std::int64_t fileSize) {
  auto parsed = [&]() -> std::expected<MachOFile, errors::Error> {
    auto f = File::Open(path);
    if (!f) return std::unexpected(f.error());
    return readMachO(*f);
  }();
  if (!parsed) {
    return std::unexpected(plain(fmt::format(
        "mach-o header or load-command table unreadable (truncated or corrupt): {}", parsed.error().Text())));
  }
  if (!machoCPUAllowedOnHost(parsed->cpu)) {
    return std::unexpected(plain(fmt::format("mach-o binary is built for {} but this host runs {}/{}",
                                             machoCPULabel(parsed->cpu), hostOS(), hostArch())));
  }
  // Empty segments are not skipped here. One with offset 0 passes, but one whose offset lies past
  // the end of the file fails even with size 0.
  for (const MachOSegment& s : parsed->segments) {
    auto within = withinFile(s.fileoff, s.filesize, fileSize, [&] { return "segment " + strutil::Quote(s.name); });
    if (!within) return within;
  }
  return {};
}

// --- fat Mach-O ---

struct FatArch {
  std::uint32_t cpu = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Fat headers are stored big-endian whatever the processors of the slices, so the byte order is
// fixed here and not derived from the magic.
std::expected<std::vector<FatArch>, errors::Error> readFat(const File& f) {
  auto hdr = f.ReadAt(0, 8);
  if (!hdr) return std::unexpected(hdr.error());
  Bytes h{*hdr, true};
  if (h.u(0, 4) != 0xCAFEBABE) return std::unexpected(plain("invalid magic number"));
  std::uint64_t n = h.u(4, 4);
  if (n == 0) return std::unexpected(plain("file contains no images"));
  // Each entry has five 32-bit fields. The count is at most 2^32-1, so the product fits in 64
  // bits, and ReadAt refuses a table larger than the file.
  auto table = f.ReadAt(8, n * 20);
  if (!table) return std::unexpected(plain(fmt::format("architecture table: {}", table.error().Text())));
  Bytes t{*table, true};
  std::vector<FatArch> archs;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::size_t b = static_cast<std::size_t>(i * 20);
    archs.push_back({static_cast<std::uint32_t>(t.u(b, 4)), t.u(b + 8, 4), t.u(b + 12, 4)});
  }
  return archs;
}

std::expected<void, errors::Error> deepValidateFat(const std::string& path, std::int64_t fileSize) {
  auto f = File::Open(path);
  if (!f) return std::unexpected(plain(fmt::format("fat mach-o unreadable: {}", f.error().Text())));
  auto archs = readFat(*f);
  if (!archs) {
    return std::unexpected(
        plain(fmt::format("fat mach-o header unreadable (truncated or corrupt): {}", archs.error().Text())));
  }
  bool hostSlice = false;
  // Every slice must lie within the file, foreign ones too, so a cut slice for another processor
  // fails the whole file. Only the ranges are tested; the images inside are not parsed.
  for (const FatArch& a : *archs) {
    auto within = withinFile(a.offset, a.size, fileSize, [&] { return "fat slice for " + machoCPULabel(a.cpu); });
    if (!within) return within;
    if (machoCPUAllowedOnHost(a.cpu)) hostSlice = true;
  }
  if (!hostSlice) {
    return std::unexpected(
        plain(fmt::format("fat mach-o binary contains no slice for this host ({}/{})", hostOS(), hostArch())));
  }
  return {};
}

}  // namespace

std::string_view hostOS() { return "linux"; }
std::string_view hostArch() { return kHost.arch; }
// Fixed to ELF, so Inspect rejects PE, Mach-O and fat files as foreign before any structural
// check.
std::string_view nativeFormat() { return kFormatELF; }
std::string_view nativeFormatName() { return "ELF"; }

// Runs the cheap checks on metadata before opening the file. Each failing step sets Problem and
// returns, so later fields keep their defaults: for a directory Exists and Size are set, while
// Regular stays false and Format stays "none".
Report Inspect(const std::string& path) {
  Report r;
  r.Path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    r.Problem = fmt::format("cannot stat binary: {}", errors::FromErrno("stat", path, errno).Text());
    return r;
  }
  r.Exists = true;
  r.Size = static_cast<std::int64_t>(st.st_size);
  if (!S_ISREG(st.st_mode)) {
    r.Problem = "not a regular file";
    return r;
  }
  r.Regular = true;
  // The host has permission bits: without any execute bit the file cannot
  // be started, whatever its contents.
  r.Executable = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  if (!r.Executable) {
    r.Problem = "not executable";
    return r;
  }
  // A file of exactly 65536 bytes passes. Testing this before the content gives an empty file a
  // message about its size and not about an unreadable header.
  if (r.Size < kMinBinarySize) {
    r.Problem = fmt::format(
        "file is {} bytes; a native sellbox binary must be at least {} bytes (0-byte or truncated file suspected)",
        r.Size, kMinBinarySize);
    return r;
  }
  auto format = binaryhealth_internal::detectFormat(path);
  if (!format) {
    r.Problem = fmt::format("cannot read binary header: {}", format.error().Text());
    return r;
  }
  r.Format = *format;
  // Compares the format only. An ELF file for another processor still gets HostCompatible true and
  // fails in deepValidate, so callers must look at Valid for the verdict.
  r.HostCompatible = r.Format == nativeFormat();
  if (!r.HostCompatible) {
    r.Problem = fmt::format("unrecognized or foreign executable format {} for {} (expected a native {} binary)",
                            strutil::Quote(r.Format), hostOS(), nativeFormatName());
    return r;
  }
  if (auto deep = binaryhealth_internal::deepValidate(path, r.Format, r.Size); !deep) {
    r.Problem = deep.error().Text();
    return r;
  }
  r.Valid = true;
  return r;
}

std::expected<void, errors::Error> Validate(const std::string& path) {
  Report r = Inspect(path);
  if (r.Valid) return {};
  // The fallback text keeps the error from being blank should a report ever be invalid without a
  // stated problem.
  return std::unexpected(plain(r.Problem.empty() ? "binary integrity check failed" : r.Problem));
}

}  // namespace sellbox::binaryhealth

namespace sellbox::binaryhealth_internal {

// The returned names must equal the kFormat constants, since Inspect and deepValidate compare
// against those. Heads shorter than a magic number are allowed and end as "none".
std::string classifyMagic(std::string_view head) {
  if (head.size() >= 4) {
    // Bytes and File sit in the unnamed namespace inside binaryhealth, so they can be reached from
    // here only within this source file.
    std::uint64_t m = binaryhealth::Bytes{head, true}.u(0, 4);
    if (m == 0x7F454C46) return "elf";
    // Both byte orders of the fat magic are recognised, and likewise all four Mach-O variants
    // below: two word sizes, each in two orders.
    if (m == 0xCAFEBABE || m == 0xBEBAFECA) return "fat";
    if (m == 0xFEEDFACE || m == 0xFEEDFACF || m == 0xCEFAEDFE || m == 0xCFFAEDFE) return "macho";
  }
  if (head.size() >= 2 && head[0] == 'M' && head[1] == 'Z') return "pe";
  return "none";
}

// Serves messages only, so an unknown processor gets its number in hex instead of failing: 13
// becomes "cpu 0xd".
std::string machoCPULabel(std::uint32_t cpu) {
  switch (cpu) {
    case 7: return "386";
    case 12: return "arm";
    case 18: return "ppc";
    case 0x01000007: return "amd64";
    case 0x0100000C: return "arm64";
    case 0x01000012: return "ppc64";
    default: return fmt::format("cpu {:#x}", cpu);
  }
}

// Reads 8 bytes although the longest magic takes 4, so a file shorter than 8 bytes is a read error
// and not "none".
std::expected<std::string, errors::Error> detectFormat(const std::string& path) {
  auto f = binaryhealth::File::Open(path);
  if (!f) return std::unexpected(f.error());
  auto head = f->ReadAt(0, 8);
  if (!head) return std::unexpected(head.error());
  return classifyMagic(*head);
}

// Picks the validator by name; "none" and unknown names end in the error below. Inspect calls it
// only after the format has matched nativeFormat.
std::expected<void, errors::Error> deepValidate(const std::string& path, std::string_view format,
                                                std::int64_t fileSize) {
  if (format == binaryhealth::kFormatPE) return binaryhealth::deepValidatePE(path, fileSize);
  if (format == binaryhealth::kFormatELF) return binaryhealth::deepValidateELF(path, fileSize);
  if (format == binaryhealth::kFormatFat) return binaryhealth::deepValidateFat(path, fileSize);
  if (format == binaryhealth::kFormatMachO) return binaryhealth::deepValidateMachO(path, fileSize);
  return std::unexpected(
      errors::New(fmt::format("no structural validator for format {}", strutil::Quote(std::string(format)))));
}

// Only for messages; the host test compares numbers. A machine not listed appears in decimal, so
// 42 gives "42".
std::string elfMachineName(std::uint16_t machine) {
  switch (machine) {
    case 0: return "EM_NONE";
    case 2: return "EM_SPARC";
    case 3: return "EM_386";
    case 8: return "EM_MIPS";
    case 20: return "EM_PPC";
    case 21: return "EM_PPC64";
    case 22: return "EM_S390";
    case 40: return "EM_ARM";
    case 43: return "EM_SPARCV9";
    case 50: return "EM_IA_64";
    case 62: return "EM_X86_64";
    case 183: return "EM_AARCH64";
    case 243: return "EM_RISCV";
    case 258: return "EM_LOONGARCH";
    default: return std::to_string(machine);
  }
}

std::string elfClassName(std::uint8_t cls) {
  switch (cls) {
    case 0: return "ELFCLASSNONE";
    case 1: return "ELFCLASS32";
    case 2: return "ELFCLASS64";
    default: return std::to_string(cls);
  }
}

// Labels a segment when deepValidateELF reports it as cut off. The four large values are GNU
// extensions from the range ELF reserves for operating systems; types not listed appear in
// decimal.
std::string elfProgTypeName(std::uint32_t type) {
  switch (type) {
    case 0: return "PT_NULL";
    case 1: return "PT_LOAD";
    case 2: return "PT_DYNAMIC";
    case 3: return "PT_INTERP";
    case 4: return "PT_NOTE";
    case 5: return "PT_SHLIB";
    case 6: return "PT_PHDR";
    case 7: return "PT_TLS";
    case 0x6474e550: return "PT_GNU_EH_FRAME";
    case 0x6474e551: return "PT_GNU_STACK";
    case 0x6474e552: return "PT_GNU_RELRO";
    case 0x6474e553: return "PT_GNU_PROPERTY";
    default: return std::to_string(type);
  }
}

}  // namespace sellbox::binaryhealth_internal
