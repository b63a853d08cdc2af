// A variant that holds a borrowed block: gives the tests access to borrowed
// blocks, which only code that owns the memory may make.
#pragma once

#include <cstdint>

#include "Utilities/Storage/Variant.h"

namespace PX::testing {

class BorrowingVariant : public Variant {
 public:
  BorrowingVariant(std::int32_t type, const void* data, std::uint32_t size) { SetBorrowed(type, data, size); }
};

}  // namespace PX::testing
