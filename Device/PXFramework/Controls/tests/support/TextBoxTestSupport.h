// A window with one text box for the text-box tests: fractional glyph
// widths from a table, the text box's twelve looks (0 with a 2-pixel inset
// client area and a text part), a notification recorder and the system
// clipboard service.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Application/Testing/InputDriver.h"
#include "Application/Testing/TestTree.h"
#include "Controls/NumericUpDown.h"
#include "Controls/TextBox.h"
#include "Notification/NotificationClient.h"
#include "Renderer/Testing/RecordingRenderer.h"
#include "System/Clipboard.h"

namespace PX::testing {

// Measures a text as the sum of its units' widths (default 7.25, "i" 3.5,
// "m" 10.75, a high surrogate 9, its low half 0) and records nothing.
class WidthTableRenderer : public LRecordingRenderer {
 public:
  RectT<float> MeasureText(const WString& text, const RCPtr<LFont>& font) override;
  static float WidthOf(char16_t c);
};

// Records the ids sent by the sources it subscribes to, with the text of a
// validation parameter; an action may change a validation parameter.
class TextNotificationLog : public LNotificationClient {
 public:
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override;
  void Listen(const RCPtr<LNotificationDistributor>& source, std::initializer_list<const char16_t*> ids);
  std::vector<std::string> Take();

  std::vector<std::string> entries;  // "ID" or "ID:text"
  std::function<void(const char16_t* id, LTextValidationParams&)> onValidation;
};

struct TextBoxWindow {
  TextBoxWindow();
  ~TextBoxWindow();

  // The x of the insertion point before index, in window pixels.
  double XBefore(std::int32_t index) const;
  // A click in the box at a window x on the text's line.
  void ClickAt(double x, std::uint32_t modifiers = 0);
  void Advance(double seconds);

  TestWindow window;
  RCPtr<WidthTableRenderer> measure;
  InputDriver input;
  RCPtr<LTextBox> box;
  RCPtr<TextNotificationLog> log;
  RCPtr<LClipboard> clipboard;
};

// Creates a text box under parent with the test looks at (x, y, w, h).
RCPtr<LTextBox> MakeTextBox(const RCPtr<LControl>& parent, const WString& name, double x, double y, double width,
                            double height, const RCPtr<LStringTable>& strings = nullptr);

// An up-down at (10, 60) with its "textBox", "buttonUp" and "buttonDown",
// created as the factory does.
RCPtr<LNumericUpDown> MakeUpDown(const RCPtr<LControl>& parent, bool withChildren = true);

std::string Utf8(const WString& text);

}  // namespace PX::testing
