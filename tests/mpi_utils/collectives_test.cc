/*
 * Checks the MPI reduction helpers over all ranks of the world communicator: sums and minima of
 * large ints and longs, a wrapped all-reduce, min/max operators on integer positions read signed
 * and unsigned, the sparse double sum, the in-place sum template, the round-splitting send-receive
 * and the int32 byte-layout check. A global environment sets up the allocator and then calls
 * my_mpi_types_init before any test runs. Each rank recomputes the expected values from formulas
 * of rank and index, so every rank checks the same result without extra communication.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "support/allocator_env.h"
#include "message_counter.h"
#include "mpi_utils/allreduce_sum.h"
#include "mpi_utils/mpi_utils.h"

namespace
{
// every rank computes, also on two islands
class Environment : public vortan_test::AllocatorEnvironment
{
 public:
  Environment() : AllocatorEnvironment(32, nullptr, listeners::none) {}
  void SetUp() override
  {
    AllocatorEnvironment::SetUp();
    // Runs once per process, after the base SetUp and before any test, so whatever it initialises
    // is ready for the collective calls below.
    my_mpi_types_init();
  }
};
::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new Environment);

// Size of MPI_COMM_WORLD; the tests use it to recompute what a reduction over every rank must
// give.
int ntask()
{
  int n;
  MPI_Comm_size(MPI_COMM_WORLD, &n);
  return n;
}
int thistask()
{
  int r;
  MPI_Comm_rank(MPI_COMM_WORLD, &r);
  return r;
}
}  // namespace

TEST(Sums, LargeIntsDoNotOverflow)
{
  const int n = 5, P = ntask();
  int src[n];
  long long res[n];
  // Alternating values at the int extremes: j=0 gives INT_MIN and j=1 gives INT_MAX-1. With P>=2
  // their sum over ranks leaves the int range, so the long long result shows that the helper
  // widens before adding.
  for(int j = 0; j < n; j++)
    src[j] = (j % 2 ? INT_MAX - j : INT_MIN + j);
  sumup_large_ints(n, src, res, MPI_COMM_WORLD);
  for(int j = 0; j < n; j++)
    EXPECT_EQ(res[j], (long long)P * src[j]) << j;
}

TEST(Sums, LongsAndMinimaInPlaceAndNot)
{
  const int n = 4, P = ntask(), me = thistask();
  // Values near plus or minus (rank+1)*2^40, alternating in sign, plus j so the entries differ;
  // for example rank 0 with j=1 gives -2^40+1. These sums exceed 32 bits.
  auto value = [](int rank, int j) { return (long long)(rank + 1) * (1ll << 40) * (j % 2 ? -1 : 1) + j; };

  long long src[n], res[n], inplace[n];
  for(int j = 0; j < n; j++)
    src[j] = inplace[j] = value(me, j);

  sumup_longs(n, src, res, MPI_COMM_WORLD);
  // Source and result are the same buffer, so the helper must cope with aliasing and give the same
  // sums as the out-of-place call.
  sumup_longs(n, inplace, inplace, MPI_COMM_WORLD);
  for(int j = 0; j < n; j++)
    {
      long long sum = 0;
      for(int r = 0; r < P; r++)
        sum += value(r, j);
      EXPECT_EQ(res[j], sum);
      EXPECT_EQ(inplace[j], sum);
    }

  // Restores inplace, which the in-place sum above overwrote.
  for(int j = 0; j < n; j++)
    inplace[j] = value(me, j);
  // For odd j the minimum is the largest rank's negative value, and for even j it is rank 0's
  // value.
  minimum_large_ints(n, src, res, MPI_COMM_WORLD);
  minimum_large_ints(n, inplace, inplace, MPI_COMM_WORLD);
  for(int j = 0; j < n; j++)
    {
      long long mi = LLONG_MAX;
      for(int r = 0; r < P; r++)
        mi = std::min(mi, value(r, j));
      EXPECT_EQ(res[j], mi);
      EXPECT_EQ(inplace[j], mi);
    }
}

TEST(Sums, CheckedAllreduceReduces)
{
  double v[3] = {1.0 * thistask(), 2.0, -1.0}, r[3];
  myMPI_Allreduce(v, r, 3, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  int P = ntask();
  // The first entry sums to 0+1+...+(P-1) = P(P-1)/2, for example 6 when P=4. All three results
  // are whole numbers that double holds exactly.
  EXPECT_EQ(r[0], P * (P - 1) / 2.0);
  EXPECT_EQ(r[1], 2.0 * P);
  EXPECT_EQ(r[2], -1.0 * P);
}

// Values whose order differs between the unsigned and the signed reading.
TEST(IntPosOperators, MinMaxSignedAndUnsigned)
{
  const int P = ntask(), me = thistask();
  auto value = [](int rank, int j) -> MyIntPosType {
    switch(j)
      {
        case 0:
          return rank;
        case 1:
          return ~0ull - rank;  // largest unsigned, -1 - rank signed
        case 2:
          return (1ull << 63) + rank;  // most negative signed
        default:
          // Every rank returns the same value here, so both min and max must return it unchanged.
          return 12345;
      }
  };
  const int n = 4;
  MyIntPosType mine[n], out[n];
  for(int j = 0; j < n; j++)
    mine[j] = value(me, j);

  // Each case pairs an operator with how the expected value is recomputed: reading the bits as
  // MySignedIntPosType or as unsigned, and keeping the maximum or the minimum.
  struct Case
  {
    MPI_Op op;
    bool is_signed, take_max;
  } cases[] = {{MPI_MIN_MyIntPosType, false, false},
               {MPI_MAX_MyIntPosType, false, true},
               {MPI_MIN_MySignedIntPosType, true, false},
               {MPI_MAX_MySignedIntPosType, true, true}};

  for(const Case &c : cases)
    {
      MPI_Allreduce(mine, out, n, MPI_MyIntPosType, c.op, MPI_COMM_WORLD);
      for(int j = 0; j < n; j++)
        {
          // Folds over the ranks with the comparison the operator must apply. For j=2 the unsigned
          // minimum is 2^63 (rank 0), but the signed maximum is 2^63+P-1 (the last rank).
          MyIntPosType expect = value(0, j);
          for(int r = 1; r < P; r++)
            {
              MyIntPosType v = value(r, j);
              bool better    = c.is_signed ? (c.take_max ? (MySignedIntPosType)v > (MySignedIntPosType)expect
                                                         : (MySignedIntPosType)v < (MySignedIntPosType)expect)
                                           : (c.take_max ? v > expect : v < expect);
              if(better)
                expect = v;
            }
          EXPECT_EQ(out[j], expect) << "signed=" << c.is_signed << " max=" << c.take_max << " j=" << j;
        }
    }
}

TEST(SparseSum, EqualsDenseSumIncludingEmptyBlocks)
{
  const int P = ntask(), me = thistask();
  for(int N : {0, 1, 2, 7, 1000})
    {
      // glob starts at -1, so any slot that the sum leaves unwritten makes the comparison fail.
      std::vector<double> loc(N, 0.0), glob(N, -1.0), expected(N, 0.0);
      for(int n = 0; n < N; n++)
        {
          for(int r = 0; r < P; r++)
            if((n + r) % 5 == 0)
              expected[n] += r + 1 + n;
          // A rank fills only the indices where (n+rank)%5==0 and leaves the rest zero; for
          // example n=3 on rank 2 gets 2+1+3=6.
          if((n + me) % 5 == 0)
            loc[n] = me + 1 + n;
        }
      allreduce_sparse_double_sum(loc.data(), glob.data(), N, MPI_COMM_WORLD);
      EXPECT_EQ(glob, expected) << "N=" << N;
    }
}

// In place, for doubles and 64-bit counts, below and above the size where the
// sum goes through the sparse exchange instead of one all-reduce.
template <typename T>
void expect_allreduce_sum(T scale)
{
  const int P = ntask(), me = thistask();
  // Element count whose byte size is twice ALLREDUCE_SUM_DENSE_BYTES.
  const int large = 2 * mpi_utils_detail::ALLREDUCE_SUM_DENSE_BYTES / sizeof(T);
  for(int N : {0, 1, 3, 1000, large})
    {
      std::vector<T> v(N, 0), expected(N, 0);
      for(int n = 0; n < N; n++)
        {
          for(int r = 0; r < P; r++)
            if((n + r) % 7 == 0)
              expected[n] += scale * (r + 1) + n;
          if((n + me) % 7 == 0)
            v[n] = scale * (me + 1) + n;
        }
      allreduce_sum(v.data(), N, MPI_COMM_WORLD);
      EXPECT_EQ(v, expected) << "N=" << N;
    }
}

TEST(SparseSum, InPlaceTemplateForDoublesAndLargeCounts)
{
  // Multiples of 0.5 of this size are exact in double, so the order of summation cannot change the
  // result and exact equality holds.
  expect_allreduce_sum<double>(0.5);
  // A scale of 3e9 is beyond 32 bits, so the values and their sums need 64-bit counts.
  expect_allreduce_sum<long long>(3000000000LL);
}

// Partners are rank pairs (0,1), (2,3)...; an unpaired last rank exchanges
// with itself. Rounds of at most 4 ints each: both sides run
// max(ceil(a/4), ceil(b/4)) rounds, and a pair with nothing sends nothing.
TEST(Sendrecv, SplitsIntoRoundsAndSkipsEmptyExchanges)
{
  const int P = ntask(), me = thistask();
  int partner = me ^ 1;
  if(partner >= P)
    partner = me;

  struct Case
  {
    int from_even, from_odd;
  } cases[] = {{0, 0}, {4, 4}, {10, 3}, {5, 0}, {0, 9}, {1, 1}};

  for(const Case &c : cases)
    {
      bool even   = me % 2 == 0;
      // Even ranks send from_even and receive from_odd, and odd ranks do the reverse, so both
      // sides of a pair agree. A rank paired with itself sends and receives from_even.
      int nsend   = partner == me ? c.from_even : (even ? c.from_even : c.from_odd);
      int nrecv   = partner == me ? c.from_even : (even ? c.from_odd : c.from_even);
      std::vector<int> sendb(nsend), recvb(nrecv + 1, -1);
      for(int k = 0; k < nsend; k++)
        sendb[k] = 1000 * me + k;

      // Snapshot of the global message counter, so only this call's sendrecv messages are counted.
      message_counter before = Messages;
      // The last argument caps each round at 4*sizeof(int) bytes, that is four ints.
      mpi_utils_detail::sendrecv_in_rounds(sendb.data(), nsend, MPI_INT, partner, 5, recvb.data(), nrecv, MPI_INT, partner, 5,
                                           MPI_COMM_WORLD, MPI_STATUS_IGNORE, 4 * sizeof(int));

      for(int k = 0; k < nrecv; k++)
        EXPECT_EQ(recvb[k], 1000 * partner + k);
      EXPECT_EQ(recvb[nrecv], -1) << "wrote past the posted count";

      // For example {10,3} gives max(3,1)=3 rounds on both sides, {0,0} gives none, and a
      // self-exchange is expected to count none.
      long rounds = partner == me ? 0 : std::max((nsend + 3) / 4, (nrecv + 3) / 4);
      EXPECT_EQ(Messages.sendrecv - before.sendrecv, rounds) << c.from_even << "/" << c.from_odd;
    }
}

TEST(Sendrecv, ByteLayoutCheckCatchesInt32Overflow)
{
  // 2^31, one past INT_MAX.
  const size_t big = size_t(1) << 31;
  struct Case
  {
    size_t count, displ, len;
    bool fits;
  } cases[] = {
      {0, 0, 1, true},
      {INT_MAX, 0, 1, true},
      {size_t(INT_MAX) + 1, 0, 1, false},  // count alone
      {1, INT_MAX, 1, false},              // block ends past 2^31
      {big / 16, 0, 8, true},              // 2^30 bytes
      {big / 8, 0, 8, false},              // 2^31 bytes
      {1, big / 8, 8, false},              // displacement in bytes
      {size_t(1) << 62, 0, 8, false},      // 64-bit product overflows
  };
  for(const Case &c : cases)
    {
      // A one-element block at offset 0 comes first, so the check runs over two entries.
      size_t counts[2] = {1, c.count}, displs[2] = {0, c.displ};
      // The cases expect a fit only while both count*len and (displ+count)*len stay within int,
      // for example 2^27 elements of 8 bytes give 2^30 and fit, but 2^28 elements give 2^31 and do
      // not.
      EXPECT_EQ(mpi_utils_detail::byte_layout_fits_int(2, counts, displs, c.len), c.fits)
          << "count=" << c.count << " displ=" << c.displ << " len=" << c.len;
    }
}
