// The order file a launcher hands a background chat-analysis worker (download or fetch-messages): its
// validation, writer and strict reader, the runtime settings taken from the launching command, and the launch log.
// Launcher and worker are different processes, so the file is checked the same way on both sides: written once
// as a new private file (never over an existing one), read back with unknown keys refused, in the file's key order.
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

#include "app/chatanalysis/shared/reasons.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"
#include "logging/logging.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace fs = std::filesystem;
using WlJSON = nlohmann::ordered_json;

std::string wlClean(std::string_view p) { return fs::path(std::string(p)).lexically_normal().string(); }
bool wlAbsolute(std::string_view p) { return !p.empty() && fs::path(wlClean(p)).is_absolute(); }

std::string wlQuote(std::string_view s) { return jsonstrict::Encode(WlJSON(std::string(s))); }

// The run time limit rule of the download run: kept here as a pure check so
// that a spec validates the same way in every process.
std::expected<void, errors::Error> wlCheckRunLimit(double seconds) {
  constexpr double kMax = 9223372036.854776;
  if (!std::isfinite(seconds) || seconds < 0 || seconds > kMax) {
    return std::unexpected(errors::NewValidation("--max-run-seconds must be finite, non-negative, and fit a runtime duration",
                                                 {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  if (seconds > 0 && seconds * 1e9 < 1) {
    return std::unexpected(errors::NewValidation("--max-run-seconds must resolve to a positive runtime duration",
                                                 {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  return {};
}

// --- the file's field tables -----------------------------------------------

namespace wlf = jsonstrict::fields;

// A number as nlohmann writes a double ("1200.0", "0.25") and reads any
// JSON number: the worker file keeps the bytes the launcher always wrote.
struct WlNativeNumber {
  static bool Empty(double v) { return v == 0; }
  static bool Same(double a, double b) { return a == b; }
  static WlJSON Write(double v) { return WlJSON(v); }
  template <class D>
  static wlf::Result<D> Read(const WlJSON& v, std::string_view key, double& out) {
    if (!v.is_number()) return wlf::detail::wrong<D>(key, wlf::Expect::Number, v);
    out = v.get<double>();
    return {};
  }
};

// The reader's dialect: members in the file's order, the first unknown key
// met refused, null read as absent (but a null worker file is no object).
struct WlSpecReading {
  using Error = std::string;
  static constexpr wlf::Rules kRules{.order = wlf::Order::Document,
                                     .unknown = wlf::UnknownKeys::Refuse,
                                     .null_record_empty = false,
                                     .unknown_in_place = true};
  static Error WrongType(const wlf::Mismatch& m) {
    switch (m.expected) {
      case wlf::Expect::Object: return fmt::format("{} must be a JSON object", m.field);
      case wlf::Expect::Text: return fmt::format("field {} must be a string", m.field);
      case wlf::Expect::Bool: return fmt::format("field {} must be a boolean", m.field);
      case wlf::Expect::IntegerRange: return fmt::format("field {} overflows a 64-bit integer", m.field);
      case wlf::Expect::Number: return fmt::format("field {} must be a number", m.field);
      default: return fmt::format("field {} must be an integer", m.field);
    }
  }
  static Error Missing(std::string_view key) { return fmt::format("field {} is required", key); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return "unknown field " + wlQuote(key); }
};

}  // namespace

// The tables name each record as the reader's faults do ("runtime must be a
// JSON object"); their order is the file's key order.
static const auto& FieldsOf(std::type_identity<WorkerRuntimeV1>) {
  using R = WorkerRuntimeV1;
  static const auto table =
      wlf::Record<R>("runtime", wlf::Bytes::Frozen, wlf::Member("backend", &R::Backend, wlf::Emit::OmitEmpty),
                     wlf::Member("timeoutSeconds", &R::TimeoutSeconds, wlf::Emit::OmitEmpty),
                     wlf::Member("debug", &R::Debug, wlf::Emit::OmitEmpty));
  return table;
}

static const auto& FieldsOf(std::type_identity<DownloadWorkerRequestV1>) {
  using R = DownloadWorkerRequestV1;
  static const auto table = wlf::Record<R>(
      "download", wlf::Bytes::Frozen, wlf::Member("analysisRequestId", &R::AnalysisRequestID, wlf::Emit::OmitEmpty),
      wlf::Member("launchId", &R::LaunchID, wlf::Emit::OmitEmpty),
      wlf::Member("runtimeRequestRef", &R::RuntimeRequestRef), wlf::Member("storeRoot", &R::StoreRoot),
      wlf::Member("storageScope", &R::StorageScope, wlf::Emit::OmitEmpty),
      wlf::MemberWith<WlNativeNumber>("maxRunSeconds", &R::MaxRunSeconds, wlf::Emit::OmitEmpty));
  return table;
}

static const auto& FieldsOf(std::type_identity<MessageWorkerRequestV1>) {
  using R = MessageWorkerRequestV1;
  static const auto table = wlf::Record<R>(
      "fetchMessages", wlf::Bytes::Frozen, wlf::Member("inputFile", &R::InputFile, wlf::Emit::OmitEmpty),
      wlf::Member("outputDir", &R::OutputDir, wlf::Emit::OmitEmpty),
      wlf::Member("outputDirChanged", &R::OutputDirChanged, wlf::Emit::OmitEmpty),
      wlf::Member("maxParallel", &R::MaxParallel),
      wlf::MemberWith<WlNativeNumber>("maxRunSeconds", &R::MaxRunSeconds, wlf::Emit::OmitEmpty),
      wlf::Member("resumeManifest", &R::ResumeManifest, wlf::Emit::OmitEmpty),
      wlf::Member("chunkSize", &R::ChunkSize), wlf::Member("renderCompact", &R::RenderCompact),
      wlf::Member("conversationOut", &R::ConversationOut, wlf::Emit::OmitEmpty),
      wlf::Member("buyerFilterId", &R::BuyerFilterID, wlf::Emit::OmitEmpty),
      wlf::Member("generateSidecars", &R::GenerateSidecars), wlf::Member("allPending", &R::AllPending));
  return table;
}

static const auto& FieldsOf(std::type_identity<WorkerSpecV1>) {
  using R = WorkerSpecV1;
  static const auto table = wlf::Record<R>(
      "worker spec", wlf::Bytes::Frozen, wlf::Member("schema", &R::Schema), wlf::Member("kind", &R::Kind),
      wlf::Member("runtime", &R::Runtime), wlf::Member("download", &R::Download, wlf::Emit::OmitEmpty),
      wlf::Member("fetchMessages", &R::FetchMessages, wlf::Emit::OmitEmpty),
      wlf::Member("jobFile", &R::JobFile, wlf::Emit::OmitEmpty),
      wlf::Member("resultFile", &R::ResultFile, wlf::Emit::OmitEmpty));
  return table;
}

namespace {

errors::Error wlSizeError() {
  return errors::New(fmt::format("chat-analysis worker spec exceeds {} bytes", kWorkerSpecMaxBytes));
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
                                                                          WorkerPathNeed need) {
  if (strutil::Blank(value)) {
    if (need == WorkerPathNeed::Optional) return {};
    return std::unexpected(errors::New(fmt::format("chat-analysis worker {} is required", key)));
  }
  if (!wlAbsolute(value)) return std::unexpected(errors::New(fmt::format("chat-analysis worker {} must be absolute", key)));
  return {};
}

std::expected<void, errors::Error> validateChatAnalysisWorkerSpecV1(const WorkerSpecV1& s) {
  if (s.Schema != kWorkerSpecSchema) {
    return std::unexpected(errors::New("unsupported chat-analysis worker schema " + wlQuote(s.Schema)));
  }
  if (std::string b = strutil::Trim(s.Runtime.Backend); !b.empty() && b != "kestrel-gateway" && b != "remote-registry") {
    return std::unexpected(errors::New("invalid chat-analysis worker backend " + wlQuote(s.Runtime.Backend)));
  }
  if (s.Runtime.TimeoutSeconds > kWorkerMaxTimeoutSeconds) {
    return std::unexpected(errors::New("chat-analysis worker timeoutSeconds exceeds the runtime duration limit"));
  }
  if (s.Kind == kWorkerKindDownload) {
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
  if (s.Kind == kWorkerKindFetchMessages) {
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
    if (auto ok = validateChatAnalysisWorkerAbsolutePath("jobFile", s.JobFile, WorkerPathNeed::Required); !ok)
      return ok;
    if (auto ok = validateChatAnalysisWorkerAbsolutePath("resultFile", s.ResultFile, WorkerPathNeed::Required); !ok)
      return ok;
    if (auto ok = validateChatAnalysisWorkerAbsolutePath("inputFile", m.InputFile, WorkerPathNeed::Optional); !ok)
      return ok;
    if (auto ok = validateChatAnalysisWorkerAbsolutePath("resumeManifest", m.ResumeManifest, WorkerPathNeed::Optional);
        !ok)
      return ok;
    if (strutil::Blank(m.InputFile) == strutil::Blank(m.ResumeManifest)) {
      return std::unexpected(errors::New("fetch-messages worker requires exactly one inputFile or resumeManifest"));
    }
    if (auto ok = validateChatAnalysisWorkerAbsolutePath("outputDir", m.OutputDir, WorkerPathNeed::Optional); !ok)
      return ok;
    return validateChatAnalysisWorkerAbsolutePath("conversationOut", m.ConversationOut, WorkerPathNeed::Optional);
  }
  return std::unexpected(errors::New("unsupported chat-analysis worker kind " + wlQuote(s.Kind)));
}

// --- writer and reader ----------------------------------------------------

std::expected<void, errors::Error> writeWorkerSpecV1(
    std::string_view path, std::string_view schema, std::string_view kind, std::string_view backend,
    std::int64_t timeoutSeconds, bool debug, const DownloadWorkerRequestV1* download,
    const MessageWorkerRequestV1* fetchMessages, std::string_view jobFile, std::string_view resultFile) {
  const std::string target = wlClean(strutil::Trim(path));
  if (target == "." || !fs::path(target).is_absolute()) {
    return std::unexpected(errors::New("chat-analysis worker spec path must be absolute"));
  }
  WorkerSpecV1 s;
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
    bytes = wlf::Encode(s).dump(2) + "\n";
  } catch (const std::exception& e) {
    errors::Error cause = errors::New(e.what());
    return std::unexpected(errors::Wrap("encode chat-analysis worker spec: " + cause.Text(), cause));
  }
  if (bytes.size() > kWorkerSpecMaxBytes) return std::unexpected(wlSizeError());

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

std::expected<WorkerSpecV1, errors::Error> readChatAnalysisWorkerSpecV1(std::string_view path) {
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
  if (static_cast<std::uint64_t>(st.st_size) > kWorkerSpecMaxBytes) return std::unexpected(wlSizeError());

  std::string bytes;
  char buf[65536];
  while (bytes.size() <= kWorkerSpecMaxBytes) {
    const std::size_t want = std::min(sizeof buf, kWorkerSpecMaxBytes + 1 - bytes.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      errors::Error cause = errors::FromErrno("read", p, errno);
      return std::unexpected(errors::Wrap("read chat-analysis worker spec: " + cause.Text(), cause));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kWorkerSpecMaxBytes) return std::unexpected(wlSizeError());

  auto decodeError = [](std::string text) {
    errors::Error cause = errors::New(std::move(text));
    return errors::Wrap("decode chat-analysis worker spec: " + cause.Text(), cause);
  };
  jsonstrict::DecodeOptions opts;
  opts.numbers = jsonstrict::NumberMode::Native;
  auto doc = jsonstrict::Decode(bytes, opts);
  if (!doc) return std::unexpected(decodeError(doc.error().message));
  WorkerSpecV1 spec;
  if (auto read = wlf::Decode<WlSpecReading>(*doc, spec); !read) return std::unexpected(decodeError(read.error()));
  if (auto ok = validateChatAnalysisWorkerSpecV1(spec); !ok) return std::unexpected(ok.error());
  return spec;
}

// --- runtime settings of the launching command ---------------------------

std::optional<std::string> workerCommandFlagValue(cobracmd::Command& cmd, std::string_view name) {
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

WorkerRuntimeV1 workerRuntimeFromCommand(cobracmd::Command* cmd) {
  WorkerRuntimeV1 rt;
  rt.TimeoutSeconds = 30;
  if (cmd == nullptr) return rt;
  if (auto b = workerCommandFlagValue(*cmd, "backend")) rt.Backend = strutil::Trim(*b);
  if (auto t = workerCommandFlagValue(*cmd, "timeout")) {
    const std::string text = strutil::Trim(*t);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > 0) rt.TimeoutSeconds = n;
  }
  if (auto d = workerCommandFlagValue(*cmd, "debug")) {
    const std::string text = strutil::Trim(*d);
    rt.Debug = text == "true" || text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "True";
  }
  return rt;
}

std::expected<std::string, errors::Error> workerAbsoluteOptionalPath(std::string_view path) {
  const std::string trimmed = strutil::Trim(path);
  if (trimmed.empty()) return std::string();
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(trimmed), ec);
  if (ec) return std::unexpected(errors::New(fmt::format("absolute path {}: {}", trimmed, ec.message())));
  return abs.lexically_normal().string();
}

// --- launch log -----------------------------------------------------------

void logWorkerLaunch(int fd, std::string_view kind, std::string_view protocol, std::string_view phase,
                                 int pid, const errors::Error* startErr) {
  if (fd < 0) return;
  WlJSON rec{{"time", logging::FormatTime(std::chrono::system_clock::now())},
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
