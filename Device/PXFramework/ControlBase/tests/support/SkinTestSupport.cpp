/*
 * Feeds test documents to a control factory by registering their text as program resources and
 * then loading them by resource path, the same way for skins, string tables and the artwork skin.
 * The control functions build LTestControl objects from descriptors, and its counters let a test
 * see how many are alive and how often a descriptor was applied. The resource table and the live
 * counter are shared by the whole process, so what one test leaves there is seen by the next.
 */
#include "SkinTestSupport.h"

#include <vector>

#include "LibLoaderApi.h"

namespace PX::testing {

void AddXMLResource(const std::u16string& name, std::string_view bytes) {
  Win32Resources::Add(name, u"PXXML", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

PXRESULT LoadSkinText(LControlFactory& factory, std::string_view xml) {
  AddXMLResource(u"TEST_SKINS", xml);
  // The path spells the name differently from the registration: test.skins stands for TEST_SKINS,
  // just as ::looks.png stands for LOOKS_PNG.
  return factory.LoadSkins(u"::test.skins");
}

PXRESULT LoadStringTexts(LControlFactory& factory, std::string_view framework, std::string_view application,
                         std::int32_t lcid) {
  // Starts from an empty resource table; otherwise a document of an earlier call would still be
  // found when its text is empty now. Skins and artwork registered before go as well, so load
  // those afterwards.
  Win32Resources::RemoveAll();
  if (!framework.empty()) AddXMLResource(u"TEST_FRAMEWORK", framework);
  if (!application.empty()) AddXMLResource(u"TEST_APP", application);
  // Both paths are passed even when a document was left out, which lets a test exercise the loader
  // with a missing source.
  return factory.LoadStringTables(u"::TEST_FRAMEWORK", u"::TEST_APP", lcid);
}

std::string Narrow(const WString& text) { return text.ToUTF8().GetData(); }

std::string TextOf(const RCPtr<LStringTable>& table, const char16_t* key) {
  WString text;
  // A null table and a missing key give the same answer, while a key with an empty text gives an
  // empty string.
  if (table == nullptr || !table->GetString(key, text)) return "<none>";
  return Narrow(text);
}

// Raised in the constructor and lowered in the destructor, so a test finds a leaked control by
// comparing the value before and after.
int LTestControl::live = 0;

LTestControl::LTestControl(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) { ++live; }

LTestControl::~LTestControl() { --live; }

PXRESULT LTestControl::ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) {
  // Counted before the base runs, so an application that fails is counted too.
  ++applied;
  return LControl::ApplyDescriptor(descriptor);
}

RCPtr<LControl> CreateTestControl(const RCPtr<LControl>& parent, const RCPtr<LControlDescriptor>& descriptor) {
  // Held by a reference before the descriptor is applied, so references taken and dropped
  // meanwhile cannot destroy the control. The descriptor must not be null.
  RCPtr<LTestControl> control(new LTestControl(parent, descriptor->GetName()));
  control->ApplyDescriptor(descriptor);
  return control;
}

RCPtr<LControl> CreateOtherTestControl(const RCPtr<LControl>& parent, const RCPtr<LControlDescriptor>& descriptor) {
  RCPtr<LControl> control = CreateTestControl(parent, descriptor);
  // Only the presence of a tag matters to tell the two functions apart; the held int is not set
  // here.
  control->SetTag(RCPtr<LRefCountedObject>(new LHolder<int>));
  return control;
}

}  // namespace PX::testing

#include "GdiPlusTest.h"
#include "TestSkin.h"

namespace PX::testing {

// Paints the coordinate-coded artwork, registers it as a PNG and only then loads the skin, whose
// parts name that image. Example: pixel (4, 32) is 0xFF000420, so a drawn pixel with green 4 and
// blue 32 came from there. The rows are packed, hence the 64 * 4 byte stride.
PXRESULT LoadTestSkin(LControlFactory& factory) {
  std::vector<std::uint32_t> pixels(64 * 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) pixels[static_cast<size_t>(y) * 64 + x] = ArtworkPixel(x, y);
  Win32Resources::Add(u"LOOKS_PNG", u"GDIPLUS", GdiPlusTest::EncodePng(64, 64, pixels.data(), 64 * 4));
  return LoadSkinText(factory, kTestSkin);
}

}  // namespace PX::testing
