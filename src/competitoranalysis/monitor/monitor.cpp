// The competitor monitor's configuration (monitor_config.json) and target-selection files: their strict file codec,
// validation of targets, cron schedules and the runtime binding, atomic writing, and binding a scheduler task.
// Checks run in a fixed order and the first failure is returned; an invalid configuration is never written.
#include "competitoranalysis/monitor/monitor.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/monitor_store.hpp"
#include "competitoranalysis/shared/reasons.hpp"
#include "competitoranalysis/workflow/workflow_codec.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/strict.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"

namespace sellbox::competitoranalysis {

// --- file codec --------------------------------------------------------------


namespace f = jsonstrict::fields;

// The FieldsOf overloads are told apart by their std::type_identity argument. Each builds its
// table once, on first call, and returns a reference to that static. The return type is deduced,
// so a definition must come before any use of it. Here task_id is left out while empty, so a
// schedule not yet bound to a task carries no such key.
const auto& FieldsOf(std::type_identity<MonitorSchedule>) {
  using S = MonitorSchedule;
  static const auto table = f::Record<S>("schedule", f::Bytes::Free, f::Member("kind", &S::Kind),
                                         f::Member("expr", &S::Expr), f::Member("tz", &S::TZ),
                                         f::Member("task_id", &S::TaskID, f::Emit::OmitEmpty));
  return table;
}

// Neither threshold is omitted when empty, so a threshold of zero is still written out.
const auto& FieldsOf(std::type_identity<MonitorAlertThresholds>) {
  using A = MonitorAlertThresholds;
  static const auto table = f::Record<A>("alert_thresholds", f::Bytes::Free,
                                         f::Member("index_change_pct", &A::IndexChangePct),
                                         f::Member("price_change_pct", &A::PriceChangePct));
  return table;
}

// Each member is left out when empty, in line with ValidateMonitorRuntimeBinding, which accepts a
// binding with nothing set.
const auto& FieldsOf(std::type_identity<MonitorRuntimeBinding>) {
  using B = MonitorRuntimeBinding;
  constexpr auto omit = f::Emit::OmitEmpty;
  static const auto table = f::Record<B>(
      "runtime", f::Bytes::Free, f::Member("plugin_id", &B::PluginID, omit), f::Member("cli_path", &B::CLIPath, omit),
      f::Member("cli_plugin_root", &B::CLIPluginRoot, omit), f::Member("cli_version", &B::CLIVersion, omit),
      f::Member("node_path", &B::NodePath, omit), f::Member("launcher_path", &B::LauncherPath, omit),
      f::Member("launcher_kind", &B::LauncherKind, omit));
  return table;
}

// A target's members, as a configuration and a selection file both hold
// them; only how "enabled" is written differs.
template <class T>
static auto targetRecord(std::string_view name, f::Emit enabled) {
  // Only "type" is written in all cases. Stores and products fill different members, so a store
  // target carries no empty product keys and a product target no empty domain keys. T must have
  // members with exactly these names.
  constexpr auto omit = f::Emit::OmitEmpty;
  return f::Record<T>(
      name, f::Bytes::Free, f::Member("type", &T::Type), f::Member("domain", &T::Domain, omit),
      f::Member("domain_id", &T::DomainID, omit), f::Member("product_id", &T::ProductID, omit),
      f::Member("product_url", &T::ProductURL, omit), f::Member("owner_domain_id", &T::OwnerDomainID, omit),
      f::Member("label", &T::Label, omit), f::Member("enabled", &T::Enabled, enabled));
}

// "enabled" is written even when false, so a disabled target stays visibly disabled in the
// configuration file.
const auto& FieldsOf(std::type_identity<MonitorTarget>) {
  static const auto table = targetRecord<MonitorTarget>("target", f::Emit::Always);
  return table;
}

// The table covers only the shape of the file. Ranges, permitted values and the rules between
// members belong to ValidateMonitorConfig, so a member added here usually needs a check there as
// well.
const auto& FieldsOf(std::type_identity<MonitorConfig>) {
  using C = MonitorConfig;
  static const auto table = f::Record<C>(
      "monitor config", f::Bytes::Free, f::Member("schema_version", &C::SchemaVersion),
      f::Member("targets", &C::Targets), f::Member("schedule", &C::Schedule),
      f::Member("retention_snapshots", &C::RetentionSnapshots), f::Member("alert_thresholds", &C::AlertThresholds),
      f::Member("runtime", &C::Runtime));
  return table;
}

// A selection may leave "enabled" out. Whether an entry counts is therefore asked through
// IsEnabled(), as LoadMonitorTargetSelections does, and not read from the member directly.
const auto& FieldsOf(std::type_identity<MonitorTargetSelection>) {
  static const auto table = targetRecord<MonitorTargetSelection>("target selection", f::Emit::OmitEmpty);
  return table;
}

const auto& FieldsOf(std::type_identity<MonitorTargetSelectionFile>) {
  using S = MonitorTargetSelectionFile;
  static const auto table = f::Record<S>("monitor target selections", f::Bytes::Free,
                                         f::Member("schema_version", &S::SchemaVersion),
                                         f::Member("targets", &S::Targets));
  return table;
}

namespace {

// Accepts 6 to 32 ASCII digits: "123456" passes, "12345" and "12345a" do not. The id stays text,
// since 32 digits would not fit a 64-bit integer.
bool monitorProductID(std::string_view s) {
  if (s.size() < 6 || s.size() > 32) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}


// A decimal integer with an optional sign, as the cron fields take it.
std::optional<long long> monitorCronInt(std::string_view s) {
  std::size_t at = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    at = 1;
  }
  // Refuses an empty string and a lone sign, neither of which has a digit to read.
  if (at == s.size()) return std::nullopt;
  long long value = 0;
  for (; at < s.size(); ++at) {
    if (s[at] < '0' || s[at] > '9') return std::nullopt;
    // Tested before multiplying, because signed overflow is undefined behaviour. Below this limit,
    // value * 10 + 9 still fits.
    if (value > (std::numeric_limits<long long>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + (s[at] - '0');
  }
  // Negating cannot overflow, since the value is at most the largest long long.
  return negative ? -value : value;
}

// Empty parts are kept: "1,,2" gives "1", "" and "2", and an empty string gives one empty part.
// The cron checks rely on this to notice a missing item or bound. The parts are views into `s`, so
// the text behind it must outlive them.
std::vector<std::string_view> monitorSplit(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Unlike monitorSplit, a run of whitespace counts as one separator and no empty field is produced,
// so "0  9 * * *" still has five fields. The result holds views into `s`.
std::vector<std::string_view> monitorFields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (at < s.size()) {
    while (at < s.size() && space(s[at])) ++at;
    const std::size_t start = at;
    while (at < s.size() && !space(s[at])) ++at;
    // With trailing whitespace the last pass finds no text, and this test keeps it from adding an
    // empty field.
    if (at > start) out.push_back(s.substr(start, at - start));
  }
  return out;
}

// Converts the bytes to UTF-8 and then parses them strictly. `path` is not opened here; it only
// names the file in the messages, which begin the same way for both kinds of failure.
std::expected<nlohmann::ordered_json, errors::Error> decodeMonitorJSONBytes(std::string_view bytes,
                                                                          const std::string& path) {
  const std::string shown = "decode monitor JSON " + strutil::Quote(path);
  // No code page here: the locale decides whether GB18030 bytes are read.
  auto text = textencoding::DecodeJSONToUTF8(bytes, textencoding::PlatformJSONDecodeOptions());
  if (!text) return std::unexpected(errors::Wrapf(shown, text.error()));
  jsonstrict::StrictOptions options;
  options.use_number = false;
  auto value = jsonstrict::DecodeOne(*text, options);
  if (!value) return std::unexpected(errors::New(shown + ": " + value.error().message));
  return std::move(*value);
}

// Takes the outcome of the parse rather than a bare value, so callers can chain the two steps. An
// earlier error passes through as it is, which avoids prefixing the path twice.
template <class R>
std::expected<R, errors::Error> monitorDecodeValue(const std::expected<nlohmann::ordered_json, errors::Error>& value,
                                                   const std::string& path) {
  if (!value) return std::unexpected(value.error());
  R record;
  if (auto decoded = f::Decode<WorkflowFileDialect>(*value, record); !decoded) {
    return std::unexpected(errors::Wrapf("decode monitor JSON " + strutil::Quote(path), decoded.error()));
  }
  return record;
}

// Reads and decodes in one call. LoadMonitorConfig does not use it, because it has to tell a
// failed read from bad content.
template <class R>
std::expected<R, errors::Error> monitorDecodeFile(const ctx::Context& context, const std::string& path) {
  return monitorDecodeValue<R>(readMonitorJSON(context, path), path);
}

// Shared by binding and rebinding. The configuration is loaded and validated, the launcher
// checked, the existing binding compared, and only then is the file written, so a refusal at any
// step leaves it as it was. With "t1" bound, asking for "t1" succeeds without a write, and "t2" is
// refused unless `replace` is set.
std::expected<void, errors::Error> monitorBind(const ctx::Context& context, const std::string& configPath,
                                               std::string_view taskID, bool replace) {
  const std::string id = strutil::Trim(taskID);
  if (id.empty()) return std::unexpected(errors::New("schedule task id is required"));
  auto config = LoadMonitorConfig(context, configPath);
  if (!config) return std::unexpected(config.error());
  // Comes before the comparison of ids, so even a repeated bind to the same task fails when the
  // launcher is gone.
  if (auto launcher = requireMonitorRuntimeLauncher(*config); !launcher) return launcher;
  // With `replace` set, the existing id is not looked at, and rebinding to the same id writes the
  // file again.
  if (!replace) {
    const std::string existing = strutil::Trim(config->Schedule.TaskID);
    if (!existing.empty()) {
      // Makes a repeated bind harmless: the state asked for is already there.
      if (existing == id) return {};
      // The caller's choice to make, not a fault: moving a binding is asked for.
      return std::unexpected(errors::NewValidation(
          "monitor config is already bound to schedule task " + existing,
          {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("schedule_already_bound"),
           errors::WithHint(fmt::format("Pass --replace-task-id to bind task {} in place of {} (after replacing the "
                                        "cron task), or keep --task-id {}.",
                                        id, existing, existing))}));
    }
  }
  config->Schedule.TaskID = id;
  // The writer validates the whole configuration once more before it touches the file.
  return WriteMonitorConfig(context, configPath, *config);
}

}  // namespace

bool monitorSemanticVersion(std::string_view s) {
  int parts = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    // Catches a missing number, including the one after a trailing dot: "1.2." comes round again
    // with nothing left to read.
    if (at == start) return false;
    ++parts;
    if (at == s.size()) return parts == 3;
    // After the third number nothing may follow, not even a dot.
    if (s[at] != '.' || parts == 3) return false;
    ++at;
  }
}

// --- targets and configuration ----------------------------------------------------------------

std::string MonitorTarget::Key() const {
  // Identifies a target when looking for duplicates. The prefix keeps a store and a product with
  // the same id apart. Any type other than store falls into the product form, so validate the
  // target before relying on its key.
  return Type == kMonitorTargetStore ? "store:" + DomainID : "product:" + ProductID;
}

nlohmann::ordered_json MonitorConfigJSON(const MonitorConfig& config) { return f::Encode(config); }

// A failed read keeps its own error; only decoding failures name the file as monitor JSON.
std::expected<nlohmann::ordered_json, errors::Error> readMonitorJSON(const ctx::Context& context,
                                                                   const std::string& path) {
  auto bytes = readFileContext(context, path);
  if (!bytes) return std::unexpected(bytes.error());
  return decodeMonitorJSONBytes(*bytes, path);
}

std::expected<MonitorConfig, errors::Error> LoadMonitorConfig(const ctx::Context& context, const std::string& path) {
  // A file that cannot be read keeps its own error; one that reads but is no
  // valid configuration is the caller's input, refused as such.
  auto bytes = readFileContext(context, path);
  if (!bytes) return std::unexpected(bytes.error());
  auto config = monitorDecodeValue<MonitorConfig>(decodeMonitorJSONBytes(*bytes, path), path);
  if (config) {
    // Turns a validation failure into the same kind of result as a decoding failure, so that the
    // block below wraps both in one way.
    if (auto valid = ValidateMonitorConfig(*config); !valid) config = std::unexpected(valid.error());
  }
  // A structured error already carries its reason and passes through unchanged. A plain one
  // becomes a validation error with a reason and a hint, and keeps the first error as its cause.
  if (!config && !config.error().IsStructured()) {
    return std::unexpected(errors::NewValidation(
        fmt::format("monitor config {} is not a valid monitor configuration: {}", strutil::Quote(path),
                    config.error().Text()),
        {errors::WithReason(reasons::kInvalidInputFile),
         errors::WithHint("Point --config at the monitor_config.json `monitor init` wrote (or write it again with "
                          "`monitor init`), then retry."),
         errors::WithCause(config.error())}));
  }
  return config;
}

std::expected<int, errors::Error> parseMonitorFixedCronField(std::string_view field, int lo, int hi) {
  if (field.empty() || field.find_first_of("*/,-") != std::string_view::npos) {
    return std::unexpected(errors::New("field must be one fixed value"));
  }
  auto value = monitorCronInt(field);
  if (!value || *value < lo || *value > hi) return std::unexpected(errors::New("value is out of bounds"));
  // The value lies between two int bounds, so the cast loses nothing.
  return static_cast<int>(*value);
}

// Checks one cron field that may be a comma list, where each item is "*", a number or a range,
// with an optional step. For "1-5/2,10" within 1 to 31, the first item has step 2 and base "1-5",
// the second is the plain value 10, and both pass. Only validity is reported; the set of matching
// values is not built.
std::expected<void, errors::Error> validateMonitorCronField(std::string_view field, int lo, int hi) {
  if (field.empty()) return std::unexpected(errors::New("field is empty"));
  for (std::string_view item : monitorSplit(field, ',')) {
    if (item.empty()) return std::unexpected(errors::New("list contains an empty item"));
    const auto steps = monitorSplit(item, '/');
    if (steps.size() > 2) return std::unexpected(errors::New("field contains multiple steps"));
    std::string_view base = item;
    if (steps.size() == 2) {
      auto step = monitorCronInt(steps[1]);
      if (!step || *step < 1) return std::unexpected(errors::New("step must be a positive integer"));
      // The step is taken off first, so the checks below see only "*", a number or a range.
      base = steps[0];
    }
    if (base == "*") continue;
    const auto bounds = monitorSplit(base, '-');
    if (bounds.size() > 2) return std::unexpected(errors::New("range is invalid"));
    if (bounds.size() == 1) {
      auto value = monitorCronInt(base);
      if (!value || *value < lo || *value > hi) return std::unexpected(errors::New("value is out of bounds"));
      continue;
    }
    // A leading minus is read as a range: "-5" splits into "" and "5", and the empty bound fails
    // to parse.
    auto a = monitorCronInt(bounds[0]);
    auto b = monitorCronInt(bounds[1]);
    // Testing the lower end against `lo`, the upper end against `hi` and their order is enough to
    // keep both within bounds. A range that wraps round, such as 22-5, is refused.
    if (!a || !b || *a < lo || *b > hi || *b < *a) return std::unexpected(errors::New("range is out of bounds"));
  }
  return {};
}

std::expected<void, errors::Error> validateMonitorScheduleExpr(std::string_view expr) {
  const auto fields = monitorFields(expr);
  if (fields.size() != 5) {
    return std::unexpected(errors::New("monitor schedule must use a five-field numeric cron expression"));
  }
  if (!parseMonitorFixedCronField(fields[0], 0, 59)) {
    return std::unexpected(errors::New("monitor schedule minute must be one fixed value from 0 to 59"));
  }
  if (!parseMonitorFixedCronField(fields[1], 0, 23)) {
    return std::unexpected(errors::New(
        "monitor schedule hour must be one fixed value from 0 to 23; frequency above daily is unsupported"));
  }
  struct Bounds {
    int lo, hi;
  };
  // Day of month, month and day of week, in the order of the expression. Weekdays go up to 7
  // because cron commonly takes both 0 and 7 as Sunday.
  constexpr Bounds kListFields[] = {{1, 31}, {1, 12}, {0, 7}};
  for (std::size_t i = 0; i < 3; ++i) {
    if (auto ok = validateMonitorCronField(fields[2 + i], kListFields[i].lo, kListFields[i].hi); !ok) {
      // The loop starts at the third field, so i + 3 gives its position counted from 1: a bad
      // month, at i = 1, is reported as field 4.
      return std::unexpected(errors::Wrapf(fmt::format("monitor schedule field {} is invalid", i + 3), ok.error()));
    }
  }
  return {};
}

std::expected<void, errors::Error> ValidateMonitorTarget(const MonitorTarget& target) {
  if (target.Type == kMonitorTargetStore) {
    // The label is checked before the expected host is derived from it.
    if (!validMonitorStoreLabel(target.DomainID)) return std::unexpected(errors::New("store domain_id is invalid"));
    const std::string expected = storeHostForLabel(target.DomainID);
    // Case and surrounding spaces are forgiven in the comparison, but the target is not rewritten
    // and keeps its domain as given.
    if (strutil::Lower(strutil::Trim(target.Domain)) != expected) {
      return std::unexpected(errors::New("store domain must be " + expected));
    }
    return {};
  }
  if (target.Type == kMonitorTargetProduct) {
    if (!monitorProductID(target.ProductID)) return std::unexpected(errors::New("product_id is invalid"));
    // The owner is optional for a product, but once given it must be a valid store label.
    if (!target.OwnerDomainID.empty() && !validMonitorStoreLabel(target.OwnerDomainID)) {
      return std::unexpected(errors::New("product owner_domain_id is invalid"));
    }
    return {};
  }
  return std::unexpected(errors::New("unsupported monitor target type " + strutil::Quote(target.Type)));
}

// Looks only at the text of the path: it must be non-empty after trimming and start with '/'.
// Whether anything exists there is not tested. `label` opens the error message. The cleaned path
// is returned, though the binding checks below use only the success or failure.
std::expected<std::string, errors::Error> absoluteMonitorRuntimePath(std::string_view path, std::string_view label) {
  const std::string trimmed = strutil::Trim(path);
  if (trimmed.empty()) return std::unexpected(errors::New(fmt::format("{} path is required", label)));
  if (trimmed.front() != '/') return std::unexpected(errors::New(fmt::format("{} path must be absolute", label)));
  return validate::CleanPath(trimmed);
}

std::expected<void, errors::Error> ValidateMonitorRuntimeBinding(const MonitorRuntimeBinding& binding) {
  // Counts which of the four required members are set; each negation yields a bool that adds as 0
  // or 1. The binding is all or nothing: none set means there is no binding, one to three is an
  // error, and only four go on to the detailed checks.
  const int set = !strutil::Blank(binding.PluginID) + !strutil::Blank(binding.CLIPath) +
                  !strutil::Blank(binding.LauncherPath) + !strutil::Blank(binding.LauncherKind);
  if (set == 0) return {};
  if (set < 4) return std::unexpected(errors::New("monitor runtime binding is incomplete"));
  // The Node path is optional, so it is checked only when present and does not count towards the
  // four.
  if (!strutil::Blank(binding.NodePath)) {
    if (auto p = absoluteMonitorRuntimePath(binding.NodePath, "monitor Node runtime"); !p) {
      return std::unexpected(p.error());
    }
  }
  if (binding.PluginID != kMonitorPluginID) {
    return std::unexpected(errors::New("monitor runtime plugin_id must be " + std::string(kMonitorPluginID)));
  }
  if (auto p = absoluteMonitorRuntimePath(binding.CLIPath, "monitor runtime cli_path"); !p) {
    return std::unexpected(p.error());
  }
  // Plugin root and version belong together: a root needs a version of the form 1.2.3, and a
  // version without a root is refused.
  if (!strutil::Blank(binding.CLIPluginRoot)) {
    if (auto p = absoluteMonitorRuntimePath(binding.CLIPluginRoot, "monitor runtime cli_plugin_root"); !p) {
      return std::unexpected(p.error());
    }
    if (!monitorSemanticVersion(binding.CLIVersion)) {
      return std::unexpected(
          errors::New("monitor runtime cli_version must be a semantic version when cli_plugin_root is set"));
    }
  } else if (!strutil::Blank(binding.CLIVersion)) {
    return std::unexpected(errors::New("monitor runtime cli_version requires cli_plugin_root"));
  }
  if (auto p = absoluteMonitorRuntimePath(binding.LauncherPath, "monitor runtime launcher_path"); !p) {
    return std::unexpected(p.error());
  }
  if (binding.LauncherKind != "sh" && binding.LauncherKind != "cmd") {
    return std::unexpected(errors::New("monitor runtime launcher_kind must be sh or cmd"));
  }
  return {};
}

// Both LoadMonitorConfig and WriteMonitorConfig run these checks, so a rule added here applies to
// existing files as well as new ones. The settings of the file as a whole come first, then the
// targets one by one, then their totals.
std::expected<void, errors::Error> ValidateMonitorConfig(const MonitorConfig& config) {
  if (config.SchemaVersion != kMonitorConfigSchema) {
    return std::unexpected(errors::New("monitor config schema_version must be " + std::string(kMonitorConfigSchema)));
  }
  if (config.Schedule.Kind != "cron" || strutil::Blank(config.Schedule.Expr)) {
    return std::unexpected(errors::New("monitor schedule must contain kind=cron and a non-empty expr"));
  }
  if (auto expr = validateMonitorScheduleExpr(config.Schedule.Expr); !expr) return expr;
  if (config.Schedule.TZ != kMonitorTimeZone) {
    return std::unexpected(errors::New("monitor schedule timezone must be Asia/Shanghai"));
  }
  if (config.RetentionSnapshots < 1) return std::unexpected(errors::New("retention_snapshots must be positive"));
  const auto& thresholds = config.AlertThresholds;
  // The finite test is needed beside the comparison, because NaN < 0 is false and would otherwise
  // pass.
  if (!std::isfinite(thresholds.IndexChangePct) || thresholds.IndexChangePct < 0) {
    return std::unexpected(errors::New("alert_thresholds.index_change_pct must be a finite non-negative number"));
  }
  if (!std::isfinite(thresholds.PriceChangePct) || thresholds.PriceChangePct < 0) {
    return std::unexpected(errors::New("alert_thresholds.price_change_pct must be a finite non-negative number"));
  }
  if (auto runtime = ValidateMonitorRuntimeBinding(config.Runtime); !runtime) return runtime;
  if (config.Targets.empty()) return std::unexpected(errors::New("monitor config contains no targets"));
  std::set<std::string> seen;
  int enabled = 0;
  for (std::size_t i = 0; i < config.Targets.size(); ++i) {
    const auto& target = config.Targets[i];
    // Must come before Key() is used below, since the key of a target with an unknown type would
    // pass for a product's.
    if (auto valid = ValidateMonitorTarget(target); !valid) {
      // Targets are numbered from 1 in messages, so index 0 is reported as target 1.
      return std::unexpected(errors::Wrapf(fmt::format("monitor target {}", i + 1), valid.error()));
    }
    // Disabled targets take part too: a store listed once enabled and once disabled is still a
    // duplicate.
    if (!seen.insert(target.Key()).second) {
      return std::unexpected(errors::New("duplicate monitor target " + target.Key()));
    }
    // Only enabled targets count towards the minimum and the maximum, so disabled ones can be kept
    // beyond the limit.
    enabled += target.Enabled ? 1 : 0;
  }
  if (enabled < 1) return std::unexpected(errors::New("monitor config contains no enabled targets"));
  if (enabled > kMonitorMaxEnabledTargets) {
    return std::unexpected(
        errors::New(fmt::format("monitor config can contain at most {} enabled targets", kMonitorMaxEnabledTargets)));
  }
  return {};
}

std::expected<void, errors::Error> WriteMonitorConfig(const ctx::Context& context, const std::string& path,
                                                      const MonitorConfig& config) {
  // Checked before the writer is called, so a refused configuration leaves the existing file
  // alone.
  if (auto valid = ValidateMonitorConfig(config); !valid) return valid;
  return writeJSONAtomicContext(context, path, MonitorConfigJSON(config));
}

// Checks the schema version and the number of enabled entries only. The ids and domains of the
// entries are not validated here, nor are duplicates looked for; ValidateMonitorConfig applies
// those rules once the targets are part of a configuration.
std::expected<MonitorTargetSelectionFile, errors::Error> LoadMonitorTargetSelections(const ctx::Context& context,
                                                                                     const std::string& path) {
  auto file = monitorDecodeFile<MonitorTargetSelectionFile>(context, path);
  if (!file) return std::unexpected(file.error());
  if (file->SchemaVersion != kMonitorTargetSelectionSchema) {
    return std::unexpected(errors::New("monitor target selections schema_version must be " +
                                       std::string(kMonitorTargetSelectionSchema)));
  }
  if (file->Targets.empty()) return std::unexpected(errors::New("monitor target selections contain no targets"));
  int enabled = 0;
  // Goes through IsEnabled() because a selection may have been written without the member.
  for (const auto& selection : file->Targets) enabled += selection.IsEnabled() ? 1 : 0;
  if (enabled == 0) return std::unexpected(errors::New("monitor target selections contain no enabled targets"));
  if (enabled > kMonitorMaxEnabledTargets) {
    return std::unexpected(errors::New(
        fmt::format("monitor target selections can contain at most {} enabled targets", kMonitorMaxEnabledTargets)));
  }
  return file;
}

// Checks that the bound launcher is there at the time of binding, which the path checks of
// ValidateMonitorRuntimeBinding do not do.
std::expected<void, errors::Error> requireMonitorRuntimeLauncher(const MonitorConfig& config) {
  const std::string launcher = strutil::Trim(config.Runtime.LauncherPath);
  // A valid configuration can still reach this point, because an entirely empty runtime binding
  // passes validation.
  if (launcher.empty()) {
    return std::unexpected(errors::NewValidation(
        "monitor runtime launcher is missing",
        {errors::WithReason(reasons::kInvalidInputFile),
         errors::WithHint("Run `sellbox workflow competitor-analysis monitor refresh-runtime --config "
                          "<monitor_config.json>` and replace the cron payload before binding.")}));
  }
  struct stat st{};
  // lstat does not follow symbolic links, so a link to a regular file is refused by the next
  // check; stat would let it through.
  if (::lstat(launcher.c_str(), &st) != 0) {
    return std::unexpected(errors::Wrapf("inspect monitor runtime launcher", errors::FromErrno("lstat", launcher, errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(errors::New("monitor runtime launcher must be a regular file"));
  return {};
}

// Binds a configuration that has no task yet, or confirms the task it already has. Moving to
// another task is refused with a hint.
std::expected<void, errors::Error> BindMonitorSchedule(const ctx::Context& context, const std::string& configPath,
                                                       std::string_view taskID) {
  return monitorBind(context, configPath, taskID, false);
}

// Puts the given task in place of whatever is bound, and also works when nothing is bound yet.
std::expected<void, errors::Error> RebindMonitorSchedule(const ctx::Context& context, const std::string& configPath,
                                                         std::string_view taskID) {
  return monitorBind(context, configPath, taskID, true);
}

}  // namespace sellbox::competitoranalysis
