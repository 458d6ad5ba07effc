#include "sitebuilder/secret.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "errors/secrets.hpp"
#include "pathutils/dir_walk.hpp"
#include "pathutils/unique_fd.hpp"

namespace sellbox::sitebuilder {
namespace {


// The prefixes are those the providers publish: webhook signing secrets,
// secret, restricted and publishable keys of the payment provider; access
// tokens and secret keys of the database host.
#define SB_KEY "[A-Za-z0-9_-]"

struct RedactionPattern {
  std::unique_ptr<re2::RE2> re;
  bool grouped;
};

std::unique_ptr<re2::RE2> compile(const char* pattern) {
  auto re = std::make_unique<re2::RE2>(pattern);
  // A table entry that does not compile is a defect found by the first test.
  if (!re->ok()) std::abort();
  return re;
}

const std::vector<RedactionPattern>& redactionPatterns() {
  static const auto* table = [] {
    auto* t = new std::vector<RedactionPattern>();
    const auto add = [t](const char* p, bool grouped) { t->push_back({compile(p), grouped}); };
    add("(whsec_)" SB_KEY "+", true);
    add("(sk_(?:test|live)_)" SB_KEY "+", true);
    add("(rk_(?:test|live)_)" SB_KEY "+", true);
    add("(pk_(?:test|live)_)" SB_KEY "+", true);
    add("(sbp_)" SB_KEY "+", true);
    add("(sb_secret_)" SB_KEY "+", true);
    add(R"(postgres(?:ql)?:\/\/[^\s"']+)", false);
    // A web token's header is JSON, so its encoding opens with "eyJ".
    add(R"(\beyJ)" SB_KEY R"(*\.)" SB_KEY R"(+\.)" SB_KEY R"(+\b)", false);
    add(R"((?i)((?:SECRET|TOKEN|PASSWORD|PRIVATE|SERVICE_ROLE|DATABASE_URL|DB_URL)[A-Z0-9_]*\s*=\s*)[^\s"']+)", true);
    return t;
  }();
  return *table;
}

struct ScanPattern {
  const char* name;
  std::unique_ptr<re2::RE2> re;
};

const char* const kScanPatternTexts[][2] = {
    {"stripe-secret-key", R"(\b(?:sk|rk)_(?:test|live)_)" SB_KEY R"({12,}\b)"},
    {"stripe-webhook-secret", R"(\bwhsec_)" SB_KEY R"({12,}\b)"},
    {"supabase-access-token", R"(\bsbp_)" SB_KEY R"({12,}\b)"},
    {"supabase-secret-key", R"(\bsb_secret_)" SB_KEY R"({12,}\b)"},
    {"postgres-url", R"((?i)postgres(?:ql)?:\/\/[^\s"']+)"},
    {"secret-env-assignment",
     R"((?i)\b(?:SUPABASE_SERVICE_ROLE_KEY|STRIPE_SECRET_KEY|STRIPE_WEBHOOK_SECRET|DATABASE_URL|DB_URL|PASSWORD|TOKEN)\s*=\s*([^\s"']+))"},
};

#undef SB_KEY

struct ScanTables {
  std::vector<ScanPattern> patterns;
  // All six as one alternation: most files hold no secret, and one pass of
  // the automaton tells so without trying each pattern.
  std::unique_ptr<re2::RE2> any;
};

const ScanTables& scanTables() {
  static const auto* tables = [] {
    auto* t = new ScanTables();
    std::string any;
    for (const auto& [name, text] : kScanPatternTexts) {
      t->patterns.push_back({name, compile(text)});
      if (!any.empty()) any += '|';
      any += "(?:";
      any += text;
      any += ')';
    }
    re2::RE2::Options opts;
    opts.set_never_capture(true);
    auto re = std::make_unique<re2::RE2>(any, opts);
    if (!re->ok()) std::abort();
    t->any = std::move(re);
    return t;
  }();
  return *tables;
}

std::string applyRedaction(const RedactionPattern& p, std::string_view in) {
  std::string out;
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  std::size_t copied = 0;
  const int n = p.grouped ? 2 : 1;
  while (pos <= in.size() &&
         p.re->Match(re2::StringPiece(in.data(), in.size()), pos, in.size(), re2::RE2::UNANCHORED, groups, n)) {
    const auto start = static_cast<std::size_t>(groups[0].data() - in.data());
    const auto end = start + groups[0].size();
    out.append(in.substr(copied, start - copied));
    if (p.grouped && groups[1].data() != nullptr) {
      const auto keepEnd = static_cast<std::size_t>(groups[1].data() - in.data()) + groups[1].size();
      out.append(in.substr(start, keepEnd - start));
    }
    out.append(errors::kRedactedMarker);
    copied = end;
    // None of the patterns matches the empty text; the guard keeps a future
    // one from looping.
    pos = end > start ? end : end + 1;
  }
  if (copied == 0) return std::string(in);
  out.append(in.substr(copied));
  return out;
}

const char* const kSkippedNames[] = {".git", "node_modules", "dist", "build", ".next"};

bool skippedName(std::string_view name) {
  return std::any_of(std::begin(kSkippedNames), std::end(kSkippedNames),
                     [name](const char* s) { return name == s; });
}

struct Walker {
  SecretScanResult& result;
  std::string buffer;

  bool full() const { return result.findings.size() >= static_cast<std::size_t>(kMaxSecretFindings); }

  void scanFile(int dirFd, const char* name, const std::string& rel) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxScannedFileBytes) {
      ::close(fd);
      return;
    }
    buffer.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    bool failed = false;
    // One byte more than the size, so a file grown since the stat is still
    // held to the limit.
    while (got < buffer.size()) {
      const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (failed || got > static_cast<std::size_t>(kMaxScannedFileBytes)) return;
    const std::string_view text(buffer.data(), got);
    if (text.find('\0') != std::string_view::npos) return;
    const auto& tables = scanTables();
    if (!re2::RE2::PartialMatch(text, *tables.any)) return;
    for (const auto& p : tables.patterns) {
      re2::StringPiece match;
      if (p.re->Match(text, 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
        std::string sample = Redact(std::string_view(match.data(), match.size()));
        if (sample.size() > 120) sample.resize(120);
        result.findings.push_back({rel, p.name, std::move(sample)});
      }
      if (full()) return;
    }
  }

  void visit(pathutils::UniqueFd&& dirFd, const std::string& relDir) {
    const pathutils::UniqueFd own(std::move(dirFd));
    struct Entry {
      std::string name;
      unsigned char type;
    };
    std::vector<Entry> entries;
    auto walked = pathutils::WalkDir(own.Get(), [&](const pathutils::DirEntry& e) {
      entries.push_back({std::string(e.name), e.type});
    });
    if (!walked && walked.error().stage == pathutils::DirWalkFault::Stage::Open) return;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    const int fd = own.Get();
    for (auto& e : entries) {
      if (!skippedName(e.name)) {
        unsigned char type = e.type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
          }
        }
        const std::string rel = relDir.empty() ? e.name : relDir + "/" + e.name;
        if (type == DT_DIR) {
          const int sub = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub >= 0) visit(pathutils::UniqueFd(sub), rel);
        } else if (type == DT_REG) {
          scanFile(fd, e.name.c_str(), rel);
        }
      }
      if (full()) break;
    }
  }
};

}  // namespace

std::string Redact(std::string_view text) {
  if (text.empty()) return {};
  // The secrets this process holds first, whatever form they take, then the
  // shapes of keys and tokens a project may print of its own.
  std::string current = errors::MaskRegisteredSecrets(text);
  for (const auto& p : redactionPatterns()) current = applyRedaction(p, current);
  return current;
}

SecretScanResult ScanSecretHygiene(const std::string& root) {
  SecretScanResult result;
  result.scannedRoot = root;
  Walker walker{result, {}};
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) walker.visit(pathutils::UniqueFd(fd), "");
  result.ok = result.findings.empty();
  result.code = result.ok ? "SECRET_SCAN_OK" : "SECRET_PATTERN_FOUND";
  return result;
}

nlohmann::ordered_json SecretScanResultJSON(const SecretScanResult& result) {
  nlohmann::ordered_json out;
  out["ok"] = result.ok;
  out["code"] = result.code;
  out["scannedRoot"] = result.scannedRoot;
  if (result.findings.empty()) {
    out["findings"] = nullptr;
  } else {
    auto& list = out["findings"] = nlohmann::ordered_json::array();
    for (const auto& f : result.findings) {
      list.push_back({{"file", f.file}, {"pattern", f.pattern}, {"sample", f.sample}});
    }
  }
  return out;
}

std::string ReadTail(const std::string& path, std::int64_t maxBytes) {
  if (maxBytes <= 0) maxBytes = 65536;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return {};
  }
  // Redacted before it is cut: a little more than the tail is read, so that
  // a secret across the cut is whole when it is redacted.
  constexpr std::int64_t kSecretMargin = 4096;
  const std::int64_t size = st.st_size;
  const std::int64_t start = size > maxBytes + kSecretMargin ? size - maxBytes - kSecretMargin : 0;
  std::string data(static_cast<std::size_t>(size - start), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that shrank while being read gives nothing rather than a part.
  if (got != data.size()) return {};
  std::string_view text = data;
  if (start > 0) {
    // What comes before the first break of the margin may be the end of a
    // secret that began earlier: it is never shown.
    const std::size_t brk = text.substr(0, kSecretMargin).find_first_of(" \t\r\n\"'");
    text.remove_prefix(brk == std::string_view::npos ? static_cast<std::size_t>(kSecretMargin) : brk + 1);
  }
  std::string redacted = Redact(text);
  if (redacted.size() > static_cast<std::size_t>(maxBytes)) {
    redacted.erase(0, redacted.size() - static_cast<std::size_t>(maxBytes));
  }
  return redacted;
}

}  // namespace sellbox::sitebuilder
