// Adding features to a site project from the plugin's feature templates: each feature's manifest is read, its
// dependencies applied first (each feature once), then its package dependencies, .env.example names and files merged.
// Existing files are kept unless forced or listed in the manifest's overwrites; the first error stops the run.
#include "sitebuilder/feature.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "sitebuilder/util.hpp"
#include "sitebuilder/reasons.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::sitebuilder {
namespace {

using FeatureJson = nlohmann::ordered_json;

// A manifest after decoding; a key that was absent or null leaves its member empty. Packages and
// variables are kept as lists of pairs rather than maps, so they are merged and reported in the
// order the manifest gives them.
struct FeatureTemplateManifest {
  std::string id;
  std::vector<std::string> dependencies;
  std::vector<std::pair<std::string, std::string>> packageDependencies;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> overwrites;
};

// One block of .env.example: a heading and the new lines collected for it. The array of these in
// featureMergeEnvExample must stay in the order of the indexes that featureEnvSection returns.
struct FeatureEnvSection {
  const char* heading;
  std::vector<std::string> lines;
};

// The headings are also search keys: the merge looks for their exact text to decide whether to
// write them. After a change of wording, a file that carries the old heading would receive the new
// one as well.
constexpr const char* kEnvPublicHeading =
    "# Public frontend env (safe to expose only after provider access/RLS is configured)";
constexpr const char* kEnvProviderHeading =
    "# Provider runtime env names (set in provider UI or CLI prompts; do not paste values in chat)";
constexpr const char* kEnvServerHeading =
    "# Server-only env names (never paste values in chat; set in .env.local or provider env UI)";

// Index into the three sections: public frontend, provider runtime, server-only.
int featureEnvSection(const std::string& name) {
  // The prefix is tested first, so VITE_SUPABASE_ANON_KEY lands in section 0, while
  // SUPABASE_ANON_KEY lands in 1. Any other name, such as STRIPE_SECRET_KEY, falls through to the
  // server-only section, the most cautious choice for an unknown name.
  if (name.starts_with("VITE_") || name == "STRIPE_PUBLISHABLE_KEY") return 0;
  if (name == "SUPABASE_ANON_KEY") return 1;
  return 2;
}

// Every key is optional; a key of the wrong shape makes the manifest invalid.
std::expected<FeatureTemplateManifest, std::string> featureDecodeManifest(const FeatureJson& v) {
  if (!v.is_object()) return std::unexpected("not a JSON object");
  FeatureTemplateManifest m;
  // A missing or null id is not an error here. It stays empty and is turned down later, when
  // featureApplyOne compares it with the requested name.
  if (auto it = v.find("id"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected("id: not a string");
    m.id = it->get<std::string>();
  }
  // Items are appended as they are checked, so the output may be partly filled when a wrong one
  // turns up. That has no effect, because the error makes the whole manifest be dropped.
  const auto strings = [&](const char* key, std::vector<std::string>& out) -> std::expected<void, std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_array()) return std::unexpected(std::string(key) + ": not a list of strings");
    for (const auto& item : *it) {
      if (!item.is_string()) return std::unexpected(std::string(key) + ": not a list of strings");
      out.push_back(item.get<std::string>());
    }
    return {};
  };
  const auto pairs = [&](const char* key,
                         std::vector<std::pair<std::string, std::string>>& out) -> std::expected<void, std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_object()) return std::unexpected(std::string(key) + ": not an object of strings");
    for (const auto& [k, item] : it->items()) {
      if (!item.is_string()) return std::unexpected(std::string(key) + ": not an object of strings");
      out.emplace_back(k, item.get<std::string>());
    }
    return {};
  };
  // The first key that fails ends the decoding, so a manifest with several wrong keys reports only
  // the earliest in this order.
  if (auto r = strings("dependencies", m.dependencies); !r) return std::unexpected(r.error());
  if (auto r = pairs("packageDependencies", m.packageDependencies); !r) return std::unexpected(r.error());
  if (auto r = pairs("env", m.env); !r) return std::unexpected(r.error());
  if (auto r = strings("overwrites", m.overwrites); !r) return std::unexpected(r.error());
  return m;
}

std::expected<void, errors::Error> featureWriteFile(const std::string& path, std::string_view data) {
  return WriteProjectFile(path, data, false);
}

// The outcomes that let a run continue. A differing file that may not be replaced is not among
// them; it is returned as an error.
enum class FeatureCopyStatus { Copied, Skipped, Overwritten };

// A missing destination is created, an identical one is skipped, and a differing one is replaced
// only with permission. The result of creating the parent directory is dropped, because a
// directory that cannot be made shows up as a failed write.
std::expected<FeatureCopyStatus, errors::Error> featureCopyFile(const std::string& source,
                                                                const std::string& destination, bool allowOverwrite) {
  (void)pathutils::MkdirAll(pathutils::SlashDir(destination), 0755);
  if (!PathExists(destination)) {
    auto data = pathutils::ReadFile(source);
    if (!data) return std::unexpected(data.error());
    if (auto w = featureWriteFile(destination, *data); !w) return std::unexpected(w.error());
    return FeatureCopyStatus::Copied;
  }
  const std::string src = pathutils::ReadFile(source).value_or("");
  const std::string dst = pathutils::ReadFile(destination).value_or("");
  // Compared before permission is considered, so applying a feature again over unchanged files
  // succeeds without force, and with force it still reports them as skipped.
  if (src == dst) return FeatureCopyStatus::Skipped;
  if (!allowOverwrite) {
    return std::unexpected(SiteRefusal(reasons::kSiteFileConflict,
                                       "feature file would overwrite existing file: " +
                                           std::string(pathutils::BaseName(destination)) + " (use --force to override)",
                                       "Pass --force to overwrite it, or move the file aside, then retry."));
  }
  if (auto w = featureWriteFile(destination, src); !w) return std::unexpected(w.error());
  return FeatureCopyStatus::Overwritten;
}

std::expected<std::vector<std::string>, errors::Error> featureMergePackageDependencies(
    const std::string& projectDir, const std::vector<std::pair<std::string, std::string>>& packages) {
  const std::string path = pathutils::JoinPath(projectDir, "package.json");
  auto text = pathutils::ReadFile(path);
  // A project without a readable package.json gets no packages and no error; the rest of the
  // feature is still applied.
  if (!text) return std::vector<std::string>{};
  auto parsed = DecodeProjectJSONObject(*text, "invalid package.json", kFixPackageJSON);
  if (!parsed) return std::unexpected(parsed.error());
  FeatureJson pkg = std::move(*parsed);
  FeatureJson deps = FeatureJson::object();
  if (auto it = pkg.find("dependencies"); it != pkg.end() && it->is_object()) deps = *it;
  std::vector<std::string> added;
  for (const auto& [name, version] : packages) {
    auto it = deps.find(name);
    // Versions are compared as plain text, not as ranges. If the project has "^1" and the manifest
    // "^2", the entry becomes "^2" and is reported as name@^2, whether or not force was given.
    if (it != deps.end() && it->is_string() && it->get<std::string>() == version) continue;
    deps[name] = version;
    added.push_back(name + "@" + version);
  }
  // Leaving early keeps the file's layout when there is nothing to add, since the write below
  // sorts its members.
  if (added.empty()) return added;
  pkg["dependencies"] = std::move(deps);
  if (auto w = WriteJSON(path, pkg, JSONMembers::Sorted); !w) return std::unexpected(w.error());
  return added;
}

// Adds the names that .env.example lacks and returns them in manifest order. Values already in the
// file are kept, because a name that is present is passed over whatever its value.
std::vector<std::string> featureMergeEnvExample(const std::string& projectDir,
                                                const std::vector<std::pair<std::string, std::string>>& variables) {
  const std::string path = pathutils::JoinPath(projectDir, ".env.example");
  std::string text = pathutils::ReadFile(path).value_or("");
  std::set<std::string> present;
  for (const auto& line : strutil::Split(text, "\n")) {
    // The name is what precedes the first equals sign, trimmed, so "KEY = a=b" gives KEY; a line
    // without the sign counts as a whole. A line "# KEY=x" gives "# KEY", so a commented-out
    // variable does not count as present.
    const auto eq = line.find('=');
    std::string name =
        strutil::Trim(eq == std::string::npos ? std::string_view(line) : std::string_view(line).substr(0, eq));
    if (!name.empty()) present.insert(std::move(name));
  }
  FeatureEnvSection sections[] = {{kEnvPublicHeading, {}}, {kEnvProviderHeading, {}}, {kEnvServerHeading, {}}};
  std::vector<std::string> added;
  for (const auto& [name, value] : variables) {
    if (present.contains(name)) continue;
    sections[featureEnvSection(name)].lines.push_back(name + "=" + value);
    // Recording the name at once keeps a list that repeats it from adding a second line.
    present.insert(name);
    added.push_back(name);
  }
  if (added.empty()) return added;
  // Without this newline, the first appended text would run on from an unfinished last line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (const auto& section : sections) {
    if (section.lines.empty()) continue;
    // A heading already in the file is not repeated. A new one gets a blank line before it unless
    // the text is still blank: an empty file given one public and one server-only name becomes
    // heading, line, blank line, heading, line.
    if (text.find(section.heading) == std::string::npos) {
      if (!strutil::Trim(text).empty()) text += '\n';
      text += section.heading;
      text += '\n';
    }
    for (const auto& line : section.lines) {
      text += line;
      text += '\n';
    }
  }
  // The example file only lists names; a failed write is not worth failing
  // the feature for.
  (void)featureWriteFile(path, text);
  return added;
}

// Applies one feature depth first and returns nullopt on success. Counters and lists in result are
// filled as the work proceeds, and nothing is rolled back, so after an error the project keeps the
// changes made up to then.
std::optional<errors::Error> featureApplyOne(const std::string& projectDir, const std::string& name,
                                             std::set<std::string>& applied, bool force, FeatureResult& result) {
  // Dependencies named in manifests pass through this check too, because the recursion enters
  // here; a manifest cannot bring in a name outside the known list.
  if (std::find(kKnownFeatures.begin(), kKnownFeatures.end(), name) == kKnownFeatures.end()) {
    return SiteRefusal(reasons::kInvalidParameterValue, "feature must be one of: " + KnownFeatureList(),
                       "Pass --feature or --features names from: " + KnownFeatureList() + ".");
  }
  // The name is recorded before its dependencies are visited. If A needs B and B needs A, the
  // second visit to A returns here at once, so a cycle ends; a dependency shared by two features
  // is likewise applied once.
  if (!applied.insert(name).second) return std::nullopt;
  const SourceLookup source = FindFeatureSource(name);
  // The feature templates come with the plugin: one missing is its setup's
  // fault, a manifest that does not read is a damaged file; neither is a
  // fault of the program.
  if (source.dir.empty()) {
    return errors::NewDiscovery(
        "feature template not found: " + name + " (checked: [" + strutil::Join(source.tried, " ") + "])",
        {errors::WithReason(reasons::kEnvironmentNotReady),
         errors::WithHint("The site templates of the plugin lack feature " + name +
                          "; reinstall or update the plugin, then retry.")});
  }
  const std::string manifestPath = pathutils::JoinPath(source.dir, "manifest.json");
  // Reading, parsing, shape and id problems all go through this helper, so they share one reason
  // and one hint and differ only in the explanation.
  const auto badManifest = [&](const std::string& why) {
    return SiteRefusal(reasons::kInvalidInputFile, "invalid feature manifest " + manifestPath + ": " + why,
                       "The plugin's feature template " + name +
                           " is damaged; reinstall or update the plugin, then retry.");
  };
  auto text = pathutils::ReadInputFile(manifestPath);
  if (!text) return badManifest("read: " + text.error().Text());
  auto parsed = jsonstrict::Decode(*text);
  if (!parsed) return badManifest(parsed.error().message);
  auto manifest = featureDecodeManifest(*parsed);
  if (!manifest) return badManifest(manifest.error());
  if (manifest->id != name) return badManifest("expected id=" + name + ", got " + manifest->id);
  // Dependencies go first, so a file this feature shares with one of them is already in the
  // project by the time of the copy. Replacing it with different content then needs an overwrites
  // entry or force.
  for (const auto& dependency : manifest->dependencies) {
    if (auto err = featureApplyOne(projectDir, dependency, applied, force, result)) return err;
  }
  if (!manifest->packageDependencies.empty()) {
    auto added = featureMergePackageDependencies(projectDir, manifest->packageDependencies);
    if (!added) return added.error();
    result.packageDependenciesAdded.insert(result.packageDependenciesAdded.end(), added->begin(), added->end());
  }
  if (!manifest->env.empty()) {
    auto added = featureMergeEnvExample(projectDir, manifest->env);
    result.envKeysAdded.insert(result.envKeysAdded.end(), added.begin(), added.end());
  }
  const std::string filesDir = pathutils::JoinPath(source.dir, "files");
  if (IsDirectory(filesDir)) {
    auto files = ListFiles(filesDir);
    if (!files) return files.error();
    for (const auto& file : *files) {
      // Cuts off the directory and the slash behind it: with filesDir "/t/files", 8 characters
      // long, "/t/files/src/a.ts" is cut at 9 and gives "src/a.ts".
      const std::string rel = file.substr(filesDir.size() + 1);
      // An overwrites entry must equal the relative path exactly; a directory name or a pattern
      // does not match.
      const bool allow = force || std::find(manifest->overwrites.begin(), manifest->overwrites.end(), rel) !=
                                      manifest->overwrites.end();
      auto status = featureCopyFile(file, pathutils::JoinPath(projectDir, rel), allow);
      if (!status) return status.error();
      switch (*status) {
        case FeatureCopyStatus::Copied:
          ++result.filesCopied;
          break;
        case FeatureCopyStatus::Skipped:
          result.filesSkipped.push_back(rel);
          break;
        case FeatureCopyStatus::Overwritten:
          result.filesOverwritten.push_back(rel);
          break;
      }
    }
  }
  // Recorded only once everything has succeeded, so the list shows dependencies ahead of the
  // features that need them and omits a feature that failed.
  result.applied.push_back(name);
  return std::nullopt;
}

// Readers of the JSON see null, not an empty array, for a list without entries.
FeatureJson featureListOrNull(const std::vector<std::string>& items) {
  return items.empty() ? FeatureJson(nullptr) : FeatureJson(items);
}

}  // namespace

std::string KnownFeatureList() {
  std::string out;
  for (auto name : kKnownFeatures) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The ordered JSON type keeps members in the order they are assigned, so reordering these lines
// changes the output.
nlohmann::ordered_json FeatureResultJSON(const FeatureResult& r) {
  FeatureJson out;
  out["ok"] = r.ok;
  out["applied"] = featureListOrNull(r.applied);
  out["filesCopied"] = r.filesCopied;
  out["filesSkipped"] = featureListOrNull(r.filesSkipped);
  out["filesOverwritten"] = featureListOrNull(r.filesOverwritten);
  out["packageDependenciesAdded"] = featureListOrNull(r.packageDependenciesAdded);
  out["envKeysAdded"] = featureListOrNull(r.envKeysAdded);
  return out;
}

nlohmann::ordered_json AddFeaturesResultJSON(const AddFeaturesResult& r) {
  FeatureJson out;
  // A constant is enough here, since AddFeatures builds an AddFeaturesResult only when no feature
  // failed.
  out["ok"] = true;
  out["code"] = "ADD_OK";
  out["features"] = FeatureResultJSON(r.features);
  out["project"] = ProjectInfoJSON(r.project);
  return out;
}

// Returns a pair rather than an expected, so that the caller still gets the partial result along
// with the error. The applied set spans the whole list: a feature that already came in as a
// dependency is passed over when its own turn comes.
std::pair<FeatureResult, std::optional<errors::Error>> ApplyFeatures(const std::string& projectDir,
                                                                     const std::vector<std::string>& features,
                                                                     bool force) {
  FeatureResult result;
  std::set<std::string> applied;
  for (const auto& name : features) {
    if (auto err = featureApplyOne(projectDir, name, applied, force, result)) {
      result.ok = false;
      return {std::move(result), std::move(err)};
    }
  }
  return {std::move(result), std::nullopt};
}

std::expected<AddFeaturesResult, errors::Error> AddFeatures(const std::string& projectDir,
                                                            const std::vector<std::string>& features, bool force,
                                                            bool allowNonProject) {
  // Validation comes before any change to the project. Its bindings live only inside this if
  // statement, which lets the next line use the name err again.
  if (auto [info, err] = ValidateAddProject(projectDir, allowNonProject); err) return std::unexpected(*err);
  auto [result, err] = ApplyFeatures(projectDir, features, force);
  if (err) return std::unexpected(*err);
  // The project is inspected after the features are in, so the returned information describes the
  // changed project.
  return AddFeaturesResult{std::move(result), InspectProject(projectDir)};
}

}  // namespace sellbox::sitebuilder
