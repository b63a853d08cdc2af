/*
 * Builds small control trees in code and puts them in a root window that paints to a recording
 * renderer. MakeControl and CreatePlainControl take a control through the same steps, from
 * applying its descriptor to SetCreated. TestWindow sets up the application, fake window, renderer
 * and root window in the order they need each other, and lets them go in a fixed order too.
 * CheckTree compares the links and counts that controls keep with those found by walking the tree,
 * and returns the differences as text, empty when there are none.
 */
#include "Application/Testing/TestTree.h"

#include <set>

#include "ControlBase/ControlFactory.h"

namespace PX {

LayoutSetup PlaceAt(double x, double y, double width, double height) {
  // Captures by value, because the function is called after PlaceAt has returned.
  return [=](LLayoutDescriptor& l) {
    l.XPositionAbs = x, l.YPositionAbs = y, l.XSizeAbs = width, l.YSizeAbs = height;
  };
}

RCPtr<LLookList> FlatLookList(std::uint32_t argb, int frame) {
  RCPtr<LColorizer> colorizer(new LColorizer);
  colorizer->color = ColorT::FromARGB(argb);
  LDockedPart::Placement inset;
  inset.AnchoredEdges = LDockedPart::kAnchorAll;
  // Right and bottom are negative to point inwards: a frame of 2 gives 2, 2, -2, -2, a border of 2
  // on each side.
  inset.OffsetLeft = frame, inset.OffsetTop = frame, inset.OffsetRight = -frame, inset.OffsetBottom = -frame;
  RCPtr<LLookDescriptor> look(new LLookDescriptor(u"flat"));
  look->SetClientPart(ConstRCPtr<LDockedPart>(new LDockedPart(
      LVisualPartDescriptor::MakeColorPart(u"fill", kResizeStretch, colorizer, 4, 4, 1.0f, {}).Get(), inset)));
  RCPtr<LLookList> list(new LLookList);
  list->AddItem(look);
  return list;
}

namespace {

// A control with the string table given to MakeControl.
class PlainWithStrings : public LControl {
 public:
  PlainWithStrings(const RCPtr<LControl>& parent, const WString& name, const RCPtr<LStringTable>& strings)
      : LControl(parent, name), m_strings(strings) {}
  // Returns the control's own table without asking a parent. MakeControl uses this class only when
  // the table is not null.
  PXRESULT GetStringTable(RCPtr<LStringTable>& out) const override {
    out = m_strings;
    return S_OK;
  }
 private:
  RCPtr<LStringTable> m_strings;
};

}  // namespace

RCPtr<LControl> MakeControl(const RCPtr<LControl>& parent, const WString& name, const LayoutSetup& setUp,
                            const RCPtr<LLookList>& looks, const RCPtr<LStringTable>& strings) {
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.Plain", name, nullptr));
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
  // The set-up may be empty, as for TestWindow's content; the layout then keeps its defaults.
  if (setUp) setUp(*layout);
  descriptor->SetLayoutDescriptor(layout);
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(name));
  skin->LookList = looks;
  descriptor->SetSkin(skin);
  RCPtr<LControl> control(strings != nullptr ? new PlainWithStrings(parent, name, strings) : new LControl(parent, name));
  // The descriptor must be complete and applied first, since it carries the layout and skin. No
  // child controls are made here, unlike in CreatePlainControl.
  control->ApplyDescriptor(descriptor);
  control->Initialize();
  control->OnLayout();
  control->SetCreated();
  return control;
}

RCPtr<LControl> CreatePlainControl(const RCPtr<LControl>& parent, const RCPtr<LControlDescriptor>& descriptor) {
  RCPtr<LControl> control(new LControl(parent, descriptor->GetName()));
  control->ApplyDescriptor(descriptor);
  // Children are made before Initialize and OnLayout, so that both run on a control that already
  // has them.
  control->CreateChildControls(descriptor);
  control->Initialize();
  control->OnLayout();
  control->SetCreated();
  return control;
}

namespace {

// Gathers the class names of a descriptor and everything below it; the set keeps a class used many
// times once.
void CollectClasses(const LControlDescriptor& descriptor, std::set<WString>& classes) {
  classes.insert(descriptor.GetClass());
  for (std::uint32_t i = 0; i < descriptor.GetChildren().GetCount(); ++i) {
    if (const LControlDescriptor* child = descriptor.GetChildren().GetAt(i).Get()) CollectClasses(*child, classes);
  }
}

// Counts the unclipped controls below this one, not the control itself: an unclipped child with an
// unclipped child of its own counts 2. Child pointers must not be null.
std::int32_t CountUnclipped(const LControl& control) {
  std::int32_t n = 0;
  for (std::uint32_t i = 0; i < control.GetChildren().GetCount(); ++i) {
    const LControl& child = *control.GetChildren().GetAt(i);
    n += CountUnclipped(child) + (child.ClipsToParent() ? 0 : 1);
  }
  return n;
}

void Check(const LControl& control, std::string& out) {
  const std::string name = control.GetName().ToUTF8().GetData();
  // Counted afresh at every level, so a wrong count deep down is reported there and not just at
  // the root.
  if (control.GetUnclippedDescendants() != CountUnclipped(control)) {
    out += name + ": unclipped descendants " + std::to_string(control.GetUnclippedDescendants()) + ", counted " +
           std::to_string(CountUnclipped(control)) + "\n";
  }
  std::set<WString> names;
  for (std::uint32_t i = 0; i < control.GetChildren().GetCount(); ++i) {
    const LControl& child = *control.GetChildren().GetAt(i);
    if (child.GetParent() != &control) out += std::string(child.GetName().ToUTF8().GetData()) + ": parent link\n";
    // The set belongs to one parent, so equal names under different parents pass. Three children
    // of one name give two lines.
    if (!names.insert(child.GetName()).second) {
      out += name + ": two children named " + child.GetName().ToUTF8().GetData() + "\n";
    }
    Check(child, out);
  }
}

}  // namespace

// Sees only the classes in skins the factory holds now, so call it after they are loaded and
// before controls are made from them.
std::int32_t StandInForUnknownClasses(LControlFactory& factory) {
  std::set<WString> classes;
  for (std::uint32_t i = 0; i < factory.GetSkins().GetCount(); ++i) {
    // A skin's root stands for the skin, not for a control.
    const LControlDescriptor* skin = factory.GetSkins().GetAt(i).Get();
    for (std::uint32_t j = 0; skin != nullptr && j < skin->GetChildren().GetCount(); ++j) {
      if (const LControlDescriptor* top = skin->GetChildren().GetAt(j).Get()) CollectClasses(*top, classes);
    }
  }
  std::int32_t registered = 0;
  for (const WString& name : classes) {
    try {
      // Called only to see whether it throws, which marks an unknown class; known classes keep
      // their own create function.
      factory.GetControlCreateFunction(name);
    } catch (const std::exception&) {
      factory.RegisterControlCreateFunction(name, &CreatePlainControl);
      ++registered;
    }
  }
  return registered;
}

std::string CheckTree(const LControl& root) {
  std::string out;
  Check(root, out);
  // The cast is there only to call the accessors; nothing is changed. A tree that is in no window
  // skips this part.
  if (LRootWindow* window = const_cast<LControl&>(root).GetTopLevelControl()->GetRootWindow()) {
    for (const RCPtr<LControl>* held : {&window->GetFocusControl(), &window->GetHoverControl(),
                                        &window->GetCaptureControl()}) {
      // Catches a control that was taken out of the window, or moved to another, while still held
      // for focus, hover or capture.
      if (*held != nullptr && (*held)->GetTopLevelControl()->GetRootWindow() != window) {
        out += std::string((*held)->GetName().ToUTF8().GetData()) + ": held by a window it is not in\n";
      }
    }
  }
  // Each message ends in a line break; dropping the last leaves text that prints cleanly.
  if (!out.empty()) out.pop_back();
  return out;
}

TestWindow::TestWindow(const RCPtr<LControlFactory>& givenFactory, std::int32_t width, std::int32_t height)
    : factory(givenFactory != nullptr ? givenFactory : RCPtr<LControlFactory>(new LControlFactory(u"Test"))) {
  // Made before the root window and controls, because it is TheFrameworkApp, which they may look
  // up.
  app = RCPtr<TestFrameworkApp>(new TestFrameworkApp(factory));
  app->SetDefaultFontForTest(LFont::Create(u"DejaVu Sans", 9.0f, 0));
  os.client = {100, 50, width, height};
  renderer = RCPtr<LRecordingRenderer>(new LRecordingRenderer);
  renderer->InitRenderContextInfo({0, 0, width, height}, nullptr, false, context);
  root = RCPtr<LRootWindow>(new LRootWindow(RCPtr<LRenderer>(renderer), &os));
  app->AddRootWindow(root);
  // Made without a parent; SetContentControl joins it to the window.
  content = MakeControl(nullptr, u"content", nullptr, FlatLookList(0xFF202020));
  root->SetContentControl(content);
  // Drops what the set-up logged, so that a test's first TakeLog holds only its own calls.
  os.TakeLog();
}

TestWindow::~TestWindow() {
  // The order is explicit: the content leaves the root window and the root leaves the application
  // while both still exist, and the application goes last. A test may have released the root
  // already, hence the null check.
  content = nullptr;
  if (root != nullptr) {
    root->SetContentControl(nullptr);
    app->RemoveRootWindow(root);
  }
  root = nullptr;
  context = nullptr;
  renderer = nullptr;
  app = nullptr;
}

void TestWindow::Paint() {
  RectRegion region;
  // Painting covers just the region taken here, between RenderStart and RenderFinish on the same
  // context.
  root->TakeDirtyRegion(region);
  renderer->RenderStart(context);
  root->Paint(region);
  renderer->RenderFinish(context);
}

}  // namespace PX
