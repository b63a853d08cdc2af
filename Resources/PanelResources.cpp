/*
 * Copies the bytes of every embedded entry into Win32Resources, during static initialization and
 * whenever Register is called again.
 */
#include "PanelResources.h"

#include <string>
#include <vector>

#include "LibLoaderApi.h"

namespace PanelResources {

void Register() {
  for (const Entry& e : All()) {
    Win32Resources::Add(e.name, e.type, std::vector<std::uint8_t>(e.bytes, e.bytes + e.size));
  }
}

namespace {

const bool kRegistered = (Register(), true);

}  // namespace

}  // namespace PanelResources
