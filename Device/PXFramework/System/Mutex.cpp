/*
 * Forwards to a recursive mutex, which only its owning thread may unlock.
 */
#include "System/Mutex.h"

namespace PX {

Mutex::~Mutex() = default;

void Mutex::Lock() { m_section.lock(); }

void Mutex::Unlock() { m_section.unlock(); }

}  // namespace PX
