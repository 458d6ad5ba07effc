/*
 * Compares the category predicted for a product's texts and images with the category of its
 * template. The first step turns the parameters and the files under the work directory into four
 * state entries; the second sends the texts and images to the prediction tool and writes the
 * result payload, so the steps must run in this order. Text and template files that cannot be read
 * or parsed count as having no content, and the step halts when no source gave a value. A
 * differing category is reported in a finished payload, not as an error.
 */
#include "execpipeline/excel/category_check.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "execpipeline/excel/reference_template.hpp"
#include "execpipeline/material/template_assembly.hpp"
#include "execpipeline/shared/gateway_replies.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kCcPredictTool = "predict_category";
constexpr std::string_view kCcSkippedNextStep = "继续 material-collect --template 打包上传, 类目以云端解析结果为准";


// The step that stores the list must use exactly std::vector<std::string>, the type asked for
// here; a missing entry reads as an empty list.
std::vector<std::string> ccListValue(const FlowState& state, std::string_view key) {
  const auto* list = state.Find<std::vector<std::string>>(key);
  return list != nullptr ? *list : std::vector<std::string>{};
}

// The decode error is dropped, since callers treat unreadable text as nothing found.
std::optional<Json> ccDecodeStandard(std::string_view text) {
  auto decoded = jsonstrict::Decode(text, {.numbers = jsonstrict::NumberMode::Native});
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The payload is set before the halt is returned, because the halted flow hands it to the caller
// as its result.
errors::Error ccHaltSkipped(FlowState& state, std::string_view message) {
  state.Set(kOutputKey, Json{{"status", "skipped"}, {"message", message}, {"next_step", kCcSkippedNextStep}});
  return ErrFlowHalted();
}

}  // namespace

std::string extractPredictCateID(const Json& object) {
  if (!object.is_object()) return "";
  auto id = object.find("cateId");
  if (id == object.end()) return "";
  if (id->is_string()) return std::string(strutil::TrimSpace(id->get_ref<const std::string&>()));
  // Ids are later compared as text, so a float is printed without decimals: 8.0 becomes 8.
  if (id->is_number_float()) return fmt::format("{:.0f}", id->get<double>());
  if (jsonstrict::IsNumber(*id)) return jsonstrict::NumberText(*id);
  return "";
}

std::pair<std::string, std::string> parsePredictCategory(std::string_view text) {
  auto decoded = ccDecodeStandard(text);
  if (!decoded || !decoded->is_object()) return {};
  const Json& top = *decoded;
  // Just the boolean false rejects the reply; the string "false" passes.
  if (auto s = top.find("success"); s != top.end() && s->is_boolean() && !s->get<bool>()) return {};

  std::optional<Json> results;
  // A model key within the search depth wins over data, even when its value turns out unusable
  // below. With depth 4, a.b.c.model is found and a.b.c.d.e.model is not.
  if (const Json* model = findJSONKey(&top, "model", 4); model != nullptr) {
    results = *model;
  } else if (auto data = top.find("data"); data != top.end()) {
    if (data->is_array()) {
      results = *data;
    } else if (data->is_string()) {
      // The data value may itself be JSON encoded as a string, so it is decoded a second time.
      if (auto inner = ccDecodeStandard(data->get_ref<const std::string&>())) {
        if (inner->is_object()) {
          // Copied, because model points into inner, which is destroyed at the end of this block.
          if (const Json* model = findJSONKey(&*inner, "model", 3); model != nullptr) results = *model;
        } else if (inner->is_array()) {
          results = std::move(*inner);
        }
      }
    }
  }
  // Only the first entry is considered: [5, {"cateId": 1}] gives nothing.
  if (!results || !results->is_array() || results->empty() || !results->front().is_object()) return {};
  const Json& first = results->front();
  std::string path;
  // A path of another type leaves path empty and does not discard the id.
  if (auto p = first.find("catePath"); p != first.end() && p->is_string()) {
    path = std::string(strutil::TrimSpace(p->get_ref<const std::string&>()));
  }
  return {extractPredictCateID(first), path};
}

std::string scanTemplateCategoryID(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // A missing directory sets ec, the loop does not start, and the result is an empty id.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // Directory order is unspecified; sorting makes the same file win on each run.
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path().filename() < b.path().filename(); });
  for (const fs::directory_entry& entry : entries) {
    std::error_code dirEc;
    if (entry.is_directory(dirEc)) continue;
    if (lowerExtension(entry.path().filename().string()) != ".json") continue;
    auto bytes = pathutils::ReadInputFile(entry.path().string(), {.bound = pathutils::kJSONInput});
    if (!bytes) continue;
    auto object = ccDecodeStandard(*bytes);
    if (!object || !object->is_object()) continue;
    // A file without an id does not end the search.
    if (std::string id = extractCategoryID(*object); !id.empty()) return id;
  }
  return "";
}

std::vector<std::string> readExtractedContents(const std::string& path) {
  std::vector<std::string> texts;
  auto bytes = pathutils::ReadInputFile(path, {.bound = pathutils::kJSONInput});
  if (!bytes) return texts;
  auto list = ccDecodeStandard(*bytes);
  if (!list || !list->is_array()) return texts;
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    auto content = e.find("content");
    if (content == e.end() || !content->is_string()) continue;
    // The view t points into memory owned by list, so it is copied into texts before list goes
    // away.
    if (std::string_view t = strutil::TrimSpace(content->get_ref<const std::string&>()); !t.empty()) texts.emplace_back(t);
  }
  return texts;
}

std::vector<std::string> collectCategoryImages(const std::string& workDir) {
  std::vector<std::string> urls;
  std::set<std::string, std::less<>> seen;
  for (const char* rel : {"result/image_list.json", "template/result/image_list.json"}) {
    for (std::string& url : readTemplateCDNImages(pathutils::JoinPath(workDir, rel))) {
      // The insert copies the address, so moving url afterwards leaves seen intact.
      if (seen.insert(url).second) urls.push_back(std::move(url));
    }
  }
  return urls;
}

std::expected<void, errors::Error> stepGatherCategoryInputs(const ctx::Context& context, FlowState& state) {
  const std::string workDir(strutil::TrimSpace(stringParam(state.Params, "work_dir", "")));
  if (workDir.empty()) return std::unexpected(haltPendingFix(state, "缺少 --work_dir 参数", "请传入本次发品的工作目录绝对路径"));
  // The directory is the caller's (made by the material steps): a late file
  // system is waited for briefly, then the run is refused by name.
  constexpr std::string_view kWorkDirHint =
      "--work_dir 应是本次发品的工作目录 (material-collect / material-extract 使用的目录); 创建并完成素材/模版提取后再运行 "
      "check-category";
  // A missing parameter above halts with advice in the payload; an absent directory is returned as
  // an error instead.
  if (auto present = awaitStepInputFile(context, workDir, fmt::format("工作目录不存在: {}", workDir),
                                        std::string(kWorkDirHint));
      !present) {
    return std::unexpected(present.error());
  }
  if (auto usable = pathutils::CheckDirectoryPath(workDir, /*mustExist=*/true, kWorkDirHint); !usable) {
    return std::unexpected(usable.error());
  }
  state.Set("work_dir", workDir);

  std::string categoryID(strutil::TrimSpace(stringParam(state.Params, "template_category_id", "")));
  // An explicit id wins; the files are scanned when it is absent or blank.
  if (categoryID.empty()) categoryID = scanTemplateCategoryID(pathutils::JoinPath(workDir, "template"));
  if (categoryID.empty()) {
    return std::unexpected(haltPendingFix(state, "未找到模版类目 ID",
                                          "请传入 --template-category-id (xlsx 模版从基线 JSON 的 categoryId 取得; 参考品模版由 "
                                          "query-template-info-by-id 返回的 categoryId 取得)"));
  }
  state.Set("template_category_id", categoryID);

  std::vector<std::string> texts;
  // A given text replaces the texts of both files, which are then not read. Otherwise material
  // texts come before template texts.
  if (std::string text(strutil::TrimSpace(stringParam(state.Params, "text", ""))); !text.empty()) {
    texts.push_back(std::move(text));
  } else {
    texts = readExtractedContents(pathutils::JoinPath(workDir, "result/extracted_texts.json"));
    for (std::string& t : readExtractedContents(pathutils::JoinPath(workDir, "template/result/extracted_texts.json"))) {
      texts.push_back(std::move(t));
    }
    if (texts.empty()) {
      return std::unexpected(haltPending(state, "素材与模版均未提取到文本",
                                         "请先完成 parse_collect (素材 extract) 与模版 extract 后重试 check-category",
                                         {"result/extracted_texts.json", "template/result/extracted_texts.json"}));
    }
  }
  state.Set("text_info", std::move(texts));
  // Images may be empty: unlike texts, they do not halt the step.
  state.Set("image_info", collectCategoryImages(workDir));
  return {};
}

std::expected<void, errors::Error> stepPredictAndCompareCategory(const ctx::Context& context, FlowState& state) {
  const Json texts = ccListValue(state, "text_info");
  const Json images = ccListValue(state, "image_info");
  const std::string templateID = state.GetString("template_category_id");
  const jsonstrict::EncodeOptions compact{.escape_html = true};
  auto reply = ReadThroughProxy(context, kCcPredictTool,
                            Json{{"textInfo", jsonstrict::Encode(texts, compact)},
                                 {"imageInfo", jsonstrict::Encode(images, compact)}});
  if (!reply) return std::unexpected(ccHaltSkipped(state, "类目预测暂不可用, 已降级跳过类目校验"));
  auto [id, path] = parsePredictCategory(*reply);
  if (id.empty()) return std::unexpected(ccHaltSkipped(state, "类目预测无结果, 已降级跳过类目校验"));

  // An exact text comparison: 201 and 0201 conflict. The status is done either way, so callers
  // must read conflict.
  const bool conflict = id != templateID;
  std::string next =
      conflict ? fmt::format("素材预测类目 [{}] 与模版类目不一致: 告知用户两者差异并请其输入期望的类目文本, "
                             "若用户输入非英语先翻译为英文类目描述(预测服务对中文支持差, 尽量带材质/用途修饰词), 然后用 "
                             "--text \"<英文描述>\" 重试本命令复检 (仅支持改类目, 不支持换素材/模版); 复检一致后再继续打包",
                             path)
               : std::string("类目一致, 继续 material-collect --template 打包上传");
  state.Set(kOutputKey,
           Json{{"status", "done"},
                {"predictedCateId", id},
                {"predictedCatePath", path},
                {"templateCategoryId", templateID},
                {"conflict", conflict},
                {"next_step", std::move(next)}});
  return {};
}

// A halt in the first step keeps the prediction tool from being called without inputs.
CommandFlow newCheckCategoryFlow() {
  return AbortingFlow({
      {"gather-inputs", stepGatherCategoryInputs, false},
      {"predict-and-compare", stepPredictAndCompareCategory, false},
  });
}

}  // namespace sellbox::execpipeline
