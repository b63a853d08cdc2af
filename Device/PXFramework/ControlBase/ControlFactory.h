// The control factory: the registry of control classes, everything read from
// the skin and string-table XML, and the skin in use.
//
// The application creates one factory with its name, registers its control
// classes, loads the string tables and skins, and creates each root
// window's content by name; controls ask it for their texts and for template
// children while they run:
//
//   PX::RCPtr<PX::LControlFactory> factory(new PX::LControlFactory(u"Tessaro"));
//   factory->RegisterControlCreateFunction(u"Framework.Button", &CreateButton);
//   if (FAILED(factory->LoadSkinData(u"::", 0x0407))) { /* start-up error */ }
//   PX::RCPtr<PX::LControl> content = factory->CreateControlByName(u"mainControl", rootWindow);
//
// Sources. "::" names the program's resources of type "PXXML"
// (FRAMEWORK_STRINGS, APP_STRINGS, APP_SKINS); any other skin path is a
// folder holding FrameworkStrings.xml, StringTables.xml and Skins.xml. Part
// image and mask files are named relative to the same place (SourcePrefix).
//
// Loading only adds: a later document adds to the maps of an earlier one and
// a name defined again keeps its first definition; a string loaded again
// appends its text to the first (load the string tables once).
//
// The XML is matched exactly and case-sensitively. Unknown elements and
// attributes are ignored; an element that lacks what it needs, or refers to
// a name not defined before it, is dropped on its own. A SubControl without
// Class or Name ends the load with E_FAIL, keeping what was read before it;
// so does a document Expat refuses (GetLastXMLError says why and where).
// Counts from the document are bounded (kMaxLooksPerList) and every index
// from it is checked, so no document makes the factory allocate without
// limit or write outside a record.
//
// Threads: user-interface thread only; nothing is locked.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "ControlBase/SkinDescriptors.h"
#include "ControlBase/StringTable.h"
#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/Pair.h"
#include "Utilities/Storage/RCPtrArray.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

class LRootWindow;

// The attributes of one XML element, by name; a name given twice keeps its
// first value. The texts stay UTF-8, as Expat gives them, until a reader
// converts the one it wants.
class XMLAttributeMap {
 public:
  // Copies both texts.
  void Add(const WString& name, const WString& value);
  // Borrows both texts: they must outlive the map's use (Expat's, during its
  // callback).
  void AddUTF8(const char* name, const char* value);
  void Clear();
  // The value in UTF-8, or null when the attribute is absent. Names looked
  // up are ASCII, as every attribute name of the skin and string documents.
  const char* FindUTF8(const char16_t* name) const;
  std::uint32_t GetCount() const { return static_cast<std::uint32_t>(m_items.size()); }

 private:
  struct Item {
    const char* name;
    const char* value;
  };
  std::vector<Item> m_items;
  std::deque<std::string> m_owned;  // the texts of Add
};

class LControlFactory : public virtual LRefCountedObject {
 public:
  // The string-table IDs and text store: ID to (key to text).
  using StringTableStore = std::map<WString, LStringTable::Entries>;
  using SkinList = RCPtrArray<LControlDescriptor, 1, 0>;

  // The most slots a LookList may ask for; a larger NumLooks drops the list.
  static constexpr std::int32_t kMaxLooksPerList = 4096;

  explicit LControlFactory(const WString& applicationName);
  ~LControlFactory() override;

  // ---- Control classes ----

  // Registers a class; a name already registered keeps its first function.
  // Returns 0 either way.
  PXRESULT RegisterControlCreateFunction(const WString& className, ControlCreateFunction function);
  // The registered function; throws a runtime error for an unknown class.
  ControlCreateFunction GetControlCreateFunction(const WString& className) const;

  // A new control from the descriptor under the parent (null: top level).
  // The descriptor's create function is looked up at its first creation and
  // kept. Throws for an unregistered class (nothing is cached then).
  RCPtr<LControl> CreateControl(const RCPtr<LControlDescriptor>& descriptor, const RCPtr<LControl>& parent);
  // The last top-level SubControl of the current skin with that name, or null.
  RCPtr<LControlDescriptor> FindControlDescriptor(const WString& name) const;
  // Creates that top-level control (always visible: its descriptor's layout
  // is marked visible) and attaches it to the root window. Null when the
  // current skin has no such top-level control.
  RCPtr<LControl> CreateControlByName(const WString& name, LRootWindow* rootWindow);
  // A clone of the template with its own name and layout.
  RCPtr<LControlDescriptor> CloneControlDescriptor(const RCPtr<LControlDescriptor>& templateDescriptor,
                                                   const RCPtr<LLayoutDescriptor>& layout, const WString& name);
  // Applies the current skin's top-level descriptor of the control's name to
  // it. E_FAIL for a null control or one that is not top level in the skin.
  PXRESULT ApplySkin(const RCPtr<LControl>& control);
  // The current top-level skin's font: the name when not empty, the size
  // when at least 1, the style when not -1. 0 when anything was written,
  // 1 when nothing was (also with no skin or CurrentSkin out of range).
  PXRESULT GetSkinFont(WString& fontName, float& fontSize, std::int32_t& fontStyle) const;

  // ---- Loading ----

  // Loads the string tables, then the skins, from "::" (the resources) or a
  // skin folder. A negative result of the string tables is returned at once.
  PXRESULT LoadSkinData(const WString& skinPath, std::int32_t lcid);
  // Loads the two string-table documents in the language the locale falls
  // back to (the passes are described in ControlFactoryLoader.cpp). 0, or
  // E_OUTOFMEMORY when a file buffer cannot be had. A missing resource is
  // skipped; the errors of opening or reading a file reach the caller.
  PXRESULT LoadStringTables(const WString& frameworkSource, const WString& applicationSource, std::int32_t lcid);
  // Loads one skin document. E_FAIL for a missing resource or file, a
  // document Expat refuses or a SubControl without Class or Name;
  // E_OUTOFMEMORY when the file buffer cannot be had. CurrentSkin becomes 0.
  PXRESULT LoadSkins(const WString& source);
  // Parses one document in the current mode: 0 or E_FAIL. A length of 0
  // means a NUL-terminated byte string (never use it for UTF-16 text).
  PXRESULT ParseXML(const void* buffer, std::uint32_t length);

  // The translation of a font name for the current locale, or the name.
  WString TranslateFontName(const WString& name) const;

  // Attribute readers: whether the attribute exists; an absent one leaves
  // the output untouched.
  // The text as written.
  static bool GetAttribute(const XMLAttributeMap& attributes, const char16_t* name, WString& value);
  // true exactly for "True".
  static bool GetBoolAttribute(const XMLAttributeMap& attributes, const char16_t* name, bool& value);
  // The leading decimal number (0 when none), read in the "C" locale and
  // held within the float range.
  static bool GetFloatAttribute(const XMLAttributeMap& attributes, const char16_t* name, float& value);
  // "0x" and up to four hex digits, else the leading decimal number (0 when
  // none), held within the 32-bit range.
  static bool GetIntAttribute(const XMLAttributeMap& attributes, const char16_t* name, std::int32_t& value);

  // ---- String tables ----

  // New tables, copies of the store; null when the table does not exist.
  RCPtr<LStringTable> GetFrameworkStringTable() const;
  RCPtr<LStringTable> GetApplicationStringTable() const;
  // The table of the control named name under parent: "<parent's class>|name",
  // "<application name>|name" at the top level. Null also for a parent that
  // was built from no descriptor.
  RCPtr<LStringTable> GetStringTable(const LControl* parent, const WString& name) const;

  // ---- What was loaded ----

  const WString& GetApplicationName() const { return m_applicationName; }
  const WString& GetSourcePrefix() const { return m_sourcePrefix; }
  // The locale of the last string-table pass.
  std::int32_t GetLCID() const { return m_lcid; }
  const SkinList& GetSkins() const { return m_skins; }
  const StringTableStore& GetStringTableStore() const { return m_stringTables; }
  RCPtr<LColorizer> FindColorizer(const WString& name) const;
  RCPtr<LVisualPartDescriptor> FindPart(const WString& name) const;
  RCPtr<LLookDescriptor> FindLook(const WString& name) const;
  RCPtr<LLookList> FindLookList(const WString& name) const;
  // Expat's text and line of the last refused document, or the message of
  // the error that stopped the last load (line where it stopped).
  const WString& GetLastXMLError() const { return m_lastXMLError; }
  std::int32_t GetLastXMLErrorLine() const { return m_lastXMLErrorLine; }

  // Index into GetSkins() of the skin in use; the application sets it from
  // the user's choice. Any value is safe: an index outside the skins finds
  // nothing.
  std::int32_t CurrentSkin = 0;

  // ---- Expat's callbacks and the element handlers they lead to ----

  static void OnXMLStartElement(void* userData, const char* name, const char** attributes);
  static void OnXMLEndElement(void* userData, const char* name);
  static void OnXMLCharacterData(void* userData, const char* text, int length);
  void XMLStartElement(const WString& name, const XMLAttributeMap& attributes);
  void XMLEndElement(const WString& name);

 private:
  struct ElementHandler;
  static const ElementHandler kElementHandlers[];

  // The descriptor of the current skin, or null when CurrentSkin is out of range.
  LControlDescriptor* GetCurrentSkinRoot() const;
  // Reads a source into bytes: 0, E_FAIL (resource or file missing),
  // E_OUTOFMEMORY. rethrowFileErrors lets the file's own errors through.
  PXRESULT ReadSource(const WString& source, std::vector<char>& owned, const void*& bytes, std::uint32_t& length,
                      bool rethrowFileErrors);
  // One string-table pass over a document: the number of matching Locales.
  std::int32_t RunStringPass(const void* bytes, std::uint32_t length, std::int32_t lcid);
  void ResetParseState();

  void OnApplication(const XMLAttributeMap& attributes);
  void OnStringTable(const XMLAttributeMap& attributes);
  void OnString(const XMLAttributeMap& attributes);
  void OnLocale(const XMLAttributeMap& attributes);
  void OnColorizer(const XMLAttributeMap& attributes);
  void OnPart(const XMLAttributeMap& attributes);
  void OnLooks(const XMLAttributeMap& attributes);
  void OnLook(const XMLAttributeMap& attributes);
  void OnClientPart(const XMLAttributeMap& attributes);
  void OnTextProperties(const XMLAttributeMap& attributes);
  void OnNonClientPart(const XMLAttributeMap& attributes);
  void OnLookLists(const XMLAttributeMap& attributes);
  void OnLookList(const XMLAttributeMap& attributes);
  void OnSkin(const XMLAttributeMap& attributes);
  void OnFontLocale(const XMLAttributeMap& attributes);
  void OnFontXLat(const XMLAttributeMap& attributes);
  void OnSubControl(const XMLAttributeMap& attributes);
  void OnCreateParamList(const XMLAttributeMap& attributes);
  void OnCreateParam(const XMLAttributeMap& attributes);
  void ReadLayout(const XMLAttributeMap& attributes, bool topLevel, LLayoutDescriptor& layout);
  void OnCharacterData(const char* text, int length);
  // Records the message, stops the parser; later callbacks do nothing.
  void StopParse(const char* message);
  // The descriptor that elements apply to: null outside every skin and
  // inside a dropped SubControl.
  LControlDescriptor* OpenDescriptor() const {
    return m_droppedSubControls == 0 ? m_currentDescriptor.Get() : nullptr;
  }

  WString m_applicationName;
  WString m_sourcePrefix;
  std::map<WString, ControlCreateFunction> m_classes;
  SkinList m_skins;
  StringTableStore m_stringTables;
  std::map<WString, RCPtr<LColorizer>> m_colorizers;
  std::map<WString, RCPtr<LVisualPartDescriptor>> m_parts;
  std::map<WString, RCPtr<LLookDescriptor>> m_looks;
  std::map<WString, RCPtr<LLookList>> m_lookLists;
  std::map<WString, WString> m_fontTranslations;
  WString m_lastXMLError;
  std::int32_t m_lastXMLErrorLine = 0;

  // Parse state (see the loader in ControlFactoryLoader.cpp).
  struct CurrentFont {
    bool inheritsFromParent = false;
    bool sizeIsRelative = false;
    WString name;
    float size = 0.0f;
    std::int32_t style = -1;
  };
  void* m_parser = nullptr;          // the Expat parser of the parse under way
  XMLAttributeMap m_attributes;      // reused by every start element
  bool m_parseStopped = false;       // a handler stopped the parse; later callbacks do nothing
  bool m_rootPending = false;
  bool m_stringMode = false;
  std::int32_t m_lcid = 0;
  std::int32_t m_matchedLocales = 0;
  bool m_localeMatched = false;
  LStringTable::Entries* m_currentTable = nullptr;  // node of m_stringTables (never removed)
  WString* m_currentEntry = nullptr;                // text in m_currentTable
  WString m_currentID;
  bool m_inCreateParam = false;
  WString m_createParamText;  // the runs of the open CreateParam
  bool m_createParamHasText = false;
  RCPtr<LControlDescriptor> m_currentDescriptor;
  // SubControls open but dropped (outside every skin, or nested too deep).
  std::int32_t m_droppedSubControls = 0;
  RCPtr<LLookDescriptor> m_currentLook;
  RCPtr<LLookList> m_currentLookList;
  RCPtr<LStringTable> m_currentCreateParams;
  bool m_inLooks = false;
  CurrentFont m_currentFont;
  bool m_hasFontLocale = false;
  std::int32_t m_fontLocale = 0;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LControlFactory, "class PX::LControlFactory");
