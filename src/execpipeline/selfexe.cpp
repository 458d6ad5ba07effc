#include "execpipeline/selfexe.hpp"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <vector>

#include "strutil/strutil.hpp"

namespace sellbox::execpipeline {
namespace {

constexpr std::uint64_t kMinImageBytes = 65536;

// The ELF machine of the code this build produces; 0 skips the check on
// hosts not listed.
constexpr std::uint16_t buildMachine() {
#if defined(__x86_64__)
  return EM_X86_64;
#elif defined(__aarch64__)
  return EM_AARCH64;
#elif defined(__i386__)
  return EM_386;
#elif defined(__arm__)
  return EM_ARM;
#elif defined(__riscv)
  return EM_RISCV;
#elif defined(__powerpc64__)
  return EM_PPC64;
#elif defined(__s390x__)
  return EM_S390;
#else
  return 0;
#endif
}

errors::Error bad(std::string reason) { return errors::New(std::move(reason)); }

// True when [offset, offset + length) lies inside a file of `size` bytes.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

template <class Ehdr, class Phdr, class Shdr>
std::expected<void, errors::Error> checkTables(std::ifstream& in, const Ehdr& eh, std::uint64_t size) {
  if (eh.e_phnum > 0) {
    if (eh.e_phentsize != sizeof(Phdr)) return std::unexpected(bad("unexpected ELF program header size"));
    if (!inside(eh.e_phoff, std::uint64_t{eh.e_phnum} * sizeof(Phdr), size)) {
      return std::unexpected(bad("ELF program headers extend beyond the end of the file"));
    }
    std::vector<Phdr> ph(eh.e_phnum);
    in.seekg(static_cast<std::streamoff>(eh.e_phoff));
    if (!in.read(reinterpret_cast<char*>(ph.data()), static_cast<std::streamsize>(ph.size() * sizeof(Phdr)))) {
      return std::unexpected(bad("cannot read the ELF program headers"));
    }
    for (const Phdr& p : ph) {
      if (!inside(p.p_offset, p.p_filesz, size)) return std::unexpected(bad("an ELF segment extends beyond the end of the file"));
    }
  }
  if (eh.e_shoff != 0 && eh.e_shnum > 0) {
    if (eh.e_shentsize != sizeof(Shdr)) return std::unexpected(bad("unexpected ELF section header size"));
    if (!inside(eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Shdr), size)) {
      return std::unexpected(bad("ELF section headers extend beyond the end of the file"));
    }
    std::vector<Shdr> sh(eh.e_shnum);
    in.seekg(static_cast<std::streamoff>(eh.e_shoff));
    if (!in.read(reinterpret_cast<char*>(sh.data()), static_cast<std::streamsize>(sh.size() * sizeof(Shdr)))) {
      return std::unexpected(bad("cannot read the ELF section headers"));
    }
    for (const Shdr& s : sh) {
      if (s.sh_type != SHT_NOBITS && !inside(s.sh_offset, s.sh_size, size)) {
        return std::unexpected(bad("an ELF section extends beyond the end of the file"));
      }
    }
  }
  return {};
}

template <class Ehdr, class Phdr, class Shdr>
std::expected<void, errors::Error> checkImage(std::ifstream& in, std::uint64_t size) {
  Ehdr eh{};
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return std::unexpected(bad("not an ELF executable"));
  if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) return std::unexpected(bad("ELF file is not an executable"));
  if (constexpr auto machine = buildMachine(); machine != 0 && eh.e_machine != machine) {
    return std::unexpected(bad("ELF machine type does not match this build"));
  }
  return checkTables<Ehdr, Phdr, Shdr>(in, eh, size);
}

bool hasExtension(std::string_view path, std::initializer_list<std::string_view> extensions) {
  auto sep = path.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = strutil::Lower(base.substr(dot));
  for (auto e : extensions) {
    if (ext == e) return true;
  }
  return false;
}

std::expected<std::string, errors::Error> absolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(errors::New(fmt::format("abs {}: {}", path, ec.message())));
  return abs.lexically_normal().string();
}

}  // namespace

errors::Error sellboxBinaryMissingError(std::string message, errors::Error cause) {
  errors::Options options{errors::WithReason("provider_binary_missing"),
                          errors::WithHint("Set SELLBOX_BIN to the current native sellbox executable and retry.")};
  if (cause) options.push_back(errors::WithCause(std::move(cause)));
  return errors::NewDiscovery(std::move(message), options);
}

std::expected<void, errors::Error> ValidateExecutableImage(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errors::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(bad("not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kMinImageBytes) {
    return std::unexpected(bad(fmt::format("file is too small to be an executable ({} bytes)", size)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errors::FromErrno("open", path, errno));
  unsigned char ident[EI_NIDENT] = {};
  if (!in.read(reinterpret_cast<char*>(ident), sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return std::unexpected(bad("not an ELF executable"));
  }
  const unsigned char own_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (ident[EI_CLASS] != own_class) return std::unexpected(bad("ELF class does not match this build"));
  const unsigned char own_data = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (ident[EI_DATA] != own_data) return std::unexpected(bad("ELF byte order does not match this build"));
  if (own_class == ELFCLASS64) return checkImage<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(in, size);
  return checkImage<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(in, size);
}

std::expected<void, errors::Error> validateSellboxBinary(const std::string& path) {
  // Links are followed: an installed command is often a link to the binary.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errors::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(bad("not a regular file"));
  // Executables carry no extension here: the execute permission and the
  // image check take the place of the ".exe" rule.
  if (::access(path.c_str(), X_OK) != 0) return std::unexpected(bad("not executable"));
  return ValidateExecutableImage(path);
}

std::expected<std::string, errors::Error> resolveSellboxBinary() {
  const char* raw = std::getenv("SELLBOX_BIN");
  if (std::string env = strutil::Trim(raw != nullptr ? raw : ""); !env.empty()) {
    if (hasExtension(env, {".cmd", ".bat"})) {
      return std::unexpected(sellboxBinaryMissingError("SELLBOX_BIN must point to a native sellbox executable"));
    }
    if (auto valid = validateSellboxBinary(env); !valid) {
      return std::unexpected(
          sellboxBinaryMissingError("SELLBOX_BIN does not point to an executable regular file", valid.error()));
    }
    auto abs = absolutePath(env);
    if (!abs) {
      return std::unexpected(
          sellboxBinaryMissingError("SELLBOX_BIN cannot be resolved to an absolute executable path", abs.error()));
    }
    return abs;
  }

  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) {
    return std::unexpected(sellboxBinaryMissingError("unable to locate the current sellbox executable",
                                                     errors::FromErrno("readlink", "/proc/self/exe", errno)));
  }
  std::string self(buf, static_cast<std::size_t>(n));
  if (strutil::TrimView(self).empty()) {
    return std::unexpected(sellboxBinaryMissingError("unable to locate the current sellbox executable"));
  }
  if (auto valid = validateSellboxBinary(self); !valid) {
    return std::unexpected(sellboxBinaryMissingError("the current sellbox executable is not usable", valid.error()));
  }
  auto abs = absolutePath(self);
  if (!abs) {
    return std::unexpected(
        sellboxBinaryMissingError("the current sellbox executable path cannot be made absolute", abs.error()));
  }
  return abs;
}

}  // namespace sellbox::execpipeline
