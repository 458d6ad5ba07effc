// The extract stage: a work directory of raw product material (pictures, Office files, PDFs, texts, ZIP archives)
// becomes result/ with the pictures, those embedded in Office files, the documents' texts and the lists naming them.
// Five steps in order, each aborting on failure: ZIP archives are unpacked first, flat into the work directory
// itself and then removed, so the later steps see their files as any others.
#include "execpipeline/material/material_extract.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "docs/package/zip.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/readers/pdf.hpp"
#include "execpipeline/material/document_text.hpp"
#include "execpipeline/shared/reasons.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kRetry = "material-extract";
constexpr std::size_t kMinPictureBytes = 100;  // smaller ones are icons and bullets

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// The entries of `dir` in name order; the errno of a failed listing.
std::expected<std::vector<DirEntry>, int> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(errno);
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::lstat(pathutils::JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), isDir});
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(err);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}


std::string absoluteWorkDir(const std::string& wd, bool& ok) {
  std::error_code ec;
  fs::path p = fs::absolute(wd, ec);
  ok = !ec;
  if (!ok) return {};
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Steps 1 and 2 start alike: the trimmed, absolute work directory, or a halt.
std::expected<std::string, errors::Error> resolveWorkDir(FlowState& state) {
  const std::string wd = stringParam(state.Params, "work_dir", "");
  if (wd.empty()) {
    return std::unexpected(haltPendingFix(state, "缺少 work_dir 参数", "请传入 --work_dir <素材工作目录> 后重试 material-extract"));
  }
  bool ok = false;
  std::string abs = absoluteWorkDir(wd, ok);
  if (!ok) {
    return std::unexpected(haltPendingFix(state, fmt::format("work_dir 路径无法解析: {}", wd),
                                          fmt::format("请检查路径合法性后重试 {}", kRetry)));
  }
  // A file, pipe or impossible name is the caller's input: refused before a
  // step lists or writes anything. A missing directory is the pending case.
  if (auto usable = pathutils::CheckDirectoryPath(abs, /*mustExist=*/false,
                                                  "Point --work_dir at the material directory, then retry.");
      !usable) {
    return std::unexpected(usable.error());
  }
  return abs;
}

constexpr std::string_view kExtractWorkDirHint =
    "--work_dir 应是已创建并拷入素材文件的工作目录; 创建目录并拷入素材后再运行 material-extract";

std::string extractWorkDirMissingText(const std::string& abs) { return fmt::format("work_dir 目录不存在: {}", abs); }

// The directory is the caller's input: a late file system is waited for
// briefly, then the run is refused by name rather than asked to be retried.
std::expected<void, errors::Error> awaitExtractWorkDir(const ctx::Context& context, FlowState& state,
                                                       const std::string& abs) {
  state.Set("work_dir", abs);
  return awaitStepInputFile(context, abs, extractWorkDirMissingText(abs), std::string(kExtractWorkDirHint));
}

errors::Error extractWorkDirMissing(const std::string& abs) {
  return errors::NewValidation(extractWorkDirMissingText(abs), {errors::WithReason(reasons::kMissingRequiredFile),
                                                                errors::WithHint(std::string(kExtractWorkDirHint))});
}

std::expected<void, errors::Error> writeOutputFile(const std::string& path, std::string_view bytes) {
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0644;
  opts.sync = false;
  return pathutils::WriteFileAtomic(path, bytes, opts);
}

std::size_t listLength(const FlowState& state, std::string_view key) {
  if (const auto* l = state.Find<std::vector<std::string>>(key)) return l->size();
  if (const auto* t = state.Find<std::vector<ExtractedText>>(key)) return t->size();
  if (const auto* j = state.Find<Json>(key); j != nullptr && j->is_array()) return j->size();
  return 0;
}

}  // namespace

std::string decodeZipEntryName(std::string_view stored) { return decodeUTF8OrGBK(std::string(stored)); }

std::expected<void, errors::Error> extractZipToDir(const std::string& archive, const std::string& dir) {
  auto bytes = pathutils::ReadInputFile(archive, {.bound = pathutils::kDocumentInput});
  if (!bytes) return std::unexpected(bytes.error());
  auto zip = docs::ZipArchive::Open(*bytes);
  if (!zip) return std::unexpected(errors::New(fmt::format("{} is not a readable ZIP archive", archive)));
  const auto& names = zip->Names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty() || names[i].back() == '/') continue;
    const std::string name(pathutils::BaseName(decodeZipEntryName(names[i])));
    if (name.empty() || name.starts_with(".") || name.starts_with("__MACOSX")) continue;
    const std::string ext = lowerExtension(name);
    if (!imageExtensions().contains(ext) && !materialDocumentExtensions().contains(ext)) continue;
    auto data = docs::readZipEntryAt(*zip, i);
    if (!data || data->empty()) continue;
    (void)writeOutputFile(pathutils::JoinPath(dir, pathutils::UniqueFilename(dir, name)), *data);
  }
  return {};
}

std::expected<std::vector<std::string>, errors::Error> extractImagesFromZipOffice(const std::string& file,
                                                                                const std::string& resultDir,
                                                                                std::string_view mediaPrefix,
                                                                                std::string_view namePrefix,
                                                                                pdfrender::SeenImages& seen) {
  auto bytes = pathutils::ReadInputFile(file, {.bound = pathutils::kDocumentInput});
  if (!bytes) return std::unexpected(bytes.error());
  auto zip = docs::ZipArchive::Open(*bytes);
  if (!zip) return std::unexpected(errors::New(fmt::format("{} is not a readable ZIP archive", file)));
  std::vector<std::string> out;
  const auto& names = zip->Names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!names[i].starts_with(mediaPrefix) || !imageExtensions().contains(lowerExtension(names[i]))) continue;
    auto data = docs::readZipEntryAt(*zip, i);
    if (!data || data->size() <= kMinPictureBytes) continue;
    if (!seen.insert(strutil::MD5Hex(*data)).second) continue;
    const std::string name =
        pathutils::UniqueFilename(resultDir, std::string(namePrefix) + std::string(pathutils::SlashBase(names[i])));
    if (!writeOutputFile(pathutils::JoinPath(resultDir, name), *data)) continue;
    out.push_back(name);
  }
  return out;
}

std::expected<std::vector<std::string>, errors::Error> extractImagesFromBinaryOffice(const std::string& file,
                                                                                   const std::string& resultDir,
                                                                                   std::string_view kind,
                                                                                   pdfrender::SeenImages& seen) {
  auto bytes = pathutils::ReadInputFile(file, {.bound = pathutils::kDocumentInput});
  if (!bytes) return std::unexpected(bytes.error());
  std::string_view base = pathutils::BaseName(file);
  const std::string stem(base.substr(0, std::min(base.rfind('.'), base.size())));
  struct Signature {
    std::string_view start, end, ext;
  };
  static constexpr Signature kSignatures[] = {
      {std::string_view("\x89PNG\r\n\x1a\n", 8), std::string_view("IEND\xAE\x42\x60\x82", 8), ".png"},
      {std::string_view("\xFF\xD8\xFF", 3), std::string_view("\xFF\xD9", 2), ".jpg"},
  };
  const std::string_view data = *bytes;
  std::vector<std::string> out;
  for (const Signature& sig : kSignatures) {
    int k = 0;
    std::size_t pos = 0;
    while (true) {
      const std::size_t start = data.find(sig.start, pos);
      if (start == std::string_view::npos) break;
      const std::size_t end = data.find(sig.end, start + sig.start.size());
      if (end == std::string_view::npos) {
        pos = start + sig.start.size();
        continue;
      }
      const std::size_t stop = end + sig.end.size();
      const std::string_view picture = data.substr(start, stop - start);
      pos = stop;
      if (picture.size() <= kMinPictureBytes || !seen.insert(strutil::MD5Hex(picture)).second) continue;
      const std::string name = pathutils::UniqueFilename(resultDir, fmt::format("{}_{}_{}{}", kind, stem, k, sig.ext));
      if (!writeOutputFile(pathutils::JoinPath(resultDir, name), picture)) continue;
      out.push_back(name);
      ++k;
    }
  }
  return out;
}

std::expected<void, errors::Error> copyFile(const std::string& from, const std::string& to) {
  auto opened = pathutils::OpenForRead(from);
  if (!opened) return std::unexpected(opened.error());
  const int in = opened->Release();
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(errors::FromErrno("open", to, err));
  }
  char buf[1 << 16];
  std::expected<void, errors::Error> result;
  while (true) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected(errors::FromErrno("read", from, errno));
      break;
    }
    if (n == 0) break;
    if (!pathutils::WriteAll(out, std::string_view(buf, static_cast<std::size_t>(n)))) {
      result = std::unexpected(errors::FromErrno("write", to, errno));
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && result) result = std::unexpected(errors::FromErrno("close", to, errno));
  return result;
}

std::expected<void, errors::Error> stepExtractZips(const ctx::Context& context, FlowState& state) {
  auto wd = resolveWorkDir(state);
  if (!wd) return std::unexpected(wd.error());
  if (auto present = awaitExtractWorkDir(context, state, *wd); !present) return std::unexpected(present.error());
  auto entries = listDir(*wd);
  if (!entries) {
    if (entries.error() == ENOENT) return std::unexpected(extractWorkDirMissing(*wd));
    return std::unexpected(errors::Wrapf("read work_dir", errors::FromErrno("open", *wd, entries.error())));
  }
  for (const DirEntry& e : *entries) {
    if (e.isDir || lowerExtension(e.name) != ".zip") continue;
    const std::string archive = pathutils::JoinPath(*wd, e.name);
    if (auto r = extractZipToDir(archive, *wd); !r) {
      std::cerr << fmt::format("WARN: extract zip {}: {}\n", e.name, r.error().Text());
      continue;
    }
    ::unlink(archive.c_str());
  }
  return {};
}

std::expected<void, errors::Error> stepValidateExtractInputDir(const ctx::Context& context, FlowState& state) {
  auto wd = resolveWorkDir(state);
  if (!wd) return std::unexpected(wd.error());
  if (auto present = awaitExtractWorkDir(context, state, *wd); !present) return std::unexpected(present.error());
  struct stat st;
  if (::stat(wd->c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(extractWorkDirMissing(*wd));
    return std::unexpected(errors::Wrapf("work_dir not accessible", errors::FromErrno("stat", *wd, errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    state.Set("work_dir", *wd);
    return std::unexpected(haltPendingFix(state, fmt::format("work_dir 不是目录: {}", *wd),
                                          "work_dir 必须是目录而不是文件, 请传入正确的工作目录后重试 material-extract"));
  }
  const std::string result = pathutils::JoinPath(*wd, "result");
  std::error_code ec;
  fs::remove_all(result, ec);
  if (ec) return std::unexpected(errors::Wrapf("clean result dir", errors::FromErrno("remove", result, ec.value())));
  if (::mkdir(result.c_str(), 0755) != 0) {
    return std::unexpected(errors::Wrapf("create result dir", errors::FromErrno("mkdir", result, errno)));
  }
  auto entries = listDir(*wd);
  if (!entries) return std::unexpected(errors::Wrapf("read work_dir", errors::FromErrno("open", *wd, entries.error())));
  std::vector<std::string> images, docs;
  for (const DirEntry& e : *entries) {
    if (e.isDir) continue;
    const std::string ext = lowerExtension(e.name);
    if (imageExtensions().contains(ext)) {
      images.push_back(e.name);
    } else if (materialDocumentExtensions().contains(ext)) {
      docs.push_back(e.name);
    }
  }
  if (images.empty() && docs.empty()) {
    state.Set("work_dir", *wd);
    return std::unexpected(haltPending(state, fmt::format("work_dir 下尚未扫描到任何可提取的素材文件: {}", *wd),
                                       "请确认原始素材文件已直接平铺拷贝到工作目录根(不放子目录)后重试 "
                                       "material-extract。若已确认文件已拷入, 可能由平台文件系统快照延迟引起, "
                                       "等待 2 秒后直接重试即可"));
  }
  state.Set("work_dir", *wd);
  state.Set("result_dir", result);
  state.Set("image_files", std::move(images));
  state.Set("doc_files", std::move(docs));
  return {};
}

std::expected<void, errors::Error> stepExtractImages(const ctx::Context&, FlowState& state) {
  const std::string workDir = state.GetString("work_dir");
  const std::string resultDir = state.GetString("result_dir");
  pdfrender::SeenImages seen;
  std::vector<std::string> pictures;
  for (const std::string& name : valueList(state, "image_files")) {
    const std::string target = pathutils::UniqueFilename(resultDir, name);
    if (auto r = copyFile(pathutils::JoinPath(workDir, name), pathutils::JoinPath(resultDir, target)); !r) {
      return std::unexpected(errors::Wrapf(fmt::format("copy image {}", name), r.error()));
    }
    pictures.push_back(target);
  }
  struct OfficeKind {
    std::string_view ext, mediaPrefix, prefix;
    bool zipBased;
  };
  static constexpr OfficeKind kOffice[] = {
      {".docx", "word/media/", "docx_", true}, {".pptx", "ppt/media/", "pptx_", true},
      {".xlsx", "xl/media/", "xlsx_", true},   {".ppt", "", "ppt", false},
      {".xls", "", "xls", false},
  };
  const std::vector<std::string> docs = valueList(state, "doc_files");
  for (const std::string& name : docs) {
    const std::string ext = lowerExtension(name);
    const auto* kind = std::find_if(std::begin(kOffice), std::end(kOffice), [&](const OfficeKind& k) { return k.ext == ext; });
    if (kind == std::end(kOffice)) continue;
    const std::string path = pathutils::JoinPath(workDir, name);
    auto found = kind->zipBased ? extractImagesFromZipOffice(path, resultDir, kind->mediaPrefix, kind->prefix, seen)
                                : extractImagesFromBinaryOffice(path, resultDir, kind->prefix, seen);
    if (!found) {
      std::cerr << fmt::format("WARN: extract images from {}: {}\n", name, found.error().Text());
      continue;
    }
    pictures.insert(pictures.end(), found->begin(), found->end());
  }
  std::vector<std::string> pages;
  for (const std::string& name : docs) {
    if (lowerExtension(name) != ".pdf") continue;
    auto rendered = pdfrender::RenderPDFToImages(pathutils::JoinPath(workDir, name), resultDir, &seen, 0, 0, 0);
    if (!rendered) {
      std::cerr << fmt::format("WARN: render PDF {}: {}\n", name, rendered.error().Text());
      continue;
    }
    pages.insert(pages.end(), rendered->begin(), rendered->end());
  }
  if (!pages.empty()) {
    if (auto w = writeMaterialJSON(pathutils::JoinPath(resultDir, "pdf_pages_local.json"), Json(pages)); !w) {
      return std::unexpected(errors::Wrapf("write pdf_pages_local.json", w.error()));
    }
  }
  if (auto w = writeMaterialJSON(pathutils::JoinPath(resultDir, "image_list.json"), Json(pictures)); !w) {
    return std::unexpected(errors::Wrapf("write image_list.json", w.error()));
  }
  state.Set("image_list", std::move(pictures));
  state.Set("pdf_pages_local", std::move(pages));
  return {};
}

std::expected<void, errors::Error> stepBuildExtractOutput(const ctx::Context&, FlowState& state) {
  Json out = {{"workDir", state.GetString("work_dir")},
              {"resultDir", state.GetString("result_dir")},
              {"imageCount", listLength(state, "image_list")},
              {"textCount", listLength(state, "extracted_texts")},
              {"pdfPagesCount", listLength(state, "pdf_pages_local")}};
  state.Set(std::string(kOutputKey), std::move(out));
  return {};
}

CommandFlow newMaterialExtractFlow() {
  return AbortingFlow({{"extract-zips", stepExtractZips},
                       {"validate-input-dir", stepValidateExtractInputDir},
                       {"extract-images", stepExtractImages},
                       {"extract-texts", stepExtractTexts},
                       {"build-extract-output", stepBuildExtractOutput}});
}

}  // namespace sellbox::execpipeline
