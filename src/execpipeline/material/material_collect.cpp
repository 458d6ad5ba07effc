// The collect stage: seeding result inputs, checking the work directory's result files (complete, every picture
// a remote link that answers), packing them into an archive in memory and uploading it, in the three flows
// analysis, url-publish and patch. Every step aborts the flow on failure; a dry run skips upload and submission.
#include "execpipeline/material/material_collect.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <semaphore>
#include <set>
#include <system_error>
#include <thread>

#include "docs/package/zip.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/readers/pdf.hpp"
#include "execpipeline/material/document_text.hpp"
#include "execpipeline/material/material_collect_internal.hpp"
#include "execpipeline/material/material_upload.hpp"
#include "execpipeline/material/template_assembly.hpp"
#include "execpipeline/publish/merge_patch.hpp"
#include "execpipeline/shared/reasons.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "pathutils/input.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

using material_collect_internal::joinTexts;
using material_collect_internal::kSnapshotRetry;
using material_collect_internal::pathExists;

// The two tables the directory check and the packer both walk.
const std::vector<std::string>& requiredResultFiles() {
  // The static table is built once on first use and handed out by reference. Its order matters
  // twice: validation lists missing names in this order, and the packer adds entries in it. A name
  // added here becomes mandatory for the analysis mode and needs its own branch in resultFileMaker
  // to get a specific hint.
  static const std::vector<std::string> files{"extracted_texts.json", "image_list.json", "decoration_plan.json"};
  return files;
}
// The form of a required result file and what writes it, for the refusal
// that names it.
std::string resultFileMaker(std::string_view name) {
  if (name == "extracted_texts.json") {
    return "JSON 数组 [{\"filename\":...,\"content\":...}], 由 sellbox publishflow material-extract --work_dir "
           "<工作目录> 写出";
  }
  if (name == "image_list.json") {
    return "JSON 字符串数组 (图片的 HTTPS CDN 链接), 由 material-extract 写出本地图片名后, 上传 CDN 并用链接覆盖";
  }
  if (name == "decoration_plan.json") {
    return "JSON 对象 {\"decorationPlan\":\"premium|standard|none|minimal\"}, 由 material-collect "
           "--decoration-plan <方案> 写出";
  }
  // Fallback for a name without a branch above; with the present table of three names it is not
  // reached.
  return "由上游步骤写出";
}

// Absence of one of these is accepted silently by the packer, while a file that exists but fails
// to read still fails the whole archive. The directory step does not walk this table; it looks at
// pdf_pages.json separately.
const std::vector<std::string>& optionalResultFiles() {
  static const std::vector<std::string> files{"pdf_pages.json", "user_query.json", "template.json"};
  return files;
}

// The seeded files share these encoder options, so a change here alters both user_query.json and
// decoration_plan.json.
std::string compactJSON(const Json& value) {
  jsonstrict::EncodeOptions enc;
  enc.escape_html = true;
  return jsonstrict::Encode(value, enc);
}

// Writes one seeded file and checks it can be found afterwards.
std::expected<void, errors::Error> seedFile(const std::string& resultDir, const std::string& name, const Json& value) {
  // The atomic write reports its own failure, and the stat after it is a second gate: seeding
  // counts as done only when the file can be found under its final path.
  const std::string path = pathutils::JoinPath(resultDir, name);
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0644;
  if (auto wrote = pathutils::WriteFileAtomic(path, compactJSON(value), opts); !wrote) {
    return std::unexpected(errors::Wrapf(fmt::format("写 {} 失败", name), wrote.error()));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(errors::Wrapf(fmt::format("GATE 失败: result/{} 不可读", name),
                                         errors::FromErrno("stat", path, errno)));
  }
  return {};
}

// One link's outcome in three states: ok set means it answered, ok unset with an empty err means
// it was refused, and a set err means the probe itself failed. The caller must test err first,
// because ok is false in the last two cases alike.
struct Probe {
  std::string url;
  bool ok = false;
  errors::Error err;
};

// Probes the links in parallel and returns the results in link order. The vector gets its full
// size up front and each task writes only the element of its own index, so no lock is needed and
// no element moves while threads run.
std::vector<Probe> probeAll(const ctx::Context& context, const std::vector<std::string>& links) {
  std::vector<Probe> probes(links.size());
  std::counting_semaphore<8> slots(8);
  {
    // This inner scope ends before probes is returned. Destroying the vector joins every jthread,
    // so no task can still be writing a result or touching the semaphore, which was declared
    // outside and therefore outlives them.
    std::vector<std::jthread> tasks;
    tasks.reserve(links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
      // The slot is taken on the looping thread before the new one starts, so the limit covers
      // thread creation as well as probing. With 20 links the first 8 start at once and the ninth
      // waits here until a running task releases its slot.
      slots.acquire();
      auto task = [&context, &links, &probes, &slots, i] {
        Probe& p = probes[i];
        p.url = links[i];
        auto reached = probeURLReachable()(context, links[i]);
        if (reached) {
          p.ok = *reached;
        } else {
          p.err = reached.error();
        }
        slots.release();
      };
      try {
        tasks.emplace_back(task);
      } catch (const std::system_error&) {
        // The slot taken for this link is still held at this point; the task releases it itself,
        // just as it would on its own thread, so the count stays balanced on both paths.
        task();  // no thread to be had: probe on this one
      }
    }
  }  // every task has ended here
  return probes;
}

errors::Error packFailure(const errors::Error& cause) {
  return errors::NewInternal(
      fmt::format("pack result/: {}", cause.Text()),
      {errors::WithReason(reasons::kMaterialPackFailed),
       errors::WithHint("打包 result/ 失败, 通常为本地文件读取问题, 请确认 result/ 下文件可读后重试"),
       errors::WithCause(cause)});
}

}  // namespace

namespace material_collect_internal {

// stat follows symbolic links, so a dangling link counts as absent, as does a path below a
// directory that may not be searched. The type is not looked at: a directory with the wanted name
// counts as present.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}


errors::Error flowStateCorrupted(std::string message) {
  return errors::NewInternal(std::move(message), {errors::WithReason(reasons::kFlowStateCorrupted)});
}

std::string joinTexts(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items, sep));
}

}  // namespace material_collect_internal

std::expected<std::string, errors::Error> writeCollectArchive(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  // Leaving out dates keeps the time of the run out of the archive, so packing the same entries
  // again does not differ on that account.
  return docs::writeZipArchive(entries, /*undated=*/true);
}

std::expected<std::string, errors::Error> resolveCollectWorkDir(const ctx::Context& context, FlowState& state,
                                                                std::string_view workDirHint) {
  const std::string wd = stringParam(state.Params, "work_dir", "");
  if (wd.empty()) {
    return std::unexpected(haltPendingFix(state, "缺少 work_dir 参数",
                                          fmt::format("请传入 --work_dir <{}> 后重试 material-collect", workDirHint)));
  }
  auto abs = absoluteCleanPath(wd);
  if (!abs) {
    return std::unexpected(haltPendingFix(state, fmt::format("work_dir 路径无法解析: {}", wd),
                                          "请检查路径合法性后重试 material-collect"));
  }
  // Stored before the checks below, so the state holds the absolute path even when one of them
  // ends the flow.
  state.Set("work_dir", *abs);
  // The directory is the caller's: a late file system is waited for briefly,
  // then the run is refused by name rather than asked to be retried.
  if (auto present = awaitStepInputFile(
          context, *abs, fmt::format("work_dir 目录不存在: {}", *abs),
          fmt::format("--work_dir 应是已创建的{}; 创建该目录后再运行 material-collect", workDirHint));
      !present) {
    return std::unexpected(present.error());
  }
  struct stat st;
  // Two failures are kept apart here: a path that cannot be examined passes on the system error,
  // while a path that is an ordinary file halts with the advice to give a directory.
  if (::stat(abs->c_str(), &st) != 0) {
    return std::unexpected(errors::Wrapf("work_dir not accessible", errors::FromErrno("stat", *abs, errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(haltPendingFix(state, fmt::format("work_dir 不是目录: {}", *abs),
                                          "work_dir 必须是目录而不是文件, 请传入正确的工作目录后重试 material-collect"));
  }
  return *abs;
}

std::expected<void, errors::Error> seedResultDir(const std::string& resultDir, std::string_view query,
                                                 std::string_view plan) {
  // Returning before the directory is created means a run without seed parameters leaves the disk
  // untouched, and result files from an earlier run stay as they are.
  if (query.empty() && plan.empty()) return {};
  if (auto made = pathutils::MkdirAll(resultDir, 0755); !made) {
    return std::unexpected(errors::Wrapf("创建 result 目录失败", made.error()));
  }
  if (!query.empty()) {
    // A braced pair whose first element is a string becomes a JSON object, giving
    // {"user_query":"..."} here and, for the plan premium, {"decorationPlan":"premium"} below. The
    // files are written one after the other without rollback: if the plan fails, user_query.json
    // remains.
    if (auto seeded = seedFile(resultDir, "user_query.json", Json{{"user_query", query}}); !seeded) return seeded;
  }
  if (!plan.empty()) {
    if (auto seeded = seedFile(resultDir, "decoration_plan.json", Json{{"decorationPlan", plan}}); !seeded) {
      return seeded;
    }
  }
  return {};
}

std::expected<std::string, errors::Error> seedQueryParam(FlowState& state) {
  const std::string queryFile = stringParam(state.Params, "user_query_file", "");
  // The file parameter wins when both are given. Text passed directly is returned as it is,
  // without the mark removal and trimming applied to file contents.
  if (queryFile.empty()) return stringParam(state.Params, "user_query", "");
  // If the path cannot be made absolute, the text as given is used, so the read below produces the
  // refusal instead of a separate path error.
  const std::string path = absoluteCleanPath(queryFile).value_or(queryFile);
  auto bytes = pathutils::ReadInputFile(path, {.bound = pathutils::kTextInput});
  if (!bytes) {
    // The file is the caller's input: its refusal (missing, unreadable, too
    // large) is the command's own error, not a fix-and-retry halt.
    return std::unexpected(inputFileRefusal(
        bytes.error(), "--user-query-file 应指向已存在、可读的用户需求文本文件; 改正路径, 或改用 --user-query "
                       "直接传文本, 再运行 material-collect"));
  }
  std::string_view text = *bytes;
  // The mark has to go before trimming, because it stands in front of any leading blanks and would
  // shield them. The view points into bytes, which lives until the trimmed result is returned.
  if (strutil::StartsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  return strutil::Trim(text);
}

std::expected<void, errors::Error> stepSeedResultInputs(const ctx::Context&, FlowState& state) {
  const std::string plan = stringParam(state.Params, "decoration_plan", "");
  auto seeded = seedQueryParam(state);
  if (!seeded) return std::unexpected(seeded.error());
  const std::string query = std::move(*seeded);
  // With nothing to seed the step succeeds even without work_dir; the directory step that follows
  // reports the missing parameter.
  if (plan.empty() && query.empty()) return {};
  // The plan is checked before anything is written, since seedResultDir takes whatever it is
  // given. A bad plan therefore leaves neither file behind, even when the query is fine.
  if (!plan.empty() && !decorationPlans().contains(plan)) {
    return std::unexpected(haltPendingFix(state, fmt::format("decoration-plan 非法: {}", strutil::Quote(plan)),
                                          "请传 --decoration-plan <premium|standard|none|minimal> (来自唯一一次 "
                                          "plan_select) 后重试"));
  }
  const std::string wd = stringParam(state.Params, "work_dir", "");
  if (wd.empty()) {
    return std::unexpected(
        haltPendingFix(state, "缺少 work_dir 参数", "请传入 --work_dir <工作目录> 后重试 material-collect"));
  }
  auto abs = absoluteCleanPath(wd);
  if (!abs) {
    return std::unexpected(haltPendingFix(state, fmt::format("work_dir 路径无法解析: {}", wd),
                                          "请检查路径合法性后重试 material-collect"));
  }
  state.Set("work_dir", *abs);
  // Seeding comes before the directory step, so after a successful write result/ already exists.
  // If extraction has not run, the next step then refuses for the individual missing files, not
  // for the missing directory.
  if (auto seeded = seedResultDir(pathutils::JoinPath(*abs, "result"), query, plan); !seeded) {
    return std::unexpected(haltPendingFix(
        state, seeded.error().Text(),
        "播种 result/ 输入文件失败, 修复后重试 material-collect (未进入打包上传, 无云端副作用)"));
  }
  return {};
}

// An unreadable or malformed list yields false on purpose of order, not as approval: the caller
// goes on to validateAndPruneRemoteImageList, which reads the file again and reports the precise
// problem. An empty list is false too, having no local entry.
bool hasLocalEntries(const std::string& path) {
  auto text = readExternalBytesOrRaw(path);
  if (!text) return false;
  auto list = decodeTextList(*text);
  if (!list) return false;
  for (const auto& entry : *list) {
    if (!isRemoteLink(entry)) return true;
  }
  return false;
}

std::expected<void, errors::Error> validateAndPruneRemoteImageList(const ctx::Context& context, FlowState& state,
                                                                   const std::string& path, std::string_view label) {
  auto raw = pathutils::ReadInputFile(path, {.bound = pathutils::kJSONInput});
  if (!raw) {
    if (errors::Is(raw.error(), errors::Condition::NotExist)) return {};
    // Refusals of a kind other than Unreadable are returned unchanged, keeping their own message.
    // Unreadable ones, and errors that are not an InputRefusal at all, become a halt that asks for
    // the file permissions to be checked.
    const auto* refusal = errors::As<pathutils::InputRefusal>(raw.error());
    if (refusal != nullptr && refusal->kind != pathutils::InputRefusal::Kind::Unreadable) {
      return std::unexpected(raw.error());
    }
    return std::unexpected(haltPendingFix(state, fmt::format("{} 不可读", label),
                                          fmt::format("请检查 {} 的文件权限并修复后重试 material-collect", label)));
  }
  std::string text = std::move(*raw);
  // When the bytes cannot be normalized the raw text is kept, and the list decoder below decides
  // whether it is acceptable.
  if (auto utf8 = normalizeExternalBytes(text, path)) text = std::move(*utf8);
  auto list = decodeTextList(text);
  if (!list) {
    return std::unexpected(haltPendingFix(
        state, fmt::format("{} 不是合法的 JSON 字符串数组", label),
        fmt::format("请重新生成 {} (内容应为 CDN URL 字符串数组) 后重试 material-collect。若确认文件内容正确, "
                    "可能由平台文件系统快照延迟导致读到写入中的文件, 等待 2 秒后直接重试即可",
                    label)));
  }
  if (list->empty()) return {};

  const std::vector<Probe> probes = probeAll(context, *list);
  std::vector<std::string> unreachable, failures;
  for (const Probe& p : probes) {
    // A probe that failed proves nothing about the link, so it goes to failures and stays in the
    // list. If all of 10 probes fail this way, nothing is removed, the halt below does not trigger
    // and only a warning is printed.
    if (p.err) {
      failures.push_back(fmt::format("{} ({})", p.url, p.err.Text()));
    } else if (!p.ok) {
      unreachable.push_back(p.url);
    }
  }
  // Multiplying avoids the rounding of an integer division. With 12 links, 3 refused pass since 12
  // < 12 is false, and 9 remain; 4 refused halt since 12 < 16. A list of up to three links halts
  // on a single refusal. Because at least three quarters survive, pruning never empties the list.
  if (list->size() < 4 * unreachable.size()) {
    std::vector<std::string> examples(unreachable.begin(),
                                      unreachable.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(5, unreachable.size())));
    return std::unexpected(haltPending(
        state,
        fmt::format("{} 中 {}/{} 的 CDN 图片尚不可访问 (示例: {})", label, unreachable.size(), list->size(),
                    joinTexts(examples, ", ")),
        fmt::format("可能 CDN 上传未真正成功; 请用 read 工具重新上传 result/ 下的本地图片素材, 用返回的 HTTPS 链接覆盖 "
                    "{} 后再重试 material-collect。若已确认链接正确且可访问, 可能由平台文件系统快照延迟或 CDN "
                    "生效延迟引起, 等待 2 秒后直接重试即可",
                    label),
        examples));
  }
  if (!unreachable.empty()) {
    // Removal goes by link text: if a link occurs twice and either probe was refused, both
    // occurrences are dropped. The remaining entries keep their order.
    const std::set<std::string, std::less<>> refused(unreachable.begin(), unreachable.end());
    Json kept = Json::array();
    for (const auto& entry : *list) {
      if (!refused.contains(entry)) kept.push_back(entry);
    }
    // Atomic: a torn rewrite would lose the links the agent uploaded.
    if (auto wrote = writeMaterialJSON(path, kept, /*finalLineBreak=*/true); !wrote) {
      return std::unexpected(
          errors::NewInternal(fmt::format("write pruned {}: {}", label, wrote.error().Text()),
                              {errors::WithReason(reasons::kFlowStateCorrupted), errors::WithCause(wrote.error())}));
    }
    std::cerr << fmt::format("WARN: {} 删除 {} 条不可达 CDN 链接 (保留 {} 条): {}\n", label, unreachable.size(),
                             kept.size(), joinTexts(unreachable, ", "));
  }
  if (!failures.empty()) {
    std::cerr << fmt::format("WARN: {} 中 {} 条 URL 探测异常(网络/5xx),按可达处理: {}\n", label, failures.size(),
                             joinTexts(failures, "; "));
  }
  return {};
}

std::expected<void, errors::Error> stepValidateProductMaterialWorkDir(const ctx::Context& context, FlowState& state) {
  auto wd = resolveCollectWorkDir(context, state, "analysis 工作目录");
  if (!wd) return std::unexpected(wd.error());
  const std::string resultDir = pathutils::JoinPath(*wd, "result");
  struct stat st;
  // A missing result/ is a validation refusal, not a retry halt, because waiting does not create
  // it; extraction has to be run first.
  if (::stat(resultDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(errors::NewValidation(
        fmt::format("素材提取产物 result/ 目录尚未生成: {}", *wd),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("input_file_unreadable"),
         errors::WithHint("result/ 由 sellbox publishflow material-extract --work_dir <工作目录> 写出 "
                          "(extracted_texts.json, image_list.json); 先执行它, 再重试 material-collect"),
         errors::WithDetails(nlohmann::ordered_json{{"missing", {"result/"}}, {"workDir", *wd}})}));
  }
  // All names are collected before refusing, so one run reports the complete list. Only presence
  // is tested here; the contents of image_list.json are examined further down.
  std::vector<std::string> missing;
  for (const auto& name : requiredResultFiles()) {
    if (!pathExists(pathutils::JoinPath(resultDir, name))) missing.push_back(name);
  }
  if (!missing.empty()) {
    // No running step is about to write these: each is named with its form
    // and what makes it, and the agent fixes the input instead of retrying.
    std::vector<std::string> what;
    for (const std::string& name : missing) what.push_back(fmt::format("result/{}: {}", name, resultFileMaker(name)));
    return std::unexpected(errors::NewValidation(
        fmt::format("素材提取产物缺失: {} (work_dir {})", joinTexts(missing, ", "), *wd),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("input_file_unreadable"),
         errors::WithHint(joinTexts(what, "；") + "。补齐后重试 material-collect"),
         errors::WithDetails(nlohmann::ordered_json{{"missing", missing}, {"workDir", *wd}})}));
  }

  const std::string imageList = pathutils::JoinPath(resultDir, "image_list.json");
  const std::string pdfPages = pathutils::JoinPath(resultDir, "pdf_pages.json");
  // Both picture lists are examined before halting, so the caller learns of every outstanding
  // upload at once. This check also comes before probing, so local paths left in image_list.json
  // are reported as unfinished uploads and not as dead links.
  std::vector<std::string> pending, instructions;
  if (hasLocalEntries(imageList)) {
    pending.push_back("image_list.json");
    instructions.push_back(
        "用 read 工具把 result/ 下原始图片素材逐张上传 CDN, 用返回的 HTTPS 链接覆盖 image_list.json "
        "(保持原顺序、不要混入 PDF 分页图)");
  }
  // pdf_pages_local.json signals that there are page pictures to upload. Without it pdf_pages.json
  // is not demanded, but if that file exists its links are still probed below.
  if (pathExists(pathutils::JoinPath(resultDir, "pdf_pages_local.json"))) {
    if (!pathExists(pdfPages)) {
      pending.push_back("pdf_pages.json (缺失)");
      instructions.push_back(
          "用 read 工具把 pdf_pages_local.json 中列出的 result/pdf_pages/*.jpg 逐张上传 CDN, 把返回的 HTTPS "
          "链接按相同顺序写入新文件 result/pdf_pages.json (独立于 image_list.json, 不要合并)");
    } else if (hasLocalEntries(pdfPages)) {
      pending.push_back("pdf_pages.json");
      instructions.push_back("pdf_pages.json 中仍是本地路径, 请用 read 工具把 result/pdf_pages/*.jpg 上传 CDN 后用 "
                             "HTTPS 链接覆盖");
    }
  }
  if (!pending.empty()) {
    return std::unexpected(haltPending(
        state, fmt::format("CDN 上传尚未完成: {}", joinTexts(pending, ", ")),
        fmt::format("{}。完成后再重试 material-collect。若已确认 CDN 链接已正确写入, {}", joinTexts(instructions, "；"),
                    kSnapshotRetry),
        pending));
  }

  // Pruning rewrites the lists on disk, so it must come before packing, which reads the same files
  // again and thereby archives the reduced lists.
  if (auto pruned = validateAndPruneRemoteImageList(context, state, imageList, "image_list.json"); !pruned) {
    return pruned;
  }
  if (pathExists(pdfPages)) {
    if (auto pruned = validateAndPruneRemoteImageList(context, state, pdfPages, "pdf_pages.json"); !pruned) {
      return pruned;
    }
  }
  state.Set("work_dir", *wd);
  // Set only after every check has passed. The packing step refuses to run while this value is
  // empty, so it depends on this step having succeeded.
  state.Set("result_dir", resultDir);
  return {};
}

std::expected<std::string, errors::Error> packProductMaterialResult(const std::string& resultDir) {
  std::vector<std::pair<std::string, std::string>> entries;
  // Reads one file completely and appends it under its bare name. Entries follow call order,
  // required files first, and the first failure abandons the archive, so no partial one is
  // returned.
  auto add = [&](const std::string& name) -> std::expected<void, errors::Error> {
    auto bytes = readExternalBytesOrRaw(pathutils::JoinPath(resultDir, name));
    if (!bytes) return std::unexpected(errors::Wrapf(fmt::format("add {}", name), bytes.error()));
    entries.emplace_back(name, std::move(*bytes));
    return {};
  };
  for (const auto& name : requiredResultFiles()) {
    if (auto added = add(name); !added) return std::unexpected(added.error());
  }
  for (const auto& name : optionalResultFiles()) {
    if (!pathExists(pathutils::JoinPath(resultDir, name))) continue;
    if (auto added = add(name); !added) return std::unexpected(added.error());
  }
  return writeCollectArchive(entries);
}

std::expected<void, errors::Error> stepPackAndUploadProductMaterial(const ctx::Context& context, FlowState& state) {
  const std::string resultDir = state.GetString("result_dir");
  if (resultDir.empty()) {
    return std::unexpected(material_collect_internal::flowStateCorrupted("result_dir not set (step 1 must run first)"));
  }
  auto archive = packProductMaterialResult(resultDir);
  if (!archive) return std::unexpected(packFailure(archive.error()));
  // The archive stays in memory and no temporary file is made. Recording comes after the upload
  // has returned a link, so a failed upload leaves no package in the state.
  auto url = uploadViaMCP(context, *archive, "material_upload.zip");
  if (!url) return std::unexpected(uploadFailureError(url.error()));
  recordUploadedPackage(state, std::move(*url), *archive);
  return {};
}

namespace {

// The two template collects differ only in the folder they check and in
// what they pack and upload.
CommandFlow templateCollectFlow(std::string validateName, decltype(FlowStep::Run) validate,
                                decltype(FlowStep::Run) packAndUpload) {
  // The last field of each step marks what a dry run skips. Seeding, validation and assembly carry
  // false, so a dry run still writes seeds and prunes lists on disk. Validation must precede
  // packing because it sets result_dir, and assembly must precede it too, since packing picks up
  // template.json only if it exists by then.
  return AbortingFlow({{"seed-result-inputs", stepSeedResultInputs, false},
                       {std::move(validateName), std::move(validate), false},
                       {"assemble-template", stepAssembleTemplateJSON, false},
                       {"pack-and-upload", std::move(packAndUpload), true},
                       {"submit-material-analysis", stepSubmitMaterialAnalysis, true},
                       {"build-output", stepBuildProductMaterialOutput, true}});
}

}  // namespace

CommandFlow newProductMaterialCollectFlow() {
  return templateCollectFlow("validate-work-dir", stepValidateProductMaterialWorkDir, stepPackAndUploadProductMaterial);
}

CommandFlow newMaterialCollectURLPublishFlow() {
  return templateCollectFlow("validate-url-publish-dir", stepValidateURLPublishWorkDir, stepPackAndUploadURLPublish);
}

CommandFlow newMaterialCollectPatchFlow() {
  // This flow has no seeding or template step. The directory step must come first, because it sets
  // the patch_file value that packing requires; both checks also run in a dry run, so the patch is
  // examined without being uploaded or removed.
  return AbortingFlow({{"validate-patch-dir", stepValidatePatchWorkDir, false},
                       {"validate-patch-content", stepValidatePatchContent, false},
                       {"pack-and-upload-patch", stepPackAndUploadPatch, true},
                       {"build-output", stepBuildProductMaterialOutput, true}});
}

}  // namespace sellbox::execpipeline
