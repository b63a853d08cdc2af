// The application framework the control panel is written on: its
// application object with its message pump, windows with message maps and
// modal loops, and the program's start and end around them.
//
// One application object exists at a time; AfxGetApp finds it. The program
// makes it as a global, so its constructor only stores what it is given:
//
//   class CPanelApp : public CWinApp {
//     BOOL InitInstance() override { SetRegistryKey(u"Corvane DJ"); return TRUE; }
//   };
//   CPanelApp theApp;
//
//   // the entry point:
//   AfxWinInit(hInstance, nullptr, GetCommandLineW(), SW_SHOW);
//   theApp.InitApplication() && theApp.InitInstance();
//   ...
//   AfxWinTerm();
//
// The profile (GetProfileBinary, WriteProfileBinary) lives in the registry
// under HKEY_CURRENT_USER\Software\<registry key>\<profile name>\<section>
// once SetRegistryKey has named the key; before that it has no place and
// every call fails. The profile name is the application's name: the name
// given to the constructor, else the program file's name without its
// extension.
//
// The registry of a program on this machine (AfxWinInit): the machine's keys
// are those the machine's host saved (the installer's values), loaded from
// the file PX_MACHINE_HIVE names when it is set, and never written back; the
// user's keys (HKEY_CURRENT_USER) are the program's own, loaded from and
// saved to the file PX_USER_HIVE names, else "<program name>.hive" in the
// user's local application-data folder (SHGetFolderPathW). Each profile
// write saves the user's keys at once (a new file renamed over the old). A
// user's file that cannot be read is renamed "<file>.damaged" and the
// profile starts empty.
//
// The pump (CWinThread::Run): while no message waits, OnIdle is called with
// a count that starts at 0 and grows by one per call, until it answers
// FALSE; then the pump waits for a message. Each message taken is translated
// and dispatched; one that counts as input (anything but WM_PAINT,
// WM_SYSTIMER and a mouse move to the place of the last one) starts a new
// idle period with the count at 0. WM_QUIT ends the pump with ExitInstance.
// CWinApp::Run first posts WM_QUIT when there is no main window. Harnesses
// drive the same loop a step at a time: RunUntilIdle.
//
// Threads: the application object belongs to the thread that runs it; a
// window's object is used on the thread that made the window.
#pragma once

#include <string>

#include "WinDef.h"
#include "WinUser.h"
#include "WinReg.h"
#include "WinTypes.h"

// The framework's own messages: the idle pass of a modal loop (wParam
// MSGF_DIALOGBOX, lParam the idle count; the window answers non-zero for
// another pass) and the system's caret timer, which is no input.
constexpr UINT WM_KICKIDLE = 0x036A;
constexpr UINT WM_SYSTIMER = 0x0118;
constexpr WPARAM MSGF_DIALOGBOX = 0;

class CWnd;

// The thread part of the application object: the message pump and the
// virtual steps its run goes through, each answering as the framework does
// when not overridden.
class CWinThread {
 public:
  CWinThread() = default;
  virtual ~CWinThread() = default;
  CWinThread(const CWinThread&) = delete;
  CWinThread& operator=(const CWinThread&) = delete;

  // TRUE.
  virtual BOOL InitInstance();
  // The pump (see the top of this file); returns ExitInstance's result.
  virtual int Run();
  // Idle work with the period's count; TRUE asks for another call. FALSE.
  virtual BOOL OnIdle(LONG lCount);
  // The exit code of the WM_QUIT that ended the pump (0 before one).
  virtual int ExitInstance();
  // Takes one message (waiting for it) and dispatches it; FALSE for WM_QUIT.
  virtual BOOL PumpMessage();
  // Whether a message taken starts a new idle period.
  virtual BOOL IsIdleMessage(MSG* pMsg);

  // For harnesses: runs the pump until it would wait (every message waiting
  // is dispatched, then the idle calls of the period are made). FALSE once
  // WM_QUIT was taken; the pump's state carries on into the next call, so
  // that a run in steps calls OnIdle as Run would.
  BOOL RunUntilIdle();

  // The main window, when the program has made one (the owner of message
  // boxes; without it CWinApp::Run ends at once).
  CWnd* m_pMainWnd = nullptr;
  // The message being handled.
  MSG m_msgCur{};

 private:
  bool m_idle = true;  // in an idle period: OnIdle is called while no message waits
  LONG m_idleCount = 0;
  POINT m_lastMousePosition{-1, -1};
  UINT m_lastMouseMessage = 0;
  int m_exitCode = 0;
};

class CWinApp : public CWinThread {
 public:
  // The application's name, or null for the program file's name. The text
  // is kept, not copied: it must outlive the object.
  explicit CWinApp(LPCWSTR lpszAppName = nullptr) noexcept;
  ~CWinApp() override;

  // TRUE.
  virtual BOOL InitApplication();
  // Posts WM_QUIT when there is no main window, then the pump.
  int Run() override;

  // Names the registry key of the profile (the company, as a rule).
  void SetRegistryKey(LPCWSTR lpszRegistryKey);
  // A copy of the value `entry` of `section` in a new BYTE[] block the caller
  // deletes (delete[]), and its size. FALSE (*ppData null, *pBytes 0) when
  // there is no such binary value or no registry key was named.
  BOOL GetProfileBinary(LPCWSTR lpszSection, LPCWSTR lpszEntry, LPBYTE* ppData, UINT* pBytes);
  // Stores the value and saves the user's keys. FALSE when no registry key
  // was named or the value could not be stored.
  BOOL WriteProfileBinary(LPCWSTR lpszSection, LPCWSTR lpszEntry, LPBYTE pData, UINT nBytes);

  // The program's module, set by AfxWinInit.
  HINSTANCE m_hInstance = nullptr;
  // As given to the constructor; see GetAppName for the name in use.
  LPCWSTR m_pszAppName;
  // The registry key and profile name, set by SetRegistryKey.
  LPCWSTR m_pszRegistryKey = nullptr;
  LPCWSTR m_pszProfileName = nullptr;
  // As given to AfxWinInit.
  LPWSTR m_lpCmdLine = nullptr;
  int m_nCmdShow = 0;

  // The application's name in use: the constructor's, else the program
  // file's name without its extension.
  std::u16string GetAppName() const;

 private:
  std::u16string m_registryKey;
  std::u16string m_profileName;
};

// The application object, or null when none exists.
CWinApp* AfxGetApp();

// Starts the program's run: records the module (null: the program's own),
// the command line and the show command in the application object, and
// loads the registry as above. FALSE without an application object.
BOOL AfxWinInit(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);
// Ends it.
void AfxWinTerm();

// Starts the component library for the calling thread: TRUE, unless a test
// made it fail (MfcTest.h).
BOOL AfxOleInit();

// ---------------------------------------------------------------------------
// Windows.

// One entry of a window class's message map: the message and the member that
// handles it, which gets the message's parameters as they came.
using AFX_PMSGW = LRESULT (CWnd::*)(WPARAM, LPARAM);
struct AFX_MSGMAP_ENTRY {
  UINT message;
  AFX_PMSGW handler;
};
// A class's map: its entries, ending with a null handler, and its base's map
// (null for CWnd's own).
struct AFX_MSGMAP {
  const AFX_MSGMAP* (*base)();
  const AFX_MSGMAP_ENTRY* entries;
};

// A window class's message map, a static table per class:
//
//   class OSWindow : public CWnd {
//     LRESULT OnClose(WPARAM, LPARAM);
//     DECLARE_MESSAGE_MAP()
//   };
//
//   BEGIN_MESSAGE_MAP(OSWindow, CWnd)
//     ON_MESSAGE(WM_CLOSE, OnClose)
//   END_MESSAGE_MAP()
//
// A message goes to the first entry for it in the class's map, then its
// base's, and so on; a handler may call Default() for the processing the
// message would have had without it. A message no map names gets that
// processing (DefWindowProc).
#define DECLARE_MESSAGE_MAP()                     \
 public:                                          \
  static const AFX_MSGMAP* GetThisMessageMap();   \
                                                  \
 protected:                                       \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                      \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                                 \
    using ThisClass = theClass;                                                     \
    using TheBaseClass = baseClass;                                                 \
    static const AFX_MSGMAP_ENTRY entries[] = {
#define ON_MESSAGE(message, memberFxn) {message, static_cast<AFX_PMSGW>(&ThisClass::memberFxn)},
#define END_MESSAGE_MAP()                                                      \
  {0, nullptr}                                                                 \
  }                                                                            \
  ;                                                                            \
  static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries};   \
  return &map;                                                                 \
  }

// RunModalLoop's flags.
constexpr DWORD MLF_NOIDLEMSG = 0x0001;   // no WM_ENTERIDLE to the owner
constexpr DWORD MLF_NOKICKIDLE = 0x0002;  // no WM_KICKIDLE to the window
constexpr DWORD MLF_SHOWONIDLE = 0x0004;  // show a hidden window at the first idle moment

// A window object: the window's messages come to its message map while the
// object is attached (from CreateEx until the window's last message,
// WM_NCDESTROY, after which PostNcDestroy is called; a class that owns
// itself deletes itself there). Destroying the object destroys a window it
// still has, without calling its handlers.
class CWnd {
 public:
  CWnd() = default;
  virtual ~CWnd();
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  // The object attached to a window, or null.
  static CWnd* FromHandlePermanent(HWND hWnd);

  // PreCreateWindow may change the request (or refuse it: FALSE); then the
  // window is made and attached. A class the window is of is registered by
  // whom it belongs to; its messages reach the object from the moment the
  // window exists when the class's procedure is AfxWndProc, else from the
  // end of CreateEx (the window is then subclassed).
  virtual BOOL CreateEx(DWORD dwExStyle, LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, int x,
                        int y, int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu,
                        LPVOID lpParam = nullptr);
  // TRUE.
  virtual BOOL PreCreateWindow(CREATESTRUCTW& cs);
  // Destroys the window (its messages come here, the last WM_NCDESTROY
  // followed by PostNcDestroy, which may delete the object: do not use it
  // after this call). FALSE when there is no window.
  virtual BOOL DestroyWindow();
  // After the window's last message; nothing here.
  virtual void PostNcDestroy();

  // The message map dispatch; then DefWindowProc for what no map names.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // The processing the window would have had without this object: the
  // procedure of its class (or the one it had before it was subclassed).
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // DefWindowProc for the message being handled.
  LRESULT Default();

  // The modal loop: pumps the thread's messages until EndModalLoop (its
  // result is returned) or WM_QUIT (posted again, -1 is returned). The
  // owner is disabled meanwhile. While no message waits the owner is sent
  // WM_ENTERIDLE once per idle period and the window WM_KICKIDLE with the
  // idle count, until it answers 0; input starts a new idle period.
  virtual int RunModalLoop(DWORD dwFlags = 0);
  virtual void EndModalLoop(int nResult);
  // Whether the modal loop goes on.
  virtual BOOL ContinueModal();
  // Around a modal state of a window this one owns: nothing here.
  virtual void BeginModalState();
  virtual void EndModalState();

  // Wrappers of the window calls, on this window.
  HWND GetSafeHwnd() const { return m_hWnd; }
  BOOL ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }
  void UpdateWindow() { ::UpdateWindow(m_hWnd); }
  void Invalidate(BOOL bErase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, bErase); }
  void InvalidateRect(const RECT* lpRect, BOOL bErase = TRUE) { ::InvalidateRect(m_hWnd, lpRect, bErase); }
  BOOL RedrawWindow(const RECT* lpRectUpdate, HRGN prgnUpdate, UINT flags) {
    return ::RedrawWindow(m_hWnd, lpRectUpdate, prgnUpdate, flags);
  }
  void GetClientRect(LPRECT lpRect) const { ::GetClientRect(m_hWnd, lpRect); }
  void GetWindowRect(LPRECT lpRect) const { ::GetWindowRect(m_hWnd, lpRect); }
  void ClientToScreen(LPPOINT lpPoint) const { ::ClientToScreen(m_hWnd, lpPoint); }
  void ScreenToClient(LPPOINT lpPoint) const { ::ScreenToClient(m_hWnd, lpPoint); }
  BOOL SetWindowPos(HWND hWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags) {
    return ::SetWindowPos(m_hWnd, hWndInsertAfter, x, y, cx, cy, nFlags);
  }
  void MoveWindow(int x, int y, int nWidth, int nHeight, BOOL bRepaint = TRUE) {
    ::MoveWindow(m_hWnd, x, y, nWidth, nHeight, bRepaint);
  }
  BOOL EnableWindow(BOOL bEnable = TRUE) { return ::EnableWindow(m_hWnd, bEnable); }
  BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
  BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
  BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
  void SetWindowText(LPCWSTR lpszString) { ::SetWindowTextW(m_hWnd, lpszString); }
  DWORD GetStyle() const { return static_cast<DWORD>(::GetWindowLongPtrW(m_hWnd, GWL_STYLE)); }
  DWORD GetExStyle() const { return static_cast<DWORD>(::GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE)); }
  // The object of the parent (or owner) window, when it has one.
  CWnd* GetParent() const { return FromHandlePermanent(::GetParent(m_hWnd)); }
  HWND SetFocus() { return ::SetFocus(m_hWnd); }
  HWND SetCapture() { return ::SetCapture(m_hWnd); }
  BOOL BringWindowToTop() { return ::BringWindowToTop(m_hWnd); }
  UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer) {
    return ::SetTimer(m_hWnd, nIDEvent, nElapse, lpfnTimer);
  }
  BOOL KillTimer(UINT_PTR nIDEvent) { return ::KillTimer(m_hWnd, nIDEvent); }
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
  }
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return ::PostMessageW(m_hWnd, message, wParam, lParam);
  }
  BOOL GetWindowPlacement(WINDOWPLACEMENT* lpwndpl) const { return ::GetWindowPlacement(m_hWnd, lpwndpl); }
  BOOL SetWindowPlacement(const WINDOWPLACEMENT* lpwndpl) { return ::SetWindowPlacement(m_hWnd, lpwndpl); }

  HWND m_hWnd = nullptr;

 protected:
  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;

  // WF_ flags of the modal loop.
  static constexpr UINT WF_MODALLOOP = 0x0001;
  static constexpr UINT WF_CONTINUEMODAL = 0x0002;
  UINT m_nFlags = 0;
  int m_nModalResult = -1;

 private:
  friend LRESULT AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

  // One message through WindowProc, keeping it for Default; the object is
  // let go after WM_NCDESTROY.
  LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam);
  void Attach(HWND hWnd, WNDPROC previous);
  void Detach();

  WNDPROC m_previousProc = nullptr;  // the procedure DefWindowProc calls
  struct Current {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  };
  Current m_current{};  // the message being handled, for Default
  // A dispatch or modal loop of this object on the stack, linked into
  // m_frames (innermost first) from its start until Leave or its end, on
  // every way out, an exception included: no frame stays linked past its
  // stack slot. The object's destructor marks the frames gone, so that they
  // return without touching it.
  class DispatchFrame {
   public:
    explicit DispatchFrame(CWnd& window) : outer(window.m_frames), m_window(&window), m_current(window.m_current) {
      window.m_frames = this;
    }
    ~DispatchFrame() { Leave(); }
    DispatchFrame(const DispatchFrame&) = delete;
    DispatchFrame& operator=(const DispatchFrame&) = delete;
    // Unlinks the frame and gives the object back the message it handled
    // before, unless the object is gone; once.
    void Leave() {
      if (gone || m_window == nullptr) return;
      m_window->m_frames = outer;
      m_window->m_current = m_current;
      m_window = nullptr;
    }
    bool gone = false;
    DispatchFrame* const outer;

   private:
    CWnd* m_window;
    const Current m_current;
  };
  DispatchFrame* m_frames = nullptr;
};

// The window procedure of the framework's windows: hands each message to the
// window's object. A class registered with it sends even the messages of the
// window's creation to the object being created.
LRESULT AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
