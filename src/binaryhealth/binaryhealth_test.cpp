// Pins the executable health check: Inspect records the first failure with every field set before it, native
// executables pass (through links), ELF structure and target faults, the foreign format validators, magic
// classification. Images are built byte by byte (elf, pe, macho, fat) for the host's or another machine.
#include "binaryhealth/binaryhealth.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <vector>

#include "binaryhealth/internal/inspect_internal.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"

namespace sellbox::binaryhealth {
namespace {

namespace fs = std::filesystem;
namespace bi = binaryhealth_internal;

#if defined(__x86_64__)
// The other machine is the one number the host build must refuse, so each branch pairs its own ELF
// machine with that of the opposite branch. The PE and Mach-O numbers name the same host, which
// lets the foreign format cases get past their machine check and reach the extent checks.
constexpr std::uint16_t kHostELFMachine = 62;
constexpr std::uint16_t kHostPEMachine = 0x8664;
constexpr std::uint32_t kHostMachOCPU = 0x01000007;
constexpr const char* kHostArch = "amd64";
constexpr std::uint16_t kOtherELFMachine = 183;
#else
constexpr std::uint16_t kHostELFMachine = 183;
constexpr std::uint16_t kHostPEMachine = 0xAA64;
constexpr std::uint32_t kHostMachOCPU = 0x0100000C;
constexpr const char* kHostArch = "arm64";
constexpr std::uint16_t kOtherELFMachine = 62;
#endif

// A byte image under construction; integers written little- or big-endian.
struct Image {
  std::string bytes;
  explicit Image(std::size_t size) : bytes(size, '\0') {}
  // Grows the image when the field ends beyond it, so every builder cuts back to its requested
  // size at the end. Bits of v above width bytes are dropped. put(0, 0x1234, 2) stores 34 12, and
  // with big set 12 34.
  Image& put(std::size_t at, std::uint64_t v, std::size_t width, bool big = false) {
    if (bytes.size() < at + width) bytes.resize(at + width, '\0');
    for (std::size_t i = 0; i < width; ++i) {
      bytes[at + (big ? width - 1 - i : i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
    return *this;
  }
  // Writes just the characters of s, without a terminator; a shorter name in a fixed field is
  // ended by the zeros the image was filled with.
  Image& text(std::size_t at, std::string_view s) {
    if (bytes.size() < at + s.size()) bytes.resize(at + s.size(), '\0');
    bytes.replace(at, s.size(), s);
    return *this;
  }
};

struct Segment {
  std::uint32_t type;
  std::uint64_t offset;
  std::uint64_t filesz;
};

// A 64-bit little-endian ELF executable of `size` bytes whose program
// headers follow the file header.
Image elf(std::size_t size, std::uint16_t machine, const std::vector<Segment>& segs, std::uint8_t cls = 2) {
  // A cls other than 2 alters just the class byte: the fields stay laid out as in a 64-bit file,
  // which is enough for cases that must fail on the class itself.
  Image im(size);
  // The literal is split because a hex escape takes every hex digit after it, and the E of ELF
  // would be read as part of the number.
  im.text(0, "\x7f" "ELF").put(4, cls, 1).put(5, 1, 1).put(6, 1, 1);
  // The program header offset (at 32) is 64, right behind the header, with 56 bytes per entry. The
  // section table offset (at 40) and count (at 60) stay zero, so an image has no sections unless a
  // test patches them in.
  im.put(16, 2, 2).put(18, machine, 2).put(20, 1, 4).put(32, 64, 8).put(52, 64, 2).put(54, 56, 2);
  im.put(56, segs.size(), 2).put(58, 64, 2);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::size_t b = 64 + i * 56;
    im.put(b, segs[i].type, 4).put(b + 8, segs[i].offset, 8).put(b + 32, segs[i].filesz, 8);
  }
  // Headers written past the end would have lengthened the image. The tests compare extents with
  // an exact file length, so it has to be size again.
  im.bytes.resize(size, '\0');
  return im;
}

struct Section {
  std::string name;
  std::uint32_t rawSize;
  std::uint32_t rawOffset;
};

Image pe(std::size_t size, std::uint16_t machine, const std::vector<Section>& secs) {
  Image im(size);
  // The word at 0x3C points to the PE signature at 0x80. The signature needs an explicit length,
  // as a view made from the bare literal would stop at its first zero byte.
  im.text(0, "MZ").put(0x3C, 0x80, 4).text(0x80, std::string_view("PE\0\0", 4));
  im.put(0x84, machine, 2).put(0x86, secs.size(), 2);
  for (std::size_t i = 0; i < secs.size(); ++i) {
    // The section table starts after the 4-byte signature and the 20-byte file header. The
    // optional header size is left zero, so nothing lies between them. Each entry takes 40 bytes,
    // with the raw size at 16 and the raw offset at 20.
    std::size_t b = 0x80 + 24 + i * 40;
    im.text(b, secs[i].name).put(b + 16, secs[i].rawSize, 4).put(b + 20, secs[i].rawOffset, 4);
  }
  im.bytes.resize(size, '\0');
  return im;
}

struct MSegment {
  std::string name;
  std::uint64_t fileoff;
  std::uint64_t filesize;
};

// A 64-bit little-endian Mach-O file with LC_SEGMENT_64 commands.
Image macho(std::size_t size, std::uint32_t cpu, const std::vector<MSegment>& segs) {
  Image im(size);
  // The count at 16 and the total command size at 20 must agree with the 72-byte commands that
  // follow the 32-byte header; the failing table case overwrites these two fields.
  im.put(0, 0xFEEDFACF, 4).put(4, cpu, 4).put(12, 2, 4).put(16, segs.size(), 4).put(20, segs.size() * 72, 4);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::size_t b = 32 + i * 72;
    // The command states its own length, 72, which is how a reader steps to the next one. It holds
    // no sections, so that is the bare segment command. The name field has 16 bytes, and names
    // must not be longer.
    im.put(b, 0x19, 4).put(b + 4, 72, 4).text(b + 8, segs[i].name);
    im.put(b + 40, segs[i].fileoff, 8).put(b + 48, segs[i].filesize, 8);
  }
  im.bytes.resize(size, '\0');
  return im;
}

struct Slice {
  std::uint32_t cpu;
  std::uint32_t offset;
  std::uint32_t size;
};

Image fat(std::size_t size, const std::vector<Slice>& slices) {
  Image im(size);
  // The fat header and its slice table are big-endian whatever the machine, hence the flag on each
  // write. Entries of 20 bytes start at 8; the subtype and alignment in them stay zero.
  im.put(0, 0xCAFEBABE, 4, true).put(4, slices.size(), 4, true);
  for (std::size_t i = 0; i < slices.size(); ++i) {
    std::size_t b = 8 + i * 20;
    im.put(b, slices[i].cpu, 4, true).put(b + 8, slices[i].offset, 4, true).put(b + 12, slices[i].size, 4, true);
  }
  im.bytes.resize(size, '\0');
  return im;
}

class HealthCheckTest : public strutil::TempDirTest<std::filesystem::path> {
 protected:

  std::string write(const std::string& name, const std::string& content, bool executable = true) {
    fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the permissions change and before a caller inspects the file. A second write under the same
    // name replaces the content.
    std::ofstream(p, std::ios::binary) << content;
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return p.string();
  }
  std::string write(const std::string& name, const Image& im) { return write(name, im.bytes); }

  // The structural check's message, "" when it passes.
  std::string deep(const Image& im, std::string_view format) {
    // Every call reuses one file name, so a test must finish with one image before it checks the
    // next.
    std::string path = write("deep", im);
    // The size is passed in rather than looked up by this helper, and segment ends are compared
    // with it; it has to match the bytes just written.
    auto r = bi::deepValidate(path, format, static_cast<std::int64_t>(im.bytes.size()));
    return r ? "" : r.error().Text();
  }

};

// The same text is expected for a known foreign format and for no format at all, with "none" as
// the name in the latter case.
std::string foreign(std::string_view format) {
  return fmt::format("unrecognized or foreign executable format \"{}\" for linux (expected a native ELF binary)",
                     format);
}

TEST_F(HealthCheckTest, InspectRecordsTheFirstFailureWithTheFieldsSetBeforeIt) {
  // The columns show how far an inspection got. The file without execute permission is a proper
  // ELF image, yet its format stays "none", because the check stops before the magic is read. The
  // sizes 65535 and 65536 lie on either side of the minimum: the second gets through to the format
  // check. The pe, macho and fat images are built for the host's own processor and are still
  // refused.
  struct Case {
    std::string path;
    bool exists, regular, executable;
    std::int64_t size;
    std::string format;
    bool hostCompatible;
    std::string problem;
  } cases[] = {
      {write("empty", ""), true, true, true, 0, "none", false,
       "file is 0 bytes; a native sellbox binary must be at least 65536 bytes (0-byte or truncated file suspected)"},
      {write("short", std::string(65535, '\0')), true, true, true, 65535, "none", false,
       "file is 65535 bytes; a native sellbox binary must be at least 65536 bytes (0-byte or truncated file "
       "suspected)"},
      {write("zeros", std::string(65536, '\0')), true, true, true, 65536, "none", false, foreign("none")},
      {write("noexec", elf(70000, kHostELFMachine, {}).bytes, false), true, true, false, 70000, "none", false,
       "not executable"},
      {dir_.string(), true, false, false, 0, "none", false, "not a regular file"},
      {write("pe", pe(70000, kHostPEMachine, {})), true, true, true, 70000, "pe", false, foreign("pe")},
      {write("macho", macho(70000, kHostMachOCPU, {})), true, true, true, 70000, "macho", false, foreign("macho")},
      {write("fat", fat(70000, {{kHostMachOCPU, 4096, 100}})), true, true, true, 70000, "fat", false, foreign("fat")},
  };
  for (const auto& c : cases) {
    Report r = Inspect(c.path);
    SCOPED_TRACE(c.path);
    EXPECT_EQ(r.Path, c.path);
    EXPECT_EQ(r.Exists, c.exists);
    EXPECT_EQ(r.Regular, c.regular);
    EXPECT_EQ(r.Executable, c.executable);
    // The size a directory reports depends on the file system, so it is compared for regular files
    // only.
    if (c.regular) {
      EXPECT_EQ(r.Size, c.size);
    }
    EXPECT_EQ(r.Format, c.format);
    EXPECT_EQ(r.HostCompatible, c.hostCompatible);
    EXPECT_FALSE(r.Valid);
    EXPECT_EQ(r.Problem, c.problem);
    // Validate must fail with the very text Inspect records, so the two entry points cannot drift
    // apart.
    auto v = Validate(c.path);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Text(), c.problem);
  }

  Report missing = Inspect((dir_ / "nope").string());
  EXPECT_FALSE(missing.Exists);
  EXPECT_EQ(missing.Size, 0);
  EXPECT_EQ(missing.Format, "none");
  // Only the prefix is fixed; the rest is the system's wording of the error.
  EXPECT_TRUE(missing.Problem.starts_with("cannot stat binary: ")) << missing.Problem;
}

TEST_F(HealthCheckTest, NativeExecutablesPassAndFollowLinks) {
  // The running test program serves as a real linked executable for this host, next to the
  // handmade images. The link is read first so that Inspect gets the actual path.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  Report r = Inspect(self);
  EXPECT_TRUE(r.Valid) << r.Problem;
  EXPECT_EQ(r.Format, "elf");
  EXPECT_TRUE(r.HostCompatible);
  EXPECT_TRUE(r.Problem.empty());
  EXPECT_TRUE(Validate(self).has_value());

  // Segments ending exactly at the end pass; empty ones lying beyond it are
  // not measured.
  std::string crafted = write("ok", elf(70000, kHostELFMachine, {{1, 0, 70000}, {1, 90000, 0}}));
  // The reported size must be the target's 70000 bytes and not the length of the link, which shows
  // that the link was followed.
  fs::create_symlink(crafted, dir_ / "link");
  Report linked = Inspect((dir_ / "link").string());
  EXPECT_TRUE(linked.Valid) << linked.Problem;
  EXPECT_EQ(linked.Size, 70000);
}

TEST_F(HealthCheckTest, ElfStructureAndTargetFailures) {
  // In "cut load" the first segment ends at 64 + 56 = 120 and passes, the second at 4096 + 65914 =
  // 70010. In "overflow" the largest 64-bit offset plus 2 would wrap round to 1 and look harmless,
  // so the end is expected to stick at the maximum instead. The program header at 69990 needs 56
  // bytes and ends at 70046; the 20 section headers of 64 bytes from 69000 end at 70280.
  struct Case {
    const char* name;
    Image image;
    std::string problem;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {"cut load", elf(70000, kHostELFMachine, {{6, 64, 56}, {1, 4096, 65914}}),
       "binary is truncated: segment \"PT_LOAD\" extends to byte 70010 but the file is only 70000 bytes"},
      {"overflow", elf(70000, kHostELFMachine, {{0x6474e551, ~std::uint64_t{0}, 2}}),
       "binary is truncated: segment \"PT_GNU_STACK\" extends to byte 18446744073709551615 but the file is only "
       "70000 bytes"},
      {"machine", elf(70000, kOtherELFMachine, {}),
       fmt::format("elf binary is built for {} (class ELFCLASS64) but this host runs linux/{}",
                   kOtherELFMachine == 62 ? "EM_X86_64" : "EM_AARCH64", kHostArch)},
      {"class", elf(70000, kHostELFMachine, {}, 1),
       fmt::format("elf binary is built for {} (class ELFCLASS32) but this host runs linux/{}",
                   kHostELFMachine == 62 ? "EM_X86_64" : "EM_AARCH64", kHostArch)},
      {"bad class", elf(70000, kHostELFMachine, {}).put(4, 3, 1),
       "elf header or program/section tables unreadable (truncated or corrupt): unknown ELF class 3"},
      {"phdrs outside", elf(70000, kHostELFMachine, {}).put(32, 69990, 8).put(56, 1, 2),
       "elf header or program/section tables unreadable (truncated or corrupt): "},
      {"shdrs outside", elf(70000, kHostELFMachine, {}).put(40, 69000, 8).put(60, 20, 2),
       "elf header or program/section tables unreadable (truncated or corrupt): "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report r = Inspect(write(c.name, c.image));
    EXPECT_EQ(r.Format, "elf");
    // The flag speaks of the format alone: it is true even for an ELF file of another machine or
    // class, which is refused by a later step.
    EXPECT_TRUE(r.HostCompatible);
    EXPECT_FALSE(r.Valid);
    if (c.problem.ends_with(": ")) {
      EXPECT_TRUE(r.Problem.starts_with(c.problem)) << r.Problem;
      // A prefix match must be followed by some detail, or an error with an empty cause would
      // pass.
      EXPECT_GT(r.Problem.size(), c.problem.size());
    } else {
      EXPECT_EQ(r.Problem, c.problem);
    }
  }
}

TEST_F(HealthCheckTest, ForeignFormatValidatorsCheckMachineAndExtents) {
  const std::string host = fmt::format("linux/{}", kHostArch);
  // Ends are offset plus size: 69000 + 1010 = 70010 for the cut pe and macho images, while 8192 +
  // 61808 = 70000 fits exactly. The .bss section has no raw bytes, so its offset of 99999 is
  // ignored. 2000 section entries of 40 bytes need 80000 bytes. In "fat cut" the host's slice is
  // whole and the arm slice still fails the file, so slices for other processors are measured too.
  struct Case {
    const char* name;
    Image image;
    std::string_view format;
    std::string problem;
  } cases[] = {
      {"pe ok", pe(70000, kHostPEMachine, {{".text", 1000, 69000}, {".bss", 0, 99999}}), "pe", ""},
      {"pe machine", pe(70000, 0x14c, {}), "pe", "pe binary is built for machine 0x14c but this host runs " + host},
      {"pe cut", pe(70000, kHostPEMachine, {{".text", 1000, 4096}, {".rdata", 1010, 69000}}), "pe",
       "binary is truncated: section \".rdata\" extends to byte 70010 but the file is only 70000 bytes"},
      {"pe table", pe(70000, kHostPEMachine, {}).put(0x86, 2000, 2), "pe",
       "pe header or section table unreadable (truncated or corrupt): "},
      {"macho ok", macho(70000, kHostMachOCPU, {{"__PAGEZERO", 0, 0}, {"__TEXT", 0, 70000}}), "macho", ""},
      {"macho cpu", macho(70000, 18, {}), "macho", "mach-o binary is built for ppc but this host runs " + host},
      {"macho cut", macho(70000, kHostMachOCPU, {{"__TEXT", 0, 4096}, {"__LINKEDIT", 69000, 1010}}), "macho",
       "binary is truncated: segment \"__LINKEDIT\" extends to byte 70010 but the file is only 70000 bytes"},
      {"macho cmds", macho(70000, kHostMachOCPU, {}).put(16, 1, 4).put(20, 80000, 4), "macho",
       "mach-o header or load-command table unreadable (truncated or corrupt): "},
      {"fat ok", fat(70000, {{7, 4096, 100}, {kHostMachOCPU, 8192, 61808}}), "fat", ""},
      {"fat cut", fat(70000, {{kHostMachOCPU, 4096, 100}, {12, 8192, 61818}}), "fat",
       "binary is truncated: fat slice for arm extends to byte 70010 but the file is only 70000 bytes"},
      {"fat none", fat(70000, {{18, 4096, 100}}), "fat",
       "fat mach-o binary contains no slice for this host (" + host + ")"},
      {"fat swapped", Image(70000).put(0, 0xBEBAFECA, 4, true), "fat",
       "fat mach-o header unreadable (truncated or corrupt): "},
      {"unknown", Image(70000), "none", "no structural validator for format \"none\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = deep(c.image, c.format);
    if (c.problem.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.problem)) << got;
      EXPECT_GT(got.size(), c.problem.size());
    } else {
      EXPECT_EQ(got, c.problem);
    }
  }
}

TEST(BinaryHealthMagicTest, ClassifiesLeadingBytesAndLabelsCPUs) {
  // Both byte orders of the fat and Mach-O magics count, as do the 32-bit and 64-bit Mach-O
  // variants. Heads shorter than a magic must give "none" rather than be read past their end. The
  // ELF head carries an explicit length because it contains zero bytes.
  struct Case {
    std::string head;
    std::string format;
  } cases[] = {
      {std::string("\x7f" "ELF\0\0\0\0", 8), "elf"},
      {"\xca\xfe\xba\xbe", "fat"},
      {"\xbe\xba\xfe\xca", "fat"},
      {"\xfe\xed\xfa\xce", "macho"},
      {"\xfe\xed\xfa\xcf", "macho"},
      {"\xce\xfa\xed\xfe", "macho"},
      {"\xcf\xfa\xed\xfe", "macho"},
      {"MZ", "pe"},
      {"MZ\x90\x00", "pe"},
      {"M", "none"},
      {"\x7f" "EL", "none"},
      {"#!/bin/sh", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(bi::classifyMagic(c.head), c.format) << c.head;

  EXPECT_EQ(bi::machoCPULabel(7), "386");
  EXPECT_EQ(bi::machoCPULabel(0x01000007), "amd64");
  EXPECT_EQ(bi::machoCPULabel(0x0100000C), "arm64");
  // The 64-bit labels are the 32-bit numbers with 0x01000000 added: 7 gives 0x01000007, and 18
  // (0x12) gives 0x01000012.
  EXPECT_EQ(bi::machoCPULabel(0x01000012), "ppc64");
  EXPECT_EQ(bi::machoCPULabel(0x99), "cpu 0x99");
}

}  // namespace
}  // namespace sellbox::binaryhealth
