// The category receipt and the readers of the category tool's response. The
// readers walk the response depth first and take the first positive answer,
// so a response listing alternatives answers for the first that fits.
#include "competitoranalysis/workflow/receipts/category_receipt.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>

#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding_codec.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/numparse.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {

// The table is a function-local static, built on the first call and then reused, so the returned
// reference stays valid for the life of the program. The quoted names are the keys in the receipt
// file; renaming a struct member is harmless, changing a quoted name changes the file.
const auto& FieldsOf(std::type_identity<WorkflowCategoryReceipt>) {
  using R = WorkflowCategoryReceipt;
  namespace sf = jsonstrict::fields;
  // Used for the parent and the level, whose readers return 0 for "not found". A key missing from
  // the file thus says the response gave no usable value.
  constexpr auto omit = sf::Emit::OmitEmpty;
  static const auto table = sf::Record<R>(
      "category_receipt", sf::Bytes::Frozen, sf::Member("schema_version", &R::schema_version),
      sf::Member("run_id", &R::run_id), sf::Member("plan_sha256", &R::plan_sha256),
      sf::Member("request_sha256", &R::request_sha256), sf::Member("response_sha256", &R::response_sha256),
      sf::Member("category_id", &R::category_id), sf::Member("parent_category_id", &R::parent_category_id, omit),
      sf::Member("category_level", &R::category_level, omit), sf::Member("completed_at", &R::completed_at));
  return table;
}

namespace {

using CategoryValue = nlohmann::ordered_json;

// The order is a precedence: the first key with a positive value wins. With {"cateId": 0, "id": 9}
// the zero is passed over and the id is 9.
constexpr std::array<const char*, 3> kCategoryIDKeys = {"cateId", "categoryId", "id"};
constexpr std::array<const char*, 3> kCategoryLevelKeys = {"cateLevel", "categoryLevel", "level"};
constexpr std::array<const char*, 4> kCategoryDescriptionKeys = {"cateDesc", "categoryDesc", "categoryName", "name"};
// Keys the id, level and description searches descend into, tried in this order. The parent and
// path keys are absent on purpose of meaning: an id found below them belongs to an ancestor, not
// to the category the response answers with.
constexpr std::array<const char*, 8> kCategoryChildKeys = {
    "result", "category", "categoryInfo", "categories", "recommendCategories", "items", "list", "data"};
// These hold the parent's id itself, unlike the nested keys below, whose value is searched again
// for a parent.
constexpr std::array<const char*, 3> kCategoryDirectParentKeys = {"parentCateId", "parentCategoryId",
                                                                  "parent_category_id"};
constexpr std::array<const char*, 3> kCategoryNestedParentKeys = {"parent", "categoryParent", "category_parent"};
// The value must be an array to be read as a path; a path written as one string yields no parent.
constexpr std::array<const char*, 6> kCategoryPathKeys = {"catePath",  "categoryPath",       "category_path",
                                                          "ancestors", "ancestorCategories", "categoryChain"};

template <std::size_t N>
std::int64_t categoryFirstPositive(const CategoryValue& object, const std::array<const char*, N>& keys) {
  // A key that is present but holds zero, null or unreadable text does not end the search; the
  // next spelling still gets its turn.
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (std::int64_t v = competitorWorkflowPositiveInt(*it); v > 0) return v;
  }
  return 0;
}

std::int64_t categoryOwnID(const CategoryValue& object) { return categoryFirstPositive(object, kCategoryIDKeys); }

// The first positive answer of `f` over the object's present child keys, in
// the list's order, or over an array's elements.
template <class F>
std::int64_t categorySearchChildren(const CategoryValue& v, const F& f) {
  if (v.is_array()) {
    for (const CategoryValue& element : v) {
      if (std::int64_t r = f(element); r > 0) return r;
    }
    return 0;
  }
  // Scalars and null have no children, which is where the recursion of the id and level searches
  // ends.
  if (!v.is_object()) return 0;
  for (const char* key : kCategoryChildKeys) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    if (std::int64_t r = f(*it); r > 0) return r;
  }
  return 0;
}

// An object's own id goes before anything nested in it: {"cateId": 7, "items": [{"cateId": 9}]}
// gives 7. Ids are read from objects alone, so a bare array such as [7, 8] gives 0.
std::int64_t categoryIDIn(const CategoryValue& v) {
  if (v.is_object()) {
    if (std::int64_t id = categoryOwnID(v); id > 0) return id;
  }
  return categorySearchChildren(v, categoryIDIn);
}

// The level counts only on an object whose own id is `category`, so a sibling's level is never
// returned. A matching object without a level does not stop the search, which goes on into its
// children.
std::int64_t categoryLevelIn(const CategoryValue& v, std::int64_t category) {
  if (v.is_object() && categoryOwnID(v) == category) {
    if (std::int64_t level = categoryFirstPositive(v, kCategoryLevelKeys); level > 0) return level;
  }
  return categorySearchChildren(v, [&](const CategoryValue& child) { return categoryLevelIn(child, category); });
}

std::int64_t categoryParentIn(const CategoryValue& v, std::int64_t category) {
  if (v.is_array()) {
    // An array is first tried as a path and then element by element. For category 11, [{"cateId":
    // 10}, {"cateId": 11}] therefore gives 10, the id of the element before it.
    if (std::int64_t r = parentFromCategoryPath(v, category, competitorWorkflowPositiveInt); r > 0) return r;
    for (const CategoryValue& element : v) {
      if (std::int64_t r = categoryParentIn(element, category); r > 0) return r;
    }
    return 0;
  }
  if (!v.is_object()) return 0;
  for (const char* key : kCategoryDirectParentKeys) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    // A parent key that names the category itself is passed over, and the remaining keys, nested
    // parents and paths may still answer.
    if (std::int64_t p = competitorWorkflowPositiveInt(*it); p > 0 && p != category) return p;
  }
  for (const char* key : kCategoryNestedParentKeys) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    // The nested object is searched for a parent of its own; its own id is not the answer.
    // {"parent": {"cateId": 5}} gives 0, while {"parent": {"cateId": 5, "parentCateId": 3}} gives
    // 3.
    if (std::int64_t r = categoryParentIn(*it, category); r > 0) return r;
  }
  for (const char* key : kCategoryPathKeys) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    if (std::int64_t r = parentFromCategoryPath(*it, category, competitorWorkflowPositiveInt); r > 0) return r;
  }
  return 0;
}

// A value as the text a reader takes it for: a string as it is, null as
// "<nil>", anything else in its JSON form.
std::string categoryValueText(const CategoryValue& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return v.dump();
}

// Matches on the object's own id as the level search does, but cannot share
// categorySearchChildren, which works on positive integers; here the empty string means nothing
// was found.
std::string categoryDescriptionIn(const CategoryValue& v, std::int64_t category) {
  if (v.is_object() && categoryOwnID(v) == category) {
    for (const char* key : kCategoryDescriptionKeys) {
      auto it = v.find(key);
      if (it == v.end()) continue;
      std::string text = strutil::Trim(categoryValueText(*it));
      // Blank text and null fall through to the next key. The comparison runs after trimming, so a
      // string that reads "<nil>" is skipped just as null is.
      if (!text.empty() && text != "<nil>") return text;
    }
  }
  if (v.is_array()) {
    for (const CategoryValue& element : v) {
      if (std::string r = categoryDescriptionIn(element, category); !r.empty()) return r;
    }
  } else if (v.is_object()) {
    for (const char* key : kCategoryChildKeys) {
      auto it = v.find(key);
      if (it == v.end()) continue;
      if (std::string r = categoryDescriptionIn(*it, category); !r.empty()) return r;
    }
  }
  return "";
}

}  // namespace

CategoryValue toJSON(const WorkflowCategoryReceipt& receipt) { return jsonstrict::fields::Encode(receipt); }

bool competitorWorkflowCategoryEnvelopeData(std::string_view raw, CategoryValue& data) {
  jsonstrict::DecodeOptions options;
  // competitorWorkflowPositiveInt tells integers from floats by the JSON library's number types,
  // so the numbers must arrive as such.
  options.numbers = jsonstrict::NumberMode::Native;
  auto doc = jsonstrict::Decode(raw, options);
  if (!doc || !doc->is_object()) return false;
  auto success = doc->find("success");
  // The type is checked before get<bool>(), which would throw on a non-boolean. The text "true"
  // does not count as success.
  if (success == doc->end() || !success->is_boolean() || !success->get<bool>()) return false;
  auto it = doc->find("data");
  // A successful envelope without `data` still returns true, with `data` set to null, in which the
  // readers then find nothing. On the false returns `data` is left as the caller passed it.
  data = it == doc->end() ? CategoryValue() : std::move(*it);
  return true;
}

std::int64_t competitorWorkflowPositiveInt(const CategoryValue& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // is_number_integer() is also true for unsigned values, so this branch comes first and compares
  // in the full unsigned range. 18446744073709551615 lies above kMax and gives 0.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v > 0 && v <= static_cast<std::uint64_t>(kMax) ? static_cast<std::int64_t>(v) : 0;
  }
  // Signed values alone reach this line; a negative one is raised to 0, the answer for "not
  // positive".
  if (value.is_number_integer()) return std::max<std::int64_t>(value.get<std::int64_t>(), 0);
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(d) || d <= 0 || std::trunc(d) != d || d >= 9223372036854775808.0) return 0;
    // The checks above must precede this cast, since converting a double outside the target's
    // range is undefined behaviour. 7.0 gives 7; 123.5 was already turned away by the trunc test.
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    // The whole trimmed text must parse: " 123 " gives 123 and "+5" gives 5, but "12a" gives 0.
    auto parsed = strutil::ParseInt64(strutil::TrimView(value.get_ref<const std::string&>()));
    return parsed && *parsed > 0 ? *parsed : 0;
  }
  // Booleans, null, arrays and objects end here, so `true` is not taken for 1.
  return 0;
}

std::int64_t competitorWorkflowCategoryIDFromRaw(std::string_view raw) {
  CategoryValue data;
  if (!competitorWorkflowCategoryEnvelopeData(raw, data)) return 0;
  return categoryIDIn(data);
}

std::int64_t competitorWorkflowCategoryLevel(std::string_view raw, std::int64_t category_id) {
  CategoryValue data;
  // The guard matters because categoryOwnID returns 0 for an object without an id; a category of 0
  // would match such objects and return their level.
  if (category_id < 1 || !competitorWorkflowCategoryEnvelopeData(raw, data)) return 0;
  return categoryLevelIn(data, category_id);
}

std::int64_t competitorWorkflowParentCategoryID(std::string_view raw, std::int64_t category_id) {
  CategoryValue data;
  if (!competitorWorkflowCategoryEnvelopeData(raw, data)) return 0;
  return categoryParentIn(data, category_id);
}

std::int64_t parentFromCategoryPath(const CategoryValue& value, std::int64_t category_id,
                                    const std::function<std::int64_t(const CategoryValue&)>& positive_int) {
  if (!value.is_array()) return 0;
  // `previous` holds the last usable id seen. For category 3, [1, "2", {"categoryId": 3}] moves it
  // from 1 to 2 and then returns 2.
  std::int64_t previous = 0;
  bool first = true;
  for (const CategoryValue& element : value) {
    std::int64_t id = 0;
    if (element.is_object()) {
      for (const char* key : kCategoryIDKeys) {
        auto it = element.find(key);
        if (it == element.end()) continue;
        if (id = positive_int(*it); id > 0) break;
      }
    } else {
      id = positive_int(element);
    }
    // Unusable entries are skipped without touching `previous`, so [1, null, 3] gives 1 as the
    // parent of 3.
    if (id <= 0) continue;
    // A category at the head has no predecessor, so it is recorded and the walk goes on: [3, 1, 3]
    // gives 1 for category 3. Unusable entries before the first usable id do not count as the
    // head.
    if (!first && id == category_id) return previous;
    first = false;
    previous = id;
  }
  return 0;
}

std::string CompetitorWorkflowCategoryDescriptionFromRaw(std::string_view raw, std::int64_t category_id) {
  CategoryValue data;
  // As with the level, a category below 1 would match objects that have no id.
  if (category_id < 1 || !competitorWorkflowCategoryEnvelopeData(raw, data)) return "";
  return categoryDescriptionIn(data, category_id);
}

std::expected<WorkflowCategoryReceipt, errors::Error> BuildCompetitorWorkflowCategoryReceiptContext(
    const ctx::Context& context, const std::string& output_dir, const WorkflowPlan& plan, std::int64_t category_id,
    std::string_view response) {
  if (auto valid = ValidateCompetitorWorkflowPlan(plan); !valid) return std::unexpected(valid.error());
  if (category_id <= 0) return std::unexpected(errors::New("category receipt requires one positive category_id"));
  // Cancellation is checked after the cheap argument checks and before the response is parsed or a
  // file is read.
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  // The response has to be well-formed JSON but need not report success; a failed envelope still
  // yields a receipt, with parent and level left at 0.
  if (response.empty() || !jsonstrict::Decode(response)) {
    return std::unexpected(errors::New("category receipt requires one valid JSON response"));
  }
  auto dir = canonicalCompetitorWorkflowOutputDir(output_dir);
  if (!dir) return std::unexpected(dir.error());
  // The hash covers the plan file on disk, not the `plan` argument, so that file and the request
  // file must both exist before this call.
  auto plan_file = competitorWorkflowDeliveryArtifact(pathutils::JoinPath(*dir, kWorkflowPlanFile));
  if (!plan_file) return std::unexpected(errors::Wrapf("bind category plan", plan_file.error()));
  auto request = competitorWorkflowDeliveryArtifact(pathutils::JoinPath(*dir, kWorkflowCategoryRequestFile));
  if (!request) return std::unexpected(errors::Wrapf("bind category request", request.error()));
  WorkflowCategoryReceipt receipt;
  receipt.schema_version = std::string(kWorkflowCategoryReceiptSchema);
  receipt.run_id = plan.RunID;
  receipt.plan_sha256 = plan_file->SHA256;
  receipt.request_sha256 = request->SHA256;
  // Hashed from memory, because the response file is published afterwards. The caller has to write
  // these exact bytes: even a final line feed added on writing makes the loader report a hash
  // mismatch.
  receipt.response_sha256 = strutil::SHA256Hex(response);
  receipt.category_id = category_id;
  receipt.parent_category_id = competitorWorkflowParentCategoryID(response, category_id);
  receipt.category_level = competitorWorkflowCategoryLevel(response, category_id);
  receipt.completed_at = competitorWorkflowReceiptTime();
  return receipt;
}

std::expected<WorkflowCategoryReceipt, errors::Error> LoadAndValidateCompetitorWorkflowCategoryReceiptContext(
    const ctx::Context& context, const std::string& output_dir, const WorkflowPlan& plan) {
  auto dir = canonicalCompetitorWorkflowOutputDir(output_dir);
  if (!dir) return std::unexpected(dir.error());
  auto bytes = readFileContext(context, pathutils::JoinPath(*dir, kWorkflowCategoryReceiptFile));
  // Returned without a wrapping message; a caller can test for the NotExist condition to tell a
  // run that has no receipt yet.
  if (!bytes) return std::unexpected(bytes.error());
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  auto receipt = decodeWorkflowReceiptBytes<WorkflowCategoryReceipt>(*bytes);
  if (!receipt) return std::unexpected(receipt.error());
  // Identity is checked before any bound file is hashed, so a receipt from another run is refused
  // as such and not as a hash mismatch.
  if (receipt->schema_version != kWorkflowCategoryReceiptSchema || receipt->run_id != plan.RunID ||
      receipt->category_id <= 0) {
    return std::unexpected(errors::New("category receipt identity is invalid"));
  }
  // The entries borrow the hash strings of `receipt`, which must stay alive and unmoved until the
  // loop ends. Their order decides which failure is reported when several files differ.
  const struct {
    const char* label;
    std::string_view file;
    const std::string& sha256;
  } bindings[] = {
      {"plan", kWorkflowPlanFile, receipt->plan_sha256},
      {"request", kWorkflowCategoryRequestFile, receipt->request_sha256},
      {"response", kWorkflowCategoryResponseFile, receipt->response_sha256},
  };
  for (const auto& b : bindings) {
    // Each file is hashed anew on every load, so a change made after the receipt was written is
    // noticed here.
    auto bound = competitorWorkflowDeliveryArtifact(pathutils::JoinPath(*dir, b.file));
    if (!bound) return std::unexpected(errors::Wrapf(std::string("validate category ") + b.label, bound.error()));
    if (bound->SHA256 != b.sha256) {
      return std::unexpected(errors::New(std::string("category ") + b.label + " hash mismatch"));
    }
  }
  return receipt;
}

}  // namespace sellbox::competitoranalysis
