/*
 * Builds a tree of nodes from XML text with Expat and works out where a control of that tree lies.
 * ParseDocument hands a State to three callbacks: Start hangs a node under the current one and
 * descends, Characters adds text to it, End climbs back. Parents own their children, while the
 * parent and current pointers only refer. The remaining functions read a finished tree, except
 * ReadSource, which supplies the text to parse.
 */
#include "SkinDocument.h"

#include <expat.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

namespace PanelResourcesTest {

namespace {

struct State {
  std::unique_ptr<Node> root;
  Node* current = nullptr;
  int order = 0;
  XML_Parser parser = nullptr;
};

void Start(void* data, const char* name, const char** attributes) {
  auto* s = static_cast<State*>(data);
  auto node = std::make_unique<Node>();
  node->name = name;
  // Expat passes names and values alternately in one array ended by a null pointer, hence the step
  // of two.
  for (int i = 0; attributes[i] != nullptr; i += 2) node->attributes.emplace(attributes[i], attributes[i + 1]);
  node->order = s->order++;
  node->line = static_cast<int>(XML_GetCurrentLineNumber(s->parser));
  node->parent = s->current;
  // Taken before the move below empties node, since the parser must still descend into it.
  Node* raw = node.get();
  if (s->current == nullptr) {
    s->root = std::move(node);
  } else {
    s->current->children.push_back(std::move(node));
  }
  s->current = raw;
}

void End(void* data, const char*) {
  auto* s = static_cast<State*>(data);
  // Closing the root leaves current null, which is why Characters checks it.
  s->current = s->current->parent;
}

void Characters(void* data, const char* text, int length) {
  auto* s = static_cast<State*>(data);
  // Expat may deliver one text in several calls. Each call stays a run of its own, so that tests
  // can count them.
  if (s->current != nullptr) s->current->runs.emplace_back(text, static_cast<std::size_t>(length));
}

}  // namespace

std::unique_ptr<Node> ParseDocument(const std::string& text) {
  State s;
  s.parser = XML_ParserCreate(nullptr);
  XML_SetUserData(s.parser, &s);
  XML_SetElementHandler(s.parser, Start, End);
  XML_SetCharacterDataHandler(s.parser, Characters);
  const bool ok = XML_Parse(s.parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(s.parser);
  return ok ? std::move(s.root) : nullptr;
}

std::vector<const Node*> AllElements(const Node& root) {
  std::vector<const Node*> out;
  std::function<void(const Node&)> walk = [&](const Node& n) {
    out.push_back(&n);
    for (const auto& c : n.children) walk(*c);
  };
  walk(root);
  return out;
}

// The siblings map must already hold each control that this one is placed against, so callers
// resolve in document order.
bool Resolve(const Node& c, const std::map<std::string, Box>& siblings, int clientW, int clientH, Box& out) {
  int pos[2];
  int size[2];
  for (int axis = 0; axis < 2; ++axis) {
    const std::string a = axis == 0 ? "X" : "Y";
    const int client = axis == 0 ? clientW : clientH;
    auto num = [&](const std::string& n, double def) { return c.Find(n) ? std::stod(c.Get(n)) : def; };
    const double anchor = num(a + "PlacementAnchor", 0);
    const std::string posKind = c.Find(a + "PositionToControl") ? c.Get(a + "PositionToControl") : "Client";
    double p;
    if (posKind == "Client" || posKind == "Parent") {
      p = num(a + "PositionRel", 0) * client + num(a + "PositionAbs", 0);
    } else {
      auto it = siblings.find(posKind);
      if (it == siblings.end()) return false;
      const int origin = axis == 0 ? it->second.x : it->second.y;
      const int length = axis == 0 ? it->second.w : it->second.h;
      p = origin + num(a + "PositionRel", 0) * length + num(a + "PositionAbs", 0);
    }
    const std::string sizeKind = c.Find(a + "SizeToControl") ? c.Get(a + "SizeToControl") : "Self";
    double s;
    if (sizeKind == "Self") {
      s = num(a + "SizeAbs", axis == 0 ? 16 : 40);
    } else if (sizeKind == "Client" || sizeKind == "Parent") {
      const double d = num(a + "SizeRel", 0) * client + num(a + "SizeAbs", 0) - p;
      // The part right of the anchor must fill the distance d. With client 324, position 162,
      // SizeRel 1 and anchor 0.5, d is 162 and s is 324, which puts the left edge at 162 - 0.5 *
      // 324 = 0.
      s = d > 0 && anchor < 1 ? d / (1 - anchor) : 0;
    } else {
      return false;
    }
    pos[axis] = static_cast<int>(std::lround(p - anchor * s));
    size[axis] = static_cast<int>(std::lround(s));
  }
  out = {pos[0], pos[1], size[0], size[1]};
  return true;
}

std::vector<const Node*> ChildControls(const Node& subControl) {
  auto skins = subControl.Children("Skin");
  return skins.empty() ? std::vector<const Node*>{} : skins.front()->Children("SubControl");
}

std::string ReadSource(const std::string& name) {
  std::ifstream in(std::string(TESSARO_RESOURCES_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened gives an empty string, which ParseDocument then answers with
  // null.
  text << in.rdbuf();
  return text.str();
}

}  // namespace PanelResourcesTest
