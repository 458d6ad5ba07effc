// Tests of site publishing: reference rewriting and address extraction, the parallel image-upload step, and whole
// runs against a stub gateway. RunPublishTest's project has an npx first on PATH that copies dist-src to dist, and
// its gateway records every call; runs pin that each write is one claimed attempt and a lost answer is never resent.
#include "sitebuilder/publish.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "errors/error.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/base64.hpp"
#include "strutil/concurrency_gauge.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::sitebuilder {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using strutil::ReadTestFile;
using strutil::ScopedEnv;
using strutil::ScopedTempDir;
using strutil::WriteTestFile;

// Pads to two digits, so that 7 gives img07-h.png and 12 gives img12-h.png and the names sort in
// number order. The "-h" stands where a build puts its hash: uploaders see the cleaned img07.png,
// while error texts name img07-h.png.
std::string imgName(int i) { return std::string(i < 10 ? "img0" : "img") + std::to_string(i) + "-h.png"; }

// An occurrence is replaced only when both neighbours end the reference: a quote, backtick,
// parenthesis, comma, semicolon, equals sign, space or the end of the text. A letter, hyphen, dot
// or slash beside it makes it part of a longer name, which must stay as it is.
TEST(PublishTextTest, BoundedReferencesOnly) {
  struct Case {
    const char* text;
    const char* old;
    const char* expected;
    bool changed;
  };
  // In a.pnga.png neither occurrence is free: the first is followed by a letter and the second is
  // preceded by one. The second row shows that a search for ./a.png leaves a bare a.png alone.
  const Case cases[] = {
      {R"(src="/assets/a.png")", "/assets/a.png", R"(src="CDN")", true},
      {"url(./a.png) url('a.png')", "./a.png", "url(CDN) url('a.png')", true},
      {"a.png", "a.png", "CDN", true},
      {"x=a.png,a.png;`a.png`", "a.png", "x=CDN,CDN;`CDN`", true},
      {"\"my-a.png\" \"a.png.map\" /x/a.png", "a.png", "\"my-a.png\" \"a.png.map\" /x/a.png", false},
      {"aa.png a.png", "a.png", "aa.png CDN", true},
      {"a.pnga.png", "a.png", "a.pnga.png", false},
      {"anything", "", "anything", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The flag has to agree with the text, so rows that expect no change pin both. An empty old
    // string, which a plain search would find at every position, returns the text untouched.
    auto [text, changed] = replaceBoundedRef(c.text, c.old, "CDN");
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(changed, c.changed);
  }
}

TEST(PublishTextTest, FileNames) {
  const std::pair<const char*, const char*> cleaned[] = {
      {"logo-Bx7q2.png", "logo.png"}, {"hero-banner-9f3e.webp", "hero-banner.webp"},
      {"-x.png", "-x.png"},           {"logo.png", "logo.png"},
      {"noext-abc", "noext"},         {"dir.v2/img-1", "dir.v2/img"},
  };
  for (const auto& [in, out] : cleaned) EXPECT_EQ(cleanImageFileName(in), out) << in;

  // One underscore stands for one character and not for one byte: two Chinese characters and the
  // space give three, and the slash gives the fourth.
  EXPECT_EQ(sanitizeFilename("店铺 12/3"), "___12_3");
  EXPECT_EQ(sanitizeFilename("Page-1_ok"), "Page-1_ok");
  // A byte that is not valid UTF-8 also becomes one underscore. The literal is split because the b
  // would otherwise be read as a further digit of the hex escape.
  EXPECT_EQ(sanitizeFilename("a\xff"
                             "b"),
            "a_b");
  // Longer names are cut to 64 characters, here from 70.
  EXPECT_EQ(sanitizeFilename(std::string(70, 'p')), std::string(64, 'p'));
}

// Covers the shapes a reply can take: plain text, JSON with the address at the top, and JSON that
// carries another JSON document as a string. An empty result stands for no address.
TEST(PublishTextTest, AddressExtraction) {
  struct Case {
    const char* reply;
    const char* url;
  };
  // In plain text the address ends at a space, quote or backslash. In JSON a success of false, a
  // non-null error or an isError of true wins over an address beside it, while "error":null is no
  // failure. An empty url falls through to file_url, and content entries that are not of type text
  // are passed over.
  const Case cases[] = {
      {"uploaded to https://cdn.example/a.png\\n done", "https://cdn.example/a.png"},
      {"see 'http://cdn.example/b.png' now", "http://cdn.example/b.png"},
      {"no address here https:// at all", ""},
      {R"({"url":"https://cdn.example/c.png\\\\"})", "https://cdn.example/c.png"},
      {R"({"success":false,"url":"https://cdn.example/d.png"})", ""},
      {R"({"error":{"message":"x"},"url":"https://cdn.example/d.png"})", ""},
      {R"({"result":{"isError":true},"url":"https://cdn.example/d.png"})", ""},
      {R"({"data":{"isError":true,"url":"https://cdn.example/d.png"}})", ""},
      {R"({"error":null,"result":{"content":[{"type":"text","text":"{\"file_url\":\"https://cdn.example/e.png\"}"}]}})",
       "https://cdn.example/e.png"},
      {R"({"data":{"content":[{"type":"image","text":"https://no"},{"type":"text","text":{"object_url":"https://cdn.example/f.png"}}]}})",
       "https://cdn.example/f.png"},
      {R"({"structuredContent":{"result":"{\"data\":{\"url\":\"https://cdn.example/g.png\"}}"}})",
       "https://cdn.example/g.png"},
      {R"({"structuredContent":{"result":{"url":"https://cdn.example/h.png"}}})", "https://cdn.example/h.png"},
      {R"({"data":{"url":"https://cdn.example/i.png"}})", "https://cdn.example/i.png"},
      {R"({"url":"","file_url":"https://cdn.example/j.png"})", "https://cdn.example/j.png"},
      {R"({"content":[{"type":"text","text":"nothing"}]})", ""},
      {R"(["https://cdn.example/k.png"])", "https://cdn.example/k.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractURLFromProxyResponse(c.reply), c.url) << c.reply;
}

// The failure text must be the same in the error itself and in the upstream message, with the
// tool's name in front, so a caller that reads either sees which call was rejected.
TEST(PublishTextTest, BusinessFailureCarriesItsTextAsTheUpstreamMessage) {
  auto err = MinisiteBusinessFailureError("ai_minisite_get_dezazazuz_page_list", "登录过期");
  EXPECT_EQ(err.Text(), "ai_minisite_get_dezazazuz_page_list 业务失败: 登录过期");
  EXPECT_EQ(errors::ExitCode(err), 11);
  const auto* s = err.Find();
  // Stops the test here if the error has no structured part, since the lines below dereference it.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Reason, "mcp_upstream_rejected");
  EXPECT_EQ(s->UpstreamMessage, "ai_minisite_get_dezazazuz_page_list 业务失败: 登录过期");
  // A rejection by the business side is not offered for retry, but it still has to carry a hint.
  EXPECT_FALSE(s->Retryable);
  EXPECT_FALSE(s->Hint.empty());
}

// A built dist directory below a temporary project.
class ImageStepTest : public ::testing::Test {
 protected:
  fs::path dist() const { return dir_.path() / "dist"; }
  std::string project() const { return dir_.str(); }
  // The bytes hold the file's own name, so a test can tell which file was sent under a cleaned
  // name.
  void image(const std::string& name) { WriteTestFile(dist() / "assets" / name, "bytes of " + name); }
  // Googletest builds a new fixture for each test, so no test sees the files of another.
  ScopedTempDir dir_{"sitebuilder-publish"};
  const ctx::Context ctx_ = ctx::Context::Background();
};

// The whole successful path: images are uploaded under cleaned names, references in scripts,
// styles and the page are rewritten, and then the image files are deleted.
TEST_F(ImageStepTest, UploadsRewritesAndRemovesImages) {
  image("logo-a1.png");
  image("Photo-b2.JPEG");
  // A text file in assets that mentions an image: it must be neither uploaded nor rewritten.
  WriteTestFile(dist() / "assets" / "notes.txt", "logo-a1.png");
  // Four spellings in one script: with /assets/, bare, inside the longer name my-logo-a1.png, and
  // with ./ in backticks. All but the longer name are rewritten. The upper-case JPEG also pins
  // that the extension is matched without regard to case.
  WriteTestFile(dist() / "assets" / "app-1.js",
                "a=\"/assets/logo-a1.png\";b='logo-a1.png';c=\"my-logo-a1.png\";d=`./Photo-b2.JPEG`");
  WriteTestFile(dist() / "assets" / "site.css", ".x{background:url(../assets/logo-a1.png)}");
  // Both images here are referenced without quotes as well as with them. An unquoted reference
  // followed by a space is rewritten, while one followed directly by the closing angle bracket is
  // left as it was.
  WriteTestFile(dist() / "index.html",
                "<img src=\"./assets/logo-a1.png\"><img src=assets/Photo-b2.JPEG alt=x><img src=assets/Photo-b2.JPEG>");
  // A directory named like an image must be skipped by the upload and survive the deletion.
  fs::create_directories(dist() / "assets" / "nested.png");

  // The step calls the uploader from several worker threads, so the map needs a lock.
  std::mutex mu;
  std::map<std::string, std::string> seen;  // file name -> bytes
  auto uploader = [&](const ctx::Context&, const std::string& name,
                      std::string_view bytes) -> std::expected<std::string, errors::Error> {
    std::lock_guard lock(mu);
    seen[name] = std::string(bytes);
    return "https://cdn.example/" + name;
  };
  auto count = uploadDistImagesWithUploader(ctx_, project(), uploader);
  ASSERT_TRUE(count.has_value()) << count.error().Text();
  EXPECT_EQ(*count, 2);
  // The keys are cleaned names and the values come from the hashed files, which proves that the
  // name alone was changed on the way.
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"Photo.JPEG", "bytes of Photo-b2.JPEG"},
                                                      {"logo.png", "bytes of logo-a1.png"}}));
  EXPECT_EQ(ReadTestFile(dist() / "assets" / "app-1.js"),
            "a=\"https://cdn.example/logo.png\";b='https://cdn.example/logo.png';c=\"my-logo-a1.png\";"
            "d=`https://cdn.example/Photo.JPEG`");
  EXPECT_EQ(ReadTestFile(dist() / "assets" / "site.css"), ".x{background:url(https://cdn.example/logo.png)}");
  EXPECT_EQ(ReadTestFile(dist() / "index.html"),
            "<img src=\"https://cdn.example/logo.png\"><img src=https://cdn.example/Photo.JPEG alt=x>"
            "<img src=assets/Photo-b2.JPEG>");
  EXPECT_EQ(ReadTestFile(dist() / "assets" / "notes.txt"), "logo-a1.png");
  // The files may go because the references rewritten above no longer point at them.
  EXPECT_FALSE(fs::exists(dist() / "assets" / "logo-a1.png"));
  EXPECT_FALSE(fs::exists(dist() / "assets" / "Photo-b2.JPEG"));
  EXPECT_TRUE(fs::is_directory(dist() / "assets" / "nested.png"));
}

// Three states of the directory are told apart: no dist at all and assets without images both
// count as zero uploads, while an assets entry that cannot be listed is an error.
TEST_F(ImageStepTest, NothingToUpload) {
  // Fails the test if it is called at all, so a zero count cannot hide an upload that was made.
  auto never = [](const ctx::Context&, const std::string&,
                  std::string_view) -> std::expected<std::string, errors::Error> {
    ADD_FAILURE() << "no upload expected";
    return "";
  };
  auto none = uploadDistImagesWithUploader(ctx_, project(), never);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
  WriteTestFile(dist() / "assets" / "app.js", "x");
  auto noImages = uploadDistImagesWithUploader(ctx_, project(), never);
  ASSERT_TRUE(noImages.has_value());
  EXPECT_EQ(*noImages, 0);

  fs::remove_all(dist() / "assets");
  // A plain file now stands where the directory should be. Reporting zero here would let a broken
  // build pass as one without images.
  WriteTestFile(dist() / "assets", "not a directory");
  auto broken = uploadDistImagesWithUploader(ctx_, project(), never);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Text().starts_with("read dist/assets: ")) << broken.error().Text();
}

// Twelve images are more than the five workers take at once, so the failures at 7 and 8 come while
// other uploads have already succeeded.
TEST_F(ImageStepTest, AFailureKeepsEveryImageAndNamesItsImage) {
  for (int i = 1; i <= 12; ++i) image(imgName(i));
  // The script refers to img01, which uploads well. That it stays unchanged shows that rewriting
  // waits until the whole set has succeeded.
  const std::string script = "a='/assets/img01-h.png'";
  WriteTestFile(dist() / "assets" / "app.js", script);
  strutil::ConcurrencyGauge gauge(5);
  auto uploader = [&](const ctx::Context&, const std::string& name,
                      std::string_view) -> std::expected<std::string, errors::Error> {
    gauge.enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a surplus worker would join meanwhile
    gauge.leave();
    // The comparison uses the cleaned name the uploader receives, whereas the message checked
    // below must give the path in dist, assets/img07-h.png.
    if (name == "img07.png") return std::unexpected(errors::New("quota exceeded"));
    // An empty address without an error is a failure too, reported as no CDN URL extracted.
    if (name == "img08.png") return std::string();
    return "https://cdn.example/" + name;
  };
  auto result = uploadDistImagesWithUploader(ctx_, project(), uploader);
  ASSERT_FALSE(result.has_value());
  const std::string text = result.error().Text();
  EXPECT_TRUE(text.starts_with("upload images: ")) << text;
  // The cause for img07 has to be present in every run, while img08 may or may not have been
  // reached.
  EXPECT_NE(text.find("assets/img07-h.png: upload image: quota exceeded"), std::string::npos) << text;
  // Whichever of the two failing images a worker reached is reported, sorted.
  if (auto at = text.find("assets/img08-h.png: no CDN URL extracted"); at != std::string::npos) {
    EXPECT_LT(text.find("img07"), at);
    EXPECT_NE(text.find("quota exceeded; assets/img08"), std::string::npos) << text;
  }
  // Five is both reached and not passed: a lower peak would mean too few uploads side by side, a
  // higher one a missing limit.
  EXPECT_EQ(gauge.peak(), 5);
  // Not even the images that uploaded well are deleted, so the same dist can be published again.
  for (int i = 1; i <= 12; ++i) EXPECT_TRUE(fs::exists(dist() / "assets" / imgName(i)));
  EXPECT_EQ(ReadTestFile(dist() / "assets" / "app.js"), script);
}

// Five images fill the five workers, so the four slow uploads can be running when a-1.png fails.
// They end early only if the step passes its own stop on to them.
TEST_F(ImageStepTest, AFailureCancelsUploadsInFlight) {
  image("a-1.png");
  for (int i = 0; i < 4; ++i) image("slow" + std::to_string(i) + "-1.png");
  auto uploader = [&](const ctx::Context& c, const std::string& name,
                      std::string_view) -> std::expected<std::string, errors::Error> {
    if (name == "a.png") {
      // The delay gives the slow uploads time to start, so that there is something in flight to
      // cancel.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return std::unexpected(errors::New("denied"));
    }
    // The ten seconds are a way out: without a cancellation the uploads still end, and the test
    // fails on its time limit instead of hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The token comes from the context handed to the uploader. The fixture's own context is never
    // stopped, so this shows that the step derives one it can stop.
    while (!c.StopToken().stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::unexpected(errors::New("canceled"));
  };
  const auto start = std::chrono::steady_clock::now();
  auto result = uploadDistImagesWithUploader(ctx_, project(), uploader);
  // Three seconds lies well above the 50 ms failure and well below the ten seconds an uncancelled
  // upload would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(result.has_value());
  // The first cause must be in the message and not be lost among the cancellations that followed
  // from it.
  EXPECT_NE(result.error().Text().find("assets/a-1.png: upload image: denied"), std::string::npos);
}

// Six images against five workers, with a stop that comes from the caller and not from a failed
// upload. No uploader call returns an error here, so the cancellation must be noticed by the step
// itself.
TEST_F(ImageStepTest, StoppedFromOutsideRewritesNothing) {
  for (const char* name : {"a-1.png", "b-1.png", "c-1.png", "d-1.png", "e-1.png", "f-1.png"}) image(name);
  WriteTestFile(dist() / "index.html", "<img src=\"assets/a-1.png\">");
  std::stop_source outside;
  // A context derived from the fixture's, which the test can stop through the source above.
  const auto stoppable = ctx_.WithStopToken(outside.get_token());
  // The sixth image waits for a free worker, which comes only after the stop.
  auto uploader = [&](const ctx::Context&, const std::string& name,
                      std::string_view) -> std::expected<std::string, errors::Error> {
    if (name == "a.png") {
      outside.request_stop();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "https://cdn.example/" + name;
  };
  auto result = uploadDistImagesWithUploader(stoppable, project(), uploader);
  ASSERT_FALSE(result.has_value());
  // The error must be recognisable as a cancellation by its condition and not just by its text.
  EXPECT_TRUE(errors::Is(result.error(), errors::Condition::Canceled));
  // The address for a-1.png was already known, yet the page is untouched: a partial set of uploads
  // is never written into it.
  EXPECT_EQ(ReadTestFile(dist() / "index.html"), "<img src=\"assets/a-1.png\">");
  EXPECT_TRUE(fs::exists(dist() / "assets" / "a-1.png"));
}

// A project whose npx (first on PATH) copies dist-src to dist, and a gateway
// that records every call and answers by tool name.
class RunPublishTest : public ImageStepTest {
 protected:
  // The members are set up in the order of their declaration, after the base class. The
  // environment values can therefore use dir_ and bin_, which already exist.
  RunPublishTest()
      : bin_("sitebuilder-publish-bin"),
        path_("PATH", (bin_.str() + ":" + ::getenv("PATH")).c_str()),
        tmp_("TARVO_SITE_BUILDER_TMP", (dir_.path() / "rt").c_str()),
        config_("SELLBOX_CONFIG_DIR", (dir_.path() / "config").c_str()) {
    // The script works in the directory it is started in. A file named fail there is printed to
    // stderr and ends it with status 1; otherwise dist is made afresh from dist-src, so that a
    // second run starts with the images and references the first one removed.
    WriteTestFile(bin_.path() / "npx",
                  "#!/bin/sh\n"
                  "if [ -f fail ]; then cat fail >&2; exit 1; fi\n"
                  "/bin/rm -rf dist && /bin/cp -r dist-src dist\n");
    // Without the execute permission the search along PATH would not start this npx.
    fs::permissions(bin_.path() / "npx", fs::perms::owner_all);
    WriteTestFile(dir_.path() / "package.json", R"({"type":"module"})");
    WriteTestFile(dir_.path() / "dist-src" / "index.html", "<img src=\"./assets/logo-a1.png\">");
    WriteTestFile(dir_.path() / "dist-src" / "assets" / "logo-a1.png", "PNG");
    // The page publish leaves by the claimed write's own send.
    execpipeline::CallMCPProxyNoRetry() = execpipeline::testsupport::WriteTransport(gateway());
  }

  // The returned call keeps a pointer to the fixture and reads its reply fields when it is called,
  // so a test can change the replies between runs without installing it again.
  execpipeline::ProxyCall gateway() {
    return [this](const ctx::Context&, std::string_view tool,
                  const Json& args) -> std::expected<std::string, errors::Error> {
      std::lock_guard lock(mu_);
      // Recorded before the answer is chosen, so calls that fail are counted as well.
      calls_.emplace_back(std::string(tool), args);
      if (tool == kPublishPageTool) {
        // An unset reply plays a call whose answer never came back.
        if (!publishReply_) return std::unexpected(errors::New("gateway down"));
        return *publishReply_;
      }
      // Everything else is an upload, told apart by its file name: the page gets htmlReply_, an
      // image an address made from its own name.
      const auto name = args["filename"].get<std::string>();
      if (name.ends_with("index.html")) return htmlReply_;
      // The address sits in a JSON text inside the JSON reply, so reading it takes two rounds of
      // decoding.
      return R"({"result":{"content":[{"type":"text","text":"{\"url\":\"https://cdn.example/)" + name + R"(\"}"}]}})";
    };
  }
  // Returns copies in the order of arrival. It reads the list without the lock, so call it after a
  // run has returned and not while one is sending.
  std::vector<std::pair<std::string, Json>> callsOf(std::string_view tool) {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& c : calls_) {
      if (c.first == tool) out.push_back(c);
    }
    return out;
  }

  // The tools directory lies outside the project, so the stub npx is not among the project's
  // files.
  ScopedTempDir bin_;
  ScopedEnv path_;
  ScopedEnv tmp_;
  ScopedEnv config_;  // the store of request claims
  // This initializer runs before the constructor's body installs the stub, so it saves the call
  // that was there before and puts it back after the test.
  execpipeline::testsupport::RestoreOnExit<execpipeline::ProxyWrite> savedWrite_{execpipeline::CallMCPProxyNoRetry()};
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> calls_;
  std::string htmlReply_ = "stored at https://cdn.example/page.html";
  // The id is larger than a 64-bit integer can hold (about 1.8e19), so it survives only if numbers
  // are carried as their digits.
  std::optional<std::string> publishReply_ = R"({"pageId":123456789012345678901,"status":"ok"})";
};

// The full path for a new version, without a page id: build, image upload, rewriting, page upload,
// publishing call, and the JSON reported at the end.
TEST_F(RunPublishTest, PublishesANewVersion) {
  auto result = RunPublish(ctx_, project(), "", "all");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  const Json json = PublishResultJSON(*result);
  EXPECT_EQ(json["ok"], true) << json.dump();
  EXPECT_EQ(json["htmlObxUrl"], "https://cdn.example/page.html");
  // Encoded and compared as text, because a pageId that had passed through a double would come
  // back with other digits.
  EXPECT_EQ(jsonstrict::Encode(json["publishResult"]), R"({"pageId":123456789012345678901,"status":"ok"})");
  EXPECT_EQ(json["imagesUploaded"], 1);
  EXPECT_FALSE(json.contains("error"));
  // The ordered JSON type keeps the order of insertion, and the first four keys are pinned in that
  // order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "ok");
  EXPECT_EQ(keys[1], "htmlObxUrl");
  EXPECT_EQ(keys[2], "publishResult");
  EXPECT_EQ(keys[3], "durationMs");

  const auto uploads = callsOf(kObxUploadTool);
  // The image has to come first, since the page can be uploaded only once it holds the image's
  // address.
  ASSERT_EQ(uploads.size(), 2u);
  const Json& image = uploads[0].second;
  // Comparing the dumped texts pins the order of the arguments as well as their values.
  EXPECT_EQ(image.dump(), Json({{"bucket_name", "tarvo-agent-skill"},
                                {"path_prefix", "web-app"},
                                {"file_content", strutil::Base64Encode("PNG")},
                                {"filename", "logo.png"}})
                              .dump());
  const Json& html = uploads[1].second;
  // The page id stands between two underscores. It is empty here, which leaves both of them side
  // by side.
  EXPECT_EQ(html["filename"], "site_publish__index.html");
  // What was sent is the page after rewriting, with the CDN address already in it.
  EXPECT_EQ(strutil::Base64Decode(html["file_content"].get<std::string>()).value(),
            "<img src=\"https://cdn.example/logo.png\">");
  const auto publishes = callsOf(kPublishPageTool);
  ASSERT_EQ(publishes.size(), 1u);
  // For a new version the request holds no pageId key at all, not an empty one.
  EXPECT_EQ(publishes[0].second.dump(),
            R"({"request":{"sourceFileObxPath":"","publishType":"all","htmlData":"https://cdn.example/page.html"}})");
  EXPECT_FALSE(fs::exists(dist() / "assets" / "logo-a1.png"));
}

TEST_F(RunPublishTest, EveryCallIsOneClaimedAttempt) {
  // Collects the tools called through the other proxy call, the one that may retry. The stub
  // answers there too, so a call that took the wrong way would succeed and show up only in this
  // list.
  std::vector<std::string> retried;
  execpipeline::testsupport::RestoreOnExit<execpipeline::ProxyCall> saved{execpipeline::CallMCPProxy()};
  execpipeline::CallMCPProxy() = [&, inner = gateway()](const ctx::Context& c, std::string_view tool, const Json& a) {
    retried.emplace_back(tool);
    return inner(c, tool, a);
  };
  auto result = RunPublish(ctx_, project(), "", "wireless");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(result->ok) << result->error;
  EXPECT_EQ(callsOf(kObxUploadTool).size(), 2u);
  EXPECT_EQ(callsOf(kPublishPageTool).size(), 1u);
  EXPECT_TRUE(retried.empty());
  // Answered, every claim went.
  for (const auto& e : fs::directory_iterator(dir_.path() / "config" / "write-claims")) {
    // Only files that end in .claim count as open claims. The directory itself must exist, since
    // the iterator throws otherwise.
    EXPECT_NE(e.path().extension(), ".claim") << e.path();
  }
}

TEST_F(RunPublishTest, PublishesOntoAPageAndATextReplyShowsNothingPublished) {
  // A text is no answer the page can be read from: a page version may have
  // been made, so its outcome is unknown, never ok.
  publishReply_ = "published, thanks";
  // No images are left to upload, so the uploads counted below are the page alone.
  fs::remove_all(dir_.path() / "dist-src" / "assets");
  auto unread = RunPublish(ctx_, project(), "店铺 12/3", "desktop");
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().Find()->Reason, "remote_write_outcome_unknown");
  EXPECT_EQ(callsOf(kPublishPageTool).size(), 1u);

  publishReply_ = R"({"businessSuccess":true,"pageId":12})";
  // The unknown outcome above leaves its claim behind. The config directory and the .site-publish-
  // files are cleared so that the second run is not refused because of the first.
  fs::remove_all(dir_.path() / "config");
  for (const auto& e : fs::directory_iterator(project())) {
    if (e.path().filename().string().starts_with(".site-publish-")) fs::remove(e.path());
  }
  auto result = RunPublish(ctx_, project(), "店铺 12/3", "desktop");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  const Json json = PublishResultJSON(*result);
  EXPECT_EQ(json["ok"], true);
  EXPECT_EQ(json["publishResult"], Json::parse(R"({"businessSuccess":true,"pageId":12})"));
  // The key is left out when no image was uploaded, instead of being reported as zero.
  EXPECT_FALSE(json.contains("imagesUploaded"));
  // The page, uploaded once by each run.
  const auto uploads = callsOf(kObxUploadTool);
  ASSERT_EQ(uploads.size(), 2u);
  // The id is sanitized to ___12_3 for the file name, which with the underscore before it gives
  // four in a row. The request checked below carries the id unchanged.
  EXPECT_EQ(uploads[1].second["filename"], "site_publish____12_3_index.html");
  EXPECT_EQ(callsOf(kPublishPageTool)[1].second["request"]["pageId"], "店铺 12/3");
}

// Separates two kinds of ending. A step known to have failed returns a result with ok false and a
// text; a publishing call without an answer returns an error, because nobody can tell whether the
// page was made.
TEST_F(RunPublishTest, FailedStepsAreResults) {
  // The build: its stderr cut to 500 characters.
  WriteTestFile(dir_.path() / "fail", std::string(2000, 'e'));
  auto build = RunPublish(ctx_, project(), "", "all");
  ASSERT_TRUE(build.has_value());
  EXPECT_FALSE(build->ok);
  EXPECT_EQ(build->error, "build failed: " + std::string(500, 'e') + "…");
  // A failed build must stop the run before anything is sent.
  EXPECT_TRUE(calls_.empty());
  fs::remove(dir_.path() / "fail");

  // The HTML upload: no address in the reply.
  htmlReply_ = std::string(600, 'r');
  auto upload = RunPublish(ctx_, project(), "", "all");
  ASSERT_TRUE(upload.has_value());
  EXPECT_FALSE(upload->ok);
  // The reply is quoted to show what came back, cut from 600 to 500 characters and closed with an
  // ellipsis.
  EXPECT_EQ(upload->error, "OBX upload failed: no URL in OBX response: " + std::string(500, 'r') + "…");
  EXPECT_TRUE(upload->htmlObxUrl.empty());
  // Without an address for the page there is nothing to publish, so the publishing call must not
  // be made.
  EXPECT_TRUE(callsOf(kPublishPageTool).empty());

  // The publishing call.
  htmlReply_ = "https://cdn.example/page.html";
  publishReply_.reset();
  // A lost answer may have made the version: the unknown outcome, its claim kept.
  auto publish = RunPublish(ctx_, project(), "", "all");
  ASSERT_FALSE(publish.has_value());
  ASSERT_NE(publish.error().Find(), nullptr);
  EXPECT_EQ(publish.error().Find()->Reason, "remote_write_outcome_unknown");
  EXPECT_EQ(publish.error().Find()->Subreason, "site_publish_outcome_unknown");
  // The cause given by the gateway stays readable inside the error about the unknown outcome.
  EXPECT_NE(publish.error().Text().find("gateway down"), std::string::npos) << publish.error().Text();
  EXPECT_TRUE(fs::exists(dir_.path() / ".site-publish-new.claim"));
}

TEST_F(RunPublishTest, AnEarlierPublishWithoutAnAnswerIsNeverMadeAgain) {
  // The claim an interrupted run left: its owner (a child that exited) is gone.
  const pid_t child = ::fork();
  // Leaves at once, without running the test program's exit handlers a second time in the child.
  if (child == 0) ::_exit(0);
  int status = 0;
  // Waiting also reaps the child. Before that its process id would still exist and the owner could
  // look alive.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  char host[256] = {};
  (void)::gethostname(host, sizeof host - 1);
  const fs::path claim = dir_.path() / ".site-publish-new.claim";
  // The claim names this host, since a process id means something only on the machine that gave
  // it. Its digest is a filler of 64 letters and was not computed from the request made below.
  WriteTestFile(claim, std::string(R"({"schema":"sellbox.remote_write_claim.v1","target":"publish","digest":")") +
                           std::string(64, 'a') + R"(","host":")" + host + R"(","pid":)" + std::to_string(child) + "}");
  auto result = RunPublish(ctx_, project(), "", "all");
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().Find(), nullptr);
  EXPECT_EQ(result.error().Find()->Reason, "remote_write_outcome_unknown");
  // The hint has to give the path of the claim, so that the user can find the file that blocks the
  // run.
  EXPECT_NE(result.error().Find()->Hint.find(claim.string()), std::string::npos);
  // The claim is met before the first upload, so not even the page's HTML is sent.
  EXPECT_TRUE(calls_.empty());

  // Publishing onto a named page is another write, and a settled publish
  // leaves no claim behind.
  auto onto = RunPublish(ctx_, project(), "123", "all");
  ASSERT_TRUE(onto.has_value()) << onto.error().Text();
  EXPECT_TRUE(onto->ok) << onto->error;
  // The claim's name is built from the page id, 123 here and new when there is none, so writes to
  // different pages do not block one another.
  EXPECT_FALSE(fs::exists(dir_.path() / ".site-publish-123.claim"));
  EXPECT_TRUE(fs::exists(claim));
}

// A second publish of the same page started while the first one's call is
// in flight finds its claim and sends nothing.
TEST_F(RunPublishTest, APublishStartedWhileTheSameOneIsInFlightIsRefused) {
  // The outer optional tells whether the second run took place, the inner value how it ended.
  std::optional<std::expected<PublishResult, errors::Error>> second;
  const execpipeline::ProxyCall inner = gateway();
  const execpipeline::ProxyCall outer = [&](const ctx::Context& c, std::string_view tool, const Json& args) {
    // Runs the whole second publish from inside the first one's publishing call, before that call
    // is answered. It happens outside the stub's lock, which is not recursive and would block if
    // the nested run came to send something.
    if (tool == kPublishPageTool && !second) second = RunPublish(ctx_, project(), "", "all");
    return inner(c, tool, args);
  };
  execpipeline::CallMCPProxyNoRetry() = execpipeline::testsupport::WriteTransport(outer);
  auto first = RunPublish(ctx_, project(), "", "all");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(first->ok) << first->error;
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  const fs::path claim = dir_.path() / ".site-publish-new.claim";
  ASSERT_NE(second->error().Find(), nullptr);
  // The owner of the claim is alive here, so the reason is a write in progress and not an unknown
  // outcome.
  EXPECT_EQ(second->error().Find()->Reason, "remote_write_in_progress");
  EXPECT_NE(second->error().Find()->Hint.find(claim.string()), std::string::npos);
  // The one recorded call belongs to the first run, which goes on to succeed and clears its claim.
  EXPECT_EQ(callsOf(kPublishPageTool).size(), 1u);
  EXPECT_FALSE(fs::exists(claim));
}

TEST_F(RunPublishTest, ARefusedImageUploadIsAFailedStepALostOneStopsTheRunUnderItsClaim) {
  // Held by reference in the stub below, so a later assignment changes the failure that the
  // following runs meet.
  std::string logoFails = "mcp proxy returned success=false: too large";
  execpipeline::CallMCPProxyNoRetry() = execpipeline::testsupport::WriteTransport(
      [&, inner = gateway()](const ctx::Context& c, std::string_view tool,
                             const Json& args) -> std::expected<std::string, errors::Error> {
        if (args["filename"] == "logo.png") {
          std::lock_guard lock(mu_);
          // This branch bypasses the inner stub and its recording, so it has to record the call
          // itself.
          calls_.emplace_back(std::string(tool), args);
          return std::unexpected(errors::New(logoFails));
        }
        return inner(c, tool, args);
      });
  // Refused in the gateway's answer: nothing stored, the step fails and its
  // claim goes, so the same upload is sent again.
  for (int run = 1; run <= 2; ++run) {
    auto refused = RunPublish(ctx_, project(), "", "all");
    ASSERT_TRUE(refused.has_value()) << refused.error().Text();
    EXPECT_EQ(refused->error, "image upload failed: upload images: assets/logo-a1.png: upload image: " + logoFails);
    // The count grows by one with each run, to 1 and then 2, which shows that the refused upload
    // really was sent again.
    EXPECT_EQ(callsOf(kObxUploadTool).size(), static_cast<std::size_t>(run));
  }
  // No answer (a failure that proves nothing): the run stops before the
  // page, naming the image's claim, which the same upload asked again meets
  // with nothing sent.
  logoFails = "connection reset";
  for (int run = 1; run <= 2; ++run) {
    auto lost = RunPublish(ctx_, project(), "", "all");
    ASSERT_FALSE(lost.has_value());
    // Two refused uploads and the first lost one make three. The second pass of this loop must add
    // none.
    EXPECT_EQ(callsOf(kObxUploadTool).size(), 3u);
    if (run == 2) continue;  // this process still holds it: in progress
    const errors::Structured* s = lost.error().Find();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Reason, "remote_write_outcome_unknown");
    EXPECT_EQ(s->Subreason, "obx_upload_outcome_unknown");
    ASSERT_TRUE(s->Details && s->Details->contains("claimPath")) << lost.error().Text();
    // The path is taken from the error's details, so the test also shows that a caller can find
    // the claim without parsing text.
    EXPECT_TRUE(fs::exists(s->Details->at("claimPath").get<std::string>()));
    EXPECT_NE(s->Hint.find("second copy"), std::string::npos) << s->Hint;
  }
  EXPECT_TRUE(callsOf(kPublishPageTool).empty());
  // The image stays in dist, as its upload was never confirmed.
  EXPECT_TRUE(fs::exists(dist() / "assets" / "logo-a1.png"));
}

// A build that succeeds but leaves no usable page ends the run with an error and not with a
// failed-step result.
TEST_F(RunPublishTest, AMissingOrEmptyPageFailsTheRun) {
  fs::remove(dir_.path() / "dist-src" / "index.html");
  auto missing = RunPublish(ctx_, project(), "", "all");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("read dist/index.html: ")) << missing.error().Text();

  // The file exists now but holds nothing, which gets an error of its own instead of an upload of
  // zero bytes.
  WriteTestFile(dir_.path() / "dist-src" / "index.html", "");
  auto empty = RunPublish(ctx_, project(), "", "all");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "dist/index.html is empty");
}

}  // namespace
}  // namespace sellbox::sitebuilder
