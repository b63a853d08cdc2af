// Key codes (parsing, display texts, modifier sets, the name tables) and the
// hot-key manager that binds them to notifications.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Application/GlobalHotKeyManager.h"
#include "Application/KeyCode.h"
#include "Notification/NotificationCenter.h"
#include "Notification/NotificationClient.h"

namespace PX {
namespace {

// Checks key codes as plain values first, then the hot keys built on them. A code is one 32-bit
// word: a character in the low 16 bits or a virtual key in bits 16 to 23, modifier bits and a
// press bit above them, and 0x80000000 for the empty code; sides and repeat are kept beside it.
// The hot-key fixture turns a string table into bindings, and HandleKey posts the bound name to a
// notification centre, which delivers it to the recording client when it is processed. KeyText
// copies the UTF-8 form out while the temporary holding it is alive.
std::string KeyText(const WString& text) { return text.ToUTF8().GetData(); }

// ---- Key codes ----

TEST(KeyCodes, ParseKeyTextsToCodeWords) {
  const struct {
    const char16_t* text;
    std::uint32_t code;
  } cases[] = {
      {u"ctrl+shift+vkey_f5", 0x23740000},  // F5 (116), press, Ctrl, Shift
      {u"CTRL+VKEY_F5", 0x21740000},
      {u"Alt-VKEY_RETURN", 0x240D0000},
      {u"ALT+X", 0x04000058},               // the character, Alt, no press bit
      {u"Ctrl+x", 0x00000078},              // Ctrl is part of the typed character
      {u"Shift+a", 0x00000061},
      {u"[3]", 0x00000003},                 // Ctrl+C written as its control character
      {u"Alt+[ 65]", 0x04000041},
      {u"[", 0x20000000},                   // no closing bracket: nothing but the press bit
      {u"[x]", 0x00000000},                 // no digits: character 0
      {u"[65535]", 0x0000FFFF},
      {u"[65536]", 0x80000000},             // not a 16-bit character: refused
      {u"[70000]", 0x80000000},
      {u"[-1]", 0x80000000},
      {u"", 0x80000000},                    // nothing to read
      {u"VKEY_PAGEDN", 0x20220000},
      {u"VKEY_PAGEUP", 0x20210000},
      {u"VKEY_HANGUL", 0x20150000},
      {u"VKEY_NOSUCHKEY", 0x20000000},      // unknown name: virtual key 0 with the press bit
      {u"VKEY_LSHIFT", 0x22A00000},         // "SHIFT" anywhere sets Shift, the key's own name too
      {u"Ctrl+Alt+Shift+VKEY_DELETE", 0x272E0000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseKeyCode(c.text).code, c.code) << KeyText(c.text);
    // A text cannot say which side a modifier is on, nor that a key repeats: VKEY_LSHIFT sets the
    // Shift bit and still leaves sides at 0.
    EXPECT_EQ(ParseKeyCode(c.text).sides, 0u);
    EXPECT_EQ(ParseKeyCode(c.text).repeat, 0u);
  }
}

// The order is fixed as Ctrl, Alt, Shift, Cmd. A control character brings its own prefix, 26 being
// Z as 26 + 64 is 90, so Ctrl with character 3 shows Ctrl twice. A key without a name still shows
// its modifiers, as does the empty code.
TEST(KeyCodes, DisplayCodeWordsWithModifiersThenTheKeysName) {
  const struct {
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {kKeyCtrl | 3, "Ctrl+Ctrl+C"},
      {kKeyShift | kKeyPress | (9u << 16), "Shift+"},  // Tab has no display name
      {kKeyPress | (21u << 16), "Kana"},
      {kKeyPress | (146u << 16), "NEC Equal"},
      {kKeyPress | (135u << 16), "F24"},
      {kKeyPress | (100u << 16), "Numpad 4"},
      {kKeyPress | (0x41u << 16), "A"},
      {kKeyCtrl | kKeyShift | kKeyPress | (116u << 16), "Ctrl+Shift+F5"},
      {kKeyCmd | kKeyShift | kKeyAlt | kKeyCtrl | 'x', "Ctrl+Alt+Shift+Cmd+x"},
      {kKeyAlt | 'X', "Alt+X"},
      {26, "Ctrl+Z"},
      {127, ""},
      {32, ""},
      {0, ""},
      {kKeyEmpty, ""},
      {kKeyEmpty | kKeyCtrl | (116u << 16), "Ctrl+"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyText(KeyCodeToString(c.code)), c.text) << std::hex << c.code;
}

// A set has one bit for the modifier and two for its sides. 0x18 is Shift 0x08 with left 0x10, and
// 0x28 is Shift with right 0x20; 0x10 alone gives nothing, since a side counts only together with
// its modifier.
TEST(KeyCodes, MapModifierSetsToCodeBitsAndSides) {
  const struct {
    std::uint32_t set;
    std::uint32_t bits;
    std::uint32_t sides;
  } cases[] = {
      {0x18, kKeyShift, kSideLeftShift},   {0x28, kKeyShift, kSideRightShift},  {0x03, kKeyCtrl, kSideLeftCtrl},
      {0x05, kKeyCtrl, kSideRightCtrl},    {0xC0, kKeyAlt, kSideLeftAlt},      {0x140, kKeyAlt, kSideRightAlt},
      {0x600, kKeyCmd, kSideLeftWindows},  {0xA00, kKeyCmd, kSideRightWindows}, {0x10, 0, 0},
      {0x1000, kKeyFifthModifier, 0},      {0x1FFF, 0x1F000000, 0xFF},          {0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModifierBits(c.set), c.bits) << std::hex << c.set;
    EXPECT_EQ(ModifierSides(c.set), c.sides) << std::hex << c.set;
  }
  // Shift is given without a side: its bit appears in the code, 0x20000000 + 0x01000000 +
  // 0x02000000 + 0x00740000, while sides names the left Ctrl alone.
  const KeyCode f5 = KeyCode::FromVirtualKey(116, true, 1, kModifierCtrl | kModifierLeftCtrl | kModifierShift);
  EXPECT_EQ(f5.code, 0x23740000u);
  EXPECT_EQ(f5.sides, kSideLeftCtrl);
  EXPECT_EQ(f5.repeat, 1u);
  EXPECT_EQ(KeyCode::FromVirtualKey(116, false, 1, 0).code, 0x00740000u);
  EXPECT_EQ(KeyCode::FromCharacter(u'a', kModifierAlt).code, 0x04000061u);
}

TEST(KeyCodes, ParseEveryNameOfTheTableToItsKeyAndShowTheFirstDisplayNameOfIt) {
  const KeyNameTable names = GetKeyNameTable();
  // Pins the size of the table, so adding or removing a name means changing this number too.
  // ASSERT stops the test before the loop.
  ASSERT_EQ(names.count, 149u);
  for (std::uint32_t i = 0; i < names.count; ++i) {
    const KeyNameRow& row = names.rows[i];
    const WString name(row.name);
    EXPECT_EQ(ParseKeyCode(name).GetVirtualKey(), row.virtualKey) << KeyText(name);
    EXPECT_EQ(ParseKeyCode(name.ToLower()).GetVirtualKey(), row.virtualKey) << KeyText(name);
    EXPECT_EQ(LookUpKeyName(name), row.virtualKey);
    // The display text is the display table's first text for the key.
    const KeyDisplayTable display = GetKeyDisplayTable();
    std::string expected;
    // Rows may share a virtual key, so the search stops at the first match. A key without a row
    // keeps the empty text, which is then what KeyCodeToString must give.
    for (std::uint32_t d = 0; d < display.count; ++d) {
      if (display.rows[d].virtualKey == row.virtualKey) {
        expected = KeyText(display.rows[d].text);
        break;
      }
    }
    const std::uint32_t code = row.virtualKey << 16 | kKeyPress;
    if (name.Find(WString(u"SHIFT")) < 0) {
      EXPECT_EQ(KeyText(KeyCodeToString(code)), expected) << KeyText(name);
    }
  }
  EXPECT_EQ(LookUpKeyName(u"VKEY_NOSUCHKEY"), 0u);
  EXPECT_EQ(KeyText(GetKeyDisplayName(8)), "");
  EXPECT_EQ(KeyText(GetKeyDisplayName(1000)), "");
}

// Ctrl and Shift have already shaped a typed character, so matching ignores them there, while Alt
// and the letter's case count. For virtual keys the modifiers and the press bit must agree, but
// sides need not: the left Ctrl matches a plain Ctrl.
TEST(KeyCodes, MatchCharactersWhateverCtrlAndShiftAndVirtualKeysExactly) {
  const KeyCode a = ParseKeyCode(u"[65]");
  EXPECT_TRUE(a.Matches(KeyCode::FromCharacter(u'A', kModifierCtrl)));
  EXPECT_TRUE(a.Matches(KeyCode::FromCharacter(u'A', kModifierShift)));
  EXPECT_FALSE(a.Matches(KeyCode::FromCharacter(u'A', kModifierAlt)));
  EXPECT_FALSE(a.Matches(KeyCode::FromCharacter(u'a', 0)));
  const KeyCode f6 = ParseKeyCode(u"Ctrl+VKEY_F6");
  EXPECT_TRUE(f6.Matches(KeyCode::FromVirtualKey(117, true, 0, kModifierCtrl | kModifierLeftCtrl)));
  EXPECT_FALSE(f6.Matches(KeyCode::FromVirtualKey(117, true, 0, 0)));
  EXPECT_FALSE(f6.Matches(KeyCode::FromVirtualKey(117, false, 1, kModifierCtrl)));
  EXPECT_TRUE(KeyCode::Empty().Matches(KeyCode::Empty()));
  // The text [0] is character 0 with code 0, not the empty code 0x80000000, so the two stay apart.
  EXPECT_FALSE(KeyCode::Empty().Matches(ParseKeyCode(u"[0]")));
}

// ---- Hot keys ----

// A client that records the names of what it receives.
class LNameRecorder : public LNotificationClient {
 public:
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>&,
                               const RCPtr<LNotification>& notification) override {
    names.push_back(KeyText(GetNotificationName(notification->GetID())));
    return S_OK;
  }
  std::vector<std::string> names;
};

class HotKeyTest : public ::testing::Test {
 protected:
  HotKeyTest()
      : center(LNotificationCenter::Create(WString(u"hotkeys"))),
        client(new LNameRecorder),
        keys(new LGlobalHotKeyManager(center->GetPostingReceiver())) {
    for (const char16_t* name : {u"NID_REFRESH", u"NID_OTHER", u"NID_CHAR", u"NID_CTRL_F6", u"NID_FIRST",
                                 u"NID_SECOND", u"NID_A", u"NID_B"}) {
      client->Subscribe(center, name);
    }
    RCPtr<LStringTable> table(new LStringTable);
    table->SetString(u"GHK.NID_REFRESH", u"VKEY_F5");
    table->SetString(u"GHK.y.NID_OTHER", u"VKEY_F5");      // the same key later in key order: skipped
    // The notification name is what follows the last dot, so the middle part x does not belong to
    // it.
    table->SetString(u"GHK.x.NID_CHAR", u"[65]");
    table->SetString(u"GHK.NID_CTRL_F6", u"Ctrl+VKEY_F6");
    table->SetString(u"GHK.NID_FIRST", u"VKEY_F7");
    table->SetString(u"GHK.NID_FIRST.", u"VKEY_F8");       // no name after the last dot
    table->SetString(u"GHK.NID_SECOND", u"[");             // a key text that parses to the bare press bit
    table->SetString(u"GHK.NID_EMPTY", u"");               // the empty code: not bound
    table->SetString(u"GHK.NID_WIDE", u"[70000]");         // refused
    table->SetString(u"GHKX.NID_A", u"VKEY_F9");           // other prefix
    table->SetString(u"X.GHK.NID_B", u"VKEY_F10");         // prefix not at the start
    table->SetString(u"LHK.NID_A", u"VKEY_F11");
    // Skipped and refused entries do not make the call fail: it answers S_OK for the whole table.
    // EXPECT is used because ASSERT cannot return out of a constructor.
    EXPECT_EQ(keys->AddHotKeys(table, u"GHK"), S_OK);
  }
  ~HotKeyTest() override {
    client->UnsubscribeAll();
    center->Shutdown();
  }

  RCPtr<LNotificationCenter> center;
  RCPtr<LNameRecorder> client;
  RCPtr<LGlobalHotKeyManager> keys;
};

TEST_F(HotKeyTest, BindTheEntriesOfThePrefixFirstBindingOfAKeyWinning) {
  const struct {
    KeyCode key;
    const char* bound;
  } cases[] = {
      {KeyCode::FromVirtualKey(116, true, 0, 0), "NID_REFRESH"},
      {KeyCode::FromVirtualKey(116, true, 1, 0), "NID_REFRESH"},  // auto-repeat fires too
      {KeyCode::FromVirtualKey(116, false, 1, 0), ""},            // a release never matches
      {KeyCode::FromVirtualKey(116, true, 0, kModifierCtrl), ""},
      {KeyCode::FromCharacter(u'A', 0), "NID_CHAR"},
      {KeyCode::FromCharacter(u'A', kModifierCtrl | kModifierShift), "NID_CHAR"},
      {KeyCode::FromCharacter(u'a', 0), ""},
      {KeyCode::FromVirtualKey(117, true, 0, kModifierCtrl), "NID_CTRL_F6"},
      {KeyCode::FromVirtualKey(117, true, 0, 0), ""},
      {KeyCode::FromVirtualKey(118, true, 0, 0), "NID_FIRST"},
      {KeyCode::FromVirtualKey(119, true, 0, 0), ""},
      {KeyCode{kKeyPress, 0, 0}, "NID_SECOND"},
      {KeyCode::FromVirtualKey(120, true, 0, 0), ""},
      {KeyCode::FromVirtualKey(121, true, 0, 0), ""},
      {KeyCode::FromVirtualKey(122, true, 0, 0), ""},
      {KeyCode::Empty(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyText(keys->FindNotification(c.key)), c.bound) << std::hex << c.key.code;
    EXPECT_EQ(keys->HandleKey(c.key), *c.bound != 0 ? S_OK : S_FALSE) << std::hex << c.key.code;
  }
  // F5 went to NID_REFRESH, whose entry comes first in key order, so NID_OTHER ends up without a
  // key: its code is the empty one and its list has no entries.
  EXPECT_FALSE(keys->HasHotKey(u"NID_OTHER"));
  EXPECT_FALSE(keys->HasHotKey(u"NID_A"));
  EXPECT_FALSE(keys->HasHotKey(u"NID_EMPTY"));
  EXPECT_FALSE(keys->HasHotKey(u""));
  EXPECT_TRUE(keys->IsKeyBound(u"NID_REFRESH"));
  EXPECT_EQ(keys->GetKeyCode(u"NID_REFRESH").code, 0x20740000u);
  EXPECT_EQ(keys->GetKeyCode(u"NID_OTHER").code, 0x80000000u);
  EXPECT_EQ(keys->GetKeyCodes(u"NID_OTHER").GetCount(), 0u);
}

TEST_F(HotKeyTest, RegisterRefusesABoundKeyAndAnEmptyNameAndAddsFurtherKeysToAName) {
  // F5 belongs to NID_REFRESH from the table; a key has one name, though a name may have several
  // keys.
  EXPECT_EQ(keys->RegisterHotKey(ParseKeyCode(u"VKEY_F5"), u"NID_OTHER"), E_INVALIDARG);
  EXPECT_EQ(keys->RegisterHotKey(ParseKeyCode(u"VKEY_F12"), u""), E_INVALIDARG);
  EXPECT_EQ(keys->RegisterHotKey(ParseKeyCode(u"VKEY_F12"), u"NID_REFRESH"), S_OK);
  const Array<KeyCode> codes = keys->GetKeyCodes(u"NID_REFRESH");
  ASSERT_EQ(codes.GetCount(), 2u);
  // Keys are listed in the order they were added: F5 from the table at 0, then F12, which is 123,
  // at 1.
  EXPECT_EQ(codes.GetAt(1).GetVirtualKey(), 123u);
  EXPECT_EQ(keys->AddHotKeys(nullptr, u"GHK"), E_INVALIDARG);
  keys->RemoveAllHotKeys();
  EXPECT_FALSE(keys->HasHotKey(u"NID_REFRESH"));
  EXPECT_EQ(keys->HandleKey(ParseKeyCode(u"VKEY_F5")), S_FALSE);
}

TEST_F(HotKeyTest, DeliverTheBoundNotificationAtTheOwnersNextProcessing) {
  EXPECT_EQ(keys->HandleKey(KeyCode::FromVirtualKey(116, true, 0, 0)), S_OK);
  EXPECT_EQ(keys->HandleKey(KeyCode::FromCharacter(u'A', kModifierShift)), S_OK);
  // HandleKey just posts, so nothing has arrived yet; Process then delivers both in the order they
  // were posted.
  EXPECT_TRUE(client->names.empty());
  center->Process(false);
  EXPECT_EQ(client->names, (std::vector<std::string>{"NID_REFRESH", "NID_CHAR"}));
}

}  // namespace
}  // namespace PX
