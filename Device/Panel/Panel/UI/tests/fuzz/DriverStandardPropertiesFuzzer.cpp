// Device values for the driver standard properties panel (F + 2 ... F + 8)
// and the attached state, as the main control applies them at the idle
// pass, into the panel of the shipped skin in a headless window. The input
// is a run of steps; each step's first byte chooses the parameter (0-6:
// offsets 0 to 6, 7: attached), the next the kind of value, and the value
// takes what it needs from the bytes after:
//
//   kind % 8   value
//   0          int32 (4 bytes)
//   1          double (8 bytes)
//   2          packed list of the next n bytes as they are (n: 1 byte)
//   3          list of n int32 or double items (the rate and range lists)
//   4          list of n {int32 type, int32 index} lists (the clock list);
//              types mostly from the known kinds
//   5          owned bytes (n: 1 byte)
//   6          empty
//   7          bool
//
// Nothing the user did not choose may reach the device: no input here is
// a user's, so nothing may go out, the clock selection that waited for its
// list included. A first byte of 0xA5 starts from a new panel, so that the
// order of a start is reached again (making one costs as much as hundreds
// of steps).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Controls/FrameworkControlClasses.h"
#include "Common/DriverStandardPropertiesPanel.h"
#include "DeviceView.h"
#include "MainControl.h"
#include "PanelResources.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "UI/Application.h"
#include "Win32Test.h"

namespace {

struct Sent {
  std::int32_t id;
  PX::Variant value;
};

std::vector<Sent> g_sent;

class RecordingMainControl : public PX::LMainControl {
 public:
  using PX::LMainControl::LMainControl;
  void SendParamValue(const PX::ParamDescriptor& descriptor, const PX::Variant& value) override {
    g_sent.push_back({descriptor.id, value});
  }
};

PX::MFCFrameworkApp<PX::LApplication> theProgram;

// The application, its window and its engine (without the device service:
// offline, no threads), once per process.
PX::LApplication& Application() {
  static PX::RCPtr<PX::LApplication> app = [] {
    char pattern[] = "/tmp/panel-fuzz-XXXXXX";
    const char* folder = mkdtemp(pattern);
    const std::string root = folder != nullptr ? folder : "/tmp";
    setenv("PX_COMMON_APPDATA", (root + "/common").c_str(), 1);
    setenv("PX_LOCAL_APPDATA", (root + "/local").c_str(), 1);
    setenv("PX_DOCUMENTS", (root + "/documents").c_str(), 1);
    setenv("PX_USER_HIVE", (root + "/user.hive").c_str(), 1);
    setenv("PX_MUTEX_DIR", root.c_str(), 1);
    setenv("PX_WINDOW_DIR", root.c_str(), 1);
    PanelResources::Register();
    PX::LGDIRenderer::Register();
    Win32Test::SetCommandLine(u"Tessaro");
    if (!AfxWinInit(nullptr, nullptr, GetCommandLineW(), SW_SHOW) || !theProgram.InitApplication() ||
        !theProgram.InitInstance()) {
      std::abort();
    }
    PX::RCPtr<PX::LApplication> made(new PX::LApplication(theProgram.controlFactory, theProgram.frameworkStrings,
                                                          PX::WString(GetCommandLineW())));
    made->GetControlFactory()->RegisterControlCreateFunction(u"ControlPanel.MainControl",
                                                             &PX::CreateFrameworkControl<RecordingMainControl>);
    if (made->RunApplicationStartup() != S_OK || made->CreateMainWindow(made->GetRendererType()) != S_OK) {
      std::abort();
    }
    return made;
  }();
  return *app;
}

RecordingMainControl* g_main = nullptr;
PX::LDriverStandardPropertiesPanel* g_panel = nullptr;

void NewPanel() {
  PX::LApplication& app = Application();
  if (app.GetRootWindow(0)->LoadContentControl(u"mainControl") != S_OK) std::abort();
  g_main = dynamic_cast<RecordingMainControl*>(app.GetRootWindow(0)->GetContentControl().Get());
  if (g_main == nullptr || g_main->GetDeviceView() == nullptr) std::abort();
  g_panel = g_main->GetDeviceView()->GetDriverStandardPropertiesPanel();
  if (g_panel == nullptr) std::abort();
}

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  bool Empty() const { return m_size == 0; }
  std::uint8_t Byte() {
    if (m_size == 0) return 0;
    --m_size;
    return *m_data++;
  }
  template <class T>
  T Number() {
    T value{};
    const std::size_t n = m_size < sizeof(T) ? m_size : sizeof(T);
    std::memcpy(&value, m_data, n);
    m_data += n;
    m_size -= n;
    return value;
  }
  std::vector<std::uint8_t> Bytes(std::size_t n) {
    if (n > m_size) n = m_size;
    std::vector<std::uint8_t> out(m_data, m_data + n);
    m_data += n;
    m_size -= n;
    return out;
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
};

constexpr std::uint8_t kNewPanel = 0xA5;

constexpr std::int32_t kClockKinds[] = {0, 0x73706466, 0x7370646F, 0x76697274, 0x6164746F, 0x61647439, 0x61736275};

PX::Variant Int32(std::int32_t v) {
  PX::Variant out;
  out.SetInt32(v);
  return out;
}

PX::Variant ReadValue(Reader& in) {
  PX::Variant value;
  switch (in.Byte() % 8) {
    case 0: value.SetInt32(in.Number<std::int32_t>()); break;
    case 1: value.SetDouble(in.Number<double>()); break;
    case 2: {
      const std::vector<std::uint8_t> bytes = in.Bytes(in.Byte());
      value.SetValue(PX::Variant::kPackedList, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
      break;
    }
    case 3: {
      std::vector<PX::Variant> items(in.Byte() % 17);
      for (PX::Variant& item : items) {
        if (in.Byte() & 1) {
          item.SetDouble(in.Number<double>());
        } else {
          item.SetInt32(in.Number<std::int32_t>());
        }
      }
      value.SetPackedList(items.data(), static_cast<std::uint32_t>(items.size()));
      break;
    }
    case 4: {
      std::vector<PX::Variant> entries(in.Byte() % 9);
      for (PX::Variant& entry : entries) {
        const std::uint8_t pick = in.Byte();
        const std::int32_t type = pick < 0xF0 ? kClockKinds[pick % std::size(kClockKinds)] : in.Number<std::int32_t>();
        const PX::Variant pair[2] = {Int32(type), Int32(in.Byte())};
        entry.SetPackedList(pair, 2);
      }
      value.SetPackedList(entries.data(), static_cast<std::uint32_t>(entries.size()));
      break;
    }
    case 5: {
      const std::vector<std::uint8_t> bytes = in.Bytes(in.Byte());
      value.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
      break;
    }
    case 6: break;
    default: value.SetBool(in.Byte() & 1); break;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  if (size > 0 && data[0] == kNewPanel) {
    in.Byte();
    NewPanel();
  } else if (g_panel == nullptr) {
    NewPanel();
  }
  const std::int32_t f = g_main->GetFirstParamID();
  while (!in.Empty()) {
    const std::uint8_t which = in.Byte() % 8;
    const PX::Variant value = ReadValue(in);
    g_sent.clear();
    if (which == 7) {
      g_main->ApplyParamValue(PX::ParamDescriptor(kHardwareAttachedId), value.GetType() == 0 ? Int32(0) : value);
    } else {
      g_main->ApplyParamValue(PX::ParamDescriptor(f + 2 + which), value);
    }
    if (g_main->GetApplyingParam().id != -1) __builtin_trap();
    if (!g_sent.empty()) __builtin_trap();
  }
  // What the panel left for the next pass (the latencies' read) runs too.
  g_sent.clear();
  Application().ProcessNotifications(true);
  if (!g_sent.empty()) __builtin_trap();
  return 0;
}
