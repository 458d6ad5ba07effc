#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <iterator>

#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::textencoding {

std::expected<std::string, errors::Error> ReadFileUTF8(const std::string& path) {
  auto data = pathutils::ReadFile(path);
  if (!data) return data;
  return DecodeToUTF8(*data);
}

std::expected<std::string, errors::Error> ReadAllUTF8(std::istream& in) {
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(errors::New("read: stream failed"));
  return DecodeToUTF8(data);
}

bool IsTextPath(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return true;
  const std::string ext = strutil::Lower(name.substr(dot + 1));
  if (ext.empty()) return true;
  for (std::string_view known :
       {"md", "markdown", "txt", "text", "log", "csv", "tsv", "json", "jsonl", "yaml", "yml", "xml", "html", "htm"}) {
    if (ext == known) return true;
  }
  return false;
}

std::expected<std::string, errors::Error> DecodeIfTextPath(std::string_view path, std::string_view data) {
  if (IsTextPath(path)) return DecodeToUTF8(data);
  return std::string(data);
}

std::expected<void, errors::Error> WriteFileUTF8(const std::string& path, std::string_view data, mode_t mode) {
  std::string converted;
  if (data.substr(0, 2) == "\xFF\xFE" || data.substr(0, 2) == "\xFE\xFF") {
    auto decoded = DecodeToUTF8(data);
    if (!decoded) return std::unexpected(decoded.error());
    converted = std::move(*decoded);
    data = converted;
  }
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      close(fd);
      return std::unexpected(errors::FromErrno("write", path, e));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (close(fd) != 0) return std::unexpected(errors::FromErrno("close", path, errno));
  return {};
}

}  // namespace sellbox::textencoding
