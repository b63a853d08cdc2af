// The routing gains between the audio stream router's channels.
//
// Rows are source channels (the clients' output channels, then the routed
// input channels), columns the output ring's channels. A gain is signed 64-bit
// fixed point with 32 fractional bits: 0x100000000 is unity, 0 silence,
// negative values invert. Beside the gains the matrix keeps a transposed copy
// (columns x rows) and two row masks, so that the per-period mixing can skip
// rows that are exactly the identity or entirely silent:
//
//   identityRows bit r: gain[r][r] = unity, every other gain of row r is 0
//   silentRows   bit r: every gain of row r is 0
//
// The masks are 32-bit, so a matrix has at most 32 rows. All storage is
// non-paged pool, tag "PcNw"; `Create` and `Free` run at PASSIVE_LEVEL. The
// owner's lock guards every call: gains are read at DISPATCH_LEVEL by the
// mixing loops and written by control requests.
#pragma once

#include "HResult.h"
#include "WinTypes.h"

class RoutingMatrix {
 public:
  static constexpr LONG64 kUnityGain = 0x100000000LL;
  static constexpr ULONG kMaxRows = 32;

  // How `Fill` generates the gain of the cell at block-relative row i, column j.
  enum FillKind : ULONG {
    kFillConstant = 0,  // the value everywhere
    kFillDiagonal = 1,  // the value where i = j, else 0
    kFillEven = 2,      // the value where i + j is even, else 0
    kFillOdd = 3,       // the value where i + j is odd, else 0
  };

  RoutingMatrix() = default;
  ~RoutingMatrix() { Free(); }
  RoutingMatrix(const RoutingMatrix&) = delete;
  RoutingMatrix& operator=(const RoutingMatrix&) = delete;

  // Makes a rows x columns matrix whose rows below the column count are the
  // identity and the others silent. 0 rows or columns give an empty matrix.
  // false (and an empty matrix) when more than 32 rows are asked for or an
  // allocation fails.
  bool Create(ULONG rows, ULONG columns);
  // Copies `count` gains into row `row` from column `firstColumn` on.
  // E_FAIL when the row or the columns lie outside the matrix.
  HRESULT SetRowGains(ULONG row, const LONG64* gains, ULONG firstColumn, ULONG count);
  // Generates the gains of rows [firstRow, firstRow + rowCount), columns
  // [0, columns). false when that block lies outside the matrix or the kind
  // is unknown; nothing changes then.
  bool Fill(ULONG firstRow, ULONG rowCount, ULONG columns, ULONG kind, LONG64 value);
  void Free();

  ULONG Rows() const { return rows_; }
  ULONG Columns() const { return columns_; }
  // One pointer per row to `Columns()` gains (null when empty).
  const LONG64* const* RowPointers() const { return rowPointers_; }
  // One pointer per column to `Rows()` gains: the transposed copy.
  const LONG64* const* ColumnPointers() const { return columnPointers_; }
  LONG64 Gain(ULONG row, ULONG column) const { return rowPointers_[row][column]; }
  ULONG IdentityRows() const { return identityRows_; }
  ULONG SilentRows() const { return silentRows_; }

 private:
  void UpdateRowFlags(ULONG row);
  void Transpose();

  LONG64* gains_ = nullptr;               // rows x columns
  LONG64** rowPointers_ = nullptr;        // rows entries into gains_
  LONG64* transposed_ = nullptr;          // columns x rows
  LONG64** columnPointers_ = nullptr;     // columns entries into transposed_
  ULONG rows_ = 0;
  ULONG columns_ = 0;
  ULONG identityRows_ = 0;
  ULONG silentRows_ = 0;
};
