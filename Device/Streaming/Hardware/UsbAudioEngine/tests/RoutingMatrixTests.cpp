// The routing matrix: its default identity, row gains with their bounds,
// the fill generators, and the masks and transposed copy that follow them.
#include <gtest/gtest.h>

#include <vector>

#include "KernelTest.h"
#include "RoutingMatrix.h"
#include "WinKernel.h"

namespace {

// Gains are fixed point with 32 fractional bits, as the quarter 0x40000000 further down shows:
// unity is 0x100000000, which needs the 64-bit type.
constexpr LONG64 kMatrixUnity = RoutingMatrix::kUnityGain;

using RoutingMatrixTest = WinKernel::KernelTest;

// Every cell of the transposed copy equals its cell in the matrix, and both
// masks say what the rows hold.
::testing::AssertionResult Consistent(const RoutingMatrix& m) {
  // Both masks are rebuilt from Gain alone, bit r for row r, and compared with the matrix's own
  // only after every cell has passed.
  ULONG identity = 0;
  ULONG silent = 0;
  for (ULONG r = 0; r < m.Rows(); ++r) {
    // A row at or past the column count has no diagonal cell. Without this start value, row 2 of a
    // 3 x 2 matrix, all zeros, would pass the cell test below and count as identity as well as
    // silent.
    bool isIdentity = r < m.Columns();
    bool isSilent = true;
    for (ULONG c = 0; c < m.Columns(); ++c) {
      // The copy is indexed column first, the matrix row first.
      if (m.ColumnPointers()[c][r] != m.Gain(r, c)) {
        return ::testing::AssertionFailure() << "transposed cell (" << r << ", " << c << ") differs";
      }
      isIdentity = isIdentity && m.Gain(r, c) == (r == c ? kMatrixUnity : 0);
      isSilent = isSilent && m.Gain(r, c) == 0;
    }
    identity |= isIdentity ? 1u << r : 0;
    silent |= isSilent ? 1u << r : 0;
  }
  if (identity != m.IdentityRows() || silent != m.SilentRows()) {
    return ::testing::AssertionFailure() << std::hex << "masks " << m.IdentityRows() << "/" << m.SilentRows()
                                         << ", rows say " << identity << "/" << silent;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(RoutingMatrixTest, CreateMakesIdentityRowsBelowTheColumnCountAndSilentRowsBeyond) {
  RoutingMatrix m;
  ASSERT_TRUE(m.Create(3, 2));
  EXPECT_EQ(3u, m.Rows());
  EXPECT_EQ(2u, m.Columns());
  // In 3 x 2, rows 0 and 1 have a diagonal cell and give bits 0 and 1; row 2 has none and is
  // silent, bit 2.
  EXPECT_EQ(0b011u, m.IdentityRows());
  EXPECT_EQ(0b100u, m.SilentRows());
  EXPECT_EQ(kMatrixUnity, m.Gain(0, 0));
  EXPECT_EQ(0, m.Gain(0, 1));
  EXPECT_EQ(kMatrixUnity, m.Gain(1, 1));
  EXPECT_TRUE(Consistent(m));

  // A wider matrix: every row is an identity row.
  ASSERT_TRUE(m.Create(4, 6));
  EXPECT_EQ(0b1111u, m.IdentityRows());
  EXPECT_EQ(0u, m.SilentRows());
  EXPECT_TRUE(Consistent(m));
}

TEST_F(RoutingMatrixTest, EmptyAndOversizedMatrices) {
  RoutingMatrix m;
  // A dimension of zero is a valid request, not a failure; with no rows there is no row pointer
  // table either.
  ASSERT_TRUE(m.Create(0, 4));
  EXPECT_EQ(0u, m.Rows());
  EXPECT_EQ(nullptr, m.RowPointers());
  ASSERT_TRUE(m.Create(4, 0));
  EXPECT_EQ(0u, m.Columns());

  // The masks have 32 bits: 32 rows are the most.
  ASSERT_TRUE(m.Create(32, 4));
  // With 4 columns, rows 0 to 3 are identity rows and the other 28 are silent, so the two masks
  // together fill all 32 bits.
  EXPECT_EQ(0xFu, m.IdentityRows());
  EXPECT_EQ(0xFFFFFFF0u, m.SilentRows());
  EXPECT_FALSE(m.Create(33, 4));
  // A refused Create doesn't keep the 32 x 4 matrix that was there before: the object ends up
  // empty.
  EXPECT_EQ(0u, m.Rows());
  EXPECT_EQ(nullptr, m.RowPointers());
}

// A range may end exactly at the last column, and an empty range may even start there: first 4
// with count 0 passes, first 5 with count 0 does not. Every case gets a fresh matrix, so a refused
// call can be checked against the default identity.
TEST_F(RoutingMatrixTest, SetRowGainsRefusesCellsOutsideTheMatrix) {
  struct Case {
    const char* what;
    ULONG row, firstColumn, count;
    HRESULT result;
  };
  // The refused counts of 5 and 0xFFFFFFFF go past these four values, so the bounds have to be
  // checked before any gain is read.
  const LONG64 gains[4] = {1, 2, 3, 4};
  const Case cases[] = {
      {"whole row", 1, 0, 4, S_OK},
      {"last cell", 2, 3, 1, S_OK},
      {"nothing", 0, 4, 0, S_OK},
      {"row beyond", 3, 0, 1, E_FAIL},
      {"one column too many", 0, 1, 4, E_FAIL},
      {"count beyond the columns", 0, 0, 5, E_FAIL},
      {"first column beyond", 0, 5, 0, E_FAIL},
      // first + count wraps to 1 in 32 bits: must not pass as inside
      {"sum wraps at 32 bits", 0, 0xFFFFFFFF, 2, E_FAIL},
      {"count wraps at 32 bits", 0, 2, 0xFFFFFFFF, E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoutingMatrix m;
    ASSERT_TRUE(m.Create(3, 4));
    EXPECT_EQ(c.result, m.SetRowGains(c.row, gains, c.firstColumn, c.count));
    if (c.result == S_OK) {
      for (ULONG j = 0; j < c.count; ++j) {
        EXPECT_EQ(gains[j], m.Gain(c.row, c.firstColumn + j));
      }
    } else {
      // A refusal is all or nothing: no cell may have changed, not even those of the range that
      // lie inside the matrix.
      for (ULONG r = 0; r < 3; ++r) {
        for (ULONG col = 0; col < 4; ++col) {
          EXPECT_EQ(r == col ? kMatrixUnity : 0, m.Gain(r, col));
        }
      }
    }
    EXPECT_TRUE(Consistent(m));
  }
}

TEST_F(RoutingMatrixTest, RowFlagsFollowEveryChange) {
  RoutingMatrix m;
  ASSERT_TRUE(m.Create(3, 3));
  const LONG64 half[] = {kMatrixUnity / 2};
  // Half gain on its diagonal makes row 1 neither identity nor silent, so its bit leaves one mask
  // without entering the other.
  ASSERT_EQ(S_OK, m.SetRowGains(1, half, 1, 1));
  EXPECT_EQ(0b101u, m.IdentityRows());
  EXPECT_EQ(0u, m.SilentRows());
  EXPECT_TRUE(Consistent(m));

  const LONG64 zero[] = {0};
  ASSERT_EQ(S_OK, m.SetRowGains(1, zero, 1, 1));
  EXPECT_EQ(0b010u, m.SilentRows());
  EXPECT_TRUE(Consistent(m));

  // Unity in another row's column is routing, not the identity.
  const LONG64 unity[] = {kMatrixUnity};
  ASSERT_EQ(S_OK, m.SetRowGains(1, unity, 2, 1));
  EXPECT_EQ(0b101u, m.IdentityRows());
  EXPECT_EQ(0u, m.SilentRows());
  // The cell in column 2 is cleared before the diagonal is restored; with both at unity the row
  // would not be an identity row.
  ASSERT_EQ(S_OK, m.SetRowGains(1, zero, 2, 1));
  ASSERT_EQ(S_OK, m.SetRowGains(1, unity, 1, 1));
  EXPECT_EQ(0b111u, m.IdentityRows());
  EXPECT_TRUE(Consistent(m));
}

TEST_F(RoutingMatrixTest, FillGeneratorsTable) {
  const LONG64 v = 0x40000000;  // one quarter
  struct Case {
    ULONG kind;
    LONG64 cells[2][2];
  };
  // Rows and columns in these tables count from the block's corner, not the matrix's: the diagonal
  // of a block at row 1 starts at matrix cell (1, 0). In a block of 2 x 2 the diagonal and even
  // patterns come out the same.
  const Case cases[] = {
      {RoutingMatrix::kFillConstant, {{v, v}, {v, v}}},
      {RoutingMatrix::kFillDiagonal, {{v, 0}, {0, v}}},
      {RoutingMatrix::kFillEven, {{v, 0}, {0, v}}},
      {RoutingMatrix::kFillOdd, {{0, v}, {v, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind);
    RoutingMatrix m;
    ASSERT_TRUE(m.Create(4, 3));
    // A 2 x 2 block at rows 1-2: row i of the block is matrix row 1 + i,
    // column 2 is left as it was.
    ASSERT_TRUE(m.Fill(1, 2, 2, c.kind, v));
    for (ULONG i = 0; i < 2; ++i) {
      for (ULONG j = 0; j < 2; ++j) {
        EXPECT_EQ(c.cells[i][j], m.Gain(1 + i, j)) << "cell " << i << ", " << j;
      }
    }
    // Cell (2, 2) is in a filled row but right of the block, and cell (0, 0) is above it; both
    // must keep their default unity.
    EXPECT_EQ(kMatrixUnity, m.Gain(2, 2));
    EXPECT_EQ(kMatrixUnity, m.Gain(0, 0));
    EXPECT_TRUE(Consistent(m));
  }
}

TEST_F(RoutingMatrixTest, FillAsTheRouterUsesItAndItsRefusals) {
  RoutingMatrix m;
  ASSERT_TRUE(m.Create(10, 4));  // 4 output rows, 6 input rows
  ASSERT_TRUE(m.Fill(0, 4, 4, RoutingMatrix::kFillDiagonal, kMatrixUnity));
  ASSERT_TRUE(m.Fill(4, 6, 4, RoutingMatrix::kFillConstant, 0));
  // Rows 0 to 3 give 0x00F and the six rows 4 to 9 give 0x3F0.
  EXPECT_EQ(0x00Fu, m.IdentityRows());
  EXPECT_EQ(0x3F0u, m.SilentRows());

  // Rows 4 to 10 would be needed, one more than the 10 there are.
  EXPECT_FALSE(m.Fill(4, 7, 4, RoutingMatrix::kFillConstant, 1));
  EXPECT_FALSE(m.Fill(0xFFFFFFFF, 2, 4, RoutingMatrix::kFillConstant, 1));  // first + count wraps
  EXPECT_FALSE(m.Fill(0, 1, 5, RoutingMatrix::kFillConstant, 1));
  EXPECT_FALSE(m.Fill(0, 1, 4, 4, 1));  // no such generator
  // The refused fills all carried a gain of 1, so a single cell written in rows 4 to 9 would clear
  // a bit here.
  EXPECT_EQ(0x3F0u, m.SilentRows());
  EXPECT_TRUE(Consistent(m));
}

TEST_F(RoutingMatrixTest, EveryAllocationFailureLeavesAnEmptyMatrixAndNothingAllocated) {
  // skip is the number of allocations let through before the one that fails, so the four rounds
  // hit each of the first four in turn. Starting from a live 2 x 2 matrix also shows that a failed
  // Create releases the old blocks.
  for (ULONG skip = 0; skip < 4; ++skip) {
    SCOPED_TRACE(::testing::Message() << "allocation " << skip + 1 << " fails");
    RoutingMatrix m;
    ASSERT_TRUE(m.Create(2, 2));
    WinKernel::FailPoolAllocations(WinKernel::PoolTag("PcNw"), 1, skip);
    EXPECT_FALSE(m.Create(3, 4));
    EXPECT_EQ(0u, m.Rows());
    EXPECT_EQ(0u, m.Columns());
    EXPECT_EQ(nullptr, m.RowPointers());
    EXPECT_EQ(0u, m.IdentityRows() | m.SilentRows());
    EXPECT_EQ(0, WinKernel::LivePoolBlocks(WinKernel::PoolTag("PcNw")));
    // With no rows left, even row 0 with one column is out of range.
    EXPECT_EQ(E_FAIL, m.SetRowGains(0, &kMatrixUnity, 0, 1));
    // The fault setting is cleared before the next round, whose first Create must succeed.
    WinKernel::ClearFaults();
  }
}

}  // namespace
