// The control panel's application object, as far as the framework's start-up
// relies on it before the entry point runs.
//
// One instance is a global of the program, built by a static initialiser
// before any other framework global is guaranteed to exist:
//
//   PX::MFCFrameworkApp<PX::LApplication> theApp;
//
// Its constructor therefore touches nothing but its own members: an empty
// string (which reaches the shared empty buffer through a function-local
// static, built on first use) and null smart pointers. It cannot fail. The
// destructor runs at exit and releases the string and the two smart
// pointers, then the MFC application base goes.
#pragma once

#include <cstdint>

#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/StringT.h"
#include "afxwin.h"

namespace PX {

template <class APP>
class MFCFrameworkApp : public CWinApp {
 public:
  MFCFrameworkApp() noexcept : CWinApp(nullptr) {}

  ~MFCFrameworkApp() override {
    m_text.Clear();
    m_mainObjects = nullptr;
    m_application = nullptr;
  }

  // 1 until the application's start-up has run.
  std::int32_t m_startupMode = 1;
  // The framework application and its main objects; set by the start-up,
  // cleared by the shut-down.
  RCPtr<APP> m_application;
  RCPtr<LRefCountedObject> m_mainObjects;
  std::int32_t m_enabled = 1;
  WString m_text;
  std::uint32_t m_counters[3] = {0, 0, 0};
};

}  // namespace PX
