// The chat-analysis commands' JSON files: inputs read strictly from a file or
// standard input, and outputs written inside the workspace without following a
// link, whole or not at all (staged beside the target and renamed).
#include "app/chatanalysis/shared/json_files.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/chatanalysis/shared/reasons.hpp"
#include "cobracmd/command.hpp"
#include "pathutils/beneath.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"
#include "pathutils/input.hpp"

namespace sellbox::app::chatanalysis {

namespace {

using ChatFilesJSON = jsonstrict::Value;


// Every path in this code becomes absolute here, relative ones against the working directory,
// before it is compared with the workspace or split into parent and name.
std::expected<std::string, errors::Error> chatFilesAbsolute(const std::string& path) {
  return validate::AbsPath(path);
}

// The working directory as a root to open beneath and `path` relative to it
// ("" for the directory itself), when `path` lies beneath it.
struct ChatWorkspacePath {
  // The open root travels with the relative path, so that callers check, create and open through
  // the same root against which `rel` was computed.
  pathutils::Beneath root;
  std::string rel;
};
// Gives nullopt also when the working directory cannot be read or opened, not just when the path
// lies elsewhere. Callers treat all of these alike and take their branch for paths outside the
// workspace.
std::optional<ChatWorkspacePath> chatWorkspacePath(const std::string& path) {
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return std::nullopt;
  auto workspace = pathutils::Beneath::Open(cwd);
  if (!workspace) return std::nullopt;
  auto rel = workspace->Relative(path);
  if (!rel) return std::nullopt;
  return ChatWorkspacePath{std::move(*workspace), std::move(*rel)};
}

// Shortest round-trip decimal: plain for 1e-6 <= |x| < 1e21, otherwise
// exponent form with a signed exponent without leading zeros (1e-7, 1e+21).
std::string chatFilesFloatText(double d) {
  // Ample for the longest text asked for: the fixed form is used below 1e21 and down to 1e-6 only,
  // and the scientific form is short at any size.
  char buf[512];
  const double mag = std::fabs(d);
  // Zero is named apart because it lies below 1e-6 and would otherwise be written with an
  // exponent. 3.0 gives "3" and 1e-6 gives "0.000001", while 1e21 is just out of range and goes on
  // to the exponent form.
  if (mag == 0 || (mag >= 1e-6 && mag < 1e21)) {
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, res.ptr);
  }
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string text(buf, res.ptr);
  const std::size_t e = text.find('e');
  if (e == std::string::npos || e + 2 > text.size()) return text;
  // std::to_chars writes at least two exponent digits, so 1e-7 arrives as "1e-07": 'e' is at 1,
  // the digits start at 3, and the loop drops the '0' there to leave "1e-7". It stops at the last
  // digit, so an exponent never becomes empty.
  std::size_t digits = e + 2;  // after the sign
  while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
  return text;
}

// Doubles become number literals of their file form; the encoder writes
// literals verbatim.
ChatFilesJSON chatFilesPrepare(const ChatFilesJSON& value) {
  switch (value.type()) {
    case ChatFilesJSON::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return value;  // the encoder writes null
      return jsonstrict::MakeNumberLiteral(chatFilesFloatText(d));
    }
    case ChatFilesJSON::value_t::array: {
      ChatFilesJSON out = ChatFilesJSON::array();
      // Arrays and objects are rebuilt item by item, so a double at any depth is converted and the
      // caller's value stays as it was.
      for (const ChatFilesJSON& item : value) out.push_back(chatFilesPrepare(item));
      return out;
    }
    case ChatFilesJSON::value_t::object: {
      ChatFilesJSON out = ChatFilesJSON::object();
      for (const auto& [key, item] : value.items()) out[key] = chatFilesPrepare(item);
      return out;
    }
    default:
      return value;
  }
}

// A write made ready in memory: the absolute path and the full text of the file, both settled
// before anything on disk is touched.
struct ChatFilesTarget {
  std::string path;
  std::string data;
};

std::expected<ChatFilesTarget, errors::Error> chatFilesPrepareWrite(std::string_view rawPath,
                                                                    const ChatFilesJSON& value) {
  std::string path = std::string(strutil::TrimSpace(rawPath));
  // Tested before the path is made absolute, since a blank one could otherwise no longer be told
  // from a real path.
  if (path.empty()) return std::unexpected(errors::New("output path is empty"));
  auto absolute = chatFilesAbsolute(path);
  if (!absolute) return std::unexpected(absolute.error());
  path = *absolute;
  return ChatFilesTarget{std::move(path), encodeJSONFile(value)};
}

}  // namespace

// Returns the absolute path, so the result stays valid if the working directory changes later.
// With a blank argument in /w it gives /w/data. A directory that is already there counts as
// success; a regular file on the way is an error.
std::expected<std::string, errors::Error> ensureChatAnalysisDir(std::string_view dir) {
  std::string path = std::string(strutil::TrimSpace(dir));
  if (path.empty()) path = "data";
  auto absolute = chatFilesAbsolute(path);
  if (!absolute) return std::unexpected(absolute.error());
  if (auto made = pathutils::MkdirAll(*absolute, 0755); !made) return std::unexpected(made.error());
  return *absolute;
}

std::expected<jsonstrict::Value, errors::Error> readJSONInput(cobracmd::Command& cmd,
                                                                          std::string_view path) {
  // A non-blank path wins and standard input is then not read at all, so a command given a file
  // never waits for a pipe.
  if (!std::string(strutil::TrimSpace(path)).empty()) return readJSONFile(path);
  auto text = textencoding::ReadAllUTF8(cmd.InOrStdin());
  if (!text) return std::unexpected(text.error());
  // What standard input holds is the caller's input: nothing, or no JSON
  // object, is refused as such, never as a fault of the program.
  if (strutil::TrimSpace(*text).empty()) {
    return std::unexpected(errors::NewValidation(
        "standard input is empty",
        {errors::WithReason(reasons::kInvalidInput),
         errors::WithHint("Give the JSON file with --input-file (or the Ready dataset with --ready-manifest-file), or "
                          "pipe it on standard input.")}));
  }
  auto decoded = decodeJSONMap(*text);
  if (!decoded) {
    return std::unexpected(errors::NewValidation(
        "standard input holds no JSON object: " + decoded.error().Text(),
        {errors::WithReason(reasons::kInvalidInput),
         errors::WithHint("Pipe the JSON object the step that produces it writes, or give it with --input-file."),
         errors::WithCause(decoded.error())}));
  }
  return decoded;
}

// The path is checked first, then the bytes are read up to the kJSONInput bound, converted to
// UTF-8 and decoded. A refused path keeps the error of SafeInputPath; messages about the content
// name the path as the user gave it, trimmed, and not the resolved one.
std::expected<jsonstrict::Value, errors::Error> readJSONFile(std::string_view path) {
  const std::string given = std::string(strutil::TrimSpace(path));
  auto safe = validate::SafeInputPath(given);
  if (!safe) return std::unexpected(safe.error());
  auto text = pathutils::ReadInputFile(*safe, {.bound = pathutils::kJSONInput});
  // The conversion replaces the read result in place, so the one test below covers a file that
  // cannot be read and one whose text cannot be converted.
  if (text) text = textencoding::DecodeToUTF8(*text);
  if (!text) return std::unexpected(validate::UnreadableInputFileError(given, text.error()));
  auto decoded = decodeJSONMap(*text);
  if (!decoded) {
    // The file, not the program, is at fault: named as such, the text kept
    // for the callers that word their own refusal around it.
    return std::unexpected(errors::NewValidation(
        decoded.error().Text(),
        {errors::WithReason(reasons::kInvalidInputFile),
         errors::WithHint(fmt::format("{} must hold one JSON object, as the step that produces it writes it; "
                                      "regenerate or fix it, then retry.",
                                      given)),
         errors::WithCause(decoded.error())}));
  }
  return decoded;
}

// Stricter than decodeJSONMap: text after the value and repeated keys are refused instead of being
// ignored or merged. The value is not tested for being an object here, so a caller that needs one
// must look at its type.
std::expected<jsonstrict::Value, errors::Error> decodeRequestFileJSON(std::string_view text, std::string_view quoted,
                                                                      std::int64_t maxDepth, std::size_t maxBytes,
                                                                      std::string hint) {
  jsonstrict::DecodeOptions options;
  options.reject_duplicate_keys = true;
  options.max_depth = maxDepth;
  options.max_bytes = maxBytes;
  auto doc = jsonstrict::Decode(text, options);
  if (doc) return std::move(*doc);
  // Not retryable, because the same bytes would be refused again.
  errors::Options refusal{errors::WithReason(reasons::kInvalidData), errors::WithRetryable(false)};
  const auto kind = doc.error().kind;
  // Both kinds mean that a first value was read and more text follows, as in `{"a":1} {"b":2}`.
  // The message already says what to change, so this branch returns before the caller's hint is
  // added.
  if (kind == jsonstrict::DecodeErrorKind::MultipleValues || kind == jsonstrict::DecodeErrorKind::Trailing) {
    return std::unexpected(
        errors::NewValidation(fmt::format("--request-file {} must contain one JSON object", quoted), refusal));
  }
  if (!hint.empty()) refusal.push_back(errors::WithHint(std::move(hint)));
  return std::unexpected(
      errors::NewValidation(fmt::format("decode --request-file {}: {}", quoted, doc.error().message), refusal));
}

// Reads one value and ignores what follows it, so `{} trailing text` gives an empty object. Empty
// text is an error, and so is `[1,2]`, with "cannot decode JSON array into an object". Errors are
// plain here; readJSONInput and readJSONFile wrap them with a reason and a hint that fit the
// source.
std::expected<jsonstrict::Value, errors::Error> decodeJSONMap(std::string_view data) {
  jsonstrict::DecodeOptions options;
  // Keeps the decimal text of numbers: 1.50 stays 1.50 and a 30-digit integer loses no digits.
  // updateJobFile depends on this to write back the fields it does not change as they were.
  options.numbers = jsonstrict::NumberMode::Exact;
  auto decoded = jsonstrict::DecodeFirst(data, options);
  if (!decoded) return std::unexpected(errors::New(decoded.error().message));
  if (decoded->is_null()) return ChatFilesJSON::object();
  if (!decoded->is_object()) {
    return std::unexpected(errors::New(std::string("cannot decode JSON ") + decoded->type_name() + " into an object"));
  }
  return std::move(*decoded);
}

// Sorted keys make the bytes independent of the order in which members were added. Doubles are
// turned into literals first, since the encoder copies literals unchanged: 3.0 comes out as 3 and
// 1e21 as 1e+21.
std::string encodeJSONFile(const jsonstrict::Value& value) {
  jsonstrict::EncodeOptions options;
  options.indent = 2;
  options.sort_keys = true;
  options.escape_html = true;
  std::string out = jsonstrict::Encode(chatFilesPrepare(value), options);
  out.push_back('\n');
  return out;
}

errors::Error symlinkOutputError(const std::string& path, errors::Error cause) {
  std::vector<errors::Option> opts{errors::WithReason(reasons::kInvalidParameterValue),
                                   errors::WithSubreason("symlink_output_path"),
                                   errors::WithHint("Remove the link and write to a regular file inside the working "
                                                    "directory.")};
  // The cause is optional: the lstat test in checkOutputPath finds a link without any error to
  // pass on, and an empty cause is left out.
  if (cause) opts.push_back(errors::WithCause(std::move(cause)));
  return errors::NewValidation(
      fmt::format("output path {} must not be or pass through a symbolic link", strutil::Quote(path)), std::move(opts));
}

// An early check that reports links only. Any other trouble passes as success and is left for the
// write itself to report, and stageWorkspaceFile checks for links again when it creates the file.
std::expected<void, errors::Error> checkOutputPath(const std::string& rawPath) {
  auto absolute = chatFilesAbsolute(std::string(strutil::TrimSpace(rawPath)));
  if (!absolute) return {};
  const std::string& path = *absolute;
  if (auto workspace = chatWorkspacePath(path); workspace && !workspace->rel.empty()) {
    auto checked = workspace->root.CheckNoLinks(workspace->rel);
    // CheckNoLinks can fail for other reasons too; only an error that carries a BeneathRefusal is
    // turned into the link error.
    if (!checked && pathutils::AsBeneathRefusal(checked.error()) != nullptr) {
      return std::unexpected(symlinkOutputError(path, checked.error()));
    }
    return {};
  }
  struct stat st {};
  // lstat looks at the link itself where stat would follow it. A path that does not exist makes it
  // fail, which is fine for a file still to be created.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(symlinkOutputError(path));
  return {};
}

std::expected<pathutils::AtomicFile, errors::Error> stageWorkspaceFile(std::string_view rawPath,
                                                                                  std::string_view data, mode_t mode,
                                                                                  ChatFileFlush flush) {
  const std::string trimmed = std::string(strutil::TrimSpace(rawPath));
  if (trimmed.empty()) return std::unexpected(errors::New("output path is empty"));
  auto absolute = chatFilesAbsolute(trimmed);
  if (!absolute) return std::unexpected(absolute.error());
  const std::string& path = *absolute;
  // Durable sets all three sync fields. DirectoryLater clears syncDir, Derived clears syncData but
  // keeps syncDir, and None clears both sync and syncDir. A new ChatFileFlush value must be
  // weighed against each of the three conditions, or it silently takes what they happen to give.
  const pathutils::AtomicWriteOptions opts{.mode = mode,
                                           .applyUmask = true,
                                           .keepExistingMode = true,
                                           .sync = flush != ChatFileFlush::None,
                                           .syncDir = flush == ChatFileFlush::Durable || flush == ChatFileFlush::Derived,
                                           .syncData = flush != ChatFileFlush::Derived};
  // Rewords link refusals as symlinkOutputError and passes other failures, such as a full disk,
  // through unchanged, so that they are not blamed on a link.
  auto refused = [&](const errors::Error& cause) -> errors::Error {
    const pathutils::BeneathRefusal* why = pathutils::AsBeneathRefusal(cause);
    if (why == nullptr) return cause;
    return symlinkOutputError(path, cause);
  };
  // Shared by both branches below. When the write fails, the temporary goes out of scope
  // uncommitted and the target keeps its content.
  auto filled = [&](std::expected<pathutils::AtomicFile, errors::Error> file)
      -> std::expected<pathutils::AtomicFile, errors::Error> {
    if (!file) return std::unexpected(refused(file.error()));
    if (auto wrote = file->Write(data); !wrote) return std::unexpected(refused(wrote.error()));
    return file;
  };
  if (auto workspace = chatWorkspacePath(path); workspace && !workspace->rel.empty()) {
    return filled(workspace->root.CreateAtomic(workspace->rel, opts, true, 0755));
  }
  // Outside the working directory (an absolute path the caller chose): the
  // file itself must still not be a link.
  const std::size_t slash = path.rfind('/');
  // For "/x.json" the slash is at 0 and the plain substr would give an empty parent, so "/" is
  // named outright. "/a/b.json" gives "/a", with "b.json" as the name to create.
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  if (auto made = pathutils::MkdirAll(parent, 0755); !made) return std::unexpected(made.error());
  auto outside = pathutils::Beneath::Open(parent);
  if (!outside) return std::unexpected(outside.error());
  return filled(outside->CreateAtomic(path.substr(slash + 1), opts, false));
}

// Commit puts the staged file in the target's place. If staging or Commit fails, the temporary is
// dropped and the target is left alone.
std::expected<void, errors::Error> writeWorkspaceFile(std::string_view rawPath, std::string_view data,
                                                                  mode_t mode, ChatFileFlush flush) {
  auto file = stageWorkspaceFile(rawPath, data, mode, flush);
  if (!file) return std::unexpected(file.error());
  return file->Commit();
}

std::expected<pathutils::UniqueFd, errors::Error> openOutputDir(std::string_view rawDir, mode_t mode) {
  const std::string trimmed(strutil::TrimSpace(rawDir));
  if (trimmed.empty()) return std::unexpected(errors::New("output path is empty"));
  auto absolute = chatFilesAbsolute(trimmed);
  if (!absolute) return std::unexpected(absolute.error());
  // The split further down takes the text after the last slash as the directory's name, so the
  // path is cleaned first: "/tmp/out/" taken as it stands would leave that name empty.
  const std::string path = validate::CleanPath(*absolute);
  auto refused = [&](const errors::Error& cause) -> errors::Error {
    if (pathutils::AsBeneathRefusal(cause) == nullptr) return cause;
    return symlinkOutputError(path, cause);
  };
  // An empty `rel` is accepted here, unlike in stageWorkspaceFile: the working directory itself is
  // a valid output directory but not a valid file to replace.
  if (auto workspace = chatWorkspacePath(path)) {
    auto dir = workspace->root.OpenDir(workspace->rel, true, mode);
    if (!dir) return std::unexpected(refused(dir.error()));
    return std::move(*dir);
  }
  // Outside the working directory the path above the directory is the
  // caller's; the directory itself must not be a link.
  if (path == "/") return std::unexpected(errors::New("output directory must not be the file-system root"));
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  if (auto made = pathutils::MkdirAll(parent, mode); !made) return std::unexpected(made.error());
  auto outside = pathutils::Beneath::Open(parent);
  if (!outside) return std::unexpected(outside.error());
  auto dir = outside->OpenDir(path.substr(slash + 1), true, mode);
  if (!dir) return std::unexpected(refused(dir.error()));
  return std::move(*dir);
}

// The value is encoded in full before the target is staged. Mode 0600 applies to a new file; one
// that exists keeps its own.
std::expected<void, errors::Error> writeJSONFile(std::string_view path, const jsonstrict::Value& value,
                                                             ChatFileFlush flush) {
  auto target = chatFilesPrepareWrite(path, value);
  if (!target) return std::unexpected(target.error());
  return writeWorkspaceFile(target->path, target->data, 0600, flush);
}

// Does exactly what writeJSONFile does, which already replaces the file through a rename.
std::expected<void, errors::Error> writeJSONFileAtomic(std::string_view path,
                                                                  const jsonstrict::Value& value, ChatFileFlush flush) {
  return writeJSONFile(path, value, flush);
}

// The file must exist and hold an object: a missing one is an error and is not created. Since
// readJSONFile comes first, a path it refuses, such as one that climbs out with "..", fails here
// even though the writer takes paths outside the workspace.
std::expected<void, errors::Error> updateJobFile(std::string_view path,
                                                            const jsonstrict::Value& updates) {
  if (std::string(strutil::TrimSpace(path)).empty()) return {};
  auto current = readJSONFile(path);
  if (!current) return std::unexpected(current.error());
  // Updates that are no object change nothing, yet the file is still read and written back.
  if (updates.is_object()) {
    for (const auto& [key, value] : updates.items()) {
      if (value.is_null()) {
        current->erase(key);
      } else {
        (*current)[key] = value;
      }
    }
  }
  return writeJSONFileAtomic(path, *current);
}

}  // namespace sellbox::app::chatanalysis
