// The value sets that product-edit parameters are checked against. Each is
// built on its first read and never changes.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sellbox::app::productedit {

using NameSet = std::set<std::string, std::less<>>;

// Words a marketing text may repeat freely and must not begin with.
[[nodiscard]] const NameSet& smallWords();
// Words a marketing text must not contain, in the order they are reported.
[[nodiscard]] const std::vector<std::string>& forbiddenWords();
// Characters refused in a marketing text, each as its UTF-8 text.
[[nodiscard]] const NameSet& forbiddenSymbols();
// Keys of a product attribute entry, and of a SKU attribute entry (the same
// without operationType).
[[nodiscard]] const NameSet& attrKeys();
[[nodiscard]] const NameSet& skuAttrKeys();
// Keys agents use in place of an attribute key -> the key meant.
[[nodiscard]] const std::map<std::string, std::string, std::less<>>& attrKeyAliases();
[[nodiscard]] const NameSet& imageOps();
[[nodiscard]] const NameSet& itemOps();
[[nodiscard]] const NameSet& addDeleteOps();
[[nodiscard]] const NameSet& saleTypes();
[[nodiscard]] const NameSet& queryTypes();
// The 32 component names a query's componentList may hold.
[[nodiscard]] const NameSet& componentNames();
// Edit type -> the top-level parameters allowed for it; its keys are the
// accepted --type values.
[[nodiscard]] const std::map<std::string, NameSet, std::less<>>& allowedFields();

}  // namespace sellbox::app::productedit
