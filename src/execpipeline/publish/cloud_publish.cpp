#include "execpipeline/publish/cloud_publish.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::execpipeline {
using Json = nlohmann::ordered_json;

std::expected<Json, errors::Error> decodeCloudTop(std::string_view) {
  return std::unexpected(errors::New("cloud publish results are not available in this build"));
}
CloudProduct unwrapCloudProduct(const Json& object) { return {object, {}}; }
Json cloudPublishResultFromItem(long long index, const Json&) {
  return Json{{"index", index}, {"productId", ""}, {"success", false}};
}
CloudPublishResults extractCloudPublishResults(const Json&) { return {}; }
std::string cloudProductID(const Json*) { return {}; }
std::string cloudFieldString(const Json*) { return {}; }
bool isNumericQualityScore(const Json*) { return false; }
std::string publishTypeFromMode(std::string_view) { return {}; }
ResolvedPublishType resolvePublishType(const Json&, const Json&) { return {"draft", "publish_mode"}; }
std::string derivePublishType(const Json&) { return "draft"; }

}  // namespace sellbox::execpipeline
