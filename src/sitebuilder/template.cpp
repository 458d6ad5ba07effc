#include "sitebuilder/template.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::sitebuilder {

nlohmann::ordered_json CreateResultJSON(const CreateResult&) { return nlohmann::ordered_json::object(); }
std::expected<std::string, errors::Error> ExtractEmbeddedTemplate(const std::string&) {
  return std::unexpected(errors::New("templates: not built yet"));
}
std::expected<CreateResult, errors::Error> CreateProject(const std::string&, const std::string&, const std::string&,
                                                         const std::string&, const std::vector<std::string>&, bool,
                                                         const std::optional<RemoteOrigin>&) {
  return std::unexpected(errors::New("templates: not built yet"));
}
std::expected<void, errors::Error> ValidateTemplateID(const std::string&) {
  return std::unexpected(errors::New("templates: not built yet"));
}
std::expected<ExtractedTemplate, errors::Error> ExtractTemplateZip(std::string_view, const std::string&,
                                                                   std::ostream&, const TemplateZipLimits&) {
  return std::unexpected(errors::New("templates: not built yet"));
}

}  // namespace sellbox::sitebuilder
