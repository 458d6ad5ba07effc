// The compile build of the built-in template with real Vite: needs the npm
// registry (or a warm cache) and is skipped, saying why, when the install
// cannot finish.
#include <gtest/gtest.h>

#include <filesystem>

#include "sitebuilder/compile_scaffold.hpp"
#include "sitebuilder/template.hpp"
#include "sitebuilder/test_support.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::sitebuilder {
namespace {

namespace fs = std::filesystem;
using strutil::ReadTestFile;
using strutil::ScopedEnv;
using strutil::WriteTestFile;

// The steps run in the order a real run needs them: create the project, replace its entry file,
// install, compile, then inspect dist. A step that later ones build on uses ASSERT, while most
// page checks use EXPECT, so one run reports several mismatches at once.
TEST(CompileRealTest, BuiltInTemplateBecomesOnePage) {
  // A fixed project path and runtime root keep npm's per-project cache warm
  // between runs.
  const fs::path root = SB_REAL_COMPILE_DIR;
  const fs::path site = root / "site";
  std::error_code ec;
  // Only the site directory is cleared. The rt directory beside it stays, and that is what carries
  // over to the next run. A removal that fails is reported through ec instead of by an exception.
  fs::remove_all(site, ec);
  fs::create_directories(root);
  ScopedEnv tmp("TARVO_SITE_BUILDER_TMP", (root / "rt").c_str());

  auto created = CreateProject(site.string(), "", "", "Real Shop", {}, false);
  ASSERT_TRUE(created) << created.error().Text();
  // A router the compile must turn into hash routing.
  WriteTestFile(site / "src" / "main.tsx",
                "import { StrictMode } from 'react';\n"
                "import { createRoot } from 'react-dom/client';\n"
                "import { BrowserRouter } from 'react-router-dom';\n"
                "import App from './App';\n"
                "import './styles.css';\n\n"
                "createRoot(document.getElementById('root')!).render(\n"
                "  <StrictMode>\n"
                "    <BrowserRouter>\n"
                "      <div data-router=\"BrowserRouter\">\n"
                "        <App />\n"
                "      </div>\n"
                "    </BrowserRouter>\n"
                "  </StrictMode>,\n"
                ");\n");

  const auto context = ctx::Context::Background();
  auto installed = InstallDependencies(context, site.string(), InstallOptions{true});
  ASSERT_TRUE(installed) << installed.error().Text();
  // Only an install that comes back as a value with ok false leads to a skip; an error in place of
  // a value has already failed the test above.
  if (!installed->ok) {
    // At most the last 600 bytes of stderr are shown: a 1000-byte tail is cut from offset 400, and
    // one of 200 bytes from offset 0, because the unsigned subtraction would wrap around.
    GTEST_SKIP() << "npm could not install the template's dependencies (no registry?): status "
                 << installed->command.status << " " << installed->command.error << " "
                 << installed->command.stderrTail.substr(
                        installed->command.stderrTail.size() > 600 ? installed->command.stderrTail.size() - 600 : 0);
  }

  auto built = RunCompileBuild(context, site.string());
  ASSERT_TRUE(built) << built.error().Text();
  ASSERT_TRUE(built->ok) << built->command.stderrTail << built->command.stdoutTail;
  EXPECT_EQ(built->code, "COMPILE_BUILD_OK");
  EXPECT_EQ(built->artifacts, std::vector<std::string>{"dist"});

  // The walk is recursive, so a page in a subdirectory of dist would also show up and break the
  // comparison.
  std::vector<std::string> pages;
  for (const auto& entry : fs::recursive_directory_iterator(site / "dist")) {
    if (entry.path().extension() == ".html") pages.push_back(fs::relative(entry.path(), site / "dist").string());
  }
  EXPECT_EQ(pages, std::vector<std::string>{"index.html"});

  const std::string page = ReadTestFile(site / "dist" / "index.html");
  EXPECT_EQ(page.find(" src=\"./assets/"), std::string::npos) << "a script still loads its bundle";
  EXPECT_EQ(page.find("<link"), std::string::npos) << "a style sheet is still linked";
  EXPECT_EQ(testing::CountOf(page, "<script type=\"module\">/* assets/index-"), 1);
  EXPECT_EQ(testing::CountOf(page, "<style>/* assets/"), 1);
  // The data-router attribute written into main.tsx is a string literal, so it survives
  // minification, which may rename identifiers. It gives both checks a word that must have been
  // rewritten.
  EXPECT_NE(page.find("HashRouter"), std::string::npos);
  EXPECT_EQ(page.find("BrowserRouter"), std::string::npos);
  const auto polyfill = page.find("<script>/* srcdoc iframe polyfill");
  ASSERT_NE(polyfill, std::string::npos);
  // The search for a bare script tag returns the first one on the page, so equal offsets mean the
  // polyfill runs before the inlined bundle.
  EXPECT_EQ(polyfill, page.find("<script"));
  EXPECT_NE(ReadTestFile(site / "package.json").find("\"type\": \"module\""), std::string::npos);
}

}  // namespace
}  // namespace sellbox::sitebuilder
