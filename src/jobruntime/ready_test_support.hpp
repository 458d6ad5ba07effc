// Test-only fixtures of the dataset manifest and ready tests: a sealed plan
// of one conversation and two message days of one account, canonical
// objects for it, and captures and artifacts built from them.
#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/dataset_manifest.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectcontract/objects.hpp"
#include "objectcontract/test_support.hpp"
#include "objectmodel/finalize_capture.hpp"
#include "objectstore/storage.hpp"
#include "jobruntime/store_names.hpp"
#include "jobruntime/test_support.hpp"

namespace sellbox::jobruntime::ready_testing {

namespace oc = objectcontract;
namespace om = objectmodel;

// The leaf of a key names its last day, while the window ends at the midnight after it: 20240502
// in the key goes with an end of 2024-05-03T00:00:00+08:00. The message days follow the same rule.
inline constexpr std::string_view kConv = "conversation/qk/a1/20240424_20240502";
inline constexpr std::string_view kConvStart = "2024-04-24T09:30:00+08:00";
inline constexpr std::string_view kConvEnd = "2024-05-03T00:00:00+08:00";
inline constexpr std::string_view kMsg1 = "message/qk/a1/20240501";
inline constexpr std::string_view kMsg1Start = "2024-05-01T00:00:00+08:00";
inline constexpr std::string_view kMsg1End = "2024-05-02T00:00:00+08:00";
inline constexpr std::string_view kMsg2 = "message/qk/a1/20240502";
inline constexpr std::string_view kMsg2Start = "2024-05-02T00:00:00+08:00";
inline constexpr std::string_view kMsg2End = "2024-05-03T00:00:00+08:00";
// Conversations A and B exist, while the default message records name only A. Tests also use this
// longer list as message records when they need another checksum.
inline constexpr std::string_view kConvRecords = R"([{"conversationId":"A"},{"conversationId":"B"}])";
inline constexpr std::string_view kMsgRecords = R"([{"conversationId":"A"}])";

inline oc::LogicalKey Key(std::string_view text) { return oc::testsupport::MustParseLogicalKey(text); }

// An empty dependency leaves the optional unset, which is how the conversation item is built.
inline AnalysisPlanItem Item(std::string_view key, std::string_view start, std::string_view end,
                             std::string_view dependency = {}) {
  AnalysisPlanItem item{Key(key), {std::string(start), std::string(end)}, std::nullopt};
  if (!dependency.empty()) item.ExpectedConversationIDsFromLogicalKey = Key(dependency);
  return item;
}

// Both message days depend on the conversation.
inline AnalysisPlan Plan(std::string id = "req-1") {
  return AnalysisPlan{1,
                      std::move(id),
                      {Item(kConv, kConvStart, kConvEnd), Item(kMsg1, kMsg1Start, kMsg1End, kConv),
                       Item(kMsg2, kMsg2Start, kMsg2End, kConv)}};
}

// Derives the normalized plan and the canonical bytes from the same input and joins them. It
// throws on failure, so a broken fixture stops the test at once.
inline SealedAnalysisPlan Seal(const AnalysisPlan& plan) {
  auto normalized = normalizeAnalysisPlan(plan, DefaultAnalysisPlanLimits());
  if (!normalized) throw std::runtime_error(normalized.error().Text());
  auto bytes = MarshalCanonicalAnalysisPlan(plan);
  if (!bytes) throw std::runtime_error(bytes.error().Text());
  return sealedAnalysisPlan(*normalized, *bytes);
}

// Picks the window from the key. A message key other than kMsg2 gets the window of the first day,
// so a further day needs its own branch here.
inline std::string ObjectBytes(std::string_view keyText, std::string_view records) {
  const oc::LogicalKey key = Key(keyText);
  const bool conversation = key.ObjectKind() == oc::ObjectKindConversation;
  const bool day2 = keyText == kMsg2;
  const oc::ObjectWindow window = conversation ? oc::ObjectWindow{std::string(kConvStart), std::string(kConvEnd)}
                                  : day2       ? oc::ObjectWindow{std::string(kMsg2Start), std::string(kMsg2End)}
                                               : oc::ObjectWindow{std::string(kMsg1Start), std::string(kMsg1End)};
  return oc::testsupport::MustMarshalObject(key, window, std::string(records));
}

// Reads a capture's objects from `objects` (key text -> object bytes), as a
// store would; a key it lacks is missing.
inline om::FinalizeObjectReader ReaderOf(std::map<std::string, std::string> objects) {
  return [objects = std::move(objects)](const oc::LogicalKey& key) -> std::expected<std::string, errors::Error> {
    auto it = objects.find(key.String());
    if (it == objects.end()) return std::unexpected(errors::New("object " + key.String() + " does not exist"));
    return it->second;
  };
}

// Key text -> object bytes; the capture holds them in ascending key order.
inline om::FinalizeCapture Capture(const std::map<std::string, std::string>& objects) {
  om::FinalizeCapture capture;
  for (const auto& [key, bytes] : objects) {
    const std::string checksum = ChecksumBytes(bytes);
    // The last field is the same constant for each item, so equal objects give equal captures. The
    // checksum also goes into ObjectChecksums, and the two have to agree.
    capture.Items.push_back({Key(key), static_cast<std::int64_t>(bytes.size()), checksum, std::string(kMsg2End)});
    capture.ObjectChecksums[key] = checksum;
  }
  capture.Reader = ReaderOf(objects);
  return capture;
}

// The conversation and the given message days with the default records.
inline std::map<std::string, std::string> Objects(std::vector<std::string_view> messages = {kMsg1, kMsg2}) {
  std::map<std::string, std::string> out{{std::string(kConv), ObjectBytes(kConv, kConvRecords)}};
  for (std::string_view m : messages) out[std::string(m)] = ObjectBytes(m, kMsgRecords);
  return out;
}

// The generation goes in without quotes, so it has to be a JSON value: "2" gives {"messages":2}
// and a newline. File names and order stay the same, and tests index the result as 0 for
// conversations and 1 for messages.
inline std::vector<DatasetManifestArtifact> Artifacts(std::string_view generation = "1") {
  return {{"conversations_ready.json", "{\"conversations\":" + std::string(generation) + "}\n"},
          {"messages_ready.json", "{\"messages\":" + std::string(generation) + "}\n"}};
}

// `skipped` names planned keys that have no object in `objects`. A partial dataset passes the
// first day's objects and lists kMsg2 as skipped.
inline BuiltDatasetManifest Build(const SealedAnalysisPlan& sealed, const std::map<std::string, std::string>& objects,
                                  const std::vector<DatasetManifestArtifact>& artifacts,
                                  const std::set<std::string>& skipped = {}) {
  const om::FinalizeCapture capture = Capture(objects);
  auto built = BuildDatasetManifest(sealed, &capture, artifacts, skipped);
  if (!built) throw std::runtime_error(built.error().Text());
  return *built;
}

using jobtest::ErrText;

}  // namespace sellbox::jobruntime::ready_testing
