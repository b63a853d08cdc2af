// Helpers of the control-base tests: documents loaded from the program's
// resources, texts compared as UTF-8, and a small control class.
#pragma once

#include <string>
#include <string_view>

#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"

namespace PX::testing {

// Adds the bytes as the resource `name` of type "PXXML".
void AddXMLResource(const std::u16string& name, std::string_view bytes);

// Loads a skin document through the resource "TEST_SKINS".
PXRESULT LoadSkinText(LControlFactory& factory, std::string_view xml);

// Loads two string-table documents through resources; an empty text leaves
// that resource out.
PXRESULT LoadStringTexts(LControlFactory& factory, std::string_view framework, std::string_view application,
                         std::int32_t lcid);

std::string Narrow(const WString& text);

// The text of key in the table, or "<none>".
std::string TextOf(const RCPtr<LStringTable>& table, const char16_t* key);

// A control that counts its instances; created by CreateTestControl.
class LTestControl : public LControl {
 public:
  LTestControl(const RCPtr<LControl>& parent, const WString& name);
  ~LTestControl() override;
  static int live;
  int applied = 0;
  PXRESULT ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) override;
};

RCPtr<LControl> CreateTestControl(const RCPtr<LControl>& parent, const RCPtr<LControlDescriptor>& descriptor);
// The same, marking the control's tag, to tell which function built it.
RCPtr<LControl> CreateOtherTestControl(const RCPtr<LControl>& parent, const RCPtr<LControlDescriptor>& descriptor);

}  // namespace PX::testing
