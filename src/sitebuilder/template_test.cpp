// Tests of project creation from the embedded template and from zips: refusals, unsafe entries skipped, size limits,
// and nothing left behind by a failure. Zips are hand-written stored archives, so a test can hold names and link
// entries that archive tools refuse to make; the temporary directory is the test's own so leftovers show.
#include "sitebuilder/template.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pathutils/pathutils.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::sitebuilder {
namespace {

namespace fs = std::filesystem;
using strutil::ScopedEnv;
using strutil::ScopedTempDir;
using strutil::WriteTestFile;

// The sources sit beside the test data directory, reached through "..", and are the reference the
// embedded copy is compared with, file by file.
const std::string kTemplateSources = std::string(SB_TESTDATA_DIR) + "/../templates/react-vite-base";

// Directories are left out, so an empty one would not show in a comparison. The sort is needed
// because directory iteration has no fixed order, and callers compare two listings, or a listing
// and a literal, with ==.
std::vector<std::string> relativeFiles(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Looks one level deep and includes directories, so a leftover temporary directory shows even when
// it is empty. The order is whatever the system gives; callers ask only whether the list is empty.
std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A stored (uncompressed) archive written by hand, so a test can hold the
// names and link entries that archive tools refuse to make.
struct TestZipEntry {
  // Written as given into both headers of the entry; a trailing "/" makes it a directory entry.
  std::string name;
  std::string data;
  // Marks the entry as a symbolic link through its Unix mode; `data` is then the link's target
  // text.
  bool link = false;
};

// The CRC-32 that zip headers carry, worked out bit by bit without a table, which is fast enough
// for the few bytes these tests pack.
std::uint32_t testCrc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so the
    // polynomial is mixed in only when a 1 is shifted out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// One pass over the entries fills two buffers: `out` takes each local header with its data,
// `central` the matching directory record. The directory is appended after the last entry and the
// end record closes the archive. Sizes and offsets are plain 16 and 32 bit fields with no Zip64
// form, so this suits small archives only.
std::string makeZip(const std::vector<TestZipEntry>& entries) {
  std::string out;
  std::string central;
  // Zip fields are little-endian, low byte first: the signature 0x04034b50 comes out as the bytes
  // 50 4b 03 04, which begin with "PK".
  const auto u16 = [](std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  const auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  for (const auto& e : entries) {
    // Taken before anything of this entry is appended, as the directory record must point at the
    // first byte of the local header.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = testCrc32(e.data);
    const auto size = static_cast<std::uint32_t>(e.data.size());
    u32(out, 0x04034b50);
    // Version needed 2.0, no flags, method 0 (stored), time zero, and the date 0x21, which is
    // month 1 and day 1 of 1980, the earliest date the format can hold.
    u16(out, 20), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0x21);
    // Compressed and uncompressed size are the same number because the data is stored as it is.
    u32(out, crc), u32(out, size), u32(out, size);
    u16(out, static_cast<std::uint32_t>(e.name.size())), u16(out, 0);
    out += e.name;
    out += e.data;
    // The link flag is tested first, so it wins over a trailing "/" in the name.
    const std::uint32_t mode =
        e.link ? (S_IFLNK | 0777) : (e.name.ends_with("/") ? (S_IFDIR | 0755) : (S_IFREG | 0644));
    u32(central, 0x02014b50);
    // The high byte 3 says the entry was made on Unix; without it a reader has no reason to take
    // the upper half of the external attributes as a Unix mode, and link entries would pass for
    // ordinary files.
    u16(central, (3u << 8) | 20), u16(central, 20), u16(central, 0), u16(central, 0), u16(central, 0);
    u16(central, 0x21);
    u32(central, crc), u32(central, size), u32(central, size);
    u16(central, static_cast<std::uint32_t>(e.name.size())), u16(central, 0), u16(central, 0);
    u16(central, 0), u16(central, 0);
    // The mode belongs in the upper 16 bits: a link's 0120777 is 0xA1FF, stored as 0xA1FF0000.
    u32(central, mode << 16);
    u32(central, offset);
    central += e.name;
  }
  // Must be read before the directory is appended, since the end record states where the directory
  // starts.
  const auto centralOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0), u16(out, 0);
  // The entry count appears twice, once for this disk and once for the whole archive; a
  // single-part archive has the same number in both.
  u16(out, static_cast<std::uint32_t>(entries.size())), u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size())), u32(out, centralOffset);
  u16(out, 0);
  return out;
}

// Member order matters here: `work_` has to exist before the paths built from it, and `tmp_`
// before the variable that points at it. Destruction runs the other way, so the environment
// objects go before the directory they refer to.
class Template : public ::testing::Test {
 protected:
  ScopedTempDir work_{"sitebuilder-template"};
  // The system temporary directory of the code under test, so leftovers show.
  std::string tmp_ = (work_.path() / "tmp").string();
  std::string sites_ = (work_.path() / "sites").string();
  ScopedEnv tmpdir_{"TMPDIR", tmp_.c_str()};
  ScopedEnv plugin_{"TARVO_SITE_BUILDER_PLUGIN_ROOT", (std::string(SB_TESTDATA_DIR) + "/plugin").c_str()};
  // These are the three names ResolveWorkspaceRoot looks at; clearing them keeps a workspace set
  // in the developer's own shell from refusing the test targets.
  ScopedEnv ws1_{"TARVO_WORKSPACE_DIR", nullptr};
  ScopedEnv ws2_{"TARVO_SITE_BUILDER_WORKSPACE", nullptr};
  ScopedEnv ws3_{"WORKSPACE_DIR", nullptr};

  void SetUp() override {
    fs::create_directories(tmp_);
    fs::create_directories(sites_);
  }
  // Only builds the path and creates nothing, because CreateProject refuses a target that is
  // already there.
  std::string site(const std::string& name) { return pathutils::JoinPath(sites_, name); }
};

TEST_F(Template, EmbeddedTemplateMatchesItsSources) {
  auto dir = ExtractEmbeddedTemplate("react-vite-base");
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_TRUE(fs::path(*dir).filename().string().starts_with("tarvo-tpl-"));
  EXPECT_EQ(fs::path(*dir).parent_path(), fs::path(tmp_));
  const auto files = relativeFiles(*dir);
  // The fixed count guards the comparison below, which two empty listings would also pass. It
  // changes whenever a file is added to or removed from the template.
  EXPECT_EQ(files.size(), 17u);
  EXPECT_EQ(files, relativeFiles(kTemplateSources));
  for (const auto& rel : files) {
    // The two fallbacks differ on purpose: if neither file could be read, "?" against "!" still
    // fails the check.
    EXPECT_EQ(pathutils::ReadFile(pathutils::JoinPath(*dir, rel)).value_or("?"),
              pathutils::ReadFile(pathutils::JoinPath(kTemplateSources, rel)).value_or("!"))
        << rel;
  }
  // The extracted directory belongs to the caller, and the last check of this test wants the
  // temporary directory empty.
  fs::remove_all(*dir);

  // A path that exists below a template, such as "react-vite-base/src", is refused like an unknown
  // name: only the name of a whole template is accepted.
  for (const char* name : {"nope", "..", "", "react-vite-base/src"}) {
    auto missing = ExtractEmbeddedTemplate(name);
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error().Text(), "built-in template \"" + std::string(name) +
                                          "\" not found in embedded FS: open templates/" + name +
                                          ": file does not exist");
  }
  EXPECT_TRUE(entriesOf(tmp_).empty());
}

TEST_F(Template, CreateFromBuiltInTemplate) {
  auto created = CreateProject(site("shop-1"), "", "", "", {}, false);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->filesCopied, 17);
  EXPECT_EQ(created->target, site("shop-1"));
  EXPECT_TRUE(created->project.isReactVite);
  EXPECT_EQ(created->project.packageManager, "npm");
  const auto json = CreateResultJSON(*created);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  // The comparison covers order as well as presence, and shows that "features" and "remoteOrigin"
  // are left out altogether when unused, not written as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "code", "template", "target", "filesCopied", "manifest", "project"}));
  EXPECT_EQ(json["ok"], true);
  EXPECT_EQ(json["code"], "CREATE_OK");
  EXPECT_EQ(json["template"], "react-vite-base");
  EXPECT_EQ(json["manifest"]["path"], site("shop-1") + "/.tarvo-site.json");
  // The site id comes from the last element of the target path.
  EXPECT_EQ(json["manifest"]["value"]["siteId"], "shop-1");
  EXPECT_FALSE(json["manifest"]["value"].contains("remoteOrigin"));
  EXPECT_TRUE(fs::exists(site("shop-1") + "/src/lib/utils.ts"));
  // The extracted copy is gone.
  EXPECT_TRUE(entriesOf(tmp_).empty());

  // Features asked for at creation are applied to the copy.
  auto withFeatures =
      CreateProject(site("shop-2"), "react-vite-base", "", "Shop Two", {"supabase-stripe-orders"}, false);
  ASSERT_TRUE(withFeatures) << withFeatures.error().Text();
  ASSERT_TRUE(withFeatures->features);
  // Only "supabase-stripe-orders" was asked for, yet "supabase-basic" is applied first: a feature
  // brings in the one it builds on, ahead of itself.
  EXPECT_EQ(withFeatures->features->applied.front(), "supabase-basic");
  EXPECT_TRUE(withFeatures->project.hasSupabase);
  EXPECT_EQ(CreateResultJSON(*withFeatures)["manifest"]["value"]["name"], "Shop Two");
  // Names go below the headings the template's example file already has.
  const auto env = pathutils::ReadFile(site("shop-2") + "/.env.example").value_or("");
  EXPECT_TRUE(env.ends_with("SUPABASE_SERVICE_ROLE_KEY=\n")) << env;
}

TEST_F(Template, Refusals) {
  WriteTestFile(site("plain-file"), "x");
  fs::create_directories(site("taken"));
  // Two links with different outcomes: the one leading to a real directory is refused as an
  // existing directory, the dangling one as a target that is not a directory. Neither counts as a
  // free name.
  fs::create_symlink(site("taken"), site("taken-link"));
  fs::create_symlink(site("gone"), site("dangling"));
  const std::string plugin = (work_.path() / "plugin").string();
  struct Case {
    std::string target;
    std::string want;
    // Variables set for this case alone, on top of those of the fixture.
    std::vector<std::pair<const char*, std::string>> env = {};
  };
  const std::vector<Case> cases = {
      {"", "create requires --target <project>"},
      {site("taken"), "directory already exists: " + site("taken") +
                          " — please choose a different target name or remove the existing directory first"},
      {site("plain-file"), "target is not a directory: " + site("plain-file")},
      {site("taken-link"), "directory already exists: " + site("taken-link") +
                               " — please choose a different target name or remove the existing directory first"},
      {site("dangling"), "target is not a directory: " + site("dangling")},
      {site("my shop"), "target dir name must match [A-Za-z0-9._-]+ (used as siteId): my shop"},
      {site("caf\xC3\xA9"), "target dir name must match [A-Za-z0-9._-]+ (used as siteId): caf\xC3\xA9"},
      {site("ok"),
       "create target must be under the configured workspace root from TARVO_WORKSPACE_DIR",
       {{"TARVO_WORKSPACE_DIR", (work_.path() / "elsewhere").string()}}},
      {site("ok"),
       "create target must be under the configured workspace root from WORKSPACE_DIR",
       {{"WORKSPACE_DIR", (work_.path() / "elsewhere").string()}}},
      {plugin + "/sites/ok",
       "create target must be under the durable workspace, not inside the plugin installation directory",
       {{"TARVO_SITE_BUILDER_PLUGIN_ROOT", plugin}}},
  };
  for (const auto& c : cases) {
    // The scoped variables live until the end of the iteration. The WORKSPACE_DIR case depends on
    // that: TARVO_WORKSPACE_DIR is looked up first and would be named in the message if it were
    // still set from the case before.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v.c_str()));
    auto refused = CreateProject(c.target, "", "", "", {}, false);
    ASSERT_FALSE(refused) << c.target;
    EXPECT_EQ(refused.error().Text(), c.want);
  }
  EXPECT_FALSE(fs::exists(site("ok")));
  EXPECT_FALSE(fs::exists(site("my shop")));
  EXPECT_TRUE(entriesOf(tmp_).empty());

  // A workspace that holds the target lets it through.
  ScopedEnv ws("TARVO_WORKSPACE_DIR", sites_.c_str());
  EXPECT_TRUE(CreateProject(site("inside"), "", "", "", {}, false));

  // A templates directory without the template.
  ScopedEnv noPlugin("TARVO_SITE_BUILDER_PLUGIN_ROOT", nullptr);
  // This directory is never created, so the lookup records its candidate and moves on to the other
  // roots.
  const std::string dir = (work_.path() / "downloads").string();
  auto missing = CreateProject(site("remote"), "t1", dir, "", {}, false);
  ASSERT_FALSE(missing);
  // Only the start of the list is compared, because the candidates after it depend on where the
  // test program itself is installed.
  EXPECT_TRUE(missing.error().Text().starts_with("template not found: t1 (checked: [" + dir + "/t1 "))
      << missing.error().Text();
}

TEST_F(Template, RemoteZipSkipsUnsafeEntries) {
  const std::string zip = makeZip({
      {"src/", ""},
      {"src/main.tsx", "console.log(1);\n"},
      {"../evil.txt", "evil"},
      {"/etc/evil.txt", "evil"},
      {"src/a..b.ts", "dots"},
      {"link", "/etc/passwd", true},
      {"./package.json", R"({"dependencies":{"react":"1","vite":"1"},"scripts":{"dev":"vite"}})"},
  });
  std::ostringstream log;
  auto got = ExtractTemplateZip(zip, "t1", log);
  ASSERT_TRUE(got) << got.error().Text();
  // Skips are reported in archive order. "src/a..b.ts" is among them because ".." counts anywhere
  // in a name, not just as a whole path element. The directory entry "src/" is neither reported
  // nor counted as a file.
  EXPECT_EQ(log.str(),
            "[site-create] skipping unsafe zip entry: ../evil.txt\n"
            "[site-create] skipping unsafe zip entry: /etc/evil.txt\n"
            "[site-create] skipping unsafe zip entry: src/a..b.ts\n"
            "[site-create] skipping unsafe zip entry: link\n"
            "[site-create] extracted 2 files from template zip\n");
  EXPECT_EQ(got->files, 2);
  EXPECT_EQ(got->sha256, strutil::SHA256Hex(zip));
  EXPECT_EQ(got->extractDir, got->tempDir + "/t1");
  EXPECT_EQ(fs::path(got->tempDir).parent_path(), fs::path(tmp_));
  EXPECT_TRUE(fs::path(got->tempDir).filename().string().starts_with("site-create-tpl-"));
  // The leading "./" of "./package.json" is gone after unpacking.
  EXPECT_EQ(relativeFiles(got->extractDir), (std::vector<std::string>{"package.json", "src/main.tsx"}));

  // The unpacked template becomes a project that remembers where it came from.
  const RemoteOrigin origin{"template", got->templateId, got->sha256};
  // The temporary directory goes in as the templates directory and the id as the template name;
  // joined, they give the extracted directory.
  auto created = CreateProject(site("remote-1"), got->templateId, got->tempDir, "", {}, false, origin);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->filesCopied, 2);
  const auto json = CreateResultJSON(*created);
  EXPECT_EQ(json["remoteOrigin"]["sha256"], got->sha256);
  EXPECT_EQ(json["template"], "t1");
  // Read back from disk, so this covers what was written and not just the returned result.
  auto manifest = ReadSiteManifest(site("remote-1"));
  ASSERT_TRUE(manifest) << manifest.error().Text();
  EXPECT_EQ(manifest->remoteOrigin, origin);
  fs::remove_all(got->tempDir);
}

TEST_F(Template, RemoteZipRefusals) {
  const std::string zip = makeZip({{"a.txt", "0123456789"}, {"b.txt", "0123456789"}, {"c.txt", "0123456789"}});
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "C:x"}) {
    std::ostringstream log;
    auto refused = ExtractTemplateZip(zip, id, log);
    ASSERT_FALSE(refused) << id;
    EXPECT_NE(refused.error().Text().find(strutil::Quote(id)), std::string::npos) << refused.error().Text();
  }
  struct Case {
    std::string bytes;
    TemplateZipLimits limits;
    std::string want;
  };
  // Each limit is tested with the other left roomy: 3 entries against 2 with a whole mebibyte
  // allowed, then 3 files of 10 bytes, 30 in all, against 25 with 10 entries allowed.
  const Case cases[] = {
      {"not a zip", {}, "open zip: "},
      {zip, {2, 1 << 20}, "template zip has 3 entries, more than the 2 allowed"},
      {zip, {10, 25}, "template zip declares more than 25 bytes of files; refusing to unpack it"},
  };
  for (const auto& c : cases) {
    std::ostringstream log;
    auto refused = ExtractTemplateZip(c.bytes, "t1", log, c.limits);
    ASSERT_FALSE(refused) << c.want;
    // A prefix is enough, since the reason after "open zip: " comes from whatever failed to open
    // the archive.
    EXPECT_TRUE(refused.error().Text().starts_with(c.want)) << refused.error().Text();
  }
  // Nothing is left behind by any refusal.
  EXPECT_TRUE(entriesOf(tmp_).empty());
}

TEST_F(Template, ZipIntoADirectoryWritesLinksAsTextAndKeepsWhatItWroteOnFailure) {
  const std::string dest = site("restored");
  fs::create_directories(dest);
  ZipExtractOptions options;
  options.label = "source zip";
  options.linksAsFiles = true;
  const std::string zip = makeZip({{"a/b.txt", "safe"},
                                   {"x/../../evil2.txt", "evil"},
                                   {"notes..txt", "dots"},
                                   {"a/link", "/etc/passwd", true},
                                   {"c/", ""}});
  ZipExtraction got = ExtractZipToDir(zip, dest, options);
  ASSERT_FALSE(got.error) << got.error->Text();
  // The two files are "a/b.txt" and the link's text. Both names holding ".." are skipped without
  // setting an error, and "c/" is a directory and not counted.
  EXPECT_EQ(got.files, 2);
  EXPECT_EQ(relativeFiles(dest), (std::vector<std::string>{"a/b.txt", "a/link"}));
  EXPECT_FALSE(fs::is_symlink(fs::path(dest) / "a/link"));
  EXPECT_FALSE(fs::exists(work_.path() / "evil2.txt"));

  // Over the size budget by the sizes the directory declares: refused
  // before any file is written, and named a site refusal (30).
  const std::string dest2 = site("partial");
  fs::create_directories(dest2);
  options.limits = {10, 12};
  // Two files of 10 bytes declare 20, over the budget of 12, although the first alone would fit.
  got = ExtractZipToDir(makeZip({{"one.txt", "0123456789"}, {"two.txt", "0123456789"}}), dest2, options);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Text(), "source zip declares more than 12 bytes of files; refusing to unpack it");
  // Has to stop the test on null, as the next line dereferences the result.
  ASSERT_NE(got.error->Find(), nullptr);
  EXPECT_EQ(got.error->Find()->Reason, "site_archive_too_large");
  EXPECT_EQ(errors::ExitCode(*got.error), 30);
  EXPECT_EQ(got.files, 0);
  EXPECT_TRUE(relativeFiles(dest2).empty());
  // Now the byte budget is ample and the entry count is what refuses.
  options.limits = {1, 1 << 20};
  got = ExtractZipToDir(makeZip({{"one.txt", "1"}, {"two.txt", "2"}}), dest2, options);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Text(), "source zip has 2 entries, more than the 1 allowed");
}

}  // namespace
}  // namespace sellbox::sitebuilder
