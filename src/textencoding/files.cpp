/*
 * Carries text between files, streams or memory and UTF-8. Each reader fetches all the bytes
 * before handing them to DecodeToUTF8, so a failed fetch is returned as it is and nothing partial
 * is decoded. The extension test picks between decoding and plain copying for callers that already
 * hold the bytes. Writing normalises the data in memory first and only then replaces the target.
 */
#include <cerrno>
#include <istream>
#include <iterator>

#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::textencoding {

std::expected<std::string, errors::Error> ReadFileUTF8(const std::string& path) {
  auto data = pathutils::ReadFile(path);
  if (!data) return data;
  return DecodeToUTF8(*data);
}

std::expected<std::string, errors::Error> ReadInputFileUTF8(const std::string& path, std::uint64_t maxBytes) {
  auto data = pathutils::ReadInputFile(path, {.bound = {maxBytes, "text input"}});
  if (!data) return data;
  return DecodeToUTF8(*data);
}

std::expected<std::string, errors::Error> ReadAllUTF8(std::istream& in) {
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The iterators stop in the same way at the end of input and on a read error, so only bad()
  // tells a complete text from a cut one.
  if (in.bad()) return std::unexpected(errors::New("read: stream failed"));
  return DecodeToUTF8(data);
}

bool IsTextPath(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  // Cutting to the last element first keeps the dot in "dir.v2/Makefile" from counting as an
  // extension.
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return true;
  const std::string ext = strutil::Lower(name.substr(dot + 1));
  // A name such as "trailing." lands here, while ".bashrc" has the extension "bashrc" and is
  // refused below.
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
  // Only a mark triggers conversion; input shorter than two bytes yields a shorter view and
  // matches neither.
  if (data.substr(0, 2) == "\xFF\xFE" || data.substr(0, 2) == "\xFE\xFF") {
    auto decoded = DecodeToUTF8(data);
    if (!decoded) return std::unexpected(decoded.error());
    converted = std::move(*decoded);
    // The view now points into `converted`, which is declared outside this block so that it lives
    // until the write.
    data = converted;
  }
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  // Whole-file replacement: an interrupted run leaves the old file, never a
  // truncated one. Mode, links and devices behave as a rewrite in place would.
  return pathutils::WriteFileAtomic(path, data,
                                    {.mode = mode, .applyUmask = true, .keepExistingMode = true, .sync = false,
                                     .followLinks = true});
}

}  // namespace sellbox::textencoding
