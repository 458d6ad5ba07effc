// Element trees of office package parts (pugixml) and the helpers every
// editor of them shares: elements found by namespace and local name whatever
// prefix the writer chose, text set in place, walks without recursion, and a
// part written back as it was read. Defined in xml.cpp beside the streaming
// reader.
#pragma once

#include <cstddef>
#include <functional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace sellbox::docs::xmltree {

// The namespaces the editors look elements up in; Any takes the local name
// alone.
enum class NS { Main, PackageRels, ContentTypes, Drawing, ExcelMain, DocPropsVT, Any };

// A part's tree, and whether an edit changed it (so it is written back).
struct XmlPart {
  pugi::xml_document Doc;
  bool Dirty = false;
};

// Whether `n` is the element `local` of namespace `ns`. A name no declaration
// in scope binds (hand-written parts) is taken by its local name, as the
// reader takes it.
[[nodiscard]] bool is(pugi::xml_node n, NS ns, std::string_view local);

[[nodiscard]] pugi::xml_node child(pugi::xml_node parent, NS ns, std::string_view local);

// The name a new child of `parent` in its namespace is written with.
[[nodiscard]] std::string qname(pugi::xml_node parent, std::string_view local);

[[nodiscard]] pugi::xml_node addChild(pugi::xml_node parent, std::string_view local);

[[nodiscard]] std::string textOf(pugi::xml_node n);

// The element's text set in place: its one text node takes the new value
// (in the old one's memory when it fits). The tree's memory is given back
// only when the document goes, so a node made anew on every edit would grow
// it with each insertion that rewrites the references.
void setText(pugi::xml_node n, const std::string& text);

// Every element under `top` in document order, `skip`'s content left out;
// no recursion, so a deep part costs no stack.
void forEachElement(pugi::xml_node top, pugi::xml_node skip, const std::function<void(pugi::xml_node)>& fn);

// How deep elements nest below `top`, counted as the readers count them:
// the document element is at depth 1, text and other nodes are no level.
[[nodiscard]] std::size_t depthOf(pugi::xml_node top);

[[nodiscard]] std::string serialize(const pugi::xml_document& doc);

}  // namespace sellbox::docs::xmltree
