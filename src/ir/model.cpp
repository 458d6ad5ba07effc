#include "ir/model.hpp"

namespace sellbox::ir {

bool WorkflowMetadata::Empty() const {
  return Resource.empty() && Phase.empty() && Requires.empty() && Produces.empty() && EffectTarget.empty() &&
         RetryStrategy.empty() && NextActions.empty();
}

const Product* Catalog::FindProduct(std::string_view id) const {
  for (const Product& product : Products) {
    if (product.ID == id) return &product;
  }
  return nullptr;
}

const Tool* Catalog::FindTool(std::string_view productID, std::string_view cliName) const {
  const Product* product = FindProduct(productID);
  if (product == nullptr) return nullptr;
  for (const Tool& tool : product->Tools) {
    if (tool.CLIName == cliName) return &tool;
  }
  return nullptr;
}

}  // namespace sellbox::ir
