#include "app/chatanalysis/filters/filter_inheritance.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "app/chatanalysis/shared/filter_artifacts.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/chatanalysis/ready/render_compact.hpp"
#include "storedata/chat_values.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace finhFs = std::filesystem;
using FinhJSON = jsonstrict::Value;

constexpr std::string_view kFinhSourcePrefix = "conversations_convfilter_";

std::expected<finhFs::path, errors::Error> finhAbsClean(std::string_view path) {
  std::error_code ec;
  finhFs::path abs = finhFs::absolute(finhFs::path(std::string(strutil::Trim(path))), ec);
  if (ec) return std::unexpected(errors::FromErrno("absolute", std::string(path), ec.value()));
  abs = abs.lexically_normal();
  if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  return abs;
}

// <...>/sessions/<id>/filters, names compared as the user may have typed them.
std::optional<std::string> finhFilterIDOfFiltersPath(const finhFs::path& filters) {
  if (!strutil::EqualFold(filters.filename().string(), kFiltersDirName)) return std::nullopt;
  const finhFs::path run = filters.parent_path();
  if (run == filters) return std::nullopt;
  const std::string id = run.filename().string();
  if (!filterIDValid(id)) return std::nullopt;
  const finhFs::path sessions = run.parent_path();
  if (sessions == run || !strutil::EqualFold(sessions.filename().string(), "sessions")) return std::nullopt;
  return id;
}

std::unexpected<errors::Error> finhInvalidInput(std::string message, std::string subreason = {},
                                                std::string hint = {}) {
  errors::Options opts{errors::WithReason(reasons::kInvalidInput)};
  if (!subreason.empty()) opts.push_back(errors::WithSubreason(std::move(subreason)));
  if (!hint.empty()) opts.push_back(errors::WithHint(std::move(hint)));
  return std::unexpected(errors::NewValidation(std::move(message), opts));
}

FinhJSON finhInheritedDocument(const FinhJSON& source, const std::vector<FinhJSON>& conversations,
                               const storedata::ChatAnalysisConversationContext& context, const std::string& targetID,
                               const std::string& sourcePath) {
  FinhJSON meta = *jsonstrict::Member(source, "meta");
  const auto count = static_cast<std::int64_t>(conversations.size());
  meta["startDate"] = context.startDate;
  meta["endDate"] = context.endDate;
  meta["scope"] = targetID;
  meta["filter_id"] = targetID;
  meta["sourceScope"] = context.scope;
  meta["sourceConversationFile"] = sourcePath;
  meta["totalConversations"] = count;
  meta["filterKey"] = "inherited";
  meta["inheritedConversationScope"] = true;
  FinhJSON doc = FinhJSON::object();
  doc["meta"] = std::move(meta);
  doc["count"] = count;
  doc["conversations"] = FinhJSON::array();
  for (const FinhJSON& c : conversations) doc["conversations"].push_back(c);
  if (source.is_object() && source.contains("failures")) doc["failures"] = source.at("failures");
  return doc;
}

}  // namespace

std::optional<std::string> filterIDFromFiltersDir(std::string_view dir) {
  if (strutil::Blank(dir)) return std::nullopt;
  finhFs::path cleaned = finhFs::path(std::string(strutil::Trim(dir))).lexically_normal();
  if (cleaned.has_relative_path() && cleaned.filename().empty()) cleaned = cleaned.parent_path();
  return finhFilterIDOfFiltersPath(cleaned);
}

std::expected<FetchMessagesOptions, errors::Error> prepareFilterFetchMessagesOptions(
    FetchMessagesOptions options) {
  if (!options.OutputDirChanged || strutil::Blank(options.InputFile) || strutil::Blank(options.OutputDir)) {
    return options;
  }
  auto input = finhAbsClean(options.InputFile);
  if (!input) return std::unexpected(input.error());
  const auto sourceID = finhFilterIDOfFiltersPath(input->parent_path());
  if (!sourceID) return options;
  const std::string name = input->filename().string();
  if (!name.starts_with(kFinhSourcePrefix) || !name.ends_with(".json") ||
      name.size() <= kFinhSourcePrefix.size() + 5) {
    return options;
  }

  auto target = finhAbsClean(options.OutputDir);
  if (!target) return std::unexpected(target.error());
  const auto targetID = finhFilterIDOfFiltersPath(*target);
  if (!targetID) {
    return std::unexpected(errors::NewValidation(
        "cross-filter fetch-messages --output-dir must be sessions/<8-character-filter-id>/filters",
        {errors::WithReason(reasons::kInvalidParameterValue),
         errors::WithSubreason("message_filter_inheritance_output_invalid"),
         errors::WithHint("Generate a new filter ID and use its canonical filters directory.")}));
  }
  if (strutil::EqualFold(*sourceID, *targetID)) return options;

  const std::string sourcePath = input->string();
  auto source = readJSONFile(sourcePath);
  if (!source) return std::unexpected(source.error());
  const std::vector<FinhJSON> conversations = storedata::chatAnalysisExtractConversations(*source);
  if (conversations.empty()) {
    return finhInvalidInput("conversation data is empty", {},
                            "The previous conversation filter must contain at least one conversation.");
  }
  auto context = storedata::chatAnalysisParseConversationContext(sourcePath, *source);
  if (!context) return std::unexpected(context.error());
  const FinhJSON* meta = jsonstrict::Member(*source, "meta");
  if (!meta || !meta->is_object()) return finhInvalidInput("conversation file must include meta");
  std::string declared = strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(*meta, "filter_id")));
  if (declared.empty()) declared = strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(*meta, "scope")));
  if (declared != *sourceID) {
    return finhInvalidInput("source conversation filter metadata " + strutil::Quote(declared) +
                                " does not match path filter ID " + strutil::Quote(*sourceID),
                            "message_filter_inheritance_source_mismatch");
  }

  const std::string targetDir = target->string();
  if (auto made = pathutils::MkdirAll(targetDir, 0755); !made) return std::unexpected(made.error());
  const std::string inherited = (*target / std::string(kInheritedConversationFile)).string();
  struct stat st {};
  if (::lstat(inherited.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return std::unexpected(errors::FromErrno("lstat", inherited, err));
    const FinhJSON doc = finhInheritedDocument(*source, conversations, *context, *targetID, sourcePath);
    if (auto written = writeJSONFileAtomic(inherited, doc); !written) {
      return std::unexpected(written.error());
    }
    if (auto compact = writeCompactFile(inherited, "", ""); !compact) {
      return std::unexpected(compact.error());
    }
  } else if (!S_ISREG(st.st_mode)) {
    return finhInvalidInput(inherited + ": inherited conversation target must be a regular file and cannot be a symlink",
                            "message_filter_inheritance_target_unsafe");
  } else {
    // Created once per target id and source; a later run reuses it as is.
    auto existing = readJSONFile(inherited);
    const FinhJSON* existingMeta = existing ? jsonstrict::Member(*existing, "meta") : nullptr;
    if (!existingMeta || !existingMeta->is_object() ||
        storedata::chatAnalysisString(jsonstrict::Member(*existingMeta, "sourceConversationFile")) != sourcePath) {
      return finhInvalidInput(inherited + ": new filter ID already contains a different inherited conversation result",
                              "message_filter_inheritance_target_conflict");
    }
  }
  options.InputFile = inherited;
  options.OutputDir = targetDir;
  return options;
}

}  // namespace sellbox::app::chatanalysis
