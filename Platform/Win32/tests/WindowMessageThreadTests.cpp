// Queues across threads: sends served while the receiver waits, time-outs,
// two UI threads with a poster, and a filtered retrieval waiting behind
// another window's input (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "HeadlessInput.h"
#include "WaitFor.h"
#include "WindowTestSupport.h"

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

// A window procedure that counts messages by kind and, on WM_USER + 1, sends
// WM_USER + 2 to the window in lParam (a send back to the sender's thread).
struct Counts {
  std::atomic<int> user{0};
  std::atomic<int> sentBack{0};
  std::atomic<int> order{0};
  std::atomic<bool> orderBroken{false};
};
Counts g_counts;

LRESULT CountingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_USER:
      // Posted with a sequence number per poster: each must come in order.
      if (static_cast<int>(wParam) != g_counts.order.load() + 1 && wParam != 0) g_counts.orderBroken = true;
      if (wParam != 0) g_counts.order = static_cast<int>(wParam);
      ++g_counts.user;
      return 0;
    case WM_USER + 1:
      return SendMessageW(reinterpret_cast<HWND>(lParam), WM_USER + 2, wParam, 0) + 1;
    case WM_USER + 2:
      ++g_counts.sentBack;
      return static_cast<LRESULT>(wParam) * 2;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

class QueueThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::UseVirtualTime();
    Clock::SetAutoAdvance(false);
    Win32Window::ResetForTests();
    WNDCLASSW wc{};
    wc.lpfnWndProc = &CountingProc;
    wc.lpszClassName = u"Counting";
    RegisterClassW(&wc);
    g_counts.user = 0;
    g_counts.sentBack = 0;
    g_counts.order = 0;
    g_counts.orderBroken = false;
  }
  void TearDown() override {
    Clock::SetAutoAdvance(true);
    Win32Window::ResetForTests();
  }
};

// A UI thread: makes a window, reports it, pumps until WM_QUIT.
struct UiThread {
  std::promise<HWND> made;
  std::promise<DWORD> threadId;
  std::thread thread;
  std::atomic<bool> pumping{false};

  UiThread() {
    thread = std::thread([this] {
      HWND w = CreateWindowExW(0, u"Counting", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
      threadId.set_value(GetCurrentThreadId());
      made.set_value(w);
      MSG msg;
      pumping = true;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      DestroyWindow(w);
    });
  }
  ~UiThread() {
    if (thread.joinable()) thread.join();
  }
};

TEST_F(QueueThreads, SendIsServedWhileTheReceiverWaitsAndWhileTheSenderWaits) {
  // This thread's window, for the receiver to send back to while we wait.
  HWND mine = CreateWindowExW(0, u"Counting", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  UiThread ui;
  auto made = ui.made.get_future();
  ASSERT_EQ(made.wait_for(kDeadline), std::future_status::ready);
  HWND theirs = made.get();

  // Our send waits for their GetMessage; their handler sends to us, which
  // we serve inside our own send.
  EXPECT_EQ(SendMessageW(theirs, WM_USER + 1, 21, reinterpret_cast<LPARAM>(mine)), 43);
  EXPECT_EQ(g_counts.sentBack, 1);

  DWORD_PTR result = 0;
  EXPECT_EQ(SendMessageTimeoutW(theirs, WM_USER + 1, 5, reinterpret_cast<LPARAM>(mine), SMTO_NORMAL, 5000, &result), 1);
  EXPECT_EQ(result, 11u);

  auto id = ui.threadId.get_future().get();
  ASSERT_TRUE(PostThreadMessageW(id, WM_QUIT, 0, 0));
  ui.thread.join();
  EXPECT_FALSE(PostThreadMessageW(id, WM_USER, 0, 0)) << "the thread and its queue are gone";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  EXPECT_FALSE(IsWindow(theirs));
  DestroyWindow(mine);
}

TEST_F(QueueThreads, SendTimeoutWithdrawsAMessageNobodyTook) {
  std::promise<HWND> made;
  std::promise<void> release;
  std::atomic<int> seen{0};
  std::thread busy([&] {
    HWND w = CreateWindowExW(0, u"Counting", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    made.set_value(w);
    release.get_future().wait();  // not pumping: a hung window
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ++seen;
    seen += g_counts.user.load();
    DestroyWindow(w);
  });
  HWND w = made.get_future().get();
  Clock::SetAutoAdvance(true);  // this thread's wait moves time to its deadline
  DWORD_PTR result = 99;
  const Clock::Time before = Clock::Now();
  EXPECT_EQ(SendMessageTimeoutW(w, WM_USER, 0, 0, SMTO_ABORTIFHUNG, 250, &result), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_GE(Clock::Now() - before, 250 * Clock::kMillisecond);
  EXPECT_EQ(result, 99u);
  release.set_value();
  busy.join();
  EXPECT_EQ(seen, 0) << "the withdrawn message never arrives";
}

TEST_F(QueueThreads, TwoUiThreadsAndAPosterLoseAndReorderNothing) {
  constexpr int kPosts = 2000;
  UiThread first, second;
  auto f1 = first.made.get_future();
  auto f2 = second.made.get_future();
  ASSERT_EQ(f1.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(kDeadline), std::future_status::ready);
  HWND w1 = f1.get(), w2 = f2.get();

  // One poster numbers its posts to the first window; the other thread posts
  // unnumbered to the second and sends to the first now and then.
  std::thread poster([&] {
    for (int i = 1; i <= kPosts; ++i) PostMessageW(w1, WM_USER, static_cast<WPARAM>(i), 0);
  });
  std::thread other([&] {
    for (int i = 0; i < kPosts; ++i) {
      PostMessageW(w2, WM_USER, 0, 0);
      if (i % 100 == 0) {
        EXPECT_EQ(SendMessageW(w1, WM_USER + 2, 1, 0), 2);
      }
    }
  });
  poster.join();
  other.join();
  const DWORD id1 = first.threadId.get_future().get();
  const DWORD id2 = second.threadId.get_future().get();
  ASSERT_TRUE(PostThreadMessageW(id1, WM_QUIT, 0, 0));
  ASSERT_TRUE(PostThreadMessageW(id2, WM_QUIT, 0, 0));
  first.thread.join();
  second.thread.join();
  EXPECT_EQ(g_counts.user, 2 * kPosts);
  EXPECT_EQ(g_counts.sentBack, kPosts / 100);
  EXPECT_FALSE(g_counts.orderBroken);
}

// A retrieval filtered on one window while another window's input waits in
// the queue, alone or ahead of an activation of the filtered window (which
// waits for the input before it): it finds nothing and waits, taking no
// lock meanwhile, until a message for its window comes, here a post from
// another thread.
TEST_F(QueueThreads, AFilteredRetrievalWaitsBehindAnotherWindowsInputForAPost) {
  const struct {
    const char* name;
    bool activationBehind;
  } rows[] = {{"input only", false}, {"activation behind", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::promise<std::pair<HWND, HWND>> made;
    std::promise<void> queued;
    std::atomic<bool> retrieving{false};
    std::atomic<bool> retrieved{false};
    MSG got{};
    std::thread ui([&] {
      HWND other = CreateWindowExW(0, u"Counting", u"", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr,
                                   nullptr, nullptr);
      HWND filtered = CreateWindowExW(0, u"Counting", u"", WS_POPUP | WS_VISIBLE, 100, 100, 10, 10, nullptr,
                                      nullptr, nullptr, nullptr);
      ValidateRect(other, nullptr);  // nothing to paint: the retrieval finds only what the test puts there
      ValidateRect(filtered, nullptr);
      made.set_value({other, filtered});
      queued.get_future().wait();
      retrieving = true;
      MSG msg;
      if (GetMessageW(&msg, filtered, 0, 0) > 0) got = msg;
      retrieved = true;
      DestroyWindow(filtered);
      DestroyWindow(other);
    });
    auto windows = made.get_future();
    ASSERT_EQ(windows.wait_for(kDeadline), std::future_status::ready);
    const std::pair<HWND, HWND> both = windows.get();
    HWND other = both.first;
    HWND filtered = both.second;
    Win32Headless::MovePointer(other, 2, 2);
    if (row.activationBehind) Win32Headless::Focus(filtered, true);
    queued.set_value();
    ASSERT_TRUE(WaitFor([&] { return retrieving.load(); }, kDeadline));
    // Some room for the retrieval to look and wait (a post before it looked
    // is found at once: the test then sees less, never fails).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic<bool> posted{false};
    std::thread poster([&] {
      PostMessageW(filtered, WM_USER + 7, 0, 0);
      posted = true;
    });
    if (!WaitFor([&] { return retrieved.load(); }, kDeadline)) {
      ADD_FAILURE() << "the retrieval never came back; "
                    << (posted.load() ? "the post went through" : "the post waits for the window lock it holds");
      poster.detach();  // hung for good: nothing else can be checked
      ui.detach();
      return;
    }
    poster.join();
    ui.join();
    EXPECT_EQ(got.message, static_cast<UINT>(WM_USER + 7));
    EXPECT_EQ(got.hwnd, filtered);
  }
}

}  // namespace
