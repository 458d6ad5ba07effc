// The middle of the apply flow: load-compile-inputs gathers the task result, items.json and context.json from the
// product's state directory; compile-and-write writes edit-<group>.json and preview.json. For every selected item
// it tells whether the result changed anything; a dry run writes nothing and shows what each group would send.
#include "execpipeline/optimize/optimize_reconcile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <map>
#include <nlohmann/json.hpp>

#include "execpipeline/optimize/optimize_apply.hpp"
#include "execpipeline/optimize/optimize_compile.hpp"
#include "execpipeline/optimize/optimize_diagnose.hpp"
#include "execpipeline/optimize/optimize_records.hpp"
#include "execpipeline/optimize/optimize_select.hpp"
#include "execpipeline/optimize/optimize_state.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

// The seller site's product-posting host, where a product's edit page is.
constexpr std::string_view kSellerPostHost = "post.veltrix.com";

// Goes on outcomes for fields that no selected item claimed. A dry run replaces it with
// kUnselectedFieldPreviewNote, because this wording says the change has already been compiled into
// the draft write.
constexpr std::string_view kUnselectedFieldNote = "该字段不在所选优化项内，AI 结果含其改动并已编入草稿写入";

// A missing member becomes the visible text "<nil>" rather than an error. A preview entry without
// editType and field gets the path "<nil>.<nil>", which matches no item target and so turns up as
// an unselected field instead of vanishing.
std::string reconcileText(const Json* value) {
  return value == nullptr ? std::string("<nil>") : plainValueText(*value, NumberForm::Written);
}
// Missing, null and non-string members all read as "", so callers can compare against literals
// without checking types first.
std::string reconcileString(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

std::string optimizeEditURL(std::string_view productId) {
  return fmt::format("https://{}/product/publish.htm?itemId={}", kSellerPostHost, productId);
}

// The order of the returned paths matters: optimizeReconcileItems claims entries target by target,
// so a text item lists its title before its attributes in changedFields. These strings must match
// "editType.field" of the preview entries exactly.
std::optional<std::vector<std::string>> optimizeItemTargets(const Json& item) {
  const std::string type = reconcileString(jsonstrict::Member(item, "itemType"));
  if (type == "text") {
    if (reconcileString(jsonstrict::Member(item, "optimizeCommand")) == "optimizeSellingpoint") {
      return std::vector<std::string>{"detail.productSellingPoint"};
    }
    std::vector<std::string> targets{"basicInfo.productTitle"};
    const Json* fields = jsonstrict::Member(item, "fields");
    if (fields != nullptr && fields->is_array()) {
      for (const Json& f : *fields) {
        // A repeated "attr" repeats the path in the outcome's targets but not in its changes,
        // since the first pass over the path has already claimed the matching entries.
        if (f.is_string() && f.get_ref<const std::string&>() == "attr") targets.emplace_back("basicInfo.attr");
      }
    }
    return targets;
  }
  if (type == "image") return std::vector<std::string>{"basicInfo.images"};
  // Both SKU item types share one path, so the path alone cannot tell them apart;
  // optimizeReconcileItems separates them by the entry's valueKind.
  if (type == "sku_text" || type == "sku_image") return std::vector<std::string>{"trade.sku"};
  return std::nullopt;
}

// Hands each preview entry to at most one item and gathers the rest into outcomes of their own.
// With a non-empty item list, the "changes" counts therefore add up to the number of preview
// entries. Items are served in list order, so when two items want the same entries the earlier one
// takes them and the later one can end up "empty".
Json optimizeReconcileItems(const std::vector<Json>& items, const Json& preview) {
  Json outcomes = Json::array();
  if (items.empty()) return outcomes;
  struct EntryFacts {
    // The strings are filled by aggregate initialisation below; assigned keeps its default of
    // false until an item claims the entry.
    std::string path, operation, kind;
    bool assigned = false;
  };
  std::vector<EntryFacts> entries;
  if (preview.is_array()) {
    for (const Json& e : preview) {
      entries.push_back(
          {reconcileText(jsonstrict::Member(e, "editType")) + "." + reconcileText(jsonstrict::Member(e, "field")),
           reconcileString(jsonstrict::Member(e, "operation")), reconcileString(jsonstrict::Member(e, "valueKind"))});
    }
  }
  std::vector<std::optional<std::vector<std::string>>> targets;
  std::vector<std::vector<std::string>> assigned(items.size());  // the paths, in order of assignment
  for (const Json& item : items) targets.push_back(optimizeItemTargets(item));
  // Claims every free entry that lies on one of the item's targets and passes the given test. An
  // item type without targets claims nothing and ends as "empty".
  auto assign = [&](std::size_t item, auto fits) {
    if (!targets[item]) return;
    for (const std::string& target : *targets[item]) {
      for (EntryFacts& e : entries) {
        if (e.assigned || e.path != target || !fits(e)) continue;
        e.assigned = true;
        assigned[item].push_back(e.path);
      }
    }
  };
  // First the items that ask for one operation or kind, so that an expand
  // item takes the ADDs and each SKU item its kind of value.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string type = reconcileString(jsonstrict::Member(items[i], "itemType"));
    const std::string command = reconcileString(jsonstrict::Member(items[i], "optimizeCommand"));
    // The command is looked at before the type, so an image item with expandImageNum asks for ADD
    // and other image items ask for REPLACE. SKU items leave the operation open and are told apart
    // by kind.
    const std::string op = command == "expandImageNum" ? "ADD" : type == "image" ? "REPLACE" : "";
    const std::string kind = type == "sku_text" ? "text" : type == "sku_image" ? "image" : "";
    // Items with no special demand, such as text items, wait for the second pass; served here,
    // they could take entries that a more specific item further down the list needs.
    if (op.empty() && kind.empty()) continue;
    // Example: a plain image item comes first, an expandImageNum item second, and basicInfo.images
    // has one REPLACE and two ADD entries. The first item claims the REPLACE, the second the two
    // ADDs. Without the test the first item would take all three and the second would be reported
    // as empty.
    assign(i,
           [&](const EntryFacts& e) { return (op.empty() || e.operation == op) && (kind.empty() || e.kind == kind); });
  }
  // The second pass drops the operation test, so a lone plain image item still gets an ADD entry
  // left over from the first. Entries with a valueKind stay out: a SKU image change is not
  // credited to a sku_text item but falls through to the unselected fields.
  for (std::size_t i = 0; i < items.size(); ++i) {
    assign(i, [](const EntryFacts& e) { return e.kind.empty(); });
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    std::vector<std::string> fields;
    // Paths are listed once while "changes" counts entries: three claimed image entries give
    // changes 3 and a single basicInfo.images in changedFields.
    for (const std::string& path : assigned[i]) {
      if (std::find(fields.begin(), fields.end(), path) == fields.end()) fields.push_back(path);
    }
    Json outcome = Json::object();
    outcome["label"] = optimizeCandidateLabel(item);
    const Json* type = jsonstrict::Member(item, "itemType");
    const Json* command = jsonstrict::Member(item, "optimizeCommand");
    outcome["itemType"] = type != nullptr ? *type : Json();
    outcome["optimizeCommand"] = command != nullptr ? *command : Json();
    // Null marks an item type that has no targets at all, as opposed to one whose targets saw no
    // change.
    outcome["targets"] = targets[i] ? Json(*targets[i]) : Json();
    outcome["changes"] = assigned[i].size();
    outcome["changedFields"] = fields;
    const std::string reason = reconcileString(jsonstrict::Member(item, "reason"));
    if (!reason.empty()) outcome["reason"] = reason;
    const bool applied = !assigned[i].empty();
    outcome["status"] = applied ? "applied" : "empty";
    if (!applied) outcome["note"] = "AI 本次未产出该项可回写内容，商品该字段保持原样";
    outcomes.push_back(std::move(outcome));
  }
  // What the result changes beyond the selection is written too: each such
  // field gets an outcome of its own, so the seller is told of every write.
  std::vector<std::string> extraPaths;
  std::map<std::string, std::size_t, std::less<>> extraCounts;
  // The separate vector keeps the paths in the order they first appear in the preview; walking the
  // map would sort them by name.
  for (const EntryFacts& e : entries) {
    if (e.assigned) continue;
    // The old count is 0 only at the first sight of a path, so two leftover trade.sku entries give
    // one path and a count of 2.
    if (extraCounts[e.path]++ == 0) extraPaths.push_back(e.path);
  }
  for (const std::string& path : extraPaths) {
    Json outcome = Json::object();
    outcome["label"] = fmt::format("未选定字段 {}", path);
    outcome["itemType"] = Json();
    outcome["optimizeCommand"] = Json();
    outcome["targets"] = Json::array({path});
    outcome["changes"] = extraCounts[path];
    outcome["changedFields"] = Json::array({path});
    outcome["status"] = "applied";
    // Outcomes of selected items have no "selected" member. The warnings and the dry run recognise
    // an unselected field by an explicit false here, so a missing member must keep meaning
    // selected.
    outcome["selected"] = false;
    outcome["note"] = kUnselectedFieldNote;
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

// Works on a copy and leaves the caller's outcomes as they were. A value that is not an array,
// such as the null used when no item is selected, comes back unchanged.
Json optimizeSettleItemOutcomes(const Json& outcomes, const std::map<std::string, std::string, std::less<>>& groups) {
  if (!outcomes.is_array()) return outcomes;
  // The worse of two write states: a field whose write is unknown is not
  // said to be refused, one refused not said to be unsent.
  const auto rank = [](std::string_view state) {
    // The empty string that worst starts from ranks 0, so the first of these three states replaces
    // it. A state outside the three also ranks 0 and cannot change an outcome's status by itself.
    if (state == "unknown") return 3;
    if (state == "failed") return 2;
    if (state == "not_sent") return 1;
    return 0;
  };
  Json settled = outcomes;
  for (Json& o : settled) {
    // Other outcomes claimed no change, so the fate of a group's write says nothing about them.
    if (reconcileString(jsonstrict::Member(o, "status")) != "applied") continue;
    std::string worst;
    std::vector<std::string> pending;
    if (const Json* f = jsonstrict::Member(o, "changedFields"); f != nullptr && f->is_array()) {
      for (const Json& field : *f) {
        const std::string path = reconcileText(&field);
        // The group is the text before the first dot: "basicInfo.images" gives "basicInfo".
        // Without a dot, find returns npos and substr keeps the whole path.
        const std::string group = path.substr(0, path.find('.'));
        const auto it = groups.find(group);
        const std::string state = it == groups.end() ? "not_sent" : it->second;
        if (state == "applied") continue;
        // Title and attributes both lie in basicInfo; the check names the group once in the note.
        if (std::find(pending.begin(), pending.end(), group) == pending.end()) pending.push_back(group);
        // Example: basicInfo failed and detail is unknown. worst goes from "" to "failed" (2 over
        // 0) and then to "unknown" (3 over 2), whichever group comes first.
        if (rank(state) > rank(worst)) worst = state;
      }
    }
    if (worst.empty()) continue;
    o["status"] = worst;
    const std::string names = strutil::Join(pending, "、");
    o["note"] = worst == "unknown"  ? fmt::format("{} 分组的草稿写入结果未知，不得声称已改动；核对草稿后再告知用户", names)
                : worst == "failed" ? fmt::format("{} 分组的草稿写入失败，该项未改动", names)
                                    : fmt::format("{} 分组本次未发送，该项未改动", names);
  }
  return settled;
}

// With written true, the outcomes must already have been through optimizeSettleItemOutcomes.
// Before that, each unselected field still has the "applied" status from reconciliation and would
// be announced as written to the draft.
std::vector<std::string> optimizeUnselectedFieldWarnings(const Json& outcomes, bool written) {
  std::vector<std::string> out;
  if (!outcomes.is_array()) return out;
  for (const Json& o : outcomes) {
    const Json* selected = jsonstrict::Member(o, "selected");
    if (selected == nullptr || !selected->is_boolean() || selected->get<bool>()) continue;
    std::string path;
    if (const Json* f = jsonstrict::Member(o, "changedFields"); f != nullptr && f->is_array() && !f->empty()) {
      // An unselected outcome is built with exactly one path in changedFields, so the first
      // element is the whole list.
      path = reconcileText(&f->front());
    }
    // After the writes, the field's settled status says whether its group
    // reached the draft: only a written field is said to be in it.
    const std::string status = reconcileString(jsonstrict::Member(o, "status"));
    std::string_view what = "写入时将一并写入草稿；须向用户说明该字段的改动";
    // The status cannot show whether anything was sent, since a preview's outcomes say "applied"
    // too; that is why the caller passes the flag.
    if (written) {
      what = status == "failed"     ? "其分组的草稿写入失败，未写入草稿；须向用户说明该字段未改动"
             : status == "not_sent" ? "其分组本次未发送，未写入草稿；须向用户说明该字段未改动"
             : status == "unknown"  ? "其分组的草稿写入结果未知，不得声称已写入；核对草稿后再告知用户"
                                    : "已一并编入草稿写入；须向用户说明该字段的改动";
    }
    out.push_back(fmt::format("{} 不在所选优化项内，但 AI 结果含其改动（{} 处），{}", path,
                              reconcileText(jsonstrict::Member(o, "changes")), what));
  }
  return out;
}

std::string optimizePreviewCell(const Json* value) {
  if (value == nullptr || value->is_null()) return "-";
  std::string out;
  for (char c : plainValueText(*value, NumberForm::Written)) {
    // A raw newline would end the table row and a raw "|" would open a new column, so both are
    // replaced before the text reaches the table.
    if (c == '\n') {
      out += ' ';
    } else if (c == '|') {
      out += "\\|";
    } else {
      out += c;
    }
  }
  // Length is counted in runes, so Chinese text is not cut inside a UTF-8 sequence. The count is
  // taken after escaping, and the dots come on top: a shortened cell has 83 characters.
  if (strutil::RuneCount(out) > 80) out = strutil::RunePrefix(out, 80) + "...";
  return out;
}

std::string optimizeRenderPreviewMarkdown(const Json& entries) {
  if (!entries.is_array() || entries.empty()) return "（无字段级改动）";
  std::string out = "| 分组 | 字段 | 操作 | before | after |\n|------|------|------|--------|-------|\n";
  for (const Json& e : entries) {
    std::string field = reconcileText(jsonstrict::Member(e, "field"));
    // The cell grows by suffixes that tell apart entries of the same field. A field "sku" with
    // valueKind "text" and skuId 123 is shown as "sku/文本(skuId=123)".
    if (const std::string name = reconcileString(jsonstrict::Member(e, "attrName")); !name.empty()) field += "/" + name;
    const std::string kind = reconcileString(jsonstrict::Member(e, "valueKind"));
    if (kind == "text") field += "/文本";
    if (kind == "image") field += "/图片";
    if (const Json* sku = jsonstrict::Member(e, "skuId"); sku != nullptr && !sku->is_null()) {
      field = fmt::format("{}(skuId={})", field, reconcileText(sku));
    }
    out += fmt::format("| {} | {} | {} | {} | {} |\n", reconcileText(jsonstrict::Member(e, "editType")), field,
                       reconcileText(jsonstrict::Member(e, "operation")),
                       optimizePreviewCell(jsonstrict::Member(e, "before")),
                       optimizePreviewCell(jsonstrict::Member(e, "after")));
  }
  return out;
}

namespace {

// The item's reason for the first cell, less what its label already shows:
// the label carries the reason's known hints in brackets of its own.
std::string reconcileReasonBeyondLabel(std::string_view label, std::string_view reason) {
  // Example: if the label already contains "标题过短", the reason "标题过短；缺少属性" leaves "缺少属性". The test
  // is a plain substring search, and blank parts are dropped.
  std::vector<std::string> rest;
  for (std::string& part : strutil::Split(reason, "；")) {
    std::string trimmed = strutil::Trim(part);
    if (!trimmed.empty() && label.find(trimmed) == std::string_view::npos) rest.push_back(std::move(trimmed));
  }
  return strutil::Join(rest, "；");
}

}  // namespace

// The empty string for no outcomes lets callers leave out the section and its separating newline
// altogether.
std::string optimizeRenderItemOutcomesMarkdown(const Json& outcomes) {
  if (!outcomes.is_array() || outcomes.empty()) return "";
  std::string out = "**选定项对账**\n\n| 选定项 | 结果 | 实际改动 |\n|--------|------|----------|\n";
  for (const Json& o : outcomes) {
    const std::string label = reconcileText(jsonstrict::Member(o, "label"));
    const std::string reason = reconcileReasonBeyondLabel(label, reconcileString(jsonstrict::Member(o, "reason")));
    // Label and reason are wrapped as a JSON string because optimizePreviewCell takes a JSON
    // value; passing through it escapes and shortens the joined text as one cell.
    const Json first = reason.empty() ? Json(label) : Json(fmt::format("{}（{}）", label, reason));
    // This default stands for "empty" and for any status not tested below.
    std::string result = "本次无产出";
    std::string changes = "-";
    const std::string status = reconcileString(jsonstrict::Member(o, "status"));
    if (status == "failed") result = "写入失败";
    if (status == "unknown") result = "写入结果未知";
    if (status == "not_sent") result = "未发送";
    if (status == "applied") {
      result = "已改动";
      std::vector<std::string> fields;
      if (const Json* f = jsonstrict::Member(o, "changedFields"); f != nullptr && f->is_array()) {
        for (const Json& field : *f) fields.push_back(reconcileText(&field));
      }
      changes = fmt::format("{} ×{}", strutil::Join(fields, "、"), reconcileText(jsonstrict::Member(o, "changes")));
    }
    out += fmt::format("| {} | {} | {} |\n", optimizePreviewCell(&first), result, changes);
  }
  return out;
}

// Takes the result from the first source present: the resultFile parameter, then a dry run's
// result held in memory, then result.json. A problem the user can fix by another command halts
// with a hint, while a state file that exists but cannot be read is returned as a wrapped error.
std::expected<void, errors::Error> stepOptimizeLoadCompileInputs(const ctx::Context&, FlowState& state) {
  auto id = optimizeStepProductID(state, "apply");
  if (!id) return std::unexpected(id.error());
  const std::string& productId = *id;
  state.Set(kOptimizeProductIDKey, productId);

  Json result;
  const std::string resultFile = strutil::Trim(stringParam(state.Params, "resultFile", ""));
  if (!resultFile.empty()) {
    auto decoded = decodeExternalJSONFile(resultFile);
    // A file that is not there, a pipe, a device or an oversized file is
    // refused with its named reason; bad JSON is a fix the agent makes.
    if (!decoded && errors::As<pathutils::InputRefusal>(decoded.error()) != nullptr) {
      return std::unexpected(inputFileRefusal(
          decoded.error(), "--result-file 应指向已保存的优化任务结果 JSON (apply 轮询写出的 result.json); 改正路径, "
                           "或省略 --result-file 按状态目录轮询, 再运行 optimizeflow apply"));
    }
    if (!decoded) {
      return std::unexpected(haltPendingFix(state, fmt::format("--result-file 读取失败: {}", decoded.error().Text()),
                                            "请确认文件存在且为合法 JSON（UTF-8）后重试"));
    }
    result = std::move(*decoded);
  } else if (const Json* held = optimizeFlowJSON(state, kOptimizeDryRunResultKey); held != nullptr) {
    result = *held;
  } else {
    // Existence is tested apart from reading so that a missing poll result leads to the advice to
    // run prepare and apply, not to a bare read error.
    if (!optimizeStateFileExists(productId, "result.json")) {
      return std::unexpected(haltPendingFix(
          state, fmt::format("商品 {} 没有轮询结果（状态目录缺少 result.json）", productId),
          fmt::format("请先执行 sellbox optimizeflow prepare --productId {} 提交任务，再执行 apply 轮询到终态并写草稿",
                      productId)));
    }
    auto read = optimizeReadJSON(productId, "result.json");
    if (!read) return std::unexpected(errors::Wrapf("读取 result.json 失败", read.error()));
    result = std::move(*read);
  }
  state.Set(kOptimizeResultPayloadKey, std::move(result));

  // Both files are looked for before either is read.
  for (const auto& [name, hint] : {std::pair<std::string_view, std::string_view>{
                                       "items.json", "请先执行 prepare 生成提交 items（三方对账的对位依据）"},
                                   {"context.json", "请先执行 prepare 查询编辑上下文（before 值来源）"}}) {
    // The loop stops at the first gap, so when both files are missing the message names
    // items.json.
    if (!optimizeStateFileExists(productId, name)) {
      return std::unexpected(haltPendingFix(state, fmt::format("商品 {} 状态目录缺少 {}", productId, name), hint));
    }
  }
  auto items = optimizeReadJSON(productId, "items.json");
  if (!items) return std::unexpected(errors::Wrapf("读取 items.json 失败", items.error()));
  auto context = optimizeReadJSON(productId, "context.json");
  if (!context) return std::unexpected(errors::Wrapf("读取 context.json 失败", context.error()));
  // Both payloads are stored only after both reads succeed, so a bad context.json leaves neither
  // of them set by this step.
  state.Set(kOptimizeItemsPayloadKey, std::move(*items));
  state.Set(kOptimizeContextPayloadKey, std::move(*context));
  return {};
}

namespace {

constexpr std::string_view kUnselectedFieldPreviewNote =
    "该字段不在所选优化项内，AI 结果含其改动；去掉 --dry-run 运行时将一并写入草稿";

// A dry run's answer: every field the run would write, the ones no selected
// item named included, and the parameters each group would send. Nothing is
// written, neither a state file nor the draft.
std::expected<void, errors::Error> optimizeDryRunOutput(FlowState& state, const std::string& productId,
                                                        const Json& items, OptimizeCompileOutput& out) {
  const Json& entries = *out.Preview;
  // The null for an empty selection keeps "nothing was selected" distinct from a list of outcomes,
  // and the renderer then omits its table.
  Json outcomes = optimizeSelectedItems(items).empty() ? Json() : *out.ItemOutcomes;
  if (outcomes.is_array()) {
    for (Json& o : outcomes) {
      if (const Json* selected = jsonstrict::Member(o, "selected"); selected != nullptr && selected->is_boolean() &&
                                                                    !selected->get<bool>()) {
        o["note"] = kUnselectedFieldPreviewNote;
      }
    }
  }
  std::string previewText = optimizeRenderPreviewMarkdown(entries);
  if (const std::string itemsText = optimizeRenderItemOutcomesMarkdown(outcomes); !itemsText.empty()) {
    previewText = itemsText + "\n" + previewText;
  }
  // Groups an earlier run wrote are not sent again.
  OptimizeApplyRecord record;
  // A record that is missing, unreadable or does not decode leaves the default one in place. The
  // preview goes on in that case, with no group found as applied in it.
  if (optimizeStateFileExists(productId, "apply-result.json")) {
    if (auto file = optimizeReadJSON(productId, "apply-result.json")) {
      if (auto decoded = optimizeDecodeApplyRecord(*file)) record = std::move(*decoded);
    }
  }
  Json groups = Json::array();
  for (const auto& [group, params] : out.EditParams) {
    const auto done = record.Groups.find(group);
    // A group applied earlier is still listed with its parameters; the flag is what tells the
    // reader that it will not be sent again.
    const bool applied = done != record.Groups.end() && optimizeApplyGroupStatus(done->second) == "applied";
    groups.push_back(Json{{"group", group},
                          {"tool", std::string(optimizeApplyGroupTool(group))},
                          {"alreadyApplied", applied},
                          {"params", *params}});
  }
  std::vector<std::string> warnings = out.Warnings;
  for (std::string& w : optimizeUnselectedFieldWarnings(outcomes, false)) warnings.push_back(std::move(w));

  Json output = Json::object();
  output["valid"] = true;
  output["dryRun"] = true;
  output["status"] = "dry_run";
  output["productId"] = productId;
  if (const std::string key = state.GetString(kOptimizeRequestKeyKey); !key.empty()) output["requestKey"] = key;
  output["editParamFiles"] = Json::object();
  output["editParams"] = std::move(groups);
  output["preview"] = previewText;
  output["previewEntries"] = entries;
  output["itemOutcomes"] = outcomes;
  output["warnings"] = warnings;
  output["editUrl"] = optimizeEditURL(productId);
  output["next_action"] =
      out.EditParams.empty()
          ? std::string("预览：AI 优化结果中无可回写字段，未写入任何内容；告知用户商品数据将保持原样")
          : fmt::format("预览：未写入任何文件或草稿。向用户展示 preview 与 itemOutcomes（selected=false "
                        "的字段不在所选项内，也会写入），确认后执行 sellbox optimizeflow apply --productId {} "
                        "写入草稿",
                        productId);
  // The answer is complete at this point, and the halt is returned through the error channel. This
  // function therefore has no success return, and its caller passes the halt straight on.
  state.Set(kOutputKey, std::move(output));
  return std::unexpected(ErrFlowHalted());
}

}  // namespace

// Compiles the loaded payloads, then takes one of four ways out: a halt for compile errors, the
// dry-run answer, success once edit files are written, or a "completed" halt when there was
// nothing to write. It relies on stepOptimizeLoadCompileInputs having set the product id and the
// three payloads.
std::expected<void, errors::Error> stepOptimizeCompileAndWrite(const ctx::Context&, FlowState& state) {
  const std::string productId = state.GetString(kOptimizeProductIDKey);
  // An absent flow value is passed to the compiler as JSON null.
  auto payload = [&](std::string_view key) {
    const Json* value = optimizeFlowJSON(state, key);
    return value != nullptr ? *value : Json();
  };
  const Json items = payload(kOptimizeItemsPayloadKey);
  OptimizeCompileOutput out =
      optimizeCompileResult(payload(kOptimizeResultPayloadKey), items, payload(kOptimizeContextPayloadKey), productId);
  if (!out.Valid) {
    const Json details = Json{{"errors", out.Errors}, {"warnings", out.Warnings}};
    return std::unexpected(haltPendingFix(state, "result 编译失败，未产出编辑参数",
                                          "向用户展示 details.errors 并终止；禁止手工补 operationType 或猜测构造后提交",
                                          &details));
  }
  // This must stay ahead of the first optimizeWriteJSON call, since a dry run promises to write no
  // file. It comes after the validity check, so a dry run reports compile errors just as a real
  // run does.
  if (boolParam(state.Params, "dryRun", false)) return optimizeDryRunOutput(state, productId, items, out);
  std::size_t written = 0;
  for (const auto& [group, params] : out.EditParams) {
    auto path = optimizeWriteJSON(productId, "edit-" + group + ".json", *params);
    // A failed write ends the step at once, before preview.json is written.
    if (!path) return std::unexpected(path.error());
    ++written;
  }
  const Json& entries = *out.Preview;
  // No item selected: no outcomes to show (null rather than an empty list).
  const Json outcomes = optimizeSelectedItems(items).empty() ? Json() : *out.ItemOutcomes;
  std::string previewText = optimizeRenderPreviewMarkdown(entries);
  if (const std::string itemsText = optimizeRenderItemOutcomesMarkdown(outcomes); !itemsText.empty()) {
    previewText = itemsText + "\n" + previewText;
  }
  const Json previewFile = optimizeEncodeRecord(OptimizePreviewRecord{previewText, entries, outcomes});
  // Written even when no group has changes, so the preview and item outcomes of an empty result
  // are kept on disk too.
  if (auto path = optimizeWriteJSON(productId, "preview.json", previewFile); !path) {
    return std::unexpected(path.error());
  }
  // With at least one edit file the step succeeds and leaves kOutputKey alone, so the flow can go
  // on. The output below is for a result that gave no edit parameters.
  if (written > 0) return {};

  Json output = Json::object();
  output["valid"] = true;
  output["status"] = "completed";
  output["productId"] = productId;
  output["editParamFiles"] = Json::object();
  output["preview"] = previewText;
  output["previewEntries"] = entries;
  output["itemOutcomes"] = outcomes;
  output["warnings"] = out.Warnings;
  if (const std::string key = state.GetString(kOptimizeRequestKeyKey); !key.empty()) output["requestKey"] = key;
  output["editUrl"] = optimizeEditURL(productId);
  output["next_action"] =
      "AI 优化结果为空，未写入任何草稿改动；告知用户 AI 优化结果为空、商品数据保持原样，需前往商品编辑页手动优化（给出 "
      "editUrl 链接），不执行写草稿；若 itemOutcomes 非空，逐项告知哪些选定项本次无产出";
  state.Set(kOutputKey, std::move(output));
  return std::unexpected(ErrFlowHalted());
}

}  // namespace sellbox::execpipeline
