/*
 * Turns nested SkinNode records into descriptor trees and has the window's factory create controls
 * from them, with no XML involved. ControlsWindow registers the classes first, Create builds and
 * instantiates a tree, Tick lets time pass, and Recorder collects what the controls send.
 */
#include "SkinTreeBuilder.h"

#include "Controls/FrameworkControlClasses.h"

namespace PX::testing {

// Filled entries share one look. A gap is still added, as null, so later indexes keep their
// places: count 4 with 1 missing gives look, null, look, look.
RCPtr<LLookList> FlatLooks(std::uint32_t count, const std::vector<std::uint32_t>& missing) {
  const RCPtr<LLookList> one = FlatLookList(0xFF808080);
  RCPtr<LLookList> list(new LLookList);
  for (std::uint32_t i = 0; i < count; ++i) {
    bool gap = false;
    for (std::uint32_t m : missing) gap = gap || m == i;
    list->AddItem(gap ? RCPtr<LLookDescriptor>() : one->GetAt(0));
  }
  return list;
}

// Recurses depth first, handing each child its parent's descriptor, and adds children in the
// record's order. With looks at 0 the skin's LookList is left unset.
RCPtr<LControlDescriptor> BuildDescriptor(const SkinNode& node, LControlDescriptor* parent) {
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(node.controlClass, node.name, parent));
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
  if (node.layout) node.layout(*layout);
  descriptor->SetLayoutDescriptor(layout);
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(node.name));
  if (node.looks > 0) skin->LookList = FlatLooks(node.looks, node.missingLooks);
  descriptor->SetSkin(skin);
  if (!node.params.empty()) {
    RCPtr<LStringTable> params(new LStringTable);
    for (const auto& [key, value] : node.params) params->SetString(key, value);
    descriptor->SetCreateParams(ConstRCPtr<LStringTable>(params.Get()));
  }
  for (const SkinNode& child : node.children) descriptor->AddChild(BuildDescriptor(child, descriptor.Get()));
  return descriptor;
}

ControlsWindow::ControlsWindow(std::int32_t width, std::int32_t height) : TestWindow(nullptr, width, height) {
  RegisterFrameworkControlClasses(*factory);
  factory->RegisterControlCreateFunction(u"Test.Plain", &CreatePlainControl);
  os.client = {0, 0, width, height};
}

ControlsWindow::~ControlsWindow() = default;

RCPtr<LControl> ControlsWindow::Create(const SkinNode& node, const RCPtr<LControl>& parent) {
  return factory->CreateControl(BuildDescriptor(node), parent != nullptr ? parent : content);
}

// The clock moves first, so the idle pass already sees the new time.
void ControlsWindow::Tick(std::uint32_t ms) {
  app->milliseconds += ms;
  app->ProcessNotifications(true);
}

namespace {

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

}  // namespace

// Adds one entry to both vectors, so payloads[i] belongs to heard[i]; Take clears both to keep
// them paired.
PXRESULT Recorder::ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                                       const RCPtr<LNotification>& notification) {
  (void)source;
  std::string id = Narrow(notification->GetID());
  if (id.rfind("NID_", 0) == 0) id = id.substr(4);
  heard.push_back(id);
  payloads.push_back(notification->GetParameter());
  return S_OK;
}

void Recorder::Listen(const RCPtr<LControl>& control, std::initializer_list<const char16_t*> ids) {
  for (const char16_t* id : ids) Subscribe(RCPtr<LNotificationDistributor>(control.Get()), id);
}

std::string Recorder::Take() {
  std::string text;
  for (const std::string& h : heard) text += (text.empty() ? "" : " ") + h;
  heard.clear();
  payloads.clear();
  return text;
}

}  // namespace PX::testing
