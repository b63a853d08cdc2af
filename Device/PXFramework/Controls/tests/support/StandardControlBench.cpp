/*
 * Builds a control factory over a generated skin, opens a test window on it, and gives tests
 * helpers for creating, timing and drawing controls. The constructor installs a fixed-width
 * measurer before it loads strings and skin, then makes the window from the factory and the input
 * driver from the window; the destructor takes this down with the dependents first. The measurer
 * is shared by the whole process, so the lifetimes of two benches must not overlap.
 * NotificationLog stands apart and turns what its source sends into text lines.
 */
#include "StandardControlBench.h"

#include <cstdio>

#include "ControlBase/FontText.h"
#include "Controls/FrameworkControlClasses.h"
#include "GdiCanvas.h"
#include "LibLoaderApi.h"
#include "Renderer/Font.h"
#include "SkinTestSupport.h"

namespace PX::testing {

namespace {

// Global because the font classes are given a plain function as their source, which cannot carry a
// pointer to a bench.
RCPtr<LRecordingRenderer> g_measurer;
RCPtr<LMeasurementRenderer> Measurer() { return g_measurer.Get(); }

std::string Hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// Looks are referred to by prefix and index, so count 3 with prefix "b" names b0, b1 and b2. Skin
// defines 14 looks for each prefix, which is the upper limit for count.
std::string LookList(const std::string& name, int count, const char* prefix) {
  std::string xml = "<LookList Name=\"" + name + "\" NumLooks=\"" + std::to_string(count) + "\">";
  for (int i = 0; i < count; ++i) {
    xml += "<Look Name=\"" + std::string(prefix) + std::to_string(i) + "\" Index=\"" + std::to_string(i) + "\"/>";
  }
  return xml + "</LookList>";
}

// The shared number links a look to its colour: t5 and b5 both use part p5, which uses colorizer
// c5, which holds kLookColours[5]. The 14 in the loops is the length of that array, so the two
// must change together.
std::string Skin(const std::string& controls) {
  std::string xml = R"(<?xml version="1.0" encoding="utf-8"?><Test_Skin_Definitions><Application Name="Std"><Colorizers>)";
  for (int i = 0; i < 14; ++i) {
    xml += "<Colorizer Name=\"c" + std::to_string(i) + "\" ColorType=\"SolidFill\" Color=\"" + Hex(kLookColours[i]) + "\"/>";
  }
  xml += R"(<Colorizer Name="ink" ColorType="SolidFill" Color="0xFFF0F0F0"/></Colorizers><Parts>)";
  for (int i = 0; i < 14; ++i) {
    xml += "<Part Name=\"p" + std::to_string(i) + "\" Width=\"4\" Height=\"4\" ResizeType=\"Stretch\" ColorizerName=\"c" +
           std::to_string(i) + "\"/>";
  }
  xml += R"(<Part Name="ink" Width="1" Height="1" ResizeType="Stretch" ColorizerName="ink"/></Parts><Looks>)";
  for (int i = 0; i < 14; ++i) {
    const std::string n = std::to_string(i);
    xml += "<Look Name=\"t" + n + "\"><ClientPart Name=\"p" + n +
           R"(" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/>
           <TextProperties TextLeftRel="0" TextLeftAbs="4" TextRightRel="1" TextRightAbs="-4" TextHAlign="0.5"
                           TextTopRel="0" TextTopAbs="0" TextBottomRel="1" TextBottomAbs="0" TextVAlign="0.5"
                           TextForegroundPart="ink"/></Look>)";
    xml += "<Look Name=\"b" + n + "\"><ClientPart Name=\"p" + n +
           R"(" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/></Look>)";
  }
  xml += "</Looks><LookLists>";
  xml += LookList("button14", 14, "t") + LookList("track3", 3, "b") + LookList("channel3", 3, "b") +
         LookList("plain1", 1, "b") + LookList("text1", 1, "t") + LookList("bare1", 1, "b");
  xml += R"(</LookLists><Skins><Skin Name="Default">)" + controls + "</Skin></Skins></Application></Test_Skin_Definitions>";
  return xml;
}

}  // namespace

StandardControlBench::StandardControlBench(const std::string& skinControls, const std::string& strings,
                                           std::int32_t width, std::int32_t height)
    : factory(new LControlFactory(u"Std")) {
  g_measurer = new LRecordingRenderer;
  g_measurer->SetCharWidth(10);
  g_measurer->SetFontMetrics(16, -12, 4);
  LFontText::SetMeasurementRendererSource(&Measurer);
  LFont::SetMeasurementRendererSource(&Measurer);
  Win32Resources::RemoveAll();
  // The added root element makes one well-formed document out of several StringTable elements.
  // 0x0409 is the language id of US English.
  if (!strings.empty()) LoadStringTexts(*factory, "", "<r>" + strings + "</r>", 0x0409);
  LoadSkinText(*factory, Skin(skinControls));
  RegisterFrameworkControlClasses(*factory);
  // Classes not built here (the channel's panel) stand in as plain controls.
  StandInForUnknownClasses(*factory);
  window = new TestWindow(factory, width, height);
  input = new InputDriver(*window->root, window->os);
}

StandardControlBench::~StandardControlBench() {
  // The driver was built on references into the window, so it goes first. The measurer goes last,
  // once neither font class has Measurer as its source.
  delete input;
  delete window;
  factory = nullptr;
  Win32Resources::RemoveAll();
  LFontText::SetMeasurementRendererSource(nullptr);
  LFont::SetMeasurementRendererSource(nullptr);
  g_measurer = nullptr;
}

RCPtr<LControl> StandardControlBench::CreateControl(const WString& name) {
  RCPtr<LControlDescriptor> descriptor = factory->FindControlDescriptor(name);
  if (descriptor == nullptr) return nullptr;
  return factory->CreateControl(descriptor, window->content);
}

void StandardControlBench::Tick(std::uint32_t milliseconds) {
  // The clock moves first, so the pass already sees the new time. A long interval still gets a
  // single pass: Tick(100) is not the same as ten calls of Tick(10).
  window->app->milliseconds += milliseconds;
  window->root->ProcessNotifications(true);
}

double StandardControlBench::Now() const { return window->app->GetTime(); }

std::vector<std::uint32_t> StandardControlBench::Picture(LControl& control, const std::string& name) {
  const RectT<double>& rect = control.GetRect();
  GdiCanvas canvas(static_cast<int>(rect.width), static_cast<int>(rect.height));
  canvas.Begin(0xFF000000);
  std::vector<RCPtr<LControl>> overlays;
  canvas.Renderer().PushState();
  // Moves the control's corner to the canvas origin: a control at (30, 40) is shifted by (-30,
  // -40) and so fills a canvas that has only its own size.
  canvas.Renderer().Translate({-rect.x, -rect.y});
  control.Draw(canvas.Renderer(), canvas.Dirty(), overlays, false);
  canvas.Renderer().PopState();
  std::vector<std::uint32_t> pixels = canvas.End();
  canvas.WritePng(name);
  return pixels;
}

// ---- NotificationLog ----

NotificationLog::NotificationLog(const RCPtr<LNotificationDistributor>& source,
                                 std::initializer_list<const char16_t*> ids) {
  for (const char16_t* id : ids) Subscribe(source, id, 0);
}

RCPtr<NotificationLog> NotificationLog::Listen(const RCPtr<LControl>& source,
                                               std::initializer_list<const char16_t*> ids) {
  return RCPtr<NotificationLog>(new NotificationLog(RCPtr<LNotificationDistributor>(source), ids));
}

NotificationLog::~NotificationLog() = default;

PXRESULT NotificationLog::ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                                              const RCPtr<LNotification>& notification) {
  (void)source;
  std::string line = Narrow(WString(notification->GetID()));
  const RCPtr<LRefCountedObject>& p = notification->GetParameter();
  char text[64];
  // The first matching payload type decides the text: a position of 0.5 adds " 0.5000", a key code
  // of 13 adds " 0x0000000D". A null payload fails all three casts, as does one of another type,
  // and leaves the id alone on the line.
  if (auto* value = dynamic_cast<LValueParam*>(p.Get())) {
    std::snprintf(text, sizeof text, " %.4f", value->position);
    line += text;
  } else if (auto* flag = dynamic_cast<LHolder<bool>*>(p.Get())) {
    line += flag->GetValue() ? " true" : " false";
  } else if (auto* key = dynamic_cast<LKeyParam*>(p.Get())) {
    line += " " + Hex(key->key[0]);
  }
  // Stored before the callback runs, so a callback that calls Count or Take finds this line
  // included.
  m_lines.push_back(line);
  if (onRecord) onRecord(line);
  return S_OK;
}

std::string NotificationLog::Take() {
  std::string out;
  for (const std::string& line : m_lines) out += (out.empty() ? "" : "; ") + line;
  m_lines.clear();
  return out;
}

}  // namespace PX::testing
