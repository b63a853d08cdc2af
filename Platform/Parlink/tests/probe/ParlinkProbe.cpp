// A process of its own for the device service's tests:
//
//   ParlinkProbe serve <address>
//       hosts the service with one in-memory device at the address, prints
//       "ready" and serves until its input ends (or it is killed);
//   ParlinkProbe client <library> <address> <id> <value> <other id>
//       loads the library, connects to the first device, prints "connected",
//       waits for a line on its input, sets its parameter (value "i:256",
//       "b:1" or "s:text"), waits until it has heard the changes of both ids,
//       prints "saw <id>" for each and "done". Exits 1 when something fails
//       or takes longer than ten seconds.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "MemoryDevice.h"
#include "Parlink.h"
#include "ParlinkService.h"
#include "ParlinkSocketServer.h"
#include "Windows.h"

namespace {

std::mutex g_lock;
std::condition_variable g_heard;
std::set<std::int32_t> g_ids;

void OnValues(void*, const PX::Variant*, const PX::Variant* values) {
  const PX::ParamValues list(*values);
  std::lock_guard hold(g_lock);
  for (std::uint32_t i = 0; i < list.GetArrayCount(); ++i) {
    PX::Variant value, qualifier;
    std::int32_t id = 0;
    if (list.GetParamValue(i, value, id, qualifier) == 0) g_ids.insert(id);
  }
  g_heard.notify_all();
}

int Serve(const std::string& address) {
  Parlink::ParlinkService service;
  service.AddDevice(std::make_shared<Parlink::MemoryDevice>(GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}},
                                                            GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}}));
  Parlink::ParlinkSocketServer server(service);
  if (!server.Start(address)) return 1;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

PX::Variant Parse(const std::string& text) {
  PX::Variant value;
  if (text.rfind("i:", 0) == 0) value.SetInt32(std::atoi(text.c_str() + 2));
  if (text.rfind("b:", 0) == 0) value.SetBool(text[2] == '1');
  if (text.rfind("s:", 0) == 0) value.SetString(text.c_str() + 2);
  return value;
}

int Client(const std::string& library, const std::string& address, std::int32_t id, const std::string& value,
           std::int32_t other) {
  Parlink::PublishServiceAddress(address);

  PX::ParlinkInterface parlink(library.c_str());
  PX::Variant devices, device;
  if (parlink.FindDevices(nullptr, 0, &devices) != 0 || devices.GetArrayItem(0, device) != 0 ||
      parlink.ConnectDevice(&device, &OnValues, nullptr) != 0) {
    return 1;
  }
  std::cout << "connected" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  const PX::ParamDescriptor descriptor(id);
  const PX::Variant newValue = Parse(value);
  if (parlink.SetParamValue(&device, &descriptor, &newValue) != 0) return 1;
  {
    std::unique_lock hold(g_lock);
    if (!g_heard.wait_for(hold, std::chrono::seconds(10), [&] { return g_ids.count(id) && g_ids.count(other); })) {
      return 1;
    }
  }
  std::cout << "saw " << id << "\nsaw " << other << "\ndone" << std::endl;
  return parlink.DisconnectDevice(&device) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return Serve(argv[2]);
  if (mode == "client" && argc == 7) return Client(argv[2], argv[3], std::atoi(argv[4]), argv[5], std::atoi(argv[6]));
  std::cerr << "usage: ParlinkProbe serve <address> | client <library> <address> <id> <value> <other id>\n";
  return 2;
}
