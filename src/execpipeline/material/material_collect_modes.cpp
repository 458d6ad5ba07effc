// The url-publish and patch modes of the collect stage.
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "execpipeline/material/material_collect.hpp"
#include "execpipeline/material/material_collect_internal.hpp"
#include "execpipeline/material/material_upload.hpp"
#include "execpipeline/material/template_assembly.hpp"
#include "execpipeline/shared/reasons.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

using material_collect_internal::kSnapshotRetry;
using material_collect_internal::pathExists;

// Used both by validation and by packing, so a name added here becomes required and is archived as
// well. The optional template.json is left out for that reason and added by the packing step.
const std::vector<std::string>& urlPublishFiles() {
  static const std::vector<std::string> files{"url_publish.json", "decoration_plan.json"};
  return files;
}

std::string commaList(const std::vector<std::string>& items) { return material_collect_internal::joinTexts(items, ", "); }

// Names "*merge_patch*.json": merge_patch somewhere before the final .json.
bool isMergePatchName(std::string_view name) {
  constexpr std::string_view suffix = ".json";
  // The size test comes first so that the subtraction cannot wrap around for names shorter than
  // the suffix.
  if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return false;
  // Only the part before the suffix is searched. "v2_merge_patch_a.json" has the stem
  // "v2_merge_patch_a" and matches; "merge_patch.json.bak" already failed the suffix test.
  return name.substr(0, name.size() - suffix.size()).find("merge_patch") != std::string_view::npos;
}

std::vector<std::string> patchFilesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives the same empty result as one without a patch, so the
  // caller reports that no file was found.
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!isMergePatchName(name)) continue;
    struct stat st;
    // Only entries known to be directories are dropped. When stat fails, for instance on a
    // dangling link, the name is kept and counts as a candidate, so the problem surfaces later
    // when the file is read.
    if (::stat(pathutils::JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the list in the halt for several patches the same
  // from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::expected<void, errors::Error> stepValidateURLPublishWorkDir(const ctx::Context& context, FlowState& state) {
  auto wd = resolveCollectWorkDir(context, state, "URL 发品工作目录");
  if (!wd) return std::unexpected(wd.error());
  const std::string resultDir = pathutils::JoinPath(*wd, "result");
  std::vector<std::string> missing;
  // decoration_plan.json may have been written by the seeding step just before, when the plan was
  // passed as a parameter. Here it is tested only for presence, while url_publish.json is also
  // parsed.
  for (const auto& name : urlPublishFiles()) {
    if (!pathExists(pathutils::JoinPath(resultDir, name))) missing.push_back(name);
  }
  if (!missing.empty()) {
    return std::unexpected(haltPending(
        state, fmt::format("URL 发品清单尚未就绪, 以下文件缺失: {}", commaList(missing)),
        fmt::format("请先在 result/ 下生成 url_publish.json(URL+诉求清单) 与 decoration_plan.json 再重试 "
                    "material-collect。若已确认文件已正确生成, {}",
                    kSnapshotRetry),
        missing));
  }
  auto text = readExternalBytesOrRaw(pathutils::JoinPath(resultDir, "url_publish.json"));
  if (!text) {
    return std::unexpected(
        haltPendingFix(state, "url_publish.json 不可读", "请检查文件权限并修复后重试 material-collect"));
  }
  auto value = jsonstrict::Decode(*text);
  // This tests only the outer shape. A null element is let through so that the loop below can name
  // it by position; a number or text among the elements rejects the whole file.
  const bool objects = value && value->is_array() &&
                       std::all_of(value->begin(), value->end(), [](const Json& e) { return e.is_object() || e.is_null(); });
  if (!objects) {
    return std::unexpected(haltPendingFix(
        state, "url_publish.json 不是合法的 JSON 对象数组",
        "内容应为数组, 每条含 url 与该 URL 的 user_query 诉求原文, 请按 url-publish-format.md 重新生成后重试。若确认内容"
        "正确, 可能由平台文件系统快照延迟导致读到写入中的文件, 等待 2 秒后直接重试即可"));
  }
  if (value->empty()) {
    return std::unexpected(
        haltPendingFix(state, "url_publish.json 为空数组", "请至少写入 1 条 {url, user_query} 后重试 material-collect"));
  }
  std::vector<std::string> bad;
  // Goes through all entries before halting, so every bad one is reported together. Positions
  // count from 1: in a list of three whose second entry is null, the message names #2.
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Json& entry = (*value)[i];
    auto url = entry.is_object() ? entry.find("url") : entry.end();
    // The order of the tests matters: the iterator is compared with end before it is used, and
    // get_ref would throw on a value that is not a string, so is_string has to come first.
    const bool good = entry.is_object() && url != entry.end() && url->is_string() &&
                      isRemoteLink(url->get_ref<const std::string&>());
    if (!good) bad.push_back(fmt::format("#{}", i + 1));
  }
  if (!bad.empty()) {
    const Json details = bad;
    return std::unexpected(haltPendingFix(state, fmt::format("url_publish.json 中以下条目缺少合法 url 字段: {}", commaList(bad)),
                                          "每条必须包含以 http(s):// 开头的 url, 请修正后重试 material-collect",
                                          &details));
  }
  // Reached only after the list has passed every check; the packing step treats an empty
  // result_dir as a sign that this step did not run.
  state.Set("result_dir", resultDir);
  return {};
}

std::expected<void, errors::Error> stepPackAndUploadURLPublish(const ctx::Context& context, FlowState& state) {
  const std::string resultDir = state.GetString("result_dir");
  if (resultDir.empty()) return std::unexpected(material_collect_internal::flowStateCorrupted("result_dir not set (step 1 must run first)"));
  std::vector<std::string> names = urlPublishFiles();
  // The names are a copy of the shared table, so adding the optional file does not change what
  // later validation requires. Existence is tested now, after the assembly step has had its turn.
  if (pathExists(pathutils::JoinPath(resultDir, "template.json"))) names.emplace_back("template.json");
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& name : names) {
    auto bytes = readExternalBytesOrRaw(pathutils::JoinPath(resultDir, name));
    if (!bytes) {
      return std::unexpected(errors::NewInternal(
          fmt::format("pack {}: {}", name, bytes.error().Text()),
          {errors::WithReason(reasons::kMaterialPackFailed),
           errors::WithHint("打包 URL 发品清单失败, 通常为本地文件读取问题, 请确认文件可读后重试"),
           errors::WithCause(bytes.error())}));
    }
    entries.emplace_back(name, std::move(*bytes));
  }
  auto archive = writeCollectArchive(entries);
  if (!archive) {
    return std::unexpected(errors::NewInternal(fmt::format("finalize zip: {}", archive.error().Text()),
                                               {errors::WithReason(reasons::kMaterialPackFailed)}));
  }
  auto url = uploadViaMCP(context, *archive, "material_upload.zip");
  if (!url) return std::unexpected(uploadFailureError(url.error()));
  recordUploadedPackage(state, std::move(*url), *archive);
  return {};
}

std::expected<void, errors::Error> stepValidatePatchWorkDir(const ctx::Context& context, FlowState& state) {
  auto wd = resolveCollectWorkDir(context, state, "patch 工作目录");
  if (!wd) return std::unexpected(wd.error());
  const std::vector<std::string> found = patchFilesIn(*wd);
  // Several candidates are refused instead of picking one, since nothing here tells which patch is
  // meant. For a.merge_patch.json and b.merge_patch.json both names are returned as details and
  // neither is touched.
  if (found.size() > 1) {
    const Json details = found;
    return std::unexpected(haltPendingFix(state, fmt::format("work_dir 下存在多个 merge_patch 文件: {}", commaList(found)),
                                          "请只保留本次要提交的那一个, 删除其余文件后重试 material-collect", &details));
  }
  if (found.empty()) {
    return std::unexpected(haltPending(
        state, fmt::format("work_dir 下尚未找到符合 *merge_patch*.json 格式的文件: {}", *wd),
        fmt::format("请先按 material-edit-merge.md 3.1-3.3 生成 patch 文件再重试 material-collect。若已确认文件已正确"
                    "生成, {}",
                    kSnapshotRetry),
        {"*merge_patch*.json"}));
  }
  // Exactly one name is left at this point, so front() is valid. The full path is stored, and
  // packing and removal both work from it.
  state.Set("patch_file", pathutils::JoinPath(*wd, found.front()));
  return {};
}

std::expected<std::string, errors::Error> packMergePatch(const std::string& patchFile) {
  auto bytes = readExternalBytesOrRaw(patchFile);
  if (!bytes) return std::unexpected(errors::Wrapf(fmt::format("read {}", patchFile), bytes.error()));
  // The entry name is fixed, whatever the file was called: v2_merge_patch.json is also stored as
  // merge_patch/merge_patch.json.
  return writeCollectArchive({{"merge_patch/merge_patch.json", std::move(*bytes)}});
}

std::expected<void, errors::Error> stepPackAndUploadPatch(const ctx::Context& context, FlowState& state) {
  const std::string patchFile = state.GetString("patch_file");
  if (patchFile.empty()) return std::unexpected(material_collect_internal::flowStateCorrupted("patch_file not set (step 1 must run first)"));
  // The patch is read completely into the archive here, so nothing further is needed from the file
  // once the upload has succeeded.
  auto archive = packMergePatch(patchFile);
  if (!archive) {
    return std::unexpected(errors::NewInternal(fmt::format("pack merge_patch: {}", archive.error().Text()),
                                               {errors::WithReason(reasons::kMaterialPackFailed),
                                                errors::WithHint("打包 merge_patch.json 失败, 请确认文件可读后重试"),
                                                errors::WithCause(archive.error())}));
  }
  auto url = uploadViaMCP(context, *archive, "merge_patch.zip");
  // Returning here keeps the patch on disk when the upload fails, so a retry finds it again. The
  // removal below must stay after this check.
  if (!url) return std::unexpected(uploadFailureError(url.error()));
  // The patch is consumed by its upload; a patch left behind only makes the
  // next run find it again, so a failed removal is not an error.
  (void)::unlink(patchFile.c_str());
  recordUploadedPackage(state, std::move(*url), *archive);
  return {};
}

}  // namespace sellbox::execpipeline
