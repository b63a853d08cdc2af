// The whole road on an X display (the test command's Xvfb), with real
// processes: `tessaro-sim serve` hosts the machine, its device service and an
// ASIO host; the host opens the control panel through the driver, which starts
// Tessaro from the installer's values; Tessaro shows the device through the
// service: attached, streaming, the installed version, the buffer size another
// client sets while the host streams and the one a click on the panel's "+" or
// "-" or a drag of its slider sets (the host starting again at that size), the
// device unplugged and back, the service gone. Each state on the screen is
// compared, region by region, with the same state rendered headless in this
// process by a panel of its own connected to the same service (same renderer,
// fonts and skin). Screenshots, expected images and differences are kept in
// TESSARO_TEST_ARTIFACTS, else in the test's folder under road/.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "BufferSizePanel.h"
#include "Controls/Button.h"
#include "Controls/Label.h"
#include "Controls/Slider.h"
#include "DriverStandardPropertiesPanel.h"
#include "DeviceView.h"
#include "HeadlessPanel.h"
#include "MainControl.h"
#include "PanelResources.h"
#include "PanelTestSupport.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "Renderer/OpenGL/GLRenderer.h"
#include "RootModuleEngine.h"
#include "ServeProcess.h"
#include "TextEncoding.h"
#include "Win32MessageBox.h"
#include "Win32Test.h"
#include "XDriver.h"

namespace {

using namespace std::chrono_literals;
using Clock_ = std::chrono::steady_clock;
using SimScreen::Artifacts;
using SimScreen::Region;
using SimScreen::ServeProcess;

constexpr char kVersion[] = "7.0.3504";

// How the host hears of a buffer size set elsewhere: the driver's request to
// change it, or, when the engine asked for a reset meanwhile (a raised safety
// offset on a loaded machine), that reset, after which the host starts again
// at the new size.
std::vector<std::string> SizeChangeHeard(const std::string& frames) {
  return {"host: buffer-size change to " + frames, "host: reset request"};
}

// The processes whose parent is `parent` and whose program is Tessaro.
std::vector<pid_t> PanelProcesses(pid_t parent) {
  std::vector<pid_t> found;
  const std::filesystem::path program = std::filesystem::canonical(TESSARO_PROGRAM);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path() / "exe", error) != program || error) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') found.push_back(std::stoi(name));
  }
  return found;
}

// Processor time of a process so far, in seconds: the scheduler's count of
// every thread (nanoseconds; the clock ticks of /proc/<pid>/stat are 10 ms,
// too coarse for a few seconds of an idle program).
double ProcessorSeconds(pid_t pid) {
  long long total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    long long ran = 0;
    if (schedstat >> ran) total += ran;
  }
  return static_cast<double>(total) / 1e9;
}

// The latencies of the host's last start.
std::pair<std::int32_t, std::int32_t> HostLatencies(ServeProcess& serve) {
  int frames = 0, in = -1, out = -1;
  std::sscanf(serve.Last("host: streaming at").c_str(), "host: streaming at %d frames, latencies %d in, %d out", &frames,
              &in, &out);
  return {in, out};
}

// The panel of this process: the program's application object and class on
// the headless backend, connected to the service through the machine's
// registry file.
class RoadOnScreen : public SimScreen::HeadlessPanelTest {
 protected:
  void SetUp() override {
    if (GetParam() == PX::kRendererOpenGL) m_prefix = "road-gl-";
    PX::LGLRenderer::Register();
  }

  void TearDown() override {
    SimScreen::HeadlessPanelTest::TearDown();
    // A panel left running by a failure.
    for (pid_t panel : m_panels) {
      std::error_code error;
      const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(panel) + "/exe", error);
      if (!error && exe == std::filesystem::canonical(TESSARO_PROGRAM)) kill(panel, SIGKILL);
    }
  }

  void OpenHeadless(const std::string& hive) {
    setenv("PX_MACHINE_HIVE", hive.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(OpenHeadlessPanel());
    m_view = m_main->GetDeviceView();
    ASSERT_NE(m_view, nullptr);
  }

  std::string Attached() const { return PanelTest::Narrow(m_view->GetAttachedStateControl()->GetText()); }
  std::string Streaming() const { return PanelTest::Narrow(m_view->GetStreamingStatusControl()->GetText()); }
  std::string Version() const { return PanelTest::Narrow(m_view->GetVersionNumberLabel()->GetText()); }

  // Runs the headless panel until it shows these texts (empty: any).
  bool ShowsHeadless(const std::string& attached, const std::string& streaming) {
    const auto until = Clock_::now() + 20s;
    for (;;) {
      Pump();
      if ((attached.empty() || Attached() == attached) && (streaming.empty() || Streaming() == streaming)) {
        return true;
      }
      if (Clock_::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Runs the headless panel until its buffer size shows `size`, the engine
  // has it and, with a host, the latencies are those the host got last
  // from getLatencies (the driver may raise its safety offset meanwhile and
  // ask the host to start again).
  bool ShowsHeadlessSize(int size, ServeProcess* host = nullptr) {
    const auto until = Clock_::now() + 20s;
    PX::LBufferSizePanel* panel = m_view->GetDriverStandardPropertiesPanel()->GetBufferSizePanel();
    for (;;) {
      Pump();
      PX::Variant frames, latencies;
      m_app->GetRootModuleEngine()->GetParamValue(PX::ParamDescriptor(2), frames);
      m_app->GetRootModuleEngine()->GetParamValue(PX::ParamDescriptor(-244), latencies);
      std::uint32_t bytes = 0;
      const void* data = latencies.GetData(bytes);
      std::int32_t words[2] = {};
      if (bytes == 8) std::memcpy(words, data, sizeof(words));
      if (PanelTest::Narrow(panel->GetValueLabel()->GetText()) == std::to_string(size) &&
          frames.GetType() == PX::Variant::kInt32 && frames.GetInt32() == size &&
          (host == nullptr || HostLatencies(*host) == std::make_pair(words[0], words[1]))) {
        return true;
      }
      if (Clock_::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  Win32Window::Image Headless() {
    Pump();
    m_app->GetMainWindow()->UpdateWindow();
    Win32Window::Image image;
    EXPECT_TRUE(Win32Window::CaptureWindow(m_app->GetMainWindow()->GetSafeHwnd(), &image));
    return image;
  }

  // The display against `expected`, region by region (see
  // SimScreen::ExpectOnScreen), the images kept under `name`. Returns the
  // time it took.
  double ExpectOnScreen(XDriver::Driver& driver, unsigned long window, const Win32Window::Image& expected,
                        const std::vector<std::pair<std::string, RECT>>& regions, const std::string& name) {
    const auto start = Clock_::now();
    SimScreen::ExpectOnScreen(driver, window, expected, regions, Artifacts("road") + m_prefix + name, name);
    return std::chrono::duration<double>(Clock_::now() - start).count();
  }

  std::string m_prefix = "road-";  // of the images kept
  std::vector<pid_t> m_panels;  // the panel processes started
  PX::LDeviceView* m_view = nullptr;
};

TEST_P(RoadOnScreen, TheHostOpensThePanelWhichFollowsTheStreamTheBufferSizeAnUnplugAndTheServiceGone) {
  XDRIVER_REQUIRE_DISPLAY();
  ASSERT_TRUE(XDriver::Available());
  Clock::UseRealTime();
  unsetenv("TESSARO_HEADLESS");
  setenv("PX_LOG_MESSAGE_BOXES", "1", 1);
  const std::string machine = m_folders.Root() + "/machine";
  const std::string errors = m_folders.Root() + "/serve.err";
  ServeProcess serve(machine, errors);
  ASSERT_TRUE(serve.Started());
  std::size_t at = 0;
  ASSERT_NE(serve.WaitFor("ready", at), "") << serve.Report();
  serve.Send("start");
  const std::string streaming = serve.WaitFor("host: streaming at", at);
  ASSERT_NE(streaming, "") << serve.Report();
  EXPECT_NE(streaming.find("host: streaming at 512 frames"), std::string::npos) << streaming;

  // The same state, headless, in this process.
  OpenHeadless(machine + "/machine.hive");
  ASSERT_TRUE(ShowsHeadless("Hardware Connected", "Streaming")) << Attached() << ", " << Streaming();
  EXPECT_EQ(Version(), kVersion);
  // The latencies the device reports are the host's.
  EXPECT_TRUE(ShowsHeadlessSize(512, &serve)) << "the latencies differ from the host's";
  // The panel's latency labels (hidden in this skin) read the same, and
  // their sum is the round trip the host measured through the loopback.
  // They are written when a buffer size or rate arrives: a reset since the
  // start (the driver raising its safety offset on a busy machine) leaves
  // them at the earlier values, so they are judged only without one.
  if (serve.Count("host: reset request", 0) == 0) {
    PX::LDriverStandardPropertiesPanel* properties = m_view->GetDriverStandardPropertiesPanel();
    const auto [in, out] = HostLatencies(serve);
    EXPECT_EQ(PanelTest::Narrow(properties->GetInputLatencyLabel()->GetText()), std::to_string(in));
    EXPECT_EQ(PanelTest::Narrow(properties->GetOutputLatencyLabel()->GetText()), std::to_string(out));
    EXPECT_EQ(PanelTest::Narrow(properties->GetRoundTripLatencyLabel()->GetText()), std::to_string(in + out));
    int measured = 0, reported = 0;
    std::size_t from = 0;
    const std::string back = serve.WaitFor("host: ramp back at 512 frames", from);
    ASSERT_EQ(std::sscanf(back.c_str(), "host: ramp back at 512 frames: round trip %d frames measured, %d reported",
                          &measured, &reported),
              2)
        << back;
    EXPECT_LE(std::abs(measured - (in + out)), 1) << back;
  }
  const std::vector<std::pair<std::string, RECT>> regions = {
      {"attached", Region(*m_view->GetAttachedStateControl())},
      {"streaming", Region(*m_view->GetStreamingStatusControl())},
      {"version", Region(*m_view->GetVersionNumberLabel())},
      {"window", RECT{0, 0, 324, 200}}};
  const Win32Window::Image connected = Headless();

  // The host opens the panel: Tessaro starts from the installer's path.
  // A panel of another run still on the display (one that failed, say) is
  // not this one.
  XDriver::Driver driver;
  const std::string panelClass = PanelTest::Narrow(PX::GetWindowClassName());
  const std::vector<unsigned long> others = driver.AllByClass(panelClass);
  const auto asked = Clock_::now();
  serve.Send("panel");
  ASSERT_NE(serve.WaitFor("host: control panel asked for (ok)", at), "") << serve.Report();
  const unsigned long window = driver.FindByClass(panelClass, 30s, others);
  m_panels = PanelProcesses(serve.Pid());
  ASSERT_NE(window, 0u) << "the panel's window did not appear\n" << serve.Report();
  ExpectOnScreen(driver, window, connected, regions, "connected-streaming");
  const double firstFrame = std::chrono::duration<double>(Clock_::now() - asked).count();
  std::printf("benchmark: start to the first frame showing \"Hardware Connected\": %.3f s (goal: under 1 s)\n",
              firstFrame);
  const std::vector<pid_t> panels = PanelProcesses(serve.Pid());
  m_panels = panels;
  ASSERT_EQ(panels.size(), 1u);

  // Asked again: the window comes forward, no second program.
  serve.Send("panel");
  ASSERT_NE(serve.WaitFor("host: control panel asked for (ok)", at), "");
  EXPECT_EQ(PanelProcesses(serve.Pid()), panels);
  EXPECT_TRUE(XDriver::PumpUntil([&] { return driver.HasFocus(window); }, 10s));

  // Idle while the host streams: the panel's processor time.
  const double busyBefore = ProcessorSeconds(panels[0]);
  const auto idleFrom = Clock_::now();
  const char* configured = std::getenv("TESSARO_ROAD_IDLE_SECONDS");
  const double idleSeconds = configured != nullptr ? std::atof(configured) : 3.0;
  XDriver::PumpUntil([] { return false; }, std::chrono::milliseconds(static_cast<int>(idleSeconds * 1000)));
  const double idleWall = std::chrono::duration<double>(Clock_::now() - idleFrom).count();
  const double idleShare = (ProcessorSeconds(panels[0]) - busyBefore) / idleWall;
  std::printf("benchmark: idle processor time of the connected panel over %.1f s: %.2f %% of one core (goal: under 1 %%)\n",
              idleWall, idleShare * 100);

  // The buffer size set by another client (this process's engine) while
  // the host streams: the driver takes it, the host hears of it and streams
  // on at that size, every sample of the ramp in its place after the
  // restart; the panel on the display follows (and so sends nothing back:
  // one change each) and shows the host's latencies.
  PX::LBufferSizePanel* sizes = m_view->GetDriverStandardPropertiesPanel()->GetBufferSizePanel();
  ASSERT_NE(sizes, nullptr);
  ASSERT_TRUE(ShowsHeadlessSize(512, &serve));
  const std::vector<std::pair<std::string, RECT>> sizeRegions = {{"buffer-size", Region(*sizes)}};
  ExpectOnScreen(driver, window, Headless(), sizeRegions, "512");
  for (int size : {544, 512}) {
    const std::size_t before = serve.Lines();
    PX::Variant other;
    other.SetInt32(size);
    ASSERT_EQ(m_app->GetRootModuleEngine()->SetParamValue(PX::ParamDescriptor(2), other), 0);
    const std::string text = std::to_string(size) + " frames";
    ASSERT_NE(serve.WaitForAny(SizeChangeHeard(text), at), "") << serve.Report();
    ASSERT_NE(serve.WaitFor("host: streaming at " + text, at), "") << serve.Report();
    ASSERT_NE(serve.WaitFor("host: ramp back at " + text, at), "") << serve.Report();
    ASSERT_TRUE(ShowsHeadlessSize(size, &serve)) << PanelTest::Narrow(sizes->GetValueLabel()->GetText());
    ExpectOnScreen(driver, window, Headless(), sizeRegions, "other-client-" + std::to_string(size));
    EXPECT_LE(serve.Count("host: buffer-size change", before), 1) << serve.Report();
  }

  // A click on "+" in the panel on the display while the host streams: the
  // driver takes the next size, the host starts again at it and the panel
  // shows it. Then "-" back. The time from each click to the host hearing
  // of the change is reported.
  {
    const POINT origin = driver.Origin(window);
    std::vector<double> took;
    const std::pair<PX::LButton*, int> clicks[] = {{sizes->GetIncrementButton(), 544}, {sizes->GetDecrementButton(), 512}};
    for (const auto& [button, size] : clicks) {
      ASSERT_NE(button, nullptr);
      const RECT r = Region(*button);
      const std::size_t before = serve.Lines();
      std::size_t from = before;
      const std::string text = std::to_string(size) + " frames";
      driver.MoveTo(origin.x + (r.left + r.right) / 2, origin.y + (r.top + r.bottom) / 2);
      driver.Sync();
      const auto clicked = Clock_::now();
      driver.Click();
      // The pointer out of the window: the button is drawn without hover
      // again, as in the headless copy.
      driver.MoveTo(origin.x > 40 ? origin.x - 20 : origin.x + 344, origin.y + 40);
      driver.Sync();
      ASSERT_NE(serve.WaitForAny(SizeChangeHeard(text), from), "") << serve.Report();
      took.push_back(std::chrono::duration<double, std::milli>(Clock_::now() - clicked).count());
      ASSERT_NE(serve.WaitFor("host: streaming at " + text, from), "") << serve.Report();
      ASSERT_NE(serve.WaitFor("host: ramp back at " + text, from), "") << serve.Report();
      at = std::max(at, from);
      ASSERT_TRUE(ShowsHeadlessSize(size, &serve)) << PanelTest::Narrow(sizes->GetValueLabel()->GetText());
      // The clicked button has the focus on the display: here too.
      button->SetFocus();
      ExpectOnScreen(driver, window, Headless(), sizeRegions, "click-" + std::to_string(size));
      EXPECT_LE(serve.Count("host: buffer-size change", before), 1) << serve.Report();
    }
    std::sort(took.begin(), took.end());
    std::printf("benchmark: click to the host's buffer-size change: median %.1f ms of %zu (goal: under 100 ms)\n",
                took[took.size() / 2], took.size());
  }

  // The slider's thumb dragged on the display: one change, at the release;
  // driver, host and panel at the size it was let go at.
  {
    const POINT origin = driver.Origin(window);
    PX::LControl* thumb = sizes->GetSlider()->GetThumb();
    ASSERT_NE(thumb, nullptr);
    const RECT r = Region(*thumb);
    const POINT from{origin.x + (r.left + r.right) / 2, origin.y + (r.top + r.bottom) / 2};
    const std::size_t before = serve.Lines();
    std::size_t found = before;
    driver.Drag(from, POINT{from.x + 30, from.y}, 6);
    driver.MoveTo(origin.x + 200, origin.y + 40);
    driver.Sync();
    const std::string change = serve.WaitFor("host: buffer-size change to ", found);
    ASSERT_NE(change, "") << serve.Report();
    int size = 0;
    ASSERT_EQ(std::sscanf(change.c_str() + change.find("change to ") + 10, "%d", &size), 1) << change;
    EXPECT_GT(size, 512) << change;
    const std::string text = std::to_string(size) + " frames";
    ASSERT_NE(serve.WaitFor("host: streaming at " + text, found), "") << serve.Report();
    ASSERT_NE(serve.WaitFor("host: ramp back at " + text, found), "") << serve.Report();
    at = std::max(at, found);
    ASSERT_TRUE(ShowsHeadlessSize(size, &serve)) << PanelTest::Narrow(sizes->GetValueLabel()->GetText());
    EXPECT_EQ(serve.Count("host: buffer-size change", before), 1) << serve.Report();
    sizes->GetSlider()->SetFocus();
    ExpectOnScreen(driver, window, Headless(), sizeRegions, "drag-" + std::to_string(size));
  }
  // Every session at 544 frames had only the ramp's samples back; on a busy
  // machine one may have been cut short by the driver's reset request (it
  // raises its safety offset) before the ramp came round, not all.
  {
    std::size_t from = 0;
    int whole = 0;
    for (std::string line; !(line = serve.WaitFor("host: stopped at 544 frames", from, 0ms)).empty();) {
      EXPECT_NE(line.find(" 0 samples off"), std::string::npos) << line;
      if (line.find("ramp back") != std::string::npos) ++whole;
    }
    EXPECT_GE(whole, 1) << serve.Report();
  }

  // The host stops: "Not Streaming".
  serve.Send("stop");
  // Every sample that came back was the ramp's; on a busy machine a late
  // half may cost gaps and breaks (reported, not judged).
  const std::string stopped = serve.WaitFor("host: stopped at", at);
  EXPECT_NE(stopped.find("ramp back"), std::string::npos) << stopped;
  EXPECT_NE(stopped.find(" 0 samples off"), std::string::npos) << stopped;
  ASSERT_TRUE(ShowsHeadless("Hardware Connected", "Not Streaming")) << Streaming();
  ExpectOnScreen(driver, window, Headless(), regions, "not-streaming");

  // Unplugged while the host streams: "Hardware Not Connected" and "Not
  // Streaming" (a device that is gone streams nothing), and the host hears
  // of it.
  serve.Send("start");
  ASSERT_NE(serve.WaitFor("host: streaming at", at), "") << serve.Report();
  ASSERT_TRUE(ShowsHeadless("Hardware Connected", "Streaming")) << Streaming();
  ExpectOnScreen(driver, window, Headless(), regions, "streaming-again");
  serve.Send("unplug");
  ASSERT_NE(serve.WaitFor("device: unplugged", at), "");
  ASSERT_TRUE(ShowsHeadless("Hardware Not Connected", "Not Streaming")) << Attached() << ", " << Streaming();
  ExpectOnScreen(driver, window, Headless(), regions, "unplugged");
  std::size_t resets = at;
  EXPECT_NE(serve.WaitFor("host: reset request from the driver", resets, 10s), "") << serve.Report();

  // Plugged in again: the host, which still wants to stream, opens the
  // driver again and streams; the panel shows the device, and streaming
  // again once the stream runs.
  serve.Send("plug");
  ASSERT_NE(serve.WaitFor("device: plugged in", at), "") << serve.Report();
  EXPECT_NE(serve.WaitFor("host: driver \"", at), "") << serve.Report();
  EXPECT_NE(serve.WaitFor("host: streaming at", at), "") << serve.Report();
  ASSERT_TRUE(ShowsHeadless("Hardware Connected", "Streaming")) << Attached() << ", " << Streaming();
  ExpectOnScreen(driver, window, Headless(), regions, "plugged-again");
  EXPECT_NE(serve.WaitFor("host: ramp back at", at), "") << serve.Report();
  // Every round trip the host measured, across its restarts, was its own
  // session's: a loop of well under a second.
  {
    std::size_t from = 0;
    for (std::string line; !(line = serve.WaitFor("host: ramp back at", from, 0ms)).empty();) {
      int frames = 0, measured = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "host: ramp back at %d frames: round trip %d frames measured", &frames,
                            &measured),
                2)
          << line;
      EXPECT_GT(measured, 0) << line;
      EXPECT_LT(measured, 44100) << line;
    }
  }

  // The service stops: the panels' library no longer knows whether the
  // device is there, and the engine's device list fails. Each panel shows
  // "Hardware Not Connected" and its one error box, and ends once the box
  // is answered (the headless one answers at once).
  Win32Test::TakeMessageBoxes();
  serve.Send("stop-service");
  ASSERT_NE(serve.WaitFor("service: stopped", at), "");
  // The headless panel records its box and takes the exit request. The
  // request closes its window at the next message pump: it is read before.
  const auto exitBy = Clock_::now() + 20s;
  while (!m_app->IsExiting() && Clock_::now() < exitBy) {
    m_app->ProcessNotifications(true);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(m_app->IsExiting()) << Attached();
  EXPECT_EQ(Attached(), "Hardware Not Connected");
  const std::string boxText =
      "This control panel must exit because the Driver Interface process was not found. If this error persists, "
      "you may need to reinstall the driver package.";
  const std::vector<Win32Test::MessageBoxCall> boxes = Win32Test::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].text, boxText);
  EXPECT_EQ(boxes[0].type & 0xF0u, static_cast<unsigned>(MB_ICONERROR));
  PanelTest::ProgramProcess::PumpMessages();  // its window closes, as in the program
  m_app->RunApplicationShutdown();
  m_app = nullptr;
  // The panel on the display shows the same box as a window over its own,
  // drawn as it is drawn here, and waits for it; a click on OK ends the
  // panel (its exit code is the host's shell's to reap: 1, as after every
  // run that got as far as its window). Its log has the box too (its errors
  // go where the service host's go).
  const unsigned long box = driver.FindByClass("#32770", 30s);
  ASSERT_NE(box, 0u) << "the panel's error box did not appear\n" << serve.Report();
  Win32Window::Image boxDrawn;
  ASSERT_TRUE(Win32MessageBox::Render(WinTypes::Utf8ToUtf16(boxText.c_str()), u"Error", MB_ICONERROR, &boxDrawn));
  const std::vector<std::pair<std::string, RECT>> boxRegion = {{"box", RECT{0, 0, boxDrawn.width, boxDrawn.height}}};
  ExpectOnScreen(driver, box, boxDrawn, boxRegion, "error-box");
  EXPECT_EQ(PanelProcesses(serve.Pid()).size(), 1u) << "the panel waits for its box to be answered";
  const RECT ok = Win32MessageBox::Measure(WinTypes::Utf8ToUtf16(boxText.c_str()), u"Error", MB_ICONERROR).buttons[0];
  const POINT boxAt = driver.Origin(box);
  driver.MoveTo(boxAt.x + (ok.left + ok.right) / 2, boxAt.y + (ok.top + ok.bottom) / 2);
  driver.Click();
  EXPECT_TRUE(XDriver::PumpUntil([&] { return PanelProcesses(serve.Pid()).empty(); }, 30s))
      << "the panel did not end after its box was answered";
  std::ifstream log(errors);
  int logged = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("MessageBox: ", 0) == 0) {
      EXPECT_EQ(line, "MessageBox: [Error] " + boxText);
      ++logged;
    }
  }
  EXPECT_EQ(logged, 1) << "the panel's boxes in " << errors;


  serve.Send("quit");
  int code = -1;
  ASSERT_TRUE(serve.WaitForExit(code));
  EXPECT_EQ(code, 0) << serve.Report();
  std::ofstream(Artifacts("road") + m_prefix + "serve.log") << serve.Report();
}

INSTANTIATE_TEST_SUITE_P(Renderers, RoadOnScreen, ::testing::Values(PX::kRendererGdiPlus, PX::kRendererOpenGL),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == PX::kRendererOpenGL ? "OpenGL" : "GdiPlus");
                         });

}  // namespace
