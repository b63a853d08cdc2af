// LControlFactory's registry and lookups: the control classes and the
// controls created from descriptors, the skin in use, the skin's font, the
// string tables and the named colourisers, parts, looks and look lists.
// Reading the skin and string-table XML is in ControlFactoryLoader.cpp.
#include "ControlBase/ControlFactory.h"

#include "ControlBase/Control.h"

namespace PX {

namespace {

constexpr const char* kFactorySource = "ControlBase\\ControlFactory";

// Looks up with find, so a miss leaves the store as it was and gives null, not an empty table.
RCPtr<LStringTable> CopyTable(const LControlFactory::StringTableStore& store, const WString& id) {
  const auto found = store.find(id);
  if (found == store.end()) {
    return nullptr;
  }
  return RCPtr<LStringTable>(new LStringTable(found->second));
}

template <class T>
RCPtr<T> FindByName(const std::map<WString, RCPtr<T>>& map, const WString& name) {
  const auto found = map.find(name);
  return found == map.end() ? RCPtr<T>() : found->second;
}

}  // namespace

// The items hold raw pointers into m_owned, which works because push_back on a deque leaves the
// existing strings where they are. A vector could move them when it grows, and a short text kept
// inside its string object would then leave a dangling pointer.
void XMLAttributeMap::Add(const WString& name, const WString& value) {
  m_owned.push_back(name.ToUTF8().GetData());
  const char* ownedName = m_owned.back().c_str();
  m_owned.push_back(value.ToUTF8().GetData());
  m_items.push_back({ownedName, m_owned.back().c_str()});
}

void XMLAttributeMap::AddUTF8(const char* name, const char* value) { m_items.push_back({name, value}); }

// Both go together, since items made by Add point into m_owned.
void XMLAttributeMap::Clear() {
  m_items.clear();
  m_owned.clear();
}

// Scans from the front, which is why the first of two equal names wins. Both texts must end at the
// same index: looking up "Name" against an item "NameX" stops at i = 4, where the item still has
// 'X', so it does not match.
const char* XMLAttributeMap::FindUTF8(const char16_t* name) const {
  for (const Item& item : m_items) {
    // An ASCII name matches its UTF-8 bytes; a byte of 0x80 or more matches no ASCII unit.
    std::size_t i = 0;
    while (name[i] != 0 && static_cast<unsigned char>(item.name[i]) == name[i]) ++i;
    if (name[i] == 0 && item.name[i] == 0) return item.value;
  }
  return nullptr;
}

LControlFactory::LControlFactory(const WString& applicationName) : m_applicationName(applicationName) {}

LControlFactory::~LControlFactory() = default;

PXRESULT LControlFactory::RegisterControlCreateFunction(const WString& className, ControlCreateFunction function) {
  m_classes.try_emplace(className, function);
  return S_OK;
}

ControlCreateFunction LControlFactory::GetControlCreateFunction(const WString& className) const {
  const auto found = m_classes.find(className);
  if (found == m_classes.end()) {
    ThrowError<std::runtime_error>({"PX::LControlFactory::GetControlCreateFunction", kFactorySource, 51});
  }
  return found->second;
}

RCPtr<LControl> LControlFactory::CreateControl(const RCPtr<LControlDescriptor>& descriptor,
                                               const RCPtr<LControl>& parent) {
  if (descriptor == nullptr) {
    return nullptr;
  }
  // An unregistered class throws before SetCreateFunction runs, so the same descriptor can be
  // tried again once the class is registered.
  if (descriptor->GetCreateFunction() == nullptr) {
    descriptor->SetCreateFunction(GetControlCreateFunction(descriptor->GetClass()));
  }
  const ControlCreateFunction create = descriptor->GetCreateFunction();
  // Registration accepts a null function, so the lookup can succeed and still give nothing to
  // call.
  if (create == nullptr) {
    return nullptr;
  }
  return create(parent, descriptor);
}

LControlDescriptor* LControlFactory::GetCurrentSkinRoot() const {
  // The sign is tested before the cast. With no skins loaded, the default index 0 fails as well,
  // because 0 >= 0.
  if (CurrentSkin < 0 || static_cast<std::uint32_t>(CurrentSkin) >= m_skins.GetCount()) {
    return nullptr;
  }
  return m_skins.GetAt(static_cast<std::uint32_t>(CurrentSkin)).Get();
}

RCPtr<LControlDescriptor> LControlFactory::FindControlDescriptor(const WString& name) const {
  const LControlDescriptor* root = GetCurrentSkinRoot();
  if (root == nullptr) {
    return nullptr;
  }
  const auto& children = root->GetChildren();
  // Runs backwards so that the last child of a name wins. The test comes before the decrement:
  // three children are visited as 2, 1, 0, and an empty list never enters the loop with a wrapped
  // index.
  for (std::uint32_t i = children.GetCount(); i-- > 0;) {
    const RCPtr<LControlDescriptor>& child = children.GetAt(i);
    if (child != nullptr && child->GetName() == name) {
      return child;
    }
  }
  return nullptr;
}

RCPtr<LControl> LControlFactory::CreateControlByName(const WString& name, LRootWindow* rootWindow) {
  RCPtr<LControlDescriptor> descriptor = FindControlDescriptor(name);
  if (descriptor == nullptr) {
    return nullptr;
  }
  // Must come before CreateControl, which hands this descriptor to the create function. It is the
  // skin's own descriptor, not a clone, so the flag stays set for later uses.
  if (descriptor->GetLayout() != nullptr) {
    descriptor->GetLayout()->IsVisible = true;
  }
  RCPtr<LControl> control = CreateControl(descriptor, nullptr);
  if (control != nullptr) {
    control->SetRootWindow(rootWindow);
  }
  return control;
}

RCPtr<LControlDescriptor> LControlFactory::CloneControlDescriptor(const RCPtr<LControlDescriptor>& templateDescriptor,
                                                                  const RCPtr<LLayoutDescriptor>& layout,
                                                                  const WString& name) {
  if (templateDescriptor == nullptr) {
    return nullptr;
  }
  RCPtr<LControlDescriptor> clone = templateDescriptor->Clone();
  clone->SetName(name);
  clone->SetLayoutDescriptor(layout);
  return clone;
}

PXRESULT LControlFactory::ApplySkin(const RCPtr<LControl>& control) {
  if (control == nullptr) {
    return E_FAIL;
  }
  // The lookup uses the skin that CurrentSkin selects now, so set the index before calling this to
  // move a control to another skin.
  RCPtr<LControlDescriptor> descriptor = FindControlDescriptor(control->GetName());
  if (descriptor == nullptr) {
    return E_FAIL;
  }
  return control->ApplyDescriptor(descriptor);
}

// Each output is written on its own, so callers should fill in defaults first. An empty name, size
// 0.5 and style 0 change only the style and return S_OK. S_FALSE is a success code, so FAILED()
// does not detect that nothing was written.
PXRESULT LControlFactory::GetSkinFont(WString& fontName, float& fontSize, std::int32_t& fontStyle) const {
  const LControlDescriptor* root = GetCurrentSkinRoot();
  if (root == nullptr || root->GetSkin() == nullptr) {
    return S_FALSE;
  }
  const LSkinDescriptor& skin = *root->GetSkin();
  bool written = false;
  if (!skin.FontName.IsEmpty()) {
    fontName = skin.FontName;
    written = true;
  }
  if (skin.FontSize >= 1.0f) {
    fontSize = skin.FontSize;
    written = true;
  }
  if (skin.FontStyle != -1) {
    fontStyle = skin.FontStyle;
    written = true;
  }
  return written ? S_OK : S_FALSE;
}

WString LControlFactory::TranslateFontName(const WString& name) const {
  const auto found = m_fontTranslations.find(name);
  return found == m_fontTranslations.end() ? name : found->second;
}

RCPtr<LStringTable> LControlFactory::GetFrameworkStringTable() const { return CopyTable(m_stringTables, u"Framework"); }

RCPtr<LStringTable> LControlFactory::GetApplicationStringTable() const {
  // The part before the bar is empty here: application "Tessaro" gives "|Tessaro".
  return CopyTable(m_stringTables, WString(u"|") + m_applicationName);
}

RCPtr<LStringTable> LControlFactory::GetStringTable(const LControl* parent, const WString& name) const {
  WString id;
  if (parent == nullptr) {
    id = m_applicationName;
  } else if (parent->GetDescriptor() != nullptr) {
    // Uses the parent's class, not its name, so equally named children of any parents of one class
    // get the same texts. A child "ok" under class "Framework.Button" reads "Framework.Button|ok".
    id = parent->GetDescriptor()->GetClass();
  } else {
    return nullptr;
  }
  id.Append(WString(u"|")).Append(name);
  return CopyTable(m_stringTables, id);
}

// These four lookups hand out the loaded object itself, unlike the string tables, so a change made
// through the result is seen by every other holder.
RCPtr<LColorizer> LControlFactory::FindColorizer(const WString& name) const { return FindByName(m_colorizers, name); }
RCPtr<LVisualPartDescriptor> LControlFactory::FindPart(const WString& name) const { return FindByName(m_parts, name); }
RCPtr<LLookDescriptor> LControlFactory::FindLook(const WString& name) const { return FindByName(m_looks, name); }
RCPtr<LLookList> LControlFactory::FindLookList(const WString& name) const { return FindByName(m_lookLists, name); }

}  // namespace PX
