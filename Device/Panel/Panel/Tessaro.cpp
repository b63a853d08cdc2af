// The control panel program.
#include "Clock.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "Renderer/OpenGL/GLRenderer.h"
#include "UI/Application.h"
#include "Win32MessageBox.h"
#include "Win32X11.h"

namespace {

PX::MFCFrameworkApp<PX::LApplication> theApp;

}  // namespace

int wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show) {
  // With -1, FrameworkWinMain takes the low 16 bits of the user's locale as the language.
  return PX::FrameworkWinMain(theApp, instance, previous, commandLine, show, -1);
}

int main() {
  Clock::UseRealTime();
  const bool display = Win32X11::OpenIfWanted();
  // On a display the user answers the boxes.
  if (display) Win32MessageBox::Install();
  // Registered before wWinMain, whose run creates the main window with the chosen renderer type.
  PX::LGDIRenderer::Register();
  PX::LGLRenderer::Register();
  const int result = wWinMain(nullptr, nullptr, GetCommandLineW(), SW_SHOW);
  // By now the run has shut down and released the application object.
  if (display) Win32X11::Close();
  return result;
}
