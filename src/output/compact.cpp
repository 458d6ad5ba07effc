// Compaction of an oversized answer: by --compact-output (auto compacts only in agent mode and over the size
// threshold), the value is stored as an artifact and a receipt printed in its place, with read hints and
// selectors. If the store fails the full result is printed: the call already happened and must not be lost.
#include "output/compact.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "jsonstrict/json.hpp"
#include "output/field_index.hpp"
#include "output/internal/compaction_store.hpp"
#include "output/preview.hpp"
#include "output/reasons.hpp"
#include "output/writer.hpp"
#include "strutil/strutil.hpp"
#include "strutil/write_buf.hpp"

namespace sellbox::output {
namespace {

using errors::Error;

// Applies when the options give a threshold of zero or less.
constexpr std::int64_t kDefaultThreshold = 50000;

// BySize leaves the choice to the measured size, while Skip and Force settle it without looking at
// the size.
enum class ModeDecision { Skip, BySize, Force };

// Case and surrounding blanks don't matter, and an empty mode means auto. Outside agent mode auto
// turns into Skip, so the threshold has no effect there. An unknown mode is a validation error
// that quotes the text as it was given, not the normalized form.
std::expected<ModeDecision, Error> modeDecision(const CompactOptions& options) {
  std::string m = strutil::Lower(strutil::Trim(options.Mode));
  if (m.empty()) m = "auto";
  if (m == "off") return ModeDecision::Skip;
  if (m == "auto") return options.AgentMode ? ModeDecision::BySize : ModeDecision::Skip;
  if (m == "force") return ModeDecision::Force;
  return std::unexpected(errors::NewValidation(
      fmt::format("invalid --compact-output value {}", strutil::Quote(options.Mode)),
      {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("invalid_compact_output"),
       errors::WithHint("Use --compact-output auto, off, or force.")}));
}

std::int64_t threshold(const CompactOptions& options) {
  return options.ThresholdBytes > 0 ? options.ThresholdBytes : kDefaultThreshold;
}

// The defaults describe a skipped value. The character count is taken only when the value will be
// compacted and otherwise stays 0, even if size is set.
struct Measured {
  bool compact = false;
  std::int64_t size = 0;
  std::int64_t chars = 0;
};

// Counts the characters of valid UTF-8 passing through: every byte that is
// no continuation byte starts one.
class RuneCountingBuf final : public strutil::WriteBuf {
 public:
  std::int64_t count() const { return count_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Continuation bytes have the bit form 10xxxxxx, which the mask isolates. In the two bytes C3
    // A9, the first counts and the second doesn't, giving one character.
    for (std::streamsize i = 0; i < n; ++i) count_ += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    // Claims all bytes as written although none are kept; a smaller number would put the stream
    // into a failed state and end the count early.
    return n;
  }

 private:
  std::int64_t count_ = 0;
};

// The mode rules, measuring the value only when the size decides.
std::expected<Measured, Error> decide(const Value& value, const CompactOptions& options) {
  auto mode = modeDecision(options);
  if (!mode) return std::unexpected(mode.error());
  // Leaves before anything is encoded, so a large value costs nothing here when compaction is off.
  if (*mode == ModeDecision::Skip) return Measured{};
  // Budgets are compared with the escaping form, so "<" counts six bytes.
  Measured m;
  m.size = MeasuredJSONBytes(value);
  // The comparison is strict: with the default threshold 50000 bytes stay as they are and 50001
  // are compacted.
  m.compact = *mode == ModeDecision::Force || m.size > threshold(options);
  if (m.compact) {
    // The encoder writes only valid UTF-8, so counting lead bytes of the
    // streamed text gives its characters without holding it.
    RuneCountingBuf counter;
    std::ostream os(&counter);
    // Escapes HTML just as the size measurement does, so both figures describe the same text.
    jsonstrict::EncodeTo(os, value, {.escape_html = true});
    m.chars = counter.count();
  }
  return m;
}

// Compares the encoded texts, so two values are equal here when they would be written the same
// way.
bool sameJSON(const Value& a, const Value& b) { return marshalJSONNoHTMLEscape(a) == marshalJSONNoHTMLEscape(b); }

// A null pointer or a non-object gives null back, so calls can be nested and one check at the end
// covers each missing step. The result points into v.
const Value* member(const Value* v, const char* key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

// Sets the v2 control meta on the receipt; the input's own meta is only
// consulted, never copied.
void attachControlMeta(Value& receipt, const Value& input, const CompactOptions& options) {
  // Under other contracts the receipt is left without a meta member.
  if (!(options.Contract == agentcontract::V2)) return;
  Value meta = Value::object();
  meta["agent_output_contract"] = "v2";
  // Since each inner pair starts with a string, nlohmann builds an object from these braces and
  // not an array.
  meta["output_compaction"] = Value{{"version", 1}, {"producer", "sellbox"}, {"state", "materialized_reference"},
                                    {"recompress", "bypass"}};
  const Value* inputMeta = member(&input, "meta");
  if (options.Compatibility) {
    auto payload = agentcontract::CompatibilityPayload(*options.Compatibility);
    const Value* own = member(inputMeta, "compatibility");
    // Kept only if the input itself carries an equal entry; a missing or different one leaves
    // compatibility out of the receipt.
    if (payload && own != nullptr && own->is_object() && sameJSON(*own, *payload)) meta["compatibility"] = *payload;
  }
  if (options.Execution && options.Contract.ExecutionEnabled()) {
    auto payload = agentcontract::ExecutionPayload(&*options.Execution);
    const Value* own = member(member(inputMeta, "agent_friendly"), "execution");
    // Looser than the compatibility rule above: a missing entry in the input is accepted, and only
    // one that differs blocks the member.
    if (payload && (own == nullptr || sameJSON(*own, *payload))) {
      meta["agent_friendly"] = Value{{"execution", *payload}};
    }
  }
  receipt["meta"] = std::move(meta);
}

// The selectors are copied from the provenance; without one the list is empty.
std::vector<artifact::SelectorSnapshot> provenanceSelectors(const CompactOptions& options) {
  if (!options.Provenance) return {};
  return options.Provenance->Selectors;
}

// The receipt keys beside the reference fields.
void addReadHints(Value& data, const Value& value, const CompactOptions& options, std::string_view artifactID,
                  std::int64_t originalBytes, std::int64_t chars,
                  const std::vector<artifact::SelectorSnapshot>& selectors) {
  // One index feeds both the field paths and the jq selectors, and the same jq list goes into
  // next_action, so the hint agrees with the selectors printed beside it.
  const std::vector<FieldEntry> index = BuildFieldIndex(value);
  const std::vector<std::string> jq = CompactSelectorJQ(index, selectors);
  data["truncated"] = true;
  data["truncation_reason"] = "stdout_budget";
  data["original_bytes"] = originalBytes;
  data["original_chars"] = chars;
  data["preview"] = BuildPreview(value, options.PreviewBytes);
  data["fields"] = CompactFieldPaths(index);
  data["jq"] = jq;
  data["next_action"] = ArtifactReadNextAction(artifactID, jq);
  data["filters_read"] = kReceiptFiltersRead;
}

// The result false means that no receipt was made. A caller may pass the same object as input and
// output, in which case the address test saves copying it onto itself.
bool unchanged(const Value& value, Value* printed) {
  if (printed != &value) *printed = value;
  return false;
}

// Translates the receipt functions' result for the public calls: an empty optional prints the
// value itself and gives false, a receipt replaces it and gives true. The printed pointer must not
// be null.
bool settle(std::optional<Value> receipt, const Value& value, Value* printed) {
  if (!receipt) return unchanged(value, printed);
  *printed = std::move(*receipt);
  return true;
}

// In agent mode a receipt is printed as every object answer is: its members
// beside `success` (the meta is attached after).
Value envelope(Value data, const CompactOptions& options) {
  // Agent mode gives {"artifact_id":...,"success":true}, other modes
  // {"data":{...},"success":true}. The success member is set after the data is moved in, so it
  // would replace a member of that name.
  Value receipt = Value::object();
  if (options.AgentMode) {
    receipt = std::move(data);
  } else {
    receipt["data"] = std::move(data);
  }
  receipt["success"] = true;
  return receipt;
}

}  // namespace

// Applies the same mode rules as decide to a size the caller already knows, so nothing has to be
// encoded.
std::expected<bool, Error> ShouldCompact(const CompactOptions& options, std::int64_t size) {
  auto mode = modeDecision(options);
  if (!mode) return std::unexpected(mode.error());
  if (*mode == ModeDecision::Skip) return false;
  return *mode == ModeDecision::Force || size > threshold(options);
}

// The value keeps insertion order, so the order of the assignments is the order in which the
// members are printed. The second group is added only for artifacts of contract version 1.
Value ArtifactReferenceFields(const artifact::StoredArtifact& a) {
  Value out = Value::object();
  const bool contract1 = a.ArtifactContractVersion == 1;
  // A null here means that completeness isn't known. Only a version 1 artifact with a recorded
  // Complete gives true or false.
  out["source_complete"] = contract1 && a.Complete ? Value(*a.Complete) : Value();
  out["receipt_version"] = 1;
  out["result_kind"] = "artifact_reference";
  out["inline_complete"] = false;
  out["materialized_complete"] = true;
  out["artifact_id"] = a.ID;
  out["bytes"] = a.Bytes;
  out["sha256"] = a.SHA256;
  // Left out when there is no expiry, as the session, account and scope references are when empty.
  // By contrast, complete and selectors stay present as null.
  if (a.ExpiresAt) out["expires_at"] = artifact::FormatTime(a.ExpiresAt);
  if (contract1) {
    out["artifact_contract_version"] = 1;
    out["artifact_type"] = a.ArtifactType;
    out["producer_command"] = a.ProducerCommand;
    out["producer_path"] = a.ProducerPath;
    out["schema_version"] = a.SchemaVersion;
    out["complete"] = a.Complete ? Value(*a.Complete) : Value();
    out["selector_contract_version"] = a.SelectorContractVersion;
    if (a.Selectors.empty()) {
      out["selectors"] = Value();
    } else {
      Value list = Value::array();
      for (const auto& s : a.Selectors) list.push_back(artifact::ToJSON(s));
      out["selectors"] = std::move(list);
    }
    if (!a.SessionID.empty()) out["session_id"] = a.SessionID;
    if (!a.AccountRef.empty()) out["account_ref"] = a.AccountRef;
    if (!a.ScopeRef.empty()) out["scope_ref"] = a.ScopeRef;
  }
  return out;
}

// On success *printed holds either the receipt (true) or the value (false). On an error it isn't
// touched. A failed store isn't an error at this level, because compactReceipt turns it into an
// empty result.
std::expected<bool, Error> CompactIfNeeded(const Value& value, const CompactOptions& options, Value* printed) {
  auto receipt = output_internal::compactReceipt(value, options);
  if (!receipt) return std::unexpected(receipt.error());
  return settle(std::move(*receipt), value, printed);
}

// For a value whose content already went to a file. No artifact store is involved; the receipt
// names the path instead.
std::expected<bool, Error> CompactFileReferenceIfNeeded(const Value& value, std::string_view outputPath,
                                                        std::int64_t writtenBytes, std::string_view sha256,
                                                        const CompactOptions& options, Value* printed) {
  auto receipt = output_internal::fileReferenceReceipt(value, outputPath, writtenBytes, sha256, options);
  if (!receipt) return std::unexpected(receipt.error());
  return settle(std::move(*receipt), value, printed);
}

// For a value that already has an artifact: the receipt describes the one passed in, and nothing
// new is stored.
std::expected<bool, Error> CompactReferenceIfNeeded(const Value& value, const CompactOptions& options,
                                                    const artifact::StoredArtifact& artifact, Value* printed) {
  auto measured = decide(value, options);
  if (!measured) return std::unexpected(measured.error());
  // Comes before the id check, so a missing artifact id is an error only when a receipt is really
  // needed.
  if (!measured->compact) return unchanged(value, printed);
  const std::string id = strutil::Trim(artifact.ID);
  if (id.empty()) return std::unexpected(errors::New("artifact id is missing"));
  Value data = ArtifactReferenceFields(artifact);
  // The artifact's own byte count is preferred. If it is zero or less, the measured size is used:
  // 0 stored and 61000 measured gives 61000.
  const std::int64_t original = artifact.Bytes > 0 ? artifact.Bytes : measured->size;
  addReadHints(data, value, options, id, original, measured->chars, artifact.Selectors);
  // Replaces the raw id set by ArtifactReferenceFields with the trimmed one, so that it matches
  // the id in next_action. Assigning to an existing key keeps its place in the output.
  data["artifact_id"] = id;
  if (const std::string sha = strutil::Trim(artifact.SHA256); !sha.empty()) data["sha256"] = sha;
  if (artifact.ExpiresAt) data["expires_at"] = artifact::FormatTime(artifact.ExpiresAt);
  Value receipt = envelope(std::move(data), options);
  attachControlMeta(receipt, value, options);
  *printed = std::move(receipt);
  return true;
}

}  // namespace sellbox::output

namespace sellbox::output_internal {

// Sweeps expired entries, then writes the value with a lifetime of 24 hours and the command, path
// and tool names from the options' meta. A missing store is reported as an error, which
// compactReceipt treats like any other failed write.
std::expected<artifact::StoredArtifact, errors::Error> storeCompactedValue(const nlohmann::ordered_json& value,
                                                                           const output::CompactOptions& options) {
  // The command names its store (the one of its context's folder).
  if (!options.Store) return std::unexpected(errors::NewInternal("no artifact store was given for the compacted answer"));
  const artifact::Store& store = *options.Store;
  // Sweeping is housekeeping; a failed sweep must not cost the result.
  (void)store.CleanExpired(std::chrono::hours(24));
  const nlohmann::ordered_json* meta = options.Meta.get();
  artifact::WriteOptions write;
  write.Command = artifact::stringMeta(meta, "command");
  write.Path = artifact::stringMeta(meta, "path");
  write.Tool = artifact::stringMeta(meta, "tool");
  write.TTL = std::chrono::hours(24);
  write.Provenance = options.Provenance;
  return store.Write(value, write);
}

// Has three outcomes: an error for an invalid mode, nullopt when the full value should be printed,
// and otherwise the finished receipt. A nullopt covers both a value that needs no compaction and a
// store that failed, and the caller can't tell the two apart.
std::expected<std::optional<nlohmann::ordered_json>, errors::Error> compactReceipt(
    const nlohmann::ordered_json& value, const output::CompactOptions& options) {
  using output::Value;
  auto measured = output::decide(value, options);
  if (!measured) return std::unexpected(measured.error());
  if (!measured->compact) return std::nullopt;

  auto stored = storeCompactedValue(value, options);
  // The call that produced the value has already happened; printing the
  // full result beats failing the command and losing it.
  if (!stored) return std::nullopt;

  Value data = output::ArtifactReferenceFields(*stored);
  // The byte count comes from the stored artifact, the character count from the measurement in
  // decide. The selectors come from the options' provenance here, while CompactReferenceIfNeeded
  // takes those of its artifact.
  output::addReadHints(data, value, options, stored->ID, stored->Bytes, measured->chars,
                       output::provenanceSelectors(options));
  Value receipt = output::envelope(std::move(data), options);
  // The meta goes on after envelope, so it sits at the top level of the receipt in both layouts
  // and not inside data.
  output::attachControlMeta(receipt, value, options);
  return receipt;
}

// The path, byte count and checksum are reported as the caller passes them, with blanks trimmed
// from the path and checksum. Unlike an artifact receipt, this one has no preview, field list or
// jq selectors, and its next action is to read the file.
std::expected<std::optional<nlohmann::ordered_json>, errors::Error> fileReferenceReceipt(
    const nlohmann::ordered_json& value, std::string_view outputPath, std::int64_t writtenBytes,
    std::string_view sha256, const output::CompactOptions& options) {
  using output::Value;
  auto measured = output::decide(value, options);
  if (!measured) return std::unexpected(measured.error());
  if (!measured->compact) return std::nullopt;
  const std::string path = strutil::Trim(outputPath);
  // A blank path is an error and not nullopt, since the receipt would have nothing to point to. It
  // is checked only once compaction has been decided.
  if (path.empty()) return std::unexpected(errors::New("output path is missing"));
  Value data = Value::object();
  // Written as null because nothing passed in tells whether the source was complete.
  data["source_complete"] = Value();
  data["receipt_version"] = 1;
  data["result_kind"] = "file_reference";
  data["inline_complete"] = false;
  data["materialized_complete"] = true;
  data["output_path"] = path;
  data["bytes"] = writtenBytes;
  data["sha256"] = strutil::Trim(sha256);
  data["next_action"] = fmt::format("Read {}; artifact get is not required.", path);
  Value receipt = output::envelope(std::move(data), options);
  output::attachControlMeta(receipt, value, options);
  return receipt;
}

}  // namespace sellbox::output_internal
