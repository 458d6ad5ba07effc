/*
 * Exercises how an output path is judged and how bytes reach it, against real directories and
 * links in a scratch folder. The first tests cover path handling: lexical containment, refusals
 * with their exact message, reason and exit code 30, and the real path returned for accepted
 * input. The last test writes to one target repeatedly and checks its content, mode and neighbours
 * after each attempt. Refusals are also checked for side effects, since resolving a path may
 * create directories.
 */
#include "app/analysisbrief/export/detail_output.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/analysisbrief/export/detail_export.hpp"
#include "errors/error.hpp"
#include "errors/test_support.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::analysisbrief {
namespace {

namespace abdoutfs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed when the statement ends and later
// reads see the full text. Binary mode keeps the bytes as given.
void abdetailWriteFile(const abdoutfs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}
// Counts names directly inside `dir`, links and dot files included, so a temporary file left
// beside a target would raise the number.
std::size_t abdetailEntries(const abdoutfs::path& dir) {
  return static_cast<std::size_t>(std::distance(abdoutfs::directory_iterator(dir), abdoutfs::directory_iterator()));
}

TEST(AbdetailDetailOutputTest, ContainmentIsLexical) {
  // The pairs separate path components from mere characters: "/w2/a" shares the prefix "/w" but is
  // a sibling, "/w/../x" steps out to "/x", and "..a" is an ordinary name although it starts with
  // two dots.
  struct Case {
    const char* base;
    const char* target;
    bool in;
  } cases[] = {
      {"/w", "/w", true},          {"/w", "/w/a/b.json", true}, {"/w", "/w/../x", false},
      {"/w", "/x/w", false},       {"/w", "/w2/a", false},      {"/w/", "/w/a", true},
      {"/w", "relative/a", false}, {"/w", "/w/..a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pathContained(c.base, c.target), c.in) << c.base << " " << c.target;
}

TEST(AbdetailDetailOutputTest, ResolutionRefusesUnsafePaths) {
  strutil::ScopedTempDir tmp{"abdetail"};
  const abdoutfs::path root = tmp.path() / "ws";
  abdoutfs::create_directories(root / "sub");
  abdoutfs::create_directories(tmp.path() / "outside");
  // The link sits inside the workspace but leads out of it, so "linked/new/a.json" looks contained
  // when compared as text and has to be caught by the link check.
  abdoutfs::create_directory_symlink(tmp.path() / "outside", root / "linked");
  // This link dangles, because outside/x.json is never created. A check that follows links would
  // report that nothing is there, so the link itself has to be inspected.
  abdoutfs::create_symlink(tmp.path() / "outside" / "x.json", root / "filelink.json");
  abdetailWriteFile(root / "exists.json", "old");
  struct Case {
    std::string output;
    std::string message;
    std::string reason;
  } cases[] = {
      {"sub/../a.json", "--output-file must not contain parent traversal", "invalid_parameter_value"},
      {"sub\\..\\a.json", "--output-file must not contain parent traversal", "invalid_parameter_value"},
      {(tmp.path() / "outside" / "a.json").string(), "--output-file must stay within --workspace-root",
       "invalid_parameter_value"},
      {"linked/new/a.json", "--output-file path must not contain symbolic links", "invalid_parameter_value"},
      {"filelink.json", "--output-file path must not contain symbolic links", "invalid_parameter_value"},
      {"a.csv", "--output-file extension does not match detail type", "invalid_parameter_value"},
      {"noext", "--output-file extension does not match detail type", "invalid_parameter_value"},
      {"exists.json", "detail output already exists; choose a new path or explicitly use --overwrite",
       "output_would_overwrite_input"},
  };
  for (const auto& c : cases) {
    // Overwrite keeps its default, which is what makes "exists.json" a refusal. The type is
    // "product" throughout, and both ".csv" and a name without an extension are turned down for
    // it.
    DetailExportOptions o;
    o.Type = "product";
    o.WorkspaceRoot = root.string();
    o.Output = c.output;
    auto r = resolveAnalysisBriefDetailOutput(o);
    ASSERT_FALSE(r.has_value()) << c.output;
    // The structured message is compared when the error carries one, otherwise the plain text.
    EXPECT_EQ(r.error().Find() ? r.error().Find()->Message : r.error().Text(), c.message) << c.output;
    EXPECT_EQ(errors::ReasonOf(r.error()), c.reason) << c.output;
    EXPECT_EQ(errors::ExitCode(r.error()), 30) << c.output;
  }
  // "linked/new/a.json" would have created outside/new if parent directories were made before
  // links were rejected.
  EXPECT_FALSE(abdoutfs::exists(tmp.path() / "outside" / "new"));

  DetailExportOptions missingRoot;
  missingRoot.WorkspaceRoot = (tmp.path() / "nope").string();
  missingRoot.Output = "a.json";
  auto r = resolveAnalysisBriefDetailOutput(missingRoot);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Find()->Message, "--workspace-root must be an existing directory");
}

TEST(AbdetailDetailOutputTest, ResolutionRefusesTheFileSystemRootAndHomeAsRoots) {
  strutil::ScopedTempDir tmp{"abdetail"};
  const abdoutfs::path home = tmp.path() / "home";
  abdoutfs::create_directories(home);
  // Both links have harmless names, so the two forbidden roots are recognised only if the root is
  // resolved to its real path before it is compared.
  abdoutfs::create_directory_symlink(home, tmp.path() / "to-home");
  abdoutfs::create_directory_symlink("/", tmp.path() / "to-root");
  // HOME points at the scratch directory while `env` lives, so the rule is tried without touching
  // the real home.
  strutil::ScopedEnv env("HOME", home.c_str());
  for (const std::string& root : {std::string("/"), (tmp.path() / "to-root").string(), home.string(),
                                 (tmp.path() / "to-home").string()}) {
    // Output stays unset, which selects the default location under the root; the refusal therefore
    // can't come from the output path.
    DetailExportOptions o;
    o.Type = "product";
    o.WorkspaceRoot = root;
    auto r = resolveAnalysisBriefDetailOutput(o);
    ASSERT_FALSE(r.has_value()) << root;
    const errors::Structured* s = r.error().Find();
    ASSERT_NE(s, nullptr) << root;
    EXPECT_TRUE(s->Message.starts_with("--workspace-root must be a project directory: ")) << s->Message;
    EXPECT_EQ(s->Reason, "invalid_parameter_value") << root;
    EXPECT_EQ(errors::ExitCode(r.error()), 30) << root;
  }
  // No default output directory was created in the home directory before the refusal.
  EXPECT_EQ(abdetailEntries(home), 0u);
}

TEST(AbdetailDetailOutputTest, ResolutionAcceptsSafePaths) {
  strutil::ScopedTempDir tmp{"abdetail"};
  const abdoutfs::path real = tmp.path() / "real";
  abdoutfs::create_directories(real);
  abdoutfs::create_directory_symlink(real, tmp.path() / "via");
  abdetailWriteFile(real / "exists.json", "old");

  DetailExportOptions o;
  o.Type = "product";
  o.WorkspaceRoot = "  " + (tmp.path() / "via").string() + " ";  // a root reached through a link is fine
  auto r = resolveAnalysisBriefDetailOutput(o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // An unset output yields a default name built from the type. The result is spelled through
  // "real", not "via", and the surrounding blanks of the root are gone.
  EXPECT_EQ(*r, (real / ".sellbox_tmp" / "analysis_brief_product_detail.xlsx").string());
  EXPECT_TRUE(abdoutfs::is_directory(real / ".sellbox_tmp"));

  // The extension is matched without regard to case, yet the returned name keeps its capitals. The
  // missing parents "deep/er" are no obstacle.
  o.Output = "deep/er/Report.XLSX";
  r = resolveAnalysisBriefDetailOutput(o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, (real / "deep" / "er" / "Report.XLSX").string());

  // An absolute output spelled through the link is accepted because it is resolved as the root is;
  // compared as text, "via/exists.json" would lie outside "real".
  o.Output = (tmp.path() / "via" / "exists.json").string();
  o.Overwrite = true;
  r = resolveAnalysisBriefDetailOutput(o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, (real / "exists.json").string());
}

TEST(AbdetailDetailOutputTest, ExistingAncestorKeepsMissingTail) {
  strutil::ScopedTempDir tmp{"abdetail"};
  abdoutfs::create_directories(tmp.path() / "a");
  abdoutfs::create_directory_symlink(tmp.path() / "a", tmp.path() / "l");
  // Only "l" exists, so it becomes "a", while "x/y.json" is carried over unchanged.
  auto r = resolveExistingAncestor((tmp.path() / "l" / "x" / "y.json").string());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (tmp.path() / "a" / "x" / "y.json").string());
}

TEST(AbdetailDetailOutputTest, PublishNeverReplacesWithoutOverwrite) {
  strutil::ScopedTempDir tmp{"abdetail"};
  const abdoutfs::path target = tmp.path() / "out.json";
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the write
  // succeeded.
  ASSERT_FALSE(writeAnalysisBriefFinalBytes(target.string(), "first", false));
  EXPECT_EQ(strutil::ReadTestFile(target), "first");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits. The published file keeps owner-only read and write access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file that appeared meanwhile is kept and no temporary file is left.
  errors::Error err = writeAnalysisBriefFinalBytes(target.string(), "second", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::ReasonOf(err), "output_would_overwrite_input");
  EXPECT_EQ(err.Find()->Message, "detail output already exists");
  // The condition stays detectable beside the reason string, so callers can test for either.
  EXPECT_TRUE(errors::Is(err, errors::Condition::Exist));
  EXPECT_EQ(strutil::ReadTestFile(target), "first");
  EXPECT_EQ(abdetailEntries(tmp.path()), 1u);

  ASSERT_FALSE(writeAnalysisBriefFinalBytes(target.string(), "third", true));
  EXPECT_EQ(strutil::ReadTestFile(target), "third");
  EXPECT_EQ(abdetailEntries(tmp.path()), 1u);

  // A failed write (missing directory) leaves nothing behind.
  EXPECT_TRUE(writeAnalysisBriefFinalBytes((tmp.path() / "missing" / "x.json").string(), "x", false));
  // Still one entry: neither a temporary file nor the "missing" directory was created.
  EXPECT_EQ(abdetailEntries(tmp.path()), 1u);
}

}  // namespace
}  // namespace sellbox::app::analysisbrief
