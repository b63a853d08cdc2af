/*
 * Keeps a gain table twice, by row and by column, with bit masks that sum up its rows. Create
 * replaces the storage and writes the identity; SetRowGains and Fill check their whole range
 * before the first write, store through the row pointers, then refresh the row flags and rebuild
 * the transposed copy. Until Transpose returns, gains, masks and copy can disagree, so the owner's
 * lock has to span the whole call.
 */
#include "RoutingMatrix.h"

#include <cstring>

#include "WinKernel.h"

namespace {

// Pool tag of the matrix storage: "PcNw", the driver's objects and tables.
constexpr ULONG kMatrixTag = MAKEFOURCC('P', 'c', 'N', 'w');

template <typename T>
T* AllocateZeroed(ULONG64 count) {
  const ULONG64 bytes = count * sizeof(T);
  // Dividing back exposes a product that wrapped: 2^61 eight-byte cells give 0 bytes, and 0 / 8 is
  // not 2^61.
  if (count == 0 || bytes / sizeof(T) != count || bytes > SIZE_MAX) {
    return nullptr;
  }
  void* memory = ExAllocatePoolWithTag(NonPagedPool, static_cast<SIZE_T>(bytes), kMatrixTag);
  if (memory != nullptr) {
    std::memset(memory, 0, static_cast<SIZE_T>(bytes));
  }
  return static_cast<T*>(memory);
}

void FreeTagged(void* memory) {
  if (memory != nullptr) {
    ExFreePoolWithTag(memory, kMatrixTag);
  }
}

}  // namespace

void RoutingMatrix::Free() {
  FreeTagged(gains_);
  FreeTagged(rowPointers_);
  FreeTagged(transposed_);
  FreeTagged(columnPointers_);
  gains_ = nullptr;
  rowPointers_ = nullptr;
  transposed_ = nullptr;
  columnPointers_ = nullptr;
  rows_ = 0;
  columns_ = 0;
  identityRows_ = 0;
  silentRows_ = 0;
}

bool RoutingMatrix::Create(ULONG rows, ULONG columns) {
  // The old matrix goes before any check, so a refused or failed Create leaves an empty one.
  Free();
  if (rows == 0 || columns == 0) {
    return true;
  }
  if (rows > kMaxRows) {
    return false;
  }
  const ULONG64 cells = static_cast<ULONG64>(rows) * columns;
  gains_ = AllocateZeroed<LONG64>(cells);
  rowPointers_ = AllocateZeroed<LONG64*>(rows);
  transposed_ = AllocateZeroed<LONG64>(cells);
  columnPointers_ = AllocateZeroed<LONG64*>(columns);
  if (gains_ == nullptr || rowPointers_ == nullptr || transposed_ == nullptr || columnPointers_ == nullptr) {
    Free();
    return false;
  }
  rows_ = rows;
  columns_ = columns;
  for (ULONG r = 0; r < rows; ++r) {
    rowPointers_[r] = gains_ + static_cast<SIZE_T>(r) * columns;
    // With 4 rows and 2 columns, rows 2 and 3 have no diagonal cell and stay silent.
    if (r < columns) {
      rowPointers_[r][r] = kUnityGain;
    }
  }
  for (ULONG c = 0; c < columns; ++c) {
    columnPointers_[c] = transposed_ + static_cast<SIZE_T>(c) * rows;
  }
  for (ULONG r = 0; r < rows; ++r) {
    UpdateRowFlags(r);
  }
  Transpose();
  return true;
}

HRESULT RoutingMatrix::SetRowGains(ULONG row, const LONG64* gains, ULONG firstColumn, ULONG count) {
  // firstColumn + count is compared without forming the sum: both arrive from
  // user-mode requests and the sum may wrap at 32 bits.
  if (row >= rows_ || count > columns_ || firstColumn > columns_ - count || (gains == nullptr && count > 0)) {
    return E_FAIL;
  }
  if (count > 0) {
    std::memcpy(rowPointers_[row] + firstColumn, gains, static_cast<SIZE_T>(count) * sizeof(LONG64));
  }
  UpdateRowFlags(row);
  Transpose();
  return S_OK;
}

bool RoutingMatrix::Fill(ULONG firstRow, ULONG rowCount, ULONG columns, ULONG kind, LONG64 value) {
  // Testing rowCount first keeps rows_ - rowCount from wrapping; with 8 rows and rowCount 4,
  // firstRow may be at most 4.
  if (rowCount > rows_ || firstRow > rows_ - rowCount || columns > columns_ || kind > kFillOdd) {
    return false;
  }
  for (ULONG i = 0; i < rowCount; ++i) {
    LONG64* row = rowPointers_[firstRow + i];
    for (ULONG j = 0; j < columns; ++j) {
      LONG64 gain = value;
      switch (kind) {
        case kFillDiagonal:
          // The row index is relative to the block: with firstRow 2, the value lands in row 2,
          // column 0, so that row is not flagged as identity.
          gain = i == j ? value : 0;
          break;
        case kFillEven:
          gain = ((i + j) & 1) == 0 ? value : 0;
          break;
        case kFillOdd:
          gain = ((i + j) & 1) != 0 ? value : 0;
          break;
        default:
          break;
      }
      // Cells from `columns` on keep their gains, which is why the flags are recomputed over the
      // full row.
      row[j] = gain;
    }
    UpdateRowFlags(firstRow + i);
  }
  Transpose();
  return true;
}

void RoutingMatrix::UpdateRowFlags(ULONG row) {
  const LONG64* gains = rowPointers_[row];
  // A row at or past the column count can't be an identity row, even when all its gains are 0.
  bool identity = row < columns_;
  bool silent = true;
  for (ULONG c = 0; c < columns_; ++c) {
    if (gains[c] != (c == row ? kUnityGain : 0)) {
      identity = false;
    }
    if (gains[c] != 0) {
      silent = false;
    }
  }
  const ULONG bit = 1u << row;  // row < 32: Create caps the rows
  identityRows_ = identity ? (identityRows_ | bit) : (identityRows_ & ~bit);
  silentRows_ = silent ? (silentRows_ | bit) : (silentRows_ & ~bit);
}

void RoutingMatrix::Transpose() {
  for (ULONG r = 0; r < rows_; ++r) {
    for (ULONG c = 0; c < columns_; ++c) {
      columnPointers_[c][r] = rowPointers_[r][c];
    }
  }
}
