// The application framework the control panel is written on: its
// application object and the program's start and end around it.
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
// Threads: the application object belongs to the thread that runs it.
#pragma once

#include <string>

#include "WinDef.h"
#include "WinReg.h"
#include "WinTypes.h"

class CWnd;

// The thread part of the application object: the virtual steps its run goes
// through, each answering as the framework does when not overridden.
class CWinThread {
 public:
  CWinThread() = default;
  virtual ~CWinThread() = default;
  CWinThread(const CWinThread&) = delete;
  CWinThread& operator=(const CWinThread&) = delete;

  // TRUE.
  virtual BOOL InitInstance();
  // 0.
  virtual int ExitInstance();

  // The main window, when the program has made one (the application's
  // owner of message boxes and the end of its message loop).
  CWnd* m_pMainWnd = nullptr;
};

class CWinApp : public CWinThread {
 public:
  // The application's name, or null for the program file's name. The text
  // is kept, not copied: it must outlive the object.
  explicit CWinApp(LPCWSTR lpszAppName = nullptr) noexcept;
  ~CWinApp() override;

  // TRUE.
  virtual BOOL InitApplication();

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
