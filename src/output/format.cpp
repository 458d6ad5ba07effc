#include "output/format.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ostream>
#include <streambuf>

#include "errors/display.hpp"

namespace sellbox::output {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// A stream buffer over a file descriptor that remembers the first write error.
class FdBuf final : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}
  ~FdBuf() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int error() const { return error_; }
  std::expected<void, errors::Error> close(const std::string& path) {
    sync();
    int fd = fd_;
    fd_ = -1;
    if (error_ != 0) return std::unexpected(errors::FromErrno("write", path, error_));
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(errors::FromErrno("close", path, errno));
    return {};
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_, s + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return done;
      }
      done += w;
    }
    return done;
  }
  int_type overflow(int_type ch) override {
    if (ch == traits_type::eof()) return traits_type::not_eof(ch);
    char c = static_cast<char>(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

 private:
  int fd_;
  int error_ = 0;
};

class FdStream final : public std::ostream {
 public:
  explicit FdStream(int fd) : std::ostream(nullptr), buf_(fd) { rdbuf(&buf_); }
  FdBuf& buf() { return buf_; }

 private:
  FdBuf buf_;
};

}  // namespace

Format ResolveFormat(std::string_view value) {
  std::string v = lower(value);
  if (v == "json") return Format::JSON;
  if (v == "raw") return Format::Raw;
  if (v == "auto") return Format::Auto;
  if (v == "md" || v == "markdown") return Format::Markdown;
  return Format::Table;
}

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

Format ResolveFormatForWriter(std::string_view value, int fd) {
  Format f = ResolveFormat(value);
  if (f != Format::Auto) return f;
  return IsTerminal(fd) ? Format::Table : Format::JSON;
}

std::vector<std::string> ParseFields(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string part = trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!part.empty()) out.push_back(std::move(part));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool AgentModeFromEnv() { return errors::agentModeFromEnv(); }

std::expected<FileWriter, errors::Error> OutputWriter(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    errors::Error cause = errors::FromErrno("open", path, errno);
    return std::unexpected(errors::NewInternal(
        "create output file \"" + path + "\"",
        {errors::WithReason("write_output_failed"), errors::WithSubreason("create_output_file_failed"),
         errors::WithHint("Check the output path, parent directory permissions, and whether the destination file is locked."),
         errors::WithCause(cause)}));
  }
  auto stream = std::make_shared<FdStream>(fd);
  FileWriter w;
  w.os = stream;
  w.finish = [stream, path]() { return stream->buf().close(path); };
  return w;
}

}  // namespace sellbox::output
