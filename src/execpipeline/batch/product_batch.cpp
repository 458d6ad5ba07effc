// What the batch stages share: the parent work directory of a split material, its routes from split_manifest.json,
// the choice of a batch of them, the route runner, the batch payload, and publishflow_batch_state.json.
// The state file is held by one command at a time under <work_dir>/<name>.lock; another batch command meets a
// busy error and runs no route.
#include "execpipeline/batch/product_batch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentcontract/outcome_counts.hpp"
#include "ctx/time_limit.hpp"
#include "errors/display.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"
#include "objectcontract/errorkind.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::execpipeline {

using Json = nlohmann::ordered_json;

// Pairs each JSON name with its member for the decoding in loadBatchState and the encoding in
// saveBatchState. A new member of BatchRouteState needs a line here as well, or its value does not
// survive from one run to the next.
const auto& FieldsOf(std::type_identity<BatchRouteState>) {
  namespace f = jsonstrict::fields;
  using S = BatchRouteState;
  // Built on the first call and kept for the life of the program, which the returned reference
  // relies on. The language runs this initialisation once, even when two threads arrive together.
  static const auto table = f::Record<S>(
      "batch route state", f::Bytes::Frozen, f::Member("obxUrl", &S::ObxURL, f::Emit::OmitEmpty),
      f::Member("uniqueRequestId", &S::UniqueRequestID, f::Emit::OmitEmpty),
      f::Member("productId", &S::ProductID, f::Emit::OmitEmpty),
      f::Member("publishType", &S::PublishType, f::Emit::OmitEmpty),
      f::Member("submitIntentAt", &S::SubmitIntentAt, f::Emit::OmitEmpty));
  return table;
}

namespace {

// An empty type attached to the busy error, so that batchStateBusy can find that error by type and
// the message text can change freely.
struct PbBatchStateBusyTag {};

// Entries written by this or an older build: unknown keys are dropped, a
// member of the wrong type fails the whole file.
struct PbStateDialect {
  using Error = std::string;
  static constexpr jsonstrict::fields::Rules kRules{};
  // The text is a fragment: loadBatchState puts the file path and the quoted route in front of it.
  // A number stored under productId ends as "路 … 的productId 不是字符串".
  static Error WrongType(const jsonstrict::fields::Mismatch& m) {
    if (m.expected == jsonstrict::fields::Expect::Object) return "条目不是 JSON 对象";
    return fmt::format("{} 不是字符串", m.field);
  }
  static Error Missing(std::string_view key) { return fmt::format("缺少 {}", key); }
  static Error Unknown(std::string_view, std::string_view key) { return fmt::format("未知字段 {}", key); }
};

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined gives false, the same as a missing one.
bool pbIsDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The last element of a path written with either separator.
std::string pbLastPathElement(std::string_view value) {
  std::string_view v = value;
  while (v.size() > 1 && (v.back() == '/' || v.back() == '\\')) v.remove_suffix(1);
  // Trailing separators are gone by now, so the cut falls in front of a real name:
  // "out/split_product_001//" and "out\split_product_001" both give "split_product_001".
  auto cut = v.find_last_of("/\\");
  // A value that is just one separator is returned as it stands; cutting after it would give an
  // empty name.
  if (cut == std::string_view::npos || v.size() == 1) return std::string(v);
  return std::string(v.substr(cut + 1));
}

// A member printed as text; "<nil>" when absent.
std::string pbMemberText(const Json& object, std::string_view key) {
  const Json* v = jsonstrict::Member(object, key);
  return v == nullptr ? "<nil>" : plainValueText(*v);
}

}  // namespace

// Checks for a blank parameter, then an unresolvable path, then a path that is not a directory,
// each with its own text. The result is absolute, so the paths joined to it later do not depend on
// the current directory.
std::expected<std::string, errors::Error> resolveBatchWorkDir(const FlowState& state) {
  const std::string wd = stringParam(state.Params, "work_dir", "");
  if (wd.empty()) {
    return std::unexpected(
        errors::New(fmt::format("缺少 --work_dir 参数 (批量模式下为包含 {} 的父工作目录)", kSplitManifestFile)));
  }
  auto abs = absoluteCleanPath(wd);
  if (!abs) return std::unexpected(errors::New(fmt::format("work_dir 路径无法解析: {}", wd)));
  if (!pbIsDirectory(*abs)) return std::unexpected(errors::New(fmt::format("work_dir 不存在或不是目录: {}", *abs)));
  return *abs;
}

// Null or absent parts count as holding nothing: the document, products, an entry or its dir. A
// part of the wrong type fails the whole manifest, naming its position counted from 0, such as
// products[2].dir.
std::expected<std::vector<std::string>, errors::Error> loadBatchDirs(const std::string& workDir) {
  const std::string path = pathutils::JoinPath(workDir, kSplitManifestFile);
  auto doc = decodeExternalJSONFile(path);
  if (!doc) return std::unexpected(doc.error());
  auto malformed = [&path](std::string_view what) {
    return errors::New(fmt::format("{} 格式错误 ({}): {}", kSplitManifestFile, path, what));
  };
  std::vector<std::string> dirs;
  // The list is still empty here, so this call returns the "products[] 为空" error; a null document
  // is not a success with no routes.
  if (doc->is_null()) return NormalizeProductBatchRoutes(dirs);
  if (!doc->is_object()) return std::unexpected(malformed("顶层不是 JSON 对象"));
  const Json* products = jsonstrict::Member(*doc, "products");
  if (products != nullptr && !products->is_null()) {
    if (!products->is_array()) return std::unexpected(malformed("products 不是数组"));
    for (std::size_t i = 0; i < products->size(); ++i) {
      const Json& entry = (*products)[i];
      if (entry.is_null()) continue;
      if (!entry.is_object()) return std::unexpected(malformed(fmt::format("products[{}] 不是对象", i)));
      const Json* dir = jsonstrict::Member(entry, "dir");
      if (dir == nullptr || dir->is_null()) continue;
      if (!dir->is_string()) return std::unexpected(malformed(fmt::format("products[{}].dir 不是字符串", i)));
      dirs.push_back(dir->get<std::string>());
    }
  }
  return NormalizeProductBatchRoutes(dirs);
}

// Keeps the order of the values, which matters because SelectProductBatchRoutes cuts batches by
// position.
std::expected<std::vector<std::string>, errors::Error> NormalizeProductBatchRoutes(
    const std::vector<std::string>& dirs) {
  std::vector<std::string> names;
  // Maps each name to the value that first gave it, so the error can show both sides: "a/p1"
  // followed by "b/p1" fails, since both fold to p1 and would share one directory and one state
  // entry.
  std::map<std::string, std::string, std::less<>> firstValue;
  for (const std::string& raw : dirs) {
    std::string value(strutil::TrimSpace(raw));
    if (value.empty()) continue;
    std::string name = pbLastPathElement(value);
    if (auto it = firstValue.find(name); it != firstValue.end()) {
      return std::unexpected(errors::New(
          fmt::format("{} 的 products[] 中 {} 与 {} 的目录名折叠为同一个 {}, 无法区分路; 请修正 manifest 后重跑",
                      kSplitManifestFile, strutil::Quote(it->second), strutil::Quote(value), strutil::Quote(name))));
    }
    // Copies the name, so it has to come before the line that moves it into the result.
    firstValue.emplace(name, value);
    names.push_back(std::move(name));
  }
  if (names.empty()) return std::unexpected(errors::New(fmt::format("{} 的 products[] 为空", kSplitManifestFile)));
  return names;
}

std::expected<BatchSelection, errors::Error> SelectProductBatchRoutes(const std::vector<std::string>& routes,
                                                                     const std::vector<std::string>& dirs,
                                                                     std::int64_t batchIndex, std::int64_t batchSize) {
  if (batchSize < 1) return std::unexpected(errors::New("--batch-size 必须 ≥1"));
  const auto n = static_cast<std::int64_t>(routes.size());
  BatchSelection out;
  // Division rounded up: 101 routes in batches of 50 give 2 + 1 = 3. Adding the remainder test
  // rather than batchSize - 1 avoids an overflow when the size is very large.
  out.BatchTotal = n / batchSize + (n % batchSize != 0 ? 1 : 0);
  // With no routes the total is 0 and every index is refused. The check also bounds the products
  // computed below.
  if (batchIndex < 1 || batchIndex > out.BatchTotal) {
    return std::unexpected(errors::New(fmt::format("--batch-index {} 超界 (共 {} 批, 每批 {} 路)", batchIndex,
                                                   out.BatchTotal, batchSize)));
  }
  if (dirs.empty()) {
    // For index 3, size 50 and 101 routes, from is 100 and to is min(150, 101) = 101, so the last
    // batch holds one route.
    const std::int64_t from = (batchIndex - 1) * batchSize;
    const std::int64_t to = std::min(batchIndex * batchSize, n);
    out.Routes.assign(routes.begin() + from, routes.begin() + to);
    return out;
  }
  // Both sets hold views into the strings of `routes` and `dirs`, which outlive them, so no name
  // is copied.
  std::set<std::string_view> known(routes.begin(), routes.end());
  std::set<std::string_view> seen;
  for (const std::string& d : dirs) {
    if (!known.contains(d)) {
      return std::unexpected(
          errors::New(fmt::format("--dirs 中的 {} 不在 {} 的 products[] 里 (目录名以 manifest 为唯一权威来源)",
                                  strutil::Quote(d), kSplitManifestFile)));
    }
    if (!seen.insert(d).second) {
      return std::unexpected(errors::New(
          fmt::format("--dirs 中的 {} 重复出现; 每路只能出现一次 (重复会导致该路被执行两次并产生重复的云端写操作)",
                      strutil::Quote(d))));
    }
  }
  // BatchTotal still describes the whole manifest here, not the length of the explicit list.
  out.Routes = dirs;
  return out;
}

std::expected<std::vector<std::string>, errors::Error> parseBatchList(std::string_view text) {
  std::string_view t = strutil::TrimSpace(text);
  std::vector<std::string> out;
  // An empty list means "nothing named": SelectProductBatchRoutes then cuts by index, and
  // batchForceSet forces no route.
  if (t.empty()) return out;
  if (t.front() == '@') {
    const std::string raw(t.substr(1));
    // A path that cannot be made absolute is tried as written, which leaves it to the reader to
    // report what is wrong with it.
    const std::string path = absoluteCleanPath(raw).value_or(raw);
    // Adds an example of the expected format to the message but keeps the original error as the
    // cause, so callers can still look for its type.
    auto listError = [](const errors::Error& cause) {
      return errors::Wrap(
          cause.Text() + "; 列表文件必须是 JSON 字符串数组, 例如 [\"split_product_001\",\"split_product_002\"]",
          cause);
    };
    auto doc = decodeExternalJSONFile(path);
    if (!doc) return std::unexpected(listError(doc.error()));
    if (doc->is_null()) return out;
    bool strings = doc->is_array();
    if (strings) {
      // Null elements pass this test and become empty strings below. Route names are never empty,
      // so under --dirs such an element is refused as unknown, and under --force it matches no
      // route.
      for (const Json& e : *doc) strings = strings && (e.is_string() || e.is_null());
    }
    if (!strings) {
      return std::unexpected(listError(errors::New(
          fmt::format("JSON 解析失败 ({}): 需要字符串数组, 实际为 {}", path, jsonstrict::fields::TypeWord(*doc)))));
    }
    for (const Json& e : *doc) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
    return out;
  }
  // "a, b,,c" gives a, b and c. Duplicates stay in the list; SelectProductBatchRoutes refuses them
  // for --dirs, while the set in batchForceSet merges them.
  for (const std::string& part : strutil::Split(t, ",")) {
    std::string name(strutil::TrimSpace(part));
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::expected<BatchSelection, errors::Error> resolveBatchRoutes(const FlowState& state, const std::string& workDir) {
  // The manifest is read even when --dirs names the routes, because those names are checked
  // against it.
  auto routes = loadBatchDirs(workDir);
  if (!routes) return std::unexpected(routes.error());
  auto dirs = parseBatchList(stringParam(state.Params, "dirs", ""));
  if (!dirs) return std::unexpected(dirs.error());
  return SelectProductBatchRoutes(*routes, *dirs, intParam(state.Params, "batch_index", 1),
                                  intParam(state.Params, "batch_size", 50));
}

// The names are not compared with the manifest. The stages only ask whether a selected route is in
// the set, so a name outside the selection has no effect.
std::expected<std::set<std::string, std::less<>>, errors::Error> batchForceSet(const FlowState& state) {
  auto names = parseBatchList(stringParam(state.Params, "force", ""));
  if (!names) return std::unexpected(names.error());
  return std::set<std::string, std::less<>>(names->begin(), names->end());
}

std::expected<batchState, errors::Error> loadBatchState(const std::string& workDir) {
  const std::string path = pathutils::JoinPath(workDir, kBatchStateFile);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that does not exist means "no progress yet". Taking another failure, such as a
    // denied permission, for an empty state would make submitted routes look new and send them to
    // the cloud again.
    if (errno == ENOENT) return batchState{};
    return std::unexpected(errors::Wrap(
        fmt::format("读取批状态文件失败 ({}): {}", path, errors::FromErrno("stat", path, errno).Text()),
        errors::FromErrno("stat", path, errno)));
  }
  auto doc = decodeExternalJSONFile(path);
  if (!doc) return std::unexpected(doc.error());
  batchState state;
  // A file holding null has no entries; the next checkpoint writes an object.
  if (doc->is_null()) return state;
  if (!doc->is_object()) {
    return std::unexpected(errors::New(fmt::format("批状态文件格式错误 ({}): 顶层不是 JSON 对象", path)));
  }
  for (const auto& [route, value] : doc->items()) {
    BatchRouteState entry;
    // One bad entry fails the whole load. Leaving it out would lose it for good, since the next
    // checkpoint rewrites the file from the map in memory.
    if (auto ok = jsonstrict::fields::Decode<PbStateDialect>(value, entry); !ok) {
      return std::unexpected(
          errors::New(fmt::format("批状态文件格式错误 ({}): 路 {} 的{}", path, strutil::Quote(route), ok.error())));
    }
    state[route] = std::move(entry);
  }
  return state;
}

std::expected<void, errors::Error> saveBatchState(const std::string& workDir, const batchState& state) {
  Json doc = Json::object();
  // The map is ordered by route name, so the same state gives the entries in the same order
  // whichever task finished first.
  for (const auto& [route, entry] : state) doc[route] = jsonstrict::fields::Encode(entry);
  jsonstrict::EncodeOptions enc;
  enc.indent = 2;
  std::string bytes = jsonstrict::Encode(doc, enc);
  bytes += '\n';
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0644;
  opts.tempPrefix = std::string(kBatchStateFile) + ".tmp-";
  opts.tempDecimal = true;
  return pathutils::WriteFileAtomic(pathutils::JoinPath(workDir, kBatchStateFile), bytes, opts);
}

// Runs when the last shared_ptr goes, including the copies held by collect route flows. A
// destructor cannot report a failed release, so the result is dropped.
BatchStateStore::~BatchStateStore() { (void)lock_.Release(); }

std::optional<BatchRouteState> BatchStateStore::Get(std::string_view route) const {
  // The entry is copied out under the mutex; a reference would be read while another route's
  // Checkpoint may be changing it.
  std::lock_guard hold(mu_);
  auto it = routes_.find(route);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, errors::Error> BatchStateStore::Checkpoint(std::string_view route,
                                                               const std::function<void(BatchRouteState&)>& change) {
  // Held over both the change and the write, so files reach the disk in the order of the changes
  // and an older map cannot replace a newer one. `change` must not call Get or Checkpoint on this
  // store: the mutex is not recursive.
  std::lock_guard hold(mu_);
  auto it = routes_.find(route);
  if (it == routes_.end()) it = routes_.emplace(std::string(route), BatchRouteState{}).first;
  change(it->second);
  return saveBatchState(workDir_, routes_);
}

std::expected<std::shared_ptr<BatchStateStore>, errors::Error> newBatchStateStore(const std::string& workDir) {
  objectstore::LockOptions options;
  options.Owner = "publishflow-batch";
  options.RecoverOrphaned = true;
  auto lock = objectstore::NewLockManagerAt(workDir).Acquire(kBatchStateLockName, options);
  if (!lock) {
    // Only a lock held elsewhere gets the busy tag. Other failures to take the lock are wrapped
    // without it, so batchStateBusy is false for them.
    if (objectcontract::HasErrorKind(lock.error(), objectstore::ErrDownloadRuntimeLockHeld())) {
      return std::unexpected(errors::Typed(
          fmt::format("另一个批量命令正在使用该父工作目录的批状态 ({}), 本次未执行任何路",
                      pathutils::JoinPath(workDir, kBatchStateFile)),
          PbBatchStateBusyTag{}, lock.error()));
    }
    return std::unexpected(errors::Wrap(fmt::format("批状态锁获取失败 ({}): {}", workDir, lock.error().Text()),
                                        lock.error()));
  }
  // What a save killed midway left (we hold the state now).
  (void)pathutils::RemoveAbandonedWriterFiles(pathutils::JoinPath(workDir, kBatchStateFile));
  // The state is read only after the lock is taken. Read earlier, the map could miss entries
  // another command was still saving, and the first checkpoint here would then erase them from the
  // file.
  auto loaded = loadBatchState(workDir);
  if (!loaded) {
    (void)lock->Release();
    // The lock was released by hand just above because no store exists yet whose destructor would
    // do it.
    return std::unexpected(loaded.error());
  }
  // The constructor is private and open only to this friend function, so std::make_shared could
  // not call it.
  std::shared_ptr<BatchStateStore> store(new BatchStateStore());
  store->workDir_ = workDir;
  store->routes_ = std::move(*loaded);
  store->lock_ = *lock;
  return store;
}

bool batchStateBusy(const errors::Error& err) { return errors::As<PbBatchStateBusyTag>(err) != nullptr; }

std::vector<BatchRouteOutcome> runBatchRoutes(const ctx::Context& context, const std::vector<std::string>& routes,
                                              std::chrono::milliseconds spacing, const BatchRouteRun& run,
                                              const BatchRouteAfter& after) {
  // Sized before any task starts: each task writes just its own element, so the vector needs no
  // lock and is never reallocated under a running task.
  std::vector<BatchRouteOutcome> slots(routes.size());
  auto task = [&](std::size_t i) {
    BatchRouteOutcome& slot = slots[i];
    slot.Name = routes[i];
    try {
      // The limit is created inside the task, so a route's time starts when the route does and the
      // waiting between starts is not charged to it.
      ctx::TimeLimit limit(context, kBatchRouteDeadline);
      auto [payload, err] = run(limit.context(), routes[i]);
      if (after) {
        errors::Error hookErr = after(routes[i], payload, err);
        // The hook runs even after a failed route, but its error is kept only when the route had
        // none, so the first cause is not hidden.
        if (hookErr && !err) err = std::move(hookErr);
      }
      slot.Payload = std::move(payload);
      slot.Err = std::move(err);
    } catch (const std::exception& e) {
      // An exception from the run or the hook ends here, because one leaving a thread would
      // terminate the process. The payload is cleared so that the outcome is an error alone.
      slot.Payload.reset();
      slot.Err = errors::New(fmt::format("route panic: {}", e.what()));
    } catch (...) {
      slot.Payload.reset();
      slot.Err = errors::New("route panic: unknown fault");
    }
  };
  {
    std::vector<std::jthread> tasks;
    bool wait = spacing.count() > 0;
    for (std::size_t i = 0; i < routes.size(); ++i) {
      // With four routes and 500 ms the starts fall near 0, 500, 1000 and 1500 ms. Once a wait is
      // cut short, the remaining routes start without waiting under the ended context, so each
      // still gets an outcome.
      if (i > 0 && wait && !sleepWithContext()(context, spacing)) wait = false;
      try {
        tasks.emplace_back(task, i);
      } catch (const std::system_error&) {
        task(i);  // no thread to be had: this route runs on the calling thread
      }
    }
  }  // every task joined
  return slots;
}

std::pair<ir::JSONValue, errors::Error> runRouteFlow(const ctx::Context& context, const CommandFlow& flow,
                                                     const Json& params) {
  // Each route gets a state of its own, so routes running side by side share no parameters or
  // results through it.
  FlowState state;
  state.Params = ir::JSONValue(params);
  auto result = flow.ExecuteWithStderr(context, state, [](std::string_view) {});
  if (!result) return {ir::JSONValue(), result.error()};
  // The pointer form of any_cast gives null for another type instead of throwing. A result that is
  // not a JSON object leaves the payload empty, which routeFailureText reports as "命令无输出".
  if (const auto* j = std::any_cast<Json>(&result->Payload); j != nullptr && j->is_object()) {
    return {ir::JSONValue(*j), errors::Error()};
  }
  return {ir::JSONValue(), errors::Error()};
}

// An error comes first, then a missing payload, then a halt. Other statuses, including an absent
// one, are not failures. A halt with message "缺图" and next_step "补图" gives "缺图; 补图".
std::string routeFailureText(const BatchRouteOutcome& outcome) {
  if (outcome.Err) return errors::PublicMessage(outcome.Err);
  if (!outcome.Payload) return "命令无输出";
  const Json& payload = *outcome.Payload;
  const std::string status = pbMemberText(payload, "status");
  if (status != "pending_fix" && status != "pending_dependency") return {};
  std::string text(strutil::TrimSpace(pbMemberText(payload, "message")));
  std::string next(strutil::TrimSpace(pbMemberText(payload, "next_step")));
  if (!next.empty() && next != "<nil>") text += "; " + next;
  return text;
}

Json buildBatchPayload(std::string_view stage, const FlowState& state, const std::vector<std::string>& routes,
                       std::int64_t batchTotal, const std::vector<BatchFailure>& failures,
                       std::vector<std::string> skipped, const Json& extra) {
  std::sort(skipped.begin(), skipped.end());
  Json failed = Json::array();
  for (const BatchFailure& f : failures) failed.push_back(Json{{"name", f.Name}, {"error", f.Error}});
  const auto total = static_cast<std::int64_t>(routes.size());
  Json out = {{"status", "done"},
              {"stage", stage},
              {"batchIndex", intParam(state.Params, "batch_index", 1)},
              {"batchTotal", batchTotal},
              {"total", total},
              {"succeeded", total - static_cast<std::int64_t>(failures.size())},
              {"failed", std::move(failed)},
              {"skippedValid", skipped}};
  if (extra.is_object()) {
    // Comes after the standard members, so a key of `extra` with the same name replaces the value
    // set above.
    for (const auto& [k, v] : extra.items()) out[k] = v;
  }
  if (!out.contains(agentcontract::kOutcomeCountsKey)) {
    // A route already valid and skipped counts as made; one still being
    // processed upstream is on its way, not failed.
    std::set<std::string> failedRoutes;
    // A route may bring several failures, since the publish stage can add one per item, so names
    // are counted once. With 5 routes, failures for a, a and b, and 1 pending, failed is 2 and
    // made is 5 - 2 - 1 = 2.
    for (const BatchFailure& f : failures) failedRoutes.insert(f.Name);
    const Json* pending = jsonstrict::Member(out, "pending");
    const auto pendingCount = pending != nullptr && pending->is_array() ? static_cast<std::int64_t>(pending->size()) : 0;
    const auto failedCount = static_cast<std::int64_t>(failedRoutes.size());
    out[agentcontract::kOutcomeCountsKey] = agentcontract::OutcomeCountsJSON(
        {.total = total,
         .made = std::max<std::int64_t>(0, total - failedCount - pendingCount),
         .failed = failedCount,
         .pending = pendingCount,
         .reason = std::string(kAllRoutesFailed)});
  }
  return out;
}

}  // namespace sellbox::execpipeline
