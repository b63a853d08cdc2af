// How a dialog ends: the closing notice its listeners may veto, the close
// request to its window with the result, and the closed notice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Application/Testing/TestTree.h"
#include "ControlBase/Dialog.h"

namespace PX {
namespace {

// Hears a dialog's notices; vetoes the closing ones while veto is set.
class Listener : public LNotificationClient {
 public:
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& n) override {
    const LDialog* dialog = dynamic_cast<const LDialog*>(source.Get());
    const std::u16string id = n->GetID();
    if (id == u"NID_DIALOG_CLOSING") {
      RCPtr<LCancelArgs> args(n->GetParameter());
      heard.push_back("closing(result " + std::to_string(dialog->GetResult()) +
                      (args != nullptr && !args->cancel ? ")" : ", no fresh args)"));
      if (veto && args != nullptr) args->cancel = true;
    } else {
      heard.push_back("closed");
    }
    return S_OK;
  }
  std::vector<std::string> heard;
  bool veto = false;
};

// A dialog as the content of a window, with a listener.
struct DialogBench {
  DialogBench() : listener(new Listener) {
    dialog = RCPtr<LDialog>(new LDialog(nullptr, u"dialog"));
    RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.Dialog", u"dialog", nullptr));
    dialog->ApplyDescriptor(descriptor);
    dialog->Initialize();
    dialog->SetCreated();
    window.root->SetContentControl(RCPtr<LControl>(dialog.Get()));
    for (const char16_t* id : {u"NID_DIALOG_CLOSING", u"NID_DIALOG_CLOSED"}) {
      listener->Subscribe(RCPtr<LNotificationDistributor>(dialog.Get()), id);
    }
  }
  ~DialogBench() {
    listener->UnsubscribeAll();
    window.root->SetContentControl(nullptr);
  }
  // The window's next idle pass: the modal loop ends there (or not).
  std::int32_t EndModalCount() {
    window.root->ProcessNotifications(true);
    return window.os.endModalCount;
  }
  TestWindow window;
  RCPtr<LDialog> dialog;
  RCPtr<Listener> listener;
};

TEST(Dialog, AVetoedCloseSendsNoClosedNoticeAndKeepsTheResult) {
  DialogBench bench;
  bench.listener->veto = true;
  bench.dialog->EndDialog(1);
  EXPECT_EQ(bench.listener->heard, (std::vector<std::string>{"closing(result 1)"}));
  EXPECT_EQ(bench.dialog->GetResult(), 1) << "stored before the listeners are asked";
  EXPECT_EQ(bench.EndModalCount(), 0) << "the window stays";
  EXPECT_EQ(bench.window.root->GetContentControl(), bench.dialog);
  // Asked again, every close gets fresh arguments; now it may close.
  bench.listener->veto = false;
  bench.listener->heard.clear();
  bench.dialog->EndDialog(5);
  EXPECT_EQ(bench.listener->heard, (std::vector<std::string>{"closing(result 5)", "closed"}));
  EXPECT_EQ(bench.EndModalCount(), 1);
  EXPECT_EQ(bench.window.os.lastEndModal, 5);
  EXPECT_EQ(bench.dialog->GetResult(), 5);
}

TEST(Dialog, ClosingTheWindowEndsTheDialogWithTwoUnlessVetoed) {
  for (bool veto : {false, true}) {
    SCOPED_TRACE(veto ? "vetoed" : "not vetoed");
    DialogBench bench;
    bench.listener->veto = veto;
    bench.window.root->OnSystemClose();
    EXPECT_EQ(bench.dialog->GetResult(), 2);
    EXPECT_EQ(bench.EndModalCount(), veto ? 0 : 1);
    EXPECT_EQ(bench.window.os.lastEndModal, veto ? 0 : 2);
    EXPECT_EQ(bench.listener->heard.size(), veto ? 1u : 2u);
  }
}

TEST(Dialog, WithoutListenersOrWindowADialogStillEnds) {
  RCPtr<LDialog> dialog(new LDialog(nullptr, u"alone"));
  dialog->EndDialog(3);
  EXPECT_EQ(dialog->GetResult(), 3);
  // Any other content closes its window at once with 0.
  TestWindow window;
  window.root->OnSystemClose();
  window.root->ProcessNotifications(true);
  EXPECT_EQ(window.os.endModalCount, 1);
  EXPECT_EQ(window.os.lastEndModal, 0);
}

}  // namespace
}  // namespace PX
