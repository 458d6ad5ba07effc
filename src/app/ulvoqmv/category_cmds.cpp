// `check-category` and `query-template-info-by-id`: predict the category of a
// route's material and compare it with the reference template's, and save
// one reference product of the seller as a template JSON.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ulvoqmv/flow.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "execpipeline/excel/reference_template.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::ulvoqmv {

namespace {

using Json = nlohmann::ordered_json;

// Passed with each ReadFile call in readOptionalJSON, so the lists and the template files share
// one cap: 2 * 1024 * 1024 = 2,097,152.
constexpr std::int64_t kCategoryInputLimit = 2 * 1024 * 1024;
// Caps the unwrapping loops of both commands, not just the category one. Each pass handles one
// value, and a pass that only decodes a string or opens an array uses up a level too.
constexpr int kCategoryMaxLevels = 4;
// Applies to the combined, de-duplicated list from both image files. The error text in
// runCheckCategory spells out the number 6 twice, so it has to change together with this constant.
constexpr std::size_t kCategoryMaxImages = 6;

// Glob metacharacters of the work directory itself are matched literally.
std::string categoryGlobEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backslash is in the set because it is the escape character itself. For example, /w/a[1]
    // becomes /w/a\[1\], so the brackets no longer form a character class.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The decoded file, nullopt when it does not exist.
std::expected<std::optional<Json>, errors::Error> readOptionalJSON(const FileReader& reader, const std::string& path) {
  auto data = reader.ReadFile(path, kCategoryInputLimit);
  if (!data) {
    // Only a missing file counts as absent. Other read failures must stay errors, or an unreadable
    // list would look like an empty one and the prediction would run on partial input.
    if (errors::Is(data.error(), errors::Condition::NotExist)) return std::optional<Json>();
    return std::unexpected(validationError("cannot read category input file", "category_input_unreadable",
                                           "Check the work directory and file permissions."));
  }
  auto value = decodeJSONText(*data);
  if (!value) {
    return std::unexpected(validationError(
        fmt::format("category input file {} is invalid JSON", pathutils::SlashBase(path)), "invalid_category_input_file",
        "Regenerate the malformed JSON file before retrying."));
  }
  return std::optional<Json>(std::move(*value));
}

errors::Error categoryInputError(std::string message, std::string hint) {
  return validationError(std::move(message), "invalid_category_input_file", std::move(hint));
}

// The text of one list item ("" to leave it out); `hint` goes with an error.
using ListItemText = std::function<std::expected<std::string, errors::Error>(const Json& item, const char* hint)>;

// The trimmed, non-blank item texts of the JSON arrays <workDir>/result/<file>
// and <workDir>/template/result/<file>, in order; a missing file adds none.
// `list` names the array in the error of a file that holds none.
std::expected<std::vector<std::string>, errors::Error> collectListTexts(const FileReader& reader,
                                                                      const std::string& workDir,
                                                                      std::string_view file, std::string_view list,
                                                                      bool unique, const ListItemText& itemText) {
  // Owned here for the whole loop, since itemText receives only a pointer into it.
  const std::string hint = fmt::format("Regenerate {} before retrying.", file);
  std::vector<std::string> out;
  // The result/ items come first and the template/result/ items after them. Both files feed the
  // same `out`, so the order and the duplicate check span the two.
  for (const char* dir : {"result/", "template/result/"}) {
    auto items = readOptionalJSON(reader, joinFlowPath(workDir, std::string(dir) + std::string(file)));
    if (!items) return std::unexpected(items.error());
    if (!items->has_value()) continue;
    if (!(*items)->is_array()) {
      return std::unexpected(categoryInputError(fmt::format("{} file must be a JSON array", list), hint));
    }
    // The first bad item ends the whole collection with an error; texts gathered up to then are
    // dropped rather than returned in part.
    for (const Json& item : **items) {
      auto text = itemText(item, hint.c_str());
      if (!text) return std::unexpected(text.error());
      std::string trimmed = strutil::Trim(*text);
      // Compares after trimming, so " a" and "a" count as duplicates when `unique` is set, and the
      // first occurrence keeps its place. The linear search costs quadratic time in the list
      // length.
      if (trimmed.empty() || (unique && std::ranges::find(out, trimmed) != out.end())) continue;
      out.push_back(std::move(trimmed));
    }
  }
  return out;
}

// Duplicates are removed, so a URL listed in both files counts once towards kCategoryMaxImages. An
// item that is not a string is an error, while a blank string is merely skipped by
// collectListTexts.
std::expected<std::vector<std::string>, errors::Error> collectImageURLs(const FileReader& reader,
                                                                      const std::string& workDir) {
  return collectListTexts(reader, workDir, "image_list.json", "image list", /*unique=*/true,
                          [](const Json& item, const char* hint) -> std::expected<std::string, errors::Error> {
                            if (!item.is_string()) {
                              return std::unexpected(categoryInputError("image list contains a non-string item", hint));
                            }
                            return item.get<std::string>();
                          });
}

// Repeated texts are kept, unlike image URLs. An item that is not an object fails the command.
std::expected<std::vector<std::string>, errors::Error> collectExtractedTexts(const FileReader& reader,
                                                                           const std::string& workDir) {
  return collectListTexts(
      reader, workDir, "extracted_texts.json", "extracted texts", /*unique=*/false,
      [](const Json& item, const char* hint) -> std::expected<std::string, errors::Error> {
        if (!item.is_object()) {
          return std::unexpected(categoryInputError("extracted texts file contains an invalid item", hint));
        }
        auto content = item.find("content");
        // The empty string tells collectListTexts to leave the item out, so an object without a
        // string "content" is tolerated.
        if (content == item.end() || !content->is_string()) return std::string();
        return content->get<std::string>();
      });
}

// The category id of one template file; "" when it has none or is missing.
std::expected<std::string, errors::Error> templateCategoryID(const FileReader& reader, const std::string& path) {
  auto file = readOptionalJSON(reader, path);
  if (!file) return std::unexpected(file.error());
  if (!file->has_value()) return std::string();
  const Json& doc = **file;
  if (!doc.is_object()) {
    return std::unexpected(categoryInputError("template category file must be a JSON object",
                                              "Regenerate the template JSON before retrying."));
  }
  // Tried in this order, and the first key that gives a non-empty id wins. A key that is present
  // but yields an empty id does not stop the search.
  for (const char* key : {"categoryId", "category_id", "cateId"}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    std::string id = scalarID(*it);
    if (!id.empty()) return id;
  }
  return std::string();
}

std::expected<std::string, errors::Error> scanTemplateCategory(const Dependencies& deps, const std::string& workDir) {
  // Only the directory part is escaped. The pattern is appended afterwards, because its * has to
  // stay a wildcard.
  auto refs = deps.Lister->ListFiles(categoryGlobEscape(joinFlowPath(workDir, "template")) + "/ref_*.json", 100);
  if (!refs) {
    return std::unexpected(validationError("cannot list reference templates", "category_input_unreadable",
                                           "Inspect the template directory before retrying."));
  }
  std::string found;
  for (const std::string& ref : *refs) {
    auto id = templateCategoryID(*deps.Reader, ref);
    if (!id) return std::unexpected(id.error());
    // A reference without an id neither conflicts with the others nor clears the id found so far.
    if (id->empty()) continue;
    if (!found.empty() && found != *id) {
      return std::unexpected(validationError("reference templates contain different categories",
                                             "template_category_ambiguous",
                                             "Pass --template-category-id after confirming the intended category."));
    }
    found = *id;
  }
  if (!found.empty()) return found;
  // The first file with an id wins here; the two are not compared with each other.
  for (const char* rel : {"template/template.json", "template/result/template.json"}) {
    auto id = templateCategoryID(*deps.Reader, joinFlowPath(workDir, rel));
    if (!id) return std::unexpected(id.error());
    if (!id->empty()) return id;
  }
  return std::string();
}

// A non-blank flag value wins and no template file is read. That is how the user gets past
// references that disagree or cannot be parsed.
std::expected<std::string, errors::Error> resolveTemplateCategory(const Dependencies& deps, const std::string& workDir,
                                                                  std::string_view flagValue) {
  std::string given = strutil::Trim(flagValue);
  if (!given.empty()) return given;
  return scanTemplateCategory(deps, workDir);
}

// categoryFromObject fills this only when it has a non-empty id. `path` may be empty, and `object`
// is the complete item the id came from, which the command echoes as "prediction".
struct CategoryPrediction {
  std::string id;
  std::string path;
  Json object;
};

// Reads "cateId" first and falls back to "categoryId" when the former is absent or gives no id. A
// missing id is an error, but a "catePath" that is missing or not a string just leaves the path
// empty.
std::expected<CategoryPrediction, errors::Error> categoryFromObject(const Json& object) {
  std::string id = object.contains("cateId") ? scalarID(object.at("cateId")) : std::string();
  if (id.empty() && object.contains("categoryId")) id = scalarID(object.at("categoryId"));
  if (id.empty()) return std::unexpected(errors::New("category prediction has no category ID"));
  std::string path;
  if (auto it = object.find("catePath"); it != object.end() && it->is_string()) {
    path = strutil::Trim(it->get_ref<const std::string&>());
  }
  return CategoryPrediction{std::move(id), std::move(path), object};
}

// Peels wrappers off the reply, one per pass, until it reaches an object without a wrapper key or
// an array. For example, {"data":{"model":{"result":{"cateId":5}}}} takes passes 1 to 3 to unwrap
// and yields "5" on pass 4; one more wrapper would exceed kCategoryMaxLevels. Its errors carry no
// hint of their own, since runCheckCategory wraps them in an upstream error.
std::expected<CategoryPrediction, errors::Error> parseCategoryPrediction(const ir::JSONValue& payload) {
  auto normalized = normalizeJSONPayload(payload);
  if (!normalized) return std::unexpected(normalized.error());
  ir::JSONValue value = std::move(*normalized);
  for (int level = 1;; ++level) {
    if (level > kCategoryMaxLevels) return std::unexpected(errors::New("category prediction is nested too deeply"));
    if (!value) return std::unexpected(errors::New("category prediction has an invalid shape"));
    const Json& v = *value;
    // A wrapped value can itself be JSON held as a string or bytes, so it is normalized again and
    // examined on the next pass.
    if (v.is_string() || isByteString(v)) {
      auto next = normalizeJSONPayload(value);
      if (!next) return std::unexpected(next.error());
      value = std::move(*next);
      continue;
    }
    if (v.is_object()) {
      // Tested before the wrapper keys, so {"success":true,"data":{...}} is rejected instead of
      // being unwrapped through "data".
      if (v.contains("success")) return std::unexpected(errors::New("unexpected category envelope"));
      const Json* deeper = nullptr;
      // The order sets the priority when an object has several of these keys. Such an object is
      // treated as a wrapper even if it also has an id of its own.
      for (const char* key : {"data", "model", "result"}) {
        if (auto it = v.find(key); it != v.end()) {
          deeper = &*it;
          break;
        }
      }
      if (deeper == nullptr) return categoryFromObject(v);
      // `deeper` points into the tree held by `value`, so the subtree is copied before `value` is
      // replaced. Assigning straight from it could destroy the source during the assignment.
      Json copy = *deeper;
      value = ir::JSONValue(std::move(copy));
      continue;
    }
    if (v.is_array()) {
      if (v.empty()) return std::unexpected(errors::New("category prediction is empty"));
      if (!v.front().is_object()) return std::unexpected(errors::New("category prediction item is invalid"));
      // Only the first item is used; later ones are ignored. It goes directly to
      // categoryFromObject, so wrapper keys inside it are not followed.
      return categoryFromObject(v.front());
    }
    return std::unexpected(errors::New("category prediction has an invalid shape"));
  }
}

cobracmd::Result runCheckCategory(Command& cmd, const Dependencies& deps, const std::string& workDirFlag,
                                  const std::string& templateCategoryFlag, const std::string& textFlag) {
  // Comes first because the code below dereferences the members of deps without checking them
  // again.
  if (auto ok = checkDependencies(deps, kRPCPredictCategory); !ok) return ok;
  std::string workDir = strutil::Trim(workDirFlag);
  if (workDir.empty()) return std::unexpected(requiredError("--work_dir"));

  auto images = collectImageURLs(*deps.Reader, workDir);
  if (!images) return std::unexpected(images.error());
  std::vector<std::string> texts;
  // A non-blank --text replaces the extracted texts entirely, and extracted_texts.json is not even
  // read, so a malformed one cannot fail the command. Images are collected in either case.
  if (std::string text = strutil::Trim(textFlag); !text.empty()) {
    texts.push_back(std::move(text));
  } else {
    auto collected = collectExtractedTexts(*deps.Reader, workDir);
    if (!collected) return std::unexpected(collected.error());
    texts = std::move(*collected);
  }
  auto templateCategory = resolveTemplateCategory(deps, workDir, templateCategoryFlag);
  if (!templateCategory) return std::unexpected(templateCategory.error());
  // Either kind of input is enough alone. This check and the image limit run before the remote
  // call, so unusable input costs no request.
  if (texts.empty() && images->empty()) {
    return std::unexpected(validationError("category prediction requires text or images", "empty_category_input",
                                           "Populate extracted_texts.json/image_list.json or pass --text."));
  }
  if (images->size() > kCategoryMaxImages) {
    return std::unexpected(validationError("category prediction accepts at most 6 images", "too_many_category_images",
                                           "Reduce image_list.json to at most 6 image URLs."));
  }

  // nlohmann::json turns a braced list of pairs whose first elements are strings into an object,
  // so this is {"textInfo":[...],"imageInfo":[...]}. An empty vector is sent as an empty array,
  // not left out.
  Json params = {{"textInfo", texts}, {"imageInfo", *images}};
  auto reply = deps.Caller->Call(cli::CommandContext(), CallRequest{std::string(kRPCPredictCategory), params});
  if (!reply) return std::unexpected(reply.error());
  auto prediction = parseCategoryPrediction(*reply);
  if (!prediction) {
    return std::unexpected(
        upstreamResponseError("category prediction failed", "category_prediction_failed", prediction.error()));
  }

  const std::string expected = strutil::Trim(*templateCategory);
  // Ids are compared as text, and an unknown template category never conflicts: "50" against "51"
  // is a conflict, "" against "51" is not. A conflict does not fail the command; the status stays
  // "done" and callers must look at "conflict".
  const bool conflict = !expected.empty() && expected != prediction->id;
  std::string nextStep =
      conflict ? "The predicted category conflicts with the template; confirm the intended category and rerun with "
                 "--text."
      : !expected.empty() ? "Category matches the template; continue the QMV publishing workflow."
                          : "Category prediction completed; continue the QMV publishing workflow.";
  Json out = Json::object();
  out["status"] = "done";
  out["predictedCateId"] = prediction->id;
  out["predictedCatePath"] = prediction->path;
  out["templateCategoryId"] = *templateCategory;
  out["conflict"] = conflict;
  out["prediction"] = std::move(prediction->object);
  out["next_step"] = std::move(nextStep);
  return deps.Renderer->Render(cmd, out);
}

// --- template lookup ---

errors::Error productQueryError(std::string message, std::string subreason, std::string hint) {
  return validationError(std::move(message), std::move(subreason), std::move(hint));
}

// `description` is empty when no usable "descComponentData" was met. It is kept apart from the
// product because it may come from a wrapper around it.
struct LocatedProduct {
  Json product;
  std::optional<Json> description;
};

// Unwraps the reply down to the product object and accepts it only if its "productId" equals the
// requested one as text. For [{"productQueryResult":{"model":{"productId":7}}}] the passes see the
// array, two wrappers and the product, which is exactly the four levels allowed. The checks for
// "success", ownership and description run on each object passed on the way, not only on the last.
std::expected<LocatedProduct, errors::Error> locateProductResult(const ir::JSONValue& payload,
                                                                 std::int64_t productID) {
  const std::string wanted = std::to_string(productID);
  auto invalid = [] {
    return productQueryError("product query returned an invalid result", "product_query_invalid",
                             "Confirm the productId and retry.");
  };
  auto normalized = normalizeJSONPayload(payload);
  if (!normalized) return std::unexpected(invalid());
  ir::JSONValue value = std::move(*normalized);
  std::optional<Json> description;
  for (int level = 1;; ++level) {
    if (level > kCategoryMaxLevels) {
      return std::unexpected(productQueryError("product query result is nested too deeply", "product_query_invalid",
                                               "Confirm the productId and retry."));
    }
    if (!value) return std::unexpected(invalid());
    const Json& v = *value;
    if (v.is_string() || isByteString(v)) {
      auto next = normalizeJSONPayload(value);
      if (!next) return std::unexpected(invalid());
      value = std::move(*next);
      continue;
    }
    if (v.is_array()) {
      // Zero items are refused as well as two or more, so the code never has to pick one product
      // from several.
      if (v.size() != 1) {
        return std::unexpected(productQueryError("product query returned an ambiguous result set",
                                                 "product_query_ambiguous",
                                                 "Confirm the productId and current account ownership."));
      }
      // The item lives inside `value`, so it is copied out before `value` is overwritten.
      Json only = v.front();
      value = ir::JSONValue(std::move(only));
      continue;
    }
    if (!v.is_object()) return std::unexpected(invalid());
    if (v.contains("success")) {
      return std::unexpected(upstreamResponseError("product query returned an unexpected envelope",
                                                   "product_query_invalid"));
    }
    // Has to precede the unwrapping below, because a flag on a wrapper is gone once `value` is
    // replaced. Only an explicit boolean false stops the lookup; an absent flag or another type
    // does not.
    for (const char* key : {"owned", "isOwner", "belongToCurrentSeller"}) {
      auto it = v.find(key);
      if (it != v.end() && it->is_boolean() && !it->get<bool>()) {
        return std::unexpected(productQueryError("product is not owned by the current account", "product_not_owned",
                                                 "Use a productId visible to the active QMV account."));
      }
    }
    // Collected before descending, since it may sit beside the wrapped product. An object found
    // deeper replaces one found further out.
    if (auto it = v.find("descComponentData"); it != v.end()) {
      if (it->is_object()) {
        description = *it;
      } else if (it->is_string() || isByteString(*it)) {
        auto decoded = normalizeJSONPayload(ir::JSONValue(*it));
        if (decoded) {
          // Text that decodes to something other than an object clears a description found further
          // out, whereas text that fails to decode leaves it in place.
          if (*decoded && (*decoded)->is_object()) {
            description = **decoded;
          } else {
            description.reset();
          }
        }
      }
    }
    const Json* deeper = nullptr;
    // An object with either key counts as a wrapper, and "productQueryResult" wins if both exist.
    // A "productId" beside them is therefore not read.
    for (const char* key : {"productQueryResult", "model"}) {
      if (auto it = v.find(key); it != v.end()) {
        deeper = &*it;
        break;
      }
    }
    if (deeper != nullptr) {
      Json copy = *deeper;
      value = ir::JSONValue(std::move(copy));
      continue;
    }
    std::string id = v.contains("productId") ? scalarID(v.at("productId")) : std::string();
    if (id.empty()) {
      return std::unexpected(productQueryError("product query result has no product identity",
                                               "product_identity_missing",
                                               "Use a productId visible to the active QMV account."));
    }
    if (id != wanted) {
      return std::unexpected(productQueryError("product query returned a different product",
                                               "product_identity_mismatch",
                                               "Refresh the current QMV Catalog and retry the exact productId."));
    }
    // `v` refers into the local `value`, so the product is returned as a copy.
    return LocatedProduct{v, std::move(description)};
  }
}

cobracmd::Result runQueryTemplateInfo(Command& cmd, const Dependencies& deps, const std::string& productFlag,
                                      const std::string& workDirFlag) {
  if (auto ok = checkDependencies(deps, kRPCQueryProductByID); !ok) return ok;
  auto productID = parsePositiveInt64(productFlag, "--productId");
  if (!productID) return std::unexpected(productID.error());
  std::string workDir = strutil::Trim(workDirFlag);
  if (workDir.empty()) return std::unexpected(requiredError("--work_dir"));
  // The name uses the parsed integer, not the raw flag text, so 42 gives template/ref_42.json. It
  // matches the ref_*.json pattern of scanTemplateCategory, so a later check-category in the same
  // work directory reads the saved file.
  const std::string templatePath = joinFlowPath(joinFlowPath(workDir, "template"), fmt::format("ref_{}.json", *productID));
  // The target path is checked before the remote call, so a rejected path costs no request and
  // leaves nothing written.
  if (auto ok = rejectFrameworkOutputCollision(cmd, {templatePath}); !ok) return ok;
  if (auto ok = deps.PathValidator->ValidateBusiness(templatePath); !ok) return ok;

  Json params = {{"productId", *productID}};
  auto reply = deps.Caller->Call(cli::CommandContext(), CallRequest{std::string(kRPCQueryProductByID), params});
  if (!reply) return std::unexpected(reply.error());
  auto located = locateProductResult(*reply, *productID);
  if (!located) return std::unexpected(located.error());
  // The description is passed as a pointer into `located`, or null when none was found. `located`
  // therefore has to stay alive until the template is built.
  auto built = execpipeline::BuildProductTemplate(located->product,
                                                  located->description ? &*located->description : nullptr);
  // A failed build and a build without a template give the same error; the builder's own error is
  // not passed on.
  if (!built || !built->Template) {
    return std::unexpected(productQueryError(
        "product query result lacks template fields", "product_query_incomplete",
        "Choose a product with complete category, title, trade, and description information."));
  }
  Json tmpl = *built->Template;
  // Set from the requested id after the build, so it replaces any "productId" the builder may have
  // put there.
  tmpl["productId"] = *productID;
  // Written before anything is rendered, so "done" and the path are reported only once the write
  // has succeeded.
  if (auto ok = deps.Writer->WriteJSON(templatePath, tmpl); !ok) return ok;
  Json out = Json::object();
  out["status"] = "done";
  out["productId"] = *productID;
  out["templatePath"] = templatePath;
  return deps.Renderer->Render(cmd, out);
}

}  // namespace

std::unique_ptr<Command> newCheckCategoryCommand(const Dependencies& deps) {
  auto cmd = newFlowCommand("check-category", "Predict a category with QMV text and image arrays");
  struct FlagValues {
    std::string workDir, templateCategory, text;
  };
  // The flag set is given the addresses of these fields, which must outlive this function. The
  // copy of the shared pointer captured by Run keeps them alive as long as the command can run.
  auto v = std::make_shared<FlagValues>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->workDir, "work_dir", "", "", "Working directory containing extracted material and template results");
  f.StringVar(&v->templateCategory, "template-category-id", "", "", "Expected template category ID");
  f.StringVar(&v->text, "text", "", "", "Replace textInfo with one user-provided category description");
  // `deps` is captured by value, so the command does not depend on the caller's reference staying
  // valid. The flag fields are read when Run is called, not here, where they still hold their
  // empty defaults.
  cmd->Run = [deps, v](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return runCheckCategory(c, deps, v->workDir, v->templateCategory, v->text);
  };
  return cmd;
}

// Both flags default to empty and are checked only in runQueryTemplateInfo. The product id stays a
// string here so that parsePositiveInt64 reports a bad value under the flag's name.
std::unique_ptr<Command> newQueryTemplateInfoByIDCommand(const Dependencies& deps) {
  auto cmd = newFlowCommand("query-template-info-by-id", "Query one QMV product and save its template JSON");
  struct FlagValues {
    std::string productID, workDir;
  };
  // Shared with the Run closure for the same lifetime reason as in newCheckCategoryCommand: the
  // flag set writes through pointers to these fields after this function has returned.
  auto v = std::make_shared<FlagValues>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->productID, "productId", "", "", "Reference product ID (required int64)");
  f.StringVar(&v->workDir, "work_dir", "", "", "Working directory; output is written under template/");
  cmd->Run = [deps, v](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return runQueryTemplateInfo(c, deps, v->productID, v->workDir);
  };
  return cmd;
}

}  // namespace sellbox::app::ulvoqmv
