// The value sets that product-edit parameters are checked against. Each is
// built on its first read and never changes.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sellbox::app::productedit {

using nameSet = std::set<std::string, std::less<>>;

// Words a marketing text may repeat freely and must not begin with.
[[nodiscard]] const nameSet& productEditSmallWords();
// Words a marketing text must not contain, in the order they are reported.
[[nodiscard]] const std::vector<std::string>& productEditForbiddenWords();
// Characters refused in a marketing text, each as its UTF-8 text.
[[nodiscard]] const nameSet& productEditForbiddenSymbols();
// Keys of a product attribute entry, and of a SKU attribute entry (the same
// without operationType).
[[nodiscard]] const nameSet& productEditAttrKeys();
[[nodiscard]] const nameSet& productEditSKUAttrKeys();
// Keys agents use in place of an attribute key -> the key meant.
[[nodiscard]] const std::map<std::string, std::string, std::less<>>& productEditAttrKeyAliases();
[[nodiscard]] const nameSet& productEditImageOps();
[[nodiscard]] const nameSet& productEditItemOps();
[[nodiscard]] const nameSet& productEditAddDeleteOps();
[[nodiscard]] const nameSet& productEditSaleTypes();
[[nodiscard]] const nameSet& productEditQueryTypes();
// The 32 component names a query's componentList may hold.
[[nodiscard]] const nameSet& productEditComponents();
// Edit type -> the top-level parameters allowed for it; its keys are the
// accepted --type values.
[[nodiscard]] const std::map<std::string, nameSet, std::less<>>& productEditAllowedFields();

}  // namespace sellbox::app::productedit
