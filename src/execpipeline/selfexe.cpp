#include "execpipeline/selfexe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "binaryhealth/binaryhealth.hpp"
#include "execpipeline/shared/reasons.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::execpipeline {
namespace {

errors::Error bad(std::string reason) { return errors::New(std::move(reason)); }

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
  errors::Options options{errors::WithReason(reasons::kProviderBinaryMissing),
                          errors::WithHint("Set SELLBOX_BIN to the current native sellbox executable and retry.")};
  if (cause) options.push_back(errors::WithCause(std::move(cause)));
  return errors::NewDiscovery(std::move(message), options);
}

std::expected<void, errors::Error> validateSellboxBinary(const std::string& path) {
  // Links are followed: an installed command is often a link to the binary.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errors::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(bad("not a regular file"));
  // Executables carry no extension here: the execute permission and the
  // integrity inspection take the place of the ".exe" rule.
  if (::access(path.c_str(), X_OK) != 0) return std::unexpected(bad("not executable"));
  if (auto valid = binaryhealth::Validate(path); !valid) return std::unexpected(valid.error());
  return {};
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
