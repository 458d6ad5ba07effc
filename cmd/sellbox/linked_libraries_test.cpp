// The program's own dynamic dependencies: only what every command needs.
// A library that only some commands use is loaded on first use or linked
// from its static archive, so that the loader binds nothing else when the
// program starts (agents start it thousands of times).
#include <elf.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The DT_NEEDED names of a 64-bit ELF file, from its dynamic section and the
// string table that section links to; empty when there is none.
std::vector<std::string> neededLibraries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  auto read = [&](std::uint64_t offset, void* out, std::size_t size) {
    in.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(in.read(static_cast<char*>(out), static_cast<std::streamsize>(size)));
  };
  std::vector<std::string> out;
  Elf64_Ehdr header;
  if (!read(0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    ADD_FAILURE() << path << " is no 64-bit ELF file";
    return out;
  }
  auto section = [&](std::size_t index, Elf64_Shdr& s) {
    return index < header.e_shnum && read(header.e_shoff + index * header.e_shentsize, &s, sizeof s);
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr dynamic;
    Elf64_Shdr strings;
    if (!section(i, dynamic) || dynamic.sh_type != SHT_DYNAMIC || !section(dynamic.sh_link, strings)) continue;
    std::vector<Elf64_Dyn> entries(dynamic.sh_size / sizeof(Elf64_Dyn));
    std::string text(strings.sh_size, '\0');
    if (!read(dynamic.sh_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn)) ||
        !read(strings.sh_offset, text.data(), text.size())) {
      continue;
    }
    for (const Elf64_Dyn& entry : entries) {
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_NEEDED && entry.d_un.d_val < text.size()) out.emplace_back(text.c_str() + entry.d_un.d_val);
    }
  }
  return out;
}

TEST(LinkedLibrariesTest, ProgramNeedsOnlyTheCLibraryItsMathsAndTheLoader) {
#ifdef SELLBOX_SANITIZED
  GTEST_SKIP() << "the sanitizer runtimes need the shared C++ runtime";
#endif
  const std::vector<std::string> needed = neededLibraries(SELLBOX_PROGRAM);
  EXPECT_THAT(needed, ::testing::Contains("libc.so.6"));
  for (const std::string& name : needed) {
    EXPECT_TRUE(name == "libc.so.6" || name == "libm.so.6" || name.starts_with("ld-linux"))
        << SELLBOX_PROGRAM << " needs " << name;
  }
}

}  // namespace
