// Text of files, standard input and protocol frames as UTF-8.
//
// Two families: the lenient decoders (DecodeToUTF8 and the readers built on
// it) remove a UTF-8 byte-order mark, convert UTF-16 that a mark or the byte
// pattern shows, and pass everything else through; the strict JSON decoder
// accepts only valid UTF-8, well-formed UTF-16 and, when the caller allows
// it, strict GB18030 (the WHATWG mapping). All functions are pure apart from
// the file system and the environment, and safe from any number of threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::textencoding {

struct JSONDecodeOptions {
  // Bytes that are neither UTF-8 nor UTF-16 may be decoded as GB18030.
  bool AllowGB18030Fallback = false;
};

// The sentinel "invalid JSON text encoding". Every strict failure is this
// error or wraps it as "invalid JSON text encoding: <detail>".
[[nodiscard]] errors::Error ErrInvalidJSONTextEncoding();
// Whether the chain holds the sentinel.
[[nodiscard]] bool IsInvalidJSONTextEncoding(const errors::Error& err);

// Lenient: UTF-8 mark removed (the rest not validated); UTF-16 after a mark,
// or recognised without one, converted (a lone surrogate becomes U+FFFD);
// anything else copied. Fails only on UTF-16 of odd length ("UTF-16 text has
// odd byte length").
[[nodiscard]] std::expected<std::string, errors::Error> DecodeToUTF8(std::string_view data);
[[nodiscard]] std::expected<std::string, errors::Error> DecodeStringToUTF8(std::string_view text);

// How a text file carries its text, as DecodeToUTF8 reads it: as is, after a
// UTF-8 mark, or as UTF-16 of one byte order with or without its mark.
enum class TextForm { AsIs, UTF8Mark, UTF16LE, UTF16LEMark, UTF16BE, UTF16BEMark };
[[nodiscard]] TextForm TextFormOf(std::string_view data);
// DecodeToUTF8 of `data` whose form TextFormOf has already told.
[[nodiscard]] std::expected<std::string, errors::Error> DecodeInForm(std::string_view data, TextForm form);
// UTF-8 text written in `form`, so that DecodeToUTF8 gives it back (a byte
// that is not UTF-8 becomes U+FFFD in UTF-16).
[[nodiscard]] std::string EncodeInForm(std::string_view utf8, TextForm form);
// The whole file through DecodeToUTF8; a read failure is the system's error
// ("open <path>: ...", not-exist condition for a missing file).
[[nodiscard]] std::expected<std::string, errors::Error> ReadFileUTF8(const std::string& path);
// The same for a file a caller named: read through the bounded input reader
// (regular files only, at most `maxBytes`, refusals named with reason
// `invalid_parameter_value`).
[[nodiscard]] std::expected<std::string, errors::Error> ReadInputFileUTF8(const std::string& path,
                                                                          std::uint64_t maxBytes = 64ull << 20);
// Everything the stream yields through DecodeToUTF8.
[[nodiscard]] std::expected<std::string, errors::Error> ReadAllUTF8(std::istream& in);
// DecodeToUTF8 when IsTextPath(path), else an unchanged copy.
[[nodiscard]] std::expected<std::string, errors::Error> DecodeIfTextPath(std::string_view path, std::string_view data);
// The last path element has no extension, or one of md, markdown, txt, text,
// log, csv, tsv, json, jsonl, yaml, yml, xml, html, htm (case ignored).
[[nodiscard]] bool IsTextPath(std::string_view path);
// Writes UTF-8 without a byte-order mark: bytes that start with a UTF-16
// mark are converted first (nothing is written when that fails), one UTF-8
// mark is removed. The file is replaced whole through a temporary beside it:
// a new file gets `mode` (narrowed by the umask), an existing one keeps its
// mode, a link is written through, a device is written directly.
[[nodiscard]] std::expected<void, errors::Error> WriteFileUTF8(const std::string& path, std::string_view data,
                                                               mode_t mode);

// Strict: UTF-8 mark then valid UTF-8; UTF-16 by mark or detection, with
// length and surrogate pairing checked; valid UTF-8 unchanged; GB18030 when
// allowed; otherwise the sentinel.
[[nodiscard]] std::expected<std::string, errors::Error> DecodeJSONToUTF8(std::string_view data,
                                                                         const JSONDecodeOptions& options);
// The whole input as strict GB18030 (for a peer that negotiated it).
[[nodiscard]] std::expected<std::string, errors::Error> DecodeNegotiatedGB18030ToUTF8(std::string_view data);
// A UTF-16 mark followed by an odd number of bytes: DecodeToUTF8 would fail.
[[nodiscard]] bool LegacyDecodeToUTF8WouldFail(std::string_view data);

// The fallback is allowed for the Chinese ANSI code pages 936 and 54936.
[[nodiscard]] JSONDecodeOptions JSONDecodeOptionsForWindowsCodePage(unsigned codePage);
// The same test for a POSIX locale name ("zh_CN.GB18030", "zh_CN.gbk@x"):
// a GB18030, GBK or GB2312 code set allows the fallback.
[[nodiscard]] JSONDecodeOptions JSONDecodeOptionsForLocale(std::string_view locale);
// The process's own setting: the locale named by LC_ALL, else LC_CTYPE,
// else LANG (the first that is set and not empty). Read from the
// environment so that library code never changes the global locale.
[[nodiscard]] JSONDecodeOptions PlatformJSONDecodeOptions();

}  // namespace sellbox::textencoding
