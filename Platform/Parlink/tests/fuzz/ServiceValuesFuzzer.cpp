// Messages that arrive from the device service at libParlink.so: any bytes,
// taken as a whole message and as the values list of a notice for a
// connected device, delivered to a callback that reads the list as the
// control panel does (every entry through ParamValues::GetParamValue, and a
// nested value's records one level down).
//
// Checks: nothing is read outside the input (the sanitizers), a notice for
// the connected device reaches its callback once with the list byte for
// byte, and every entry either reads whole or is refused with its outputs
// reset.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ParamValues.h"
#include "ParlinkLibrary.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Heard {
  int calls = 0;
  std::vector<std::uint8_t> bytes;
};

void OnValues(void* context, const PX::Variant*, const PX::Variant* values) {
  auto* heard = static_cast<Heard*>(context);
  ++heard->calls;
  std::uint32_t size = 0;
  const auto* data = static_cast<const std::uint8_t*>(values->GetData(size));
  heard->bytes.assign(data, data + (data != nullptr ? size : 0));
  const PX::ParamValues list(*values);
  const std::uint32_t count = list.GetArrayCount();
  for (std::uint32_t i = 0; i <= count; ++i) {
    PX::Variant value, qualifier;
    qualifier.SetString("kept");
    std::int32_t id = 0;
    const std::int32_t result = list.GetParamValue(i, value, id, qualifier);
    if (result != 0) {
      Check(value.GetType() == 0 && id == -1);
      continue;
    }
    for (std::uint32_t j = 0; j < value.GetArrayCount(); ++j) {
      PX::Variant item;
      value.GetArrayItem(j, item);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Parlink::kMaxMessageSize) return 0;
  static Parlink::Library library;
  static Heard heard;
  static bool attached = false;
  PX::Variant device;
  device.SetString("SIM:TESSARO:0");
  if (!attached) {
    library.AttachForTest(1, device, &OnValues, &heard);
    attached = true;
  }

  heard.calls = 0;
  library.Receive(1, data, size);
  library.DeliverQueuedForTest();
  Check(heard.calls <= 1);

  // The bytes as the values list of a notice for the connected device.
  PX::Variant values;
  values.SetValue(PX::Variant::kPackedList, data, static_cast<std::uint32_t>(size));
  const std::vector<std::uint8_t> notice = Parlink::EncodeMessage(Parlink::MessageKind::Values, 0, {&device, &values});
  if (!notice.empty()) {
    heard.calls = 0;
    Check(library.Receive(1, notice.data(), notice.size()));
    library.DeliverQueuedForTest();
    Check(heard.calls == 1);
    Check(heard.bytes == std::vector<std::uint8_t>(data, data + size));
  }
  return 0;
}
