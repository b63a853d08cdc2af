// The panel's XML documents as a small tree, read with Expat, for the tests
// that check what an author wrote: every element with its attributes, the
// character-data runs Expat delivered for it, and its document position.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace PanelResourcesTest {

struct Node {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::vector<std::unique_ptr<Node>> children;
  std::vector<std::string> runs;  // character data, run by run
  Node* parent = nullptr;
  int order = 0;  // position of the start tag in the document
  int line = 0;

  const std::string* Find(const std::string& attribute) const {
    auto it = attributes.find(attribute);
    return it == attributes.end() ? nullptr : &it->second;
  }
  std::string Get(const std::string& attribute) const {
    const std::string* v = Find(attribute);
    return v ? *v : std::string();
  }
  std::string Text() const {
    std::string t;
    for (const auto& r : runs) t += r;
    return t;
  }
  // Direct children with the element name.
  std::vector<const Node*> Children(const std::string& element) const {
    std::vector<const Node*> out;
    for (const auto& c : children) {
      if (c->name == element) out.push_back(c.get());
    }
    return out;
  }
};

// The document's root element; null when Expat refuses the text.
std::unique_ptr<Node> ParseDocument(const std::string& text);

// Every element of the tree in document order.
std::vector<const Node*> AllElements(const Node& root);

// A control's rectangle in its parent's client area, for the layouts this
// skin uses for the panel's own controls: a place given absolutely or
// relative to an earlier sibling, a size given absolutely or to the client
// area's far edge. False for any other layout.
struct Box {
  int x, y, w, h;
};
bool Resolve(const Node& subControl, const std::map<std::string, Box>& siblings, int clientW, int clientH, Box& out);

// The child controls of a SubControl (those of its nested Skin).
std::vector<const Node*> ChildControls(const Node& subControl);

// The text of one of the panel's source files (Resources/<name>).
std::string ReadSource(const std::string& name);

}  // namespace PanelResourcesTest
