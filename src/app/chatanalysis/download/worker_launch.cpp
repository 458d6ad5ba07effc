#include "app/chatanalysis/download/worker_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>

#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "jsonstrict/json.hpp"
#include "logging/logging.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace fs = std::filesystem;
using wlJSON = nlohmann::ordered_json;

std::string wlClean(std::string_view p) { return fs::path(std::string(p)).lexically_normal().string(); }
bool wlAbsolute(std::string_view p) { return !p.empty() && fs::path(wlClean(p)).is_absolute(); }

std::string wlQuote(std::string_view s) { return jsonstrict::Encode(wlJSON(std::string(s))); }

// The run time limit rule of the download run: kept here as a pure check so
// that a spec validates the same way in every process.
std::expected<void, errors::Error> wlCheckRunLimit(double seconds) {
  constexpr double kMax = 9223372036.854776;
  if (!std::isfinite(seconds) || seconds < 0 || seconds > kMax) {
    return std::unexpected(errors::NewValidation("--max-run-seconds must be finite, non-negative, and fit a runtime duration",
                                                 {errors::WithReason("invalid_parameter_value")}));
  }
  if (seconds > 0 && seconds * 1e9 < 1) {
    return std::unexpected(errors::NewValidation("--max-run-seconds must resolve to a positive runtime duration",
                                                 {errors::WithReason("invalid_parameter_value")}));
  }
  return {};
}

// --- strict decoding ----------------------------------------------------

struct wlDecodeFailure {
  std::string text;
};

using wlFieldFn = std::function<std::expected<void, wlDecodeFailure>(const wlJSON&)>;

std::expected<void, wlDecodeFailure> wlDecodeObject(const wlJSON& v, std::string_view what,
                                                    const std::map<std::string, wlFieldFn, std::less<>>& fields) {
  if (!v.is_object()) return std::unexpected(wlDecodeFailure{fmt::format("{} must be a JSON object", what)});
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto f = fields.find(it.key());
    if (f == fields.end()) return std::unexpected(wlDecodeFailure{fmt::format("unknown field {}", wlQuote(it.key()))});
    if (it.value().is_null()) continue;  // null leaves the zero value, as an absent key
    if (auto ok = f->second(it.value()); !ok) return ok;
  }
  return {};
}

wlFieldFn wlString(std::string_view key, std::string* out) {
  return [key = std::string(key), out](const wlJSON& v) -> std::expected<void, wlDecodeFailure> {
    if (!v.is_string()) return std::unexpected(wlDecodeFailure{fmt::format("field {} must be a string", key)});
    *out = v.get<std::string>();
    return {};
  };
}
wlFieldFn wlBool(std::string_view key, bool* out) {
  return [key = std::string(key), out](const wlJSON& v) -> std::expected<void, wlDecodeFailure> {
    if (!v.is_boolean()) return std::unexpected(wlDecodeFailure{fmt::format("field {} must be a boolean", key)});
    *out = v.get<bool>();
    return {};
  };
}
wlFieldFn wlInt(std::string_view key, std::int64_t* out) {
  return [key = std::string(key), out](const wlJSON& v) -> std::expected<void, wlDecodeFailure> {
    if (v.is_number_integer()) {
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::unexpected(wlDecodeFailure{fmt::format("field {} overflows a 64-bit integer", key)});
      }
      *out = v.get<std::int64_t>();
      return {};
    }
    return std::unexpected(wlDecodeFailure{fmt::format("field {} must be an integer", key)});
  };
}
wlFieldFn wlNumber(std::string_view key, double* out) {
  return [key = std::string(key), out](const wlJSON& v) -> std::expected<void, wlDecodeFailure> {
    if (!v.is_number()) return std::unexpected(wlDecodeFailure{fmt::format("field {} must be a number", key)});
    *out = v.get<double>();
    return {};
  };
}

std::expected<chatAnalysisWorkerSpecV1, wlDecodeFailure> wlDecodeSpec(const wlJSON& doc) {
  chatAnalysisWorkerSpecV1 s;
  chatAnalysisWorkerRuntimeV1& rt = s.Runtime;
  std::map<std::string, wlFieldFn, std::less<>> top{
      {"schema", wlString("schema", &s.Schema)},
      {"kind", wlString("kind", &s.Kind)},
      {"jobFile", wlString("jobFile", &s.JobFile)},
      {"resultFile", wlString("resultFile", &s.ResultFile)},
      {"runtime",
       [&rt](const wlJSON& v) {
         return wlDecodeObject(v, "runtime", {{"backend", wlString("backend", &rt.Backend)},
                                              {"timeoutSeconds", wlInt("timeoutSeconds", &rt.TimeoutSeconds)},
                                              {"debug", wlBool("debug", &rt.Debug)}});
       }},
      {"download",
       [&s](const wlJSON& v) {
         auto& d = s.Download.emplace();
         return wlDecodeObject(v, "download",
                               {{"analysisRequestId", wlString("analysisRequestId", &d.AnalysisRequestID)},
                                {"launchId", wlString("launchId", &d.LaunchID)},
                                {"runtimeRequestRef", wlString("runtimeRequestRef", &d.RuntimeRequestRef)},
                                {"storeRoot", wlString("storeRoot", &d.StoreRoot)},
                                {"storageScope", wlString("storageScope", &d.StorageScope)},
                                {"maxRunSeconds", wlNumber("maxRunSeconds", &d.MaxRunSeconds)}});
       }},
      {"fetchMessages",
       [&s](const wlJSON& v) {
         auto& m = s.FetchMessages.emplace();
         return wlDecodeObject(v, "fetchMessages",
                               {{"inputFile", wlString("inputFile", &m.InputFile)},
                                {"outputDir", wlString("outputDir", &m.OutputDir)},
                                {"outputDirChanged", wlBool("outputDirChanged", &m.OutputDirChanged)},
                                {"maxParallel", wlInt("maxParallel", &m.MaxParallel)},
                                {"maxRunSeconds", wlNumber("maxRunSeconds", &m.MaxRunSeconds)},
                                {"resumeManifest", wlString("resumeManifest", &m.ResumeManifest)},
                                {"chunkSize", wlInt("chunkSize", &m.ChunkSize)},
                                {"renderCompact", wlBool("renderCompact", &m.RenderCompact)},
                                {"conversationOut", wlString("conversationOut", &m.ConversationOut)},
                                {"buyerFilterId", wlString("buyerFilterId", &m.BuyerFilterID)},
                                {"generateSidecars", wlBool("generateSidecars", &m.GenerateSidecars)},
                                {"allPending", wlBool("allPending", &m.AllPending)}});
       }},
  };
  if (auto ok = wlDecodeObject(doc, "worker spec", top); !ok) return std::unexpected(ok.error());
  return s;
}

// --- encoding -----------------------------------------------------------

wlJSON wlEncodeSpec(const chatAnalysisWorkerSpecV1& s) {
  wlJSON doc = wlJSON::object();
  doc["schema"] = s.Schema;
  doc["kind"] = s.Kind;
  wlJSON rt = wlJSON::object();
  if (!s.Runtime.Backend.empty()) rt["backend"] = s.Runtime.Backend;
  if (s.Runtime.TimeoutSeconds != 0) rt["timeoutSeconds"] = s.Runtime.TimeoutSeconds;
  if (s.Runtime.Debug) rt["debug"] = true;
  doc["runtime"] = rt;
  if (s.Download) {
    const auto& d = *s.Download;
    wlJSON o = wlJSON::object();
    if (!d.AnalysisRequestID.empty()) o["analysisRequestId"] = d.AnalysisRequestID;
    if (!d.LaunchID.empty()) o["launchId"] = d.LaunchID;
    o["runtimeRequestRef"] = d.RuntimeRequestRef;
    o["storeRoot"] = d.StoreRoot;
    if (!d.StorageScope.empty()) o["storageScope"] = d.StorageScope;
    if (d.MaxRunSeconds != 0) o["maxRunSeconds"] = d.MaxRunSeconds;
    doc["download"] = o;
  }
  if (s.FetchMessages) {
    const auto& m = *s.FetchMessages;
    wlJSON o = wlJSON::object();
    if (!m.InputFile.empty()) o["inputFile"] = m.InputFile;
    if (!m.OutputDir.empty()) o["outputDir"] = m.OutputDir;
    if (m.OutputDirChanged) o["outputDirChanged"] = true;
    o["maxParallel"] = m.MaxParallel;
    if (m.MaxRunSeconds != 0) o["maxRunSeconds"] = m.MaxRunSeconds;
    if (!m.ResumeManifest.empty()) o["resumeManifest"] = m.ResumeManifest;
    o["chunkSize"] = m.ChunkSize;
    o["renderCompact"] = m.RenderCompact;
    if (!m.ConversationOut.empty()) o["conversationOut"] = m.ConversationOut;
    if (!m.BuyerFilterID.empty()) o["buyerFilterId"] = m.BuyerFilterID;
    o["generateSidecars"] = m.GenerateSidecars;
    o["allPending"] = m.AllPending;
    doc["fetchMessages"] = o;
  }
  if (!s.JobFile.empty()) doc["jobFile"] = s.JobFile;
  if (!s.ResultFile.empty()) doc["resultFile"] = s.ResultFile;
  return doc;
}

errors::Error wlSizeError() {
  return errors::New(fmt::format("chat-analysis worker spec exceeds {} bytes", kChatAnalysisWorkerSpecMaxBytes));
}

bool wlWriteAll(int fd, std::string_view bytes, int* err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// --- validation -----------------------------------------------------------

std::expected<void, errors::Error> validateChatAnalysisWorkerAbsolutePath(std::string_view key, std::string_view value,
                                                                        bool required) {
  if (strutil::Blank(value)) {
    if (!required) return {};
    return std::unexpected(errors::New(fmt::format("chat-analysis worker {} is required", key)));
  }
  if (!wlAbsolute(value)) return std::unexpected(errors::New(fmt::format("chat-analysis worker {} must be absolute", key)));
  return {};
}

std::expected<void, errors::Error> validateChatAnalysisWorkerSpecV1(const chatAnalysisWorkerSpecV1& s) {
  if (s.Schema != kChatAnalysisWorkerSpecSchema) {
    return std::unexpected(errors::New("unsupported chat-analysis worker schema " + wlQuote(s.Schema)));
  }
  if (std::string b = strutil::Trim(s.Runtime.Backend); !b.empty() && b != "kestrel-gateway" && b != "remote-registry") {
    return std::unexpected(errors::New("invalid chat-analysis worker backend " + wlQuote(s.Runtime.Backend)));
  }
  if (s.Runtime.TimeoutSeconds > kChatAnalysisWorkerMaxTimeoutSeconds) {
    return std::unexpected(errors::New("chat-analysis worker timeoutSeconds exceeds the runtime duration limit"));
  }
  if (s.Kind == kChatAnalysisWorkerKindDownload) {
    if (!s.Download || s.FetchMessages) return std::unexpected(errors::New("download worker requires only the download request"));
    if (!strutil::Blank(s.JobFile) || !strutil::Blank(s.ResultFile)) {
      return std::unexpected(errors::New("download worker must not set fetch job files"));
    }
    const auto& d = *s.Download;
    if (strutil::Blank(d.RuntimeRequestRef)) return std::unexpected(errors::New("download worker runtimeRequestRef is required"));
    const bool noID = strutil::Blank(d.AnalysisRequestID);
    const bool noLaunch = strutil::Blank(d.LaunchID);
    if (noID != noLaunch) {
      return std::unexpected(errors::New("download worker lifecycle requires both analysisRequestId and launchId"));
    }
    if (!noID) {
      const std::string want =
          fs::path("runs/.async/" + d.AnalysisRequestID + "/" + d.LaunchID + "/request.json").lexically_normal().generic_string();
      if (d.RuntimeRequestRef != want) {
        return std::unexpected(errors::New("download worker lifecycle does not match runtimeRequestRef"));
      }
    }
    if (!wlAbsolute(d.StoreRoot)) return std::unexpected(errors::New("download worker storeRoot must be absolute"));
    if (std::string scope = strutil::Trim(d.StorageScope); !scope.empty() && scope != "tarvo-session") {
      return std::unexpected(errors::New("download worker storageScope is invalid"));
    }
    return wlCheckRunLimit(d.MaxRunSeconds);
  }
  if (s.Kind == kChatAnalysisWorkerKindFetchMessages) {
    if (!s.FetchMessages || s.Download) {
      return std::unexpected(errors::New("fetch-messages worker requires only the fetchMessages request"));
    }
    const auto& m = *s.FetchMessages;
    if (!m.AllPending) return std::unexpected(errors::New("fetch-messages worker requires allPending=true"));
    if (!m.RenderCompact) return std::unexpected(errors::New("fetch-messages worker requires renderCompact=true"));
    if (m.MaxParallel < 1 || m.ChunkSize < 1) {
      return std::unexpected(errors::New("fetch-messages worker parallelism and chunk size must be positive"));
    }
    if (auto ok = wlCheckRunLimit(m.MaxRunSeconds); !ok) return ok;
    if (auto ok = validateChatAnalysisWorkerAbsolutePath("jobFile", s.JobFile, true); !ok) return ok;
    if (auto ok = validateChatAnalysisWorkerAbsolutePath("resultFile", s.ResultFile, true); !ok) return ok;
    if (auto ok = validateChatAnalysisWorkerAbsolutePath("inputFile", m.InputFile, false); !ok) return ok;
    if (auto ok = validateChatAnalysisWorkerAbsolutePath("resumeManifest", m.ResumeManifest, false); !ok) return ok;
    if (strutil::Blank(m.InputFile) == strutil::Blank(m.ResumeManifest)) {
      return std::unexpected(errors::New("fetch-messages worker requires exactly one inputFile or resumeManifest"));
    }
    if (auto ok = validateChatAnalysisWorkerAbsolutePath("outputDir", m.OutputDir, false); !ok) return ok;
    return validateChatAnalysisWorkerAbsolutePath("conversationOut", m.ConversationOut, false);
  }
  return std::unexpected(errors::New("unsupported chat-analysis worker kind " + wlQuote(s.Kind)));
}

// --- writer and reader ----------------------------------------------------

std::expected<void, errors::Error> chatAnalysisWriteWorkerSpecV1(
    std::string_view path, std::string_view schema, std::string_view kind, std::string_view backend,
    std::int64_t timeoutSeconds, bool debug, const chatAnalysisDownloadWorkerRequestV1* download,
    const chatAnalysisMessageWorkerRequestV1* fetchMessages, std::string_view jobFile, std::string_view resultFile) {
  const std::string target = wlClean(strutil::Trim(path));
  if (target == "." || !fs::path(target).is_absolute()) {
    return std::unexpected(errors::New("chat-analysis worker spec path must be absolute"));
  }
  chatAnalysisWorkerSpecV1 s;
  s.Schema = std::string(schema);
  s.Kind = std::string(kind);
  s.Runtime = {std::string(backend), timeoutSeconds, debug};
  if (download) s.Download = *download;
  if (fetchMessages) s.FetchMessages = *fetchMessages;
  s.JobFile = std::string(jobFile);
  s.ResultFile = std::string(resultFile);
  if (auto ok = validateChatAnalysisWorkerSpecV1(s); !ok) return ok;

  std::string bytes;
  try {
    bytes = wlEncodeSpec(s).dump(2) + "\n";
  } catch (const std::exception& e) {
    errors::Error cause = errors::New(e.what());
    return std::unexpected(errors::Wrap("encode chat-analysis worker spec: " + cause.Text(), cause));
  }
  if (bytes.size() > kChatAnalysisWorkerSpecMaxBytes) return std::unexpected(wlSizeError());

  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    errors::Error cause = errors::FromErrno("open", target, errno);
    return std::unexpected(errors::Wrap("create chat-analysis worker spec: " + cause.Text(), cause));
  }
  int werr = 0;
  bool wrote = wlWriteAll(fd, bytes, &werr);
  if (::close(fd) != 0 && wrote) {
    wrote = false;
    werr = errno;
  }
  if (!wrote) {
    ::unlink(target.c_str());
    errors::Error cause = errors::FromErrno("write", target, werr);
    return std::unexpected(errors::Wrap("write chat-analysis worker spec: " + cause.Text(), cause));
  }
  return {};
}

std::expected<chatAnalysisWorkerSpecV1, errors::Error> readChatAnalysisWorkerSpecV1(std::string_view path) {
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    errors::Error cause = errors::FromErrno("open", p, errno);
    return std::unexpected(errors::Wrap("open chat-analysis worker spec: " + cause.Text(), cause));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    errors::Error cause = errors::FromErrno("stat", p, errno);
    return std::unexpected(errors::Wrap("stat chat-analysis worker spec: " + cause.Text(), cause));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(errors::New("chat-analysis worker spec must be a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kChatAnalysisWorkerSpecMaxBytes) return std::unexpected(wlSizeError());

  std::string bytes;
  char buf[65536];
  while (bytes.size() <= kChatAnalysisWorkerSpecMaxBytes) {
    const std::size_t want = std::min(sizeof buf, kChatAnalysisWorkerSpecMaxBytes + 1 - bytes.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      errors::Error cause = errors::FromErrno("read", p, errno);
      return std::unexpected(errors::Wrap("read chat-analysis worker spec: " + cause.Text(), cause));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kChatAnalysisWorkerSpecMaxBytes) return std::unexpected(wlSizeError());

  auto decodeError = [](std::string text) {
    errors::Error cause = errors::New(std::move(text));
    return errors::Wrap("decode chat-analysis worker spec: " + cause.Text(), cause);
  };
  jsonstrict::DecodeOptions opts;
  opts.numbers = jsonstrict::NumberMode::Native;
  auto doc = jsonstrict::Decode(bytes, opts);
  if (!doc) return std::unexpected(decodeError(doc.error().message));
  auto spec = wlDecodeSpec(*doc);
  if (!spec) return std::unexpected(decodeError(spec.error().text));
  if (auto ok = validateChatAnalysisWorkerSpecV1(*spec); !ok) return std::unexpected(ok.error());
  return *spec;
}

// --- runtime settings of the launching command ---------------------------

std::optional<std::string> chatAnalysisWorkerCommandFlagValue(cobracmd::Command& cmd, std::string_view name) {
  auto valueOf = [](const cobracmd::Flag* f) -> std::optional<std::string> {
    if (f == nullptr) return std::nullopt;
    return f->value ? f->value->String() : std::string();
  };
  if (auto v = valueOf(cmd.Flags().Lookup(name))) return v;
  for (cobracmd::Flag* f : cmd.InheritedFlags()) {
    if (f != nullptr && f->Name == name) return valueOf(f);
  }
  if (auto v = valueOf(cmd.PersistentFlags().Lookup(name))) return v;
  if (cmd.HasParent()) return valueOf(cmd.Root().PersistentFlags().Lookup(name));
  return std::nullopt;
}

chatAnalysisWorkerRuntimeV1 chatAnalysisWorkerRuntimeFromCommand(cobracmd::Command* cmd) {
  chatAnalysisWorkerRuntimeV1 rt;
  rt.TimeoutSeconds = 30;
  if (cmd == nullptr) return rt;
  if (auto b = chatAnalysisWorkerCommandFlagValue(*cmd, "backend")) rt.Backend = strutil::Trim(*b);
  if (auto t = chatAnalysisWorkerCommandFlagValue(*cmd, "timeout")) {
    const std::string text = strutil::Trim(*t);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > 0) rt.TimeoutSeconds = n;
  }
  if (auto d = chatAnalysisWorkerCommandFlagValue(*cmd, "debug")) {
    const std::string text = strutil::Trim(*d);
    rt.Debug = text == "true" || text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "True";
  }
  return rt;
}

std::expected<std::string, errors::Error> chatAnalysisWorkerAbsoluteOptionalPath(std::string_view path) {
  const std::string trimmed = strutil::Trim(path);
  if (trimmed.empty()) return std::string();
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(trimmed), ec);
  if (ec) return std::unexpected(errors::New(fmt::format("absolute path {}: {}", trimmed, ec.message())));
  return abs.lexically_normal().string();
}

// --- launch log -----------------------------------------------------------

void chatAnalysisLogWorkerLaunch(int fd, std::string_view kind, std::string_view protocol, std::string_view phase,
                                 int pid, const errors::Error* startErr) {
  if (fd < 0) return;
  wlJSON rec{{"time", logging::FormatTime(std::chrono::system_clock::now())},
             {"level", "INFO"},
             {"msg", "chat-analysis worker launch"},
             {"event", "chat_analysis_worker_launch"},
             {"worker_kind", std::string(kind)},
             {"protocol", std::string(protocol)},
             {"phase", std::string(phase)}};
  if (phase == "finished") {
    rec["outcome"] = startErr != nullptr && *startErr ? "failed" : "succeeded";
    if (pid > 0) rec["pid"] = pid;
  }
  int ignored = 0;
  (void)wlWriteAll(fd, jsonstrict::Encode(rec) + "\n", &ignored);
}

}  // namespace sellbox::app::chatanalysis
