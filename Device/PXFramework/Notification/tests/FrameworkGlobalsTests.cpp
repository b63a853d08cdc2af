// The framework's globals are usable from other globals' constructors, in
// whatever order the program's initialisers run, and a program that exits
// with subscriptions, queued notifications and pooled objects still in place
// leaves nothing behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "Application/MFCFrameworkApp.h"
#include "Notification/NotificationCenterManager.h"
#include "Notification/NotificationGlobals.h"
#include "Notification/NotificationParams.h"
#include "NotificationProbes.h"
#include "System/ThreadPool.h"
#include "Utilities/Storage/StringConstants.h"

#if defined(__SANITIZE_ADDRESS__)
#define TESSARO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARO_ASAN 1
#endif
#endif
#ifdef TESSARO_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace PX {
namespace {

// Objects of the tests below that must be gone when the exit functions of
// the notification system have run.
int g_liveProbes = 0;
bool g_expectCleanExit = false;

class LExitProbe : public LNotificationClient {
 public:
  LExitProbe() { ++g_liveProbes; }
  ~LExitProbe() override { --g_liveProbes; }
};

class LExitParam : public virtual LRefCountedObject {
 public:
  LExitParam() { ++g_liveProbes; }
  ~LExitParam() override { --g_liveProbes; }
};

// A block that the worker-parameter pool made; its exit function frees it.
void* g_workerBlock = nullptr;

// Registered before the notification system and the worker-parameter pool
// register their own exit functions, so it runs after them.
void CheckExit() {
  if (g_expectCleanExit && g_liveProbes != 0) {
    std::fprintf(stderr, "%d objects still alive after the notification system's exit functions\n", g_liveProbes);
    std::fflush(stderr);
    _exit(3);
  }
#ifdef TESSARO_ASAN
  if (g_workerBlock != nullptr && !__asan_address_is_poisoned(g_workerBlock)) {
    std::fprintf(stderr, "the worker-parameter pool kept its blocks after exit\n");
    std::fflush(stderr);
    _exit(4);
  }
#endif
}

class LTestApplication : public virtual LRefCountedObject {};

// The application object comes first, as the program's first initialiser.
MFCFrameworkApp<LTestApplication> theApp;

// A global built before any of the notification system's state: it interns,
// creates the application centre and posts into it.
struct EarlyUser {
  EarlyUser() {
    std::atexit(CheckExit);
    text = WString(u"built early");
    empty = WString(u"");
    id = GetNotificationID(u"NID_APP_EXIT_REQ");
    center = LNotificationCenterManager::GetInstance()->GetCenter(WString(kApplicationCenterName));
    posted = center ? center->PostNotification(u"NID_APP_EXIT_REQ") : E_FAIL;
  }
  WString text;
  WString empty;
  NotificationID id = nullptr;
  RCPtr<LNotificationCenter> center;
  PXRESULT posted = E_FAIL;
};
EarlyUser early;

TEST(FrameworkGlobals, TheApplicationObjectIsBuiltAsTheFrameworkExpects) {
  EXPECT_EQ(theApp.m_pszAppName, nullptr);
  EXPECT_EQ(theApp.m_startupMode, 1);
  EXPECT_FALSE(theApp.m_application);
  EXPECT_FALSE(theApp.m_mainObjects);
  EXPECT_EQ(theApp.m_enabled, 1);
  EXPECT_TRUE(theApp.m_text.IsEmpty());
  EXPECT_EQ(theApp.m_counters[0] + theApp.m_counters[1] + theApp.m_counters[2], 0u);
}

TEST(FrameworkGlobals, AnEarlierGlobalFoundTheNotificationSystemReady) {
  EXPECT_EQ(testing::Narrow(early.text), "built early");
  EXPECT_EQ(early.id, GetNotificationID(u"NID_APP_EXIT_REQ"));
  ASSERT_TRUE(early.center);
  EXPECT_EQ(early.posted, S_OK);
  EXPECT_EQ(early.center.Get(),
            LNotificationCenterManager::GetInstance()->FindCenter(WString(u"application")).Get());
  EXPECT_EQ(early.center->GetCount(), 1u);
}

TEST(FrameworkGlobals, ConstantStringsHoldTheirTextsAndTheEmptyCopiesShareTheEmptyBuffer) {
  EXPECT_EQ(testing::Narrow(kDisplayVersion), "DisplayVersion");
  EXPECT_EQ(testing::Narrow(kBlank), " ");
  EXPECT_EQ(testing::Narrow(kLineSeparator), "\n");
  EXPECT_TRUE(kEmptyString.IsEmpty());
  EXPECT_TRUE(kEmptyNarrowString.IsEmpty());
  EXPECT_EQ(kEmptyString.GetBuffer().Get(), WString().GetBuffer().Get());
  EXPECT_EQ(kEmptyNarrowString.GetBuffer().Get(), NString().GetBuffer().Get());
  EXPECT_EQ(early.empty.GetBuffer().Get(), kEmptyString.GetBuffer().Get()) << "built before the global copies";
}

TEST(FrameworkGlobals, ExitReleasesSubscriptionsQueuedNotificationsAndPools) {
  // Left in place on purpose: the exit functions must release all of it
  // (CheckExit ends the process with 3 otherwise, and the leak check of the
  // sanitizer build sees what is left).
  g_expectCleanExit = true;
  LNotification::SetPoolingEnabled(true);
  RCPtr<LNotificationCenter> app = LNotificationCenterManager::GetInstance()->GetCenter(WString(kApplicationCenterName));
  RCPtr<LNotificationCenter> other = LNotificationCenterManager::GetInstance()->GetCenter(WString(u"other"));
  {
    // Held from outside only by a queued notification's payload.
    RCPtr<LExitProbe> client(new LExitProbe);
    client->Subscribe(app, u"NID_PARAM_MODULE_STATE_CHANGE");
    client->Subscribe(other, u"NID_IDLE");
    client->Subscribe(other, u"NID_SET_STATUS_TEXT", kNotifyLatestOnly);
    EXPECT_EQ(app->PostNotification(u"NID_PARAM_MODULE_STATE_CHANGE", RCPtr<LRefCountedObject>(client)), S_OK);
  }
  other->PostNotification(u"NID_SET_STATUS_TEXT", RCPtr<LRefCountedObject>(new LExitParam));
  other->PostNotification(u"NID_VALUE_CHANGE", RCPtr<LRefCountedObject>(LValueParam::Create(0.5, 5)));
  // Some spare notifications in the pool, too.
  for (int i = 0; i < 5; ++i) LNotification::Create(u"NID_IDLE");
  EXPECT_EQ(g_liveProbes, 2);  // the client and the status text
  // A worker record's block stays with the pool until the pool's own exit
  // function frees it.
  auto* record = new LThreadPool::LWorkerParams;
  g_workerBlock = record;
  delete record;
  EXPECT_EQ(LThreadPool::Pool().GetFreeCount(), LThreadPool::Pool().GetBlockCount());
}

}  // namespace
}  // namespace PX
