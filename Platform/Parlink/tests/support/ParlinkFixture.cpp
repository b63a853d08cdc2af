/*
 * Sets up the surroundings for the service's tests and gives them ways to wait for events from
 * other threads. SetUp clears the registry, switches to virtual time, installs the library's
 * entry, adds a memory device and starts the socket server, in that order. A test then binds a
 * client and receives callbacks through a Recorder, whose lock and condition variable pass them
 * from the calling thread to the test. The waits run on real time with a limit, so a lost event
 * fails a test instead of hanging it.
 */
#include "ParlinkFixture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Clock.h"
#include "ParlinkInstall.h"
#include "RegistryHive.h"
#include "Windows.h"

namespace ParlinkTest {

namespace {

constexpr GUID kTessaroKey = {0x6b1b4a10, 0x3c55, 0x4d0e, {0x9a, 0x21, 0x5e, 0x0f, 0x11, 0x22, 0x33, 0x44}};
constexpr GUID kInstanceKey = {0x00000001, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 1}};

}  // namespace

std::string LibraryPath() { return PARLINK_LIBRARY; }
std::string ProbePath() { return PARLINK_PROBE; }

std::string UniqueAddress() {
  // The pid separates test processes that run at once, the counter separates calls within one:
  // process 4711 gets names ending in 4711-0, then 4711-1.
  static std::atomic<int> next{0};
  return "@tessaro-parlink-test-" + std::to_string(getpid()) + "-" + std::to_string(next++);
}

void InstallLibrary() { ASSERT_TRUE(Parlink::InstallLibrary(LibraryPath())); }

void Recorder::OnValues(void* context, const PX::Variant* device, const PX::Variant* values) {
  auto* self = static_cast<Recorder*>(context);
  // The record is built before the lock is taken, so a waiting test is held up only for the push.
  Received received;
  received.device = device->GetString() != nullptr ? device->GetString() : "";
  std::uint32_t size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(values->GetData(size));
  if (bytes != nullptr) received.bytes.assign(bytes, bytes + size);
  const PX::ParamValues list(*values);
  for (std::uint32_t i = 0; i < list.GetArrayCount(); ++i) {
    PX::Variant value, qualifier;
    std::int32_t id = 0;
    // An entry that does not read is left out, so values can be shorter than the list's array
    // count.
    if (list.GetParamValue(i, value, id, qualifier) == 0) received.values.emplace_back(id, value);
  }
  std::lock_guard hold(self->m_lock);
  self->m_received.push_back(std::move(received));
  self->m_arrived.notify_all();
}

bool Recorder::WaitFor(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock hold(m_lock);
  // The count covers what has not been taken yet: after Take, WaitFor(1) waits for a new callback.
  return m_arrived.wait_for(hold, limit, [&] { return m_received.size() >= count; });
}

std::vector<Received> Recorder::Take() {
  std::lock_guard hold(m_lock);
  return std::move(m_received);
}

std::size_t Recorder::Count() {
  std::lock_guard hold(m_lock);
  return m_received.size();
}

void TestSignal::Set() {
  std::lock_guard hold(m_lock);
  // The flag is not cleared again, so a Wait that begins after Set returns at once.
  m_set = true;
  m_changed.notify_all();
}

bool TestSignal::Wait(std::chrono::milliseconds limit) {
  std::unique_lock hold(m_lock);
  return m_changed.wait_for(hold, limit, [&] { return m_set; });
}

int ConnectBare(const std::string& address) {
  sockaddr_un where;
  socklen_t length = 0;
  if (!Parlink::MakeSocketAddress(address, where, length)) return -1;
  // The caller owns the descriptor returned and has to close it.
  const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&where), length) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool WaitForClientCount(Parlink::ParlinkSocketServer& server, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.ClientCount() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

const PX::Variant* ValueOf(const Received& received, std::int32_t id) {
  for (const auto& [valueId, value] : received.values) {
    // The first match wins. The pointer leads into received and is valid only as long as that
    // record is.
    if (valueId == id) return &value;
  }
  return nullptr;
}

void ServiceTest::SetUp() {
  // The reset must come before InstallLibrary, as it drops the keys and values written so far.
  Registry::Reset();
  Clock::UseVirtualTime();
  InstallLibrary();
  memory = std::make_shared<Parlink::MemoryDevice>(kTessaroKey, kInstanceKey);
  deviceId = service.AddDevice(memory);
  StartServer();
}

void ServiceTest::TearDown() { StopServer(); }

void ServiceTest::StartServer(Parlink::ParlinkServerLimits limits) {
  // Each start takes a new address, so a test that restarts the server must read the address field
  // again.
  address = UniqueAddress();
  server = std::make_unique<Parlink::ParlinkSocketServer>(service, limits);
  ASSERT_TRUE(server->Start(address));
}

void ServiceTest::StopServer() {
  // The null check lets TearDown run after a test that has already stopped the server.
  if (server != nullptr) server->Stop();
  server.reset();
}

std::unique_ptr<Client> ServiceTest::Bind() {
  auto binder = std::make_unique<Client>(LibraryPath().c_str());
  EXPECT_TRUE(binder->IsBound());
  return binder;
}

std::unique_ptr<Client> ServiceTest::BindAndConnect(Recorder& recorder) {
  auto binder = Bind();
  const PX::Variant device = DeviceId();
  EXPECT_EQ(binder->ConnectDevice(&device, &Recorder::OnValues, &recorder), 0);
  // Waiting before Take matters: a first notice that came later would be counted among the test's
  // own callbacks.
  EXPECT_TRUE(recorder.WaitFor(1));
  recorder.Take();
  return binder;
}

PX::Variant ServiceTest::DeviceId() const {
  PX::Variant id;
  id.SetString(deviceId.c_str());
  return id;
}

}  // namespace ParlinkTest
