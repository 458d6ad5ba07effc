/*
 * Merges a JSON object of filter parameters into the variables behind a command's flags. The load
 * step reads the file, checks all keys and types, and only then writes values through the binding
 * pointers, so a rejected file changes no option. Which side wins is decided while reading and
 * carried in the returned record to the apply step. Clean-up is a separate call, which the caller
 * makes with that same record once its own work has succeeded.
 */
#include "app/chatanalysis/filters/filter_params_file.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/chatanalysis/shared/reasons.hpp"
#include "storedata/chat_values.hpp"
#include "app/frame/contracts/static_json_input.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

// Handles both forms a number can take here: a parsed integer, or a literal that kept its written
// text. Returns nothing when the value is not an integer that fits in 64 signed bits.
std::optional<std::int64_t> pfInteger(const jsonstrict::Value& v) {
  if (v.is_number_integer()) {
    // Unsigned values also count as integers in this library, and converting 9223372036854775808
    // to a signed type would give a negative number instead of an error.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (!jsonstrict::IsNumberLiteral(v)) return std::nullopt;
  // Numbers keep their written form: 5.0 and 5e0 are not integers.
  const std::string text = jsonstrict::NumberText(v);
  std::int64_t out = 0;
  // The parse must consume the whole text: "12" gives 12, but "5.0" stops at the dot and is
  // refused. A literal out of range is reported through ec.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return out;
}

// The first test admits only numbers, so a string such as "5" is refused whatever chatFloat would
// make of it. Infinite and NaN results are refused as well.
std::optional<double> pfNumber(const jsonstrict::Value& v) {
  if (!v.is_number() && !jsonstrict::IsNumberLiteral(v)) return std::nullopt;
  std::optional<double> d = storedata::chatFloat(v);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// An empty array passes, which lets a file set a list to empty; a single item that is not a string
// fails the whole list.
bool pfStringList(const jsonstrict::Value& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const jsonstrict::Value& item) { return item.is_string(); });
}

// Visitor over a binding's target: the pointer type picks the overload, and the pointer itself is
// never used, so checking cannot change an option. Returns the problem text, or nothing when the
// type fits.
struct PfTypeCheck {
  const jsonstrict::Value& value;
  std::string_view key;
  std::optional<std::string> operator()(std::string*) const {
    if (value.is_string()) return std::nullopt;
    return fmt::format("{} must be a string", strutil::Quote(key));
  }
  std::optional<std::string> operator()(std::vector<std::string>*) const {
    if (pfStringList(value)) return std::nullopt;
    return fmt::format("{} must be an array of strings", strutil::Quote(key));
  }
  std::optional<std::string> operator()(std::int64_t*) const {
    if (pfInteger(value)) return std::nullopt;
    return fmt::format("{} must be an integer without fraction or exponent", strutil::Quote(key));
  }
  std::optional<std::string> operator()(double*) const {
    if (pfNumber(value)) return std::nullopt;
    return fmt::format("{} must be a number", strutil::Quote(key));
  }
  std::optional<std::string> operator()(bool*) const {
    if (value.is_boolean()) return std::nullopt;
    return fmt::format("{} must be a boolean", strutil::Quote(key));
  }
};

// Run this only on a value that PfTypeCheck accepted for the same target. The integer and number
// overloads dereference their optional without testing it, and the other conversions throw on a
// wrong type.
struct PfAssign {
  const jsonstrict::Value& value;
  void operator()(std::string* t) const { *t = value.get<std::string>(); }
  void operator()(std::vector<std::string>* t) const {
    // The file replaces the list instead of extending it: a flag value of [a] and a file value of
    // [b] end as [b].
    t->clear();
    for (const jsonstrict::Value& item : value) t->push_back(item.get<std::string>());
  }
  void operator()(std::int64_t* t) const { *t = *pfInteger(value); }
  void operator()(double* t) const { *t = *pfNumber(value); }
  void operator()(bool* t) const { *t = value.get<bool>(); }
};

}  // namespace

void addChatAnalysisFilterParamsFileFlags(cobracmd::Command& cmd, FilterParamsFileOptions& options) {
  cobracmd::FlagSet& f = cmd.Flags();
  f.StringVar(&options.JSONFile, "json-file", "", "",
              "JSON object with canonical filter parameters (preferred for Windows; file values override business flags)");
  f.StringVar(&options.ParamsFile, "params-file", "", "",
              "Compatibility JSON parameter file (explicit business flags override file values)");
  addStaticJSONFileKeepFlag(cmd);
}

std::expected<FilterParamsFileRead, errors::Error> readChatAnalysisFilterParamsFile(
    std::string_view jsonFile, std::string_view paramsFile) {
  FilterParamsFileRead out;
  StaticJSONInputRequest req;
  req.JSONFilePath = std::string(jsonFile);
  req.JSONFileFlag = "--json-file";
  req.LegacyFilePath = std::string(paramsFile);
  req.LegacyFileFlag = "--params-file";
  StaticJSONMapResult read = readStaticJSONMapWithCleanup(req);
  if (read.Err) return std::unexpected(read.Err);
  // Depends on the path given, not on which file was read. If both flags name the same file, the
  // file therefore wins over the flags.
  out.FileWins = !strutil::Blank(jsonFile);
  // With no file, Read stays false, and the load step uses that to skip checking and applying.
  if (!read.Found) return out;
  out.Read = true;
  out.Object = read.Object ? std::move(*read.Object) : jsonstrict::Value::object();
  if (read.Cleanup) {
    out.CleanupPath = read.CleanupPath;
    out.CleanupFlag = "--json-file";
  }
  return out;
}

// Works in two passes, keys first and types second, so a file with both kinds of mistake reports
// its unknown keys. An empty object has nothing to check and passes.
std::expected<void, errors::Error> decodeChatAnalysisFilterFileParams(
    const jsonstrict::Value& object, const std::vector<FilterParamBinding>& bindings) {
  if (!object.is_object() || object.empty()) return {};
  std::vector<std::string> unknown;
  for (const auto& [key, value] : object.items()) {
    const bool known = std::any_of(bindings.begin(), bindings.end(),
                                   [&](const FilterParamBinding& b) { return b.Key == key; });
    if (!known) unknown.push_back(key);
  }
  if (!unknown.empty()) {
    // All unknown keys are collected and sorted, so the message does not depend on their order in
    // the file.
    std::sort(unknown.begin(), unknown.end());
    return std::unexpected(errors::NewValidation(
        fmt::format("JSON parameter file contains unsupported filter parameter(s): {}", strutil::Join(unknown, ", ")),
        {errors::WithReason(reasons::kUnknownParameter), errors::WithSubreason("unknown_params_file_key"),
         errors::WithHint("Use only canonical parameters shown by this command's --help; keep --format and --output "
                          "on the command line.")}));
  }
  for (const FilterParamBinding& b : bindings) {
    const jsonstrict::Value* value = jsonstrict::Member(object, b.Key);
    // Null means the parameter was not given. The key itself must still be known, because the
    // first pass looks at null entries too.
    if (!value || value->is_null()) continue;
    if (std::optional<std::string> problem = std::visit(PfTypeCheck{*value, b.Key}, b.Target)) {
      return std::unexpected(errors::NewValidation(
          fmt::format("invalid JSON filter parameter value: {}", *problem),
          {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("params_file_type_mismatch"),
           errors::WithHint("Use JSON strings, booleans, numbers, or string arrays matching the canonical flag types.")}));
    }
  }
  return {};
}

bool filterFlagChanged(cobracmd::Command& cmd, std::string_view flagName) {
  cobracmd::FlagSet& flags = cmd.Flags();
  const cobracmd::Flag* target = flags.Lookup(flags.Normalize(flagName));
  if (target == nullptr) return false;
  if (target->Changed) return true;
  // Compatibility aliases write through to the canonical flag's value and
  // carry this usage text (compat::addLosslessFlagAliases).
  const std::string aliasUsage = "Compatibility alias of --" + target->Name;
  // An alias is recognised only by its exact usage text. For message-file, a given flag whose
  // usage is "Compatibility alias of --message-file" counts; any other wording is missed.
  for (const cobracmd::Flag* f : flags.All()) {
    if (f != target && f->Changed && f->Usage == aliasUsage) return true;
  }
  return false;
}

std::expected<void, errors::Error> applyFileParams(
    cobracmd::Command& cmd, const jsonstrict::Value& object,
    const std::vector<FilterParamBinding>& bindings, bool fileWins) {
  if (!object.is_object()) return {};
  for (const FilterParamBinding& b : bindings) {
    const jsonstrict::Value* value = jsonstrict::Member(object, b.Key);
    if (!value || value->is_null()) continue;
    // Reached only for --params-file precedence: a flag given directly or through an alias keeps
    // its command-line value.
    if (!fileWins && filterFlagChanged(cmd, b.Key)) continue;
    // Looked up before the write, so a key without a flag leaves its own variable alone. Bindings
    // handled earlier in the loop stay applied.
    cobracmd::Flag* flag = cmd.Flags().Lookup(b.Key);
    if (flag == nullptr) {
      return std::unexpected(errors::NewInternal(fmt::format("parameter file key {} has no flag", b.Key)));
    }
    std::visit(PfAssign{*value}, b.Target);
    // The visit writes the variable directly, so the flag must be marked by hand; otherwise
    // filterFlagChanged would still report it as not given.
    flag->Changed = true;
  }
  return {};
}

std::expected<FilterParamsFileRead, errors::Error> loadChatAnalysisFilterParamsFile(
    cobracmd::Command& cmd, const FilterParamsFileOptions& options,
    const std::vector<FilterParamBinding>& bindings) {
  auto read = readChatAnalysisFilterParamsFile(options.JSONFile, options.ParamsFile);
  if (!read) return std::unexpected(read.error());
  if (!read->Read) return read;
  // Must precede the apply step, which relies on every non-null value having the right type.
  if (auto ok = decodeChatAnalysisFilterFileParams(read->Object, bindings); !ok) return std::unexpected(ok.error());
  if (auto ok = applyFileParams(cmd, read->Object, bindings, read->FileWins); !ok) {
    return std::unexpected(ok.error());
  }
  return read;
}

void cleanupChatAnalysisFilterParamsFile(cobracmd::Command& cmd, const FilterParamsFileRead& read,
                                         const std::vector<std::string>& protectedPaths) {
  // The path is filled only when the reader offered the file for clean-up, so an empty one means
  // there is nothing to remove.
  if (read.CleanupPath.empty()) return;
  cleanupStaticJSONFileForCommand(cmd, read.CleanupPath, true, protectedPaths);
}

// Both entries carry the same keys and schema and differ only in the flag name and the sentence on
// precedence, which must stay in line with FileWins.
std::vector<StaticInputFile> filterParamsInputFiles(std::string_view keys, std::string_view schema) {
  std::vector<StaticInputFile> files;
  for (std::string_view flag : {"json-file", "params-file"}) {
    files.push_back({std::string(flag), "json",
                     fmt::format("The filter parameters the agent writes; {}: one JSON object whose keys are {}; "
                                 "unknown keys are refused and null keys ignored",
                                 flag == "json-file" ? "its values win over the flags given"
                                                     : "flags given win over its values",
                                 keys),
                     staticInputSchema(schema), ""});
  }
  return files;
}

}  // namespace sellbox::app::chatanalysis
