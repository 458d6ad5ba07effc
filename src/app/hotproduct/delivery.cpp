// The hot-product delivery's records and files: plan and manifest decoding, delivery paths, atomic writers and the
// platform names. Records read leniently (keys in any case, null as absent, unknown keys passed over) but in each
// table's field order, so the first refusal names its field; every output path must resolve inside the delivery.
#include "app/hotproduct/delivery.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <set>

#include "app/hotproduct/reasons.hpp"
#include "competitoranalysis/shared/platform.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/lenient.hpp"
#include "jsonstrict/values.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"

namespace sellbox::app::hotproduct {
namespace {

using strutil::Trim;

// Bounds the passes of canonicalPath: two links that point at each other end in an error after 255
// passes instead of looping for ever.
constexpr int kMaxSymlinkHops = 255;

// The message names the file or the broken rule; the hint carries the detail, such as the
// decoder's own words.
errors::Error invalidData(std::string message, std::string hint) {
  return errors::NewValidation(std::move(message),
                               {errors::WithReason(reasons::kInvalidData), errors::WithHint(std::move(hint))});
}

namespace hpf = jsonstrict::fields;

// Where the record being read sits ("manifest.coverage.sources[1]"), for
// naming a refused field.
thread_local std::string tHpWhere;

// Sets tHpWhere for one block and puts the former text back at its end, also on an early return,
// so scopes nest: plan, then plan.platform_runs[1], then plan again. Copying is deleted because a
// second destructor would restore the text twice.
struct HpWhereScope {
  std::string saved;
  // saved takes the old text before the body overwrites it. A caller may build the argument from
  // tHpWhere itself, since it is complete before this runs.
  explicit HpWhereScope(std::string where) : saved(std::move(tHpWhere)) { tHpWhere = std::move(where); }
  ~HpWhereScope() { tHpWhere = std::move(saved); }
  HpWhereScope(const HpWhereScope&) = delete;
  HpWhereScope& operator=(const HpWhereScope&) = delete;
};

// Keys in any case (the later of two wins), null as absent, unknown keys
// passed over, fields read in the table's order: the first refusal names
// its field.
struct HpDialect {
  using Error = std::string;
  static constexpr hpf::Rules kRules{.keys = hpf::Keys::AnyCase};
  // A refused object is the record itself, so tHpWhere alone names it; other refusals add the
  // field, as in plan.platform_runs[1].status. Expectations other than object, boolean and list
  // are worded as string.
  static Error WrongType(const hpf::Mismatch& m) {
    const std::string_view kind = jsonstrict::LenientKindName(m.found);
    if (m.expected == hpf::Expect::Object) return fmt::format("cannot decode {} into {} (want object)", kind, tHpWhere);
    const std::string_view want = m.expected == hpf::Expect::Bool   ? "boolean"
                                  : m.expected == hpf::Expect::List ? "array"
                                                                    : "string";
    return fmt::format("cannot decode {} into field {}.{} (want {})", kind, tHpWhere, m.field, want);
  }
  static Error Missing(std::string_view key) { return fmt::format("missing {}", key); }  // nothing is required
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return fmt::format("unknown {}", key); }
};

// A list of texts, a null element read as ""; a refusal names the element.
struct HpTexts : hpf::ValueCodec<std::vector<std::string>> {
  template <class D>
  static hpf::Result<D> Read(const hpf::Value& v, std::string_view key, std::vector<std::string>& out) {
    if (!v.is_array()) return hpf::detail::wrong<D>(key, hpf::Expect::List, v);
    // The list replaces what out held. After a refusal further down, out still holds the elements
    // read so far and is not a usable result.
    out.clear();
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i].is_null()) {
        out.emplace_back();
      } else if (v[i].is_string()) {
        out.push_back(v[i].get<std::string>());
      } else {
        return std::unexpected(fmt::format("cannot decode {} into field {}.{}[{}] (want string)",
                                           jsonstrict::LenientKindName(v[i]), tHpWhere, key, i));
      }
    }
    return {};
  }
};

// A list of records, each read where it sits; a null element is an empty
// record.
struct HpRecords {
  // Empty, Same and Write hand over to the standard vector codec, so only reading differs from a
  // plain list of records.
  template <class T>
  static bool Empty(const std::vector<T>& v) {
    return v.empty();
  }
  template <class T>
  static bool Same(const std::vector<T>& a, const std::vector<T>& b) {
    return hpf::ValueCodec<std::vector<T>>::Same(a, b);
  }
  template <class T>
  static hpf::Value Write(const std::vector<T>& v) {
    return hpf::ValueCodec<std::vector<T>>::Write(v);
  }
  template <class D, class T>
  static hpf::Result<D> Read(const hpf::Value& v, std::string_view key, std::vector<T>& out) {
    if (!v.is_array()) return hpf::detail::wrong<D>(key, hpf::Expect::List, v);
    out.clear();
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The text is built from the current tHpWhere before it is replaced, so the second source
      // under manifest.coverage becomes manifest.coverage.sources[1]. The scope has to last
      // through the Read below, whose refusals are worded with it.
      const HpWhereScope where(fmt::format("{}.{}[{}]", tHpWhere, key, i));
      T item;
      // The first refused element ends the whole list; later ones are not looked at.
      if (auto r = hpf::TableOf<T>().template Read<D>(v[i], item, key); !r) return r;
      out.push_back(std::move(item));
    }
    return {};
  }
};

// A record held by a field: a wrong kind is refused as that field.
struct HpRecord {
  template <class T>
  static bool Empty(const T& v) {
    return hpf::ValueCodec<T>::Empty(v);
  }
  template <class T>
  static bool Same(const T& a, const T& b) {
    return hpf::ValueCodec<T>::Same(a, b);
  }
  template <class T>
  static hpf::Value Write(const T& v) {
    return hpf::ValueCodec<T>::Write(v);
  }
  template <class D, class T>
  static hpf::Result<D> Read(const hpf::Value& v, std::string_view key, T& out) {
    // Tested while tHpWhere still names the holder, so a list given for coverage is refused as
    // field manifest.coverage.
    if (!v.is_object()) {
      return std::unexpected(fmt::format("cannot decode {} into field {}.{} (want object)",
                                         jsonstrict::LenientKindName(v), tHpWhere, key));
    }
    const HpWhereScope where(fmt::format("{}.{}", tHpWhere, key));
    return hpf::TableOf<T>().template Read<D>(v, out, key);
  }
};

std::string jsonPathText(std::string_view path) { return validate::CleanPath(path); }

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// realpath with a caller's buffer needs PATH_MAX bytes. A missing path and a denied one both give
// nullopt, so canonicalPath has to look closer with lstat.
std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// A bare file name has no directory to make, hence the early success for an empty or dot
// directory.
std::expected<void, errors::Error> makeParent(const std::string& path) {
  const std::string dir = pathutils::SlashDir(path);
  if (dir.empty() || dir == ".") return {};
  return pathutils::MkdirAll(dir, 0755);
}

// Takes a whole decimal integer or nothing: +12 gives 12, while 12a, 1.5, an empty text and a
// number beyond int64 give nullopt. The plus sign is dropped first because from_chars does not
// accept one. Spaces are not skipped, so the text must come trimmed.
std::optional<std::int64_t> parseInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t out = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  // For 12a the parse stops after 12 without an error, so only the test of ptr against the end
  // refuses it; ec covers overflow and text with no digits.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace

// The values are matched to the members by position, so a member inserted in DeliveryOptions
// shifts them. The paths are relative until resolveHotProductDeliveryOptions joins them to the
// delivery directory.
DeliveryOptions defaultHotProductDeliveryOptions() {
  return {"data/hot_product_plan.json", ".", "manifest.json", "direct_answer.md", "", ""};
}

// --- records ---

// Each table lists its fields in the order they are read (the first
// refusal is the one reported) and, for the manifest, written.
static const auto& FieldsOf(std::type_identity<PlanRun>) {
  using R = PlanRun;
  // Built once, on the first call, and returned by reference. The type_identity argument is only a
  // tag that picks the overload for a record type.
  static const auto table = hpf::Record<R>(
      "platform run", hpf::Bytes::Free, hpf::Member("platform", &R::Platform), hpf::Member("route", &R::Route),
      hpf::Member("reference", &R::Reference), hpf::Member("requested", &R::Requested),
      hpf::Member("time_window_requested", &R::TimeWindowRequested),
      hpf::Member("time_window_supported", &R::TimeWindowSupported), hpf::Member("status", &R::Status),
      hpf::Member("source_kind", &R::SourceKind), hpf::Member("source_path", &R::SourcePath),
      hpf::Member("extract_path", &R::ExtractPath), hpf::Member("report_path", &R::ReportPath),
      hpf::Member("html_path", &R::HTMLPath), hpf::Member("xlsx_path", &R::XLSXPath),
      hpf::Member("coverage_missing", &R::CoverageMissing), hpf::Member("product_count", &R::ProductCount),
      hpf::Member("original_product_count", &R::OriginalProductCount),
      hpf::Member("display_product_count", &R::DisplayProductCount));
  return table;
}

static const auto& FieldsOf(std::type_identity<DeliveryPlan>) {
  using P = DeliveryPlan;
  // requested_platforms and platform_runs name their own readers, because a null element is read
  // as an empty text or record there and a refused element is named by its index.
  static const auto table = hpf::Record<P>(
      "plan", hpf::Bytes::Free, hpf::Member("schema_version", &P::SchemaVersion),
      hpf::Member("selected_skill", &P::SelectedSkill), hpf::Member("category", &P::Category),
      hpf::Member("time_window_requested", &P::TimeWindowRequested),
      hpf::MemberWith<HpTexts>("requested_platforms", &P::RequestedPlatforms),
      hpf::Member("display_product_count", &P::DisplayProductCount),
      hpf::Member("supplier_count", &P::SupplierCount), hpf::Member("blocked_reason", &P::BlockedReason),
      hpf::MemberWith<HpRecords>("platform_runs", &P::PlatformRuns));
  return table;
}

static const auto& FieldsOf(std::type_identity<Artifact>) {
  using A = Artifact;
  // The tables that encodeHotProductManifest writes out are marked Frozen; the plan's two tables,
  // which are only decoded here, are marked Free.
  static const auto table = hpf::Record<A>(
      "artifact", hpf::Bytes::Frozen, hpf::Member("path", &A::Path), hpf::Member("type", &A::Type),
      hpf::Member("visibility", &A::Visibility), hpf::Member("summary", &A::Summary, hpf::Emit::OmitEmpty));
  return table;
}

static const auto& FieldsOf(std::type_identity<CoverageSource>) {
  using S = CoverageSource;
  static const auto table =
      hpf::Record<S>("coverage source", hpf::Bytes::Frozen, hpf::Member("name", &S::Name),
                     hpf::Member("status", &S::Status), hpf::Member("records", &S::Records),
                     hpf::Member("missing", &S::Missing));
  return table;
}

static const auto& FieldsOf(std::type_identity<DeliveryCoverage>) {
  using C = DeliveryCoverage;
  static const auto table = hpf::Record<C>("coverage", hpf::Bytes::Frozen, hpf::Member("status", &C::Status),
                                           hpf::MemberWith<HpRecords>("sources", &C::Sources));
  return table;
}

static const auto& FieldsOf(std::type_identity<EvidenceRef>) {
  using E = EvidenceRef;
  static const auto table =
      hpf::Record<E>("evidence ref", hpf::Bytes::Frozen, hpf::Member("fact", &E::Fact),
                     hpf::Member("source", &E::Source), hpf::Member("ref", &E::Ref), hpf::Member("field", &E::Field));
  return table;
}

static const auto& FieldsOf(std::type_identity<ManifestRun>) {
  using R = ManifestRun;
  // Shares its record name with the plan's run table but has its own field set and order:
  // reference, requested and the original and display counts are not carried over, and an empty
  // route is left out.
  static const auto table = hpf::Record<R>(
      "platform run", hpf::Bytes::Frozen, hpf::Member("platform", &R::Platform),
      hpf::Member("route", &R::Route, hpf::Emit::OmitEmpty), hpf::Member("source_kind", &R::SourceKind),
      hpf::Member("status", &R::Status), hpf::Member("time_window_requested", &R::TimeWindowRequested),
      hpf::Member("time_window_supported", &R::TimeWindowSupported),
      hpf::Member("product_count", &R::ProductCount), hpf::Member("source_path", &R::SourcePath),
      hpf::Member("extract_path", &R::ExtractPath), hpf::Member("report_path", &R::ReportPath),
      hpf::Member("html_path", &R::HTMLPath), hpf::Member("xlsx_path", &R::XLSXPath),
      hpf::Member("coverage_missing", &R::CoverageMissing));
  return table;
}

static const auto& FieldsOf(std::type_identity<Manifest>) {
  using M = Manifest;
  // coverage is a single record and so goes through HpRecord, while the lists of records go
  // through HpRecords. An empty blocked_reason or generated_at is not written at all.
  static const auto table = hpf::Record<M>(
      "manifest", hpf::Bytes::Frozen, hpf::Member("schema_version", &M::SchemaVersion),
      hpf::Member("status", &M::Status), hpf::Member("blocked_reason", &M::BlockedReason, hpf::Emit::OmitEmpty),
      hpf::Member("subagent_id", &M::SubagentID), hpf::Member("selected_skill", &M::SelectedSkill),
      hpf::Member("delivery_dir", &M::DeliveryDir), hpf::Member("summary_path", &M::SummaryPath),
      hpf::MemberWith<HpRecords>("artifacts", &M::Artifacts), hpf::MemberWith<HpTexts>("facts", &M::Facts),
      hpf::MemberWith<HpRecord>("coverage", &M::Coverage),
      hpf::MemberWith<HpRecords>("evidence_refs", &M::EvidenceRefs),
      hpf::Member("hot_product_plan", &M::HotProductPlan),
      hpf::Member("normalized_products", &M::NormalizedProducts),
      hpf::MemberWith<HpRecords>("platform_runs", &M::PlatformRuns),
      hpf::Member("generated_at", &M::GeneratedAt, hpf::Emit::OmitEmpty));
  return table;
}

// Decodes one root record: the FieldsOf overload for R supplies the fields, HpDialect the rules
// and the wording. A refusal arrives as plain text and leaves as an Error, which the file readers
// then turn into the hint beside the file's path.
template <class R>
std::expected<R, errors::Error> hpDecode(const JSON& value, std::string where) {
  // Has to stand before Decode, since field refusals start with this root name, plan or manifest.
  const HpWhereScope scope(std::move(where));
  R record;
  if (auto r = hpf::Decode<HpDialect>(value, record); !r) return std::unexpected(errors::New(r.error()));
  return record;
}

std::expected<DeliveryPlan, errors::Error> decodeHotProductPlan(const JSON& value) {
  return hpDecode<DeliveryPlan>(value, "plan");
}

std::expected<Manifest, errors::Error> decodeHotProductManifest(const JSON& value) {
  return hpDecode<Manifest>(value, "manifest");
}

JSON encodeHotProductManifest(const Manifest& m) { return hpf::Encode(m); }

// --- paths ---

std::string cleanPath(std::string_view path) { return jsonPathText(path); }

bool isHotProductURL(std::string_view text) {
  const std::string lowered = strutil::Lower(strutil::TrimView(text));
  return lowered.starts_with("http://") || lowered.starts_with("https://");
}

std::string absPath(std::string_view path, std::string_view base) {
  std::string p = Trim(path);
  if (p.empty() || isHotProductURL(p)) return p;
  if (p.starts_with("file://")) {
    if (auto url = strutil::ParseURL(p)) p = url->Path;
  }
  if (isAbsolute(p)) return validate::CleanPath(p);
  return validate::CleanPath(pathutils::JoinPath(base, p));
}

// A cause, such as a failed readlink, takes the place of the general hint.
errors::Error outputEscapeError(std::string_view written, std::string_view cause) {
  return errors::NewValidation(
      fmt::format("hot-product output path {} escapes the delivery directory", strutil::Quote(written)),
      {errors::WithReason(reasons::kPathInvalid),
       errors::WithHint(cause.empty() ? std::string("Use a path without .. or symlinks that resolve outside "
                                                    "--delivery-dir.")
                                      : std::string(cause))});
}

// Resolves links in a path that may not exist yet, which realpath alone refuses. Each pass does
// one of three things: it resolves the whole path, follows a link in last position, or climbs to
// the nearest ancestor that resolves and puts the remaining names back on.
std::expected<std::string, errors::Error> canonicalPath(std::string_view given) {
  auto abs = validate::AbsPath(given);
  if (!abs) return std::unexpected(abs.error());
  std::string cur = *abs;
  for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
    if (auto resolved = realPath(cur)) return *resolved;
    struct stat st{};
    // A link gets here only after realpath failed, for instance because its target does not exist
    // yet. The target, not the link's own place, is what has to be resolved next, so the loop
    // starts over with it.
    if (::lstat(cur.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      // readlink writes no terminator and returns the length, so the buffer is cut to n
      // afterwards.
      const ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(errors::FromErrno("readlink", cur, errno));
      target.resize(static_cast<std::size_t>(n));
      // A relative target counts from the directory that holds the link: /d/a pointing to x/b
      // becomes /d/x/b.
      cur = validate::CleanPath(isAbsolute(target) ? target : pathutils::JoinPath(pathutils::SlashDir(cur), target));
      continue;
    }
    std::vector<std::string> names;
    std::string p = cur;
    // For /d/a/m.json where only /d exists, names gathers m.json and then a before /d resolves.
    // The list runs from the deepest name up, so it is walked in reverse to rebuild a/m.json below
    // the resolved /d.
    while (true) {
      const std::string parent = pathutils::SlashDir(p);
      // The parent of the root is the root itself, so this ends the climb when no ancestor
      // resolved.
      if (parent == p) {
        return std::unexpected(errors::New(fmt::format("cannot resolve path {}", strutil::Quote(given))));
      }
      names.emplace_back(pathutils::SlashBase(p));
      if (auto resolved = realPath(parent)) {
        std::string out = *resolved;
        for (auto it = names.rbegin(); it != names.rend(); ++it) out = pathutils::JoinPath(out, *it);
        return out;
      }
      p = parent;
    }
  }
  return std::unexpected(errors::New(fmt::format("too many symlinks resolving {}", strutil::Quote(given))));
}

// Returns the joined path, not the resolved one: links are followed only for the comparison, and
// the caller keeps the spelling given. An empty path gives an empty string without an error, so
// success alone does not mean there is a path.
std::expected<std::string, errors::Error> resolveHotProductOutputPath(std::string_view path,
                                                                     std::string_view deliveryDir) {
  const std::string written = Trim(path);
  if (written.empty()) return std::string();
  const std::string joined =
      validate::CleanPath(isAbsolute(written) ? written : pathutils::JoinPath(deliveryDir, written));
  // Both sides are resolved before they are compared; a delivery directory reached through a link
  // would otherwise not be a prefix of its own files' resolved paths.
  auto dir = canonicalPath(deliveryDir);
  if (!dir) return std::unexpected(outputEscapeError(written, dir.error().Text()));
  auto canonical = canonicalPath(joined);
  if (!canonical) return std::unexpected(outputEscapeError(written, canonical.error().Text()));
  // The added slash keeps /out2/a from counting as inside /out. The root already ends in a slash,
  // and a doubled one would match no resolved path.
  const bool inside = *canonical == *dir || canonical->starts_with(*dir == "/" ? *dir : *dir + "/");
  if (!inside) return std::unexpected(outputEscapeError(written));
  return joined;
}

// Makes the same comparison as resolveHotProductOutputPath but answers yes or no, and a path that
// cannot be resolved counts as outside. A relative path is not joined to deliveryDir here.
bool pathInside(std::string_view path, std::string_view deliveryDir) {
  auto dir = canonicalPath(deliveryDir);
  auto canonical = canonicalPath(path);
  if (!dir || !canonical) return false;
  return *canonical == *dir || canonical->starts_with(*dir == "/" ? *dir : *dir + "/");
}

// A directory does not count as a file. stat follows links, so a link whose target is missing does
// not count either.
bool fileExists(std::string_view path) {
  const std::string p = Trim(path);
  struct stat st{};
  return !p.empty() && ::stat(std::string(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string fileURL(std::string_view path) {
  if (isHotProductURL(path)) return std::string(path);
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return "file://" + out;
}

// Compares the text only, without touching the disk: a/./b equals a/b, but a link and its target
// are different paths here.
bool sameHotProductPath(std::string_view a, std::string_view b) {
  return validate::CleanPath(a) == validate::CleanPath(b);
}

// The delivery directory is settled first because relative plan, manifest, answer and summary
// paths are joined to it. With finalize the directory is held to the output rule and created;
// without it, it is held to the input rule and nothing is created. The first failing step ends the
// whole resolution.
std::expected<DeliveryOptions, errors::Error> resolveHotProductDeliveryOptions(
    const DeliveryOptions& given, bool finalize) {
  DeliveryOptions out;
  const std::string plan = Trim(given.PlanPath);
  if (plan.empty()) {
    return std::unexpected(
        errors::NewValidation("--plan is required", {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  std::string dir = Trim(given.DeliveryDir);
  if (dir.empty()) dir = ".";
  auto safe = finalize ? validate::SafeOutputPathForFlag(dir, "--delivery-dir")
                       : validate::SafeInputPathForFlag(dir, "--delivery-dir");
  if (!safe) return std::unexpected(safe.error());
  // A file, pipe or impossible name there is refused before anything is
  // made or read (finalize creates the directory itself).
  if (auto usable = pathutils::CheckDirectoryPath(*safe, /*mustExist=*/false,
                                                  "Point --delivery-dir at a directory (or one to create), then retry.");
      !usable) {
    return std::unexpected(usable.error());
  }
  if (finalize) {
    if (auto made = pathutils::MkdirAll(*safe, 0755); !made) return std::unexpected(made.error());
  }
  out.DeliveryDir = *safe;
  // A relative plan path counts from the delivery directory, not from the working directory: with
  // --delivery-dir out, data/p.json means out/data/p.json.
  out.PlanPath = absPath(plan, out.DeliveryDir);
  struct stat st{};
  // Tests for presence only, without opening the file, so that a missing plan is reported with the
  // step that should have written it.
  if (::stat(out.PlanPath.c_str(), &st) != 0) {
    return std::unexpected(errors::NewValidation(
        fmt::format("hot-product plan is not readable: {}", out.PlanPath),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("input_file_unreadable"),
         errors::WithHint(fmt::format("write {} first (hot-product workflow Step 1: create hot_product_plan.json "
                                      "before finalize/verify)",
                                      out.PlanPath))}));
  }
  // An empty option takes its default name before it is resolved, because
  // resolveHotProductOutputPath answers an empty path with an empty result and no error.
  auto manifest = resolveHotProductOutputPath(jsonstrict::firstNonEmptyString({given.ManifestPath, "manifest.json"}),
                                              out.DeliveryDir);
  if (!manifest) return std::unexpected(manifest.error());
  out.ManifestPath = *manifest;
  auto answer = resolveHotProductOutputPath(jsonstrict::firstNonEmptyString({given.DirectAnswerPath, "direct_answer.md"}),
                                            out.DeliveryDir);
  if (!answer) return std::unexpected(answer.error());
  out.DirectAnswerPath = *answer;
  out.SummaryPath = strutil::Blank(given.SummaryPath) ? given.SummaryPath
                                                      : absPath(given.SummaryPath, out.DeliveryDir);
  // A blank path is kept as it is: readHotProductSummaryBody takes it to mean that no body was
  // given.
  out.SummaryBodyPath = strutil::Blank(given.SummaryBodyPath)
                            ? given.SummaryBodyPath
                            : absPath(given.SummaryBodyPath, out.DeliveryDir);
  return out;
}

// --- readers and writers ---

std::expected<JSON, errors::Error> readHotProductJSON(const std::string& path) {
  // A failed read is passed on as it stands; text that was read but does not parse becomes
  // invalidData, with the decoder's message as the hint.
  auto text = textencoding::ReadInputFileUTF8(path, pathutils::kJSONInput.maxBytes);
  if (!text) return std::unexpected(text.error());
  auto doc = jsonstrict::DecodeLenient(*text);
  if (!doc) return std::unexpected(invalidData("invalid JSON: " + path, doc.error().message));
  return std::move(*doc);
}

std::expected<DeliveryPlan, errors::Error> readHotProductPlanFile(const std::string& path) {
  auto doc = readHotProductJSON(path);
  if (!doc) return std::unexpected(doc.error());
  auto plan = decodeHotProductPlan(*doc);
  if (!plan) return std::unexpected(invalidData("invalid JSON: " + path, plan.error().Text()));
  // A plan without schema_version is accepted; only a different version is refused, and the hint
  // then shows the one found.
  if (!plan->SchemaVersion.empty() && plan->SchemaVersion != kPlanSchema) {
    return std::unexpected(invalidData("unsupported hot-product plan schema", plan->SchemaVersion));
  }
  // The skill is normalised before the default is applied, since a text such as x: has nothing
  // after its colon, turns empty here and must then still fall back to kSkill.
  plan->SelectedSkill = normalizeSelectedHotProductSkill(plan->SelectedSkill);
  if (plan->SelectedSkill.empty()) plan->SelectedSkill = std::string(kSkill);
  return std::move(*plan);
}

// Hands the manifest back as decoded: unlike the plan reader, it compares no schema version and
// fills in no defaults.
std::expected<Manifest, errors::Error> readHotProductManifestFile(const std::string& path) {
  auto doc = readHotProductJSON(path);
  if (!doc) return std::unexpected(doc.error());
  auto manifest = decodeHotProductManifest(*doc);
  if (!manifest) return std::unexpected(invalidData("invalid JSON: " + path, manifest.error().Text()));
  return std::move(*manifest);
}

// Has three outcomes besides a filled body: a blank path gives an empty body and no warning, a
// file with only blank text gives an empty body and a warning, and a file that cannot be read is
// an error.
std::expected<SummaryBody, errors::Error> readHotProductSummaryBody(const std::string& path) {
  SummaryBody out;
  if (strutil::Blank(path)) return out;
  auto bytes = pathutils::ReadInputFile(path, {.bound = pathutils::kJSONInput});
  if (!bytes) {
    return std::unexpected(errors::NewValidation(
        fmt::format("hot-product summary body is not readable: {}", path),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("input_file_unreadable"),
         errors::WithHint("Write the summary body file first, or leave its flag out."), errors::WithCause(bytes.error())}));
  }
  out.body = Trim(*bytes);
  if (out.body.empty()) out.warnings.push_back("summary body is empty; using safe fallback direct answer");
  return out;
}

// Makes no directory itself, so the text and JSON writers call makeParent first. The cleanup's
// result is dropped, so a leftover that cannot be removed does not stop the write.
std::expected<void, errors::Error> writeHotProductBytesAtomic(const std::string& path, std::string_view bytes) {
  // A run killed mid-write left its temporary beside the target.
  (void)pathutils::RemoveAbandonedWriterFiles(path);
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0644;
  return pathutils::WriteFileAtomic(path, bytes, opts);
}

std::expected<void, errors::Error> writeHotProductTextAtomic(const std::string& path, std::string_view text) {
  if (auto made = makeParent(path); !made) return made;
  std::string out(text);
  // A newline is added only where the text does not end in one, so writing the same text again
  // does not grow it. An empty text becomes a file with a single newline.
  if (out.empty() || out.back() != '\n') out += '\n';
  return writeHotProductBytesAtomic(path, out);
}

std::expected<void, errors::Error> writeHotProductJSONAtomic(const std::string& path, const JSON& value) {
  if (auto made = makeParent(path); !made) return made;
  jsonstrict::EncodeOptions options;
  options.indent = 2;
  options.escape_html = true;
  return writeHotProductBytesAtomic(path, jsonstrict::Encode(value, options) + "\n");
}

// --- normalisers ---

namespace {

// One supported platform: the key is what records are compared by, the display name is what
// platformDisplayName returns.
struct PlatformName {
  std::string_view key;
  std::string_view display;
};
// Each key that normalizeHotProductPlatform returns for a name it knows has to be listed here;
// otherwise isSupportedHotProductPlatform would refuse it and platformDisplayName would echo the
// input.
constexpr std::array kPlatforms = {
    PlatformName{"wexo", "Wexo"},       PlatformName{"temu", "Temu"},     PlatformName{"ebay", "eBay"},
    PlatformName{"shein", "SHEIN"},     PlatformName{"shopee", "Shopee"}, PlatformName{"tiktok", "TikTok"},
    PlatformName{"amazon", "Amazon"},   PlatformName{"lazora", "Lazora"}, PlatformName{"veltrix", "博易站"},
    PlatformName{"droply", "卓运通"},
};

// The marketplace's web domain as a plain host name.
std::string veltrixDomain() { return std::string(competitoranalysis::kVeltrixDomain); }

}  // namespace

// Maps a written name to a platform key: whole-name aliases first, then names that merely contain
// a known word. An unknown name comes back trimmed and in lower case rather than as an error, so a
// result is not proof of a supported platform.
std::string normalizeHotProductPlatform(std::string_view text) {
  std::string s = strutil::Lower(strutil::TrimSpace(text));
  if (s.starts_with("platform:")) s.erase(0, std::string_view("platform:").size());
  // Has to be declared before the alias table, which copies it when it is built on the first call.
  static const std::string domain = veltrixDomain();
  static const std::vector<std::pair<std::vector<std::string>, std::string_view>> exact = {
      {{"zel", "ulvo", "veltrix", "international", domain, "博易站", "维欧博易站", "韦特力博易站"}, "veltrix"},
      {{"wexo"}, "wexo"},
      {{"temu"}, "temu"},
      {{"ebay"}, "ebay"},
      {{"shein"}, "shein"},
      {{"lazora"}, "lazora"},
      {{"shopee"}, "shopee"},
      {{"tiktok", "tik tok", "tiktok shop", "抖音", "抖音小店"}, "tiktok"},
      {{"amazon", "亚马逊"}, "amazon"},
      {{"droply", "drop ly", "卓运通"}, "droply"},
  };
  // Aliases such as international are matched only as the whole name, since inside a longer name
  // they would say too little.
  for (const auto& [names, key] : exact) {
    if (std::find(names.begin(), names.end(), s) != names.end()) return std::string(key);
  }
  // Catches longer names: TikTok Shop US is no alias but contains tiktok. The order decides for a
  // text that holds two names, so veltrix and tiktok together give veltrix.
  if (strutil::Contains(s, "博易站") || strutil::Contains(s, "veltrix")) return "veltrix";
  if (strutil::Contains(s, "droply") || strutil::Contains(s, "卓运通")) return "droply";
  if (strutil::Contains(s, "tiktok") || strutil::Contains(s, "tik tok") || strutil::Contains(s, "抖音")) {
    return "tiktok";
  }
  return s;
}

// Expects a normalised key: temu is found, Temu is not.
bool isSupportedHotProductPlatform(std::string_view key) {
  return std::any_of(kPlatforms.begin(), kPlatforms.end(), [&](const PlatformName& p) { return p.key == key; });
}

// An unknown name is returned as it was written, only trimmed, and not as the lower-case key, so
// its capitals survive.
std::string platformDisplayName(std::string_view text) {
  const std::string key = normalizeHotProductPlatform(text);
  for (const PlatformName& p : kPlatforms) {
    if (p.key == key) return std::string(p.display);
  }
  return std::string(strutil::TrimSpace(text));
}

// Keeps what follows the last colon: a:b:skill gives skill. A text without a colon is returned
// trimmed, and one that ends in a colon gives an empty string.
std::string normalizeSelectedHotProductSkill(std::string_view text) {
  std::string s(strutil::TrimSpace(text));
  const std::size_t colon = s.rfind(':');
  return colon == std::string::npos ? s : s.substr(colon + 1);
}

// An empty kind counts as native, so a run that names no source is taken as a platform run. An
// unknown kind is kept in lower case.
std::string normalizeHotProductSourceKind(std::string_view text) {
  const std::string s = strutil::Lower(strutil::TrimSpace(text));
  if (s.empty() || s == "tool" || s == "native" || s == "platform") return "native";
  if (s == "web" || s == "search" || s == "websearch" || s == "web_search") return "web_search";
  return s;
}

// Folds the synonyms into completed and failed; other words stay as they are in lower case. Unlike
// the source kind, an empty status stays empty and is not given a meaning.
std::string normalizeHotProductRunStatus(std::string_view text) {
  const std::string s = strutil::Lower(strutil::TrimSpace(text));
  if (s == "ok" || s == "success" || s == "succeeded" || s == "complete" || s == "completed") return "completed";
  if (s == "error" || s == "failed") return "failed";
  return s;
}

// Duplicates are judged after normalising and the first position is kept: TikTok, 抖音, Temu gives
// tiktok, temu. Platforms that are not supported stay in the list.
std::vector<std::string> requestedHotProductPlatforms(const DeliveryPlan& plan) {
  std::vector<std::string> keys;
  for (const auto& entry : plan.RequestedPlatforms) {
    std::string key = normalizeHotProductPlatform(entry);
    if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
  }
  return keys;
}

// Reads a count that may come as a number or as text; nullopt means that the value holds no usable
// integer, which is not the same as zero. Null, booleans, lists and objects give nullopt.
std::optional<std::int64_t> intFromAny(const JSON& value) {
  if (value.is_string()) return parseInt(strutil::TrimSpace(value.get_ref<const std::string&>()));
  // Goes through the digits as text, so a literal whose text is 1.5 or 1e3 gives nullopt here and
  // is not rounded.
  if (jsonstrict::IsNumberLiteral(value)) return parseInt(jsonstrict::NumberText(value));
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    // Drops the fraction towards zero: 2.7 gives 2 and -2.7 gives -2.
    const double d = std::trunc(value.get<double>());
    // The limits lie just inside the int64 range, about 9.22e18 either way, because casting a
    // double outside it is undefined. Infinity and NaN are refused as well.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// Joins reasons with a semicolon and adds each only once, so repeated calls with the same reason
// change nothing. The test is for contained text: a reason that is part of a longer one already
// there is not added.
std::string appendMissingReason(std::string_view text, std::string_view reason) {
  const std::string trimmed(strutil::TrimSpace(text));
  if (strutil::Contains(trimmed, reason)) return trimmed;
  if (trimmed.empty()) return std::string(reason);
  return trimmed + "; " + std::string(reason);
}

// The first line that starts with the key and a colon wins: status: done gives done for the key
// status. The match is case-sensitive and allows no space before the colon. An empty result can
// mean no such line or a line without a value.
std::string extractHotProductFact(const std::vector<std::string>& facts, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  for (const auto& line : facts) {
    const std::string_view t = strutil::TrimSpace(line);
    if (t.starts_with(prefix)) return std::string(strutil::TrimSpace(t.substr(prefix.size())));
  }
  return {};
}

// Trims what it keeps, and keeps order and duplicates; uniqueStrings is the variant that also
// drops repeats.
std::vector<std::string> filterEmptyStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    std::string t(strutil::TrimSpace(s));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Keeps the first of equal entries in the order given, comparing them after trimming: " a", b, a
// and a blank give a, b.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : list) {
    std::string t(strutil::TrimSpace(s));
    // insert stores its own copy of t, so t can still be moved into out below.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// The whole list is cleaned, not just the new part, so blanks and repeats that were already in it
// go too. more must be another vector, as insert may not read from the one it grows.
void appendUnique(std::vector<std::string>& list, const std::vector<std::string>& more) {
  list.insert(list.end(), more.begin(), more.end());
  list = uniqueStrings(list);
}

// The view points at static text and stays valid for the whole run. The properties repeat the
// names in the two plan tables above, and nothing here compares them, so a field added there has
// to be added here by hand.
std::string_view planInputSchema() {
  static constexpr std::string_view text = R"json({
  "type": "object",
  "description": "The plan read from --plan",
  "properties": {
    "schema_version": {"type": "string"},
    "selected_skill": {"type": "string"},
    "category": {"type": "string"},
    "time_window_requested": {"type": "string"},
    "requested_platforms": {"type": "array", "items": {"type": "string"}},
    "display_product_count": {"type": "integer"},
    "supplier_count": {"type": "integer"},
    "blocked_reason": {"type": "string"},
    "platform_runs": {"type": "array", "items": {"type": "object", "properties": {
      "platform": {"type": "string"}, "route": {"type": "string"}, "reference": {"type": "string"},
      "requested": {"type": "boolean"}, "time_window_requested": {"type": "string"}, "time_window_supported": {"type": "string"},
      "status": {"type": "string"}, "source_kind": {"type": "string"}, "source_path": {"type": "string"},
      "extract_path": {"type": "string"}, "report_path": {"type": "string"}, "html_path": {"type": "string"},
      "xlsx_path": {"type": "string"}, "coverage_missing": {"type": "array", "items": {"type": "string"}},
      "product_count": {"type": "integer"}, "original_product_count": {"type": "integer"}, "display_product_count": {"type": "integer"}}}}
  },
  "example": {"schema_version": "hot-product-plan/v1", "selected_skill": "veltrix-hot-product-insight", "category": "yoga mats",
              "time_window_requested": "last 30 days", "requested_platforms": ["amazon"],
              "display_product_count": 10, "platform_runs": [{"platform": "amazon", "requested": true, "status": "completed",
              "report_path": "report.md", "product_count": 10}]}
})json";
  return text;
}

}  // namespace sellbox::app::hotproduct
