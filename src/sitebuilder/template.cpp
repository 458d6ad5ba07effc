// Creating a site project from a template (embedded or a zip) and the guarded zip extraction behind it. Archives are
// checked against entry-count and size limits before anything is inflated, links are never written, and a creation
// that fails removes the project directory it made so the same command can be retried.
#include "sitebuilder/template.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>

#include "pathutils/pathutils.hpp"
#include "sitebuilder/feature.hpp"
#include "sitebuilder/reasons.hpp"
#include "sitebuilder/template_embedded.hpp"
#include "sitebuilder/util.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "ziplib/ziplib.hpp"

namespace sellbox::sitebuilder {
namespace {

namespace fs = std::filesystem;

// Removes a temporary directory when the scope ends, unless released.
class TemplateTempDir {
 public:
  explicit TemplateTempDir(std::string path) : path_(std::move(path)) {}
  TemplateTempDir(const TemplateTempDir&) = delete;
  TemplateTempDir& operator=(const TemplateTempDir&) = delete;
  ~TemplateTempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  std::string release() { return std::exchange(path_, std::string()); }

 private:
  std::string path_;
};

// A fresh private directory "<prefix>XXXXXX" in the system's temporary directory.
std::expected<std::string, errors::Error> templateMakeTempDir(const char* prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(errors::Wrapf("create temp dir", errors::FromErrno("mkdtemp", pattern, errno)));
  }
  return pattern;
}

// Writes a new file (mode 0644), replacing whatever file is there.
std::expected<void, errors::Error> templateWriteFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
  const bool ok = pathutils::WriteAll(fd, data);
  const int writeErr = errno;
  if (::close(fd) != 0 && ok) return std::unexpected(errors::FromErrno("close", path, errno));
  if (!ok) return std::unexpected(errors::FromErrno("write", path, writeErr));
  return {};
}

bool templateSiteIdValid(const std::string& id) {
  if (id.empty()) return false;
  for (const unsigned char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The archive opened from memory; discarded (never written back) at the end.
class TemplateZip {
 public:
  explicit TemplateZip(zip_t* archive) : archive_(archive) {}
  TemplateZip(const TemplateZip&) = delete;
  TemplateZip& operator=(const TemplateZip&) = delete;
  ~TemplateZip() {
    if (archive_ != nullptr) ziplib::ziplib().zip_discard(archive_);
  }
  [[nodiscard]] zip_t* get() const { return archive_; }

 private:
  zip_t* archive_;
};

std::expected<zip_t*, errors::Error> templateOpenZip(std::string_view bytes) {
  const ziplib::ZipLib& lib = ziplib::ziplib();
  if (!lib.loaded) return std::unexpected(ziplib::zipUnavailable(lib));
  zip_error_t error;
  lib.zip_error_init(&error);
  zip_source_t* source = lib.zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = nullptr;
  if (source != nullptr) {
    archive = lib.zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) lib.zip_source_free(source);
  }
  if (archive == nullptr) {
    std::string text = lib.zip_error_strerror(&error);
    lib.zip_error_fini(&error);
    return std::unexpected(errors::New(text));
  }
  lib.zip_error_fini(&error);
  return archive;
}

bool templateEntryIsLink(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (ziplib::ziplib().zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// The entry's bytes, counting them against what is left of the size budget.
std::expected<std::string, errors::Error> templateReadEntry(zip_t* archive, zip_uint64_t index, const std::string& name,
                                                            std::int64_t& budget, std::int64_t limit,
                                                            const std::string& label) {
  const ziplib::ZipLib& lib = ziplib::ziplib();
  const auto overBudget = [&] {
    return SiteRefusal(reasons::kSiteArchiveTooLarge,
                       label + " expands to more than " + std::to_string(limit) + " bytes; refusing to unpack it",
                       "This archive is too large to unpack here; pick another one.");
  };
  zip_stat_t st;
  lib.zip_stat_init(&st);
  if (lib.zip_stat_index(archive, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      st.size > static_cast<zip_uint64_t>(budget)) {
    return std::unexpected(overBudget());
  }
  zip_file_t* file = lib.zip_fopen_index(archive, index, 0);
  if (file == nullptr) {
    return std::unexpected(errors::New("open zip entry " + name + ": " + std::string(lib.zip_strerror(archive))));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const zip_int64_t n = lib.zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      lib.zip_fclose(file);
      return std::unexpected(errors::New("read zip entry " + name + ": inflating the entry failed"));
    }
    if (n == 0) break;
    // The declared size can lie; the inflated count cannot.
    if (n > budget) {
      lib.zip_fclose(file);
      return std::unexpected(overBudget());
    }
    budget -= n;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // A checksum mismatch shows at close.
  if (lib.zip_fclose(file) != 0) {
    return std::unexpected(errors::New("read zip entry " + name + ": " + std::string(lib.zip_strerror(archive))));
  }
  return out;
}

}  // namespace

nlohmann::ordered_json CreateResultJSON(const CreateResult& r) {
  nlohmann::ordered_json out;
  out["ok"] = true;
  out["code"] = "CREATE_OK";
  out["template"] = r.templateName;
  out["target"] = r.target;
  out["filesCopied"] = r.filesCopied;
  if (r.features) out["features"] = FeatureResultJSON(*r.features);
  if (r.remoteOrigin) {
    out["remoteOrigin"] = {
        {"kind", r.remoteOrigin->kind}, {"id", r.remoteOrigin->id}, {"sha256", r.remoteOrigin->sha256}};
  }
  out["manifest"] = ManifestResultJSON(r.manifest);
  out["project"] = ProjectInfoJSON(r.project);
  return out;
}

std::expected<std::string, errors::Error> ExtractEmbeddedTemplate(const std::string& name) {
  const std::string root = "templates/" + name;
  const std::string prefix = root + "/";
  std::vector<const embedded::EmbeddedTemplateFile*> files;
  // A name is one directory of the tree; anything else cannot be listed.
  const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
  for (const auto& file : embedded::TemplateFiles()) {
    if (plain && std::string_view(file.path).starts_with(prefix)) files.push_back(&file);
  }
  if (files.empty()) {
    return std::unexpected(
        errors::Wrap("built-in template " + strutil::Quote(name) + " not found in embedded FS: open " + root +
                         ": file does not exist",
                     errors::WithCondition("open " + root + ": file does not exist", errors::Condition::NotExist)));
  }
  auto made = templateMakeTempDir("tarvo-tpl-");
  if (!made) return std::unexpected(made.error());
  TemplateTempDir dir(*made);
  for (const auto* file : files) {
    const std::string dest = pathutils::JoinPath(dir.path(), std::string_view(file->path).substr(prefix.size()));
    const std::string parent = pathutils::SlashDir(dest);
    std::expected<void, errors::Error> step;
    if (parent != dir.path()) step = pathutils::MkdirAll(parent, 0755);
    if (step) step = templateWriteFile(dest, std::string_view(file->data, file->size));
    if (!step) {
      return std::unexpected(errors::Wrapf("extract embedded template " + strutil::Quote(name), step.error()));
    }
  }
  return dir.release();
}

std::expected<void, errors::Error> CheckCreateTarget(const std::string& target,
                                                    const std::vector<std::string>& features) {
  constexpr const char* kOtherTarget = "Pass --target a new directory under the workspace, then retry.";
  const std::string abs = AbsolutePath(target);
  if (const char* plugin = std::getenv("TARVO_SITE_BUILDER_PLUGIN_ROOT"); plugin != nullptr && *plugin != '\0') {
    // Compared with the value as set: only an absolute root can refuse.
    if (IsPathInside(abs, plugin)) {
      return std::unexpected(SiteRefusal(
          reasons::kInvalidParameterValue,
          "create target must be under the durable workspace, not inside the plugin installation directory",
          kOtherTarget));
    }
  }
  if (auto workspace = ResolveWorkspaceRoot(); workspace && !IsPathInside(abs, workspace->path)) {
    return std::unexpected(SiteRefusal(reasons::kInvalidParameterValue,
                                       "create target must be under the configured workspace root from " +
                                           workspace->envName,
                                       kOtherTarget));
  }
  const std::string siteId(pathutils::BaseName(abs));
  if (!templateSiteIdValid(siteId)) {
    return std::unexpected(SiteRefusal(reasons::kInvalidParameterValue,
                                       "target dir name must match [A-Za-z0-9._-]+ (used as siteId): " + siteId,
                                       "Pass --target a directory whose name uses only letters, digits, '.', '_' "
                                       "and '-', then retry."));
  }
  // A link counts as what it points to; a dangling one as "not a directory".
  struct stat st {};
  if (::stat(abs.c_str(), &st) == 0 || ::lstat(abs.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return std::unexpected(SiteRefusal(reasons::kSiteTargetExists,
                                         "directory already exists: " + abs +
                                             " — please choose a different target name or remove the existing "
                                             "directory first",
                                         kOtherTarget));
    }
    return std::unexpected(SiteRefusal(reasons::kSiteTargetExists, "target is not a directory: " + abs, kOtherTarget));
  }
  // What can be checked without writing is checked first: a refused
  // feature name leaves no directory behind to block the corrected retry.
  for (const std::string& feature : features) {
    if (std::find(kKnownFeatures.begin(), kKnownFeatures.end(), feature) == kKnownFeatures.end()) {
      return std::unexpected(SiteRefusal(reasons::kInvalidParameterValue, "feature must be one of: " + KnownFeatureList(),
                                         "Pass --features names from: " + KnownFeatureList() + "."));
    }
  }
  return {};
}

std::expected<CreateResult, errors::Error> CreateProject(const std::string& target, const std::string& templateName,
                                                         const std::string& templatesDir, const std::string& siteName,
                                                         const std::vector<std::string>& features, bool force,
                                                         const std::optional<RemoteOrigin>& origin) {
  if (target.empty()) {
    return std::unexpected(SiteRefusal(reasons::kMissingRequiredParameter, "create requires --target <project>",
                                       "Pass --target <new project directory>, then retry."));
  }
  const std::string name = templateName.empty() ? kDefaultTemplateName : templateName;

  std::string source;
  std::optional<TemplateTempDir> extracted;
  if (!templatesDir.empty()) {
    const SourceLookup found = FindTemplateSourceWithOverride(name, templatesDir);
    if (found.dir.empty()) {
      return std::unexpected(SiteRefusal(reasons::kInvalidParameterValue,
                                         "template not found: " + name + " (checked: [" +
                                             strutil::Join(found.tried, " ") + "])",
                                         "Pass --template-id the id of an existing template, or leave it out for the built-in one."));
    }
    source = found.dir;
  } else {
    auto dir = ExtractEmbeddedTemplate(name);
    if (!dir) return std::unexpected(errors::Wrapf("extract built-in template", dir.error()));
    extracted.emplace(*dir);
    source = *dir;
  }

  if (auto checked = CheckCreateTarget(target, features); !checked) return std::unexpected(checked.error());
  const std::string abs = AbsolutePath(target);
  if (auto made = pathutils::MkdirAll(abs, 0755); !made) return std::unexpected(made.error());
  // The target did not exist before: a creation that fails takes its
  // partial project away again, so that repeating it is possible.
  struct RemoveUnlessKept {
    const std::string& dir;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (keep) return;
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } partial{abs};

  CreateResult result;
  result.templateName = name;
  result.target = abs;
  result.remoteOrigin = origin;
  const CopyCount copied = CopyDirectory(source, abs);
  if (copied.error) return std::unexpected(errors::Wrapf("copy template", *copied.error));
  result.filesCopied = copied.files;
  if (!features.empty()) {
    auto [applied, err] = ApplyFeatures(abs, features, force);
    if (err) return std::unexpected(*err);
    result.features = std::move(applied);
  }
  auto manifest = WriteSiteManifest(abs, siteName, origin);
  if (!manifest) return std::unexpected(manifest.error());
  result.manifest = std::move(*manifest);
  result.project = InspectProject(abs);
  partial.keep = true;
  return result;
}

namespace {

// The archive's central directory against the limits: the entry count, and
// the sizes the entries declare, read before any entry is inflated.
std::expected<void, errors::Error> checkZipDirectory(zip_t* archive, const ZipExtractOptions& options) {
  const ziplib::ZipLib& lib = ziplib::ziplib();
  const TemplateZipLimits& limits = options.limits;
  const zip_int64_t count = lib.zip_get_num_entries(archive, 0);
  const std::string next = "This archive is too large to unpack here; pick another one.";
  if (count > limits.maxEntries) {
    return std::unexpected(SiteRefusal(reasons::kSiteArchiveTooLarge,
                                       options.label + " has " + std::to_string(count) + " entries, more than the " +
                                           std::to_string(limits.maxEntries) + " allowed",
                                       next));
  }
  zip_uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    lib.zip_stat_init(&st);
    if (lib.zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) continue;
    declared += st.size;
    if (declared > static_cast<zip_uint64_t>(limits.maxTotalBytes)) {
      return std::unexpected(SiteRefusal(reasons::kSiteArchiveTooLarge,
                                         options.label + " declares more than " +
                                             std::to_string(limits.maxTotalBytes) +
                                             " bytes of files; refusing to unpack it",
                                         next));
    }
  }
  return {};
}

}  // namespace

std::expected<void, errors::Error> CheckZipArchive(std::string_view zipBytes, const ZipExtractOptions& options) {
  auto opened = templateOpenZip(zipBytes);
  if (!opened) return std::unexpected(errors::Wrapf("open zip", opened.error()));
  TemplateZip zip(*opened);
  return checkZipDirectory(zip.get(), options);
}

ZipExtraction ExtractZipToDir(std::string_view zipBytes, const std::string& destDir, const ZipExtractOptions& options) {
  ZipExtraction out;
  auto opened = templateOpenZip(zipBytes);
  if (!opened) {
    out.error = errors::Wrapf("open zip", opened.error());
    return out;
  }
  TemplateZip zip(*opened);
  const ziplib::ZipLib& lib = ziplib::ziplib();
  const TemplateZipLimits& limits = options.limits;
  if (auto checked = checkZipDirectory(zip.get(), options); !checked) {
    out.error = checked.error();
    return out;
  }
  const zip_int64_t count = lib.zip_get_num_entries(zip.get(), 0);
  const auto skipped = [&](const char* why, const std::string& name) {
    if (options.log != nullptr) *options.log << options.logPrefix << " skipping " << why << ": " << name << "\n";
  };
  const std::string base = fs::path(destDir).lexically_normal().string();
  std::int64_t budget = limits.maxTotalBytes;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = lib.zip_get_name(zip.get(), index, ZIP_FL_ENC_RAW);
    const std::string name = raw != nullptr ? raw : "";
    if (name.empty() || name.back() == '/') continue;
    const std::string cleaned = fs::path(name).lexically_normal().string();
    if (cleaned.empty() || cleaned == "." || cleaned.back() == '/') continue;
    // A link would let a later entry, or the project's own tools, write or
    // read outside the project; files are written as plain files only.
    const bool link = templateEntryIsLink(zip.get(), index);
    if (cleaned.front() == '/' || cleaned.find("..") != std::string::npos || (link && !options.linksAsFiles)) {
      skipped("unsafe zip entry", name);
      continue;
    }
    const std::string dest = fs::path(pathutils::JoinPath(destDir, cleaned)).lexically_normal().string();
    if (dest != base && !dest.starts_with(base + "/")) {
      skipped("zip entry outside extract dir", name);
      continue;
    }
    if (auto dirs = pathutils::MkdirAll(pathutils::SlashDir(dest), 0755); !dirs) {
      out.error = errors::Wrapf("create parent dirs for " + name, dirs.error());
      return out;
    }
    auto bytes = templateReadEntry(zip.get(), index, name, budget, limits.maxTotalBytes, options.label);
    if (!bytes) {
      out.error = bytes.error();
      return out;
    }
    if (auto w = templateWriteFile(dest, *bytes); !w) {
      out.error = errors::Wrapf("write " + name, w.error());
      return out;
    }
    ++out.files;
  }
  return out;
}

std::expected<void, errors::Error> ValidateTemplateID(const std::string& id) {
  const bool unsafe = id.empty() || id == "." || id == ".." || id.find_first_of("/\\:") != std::string::npos ||
                      id.find('\0') != std::string::npos;
  if (unsafe) {
    const std::string text =
        "template id " + strutil::Quote(id) + " is not a plain directory name; refusing to unpack the template";
    return std::unexpected(errors::NewAPI(
        text, {errors::WithReason(reasons::kMcpInvalidResponse), errors::WithUpstreamMessage(text),
         errors::WithHint("Pass --template-id the id of another template, or leave it out for the built-in one.")}));
  }
  return {};
}

std::expected<ExtractedTemplate, errors::Error> ExtractTemplateZip(std::string_view zipBytes,
                                                                   const std::string& templateId, std::ostream& log,
                                                                   const TemplateZipLimits& limits) {
  if (auto valid = ValidateTemplateID(templateId); !valid) return std::unexpected(valid.error());
  auto made = templateMakeTempDir("site-create-tpl-");
  if (!made) return std::unexpected(made.error());
  TemplateTempDir temp(*made);
  ExtractedTemplate out;
  out.templateId = templateId;
  out.sha256 = strutil::SHA256Hex(zipBytes);
  out.extractDir = pathutils::JoinPath(temp.path(), templateId);
  if (auto dir = pathutils::MkdirAll(out.extractDir, 0755); !dir) {
    return std::unexpected(errors::Wrapf("create extract dir", dir.error()));
  }
  ZipExtractOptions options;
  options.limits = limits;
  options.log = &log;
  ZipExtraction unpacked = ExtractZipToDir(zipBytes, out.extractDir, options);
  if (unpacked.error) return std::unexpected(*unpacked.error);
  out.files = unpacked.files;
  log << "[site-create] extracted " << out.files << " files from template zip\n";
  out.tempDir = temp.release();
  return out;
}

}  // namespace sellbox::sitebuilder
