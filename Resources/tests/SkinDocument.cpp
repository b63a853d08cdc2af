#include "SkinDocument.h"

#include <expat.h>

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
  for (int i = 0; attributes[i] != nullptr; i += 2) node->attributes.emplace(attributes[i], attributes[i + 1]);
  node->order = s->order++;
  node->line = static_cast<int>(XML_GetCurrentLineNumber(s->parser));
  node->parent = s->current;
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
  s->current = s->current->parent;
}

void Characters(void* data, const char* text, int length) {
  auto* s = static_cast<State*>(data);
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

std::string ReadSource(const std::string& name) {
  std::ifstream in(std::string(TESSARO_RESOURCES_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace PanelResourcesTest
