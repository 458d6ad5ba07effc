#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cache/internal/files.hpp"
#include "pathutils/pathutils.hpp"

namespace sellbox::cache_internal {
namespace {

errors::Error fromErrorCode(std::string_view op, std::string_view path, const std::error_code& ec) {
  return errors::FromErrno(op, path, ec.value());
}

}  // namespace

std::expected<std::string, errors::Error> ReadFile(const std::string& path) { return pathutils::ReadFile(path); }

std::expected<void, errors::Error> RemoveFile(const std::string& path, bool missing_ok) {
  if (::unlink(path.c_str()) != 0) {
    if (missing_ok && errno == ENOENT) return {};
    return std::unexpected(errors::FromErrno("remove", path, errno));
  }
  return {};
}

std::expected<void, errors::Error> RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(fromErrorCode("remove", path, ec));
  return {};
}

}  // namespace sellbox::cache_internal
