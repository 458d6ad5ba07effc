// The shared tail of the collect flows: the archive's upload with obx_upload_file, the submission of the cloud
// material analysis for it, and the flows' output payload. Upload and submission are writes, each sent once under
// its request's claim, named by the request as the service reads it; the work directory keeps the submission's
// answer by its package's content digest beside it, not by the URL the upload answered.
#include "execpipeline/material/material_upload.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <optional>

#include "ctx/same_write.hpp"
#include "docs/package/zip.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/readers/pdf.hpp"
#include "errors/reasons.hpp"
#include "execpipeline/material/material_collect_internal.hpp"
#include "execpipeline/material/template_assembly.hpp"
#include "execpipeline/shared/gateway_replies.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/canonical.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/base64.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "writeclaim/door.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
using material_collect_internal::flowStateCorrupted;

constexpr std::string_view kUploadTool = "obx_upload_file";
constexpr std::string_view kAnalysisTool = "analyze_merge_optimize_material";

std::string rawPreview(std::string_view raw) {
  if (strutil::RuneCount(raw) <= 200) return std::string(raw);
  return strutil::RunePrefix(raw, 200) + "...";
}

struct UploadReply {
  std::optional<bool> success;
  std::string url;
  std::string dataURL;
  std::string errorJSON;
};

// A text member of the reply: absent and null read as "".
std::expected<std::string, std::string> replyText(const Json& object, const char* key, std::string_view shown) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(fmt::format("json: {} is {}, not a text", shown, it->type_name()));
  return it->get<std::string>();
}

std::expected<UploadReply, std::string> decodeUploadReply(std::string_view text) {
  auto value = jsonstrict::Decode(text);
  if (!value) return std::unexpected(value.error().message);
  UploadReply r;
  if (value->is_null()) return r;
  if (!value->is_object()) return std::unexpected(fmt::format("json: the reply is {}, not an object", value->type_name()));
  if (auto it = value->find("success"); it != value->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected("json: success is not a boolean");
    r.success = it->get<bool>();
  }
  auto url = replyText(*value, "url", "url");
  if (!url) return std::unexpected(url.error());
  r.url = std::move(*url);
  if (auto it = value->find("data"); it != value->end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected("json: data is not an object");
    auto dataURL = replyText(*it, "url", "data.url");
    if (!dataURL) return std::unexpected(dataURL.error());
    r.dataURL = std::move(*dataURL);
  }
  if (auto it = value->find("error"); it != value->end()) r.errorJSON = jsonstrict::Encode(*it);
  return r;
}

// The trimmed decorationPlan of result_dir/decoration_plan.json; "" when
// there is none to read.
std::string readDecorationPlan(const std::string& resultDir) {
  if (resultDir.empty()) return {};
  auto text = readExternalBytesOrRaw(pathutils::JoinPath(resultDir, "decoration_plan.json"));
  if (!text) return {};
  auto value = jsonstrict::Decode(*text);
  if (!value || !value->is_object()) return {};
  auto it = value->find("decorationPlan");
  if (it == value->end() || !it->is_string()) return {};
  return strutil::Trim(it->get_ref<const std::string&>());
}

bool isFalse(const Json& object) {
  auto it = object.find("success");
  return it != object.end() && it->is_boolean() && !it->get<bool>();
}

// The address an upload reply gives; "" when it gives none.
std::string uploadedURL(const UploadReply& reply) {
  if (reply.success.has_value() && !*reply.success) return {};
  return !reply.url.empty() ? reply.url : reply.dataURL;
}

// The upload the tool's answer refused, in the service's words as the
// catalog command reads them: nothing was stored.
errors::Error uploadRefusal(std::string_view reply, const std::string& errorJSON) {
  std::string message = fmt::format("obx_upload_file error: {}", errorJSON);
  errors::Error read;
  if (auto value = jsonstrict::Decode(reply); value && value->is_object()) read = ToolAnswerRefusal(*value);
  const errors::Structured* s = read.Find();
  if (s == nullptr || s->Reason != errors::reasons::kMcpUpstreamRejected) {
    return errors::NewAPI(message, {errors::WithReason(std::string(errors::reasons::kMcpUpstreamRejected)),
                                    errors::WithUpstreamMessage(message)});
  }
  errors::Structured record = *s;
  record.Message = std::move(message);
  record.Operation.clear();  // the upload's own text, as its other failures read
  if (strutil::Blank(record.UpstreamMessage)) record.UpstreamMessage = record.Message;
  return errors::FromStructured(std::move(record));
}

}  // namespace

std::expected<std::string, errors::Error> uploadViaMCP(const ctx::Context& context, std::string_view archive,
                                                      std::string_view filename) {
  const Json args = {{"file_content", strutil::Base64Encode(archive)},
                     {"filename", filename},
                     {"bucket_name", "tarvo-agent-skill"},
                     {"path_prefix", "product-publish"},
                     {"is_base64", true},
                     {"content_type", "application/zip"}};
  // Each upload stores the bytes under a new address: it is a write, sent
  // once under its request's claim.
  const auto made = [](std::string_view text) {
    auto parsed = decodeUploadReply(text);
    return parsed && !uploadedURL(*parsed).empty();
  };
  // The routes of one batch with the same material upload the same bytes:
  // one upload, whose answer each of them is given.
  const writeclaim::Write request = WorkflowRequestNamer()(context, kUploadTool, args);
  const std::string requestKey = request.Target + "\n" + request.Digest;
  using Uploaded = std::expected<ClaimedReply, errors::Error>;
  const auto claimed = ctx::OnceInRun<Uploaded>(
      context, "material.upload", requestKey, requestKey,
      [&] {
        return SendClaimedRequest(context, kUploadTool, args,
                                  ObjectUploadUnknown(filename, "the same publishflow material-collect"), made);
      },
      [&](const Uploaded& r) {
        return r ? (*r && made(**r)) : writeclaim::IsOutcomeUnknown(r.error());
      });
  if (!claimed) return std::unexpected(claimed.error());
  const ClaimedReply& reply = *claimed;
  if (!reply) return std::unexpected(errors::Wrapf("mcp obx_upload_file failed", reply.error()));
  auto parsed = decodeUploadReply(*reply);
  if (!parsed) {
    return std::unexpected(errors::New(
        fmt::format("parse obx_upload_file response: {} (raw: {})", parsed.error(), rawPreview(*reply))));
  }
  if (!parsed->success.has_value() || *parsed->success) {
    std::string url = uploadedURL(*parsed);
    if (!url.empty()) return url;
    return std::unexpected(
        errors::New(fmt::format("obx_upload_file returned empty URL (raw: {})", rawPreview(*reply))));
  }
  return std::unexpected(uploadRefusal(*reply, parsed->errorJSON));
}

namespace {
constexpr std::string_view kPackageDigestKey = "obx_package_sha256";
}  // namespace

// The package named by what it holds: each entry's JSON in its canonical
// form (members sorted, blanks and number spellings dropped), so a work
// folder rebuilt with the same texts respelled is the same submission. An
// entry that is no JSON counts by its bytes; an archive that cannot be read
// back, by its own bytes.
std::string packageContentDigest(std::string_view archive) {
  auto zip = docs::ZipArchive::Open(archive);
  if (!zip) return strutil::SHA256Hex(archive);
  auto entries = docs::readZipEntries(*zip);
  if (!entries) return strutil::SHA256Hex(archive);
  std::sort(entries->begin(), entries->end());
  Json named = Json::array();
  for (const auto& [name, bytes] : *entries) {
    std::string content = bytes;
    if (auto value = jsonstrict::Decode(bytes); value) {
      if (auto canonical = jsonstrict::CanonicalValue(*value, jsonstrict::CanonicalNumbers::Decimal); canonical) {
        content = jsonstrict::Encode(*canonical, {.sort_keys = true});
      }
    }
    named.push_back(Json::array({name, std::move(content)}));
  }
  return strutil::SHA256Hex(jsonstrict::Encode(named));
}

void recordUploadedPackage(FlowState& state, std::string url, std::string_view archive) {
  state.Set(std::string(kPackageDigestKey), packageContentDigest(archive));
  state.Set("obx_url", std::move(url));
}

errors::Error uploadFailureError(const errors::Error& uploadError) {
  // The claim's own answers (a lost answer, another run's upload of the
  // same package) and the service's refusal are told as they are.
  if (const errors::Structured* s = uploadError.Find(); s != nullptr) {
    if (writeclaim::IsOutcomeUnknown(uploadError) || s->Reason == writeclaim::kReasonInProgress ||
        s->Reason == writeclaim::kReasonDamaged || s->Reason == writeclaim::kReasonUnavailable ||
        s->Reason == writeclaim::kReasonUnrecorded) {
      return uploadError;
    }
    if (s->Reason == errors::reasons::kMcpUpstreamRejected) {
      errors::Structured refused = *s;
      refused.Message = fmt::format("upload to OBX: {}", uploadError.Text());
      refused.Hint = "OBX 拒绝了本次素材包上传 (原因见错误信息), 请按拒绝原因处理后重试";
      return errors::FromStructured(std::move(refused));
    }
  }
  const bool notFound = isMCPToolNotFound(uploadError);
  return errors::newError(
      errors::Category::API, fmt::format("upload to OBX: {}", uploadError.Text()),
      {errors::WithReason(notFound ? "upload_tool_not_found" : "obx_upload_failed"),
       errors::WithHint(notFound ? "OBX 上传工具 (obx_upload_file) 未在网关注册, 可能是网关工具目录未就绪, "
                                   "请稍后重试或重启 Tarvo 后重试"
                                 : "素材包上传 OBX 失败, 请等待后重试"),
       errors::WithCause(uploadError)});
}

std::string extractUniqueKey(std::string_view reply) {
  auto value = jsonstrict::Decode(reply);
  if (!value || !value->is_object() || isFalse(*value)) return {};
  const Json business = unwrapBusinessObject(*value);
  if (business.is_object() && isFalse(business)) return {};
  for (const char* key : {"unique_key", "uniqueKey", "uniqueRequestId"}) {
    if (std::string k = jsonstrict::NonBlankText(findJSONKey(&business, key, 4)); !k.empty()) return k;
  }
  std::string data = jsonstrict::NonBlankText(findJSONKey(&business, "data", 2));
  if (strutil::StartsWith(data, "{")) return {};
  return data;
}

namespace {

// The refusal the submission's answer states, in the service's words, said
// apart as a refused submission (it made no task); none when the answer
// refuses nothing.
errors::Error submissionRefusal(std::string_view reply, std::string_view obxURL) {
  auto value = jsonstrict::Decode(reply);
  if (!value) return {};
  errors::Error refused = ToolAnswerRefusal(*value);
  const errors::Structured* s = refused.Find();
  if (s == nullptr) return refused;
  errors::Structured record = *s;
  record.Subreason = std::string(kMaterialSubmitRefused);
  record.Hint = fmt::format("素材包已上传成功(obxUrl: {}), 云端拒绝了本次解析提交: 按拒绝原因修正素材后再重试提交步骤",
                            obxURL);
  return errors::FromStructured(std::move(record));
}

// A made submission's claim that could not be removed: the warning the
// output carries.
constexpr std::string_view kClaimSettleWarningKey = "claim_settle_warning";

// The submission's extInfo for a decoration plan.
std::string materialExtInfo(const std::string& plan) {
  jsonstrict::EncodeOptions compact;
  compact.escape_html = true;
  return jsonstrict::Encode(Json{{"decorationPlan", plan}}, compact);
}

// The package's slot: the analysis of the same content with the same plan,
// whatever address its upload was answered. It names the answer the work
// directory keeps beside its claim, so a package collected again at once is
// answered by its own task, and a changed one answered the same URL (an
// upload service may answer one URL per file name) is not.
writeclaim::Write packageSlotOf(const FlowState& state, const std::string& extInfo) {
  const Json slot = {{"extInfo", extInfo},
                     {"package", "sha256:" + state.GetString(std::string(kPackageDigestKey))}};
  return writeclaim::Write{std::string(kAnalysisTool), strutil::SHA256Hex(jsonstrict::Encode(slot))};
}

// What one submission gave: the task's key or why there is none, whether a
// task was (or may have been) made, and a claim that could not go.
struct Submitted {
  std::expected<std::string, errors::Error> Key = std::string();
  bool Made = false;
  std::optional<errors::Error> Warning;
};

// The submission through the door, named by the request as the service
// reads it, which every road sending the identical request meets (the
// catalog command among them); in `slot`, when one is given, the work
// directory keeps its answer by the package's content beside it.
Submitted sendSubmission(const ctx::Context& context, const FlowState& state, const Json& args,
                         const std::string& obxURL, std::optional<writeclaim::Slot> slot,
                         const writeclaim::UnknownOutcome* unknown) {
  Submitted out;
  const auto fail = [&](errors::Error err, bool made = false) {
    out.Key = std::unexpected(std::move(err));
    out.Made = made;
    return out;
  };
  auto door = writeclaim::DoorOf(context, kAnalysisTool, args, WorkflowRequestNamer());
  if (!door) return fail(door.error());
  const bool claimed = slot.has_value();
  door->Rules.Unknown = unknown != nullptr ? *unknown
                                           : writeclaim::UnknownOutcome{.What = "the material analysis submission of this package",
                                                                        .Resend = "",
                                                                        .Reason = "",
                                                                        .Subreason = "material_submit_outcome_unknown"};
  // A run stopped with the submission on its way names the request's
  // claim, as its lost answer does.
  door->Rules.StopClaim = door->Request.Path();
  door->Made = "the material analysis submission of this work directory";
  if (claimed) door->Lost = door->Made;
  door->SaysSettleFailure = true;
  // Without the slot the caller keeps its own record of each attempt (the
  // batch's intent, which a forced rerun closes): only a run launched with
  // this one is answered by its kept answer, this run's own by OnceInRun.
  if (!claimed) door->Kept.OwnRun = false;
  if (claimed) {
    slot->AnswersAs = packageSlotOf(state, args["extInfo"].get<std::string>());
    slot->LostNamesRequest = true;
    door->InSlot = std::move(slot);
  }
  std::expected<std::string, errors::Error> reply = std::string();
  // The service's own refusal in place of the gateway's envelope: no task.
  const auto refusedInEnvelope = [&]() -> errors::Error {
    const std::string text = reply.error().Text();
    if (!text.starts_with(kProxyEnvelopeFailedPrefix)) return {};
    const std::string_view body = std::string_view(text).substr(kProxyEnvelopeFailedPrefix.size());
    if (auto value = jsonstrict::Decode(body); value && value->is_object() && !value->contains("error")) {
      return submissionRefusal(body, obxURL);
    }
    return {};
  };
  const auto failure = [&](bool refused) {
    std::string hint = fmt::format("素材包已上传成功(obxUrl: {}), 可能是网关问题或者网络抖动, 请仅重试提交步骤", obxURL);
    errors::Options options{errors::WithReason("material_submit_failed"), errors::WithHint(std::move(hint)),
                            errors::WithCause(reply.error())};
    // Said apart, so a caller that keeps its own record of the attempt can
    // drop it: a refused submission made no task.
    if (refused) options.push_back(errors::WithSubreason(std::string(kMaterialSubmitRefused)));
    return errors::newError(errors::Category::API, "提交云端素材解析任务失败", options);
  };
  door->Send = [&](writeclaim::SentUnderClaim ticket) {
    reply = SendClaimedWrite(context, std::move(ticket));
    return reply;
  };
  door->Read = [&](const std::expected<std::string, errors::Error>& sent) {
    writeclaim::Reading read;
    if (!sent) {
      if (errors::Error refused = refusedInEnvelope()) {
        read.Is = writeclaim::Verdict::Refused;
        read.Error = std::move(refused);
      } else {
        read.Is = writeclaim::RefusedOutright(sent.error()) ? writeclaim::Verdict::Refused : writeclaim::Verdict::Unknown;
        read.Error = sent.error();
      }
      return read;
    }
    // A refusal made no task: the claims go, and the service's words are
    // the answer.
    if (errors::Error refused = submissionRefusal(*sent, obxURL)) {
      read.Is = writeclaim::Verdict::Refused;
      read.Error = std::move(refused);
      return read;
    }
    const std::string key = extractUniqueKey(*sent);
    // An answer that refuses nothing yet names no task this program can
    // read: a task may exist, so the claims stay (the unclaimed road's
    // caller keeps its own record, and is told it below).
    if (key.empty() && claimed) {
      read.Is = writeclaim::Verdict::Unknown;
      read.Error = errors::New(fmt::format("素材处理提交未返回任务标识 (raw: {})", rawPreview(*sent)));
      return read;
    }
    read.Is = writeclaim::Verdict::Made;
    read.Answer = key.empty() ? *sent : jsonstrict::Encode(Json{{"uniqueRequestId", key}});
    return read;
  };
  const writeclaim::Outcome done = writeclaim::Perform(context, *door);
  out.Warning = done.SettleFailure;
  std::string answer;
  switch (done.What) {
    case writeclaim::Happened::NotSent:
      return fail(done.Why);
    case writeclaim::Happened::Unknown:
      // The task may exist: the claims stay, so no rerun, from this folder
      // or a copy of it, submits again.
      if (!claimed && !reply) {
        const errors::Structured* why = done.Why.Find();
        if (why == nullptr || why->Reason != writeclaim::kReasonUnrecorded) return fail(failure(false), true);
      }
      return fail(done.Why, true);
    case writeclaim::Happened::Refused:
    case writeclaim::Happened::Limited:
      // The service's refusal in its words; the gateway's, as the submission's failure.
      if (reply || refusedInEnvelope()) return fail(done.Why);
      return fail(failure(true));
    case writeclaim::Happened::FoundDone:
      answer = done.Answer;
      break;
    case writeclaim::Happened::Answered:
      answer = done.Answer;
      break;
  }
  out.Made = true;
  std::string key = extractUniqueKey(answer);
  if (key.empty()) {
    return fail(errors::newError(
        errors::Category::API, "素材处理提交未返回任务标识",
        {errors::WithReason("material_submit_no_key"),
         errors::WithHint(fmt::format("素材包已上传成功(obxUrl: {}), 云端提交响应异常, 请稍后仅重试提交步骤; "
                                      "若持续失败请联系服务方排查",
                                      obxURL))}),
                true);
  }
  out.Key = std::move(key);
  return out;
}

// The submission of the value "obx_url" with the plan of result_dir, once
// in this run: routes of one batch with identical material submit the same
// request for the same package, and each is answered by the one task made.
std::expected<void, errors::Error> submitMaterialAnalysis(const ctx::Context& context, FlowState& state,
                                                          std::optional<writeclaim::Slot> slot,
                                                          const writeclaim::UnknownOutcome* unknown) {
  const std::string obxURL = state.GetString("obx_url");
  if (obxURL.empty()) return std::unexpected(flowStateCorrupted("obx_url not set before submit"));
  const std::string plan = readDecorationPlan(state.GetString("result_dir"));
  if (plan.empty()) {
    return std::unexpected(haltPendingFix(state, "decoration_plan.json 中未读到有效的 decorationPlan",
                                          "请确认 result/decoration_plan.json 内容形如 "
                                          "{\"decorationPlan\":\"premium|standard|none|minimal\"} 后重试 "
                                          "material-collect"));
  }
  const Json args = {{"obxUrl", obxURL}, {"extInfo", materialExtInfo(plan)}};
  const writeclaim::Write request = WorkflowRequestNamer()(context, kAnalysisTool, args);
  const std::string requestKey = request.Target + "\n" + request.Digest;
  // Different packages answered one URL are one request: one at a time
  // under its claim, each sent.
  const Submitted submitted = ctx::OnceInRun<Submitted>(
      context, "material.submission", requestKey,
      requestKey + "\n" + packageSlotOf(state, args["extInfo"].get<std::string>()).Digest,
      [&] { return sendSubmission(context, state, args, obxURL, slot, unknown); },
      [](const Submitted& s) { return s.Made; });
  if (submitted.Warning) state.Set(kClaimSettleWarningKey, submitted.Warning->Text());
  if (!submitted.Key) return std::unexpected(submitted.Key.error());
  if (!state.Values) state.Values.emplace();
  (*state.Values)["unique_request_id"] = *submitted.Key;
  return {};
}

}  // namespace

std::expected<void, errors::Error> stepSubmitMaterialAnalysisUnclaimed(const ctx::Context& context, FlowState& state) {
  if (!boolParam(state.Params, "submit", false)) return {};
  // The caller records the submission in its own state before it (the
  // batch's intent); the request's claim in the store is taken all the
  // same, so the identical submission from anywhere, in flight or lost, is
  // not sent beside it.
  return submitMaterialAnalysis(context, state, std::nullopt, nullptr);
}

std::expected<void, errors::Error> stepSubmitMaterialAnalysis(const ctx::Context& context, FlowState& state) {
  if (!boolParam(state.Params, "submit", false)) return {};
  const std::string workDir = state.GetString("work_dir");
  if (workDir.empty()) return std::unexpected(flowStateCorrupted("work_dir not set before submit"));
  // One outstanding submission per work directory: its slot, named by the
  // request, whose orphan is the request's claim while that still stands
  // (gone, it was checked and let go, or its answer was recorded).
  writeclaim::Slot slot = writeclaim::SlotAt(pathutils::JoinPath(workDir, std::string(kMaterialSubmitClaim)), {}, {},
                                             writeclaim::AnswerName::AfterClaim);
  const writeclaim::UnknownOutcome unknown{
      .What =
          "an earlier material-collect --submit of this work directory was interrupted before its answer: "
          "a cloud analysis task may exist and was not submitted again",
      .Resend = fmt::format("No sellbox command can show whether that task exists (its result is read by the "
                            "unique_request_id the lost answer held, and no tool lists the analysis tasks): check the "
                            "cloud analysis tasks of this product in the seller workbench; to submit again, delete "
                            "the claim in error.details.claimPath (the claim beside this work directory then goes by "
                            "itself) and rerun material-collect --submit"),
      .Reason = "",
      .Subreason = "material_submit_outcome_unknown"};
  return submitMaterialAnalysis(context, state, std::move(slot), &unknown);
}

std::expected<void, errors::Error> stepBuildProductMaterialOutput(const ctx::Context&, FlowState& state) {
  const std::string obxURL = state.GetString("obx_url");
  if (obxURL.empty()) return std::unexpected(flowStateCorrupted("obx_url not set (step 3 must run first)"));
  Json out = {{"obxUrl", obxURL}, {"workDir", state.GetString("work_dir")}};
  if (std::string key = state.GetString("unique_request_id"); !key.empty()) out["uniqueRequestId"] = std::move(key);
  if (std::string warning = state.GetString(kClaimSettleWarningKey); !warning.empty()) {
    out["warnings"] = Json::array({std::move(warning)});
  }
  if (!state.Values) state.Values.emplace();
  (*state.Values)[std::string(kOutputKey)] = std::move(out);
  return {};
}

}  // namespace sellbox::execpipeline
