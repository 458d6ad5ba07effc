/*
 * Turns extracted template texts into an array of image_list and text objects and settles which
 * remote link belongs to which object. The texts are decoded first, then a ".json" template takes
 * the links listed in its own file, and only after that is the shared image list read, so that
 * links already claimed can be left out of it. The rest go to the one template that is not JSON,
 * or stay unassigned when there are several. Each check that halts comes before the write, so a
 * halted run leaves template.json as it was.
 */
#include "execpipeline/material/template_assembly.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "execpipeline/material/document_text.hpp"
#include "execpipeline/shared/reasons.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

// Used by the missing-directory halt only; the halt for missing texts spells out its own wording,
// so an edit here does not reach it.
constexpr std::string_view kRetryAfterSnapshot =
    "若已确认目录存在, 可能由平台文件系统快照延迟引起, 等待 2 秒后直接重试即可";

struct TemplateText {
  std::string filename;
  std::string content;
};

// A text member: absent and null read as "", any other kind fails.
bool textMember(const Json& object, const char* key, std::string& out) {
  // `out` is not touched when the member is absent or null, so the "" result relies on the caller
  // passing a fresh string.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// One malformed entry rejects the whole document. A null document is an empty list instead, so the
// step reports that no text was found rather than a format error.
std::optional<std::vector<TemplateText>> decodeTemplateTexts(std::string_view bytes) {
  auto value = jsonstrict::Decode(bytes);
  if (!value) return std::nullopt;
  std::vector<TemplateText> out;
  if (value->is_null()) return out;
  if (!value->is_array()) return std::nullopt;
  for (const Json& entry : *value) {
    TemplateText t;
    // A null entry becomes one with two empty texts, which the step's blank check then skips.
    if (entry.is_null()) {
      out.push_back(t);
      continue;
    }
    if (!entry.is_object() || !textMember(entry, "filename", t.filename) || !textMember(entry, "content", t.content)) {
      return std::nullopt;
    }
    out.push_back(std::move(t));
  }
  return out;
}

// stat follows symbolic links, so a link to a directory counts; a failed stat reads as no
// directory.
bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool isRemoteLink(std::string_view text) {
  return strutil::StartsWith(text, "http://") || strutil::StartsWith(text, "https://");
}

std::optional<std::vector<std::string>> decodeTextList(std::string_view text) {
  auto value = jsonstrict::Decode(text);
  if (!value) return std::nullopt;
  std::vector<std::string> out;
  if (value->is_null()) return out;
  if (!value->is_array()) return std::nullopt;
  for (const Json& item : *value) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::expected<std::string, errors::Error> readExternalBytesOrRaw(const std::string& path) {
  auto raw = pathutils::ReadInputFile(path, {.bound = pathutils::kJSONInput});
  if (!raw) return std::unexpected(raw.error());
  // Only a failed read is an error. Bytes that do not convert are passed on, and the caller's own
  // JSON decoding decides about them.
  if (auto utf8 = normalizeExternalBytes(*raw, path)) return std::move(*utf8);
  return std::move(*raw);
}

std::vector<std::string> readTemplateCDNImages(const std::string& path) {
  auto text = readExternalBytesOrRaw(path);
  if (!text) return {};
  auto list = decodeTextList(*text);
  if (!list) {
    auto value = jsonstrict::Decode(*text);
    if (value && value->is_object()) {
      auto it = value->find("image_list");
      if (it != value->end()) list = decodeTextList(jsonstrict::Encode(*it));
    }
  }
  std::vector<std::string> out;
  if (!list) return out;
  for (auto& link : *list) {
    if (isRemoteLink(link)) out.push_back(std::move(link));
  }
  return out;
}

std::expected<void, errors::Error> stepAssembleTemplateJSON(const ctx::Context&, FlowState& state) {
  if (!boolParam(state.Params, "template", false)) return {};
  const std::string templateDir = pathutils::JoinPath(state.GetString("work_dir"), "template");
  if (!isDirectory(templateDir)) {
    return std::unexpected(haltPending(
        state, fmt::format("模版目录尚未就绪: {}", templateDir),
        fmt::format("请把模版文件放入 <work_dir>/template 目录后重试 material-collect。{}", kRetryAfterSnapshot),
        {"template/"}));
  }
  // Relative to work_dir because it is joined for the read and also shown as it stands in the
  // halt's message and missing list.
  const std::string textsRel = "template/result/extracted_texts.json";
  auto bytes = pathutils::ReadInputFile(pathutils::JoinPath(state.GetString("work_dir"), textsRel),
                                        {.bound = pathutils::kJSONInput});
  if (!bytes) {
    return std::unexpected(haltPending(state, fmt::format("模版提取产物尚未就绪: {}", textsRel),
                                       "请先对 <work_dir>/template 目录执行 material-extract 生成 "
                                       "result/extracted_texts.json, 再重试 material-collect。若已确认产物已生成, "
                                       "可能由平台文件系统快照延迟引起, 等待 2 秒后直接重试即可",
                                       {textsRel}));
  }
  auto texts = decodeTemplateTexts(*bytes);
  // Waiting cannot repair a malformed file, so this halt asks for a fix, unlike the ones around
  // it.
  if (!texts) {
    return std::unexpected(haltPendingFix(state, "模版 extracted_texts.json 格式非法",
                                          "请重新对 <work_dir>/template 执行 material-extract 后重试 material-collect"));
  }

  Json templates = Json::array();
  std::set<std::string, std::less<>> claimed;
  // Positions in `templates`, not in `texts`, since blank entries are skipped: for spec.JSON, a
  // blank entry and page.docx, the last is stored as 1, not 2.
  std::vector<std::size_t> nonJSON;
  for (const TemplateText& t : *texts) {
    if (strutil::Blank(t.content)) continue;
    Json object = {{"image_list", Json::array()}, {"text", t.content}};
    // A ".json" template without readable links keeps [] and still stays out of nonJSON, so it
    // does not make the ownership of the shared links ambiguous.
    if (lowerExtension(t.filename) == ".json") {
      std::vector<std::string> own = readTemplateCDNImages(pathutils::JoinPath(templateDir, t.filename));
      if (!own.empty()) {
        claimed.insert(own.begin(), own.end());
        object["image_list"] = own;
      }
    } else {
      // Taken before the push_back below, so the size is the index this object is about to get.
      nonJSON.push_back(templates.size());
    }
    templates.push_back(std::move(object));
  }
  if (templates.empty()) {
    return std::unexpected(haltPending(
        state, "模版目录未提取到任何文本内容",
        "请确认 <work_dir>/template 下放入了有效模版文件并已执行 material-extract 后重试 material-collect",
        {"template/"}));
  }

  std::vector<std::string> unclaimed;
  // Must follow the loop above: a ".json" template late in the list may still claim a link. Links
  // are compared as exact text.
  for (auto& link : readTemplateCDNImages(pathutils::JoinPath(templateDir, "result/image_list.json"))) {
    if (!claimed.contains(link)) unclaimed.push_back(std::move(link));
  }
  if (!unclaimed.empty()) {
    if (nonJSON.size() == 1) {
      templates[nonJSON.front()]["image_list"] = unclaimed;
    } else if (nonJSON.size() > 1) {
      // Only a warning: the step goes on and writes the texts with these lists left empty.
      std::cerr << fmt::format(
          "WARN: 模版目录提取到 {} 张内嵌图片, 但存在 {} 个模版文件无法逐一归属, image_list 留空; "
          "如需按模版携带图片请让模版图片以 URL 形式写在文本内\n",
          unclaimed.size(), nonJSON.size());
    }
  }

  const std::string out = pathutils::JoinPath(state.GetString("result_dir"), "template.json");
  if (auto wrote = writeMaterialJSON(out, templates, /*finalLineBreak=*/true); !wrote) {
    return std::unexpected(errors::NewInternal(fmt::format("write template.json: {}", wrote.error().Text()),
                                               {errors::WithReason(reasons::kCliIoError), errors::WithCause(wrote.error())}));
  }
  return {};
}

}  // namespace sellbox::execpipeline
