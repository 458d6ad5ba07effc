// Publishing a site project as a storefront page: the single-file compile,
// the upload of dist/assets' images with up to five workers and the rewrite
// of their references to the returned CDN addresses, the upload of the page
// itself, and the publishing call. Every remote call is a write, each sent
// once under its claim through the gateway's tool proxy.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "writeclaim/request_claim.hpp"

namespace sellbox::sitebuilder {

inline constexpr const char* kObxUploadTool = "obx_upload_file";
inline constexpr const char* kPublishPageTool = "ai_minisite_dezazazuz_publish_page";
inline constexpr const char* kObxBucketName = "tarvo-agent-skill";
inline constexpr const char* kObxPathPrefix = "web-app";
inline constexpr int kMaxImageUploadWorkers = 5;

// Uploads one image: (context, file name, bytes) -> its address.
using ImageUploadFunc = std::function<std::expected<std::string, errors::Error>(
    const ctx::Context&, const std::string& fileName, std::string_view bytes)>;

struct PublishResult {
  bool ok = false;
  std::string htmlObxUrl;         // left out when empty
  std::string publishResultJSON;  // the publishing reply as JSON text; left out when empty
  std::int64_t durationMs = 0;
  std::int64_t buildMs = 0;  // these five are left out when 0
  std::int64_t imageUploadMs = 0;
  std::int64_t uploadMs = 0;
  std::int64_t publishMs = 0;
  int imagesUploaded = 0;
  std::string error;  // left out when empty
};
[[nodiscard]] nlohmann::ordered_json PublishResultJSON(const PublishResult& result);

// Compiles, uploads and publishes. An empty page id publishes a new version;
// the publish type is passed through. Fails only with "build failed: %w",
// "read dist/index.html: %w", "dist/index.html is empty", before any work
// the claim errors of an earlier publish of the same page whose outcome is
// unknown (<projectDir>/.site-publish-<page>.claim), and the claim errors of
// an upload (an image's or the page's answer lost, or another run's upload
// of the same object), which stop the run before the page is published; a
// failed step is `ok` false with `error` in the result. Every call is a
// write, claimed: the uploads and the publish leave through
// execpipeline::SendClaimedWrite.
[[nodiscard]] std::expected<PublishResult, errors::Error> RunPublish(const ctx::Context& context,
                                                                     const std::string& projectDir,
                                                                     const std::string& pageId,
                                                                     const std::string& publishType);

// Uploads the images of dist/assets, rewrites their references in
// dist/index.html and dist/assets' scripts and style sheets, and deletes the
// uploaded local files; returns how many were uploaded. On any failure
// nothing is rewritten or deleted.
[[nodiscard]] std::expected<int, errors::Error> uploadDistImagesWithUploader(const ctx::Context& context,
                                                                             const std::string& projectDir,
                                                                             const ImageUploadFunc& uploader);

// One upload of the publish with "obx_upload_file", sent once under its
// request's claim (execpipeline::SendClaimedRequest). The inner value is what
// the step reports: for an image its address (empty when the reply gives
// none) or the call's error unchanged; for the page its address, or
// "obx_upload_file failed: %w" or "no URL in OBX response: %s". The outer
// error is the claim's: the answer lost (its claim kept, named), or another
// run's claim of the same upload.
using ObxUpload = std::expected<std::string, errors::Error>;
[[nodiscard]] std::expected<ObxUpload, errors::Error> uploadImageToMcpObx(const ctx::Context& context,
                                                                          const std::string& fileName,
                                                                          std::string_view bytes);
[[nodiscard]] std::expected<ObxUpload, errors::Error> uploadHTMLToMcpObx(const ctx::Context& context,
                                                                         const std::string& base64Page,
                                                                         const std::string& fileName);
// The arguments of the page publish: the page at `htmlURL`, onto `pageId`
// (a new version when empty).
[[nodiscard]] nlohmann::ordered_json publishPageArgs(const std::string& publishType, const std::string& pageId,
                                                     const std::string& htmlURL);
// Replaces the occurrences of `old` that stand between boundary characters
// (white space, quotes, parentheses, ",", ";", "=", backquote) or the text's
// ends; the second member says whether anything was replaced.
[[nodiscard]] std::pair<std::string, bool> replaceBoundedRef(std::string_view text, std::string_view old,
                                                             std::string_view replacement);
// logo-Bx7q2.png -> logo.png: the build's hash suffix dropped.
[[nodiscard]] std::string cleanImageFileName(std::string_view name);
// ASCII letters, digits, "-" and "_" kept, every other character "_"; at most 64 bytes.
[[nodiscard]] std::string sanitizeFilename(std::string_view text);

// The address in an upload reply, or empty.
[[nodiscard]] std::string extractURLFromProxyResponse(std::string_view reply);
[[nodiscard]] bool mcpEnvelopeHasError(const nlohmann::ordered_json& object);
[[nodiscard]] std::string extractURLFromToolResult(const nlohmann::ordered_json& object);
[[nodiscard]] std::string extractURLFromGatewayEnvelope(const nlohmann::ordered_json& object);
[[nodiscard]] std::string extractURLFromContentText(const nlohmann::ordered_json& value);
[[nodiscard]] std::string extractURLFromStructuredContent(const nlohmann::ordered_json& object);
[[nodiscard]] std::string extractURLFromMap(const nlohmann::ordered_json& object);

// The message of a page service answer that says businessSuccess false, at
// its top or in its data object (a placeholder when it gives none); none
// when the answer refuses nothing.
[[nodiscard]] std::optional<std::string> MinisiteBusinessFailure(const nlohmann::ordered_json& object);

// The structured error of a remote page service that answered
// businessSuccess false: "<tool> 业务失败: <message>", reason
// mcp_upstream_rejected (exit 11), not retryable, with that text also as the
// upstream message, since the frame shows that and not the message for MCP
// errors.
[[nodiscard]] errors::Error MinisiteBusinessFailureError(std::string_view tool, const std::string& message);

}  // namespace sellbox::sitebuilder
