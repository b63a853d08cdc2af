// The skin and string-table loader of the control factory.
//
// Expat drives a flat state machine: one start and one end handler on the
// factory, and nesting kept by a few "current" records rather than a stack.
// An element is recognised by its name wherever it occurs; an element that
// lacks what it needs is dropped on its own.
//
// String-table passes. A string document is parsed once per language tried;
// a Locale contributes only when its LCID is the pass's. The framework
// document is tried with the requested locale, then its primary language
// (0x7C04 for the traditional Chinese locales 0x404, 0xC04 and 0x1404), then
// English (9), until a pass matches any Locale; the application document
// with the locale the framework texts settled on, then English. The choice
// is per document: once a language matches, texts the document lacks in it
// stay absent.
//
// Expat is a C library: nothing may unwind through it. A handler that fails
// records its message as the last XML error, stops the parser and lets the
// callbacks that Expat still delivers fall through.
#include <expat.h>
#include <locale.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "ControlBase/ControlFactory.h"
#include "LibLoaderApi.h"
#include "System/File.h"
#include "System/ResourceModule.h"

namespace PX {

namespace {

constexpr const char* kFactoryLoaderSource = "ControlBase\\ControlFactory";

// SubControls nested deeper than this are dropped with everything inside
// them: the descriptor tree is released and built by recursion.
constexpr std::int32_t kMaxControlDepth = 256;

// Locales whose framework texts fall back to traditional Chinese (0x7C04).
constexpr std::int32_t kTraditionalChineseLocales[] = {0x404, 0xC04, 0x1404};
// No Locale is matched loosely: OnLocale compares whole numbers, so this pass takes only a Locale
// whose LCID reads as 0x7C04, not one marked 0x404.
constexpr std::int32_t kTraditionalChinese = 0x7C04;
// The bare primary language, without a region. A Locale marked 0x409 does not satisfy a pass that
// runs with 9.
constexpr std::int32_t kEnglish = 9;

// Converting a double beyond float's range is undefined in C++, so the value is clamped before the
// cast: 1e300 becomes FLT_MAX, and so does infinity. NaN fails both comparisons and therefore
// needs its own test, which gives 0.
float ToFloat(double value) {
  if (std::isnan(value)) return 0.0f;
  if (value > FLT_MAX) return FLT_MAX;
  if (value < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(value);
}

// The terminating NUL also yields -1, so a loop that stops on a negative digit cannot run past the
// end of the text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The leading decimal number as atoi reads it (blanks, sign, digits), held
// within the 32-bit range instead of overflowing.
std::int32_t LeadingInt(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  // Only one sign is consumed. "+-5" stops at the second sign with no digits read and gives 0, as
  // does text that holds no number.
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  std::int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // The cap is one above INT_MAX, 2147483648, so that "-2147483648" still comes out exactly.
    // Capping inside the loop keeps the 64-bit value from overflowing however many digits follow;
    // "99999999999" ends at the cap and is lowered to 2147483647 below.
    if (value > std::int64_t{INT_MAX} + 1) value = std::int64_t{INT_MAX} + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<std::int32_t>(value);
}

// The leading number as the C library reads it in the "C" locale (decimal
// or hexadecimal, with exponent), 0 when none, as StringT::ToDouble.
double LeadingDouble(const char* text) {
  // Created on the first call and kept for the life of the process. With plain strtod a host that
  // has set a locale with a decimal comma would read "0.5" as 0.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text, nullptr, c);
}

// The text's position kind: "Parent"/"Screen" 0, "Client"/"Active Window" 1,
// "Self" (sizes only) 2, any other text a control named by it.
std::int32_t ControlKind(const char* text, bool size, WString& controlName) {
  // The words are matched exactly, case included: "parent" is not a keyword but the name of a
  // control.
  auto is = [text](const char* word) { return std::strcmp(text, word) == 0; };
  if (is("Parent") || is("Screen")) return kPositionToParent;
  if (is("Client") || is("Active Window")) return kPositionToClient;
  if (size && is("Self")) return kSizeToSelf;
  // The name is written only on this path. For a keyword the caller's string keeps what it held,
  // so the kind has to be consulted before the name.
  controlName = WString(text);
  if (size) return kSizeToNamed;
  return kPositionToNamed;
}

}  // namespace

// One row of the dispatch table: the element's name, the kind of document it counts in, and the
// member function that XMLStartElement calls on the factory. Rows exist for start tags only; what
// happens at an end tag is decided by name in XMLEndElement.
struct LControlFactory::ElementHandler {
  enum Mode { kBoth, kStrings, kSkins };
  std::u16string_view name;
  Mode mode;
  void (LControlFactory::*handle)(const XMLAttributeMap&);
};

// Searched from top to bottom with an exact comparison. The names are distinct, so the order of
// the rows does not matter. An element without a row for the current mode is ignored, but its
// children still reach the table, because nesting plays no part in the lookup.
const LControlFactory::ElementHandler LControlFactory::kElementHandlers[] = {
    {u"Application", ElementHandler::kBoth, &LControlFactory::OnApplication},
    {u"StringTable", ElementHandler::kStrings, &LControlFactory::OnStringTable},
    {u"String", ElementHandler::kStrings, &LControlFactory::OnString},
    {u"Locale", ElementHandler::kStrings, &LControlFactory::OnLocale},
    {u"SubControl", ElementHandler::kSkins, &LControlFactory::OnSubControl},
    {u"Part", ElementHandler::kSkins, &LControlFactory::OnPart},
    {u"Colorizer", ElementHandler::kSkins, &LControlFactory::OnColorizer},
    {u"Look", ElementHandler::kSkins, &LControlFactory::OnLook},
    {u"ClientPart", ElementHandler::kSkins, &LControlFactory::OnClientPart},
    {u"NonClientPart", ElementHandler::kSkins, &LControlFactory::OnNonClientPart},
    {u"TextProperties", ElementHandler::kSkins, &LControlFactory::OnTextProperties},
    {u"Looks", ElementHandler::kSkins, &LControlFactory::OnLooks},
    {u"LookLists", ElementHandler::kSkins, &LControlFactory::OnLookLists},
    {u"LookList", ElementHandler::kSkins, &LControlFactory::OnLookList},
    {u"Skin", ElementHandler::kSkins, &LControlFactory::OnSkin},
    {u"FontLocale", ElementHandler::kSkins, &LControlFactory::OnFontLocale},
    {u"FontXLat", ElementHandler::kSkins, &LControlFactory::OnFontXLat},
    {u"CreateParamList", ElementHandler::kSkins, &LControlFactory::OnCreateParamList},
    {u"CreateParam", ElementHandler::kSkins, &LControlFactory::OnCreateParam},
};

// ---- Attribute readers ----

bool LControlFactory::GetAttribute(const XMLAttributeMap& attributes, const char16_t* name, WString& value) {
  const char* found = attributes.FindUTF8(name);
  if (found == nullptr) return false;
  value = WString(found);
  return true;
}

// The result says whether the attribute is present, not whether it is true. Only the exact text
// "True" sets the value; "true" or "1" sets false. When the attribute is absent the value is
// untouched, so callers put their default in it beforehand.
bool LControlFactory::GetBoolAttribute(const XMLAttributeMap& attributes, const char16_t* name, bool& value) {
  const char* found = attributes.FindUTF8(name);
  if (found == nullptr) return false;
  value = std::strcmp(found, "True") == 0;
  return true;
}

// Presence is all that is reported: "abc" stores 0 and still returns true. An absent attribute
// leaves the caller's default alone.
bool LControlFactory::GetFloatAttribute(const XMLAttributeMap& attributes, const char16_t* name, float& value) {
  const char* found = attributes.FindUTF8(name);
  if (found == nullptr) return false;
  value = ToFloat(LeadingDouble(found));
  return true;
}

// Reads decimal or hexadecimal, which is how an LCID may be written as "1033" or "0x409". As with
// the other readers, absence returns false and leaves the value as it was.
bool LControlFactory::GetIntAttribute(const XMLAttributeMap& attributes, const char16_t* name,
                                      std::int32_t& value) {
  const char* text = attributes.FindUTF8(name);
  if (text == nullptr) return false;
  // The prefix must be a lower-case "0x" at the very start; anything else goes to LeadingInt,
  // which reads "0X409" as 0. The second character is examined only after the first proved to be
  // '0', so an empty text is not read past its NUL.
  if (text[0] == '0' && text[1] == 'x') {
    std::int32_t hex = 0;
    // At most four digits are taken, so the result lies between 0 and 0xFFFF: "0x7C04" gives
    // 31748, and "0x" alone gives 0.
    for (int i = 2; i < 6 && HexDigit(text[i]) >= 0; ++i) hex = hex * 16 + HexDigit(text[i]);
    value = hex;
  } else {
    value = LeadingInt(text);
  }
  return true;
}

// ---- Sources and passes ----

PXRESULT LControlFactory::LoadSkinData(const WString& skinPath, std::int32_t lcid) {
  // The path "::" selects documents embedded as resources; any other path is a directory, so
  // "Skins/Blue" leads to "Skins/Blue/Skins.xml". The prefix is kept in a member because OnPart
  // puts it in front of image and mask names while the skins are parsed.
  WString frameworkSource;
  WString applicationSource;
  WString skinSource;
  if (skinPath == u"::") {
    m_sourcePrefix = u"::";
    frameworkSource = u"::FRAMEWORK_STRINGS";
    applicationSource = u"::APP_STRINGS";
    skinSource = u"::APP_SKINS";
  } else {
    m_sourcePrefix = skinPath + WString(u"/");
    frameworkSource = m_sourcePrefix + WString(u"FrameworkStrings.xml");
    applicationSource = m_sourcePrefix + WString(u"StringTables.xml");
    skinSource = m_sourcePrefix + WString(u"Skins.xml");
  }
  // The strings have to come first: the passes leave in m_lcid the locale that was tried last, and
  // OnFontXLat compares font locales with it. A string document that cannot be read is normally no
  // failure here; only running out of memory is, while an exception from File leaves this method
  // altogether.
  const PXRESULT strings = LoadStringTables(frameworkSource, applicationSource, lcid);
  if (FAILED(strings)) return strings;
  return LoadSkins(skinSource);
}

// On success bytes points either into the module's resource data, with owned untouched, or into
// owned itself. The caller must therefore keep owned alive and unchanged until it has finished
// parsing. A File exception is passed on or turned into E_FAIL as rethrowFileErrors says.
PXRESULT LControlFactory::ReadSource(const WString& source, std::vector<char>& owned, const void*& bytes,
                                     std::uint32_t& length, bool rethrowFileErrors) {
  bytes = nullptr;
  length = 0;
  if (source.GetLength() >= 2 && source.GetData()[0] == u':' && source.GetData()[1] == u':') {
    WString name = source.Mid(2).ToUpper();
    name.ReplaceChars(u". ", u'_');
    // After the two colons comes the name of a resource of type PXXML, looked up in upper case.
    HMODULE module = GetResourceModule();
    HRSRC found = FindResourceW(module, name.GetData(), u"PXXML");
    if (found == nullptr) return E_FAIL;
    const DWORD size = SizeofResource(module, found);
    // A resource of size 0 is never loaded, so it ends as E_FAIL below. An empty file differs: it
    // succeeds with a length of 0, and the callers deal with that. Sizes above INT_MAX are refused
    // because Expat takes the length as an int.
    HGLOBAL loaded = size != 0 ? LoadResource(module, found) : nullptr;
    const void* locked = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (locked == nullptr || size > INT_MAX) return E_FAIL;
    bytes = locked;
    length = size;
    return S_OK;
  }
  try {
    File file(source, WString(), 0);
    const int size = file.GetLength();
    if (size < 0) return E_FAIL;
    // Running out of memory gets a result code of its own, since LoadStringTables gives up on that
    // code but carries on after E_FAIL.
    try {
      // One more byte, a NUL: ParseXML reads a length of 0 as a C string.
      owned.assign(static_cast<std::size_t>(size) + 1, 0);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    std::int32_t done = 0;
    // A read may deliver less than was asked for, so it is repeated from the offset reached. If
    // the data ends before the announced size the whole read fails, and no truncated document gets
    // to the parser.
    while (done < size) {
      const int got = file.Read(owned.data() + done, size - done, done);
      if (got <= 0) return E_FAIL;
      done += got;
    }
  } catch (const ExceptionBase&) {
    // The string documents ask for the exception to go on to the caller of LoadSkinData; the skin
    // document settles for E_FAIL.
    if (rethrowFileErrors) throw;
    return E_FAIL;
  }
  bytes = owned.data();
  // The added NUL is not counted, so an empty file reports 0 together with a non-null pointer.
  length = static_cast<std::uint32_t>(owned.size() - 1);
  return S_OK;
}

// Parses the document for one language and returns how many Locale elements matched. The parse
// result is deliberately not returned: a document that breaks off after some matches still counts
// as matched, and the texts gathered up to there remain. The mode stays on string mode afterwards,
// and LoadStringTables switches it off.
std::int32_t LControlFactory::RunStringPass(const void* bytes, std::uint32_t length, std::int32_t lcid) {
  m_stringMode = true;
  m_lcid = lcid;
  m_localeMatched = false;
  // ResetParseState does not touch this counter, so without the line the matches of an earlier
  // pass would hide that this one found nothing.
  m_matchedLocales = 0;
  // An empty document is no document: a length of 0 would mean a C string.
  if (length != 0) ParseXML(bytes, length);
  return m_matchedLocales;
}

// For 0xC04 the framework passes run with 0xC04, 0x7C04 and 9; for 0x407 with 0x407, 7 and 9.
// Another pass follows only when the previous one matched no Locale, so no entry ends up with the
// texts of two languages from one document.
PXRESULT LControlFactory::LoadStringTables(const WString& frameworkSource, const WString& applicationSource,
                                           std::int32_t lcid) {
  std::int32_t settled = lcid;
  // Needed when neither document can be read: no pass then sets the member, and the skin's font
  // translations are compared with the requested locale.
  m_lcid = lcid;
  std::vector<char> owned;
  const void* bytes = nullptr;
  std::uint32_t length = 0;

  PXRESULT read = ReadSource(frameworkSource, owned, bytes, length, true);
  if (read == E_OUTOFMEMORY) return read;
  if (SUCCEEDED(read)) {
    settled = lcid;
    if (RunStringPass(bytes, length, settled) == 0) {
      // The low byte stands for the language without its region, so 0x40C becomes 0x0C. For the
      // listed Chinese locales the loop replaces the result, which would otherwise be 4.
      settled = lcid & 0xFF;
      for (std::int32_t chinese : kTraditionalChineseLocales) {
        if (lcid == chinese) settled = kTraditionalChinese;
      }
      if (RunStringPass(bytes, length, settled) == 0) {
        settled = kEnglish;
        // The count no longer matters, as nothing is left to try. The settled locale stays English
        // even if this pass matched nothing, and the application document starts from there.
        RunStringPass(bytes, length, settled);
      }
    }
  }

  // This reuses the buffer and ends the validity of the framework bytes, so every framework pass
  // has to be finished by now.
  read = ReadSource(applicationSource, owned, bytes, length, true);
  if (read == E_OUTOFMEMORY) {
    // The framework passes may have left string mode on; each way out of this method has to clear
    // it, or the skin elements would find no handlers.
    m_stringMode = false;
    return read;
  }
  // If the application document falls back to English here, m_lcid becomes 9 as well, and the skin
  // then uses the FontLocale for 9 even though the framework texts matched another locale.
  if (SUCCEEDED(read) && RunStringPass(bytes, length, settled) == 0) {
    RunStringPass(bytes, length, kEnglish);
  }
  m_stringMode = false;
  return S_OK;
}

// Parses the skin document once. Colorizers, parts, looks and skins stored before an error stay in
// the factory; only the result tells that the parse failed.
PXRESULT LControlFactory::LoadSkins(const WString& source) {
  std::vector<char> owned;
  const void* bytes = nullptr;
  std::uint32_t length = 0;
  const PXRESULT read = ReadSource(source, owned, bytes, length, false);
  if (FAILED(read)) return read;
  m_stringMode = false;
  m_inCreateParam = false;
  m_inLooks = false;
  m_currentDescriptor = nullptr;
  // An empty skin document is a failure, whereas an empty string document merely matches nothing.
  const PXRESULT result = length != 0 ? ParseXML(bytes, length) : E_FAIL;
  // OnSkin moves CurrentSkin to each root it adds, so after the parse it points at the last one.
  // The first skin is selected again, whether or not the parse succeeded.
  CurrentSkin = 0;
  return result;
}

// Every parse starts here, because one that was stopped midway leaves its flags set: a leftover
// m_droppedSubControls, for instance, would drop the first controls of the next document. The
// mode, m_lcid and the match count are left alone, as the caller sets them before ParseXML.
void LControlFactory::ResetParseState() {
  m_parseStopped = false;
  m_rootPending = true;
  m_localeMatched = false;
  m_currentTable = nullptr;
  m_currentEntry = nullptr;
  m_currentID = WString();
  m_inCreateParam = false;
  m_createParamText = WString();
  m_createParamHasText = false;
  m_droppedSubControls = 0;
  m_currentDescriptor = nullptr;
  m_currentLook = nullptr;
  m_currentLookList = nullptr;
  m_currentCreateParams = nullptr;
  m_inLooks = false;
  m_currentFont = CurrentFont();
  m_hasFontLocale = false;
  m_fontLocale = 0;
}

// A length of 0 means that the buffer is a NUL-terminated string. The method sets up the parser,
// feeds it the whole buffer and turns the outcome into a result with message and line. The factory
// holds a single parse state, so parses must not overlap.
PXRESULT LControlFactory::ParseXML(const void* buffer, std::uint32_t length) {
  if (buffer == nullptr) return E_FAIL;
  if (length == 0) length = static_cast<std::uint32_t>(std::strlen(static_cast<const char*>(buffer)));
  if (length > INT_MAX) return E_FAIL;
  ResetParseState();
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) return E_FAIL;
  // The callbacks are static functions; this pointer is how they get back to the factory.
  XML_SetUserData(parser, this);
  XML_SetElementHandler(parser, &LControlFactory::OnXMLStartElement, &LControlFactory::OnXMLEndElement);
  XML_SetCharacterDataHandler(parser, &LControlFactory::OnXMLCharacterData);
  // StopParse needs the parser while XML_Parse is still running, so the member is set before the
  // call and cleared before the parser is freed.
  m_parser = parser;
  // The buffer is announced as the last one, which makes Expat report a document that ends with
  // elements still open.
  const XML_Status status = XML_Parse(parser, static_cast<const char*>(buffer), static_cast<int>(length), XML_TRUE);
  PXRESULT result = S_OK;
  // Tested before the status: a stopped parser also returns an error status, and Expat's general
  // text about the abort would overwrite the message that the handler recorded.
  if (m_parseStopped) {
    result = E_FAIL;  // the handler recorded why
  } else if (status != XML_STATUS_OK) {
    m_lastXMLError = WString(XML_ErrorString(XML_GetErrorCode(parser)));
    m_lastXMLErrorLine = static_cast<std::int32_t>(XML_GetCurrentLineNumber(parser));
    result = E_FAIL;
  }
  m_parser = nullptr;
  XML_ParserFree(parser);
  // The parse state refers into the records; the records stay, the state goes.
  m_currentDescriptor = nullptr;
  m_currentLook = nullptr;
  m_currentLookList = nullptr;
  m_currentCreateParams = nullptr;
  m_currentTable = nullptr;
  m_currentEntry = nullptr;
  return result;
}

// ---- Expat's callbacks ----
// Called by Expat inside XML_Parse, on the thread that called ParseXML. They
// must not throw: an error stops the parser.

void LControlFactory::StopParse(const char* message) {
  m_parseStopped = true;
  m_lastXMLError = WString(message);
  // Read at this point because the parser still stands at the element that failed.
  m_lastXMLErrorLine = static_cast<std::int32_t>(XML_GetCurrentLineNumber(static_cast<XML_Parser>(m_parser)));
  // XML_FALSE aborts for good instead of suspending, so the parse cannot be resumed.
  XML_StopParser(static_cast<XML_Parser>(m_parser), XML_FALSE);
}

// Turns Expat's raw arguments into a WString and an attribute map and passes them to
// XMLStartElement. Both catch clauses together let no C++ exception through into the C code that
// called.
void LControlFactory::OnXMLStartElement(void* userData, const char* name, const char** attributes) {
  auto* self = static_cast<LControlFactory*>(userData);
  if (self->m_parseStopped) return;
  try {
    // Expat refuses a document that repeats an attribute, so the first of a
    // name is the only one.
    XMLAttributeMap& map = self->m_attributes;
    // One map serves all elements. It is also cleared up front because a handler that throws skips
    // the clearing at the end, and its attributes would otherwise turn up in the first element of
    // the next parse.
    map.Clear();
    // Expat passes names and values alternately in one array that ends with a null pointer.
    for (const char** a = attributes; a[0] != nullptr && a[1] != nullptr; a += 2) map.AddUTF8(a[0], a[1]);
    self->XMLStartElement(WString(name), map);
    map.Clear();
  } catch (const std::exception& e) {
    self->StopParse(e.what());
  } catch (...) {
    self->StopParse("Unknown Error");
  }
}

// Carries the same guard as the start handler, since storing a value or sorting children at an end
// tag can throw too.
void LControlFactory::OnXMLEndElement(void* userData, const char* name) {
  auto* self = static_cast<LControlFactory*>(userData);
  if (self->m_parseStopped) return;
  try {
    self->XMLEndElement(WString(name));
  } catch (const std::exception& e) {
    self->StopParse(e.what());
  } catch (...) {
    self->StopParse("Unknown Error");
  }
}

// The text is not NUL-terminated; its length has to travel with it.
void LControlFactory::OnXMLCharacterData(void* userData, const char* text, int length) {
  auto* self = static_cast<LControlFactory*>(userData);
  if (self->m_parseStopped) return;
  try {
    self->OnCharacterData(text, length);
  } catch (const std::exception& e) {
    self->StopParse(e.what());
  } catch (...) {
    self->StopParse("Unknown Error");
  }
}

void LControlFactory::OnCharacterData(const char* text, int length) {
  if (length <= 0) return;
  if (m_stringMode) {
    // Only text inside a matched Locale is kept. It is appended because Expat may deliver one text
    // in several runs, and assigning would leave just the last of them.
    if (m_localeMatched && m_currentEntry != nullptr) {
      WString run;
      run.SetUTF8(text, length);
      m_currentEntry->Append(run);
    }
    // In string mode nothing goes on to the CreateParam branch, which belongs to the skin
    // document.
    return;
  }
  if (m_inCreateParam) {
    // Every run of the value, not only the last: Expat splits text at line
    // breaks and at references ("a&amp;b" comes as "a", "&", "b").
    WString run;
    run.SetUTF8(text, length);
    m_createParamText.Append(run);
    m_createParamHasText = true;
  }
}

// ---- Elements ----

void LControlFactory::XMLStartElement(const WString& name, const XMLAttributeMap& attributes) {
  // The first element of a document is skipped whatever it is called, so the attributes of the
  // root are not read; an Application element takes effect only below the root.
  if (m_rootPending) {
    m_rootPending = false;
    return;
  }
  const ElementHandler::Mode mode = m_stringMode ? ElementHandler::kStrings : ElementHandler::kSkins;
  // The view borrows the characters of name, which outlives the loop, and avoids building a string
  // for each comparison.
  const std::u16string_view view(name.GetData(), static_cast<std::size_t>(name.GetLength()));
  for (const ElementHandler& handler : kElementHandlers) {
    if ((handler.mode == ElementHandler::kBoth || handler.mode == mode) && view == handler.name) {
      (this->*handler.handle)(attributes);
      return;
    }
  }
}

// Undoes what the start handlers opened. It sees the end tags of ignored and dropped elements as
// well, so each branch first checks that there is something to close.
void LControlFactory::XMLEndElement(const WString& name) {
  if (m_stringMode) {
    // Any end tag ends the match, not only that of Locale. Text that follows a child element
    // within a Locale is therefore not collected.
    m_localeMatched = false;
    return;
  }
  if (name == u"SubControl") {
    // Dropped controls are innermost, so their end tags arrive first and use up the counter.
    // Without it, the end of a dropped control would close the control around it.
    if (m_droppedSubControls > 0) {
      --m_droppedSubControls;
    } else if (m_currentDescriptor != nullptr) {
      // The children are complete only when their parent closes, so that is when they are sorted.
      // Afterwards the parent becomes the open control again.
      m_currentDescriptor->SortChildren();
      m_currentDescriptor = m_currentDescriptor->GetParent();
    }
  } else if (name == u"Skin") {
    // Skin elements also occur inside controls. There the open descriptor is the control and not
    // the skin's root, so the test fails and the control stays open.
    if (m_currentDescriptor != nullptr && m_currentDescriptor.Get() == GetCurrentSkinRoot()) {
      m_currentDescriptor = nullptr;
    }
  } else if (name == u"CreateParamList") {
    // The list is handed over at its end tag, after its CreateParam children have filled it.
    // Without an open descriptor nobody receives it.
    if (LControlDescriptor* open = OpenDescriptor()) open->SetCreateParams(m_currentCreateParams);
  } else if (name == u"CreateParam") {
    // A CreateParam without any text stores nothing, so its ID stays absent rather than getting an
    // empty string. Blanks count as text.
    if (m_inCreateParam && m_createParamHasText && m_currentCreateParams != nullptr) {
      m_currentCreateParams->SetString(m_currentID, m_createParamText);
    }
    m_inCreateParam = false;
    m_createParamText = WString();
    m_createParamHasText = false;
  } else if (name == u"Looks") {
    m_inLooks = false;
  }
}

// The name goes into the root descriptors that OnSkin creates later, so the element has to precede
// the skins. Without a Name attribute the stored name becomes empty.
void LControlFactory::OnApplication(const XMLAttributeMap& attributes) {
  WString name;
  GetAttribute(attributes, u"Name", name);
  m_applicationName = name;
}

// The table is created as soon as its element starts, even if no Locale in it matches the pass. A
// missing ID addresses the table with the empty name.
void LControlFactory::OnStringTable(const XMLAttributeMap& attributes) {
  WString id;
  GetAttribute(attributes, u"ID", id);
  m_currentTable = &m_stringTables[id];
}

// The ID waits here until a nested Locale matches, since the Locale carries only the LCID.
// CreateParam uses the same member, which causes no clash because one parse handles either strings
// or skins.
void LControlFactory::OnString(const XMLAttributeMap& attributes) { GetAttribute(attributes, u"ID", m_currentID); }

void LControlFactory::OnLocale(const XMLAttributeMap& attributes) {
  std::int32_t lcid = 0;
  if (!GetIntAttribute(attributes, u"LCID", lcid) || lcid != m_lcid || m_currentTable == nullptr) return;
  ++m_matchedLocales;
  m_localeMatched = true;
  // The entry comes into being with the match and not with its text: a matched Locale without
  // content gives an existing empty string.
  m_currentEntry = &(*m_currentTable)[m_currentID];
}

void LControlFactory::OnColorizer(const XMLAttributeMap& attributes) {
  WString name;
  WString type;
  WString color;
  if (!GetAttribute(attributes, u"Name", name) || !GetAttribute(attributes, u"ColorType", type) ||
      !GetAttribute(attributes, u"Color", color)) {
    return;
  }
  RCPtr<LColorizer> colorizer(new LColorizer);
  colorizer->name = name;
  // The pointer cannot be null here, because the same attribute was found above.
  colorizer->color.SetFromHexString(attributes.FindUTF8(u"Color"));
  // An unknown ColorType counts as solid.
  const std::int32_t colorType = type == u"LinearGradient"   ? LColorizer::kLinearGradient
                                 : type == u"RadialGradient" ? LColorizer::kRadialGradient
                                                             : LColorizer::kSolid;
  WString endColor;
  float startX = 0.0f;
  float startY = 0.0f;
  float endX = 0.0f;
  float endY = 0.0f;
  // A gradient is taken over completely or not at all. If one of these five attributes is missing,
  // the colorizer is still registered, with its base color and without any gradient values.
  if (colorType != LColorizer::kSolid && GetAttribute(attributes, u"GradientEndColor", endColor) &&
      GetFloatAttribute(attributes, u"GradientStartX", startX) &&
      GetFloatAttribute(attributes, u"GradientStartY", startY) &&
      GetFloatAttribute(attributes, u"GradientEndX", endX) && GetFloatAttribute(attributes, u"GradientEndY", endY)) {
    colorizer->colorType = colorType;
    colorizer->endColor.SetFromHexString(attributes.FindUTF8(u"GradientEndColor"));
    colorizer->gradientStartX = startX;
    colorizer->gradientStartY = startY;
    colorizer->gradientEndX = endX;
    colorizer->gradientEndY = endY;
  }
  // The first colorizer of a name wins; a later one with the same name is discarded.
  m_colorizers.try_emplace(name, colorizer);
}

void LControlFactory::OnPart(const XMLAttributeMap& attributes) {
  WString name;
  std::int32_t width = 0;
  std::int32_t height = 0;
  WString resize;
  if (!GetAttribute(attributes, u"Name", name) || !GetIntAttribute(attributes, u"Width", width) ||
      !GetIntAttribute(attributes, u"Height", height) || !GetAttribute(attributes, u"ResizeType", resize)) {
    return;
  }
  // "Tile" and "Center" are recognised; every other text means stretching.
  const std::int32_t resizeType = resize == u"Tile" ? kResizeTile : resize == u"Center" ? kResizeCenter : kResizeStretch;

  LImageReference image;
  WString file;
  std::int32_t x = 0;
  std::int32_t y = 0;
  // The image needs its file and both coordinates. If one is missing the reference stays empty,
  // and the part is built from its color below instead of being dropped.
  if (GetAttribute(attributes, u"ImageFile", file) && !file.IsEmpty() &&
      GetIntAttribute(attributes, u"ImageLocX", x) && GetIntAttribute(attributes, u"ImageLocY", y)) {
    // The part's own width and height also give the size of the area in the image, starting at x
    // and y.
    image = {m_sourcePrefix + file.ToLower(), x, y, width, height};
  }
  LImageReference mask;
  if (GetAttribute(attributes, u"ColorizerMaskFile", file) && !file.IsEmpty() &&
      GetIntAttribute(attributes, u"MaskLocX", x) && GetIntAttribute(attributes, u"MaskLocY", y)) {
    mask = {m_sourcePrefix + file, x, y, width, height};
  }
  WString colorizerName;
  RCPtr<LColorizer> colorizer;
  // The lookup happens now and not when drawing, so a colorizer has to stand before the parts that
  // name it.
  if (GetAttribute(attributes, u"ColorizerName", colorizerName)) colorizer = FindColorizer(colorizerName);
  float alphaMod = 1.0f;
  GetFloatAttribute(attributes, u"ColorizerAlphaMod", alphaMod);

  RCPtr<LVisualPartDescriptor> part =
      !image.IsEmpty()
          ? LVisualPartDescriptor::MakeBitmapPart(name, image, resizeType, colorizer, width, height, alphaMod, mask)
          : LVisualPartDescriptor::MakeColorPart(name, resizeType, colorizer, width, height, alphaMod, mask);
  // A part that could not be made is left out, and an existing name keeps its first part.
  if (part != nullptr) m_parts.try_emplace(name, part);
}

void LControlFactory::OnLooks(const XMLAttributeMap&) { m_inLooks = true; }

// Look has two meanings. Inside Looks it defines a look, which the part and text elements after it
// fill; elsewhere it puts a look that is already defined into a slot of the current list.
void LControlFactory::OnLook(const XMLAttributeMap& attributes) {
  WString name;
  if (m_inLooks) {
    if (!GetAttribute(attributes, u"Name", name)) {
      // The parts that follow belong to no look (not to the previous one).
      m_currentLook = nullptr;
      return;
    }
    m_currentLook = new LLookDescriptor(name);
    // If the name is taken, the map keeps the earlier look while m_currentLook still refers to the
    // new one. The parts that follow then go into this unregistered look and do not alter the
    // first.
    m_looks.try_emplace(name, m_currentLook);
    return;
  }
  const char* index = attributes.FindUTF8(u"Index");
  if (!GetAttribute(attributes, u"Name", name) || index == nullptr || m_currentLookList == nullptr) return;
  RCPtr<LLookDescriptor> look = FindLook(name);
  const std::int32_t slot = LeadingInt(index);
  // The slot is checked for being negative before the cast to unsigned. In a list of 3 the slots 0
  // to 2 are valid, and an Index without digits means slot 0.
  if (look == nullptr || slot < 0 || static_cast<std::uint32_t>(slot) >= m_currentLookList->GetCount()) return;
  m_currentLookList->GetAt(static_cast<std::uint32_t>(slot)) = look;
}

// Needs all four offsets, since the client part is anchored on every edge, and needs a look opened
// by an earlier Look element. The part must already be defined.
void LControlFactory::OnClientPart(const XMLAttributeMap& attributes) {
  WString name;
  LDockedPart::Placement placement;
  if (!GetAttribute(attributes, u"Name", name) || !GetIntAttribute(attributes, u"OffsetLeft", placement.OffsetLeft) ||
      !GetIntAttribute(attributes, u"OffsetTop", placement.OffsetTop) ||
      !GetIntAttribute(attributes, u"OffsetRight", placement.OffsetRight) ||
      !GetIntAttribute(attributes, u"OffsetBottom", placement.OffsetBottom) || m_currentLook == nullptr) {
    return;
  }
  RCPtr<LVisualPartDescriptor> part = FindPart(name);
  if (part == nullptr) return;
  placement.AnchoredEdges = LDockedPart::kAnchorAll;
  m_currentLook->SetClientPart(RCPtr<LDockedPart>(new LDockedPart(part, placement)));
}

// All eleven attributes are required, and the foreground part must be defined earlier in the
// document. If anything is missing the look keeps the text properties it had.
void LControlFactory::OnTextProperties(const XMLAttributeMap& attributes) {
  float leftRel = 0, rightRel = 0, topRel = 0, bottomRel = 0, hAlign = 0, vAlign = 0;
  std::int32_t leftAbs = 0, rightAbs = 0, topAbs = 0, bottomAbs = 0;
  WString foreground;
  if (!GetFloatAttribute(attributes, u"TextLeftRel", leftRel) ||
      !GetIntAttribute(attributes, u"TextLeftAbs", leftAbs) ||
      !GetFloatAttribute(attributes, u"TextRightRel", rightRel) ||
      !GetIntAttribute(attributes, u"TextRightAbs", rightAbs) ||
      !GetFloatAttribute(attributes, u"TextHAlign", hAlign) ||
      !GetFloatAttribute(attributes, u"TextTopRel", topRel) || !GetIntAttribute(attributes, u"TextTopAbs", topAbs) ||
      !GetFloatAttribute(attributes, u"TextBottomRel", bottomRel) ||
      !GetIntAttribute(attributes, u"TextBottomAbs", bottomAbs) ||
      !GetFloatAttribute(attributes, u"TextVAlign", vAlign) ||
      !GetAttribute(attributes, u"TextForegroundPart", foreground) || m_currentLook == nullptr) {
    return;
  }
  RCPtr<LVisualPartDescriptor> part = FindPart(foreground);
  if (part == nullptr) return;
  m_currentLook->SetTextProperties(leftRel, leftAbs, rightRel, rightAbs, hAlign, topRel, topAbs, bottomRel, bottomAbs,
                                   vAlign, part);
}

// Unlike the client part, every offset is optional here, and a look can collect several of these
// parts.
void LControlFactory::OnNonClientPart(const XMLAttributeMap& attributes) {
  WString name;
  if (!GetAttribute(attributes, u"Name", name) || m_currentLook == nullptr) return;
  RCPtr<LVisualPartDescriptor> part = FindPart(name);
  if (part == nullptr) return;
  LDockedPart::Placement placement;
  // An edge is anchored because its attribute is present, not because of its value: OffsetLeft="0"
  // anchors the left edge at 0, while leaving it out does not anchor it.
  if (GetIntAttribute(attributes, u"OffsetLeft", placement.OffsetLeft)) placement.AnchoredEdges |= LDockedPart::kAnchorLeft;
  if (GetIntAttribute(attributes, u"OffsetTop", placement.OffsetTop)) placement.AnchoredEdges |= LDockedPart::kAnchorTop;
  if (GetIntAttribute(attributes, u"OffsetRight", placement.OffsetRight)) {
    placement.AnchoredEdges |= LDockedPart::kAnchorRight;
  }
  if (GetIntAttribute(attributes, u"OffsetBottom", placement.OffsetBottom)) {
    placement.AnchoredEdges |= LDockedPart::kAnchorBottom;
  }
  std::int32_t size = 0;
  // Zero and negative sizes count as not given, so HasWidth implies a positive Width; the height
  // follows the same rule.
  if (GetIntAttribute(attributes, u"Width", size) && size > 0) {
    placement.HasWidth = true;
    placement.Width = size;
  }
  size = 0;
  if (GetIntAttribute(attributes, u"Height", size) && size > 0) {
    placement.HasHeight = true;
    placement.Height = size;
  }
  m_currentLook->AddNonClientPart(RCPtr<LDockedPart>(new LDockedPart(part, placement)));
}

// Closes whatever skin is open, so that the lists defined here are not attached to it. The next
// Skin element then starts a new root.
void LControlFactory::OnLookLists(const XMLAttributeMap&) { m_currentDescriptor = nullptr; }

// Defines a list or, when the name is already known, refers to it. In both cases the skin of the
// open control, if there is one, takes the list.
void LControlFactory::OnLookList(const XMLAttributeMap& attributes) {
  WString name;
  std::int32_t count = 0;
  if (!GetAttribute(attributes, u"Name", name) || !GetIntAttribute(attributes, u"NumLooks", count)) return;
  LControlDescriptor* open = OpenDescriptor();
  LSkinDescriptor* skin = open != nullptr ? open->GetSkin().Get() : nullptr;
  if (RCPtr<LLookList> known = FindLookList(name)) {
    // Look elements nested in a mere reference must not change the shared list, so no list is
    // current.
    m_currentLookList = nullptr;
    if (skin != nullptr) skin->LookList = known;
    return;
  }
  // The count comes from the document and is limited before it decides how much is allocated. Zero
  // is accepted; such a list then refuses every slot.
  if (count < 0 || count > kMaxLooksPerList) {
    // The Look elements that follow fill no list (not the previous one).
    m_currentLookList = nullptr;
    return;
  }
  m_currentLookList = new LLookList(static_cast<std::uint32_t>(count));
  m_lookLists.try_emplace(name, m_currentLookList);
  if (skin != nullptr) skin->LookList = m_currentLookList;
}

// With no descriptor open, the element starts a new skin with its own root; otherwise it gives the
// open control its appearance. Inside a dropped SubControl it is ignored, as it would otherwise
// replace the skin of the surrounding control or open a root of its own.
void LControlFactory::OnSkin(const XMLAttributeMap& attributes) {
  WString name;
  if (!GetAttribute(attributes, u"Name", name) || m_droppedSubControls > 0) return;
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(name));
  if (m_currentDescriptor == nullptr) {
    // The class "Application" marks the root: OnSubControl recognises top-level controls by their
    // parent having it.
    RCPtr<LControlDescriptor> root(new LControlDescriptor(u"Application", m_applicationName, nullptr));
    GetAttribute(attributes, u"FontName", skin->FontName);
    GetFloatAttribute(attributes, u"FontSize", skin->FontSize);
    GetIntAttribute(attributes, u"FontStyle", skin->FontStyle);
    // Translations apply to one skin only; those of the previous skin must not affect the fonts of
    // this one.
    m_fontTranslations.clear();
    root->SetSkin(skin);
    // The result is either an error or the index of the new skin. On an error no descriptor is
    // opened, so the controls that follow are dropped.
    const PXRESULT index = m_skins.AddItem(root);
    if (FAILED(index)) return;
    // Makes GetCurrentSkinRoot refer to this root, which XMLEndElement relies on to recognise the
    // end of the skin.
    CurrentSkin = index;
    m_currentDescriptor = root;
    return;
  }
  // The font was read from the attributes of the SubControl and not from this element. A control's
  // Skin therefore has to precede its child SubControls, each of which overwrites m_currentFont.
  skin->FontName = TranslateFontName(m_currentFont.name);
  skin->FontSize = m_currentFont.size;
  skin->FontStyle = m_currentFont.style;
  skin->FontInheritsFromParent = m_currentFont.inheritsFromParent;
  skin->FontSizeIsRelative = m_currentFont.sizeIsRelative;
  WString lookList;
  if (GetAttribute(attributes, u"LookList", lookList)) skin->LookList = FindLookList(lookList);
  m_currentDescriptor->SetSkin(skin);
}

// Applies to the FontXLat elements that follow, until another FontLocale replaces it. The separate
// flag distinguishes "none seen yet" from a locale of 0.
void LControlFactory::OnFontLocale(const XMLAttributeMap& attributes) {
  if (GetIntAttribute(attributes, u"LCID", m_fontLocale)) m_hasFontLocale = true;
}

void LControlFactory::OnFontXLat(const XMLAttributeMap& attributes) {
  LControlDescriptor* open = OpenDescriptor();
  // Only translations for the locale of the last string pass count, so the fonts follow the
  // language in which the texts were found.
  if (!m_hasFontLocale || m_fontLocale != m_lcid || open == nullptr) return;
  WString name;
  WString translation;
  GetAttribute(attributes, u"Name", name);
  GetAttribute(attributes, u"XLat", translation);
  m_fontTranslations.try_emplace(name, translation);
  LSkinDescriptor* skin = open->GetSkin().Get();
  // The open skin received its font name before this element was read, so it is corrected here;
  // skins that come later are translated in OnSkin.
  if (skin != nullptr && skin->FontName == name) skin->FontName = translation;
}

// Opens a control below the current one and makes it current until its end tag. The font is read
// before the control may be dropped, and the layout is read completely from this one element.
void LControlFactory::OnSubControl(const XMLAttributeMap& attributes) {
  WString controlClass;
  WString name;
  if (!GetAttribute(attributes, u"Class", controlClass) || !GetAttribute(attributes, u"Name", name)) {
    // Unlike other incomplete elements, this one ends the whole parse: the exception is caught in
    // OnXMLStartElement, which stops Expat, and LoadSkins returns a failure.
    ThrowError<std::runtime_error>({"PX::LControlFactory::XMLStartElement", kFactoryLoaderSource, 1085},
                                   "Bad Subcontrol Element");
  }
  // Every SubControl sets the font that its nested Skin takes over.
  m_currentFont = CurrentFont();
  GetBoolAttribute(attributes, u"FontInheritsFromParent", m_currentFont.inheritsFromParent);
  GetBoolAttribute(attributes, u"FontSizeIsRelative", m_currentFont.sizeIsRelative);
  GetAttribute(attributes, u"FontName", m_currentFont.name);
  // Has to follow the reading of FontSizeIsRelative: without a size of its own the control has
  // nothing that could be relative, so the flag is withdrawn.
  if (!GetFloatAttribute(attributes, u"FontSize", m_currentFont.size)) m_currentFont.sizeIsRelative = false;
  GetIntAttribute(attributes, u"FontStyle", m_currentFont.style);

  // Outside every skin, or too deep: dropped with everything inside it.
  std::int32_t depth = 0;
  // The root counts too. The first control sees a depth of 1 and the 256th nested one a depth of
  // 256, which is still accepted; the 257th is dropped.
  for (const LControlDescriptor* d = m_currentDescriptor.Get(); d != nullptr; d = d->GetParent()) ++depth;
  if (m_droppedSubControls > 0 || m_currentDescriptor == nullptr || depth > kMaxControlDepth) {
    // Controls inside a dropped one arrive here as well and are counted, so each of their end tags
    // finds its match in XMLEndElement.
    ++m_droppedSubControls;
    return;
  }
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(controlClass, name, m_currentDescriptor.Get()));
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
  ReadLayout(attributes, m_currentDescriptor->GetClass() == u"Application", *layout);
  descriptor->SetLayoutDescriptor(layout);
  m_currentDescriptor->AddChild(descriptor);
  m_currentDescriptor = descriptor;
}

// Fields whose attribute is absent keep the defaults of LLayoutDescriptor. The lambdas share text:
// find sets it, and what follows may use it only after find returned true.
void LControlFactory::ReadLayout(const XMLAttributeMap& a, bool topLevel, LLayoutDescriptor& layout) {
  const char* text = nullptr;
  auto find = [&](const char16_t* name) { return (text = a.FindUTF8(name)) != nullptr; };
  auto readInt = [&](const char16_t* name, std::int32_t& field) {
    if (find(name)) field = LeadingInt(text);
  };
  // The field is a double but the text is read as a whole number: "12.7" gives 12.
  auto readAbs = [&](const char16_t* name, double& field) {
    if (find(name)) field = LeadingInt(text);
  };
  auto readRel = [&](const char16_t* name, float& field) {
    if (find(name)) field = ToFloat(LeadingDouble(text));
  };
  auto readPosition = [&](const char16_t* name, std::int32_t& kind, WString& control) {
    if (find(name)) kind = ControlKind(text, false, control);
  };
  auto readSize = [&](const char16_t* name, std::int32_t& kind, WString& control) {
    if (find(name)) kind = ControlKind(text, true, control);
  };
  // Only "Self" is special here. Any other text, even "Parent", is stored as the name of a
  // control, unlike in ControlKind.
  auto readBound = [&](const char16_t* name, bool& toControl, WString& control) {
    if (!find(name)) return;
    toControl = std::strcmp(text, "Self") != 0;
    if (toControl) control = WString(text);
  };
  auto is = [&](const char* word) { return std::strcmp(text, word) == 0; };

  GetBoolAttribute(a, u"ClipToParent", layout.ClipToParent);
  readInt(u"Z_Order", layout.Z_Order);
  // For a top-level control TabStop, and likewise IsVisible below, is ignored even when it is
  // given, and the default stays.
  if (!topLevel) readInt(u"TabStop", layout.TabStop);
  // Read by GetIntAttribute, which accepts hexadecimal too; for readInt a value such as "0x10" is
  // 0.
  GetIntAttribute(a, u"LayoutOrder", layout.LayoutOrder);
  if (!topLevel) GetBoolAttribute(a, u"IsVisible", layout.IsVisible);
  readRel(u"XPlacementAnchor", layout.XPlacementAnchor);
  readRel(u"YPlacementAnchor", layout.YPlacementAnchor);
  GetBoolAttribute(a, u"XIsDocked", layout.XIsDocked);
  GetBoolAttribute(a, u"YIsDocked", layout.YIsDocked);
  readPosition(u"XPositionToControl", layout.XPositionToControl, layout.XPositionToControlName);
  readPosition(u"YPositionToControl", layout.YPositionToControl, layout.YPositionToControlName);
  readRel(u"XPositionRel", layout.XPositionRel);
  readRel(u"YPositionRel", layout.YPositionRel);
  readAbs(u"XPositionAbs", layout.XPositionAbs);
  readAbs(u"YPositionAbs", layout.YPositionAbs);
  readSize(u"XSizeToControl", layout.XSizeToControl, layout.XSizeToControlName);
  readSize(u"YSizeToControl", layout.YSizeToControl, layout.YSizeToControlName);
  readRel(u"XSizeRel", layout.XSizeRel);
  readRel(u"YSizeRel", layout.YSizeRel);
  readAbs(u"XSizeAbs", layout.XSizeAbs);
  readAbs(u"YSizeAbs", layout.YSizeAbs);
  readBound(u"XMinSizeToControl", layout.XMinSizeToControl, layout.XMinSizeToControlName);
  readBound(u"YMinSizeToControl", layout.YMinSizeToControl, layout.YMinSizeToControlName);
  readBound(u"XMaxSizeToControl", layout.XMaxSizeToControl, layout.XMaxSizeToControlName);
  readBound(u"YMaxSizeToControl", layout.YMaxSizeToControl, layout.YMaxSizeToControlName);
  readRel(u"XMinSizeRel", layout.XMinSizeRel);
  readRel(u"YMinSizeRel", layout.YMinSizeRel);
  readRel(u"XMaxSizeRel", layout.XMaxSizeRel);
  readRel(u"YMaxSizeRel", layout.YMaxSizeRel);
  readAbs(u"XMinSizeAbs", layout.XMinSizeAbs);
  readAbs(u"YMinSizeAbs", layout.YMinSizeAbs);
  readAbs(u"XMaxSizeAbs", layout.XMaxSizeAbs);
  readAbs(u"YMaxSizeAbs", layout.YMaxSizeAbs);
  GetAttribute(a, u"TextDecoration", layout.TextDecoration);
  // An unknown word leaves the default in place. Wrapping exists only horizontally, so "Wrap" has
  // no effect on the Y type.
  if (find(u"TextOverflowXType")) {
    if (is("Clip")) layout.TextOverflowXType = kTextOverflowClip;
    else if (is("Expand")) layout.TextOverflowXType = kTextOverflowExpand;
    else if (is("Wrap")) layout.TextOverflowXType = kTextOverflowWrap;
  }
  if (find(u"TextOverflowYType")) {
    if (is("Clip")) layout.TextOverflowYType = kTextOverflowClip;
    else if (is("Expand")) layout.TextOverflowYType = kTextOverflowExpand;
  }
}

// Each list starts as a new object, so parameters of an earlier list cannot end up in this one.
void LControlFactory::OnCreateParamList(const XMLAttributeMap&) { m_currentCreateParams = new LStringTable; }

void LControlFactory::OnCreateParam(const XMLAttributeMap& attributes) {
  // Without an ID the element is not opened: its text is ignored by OnCharacterData, and its end
  // tag stores nothing.
  if (!GetAttribute(attributes, u"ID", m_currentID)) return;
  m_inCreateParam = true;
  m_createParamText = WString();
  m_createParamHasText = false;
}

}  // namespace PX
