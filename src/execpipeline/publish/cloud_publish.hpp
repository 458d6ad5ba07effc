// Publish results the cloud material analysis already produced: products
// wrapped in envelopes {product, publish_result, publish_mode}, and their
// reading into uniform result rows. Nothing here fails except decoding.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "ir/json_value.hpp"

namespace sellbox::execpipeline {

struct CloudProduct {
  ir::JSONValue Product;
  // The envelope's publish_result (with the envelope's publish_mode put in
  // it when there is one); absent for a plain product.
  ir::JSONValue PublishResult;
};
// An object that is no envelope comes back as the product itself.
[[nodiscard]] CloudProduct unwrapCloudProduct(const nlohmann::ordered_json& object);

// One row {index, productId, success, ...} of a publish result; success
// needs the cloud's success and an all-digit product id.
[[nodiscard]] nlohmann::ordered_json cloudPublishResultFromItem(long long index,
                                                                const nlohmann::ordered_json& publishResult);

struct CloudPublishResults {
  std::vector<nlohmann::ordered_json> Rows;
  long long Succeeded = 0;
  long long Failed = 0;
  long long Total = 0;
  bool Found = false;
};
// The rows of every envelope of a document (an object or a list of objects,
// numbered from 1 among the objects).
[[nodiscard]] CloudPublishResults extractCloudPublishResults(const nlohmann::ordered_json& document);

// The pieces of a row; a nullptr stands for an absent value.
[[nodiscard]] std::string cloudProductID(const nlohmann::ordered_json* value);
[[nodiscard]] std::string cloudFieldString(const nlohmann::ordered_json* value);
[[nodiscard]] bool isNumericQualityScore(const nlohmann::ordered_json* value);
// "draft" or "product" for exactly those words (trimmed, any case), else "".
[[nodiscard]] std::string publishTypeFromMode(std::string_view mode);
struct ResolvedPublishType {
  std::string Type;    // "draft" or "product"
  std::string Source;  // "publish_mode" or "derived_from_quality_score"
};
[[nodiscard]] ResolvedPublishType resolvePublishType(const nlohmann::ordered_json& result,
                                                     const nlohmann::ordered_json& model);
[[nodiscard]] std::string derivePublishType(const nlohmann::ordered_json& model);

}  // namespace sellbox::execpipeline
