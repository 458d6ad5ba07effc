// Agent context payloads: profile allowlists, level-by-level compaction to a
// byte budget, and the prepare-context command.
#include "app/analysisbrief/brief/followup_format.hpp"
#include "app/analysisbrief/brief/context_payload.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/analysisbrief/commands.hpp"
#include "app/analysisbrief/flags.hpp"
#include "app/analysisbrief/reasons.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/error.hpp"
#include "pathutils/input.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::app::analysisbrief {
namespace {

using AbctxJson = jsonstrict::Value;

// Keys that never help an agent: paging, images, internal ids.
bool abctxDroppedKey(std::string_view key) {
  // Names are matched exactly and case-sensitively. The set is built on the first call and shared
  // by later ones.
  static const std::vector<std::string_view> keys = {
      "prodImage", "expImgUrl", "topicExpImgUrl", "avatarUrl", "downloadUrl",     "limit",
      "start",     "currentPage", "pageSize",     "totalPage", "sceneId",         "visitorId",
      "cateLv1Id", "cateLv2Id",   "cateLv3Id",    "cateLeafId", "full_result_path"};
  // The suffix test catches a whole family of keys without listing them: uvDayList is dropped,
  // while DayListTotal would stay.
  return key.ends_with("DayList") || std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Copies the names out before sorting, so the hint reads alphabetically while the shared table
// keeps its own order.
std::string abctxProfileHint() {
  std::vector<std::string> names;
  for (const auto& profile : contextProfiles()) names.push_back(profile.Name);
  std::sort(names.begin(), names.end());
  return "Use one of: " + strutil::Join(names, ", ") + ".";
}

// Puts the common reason first and appends the caller's options after it, so a call site adds just
// what is specific to it, such as a hint or a cause.
errors::Error abctxInvalid(std::string message, errors::Options extra = {}) {
  errors::Options options = {errors::WithReason(reasons::kInvalidParameterValue)};
  options.insert(options.end(), extra.begin(), extra.end());
  return errors::NewValidation(std::move(message), options);
}

// Targets of the command's flags. The flag set writes through pointers to these fields and the run
// step reads them later, so one shared instance has to outlive both.
struct AbctxFlags {
  std::string Input;
  std::string Profile;
  std::int64_t MaxBytes = analysisBriefContextMaxBytes;
};

}  // namespace

// The table is a function-local static, so references to it and pointers into it stay valid until
// the program ends. The order of Keys matters: allowlistContext copies members in that order.
const std::vector<ContextProfile>& contextProfiles() {
  static const std::vector<ContextProfile> profiles = {
      {"default_report", {"status", "report_context", "tier2_paths", "artifacts", "warnings", "errors"}},
      {"targeted_data",
       {"status", "markdown", "advisor", "orders", "logistics", "im", "ads", "channel", "channel_prev",
        "channel_trend", "region_imps", "region_uv", "region_bus", "account_summary", "product_top",
        "product_potential", "product_normal", "product_low", "visitor_inquiry", "visitor_qk", "warnings", "errors",
        "artifacts"}},
      {"quick_answer", {"status", "markdown", "advisor", "im", "ads", "warnings", "errors", "artifacts"}},
      {"detail_export",
       {"type", "source_complete", "status", "row_count", "pages_fetched", "stop_reason", "output_path", "sha256",
        "warnings", "enrichment_status", "missing_field_counts", "errors"}},
      {"followup", {"status", "answer", "receipts", "artifacts", "tier2_paths", "warnings", "errors"}},
  };
  return profiles;
}

// Hands out a pointer into the static table, which the caller must not free. The match is exact,
// so Quick_Answer finds nothing although quick_answer exists.
const ContextProfile* findAnalysisBriefContextProfile(std::string_view name) {
  for (const auto& profile : contextProfiles()) {
    if (profile.Name == name) return &profile;
  }
  return nullptr;
}

// Each row holds depth, items and text bytes, and all three shrink from row to row.
// boundAnalysisBriefContext stops at the first row that fits, so a looser row placed after a
// tighter one would hardly ever be reached.
const std::vector<CompactionLevel>& compactionLevels() {
  static const std::vector<CompactionLevel> levels = {
      {6, 50, 2048}, {5, 25, 1024}, {4, 12, 512}, {3, 6, 256}, {2, 3, 128}, {1, 1, 64}};
  return levels;
}

std::size_t contextSize(const jsonstrict::Value& value) {
  jsonstrict::EncodeOptions options;
  options.sort_keys = true;
  options.escape_html = true;
  return jsonstrict::EncodedSize(value, options);
}

// Rebuilds the value from the top, spending one unit of depth per nesting step and applying the
// same items and textBytes limits at each step. Depth 2 on {"a":{"b":{"c":1}}} visits the root
// with 2 and a with 1, then reaches b with 0, giving {"a":{"b":"[omitted]"}}.
jsonstrict::Value compactAnalysisBriefValue(const jsonstrict::Value& value, int depth, std::size_t items,
                                            std::size_t textBytes) {
  // This test comes before the type checks, so scalars are replaced too. At depth 1 an object
  // therefore keeps key names, but each kept value becomes the placeholder.
  if (depth <= 0) return AbctxJson("[omitted]");
  if (value.is_object()) {
    AbctxJson out = AbctxJson::object();
    std::size_t kept = 0;
    // Sorted order makes the choice of surviving keys repeatable: with room for two, c, a and b
    // always leave a and b.
    for (const std::string& key : jsonstrict::SortedKeys(value)) {
      if (kept == items) break;
      // A dropped key is skipped before kept is raised, so noise does not use up the room meant
      // for useful keys.
      if (abctxDroppedKey(key)) continue;
      out[key] = compactAnalysisBriefValue(value.at(key), depth - 1, items, textBytes);
      ++kept;
    }
    // The count covers noise keys and keys beyond the limit alike. An object with status,
    // pageSize, uvDayList and full_result_path keeps one of four members and reports 3.
    if (kept < value.size()) out["_omitted_keys"] = value.size() - kept;
    return out;
  }
  if (value.is_array()) {
    AbctxJson out = AbctxJson::array();
    const std::size_t take = std::min(items, value.size());
    for (std::size_t i = 0; i < take; ++i) out.push_back(compactAnalysisBriefValue(value[i], depth - 1, items, textBytes));
    // The marker is an extra element after the kept ones, so 60 numbers with a limit of 50 become
    // 51 elements, the last being {"_omitted_items":10}.
    if (value.size() > items) {
      AbctxJson marker = AbctxJson::object();
      marker["_omitted_items"] = value.size() - items;
      out.push_back(std::move(marker));
    }
    return out;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() <= textBytes) return value;
    // The limit applies to the text before the ellipsis, which adds three bytes in UTF-8. A limit
    // of 2048 can thus yield 2051 bytes.
    return AbctxJson(jsonstrict::TruncateUTF8(text, textBytes) + "…");
  }
  // Numbers, booleans and null pass through unchanged, which keeps long integer ids exact.
  return value;
}

// Picks the loosest level that fits, so an agent loses no more detail than the budget demands.
// Truncated describes the compaction alone: keys that allowlistContext removed earlier do not set
// it.
BoundedContext boundAnalysisBriefContext(const jsonstrict::Value& context, std::size_t maxBytes) {
  jsonstrict::EncodeOptions canonical;
  canonical.sort_keys = true;
  for (const CompactionLevel& level : compactionLevels()) {
    // Each attempt starts from the full context, not from the previous result. Otherwise the
    // omission counts would describe already shortened data and the markers would be compacted
    // themselves.
    AbctxJson compacted = compactAnalysisBriefValue(context, level.Depth, level.Items, level.TextBytes);
    if (contextSize(compacted) <= maxBytes) {
      // Any change counts: a dropped key can leave the encoding no shorter
      // (the _omitted_keys marker), yet the agent still sees less.
      // Compared in key order: compaction sorts the keys of every object.
      const bool changed = jsonstrict::Encode(compacted, canonical) != jsonstrict::Encode(context, canonical);
      return {std::move(compacted), changed};
    }
  }
  // Reached when even the tightest level is over the budget. A fixed object with a reason replaces
  // the data, so the reader can tell this case from an empty context.
  AbctxJson exceeded = AbctxJson::object();
  exceeded["truncated"] = true;
  exceeded["reason"] = "context_exceeded_budget";
  return {std::move(exceeded), true};
}

// Filters the top level alone. Whatever sits inside an allowed member is copied whole and left to
// the later compaction.
jsonstrict::Value allowlistContext(const jsonstrict::Value& value,
                                                const ContextProfile& profile) {
  AbctxJson context = AbctxJson::object();
  if (!value.is_object()) {
    // Wrapping an array or scalar under one key means the context is an object for all inputs.
    context["value"] = value;
    return context;
  }
  // Walking the profile instead of the input gives the result the profile's key order. Missing
  // members and null members are both left out, so neither takes budget.
  for (const std::string& key : profile.Keys) {
    const AbctxJson* member = jsonstrict::Member(value, key);
    if (member != nullptr && !member->is_null()) context[key] = *member;
  }
  return context;
}

// The flag set stores raw pointers into flags, and the run lambda's captured shared pointer keeps
// that storage alive after this function returns.
std::unique_ptr<cobracmd::Command> newAnalysisBriefPrepareContextCommand(const WorkflowGroupInputs&) {
  auto flags = std::make_shared<AbctxFlags>();
  auto cmd = cobracmd::NewCommand(
      "prepare-context", "Create an allowlisted, size-bounded context payload for an Agent");
  cmd->Example = "  sellbox workflow analysis-brief prepare-context --input brief.json\n  sellbox workflow analysis-brief prepare-context --input brief.json --format json";
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&flags->Input, flagnames::kFlagInput, "", "", "Read JSON from file instead of stdin");
  f.StringVar(&flags->Profile, "profile", "", std::string(analysisBriefContextDefaultProfile),
              "Context profile: default_report|targeted_data|quick_answer|detail_export|followup");
  f.Int64Var(&flags->MaxBytes, "max-bytes", "", analysisBriefContextMaxBytes,
             "Maximum serialized context bytes (hard cap 24576)");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagInput, "JSON");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.InputFiles = {producedInputFile(
        "input", "json",
        "The answer of an analysis-brief step (format-brief, fetch-all-data or a follow-up query), whole envelope or "
        "its data; the --profile keeps only its allowlisted keys (standard input when not given)",
        "sellbox workflow analysis-brief format-brief --input fetch.json --output brief.json")};
    contract.Idempotent = true;
    contract.OutputFields = {
        {"profile", "string", "Applied context allowlist profile"},
        {"context", "object", "Agent-safe context payload"},
        {"context_bytes", "integer", "Serialized context size; never exceeds max_bytes"},
        {"max_bytes", "integer", "Hard context byte budget, at most 24576"},
        {"truncated", "boolean", "Whether compaction was required"},
    };
    return contract;
  });
  cmd->Run = [flags](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    const std::string profileName = strutil::Trim(flags->Profile);
    // Both flags are validated before any input is read, so a bad profile or size fails at once
    // instead of waiting on standard input. An empty name matches no profile and is rejected too.
    const ContextProfile* profile = findAnalysisBriefContextProfile(profileName);
    if (profile == nullptr) {
      return std::unexpected(abctxInvalid(fmt::format("unsupported profile {}", strutil::Quote(profileName)),
                                          {errors::WithHint(abctxProfileHint())}));
    }
    // The range is checked while the number is still signed. A negative value cast to size_t first
    // would turn into a huge budget.
    if (flags->MaxBytes < 1 || flags->MaxBytes > analysisBriefContextMaxBytes) {
      return std::unexpected(
          abctxInvalid(fmt::format("--max-bytes must be between 1 and {}", analysisBriefContextMaxBytes)));
    }
    // After trimming, a path made of blanks counts as no path and selects standard input. The same
    // empty string makes inputReadError speak of stdin.
    const std::string path = strutil::Trim(flags->Input);
    auto text = path.empty() ? textencoding::ReadAllUTF8(c.InOrStdin()) : textencoding::ReadInputFileUTF8(path, pathutils::kJSONInput.maxBytes);
    if (!text) return std::unexpected(inputReadError(path, text.error()));
    auto decoded = jsonstrict::Decode(*text);
    if (!decoded) {
      return std::unexpected(
          abctxInvalid("input must be valid JSON", {errors::WithCause(errors::New(decoded.error().message))}));
    }
    const AbctxJson* body = &*decoded;
    // Both keys must be present before data is unwrapped, so a plain object that merely has a data
    // member is taken as it is. The value of success is not looked at.
    if (decoded->is_object() && decoded->contains("success") && decoded->contains("data")) {
      // body points into decoded, which therefore has to stay alive and unchanged until the
      // context has been copied out.
      body = &(*decoded)["data"];
    }
    const AbctxJson context = allowlistContext(*body, *profile);
    BoundedContext bounded =
        boundAnalysisBriefContext(context, static_cast<std::size_t>(flags->MaxBytes));
    AbctxJson payload = AbctxJson::object();
    payload["profile"] = profileName;
    // The size has to be taken before the value is moved into the payload. It covers the context
    // value alone, not the fields around it or the success envelope.
    const std::size_t bytes = contextSize(bounded.Value);
    payload["context"] = std::move(bounded.Value);
    payload["context_bytes"] = bytes;
    payload["max_bytes"] = flags->MaxBytes;
    payload["truncated"] = bounded.Truncated;
    auto written = writeSuccessEnvelopeJSONWithMeta(&c, payload, nullptr);
    if (!written) return std::unexpected(written.error());
    return {};
  };
  return cmd;
}

}  // namespace sellbox::app::analysisbrief
