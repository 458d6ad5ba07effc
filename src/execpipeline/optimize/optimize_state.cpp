// The per-product state directory of the optimisation flows (<root>/<productId>/ under ~/.sellbox/optimize),
// its exclusive lock, and the writing, reading and removal of its state files. The diagnose, prepare and apply
// commands are separate processes that hand work to each other only through these files; the lock keeps two
// runs on one product apart.
#include "execpipeline/optimize/optimize_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <thread>
#include <filesystem>
#include <memory>
#include <system_error>

#include "ctx/context.hpp"
#include "errors/reasons.hpp"
#include "execpipeline/optimize/optimize_values.hpp"
#include "execpipeline/shared/replaceable.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/numparse.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "writeclaim/write_claim.hpp"

namespace sellbox::execpipeline {

using Json = nlohmann::ordered_json;

namespace {

// The service's answers and the product's drafts are the seller's own:
// kept as the configuration folder keeps its records.
constexpr mode_t kStateFileMode = 0600;

// The state root and `dir` below it made (or narrowed to) folders only this
// user can enter; a link in their place is refused, never followed.
std::expected<void, errors::Error> ensureStateDir(const std::string& dir) {
  const std::string root = optimizeStateBaseDir()();
  if (auto made = pathutils::EnsurePrivateDir(root); !made) return made;
  if (dir == root) return {};
  return pathutils::EnsurePrivateDir(dir);
}

struct StateLockHeld {};

errors::Error stateFsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return errors::FromErrno(op, path, ec.value());
}

bool stateValidProductID(std::string_view id) {
  if (id.empty() || id[0] < '1' || id[0] > '9') return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string defaultOptimizeStateBaseDir() {
  auto home = pathutils::UserHomeDir();
  if (!home || home->empty()) return ".sellbox/optimize";
  return pathutils::JoinPath(pathutils::JoinPath(*home, ".sellbox"), "optimize");
}

std::function<std::string()>& optimizeStateBaseDir() {
  return replaceableSlot<std::function<std::string()>, defaultOptimizeStateBaseDir>();
}

std::expected<std::string, errors::Error> optimizeProductID(const ir::JSONValue& params) {
  std::string id = stringParam(params, "productId", "");
  if (id.empty()) return std::unexpected(errors::New("缺少 --productId 参数"));
  if (!stateValidProductID(id)) {
    return std::unexpected(errors::New(fmt::format("productId 必须是正整数（Long），收到: {}", strutil::Quote(id))));
  }
  return id;
}

std::string optimizeStateDir(std::string_view productId) {
  return pathutils::JoinPath(optimizeStateBaseDir()(), productId);
}

std::string optimizeStateLockPath(std::string_view productId) {
  return pathutils::JoinPath(optimizeStateBaseDir()(), std::string(productId) + ".lock");
}

errors::Error ErrOptimizeStateLockHeld() {
  return errors::Typed("optimize state lock held by another process", StateLockHeld{});
}

bool IsOptimizeStateLockHeld(const errors::Error& err) { return errors::As<StateLockHeld>(err) != nullptr; }

errors::Error optimizeTryFlockExclusive(int fd) {
  // flock conflicts per open file description, so a second open in this
  // very process is refused as well; the kernel drops it at exit.
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  if (errno == EWOULDBLOCK) return ErrOptimizeStateLockHeld();
  return errors::FromErrno("flock", "", errno);
}

errors::Error optimizeUnlockFile(int fd) {
  if (::flock(fd, LOCK_UN) != 0) return errors::FromErrno("flock", "", errno);
  return {};
}

namespace {

// Notes this process in the lock file it now holds, so that a run waiting
// for the lock can name the holder; a failed note only leaves it unnamed.
void noteOptimizeLockHolder(int fd) {
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
}

// The process noted in the product's lock file; 0 when none is readable.
std::int64_t optimizeLockHolder(std::string_view productId) {
  auto text = pathutils::ReadFile(optimizeStateLockPath(productId));
  if (!text) return 0;
  return strutil::ParseInt64(strutil::TrimSpace(*text)).value_or(0);
}

// One try at the product's lock; the held condition stays typed.
std::expected<std::function<void()>, errors::Error> tryOptimizeStateLock(std::string_view productId) {
  std::string root = optimizeStateBaseDir()();
  if (auto made = ensureStateDir(root); !made) {
    return std::unexpected(errors::Wrap(fmt::format("创建状态根目录失败 ({}): {}", root, made.error().Text()), made.error()));
  }
  std::string path = optimizeStateLockPath(productId);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kStateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errors::Wrapf("打开状态锁文件失败", errors::FromErrno("open", path, errno)));
  (void)::fchmod(fd, kStateFileMode);  // a lock an older build left open
  if (auto err = optimizeTryFlockExclusive(fd)) {
    ::close(fd);
    if (IsOptimizeStateLockHeld(err)) return std::unexpected(err);
    return std::unexpected(errors::Wrapf("获取状态锁失败", err));
  }
  noteOptimizeLockHolder(fd);
  // Shared so that copies of the function (std::any copies its value)
  // still close the file once.
  auto handle = std::shared_ptr<int>(new int(fd), [](int* p) {
    if (*p >= 0) {
      (void)optimizeUnlockFile(*p);
      ::close(*p);
    }
    delete p;
  });
  return std::function<void()>([handle] {
    if (*handle >= 0) {
      (void)optimizeUnlockFile(*handle);
      ::close(*handle);
      *handle = -1;
    }
  });
}

}  // namespace

std::expected<std::function<void()>, errors::Error> acquireOptimizeStateLock(std::string_view productId) {
  auto release = tryOptimizeStateLock(productId);
  if (!release && IsOptimizeStateLockHeld(release.error())) {
    return std::unexpected(errors::New("该商品已有 optimizeflow 任务正在执行"));
  }
  return release;
}

std::expected<std::string, errors::Error> optimizeResetStateDir(std::string_view productId) {
  namespace fs = std::filesystem;
  std::string dir = optimizeStateDir(productId);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    auto cause = stateFsError("open", dir, ec);
    return std::unexpected(errors::Wrap(fmt::format("读取状态目录失败 ({}): {}", dir, cause.Text()), cause));
  }
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == ".lock") continue;
      std::error_code rmErr;
      fs::remove_all(it->path(), rmErr);
      if (rmErr) {
        auto cause = stateFsError("remove", it->path().string(), rmErr);
        return std::unexpected(errors::Wrap(fmt::format("清空状态目录失败 ({}): {}", dir, cause.Text()), cause));
      }
    }
    if (ec) {
      auto cause = stateFsError("readdir", dir, ec);
      return std::unexpected(errors::Wrap(fmt::format("清空状态目录失败 ({}): {}", dir, cause.Text()), cause));
    }
  }
  if (auto made = ensureStateDir(dir); !made) {
    return std::unexpected(errors::Wrap(fmt::format("创建状态目录失败 ({}): {}", dir, made.error().Text()), made.error()));
  }
  return dir;
}

std::expected<std::string, errors::Error> optimizeWriteJSON(std::string_view productId, std::string_view name,
                                                          const Json& value) {
  std::string dir = optimizeStateDir(productId);
  // A state folder that cannot be written is a local fault, named as one:
  // each caller writes its state before the remote call it prepares.
  if (auto made = ensureStateDir(dir); !made) {
    return std::unexpected(writeclaim::StateUnwritableError(
        dir, errors::Wrap(fmt::format("创建状态目录失败 ({}): {}", dir, made.error().Text()), made.error())));
  }
  if (auto err = optimizeCheckEncodable(value)) {
    return std::unexpected(errors::Wrap(fmt::format("序列化 {} 失败: {}", name, err.Text()), err));
  }
  jsonstrict::EncodeOptions enc;
  enc.indent = 2;
  enc.sort_keys = true;
  std::string bytes = jsonstrict::Encode(value, enc) + "\n";
  std::string path = pathutils::JoinPath(dir, name);

  // Other programs read these files while a run goes on: temporary file and
  // rename, so a reader sees the old or the new file, never half of one.
  // No flush is forced; the files are rebuilt by the next run.
  pathutils::AtomicWriteOptions opts;
  opts.mode = kStateFileMode;
  opts.sync = false;
  auto file = pathutils::AtomicFile::Create(path, opts);
  if (!file) {
    return std::unexpected(writeclaim::StateUnwritableError(
        path, errors::Wrap(fmt::format("写入 {}.tmp 失败: {}", path, file.error().Text()), file.error())));
  }
  if (auto wrote = file->Write(bytes); !wrote) {
    std::string tmp = file->TempPath();
    file->Abort();
    return std::unexpected(writeclaim::StateUnwritableError(
        path, errors::Wrap(fmt::format("写入 {} 失败: {}", tmp, wrote.error().Text()), wrote.error())));
  }
  if (auto done = file->Commit(); !done) {
    return std::unexpected(writeclaim::StateUnwritableError(
        path, errors::Wrap(fmt::format("落盘 {} 失败: {}", path, done.error().Text()), done.error())));
  }
  return path;
}

std::expected<Json, errors::Error> optimizeReadJSON(std::string_view productId, std::string_view name) {
  return decodeExternalJSONFile(pathutils::JoinPath(optimizeStateDir(productId), name), /*ownState=*/true);
}

bool optimizeStateFileExists(std::string_view productId, std::string_view name) {
  std::string path = pathutils::JoinPath(optimizeStateDir(productId), name);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void optimizeRemoveStateFile(std::string_view productId, std::string_view name) {
  std::error_code ec;
  std::filesystem::remove(pathutils::JoinPath(optimizeStateDir(productId), name), ec);
}

std::expected<std::string, errors::Error> optimizeStepProductID(FlowState& state, std::string_view command) {
  auto id = optimizeProductID(state.Params);
  if (!id) {
    return std::unexpected(haltPendingFix(
        state, id.error().Text(), fmt::format("请传入 --productId <商品ID>（Long 正整数）后重试 {}", command)));
  }
  return id;
}

std::expected<void, errors::Error> optimizeStepLock(FlowState& state, std::string_view productId,
                                                  std::string_view command) {
  auto release = acquireOptimizeStateLock(productId);
  if (!release) {
    return std::unexpected(haltPendingFix(
        state, release.error().Text(), fmt::format("请等待该商品正在执行的 optimizeflow 任务结束后再重试 {}", command)));
  }
  if (!state.Values) state.Values.emplace();
  (*state.Values)[std::string(kCleanupKey)] = std::move(*release);
  return {};
}

std::expected<void, errors::Error> optimizeStepAwaitLock(const ctx::Context& context, FlowState& state,
                                                       std::string_view productId, std::string_view command,
                                                       std::chrono::milliseconds wait) {
  using clock = std::chrono::steady_clock;
  constexpr auto kPoll = std::chrono::milliseconds(25);
  const auto deadline = clock::now() + wait;
  const auto since = std::chrono::system_clock::now();
  bool waited = false;
  for (;;) {
    auto release = tryOptimizeStateLock(productId);
    if (release) {
      if (!state.Values) state.Values.emplace();
      (*state.Values)[std::string(kCleanupKey)] = std::move(*release);
      if (waited) state.Set(kOptimizeLockWaitedSinceKey, since);
      return {};
    }
    if (!IsOptimizeStateLockHeld(release.error())) return std::unexpected(release.error());
    if (context.StopToken().stop_requested()) {
      return std::unexpected(errors::NewAPI(
          fmt::format("the write was not sent: the run was interrupted while another optimizeflow run held product {}",
                      productId),
          {errors::WithReason(errors::reasons::kRequestCanceled), errors::WithSubreason(errors::reasons::kWriteNotSent),
           errors::WithRetryable(false),
           errors::WithHint(fmt::format("Nothing was sent by this run; run optimizeflow {} again when it may finish.",
                                        command))}));
    }
    if (clock::now() >= deadline) {
      const std::int64_t holder = optimizeLockHolder(productId);
      const std::string who = holder > 0 ? fmt::format("process {}", holder) : std::string("another process");
      return std::unexpected(errors::NewValidation(
          fmt::format("another run ({}) is running optimizeflow on product {}", who, productId),
          {errors::WithReason(std::string(writeclaim::kReasonInProgress)), errors::WithRetryable(true),
           errors::WithSnapshot(optimizeStateLockPath(productId)),
           errors::WithDetails(Json{{"productId", productId}, {"holderPid", holder}}),
           errors::WithHint(fmt::format("Wait for {} to finish, then run optimizeflow {} again.", who, command))}));
    }
    waited = true;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace sellbox::execpipeline
