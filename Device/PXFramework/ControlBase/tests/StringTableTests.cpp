// String tables: the locale passes of the loader, the store and the tables
// handed out.
#include <gtest/gtest.h>

#include <string>

#include "ControlBase/ControlFactory.h"
#include "SkinTestSupport.h"

namespace PX {
namespace {

using testing::LoadStringTexts;
using testing::Narrow;
using testing::TextOf;

// Framework texts in English (9), German (7) for A only, traditional
// Chinese (0x7c04) and simplified Chinese (4); the text of A is split into
// runs by a line break and a reference.
constexpr const char* kFramework = R"(<Test_StringTable_Definitions>
  <StringTable ID="Framework">
    <String ID="A">
      <Locale LCID="0x0009">Hardware
connected &amp; ready</Locale>
      <Locale LCID="0x0007">Ger&#228;t</Locale>
      <Locale LCID="0x7c04">TC-A</Locale>
      <Locale LCID="0x0004">SC-A</Locale>
    </String>
    <String ID="B"><Locale LCID="0x0009">Error</Locale><Locale LCID="0x7c04">TC-B</Locale></String>
  </StringTable>
</Test_StringTable_Definitions>)";

// The IDs have three forms: a bar and the application's name, the application's name and a top
// control, and a parent's class and a child. The Application element gives the name used in the
// first two. LCIDs stand as 0x0009 and as 9, and both must be read as English.
constexpr const char* kApplicationEnglishOnly = R"(<r><Application Name="Panel"/>
  <StringTable ID="|Panel"><String ID="X"><Locale LCID="0x0009">app</Locale></String></StringTable>
  <StringTable ID="Panel|mainControl"><String ID="LABEL"><Locale LCID="9">Main</Locale></String></StringTable>
  <StringTable ID="ControlPanel.View.Device|labelVersion">
    <String ID="LABEL"><Locale LCID="9">Version</Locale></String>
  </StringTable>
</r>)";

TEST(StringTables, FallBackPerDocumentFromTheLocaleToItsLanguageToEnglish) {
  // Each row follows the passes over the framework document. 0x0407 has no text of its own, so its
  // language 7 is tried. The low ten bits of both 0x7c04 and 0x0004 are 4, so Chinese needs more
  // than that mask: 0x0404, 0x0C04 and 0x1404 lead to 0x7c04, 0x0804 to 0x0004.
  const struct {
    std::int32_t requested;
    // It is 9 even where the framework settled on 7 or on Chinese, because the application
    // document is loaded last and finds its texts only in English.
    std::int32_t settled;   // the factory's locale afterwards
    const char* a;
    const char* b;
  } cases[] = {
      {0x0407, 9, "Ger\xC3\xA4t", "<none>"},  // German has A only; B stays absent
      {0x0007, 9, "Ger\xC3\xA4t", "<none>"},
      {0x0404, 9, "TC-A", "TC-B"},
      {0x0C04, 9, "TC-A", "TC-B"},
      {0x1404, 9, "TC-A", "TC-B"},
      {0x0804, 9, "SC-A", "<none>"},
      {0x0409, 9, "Hardware\nconnected & ready", "Error"},
      {0x0411, 9, "Hardware\nconnected & ready", "Error"},  // Japanese: nothing, then English
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    // Loads add to what the store already holds, so each row needs a factory of its own.
    RCPtr<LControlFactory> factory(new LControlFactory(u"App"));
    ASSERT_EQ(LoadStringTexts(*factory, kFramework, kApplicationEnglishOnly, c.requested), S_OK);
    RCPtr<LStringTable> framework = factory->GetFrameworkStringTable();
    EXPECT_EQ(TextOf(framework, u"A"), c.a);
    // The fallback is for a whole document, not for each string: once A is found in German, B is
    // not fetched from English.
    EXPECT_EQ(TextOf(framework, u"B"), c.b);
    // The application document has English only: after its first pass with
    // the framework's language, English.
    EXPECT_EQ(TextOf(factory->GetApplicationStringTable(), u"X"), "app");
    EXPECT_EQ(factory->GetLCID(), c.settled);
  }
}

// The application has an exact text for 0x0407, but the framework document has settled on 7 by
// then. The application is tried with 7 first and gives "de", so that both documents speak one
// language.
TEST(StringTables, TryTheApplicationDocumentInTheLanguageTheFrameworkSettledOn) {
  const char* application = R"(<r><StringTable ID="|App"><String ID="X">
      <Locale LCID="7">de</Locale><Locale LCID="9">en</Locale><Locale LCID="0x407">de-DE</Locale>
    </String></StringTable></r>)";
  RCPtr<LControlFactory> factory(new LControlFactory(u"App"));
  ASSERT_EQ(LoadStringTexts(*factory, kFramework, application, 0x0407), S_OK);
  EXPECT_EQ(TextOf(factory->GetApplicationStringTable(), u"X"), "de");
  // The application found a text in its first pass, so the locale stays 7 and does not move on to
  // English.
  EXPECT_EQ(factory->GetLCID(), 7);

  // Without a framework document the application is tried with the locale asked for.
  RCPtr<LControlFactory> alone(new LControlFactory(u"App"));
  ASSERT_EQ(LoadStringTexts(*alone, "", application, 0x0407), S_OK);
  EXPECT_EQ(TextOf(alone->GetApplicationStringTable(), u"X"), "de-DE");
  // A table that was never loaded is answered with null, not with an empty table.
  EXPECT_EQ(alone->GetFrameworkStringTable(), nullptr);
}

TEST(StringTables, AppendTheTextsOfAStringLoadedTwice) {
  RCPtr<LControlFactory> factory(new LControlFactory(u"App"));
  ASSERT_EQ(LoadStringTexts(*factory, kFramework, "", 9), S_OK);
  // The second load finds B already in the store and adds to its end, so "Error" becomes
  // "ErrorError". Loading a document again is therefore not a way to refresh its texts.
  ASSERT_EQ(LoadStringTexts(*factory, kFramework, "", 9), S_OK);
  EXPECT_EQ(TextOf(factory->GetFrameworkStringTable(), u"B"), "ErrorError");
  // The same holds within one document: two String elements with one ID join in document order. D
  // is new to this factory, so nothing from the earlier loads precedes "one".
  const char* duplicate = R"(<r><StringTable ID="Framework"><String ID="D"><Locale LCID="9">one</Locale></String>
      <String ID="D"><Locale LCID="9">two</Locale></String></StringTable></r>)";
  ASSERT_EQ(LoadStringTexts(*factory, duplicate, "", 9), S_OK);
  EXPECT_EQ(TextOf(factory->GetFrameworkStringTable(), u"D"), "onetwo");
}

TEST(StringTables, GiveEachControlTheTableOfItsParentsClassAndItsName) {
  RCPtr<LControlFactory> factory(new LControlFactory(u"App"));
  ASSERT_EQ(LoadStringTexts(*factory, "", kApplicationEnglishOnly, 9), S_OK);
  EXPECT_EQ(Narrow(factory->GetApplicationName()), "Panel");
  // Without a parent the application's name takes the place of the class, which gives the ID
  // "Panel|mainControl".
  EXPECT_EQ(TextOf(factory->GetStringTable(nullptr, u"mainControl"), u"LABEL"), "Main");

  RCPtr<LControlDescriptor> view(new LControlDescriptor(u"ControlPanel.View.Device", u"viewDevice", nullptr));
  RCPtr<LControl> parent(new LControl(nullptr, u"viewDevice"));
  // The descriptor brings the class "ControlPanel.View.Device". The parent's own name,
  // "viewDevice", plays no part in the table's ID.
  parent->ApplyDescriptor(view);
  EXPECT_EQ(TextOf(factory->GetStringTable(parent.Get(), u"labelVersion"), u"LABEL"), "Version");
  EXPECT_EQ(factory->GetStringTable(parent.Get(), u"labelOther"), nullptr);
  // A parent built from no descriptor has no class to name the table by.
  RCPtr<LControl> bare(new LControl(nullptr, u"bare"));
  // The lookup does not fall back to the application's name here, which is kept for a null parent.
  EXPECT_EQ(factory->GetStringTable(bare.Get(), u"labelVersion"), nullptr);
}

TEST(StringTables, HandOutANewCopyOnEveryRequest) {
  RCPtr<LControlFactory> factory(new LControlFactory(u"App"));
  ASSERT_EQ(LoadStringTexts(*factory, kFramework, "", 9), S_OK);
  // Both copies are held at once, otherwise the second could be given the freed address of the
  // first and the comparison of pointers would mean nothing.
  RCPtr<LStringTable> first = factory->GetFrameworkStringTable();
  RCPtr<LStringTable> second = factory->GetFrameworkStringTable();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first.Get(), second.Get());
  EXPECT_EQ(first->GetMap(), second->GetMap());
  // S_FALSE tells that A existed and was replaced. The change stays in this copy, and the next
  // request still gets the loaded text.
  EXPECT_EQ(first->SetString(u"A", u"changed"), S_FALSE);
  EXPECT_EQ(TextOf(factory->GetFrameworkStringTable(), u"A"), "Hardware\nconnected & ready");
}

TEST(StringTables, IgnoreLocalesOutsideATableAndSkinElementsInStringDocuments) {
  RCPtr<LControlFactory> factory(new LControlFactory(u"App"));
  const char* doc = R"(<r><String ID="A"><Locale LCID="9">lost</Locale></String>
      <Colorizer Name="k" ColorType="SolidFill" Color="0xFF000000"/>
      <StringTable><String ID="E"><Locale LCID="9">empty id</Locale></String></StringTable></r>)";
  ASSERT_EQ(LoadStringTexts(*factory, doc, "", 9), S_OK);
  EXPECT_EQ(factory->FindColorizer(u"k"), nullptr);
  // One table in the store shows that the String outside a table left nothing behind. The
  // StringTable without an ID is kept, under the empty key.
  ASSERT_EQ(factory->GetStringTableStore().size(), 1u);
  EXPECT_EQ(Narrow(factory->GetStringTableStore().begin()->first), "");
  EXPECT_EQ(Narrow(factory->GetStringTableStore().begin()->second.at(u"E")), "empty id");
}

TEST(StringTable, SetsGetsAndListsEntriesInKeyOrder) {
  LStringTable table;
  EXPECT_EQ(table.SetString(u"", u"x"), E_INVALIDARG);
  // The keys go in out of order, so the sorted list below cannot come from the order of insertion.
  EXPECT_EQ(table.SetString(u"MENU.1", u"b"), S_OK);
  EXPECT_EQ(table.SetString(u"MENU.0", u"a"), S_OK);
  EXPECT_EQ(table.SetString(u"MENUX", u"c"), S_OK);
  EXPECT_EQ(table.SetString(u"MEN", u"d"), S_OK);
  EXPECT_EQ(table.SetString(u"MENU.1", u"B"), S_FALSE);
  // The text is filled beforehand to show that a failed lookup leaves it alone. "menu.1" fails
  // because keys are compared with their case.
  WString text = u"kept";
  EXPECT_FALSE(table.GetString(u"menu.1", text));
  EXPECT_EQ(Narrow(text), "kept");

  LStringTable::EntryList entries;
  // GetEntries must replace what the list holds, so this entry may not show up in the result.
  entries.AddItem({u"stale", u"stale"});
  EXPECT_EQ(table.GetEntries(entries), S_OK);
  std::string all;
  for (std::uint32_t i = 0; i < entries.GetCount(); ++i) {
    all += Narrow(entries.GetAt(i).first) + "=" + Narrow(entries.GetAt(i).second) + " ";
  }
  // "MEN" comes before its longer continuations, and "MENU.1" before "MENUX" because the full stop
  // sorts before the letter.
  EXPECT_EQ(all, "MEN=d MENU.0=a MENU.1=B MENUX=c ");

  // A plain comparison of leading characters: "MENUX" continues "MENU" too.
  EXPECT_EQ(table.GetEntriesWithPrefix(u"MENU", entries), S_OK);
  std::string prefixed;
  for (std::uint32_t i = 0; i < entries.GetCount(); ++i) prefixed += Narrow(entries.GetAt(i).first) + " ";
  EXPECT_EQ(prefixed, "MENU.0 MENU.1 MENUX ");
  // No match is still a success, and the three entries of the previous call are cleared from the
  // list.
  EXPECT_EQ(table.GetEntriesWithPrefix(u"NONE", entries), S_OK);
  EXPECT_EQ(entries.GetCount(), 0u);
}

}  // namespace
}  // namespace PX
