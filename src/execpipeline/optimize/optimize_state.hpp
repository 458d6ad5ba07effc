// The per-product state directory of the optimisation flows: where it
// lives, the exclusive lock that keeps two optimisation runs on one product
// apart, and how state files are written, read, tested and removed.
//
// The three commands (diagnose, prepare, apply) are separate processes that
// hand work to each other through <root>/<productId>/; <root> is
// ~/.sellbox/optimize whatever the configuration directory says.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"
#include "ir/json_value.hpp"

namespace sellbox::execpipeline {

// <home>/.sellbox/optimize, or the relative .sellbox/optimize when the home
// directory cannot be told.
[[nodiscard]] std::string defaultOptimizeStateBaseDir();
// The root every operation below asks for again; tests replace it.
std::function<std::string()>& optimizeStateBaseDir();

// The trimmed `productId` parameter when it matches ^[1-9][0-9]*$ (any
// length). Errors: "缺少 --productId 参数", "productId 必须是正整数（Long），收到: "<value>"".
[[nodiscard]] std::expected<std::string, errors::Error> optimizeProductID(const ir::JSONValue& params);

[[nodiscard]] std::string optimizeStateDir(std::string_view productId);       // <root>/<productId>
[[nodiscard]] std::string optimizeStateLockPath(std::string_view productId);  // <root>/<productId>.lock

// The lock-held condition: "optimize state lock held by another process".
[[nodiscard]] errors::Error ErrOptimizeStateLockHeld();
[[nodiscard]] bool IsOptimizeStateLockHeld(const errors::Error& err);

// One exclusive, non-blocking flock on the open file: empty on success, the
// lock-held condition when another open file holds it (also one of this
// process), another error for any other failure.
[[nodiscard]] errors::Error optimizeTryFlockExclusive(int fd);
[[nodiscard]] errors::Error optimizeUnlockFile(int fd);

// Locks the product: creates the root (0755) and the lock file (0644) and
// tries the lock once. The release function unlocks and closes; store it as
// the flow value _cleanup. Errors: "创建状态根目录失败 (<root>): ...",
// "打开状态锁文件失败: ...", "该商品已有 optimizeflow 任务正在执行" (held),
// "获取状态锁失败: ...". The system drops the lock when the process ends.
[[nodiscard]] std::expected<std::function<void()>, errors::Error> acquireOptimizeStateLock(
    std::string_view productId);

// Empties the state directory but for an entry named exactly ".lock" and
// makes sure it exists; returns its path. Errors: "读取状态目录失败 (<dir>): ...",
// "清空状态目录失败 (<dir>): ..." (entries after the failing one stay),
// "创建状态目录失败 (<dir>): ...".
[[nodiscard]] std::expected<std::string, errors::Error> optimizeResetStateDir(std::string_view productId);

// Writes <dir>/<name> (0644, the directory 0755 on demand) through a
// temporary file and a rename: two-space indent, keys sorted, "<", ">" and
// "&" as they are, a final line feed. Returns the path. Errors:
// "创建状态目录失败 (<dir>): ...", "序列化 <name> 失败: ..." (nothing written),
// "写入 <temporary> 失败: ...", "落盘 <path> 失败: ..."; a failed write leaves
// the old file.
[[nodiscard]] std::expected<std::string, errors::Error> optimizeWriteJSON(std::string_view productId,
                                                                        std::string_view name,
                                                                        const nlohmann::ordered_json& value);

// The state file decoded as a user file (one JSON value, exact numbers); the
// errors of decodeExternalJSONFile, naming the path.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> optimizeReadJSON(std::string_view productId,
                                                                                  std::string_view name);

// The path (links followed) is a regular file.
[[nodiscard]] bool optimizeStateFileExists(std::string_view productId, std::string_view name);
// Deletes the file; a missing file or any failure is ignored.
void optimizeRemoveStateFile(std::string_view productId, std::string_view name);

// The opening of every optimisation step that reads the product id: the id,
// or the flow-halted sentinel after a pending_fix halt whose next step is
// "请传入 --productId <商品ID>（Long 正整数）后重试 <command>".
[[nodiscard]] std::expected<std::string, errors::Error> optimizeStepProductID(FlowState& state,
                                                                            std::string_view command);
// Takes the product's lock for the rest of the flow (stored as _cleanup),
// or halts for a fix with the lock error's text and the next step
// "请等待该商品正在执行的 optimizeflow 任务结束后再重试 <command>"
// (returning the flow-halted sentinel).
[[nodiscard]] std::expected<void, errors::Error> optimizeStepLock(FlowState& state, std::string_view productId,
                                                                std::string_view command);

// How long a run of a remote write (prepare, apply) waits for an identical
// run holding the product's lock: one usually ends within seconds.
inline constexpr std::chrono::milliseconds kOptimizeLockWait{20000};
// Set (a std::chrono::system_clock::time_point) when the lock was waited for:
// what the holder kept since then is that run's answer.
inline constexpr std::string_view kOptimizeLockWaitedSinceKey = "optimize_lock_waited_since";
// Takes the product's lock for the rest of the flow, waiting up to `wait`
// for a run that holds it. Errors: remote_write_in_progress naming the
// holder when the wait runs out, request_canceled/write_not_sent when the
// run is interrupted while waiting.
[[nodiscard]] std::expected<void, errors::Error> optimizeStepAwaitLock(const ctx::Context& context, FlowState& state,
                                                                     std::string_view productId,
                                                                     std::string_view command,
                                                                     std::chrono::milliseconds wait = kOptimizeLockWait);

}  // namespace sellbox::execpipeline
