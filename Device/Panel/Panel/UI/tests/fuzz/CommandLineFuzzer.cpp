// Command lines through the debug-switch parse (as the program upper-cases
// them) and the renderer switch's token walk. The input's bytes are the
// command line in UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Common/StartupSupport.h"
#include "UI/Application.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const PX::WString wide{PX::NString(bytes.c_str())};
  const PX::DebugSwitches switches = PX::ParseDebugSwitches(PX::UpperCaseUTF8(wide.GetData()));
  if (switches.output == PX::DebugSwitches::Output::Udp && switches.hasHost && switches.host.empty()) __builtin_trap();
  if (switches.output != PX::DebugSwitches::Output::Udp && (switches.port != 0 || switches.hasHost)) __builtin_trap();
  // Also the text as it stands, with any bytes.
  PX::ParseDebugSwitches(bytes);
  PX::LApplication::HasRendererSwitch(wide);
  return 0;
}
