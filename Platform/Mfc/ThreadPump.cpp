// The message pump of the application object.
#include "afxwin.h"

// Alternates between handling the thread's messages and its idle work. Run repeats RunUntilIdle
// and sleeps in WaitMessage between passes; RunUntilIdle peeks without removing to choose between
// OnIdle and PumpMessage. The idle flag and count are members, so an idle period carries over from
// one call to the next.
BOOL CWinThread::OnIdle(LONG) { return FALSE; }

BOOL CWinThread::PumpMessage() {
  if (!::GetMessageW(&m_msgCur, nullptr, 0, 0)) {
    m_exitCode = static_cast<int>(m_msgCur.wParam);
    return FALSE;
  }
  ::TranslateMessage(&m_msgCur);
  ::DispatchMessageW(&m_msgCur);
  return TRUE;
}

BOOL CWinThread::IsIdleMessage(MSG* pMsg) {
  if (pMsg->message == WM_MOUSEMOVE) {
    // The same move again (a window asking for its hover) is no input.
    const bool same = m_lastMouseMessage == pMsg->message && m_lastMousePosition.x == pMsg->pt.x &&
                      m_lastMousePosition.y == pMsg->pt.y;
    m_lastMousePosition = pMsg->pt;
    m_lastMouseMessage = pMsg->message;
    return same ? FALSE : TRUE;
  }
  return pMsg->message != WM_PAINT && pMsg->message != WM_SYSTIMER;
}

BOOL CWinThread::RunUntilIdle() {
  MSG waiting{};
  for (;;) {
    while (m_idle && !::PeekMessageW(&waiting, nullptr, 0, 0, PM_NOREMOVE)) {
      // If OnIdle answers TRUE twice and then FALSE, it gets counts 0, 1 and 2, and is left alone
      // until IsIdleMessage accepts a message.
      if (!OnIdle(m_idleCount++)) m_idle = false;
    }
    if (!::PeekMessageW(&waiting, nullptr, 0, 0, PM_NOREMOVE)) return TRUE;  // the pump would wait here
    if (!PumpMessage()) return FALSE;
    if (IsIdleMessage(&m_msgCur)) {
      m_idle = true;
      m_idleCount = 0;
    }
  }
}

int CWinThread::Run() {
  while (RunUntilIdle()) {
    ::WaitMessage();
  }
  return ExitInstance();
}

int CWinApp::Run() {
  if (m_pMainWnd == nullptr) ::PostQuitMessage(0);
  return CWinThread::Run();
}
