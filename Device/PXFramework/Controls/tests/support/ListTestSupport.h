// A window for the list and combo box tests: a skin of their own looks (14
// row looks, 3 list looks, 7 combo looks; no artwork), the framework's
// classes registered, plain controls standing in for the rest, the string
// tables loaded, and the main control built by the factory into a real
// root window that the input driver works on.
//
//   ListWindow w(Skin(kListBoxAt10x10), Strings({{"Test.Plain|list", {{"ITEM.0", "a"}}}}));
//   RCPtr<LListBox> list = w.Get<LListBox>(u"list");
//   w.input.Click(kMouseButtonLeft, {20, 20});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Application/Testing/InputDriver.h"
#include "Application/Testing/TestTree.h"
#include "ControlBase/Control.h"
#include "Controls/ComboBox.h"
#include "Controls/ListBox.h"

namespace PX::testing {

// The virtual-key codes the list, combo and menu tests press.
inline constexpr std::uint32_t kVkTab = 0x09, kVkReturn = 0x0D, kVkEscape = 0x1B, kVkPageDown = 0x22,
                               kVkUp = 0x26, kVkDown = 0x28;

// GDI+ running for the scope (outliving the controls made after it).
struct GdiPlusSession {
  GdiPlusSession();
  ~GdiPlusSession();
  GdiPlusSession(const GdiPlusSession&) = delete;
  GdiPlusSession& operator=(const GdiPlusSession&) = delete;
  ULONG_PTR token = 0;
};

// Replaces every occurrence of from in text by to.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to);

// The skin document with these SubControls inside the 320 x 200 main control.
std::string Skin(std::string_view controls);

// An application string-table document: per table ID its (key, text) pairs.
using TableTexts = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;
std::string Strings(const TableTexts& tables);

// A list box "name" at (x, y), w x h, with a vertical bar "vBar" 10 wide and
// a template row rowHeight high; extra goes into its SubControl element
// (attributes) and templateExtra into the template's (a template 100 wide
// unless templateExtra sizes it).
std::string ListBoxXml(const std::string& name, int x, int y, int w, int h, int rowHeight = 18,
                       const std::string& extra = "", const std::string& templateExtra = "");
// A combo box "name" at (x, y), w x h, with its list "listBox" below it,
// whose rows are as wide as its client area.
std::string ComboXml(const std::string& name, int x, int y, int w, int h, const std::string& params = "",
                     const std::string& listExtra = "");

struct ListWindow {
  explicit ListWindow(const std::string& skin, const std::string& strings = "", int width = 320, int height = 200);
  ~ListWindow();
  ListWindow(const ListWindow&) = delete;
  ListWindow& operator=(const ListWindow&) = delete;

  // A control under the main control (a path of names split by '/').
  LControl* Find(const std::u16string& path) const;
  template <class T>
  RCPtr<T> Get(const std::u16string& path) const {
    return RCPtr<T>(dynamic_cast<T*>(Find(path)));
  }
  // A point of a control's own coordinates in window pixels.
  PointT<LONG> At(const LControl& control, double x, double y) const;

  RCPtr<LControlFactory> factory;
  std::unique_ptr<TestWindow> window;
  std::unique_ptr<InputDriver> input;
  RCPtr<LControl> main;
};

// Records the notifications it hears as "name:ID" (without "NID_"). Held
// by an RCPtr, as every notification client.
class NamedRecorder : public LNotificationClient {
 public:
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override;
  void Listen(LControl* control, std::initializer_list<const char16_t*> ids);
  // The heard texts joined by spaces; clears them.
  std::string Take();
  std::vector<std::string> heard;
};

// The texts shown by a list's rows, "|" between them.
std::string RowTexts(const LListBox& list);

}  // namespace PX::testing
