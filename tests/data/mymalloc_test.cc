/*
 * Checks the stack-like allocator in a 64 MB region per rank: a block is taken at the current top,
 * rounded up to whole 64-byte cache lines, and fixed blocks go back in reverse order. Movable
 * blocks may be released or resized from the middle, and the blocks above them shift while their
 * owners' pointers are rewritten. All tests share the global Mem and Shmem that the environment
 * sets up, so each test gives back what it takes and most check that FreeBytes returns to its
 * start. Further tests cover the incrementally kept high-water table and its report to task 0,
 * reading island peers' regions through the shared-memory window, and how cleared blocks treat
 * pages that no block has used yet.
 */
#include <gtest/gtest.h>
#include <mpi.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/mymalloc.h"
#include "mpi_utils/islands.h"
#include "support/allocator_env.h"

// Registering at static initialisation makes gtest build the 64 MB region and the output directory
// before any test runs; the pointer is kept only so that the registration happens.
static ::testing::Environment *const env =
    ::testing::AddGlobalTestEnvironment(new vortan_test::AllocatorEnvironment(64, "mymalloc_out"));

namespace
{
// VarName is one flat array of fixed-width names, so block b's label starts at b × MAXCHARS.
std::string label(int b) { return std::string(Mem.VarName + b * MAXCHARS); }

// The pattern repeats every 61 bytes; 61 does not divide 64, so a block copied to a place off by
// whole cache lines would fail holds, and distinct seeds tell blocks apart.
void fill(char *p, size_t n, char seed)
{
  for(size_t k = 0; k < n; k++)
    p[k] = static_cast<char>(seed + k % 61);
}

bool holds(const char *p, size_t n, char seed)
{
  for(size_t k = 0; k < n; k++)
    if(p[k] != static_cast<char>(seed + k % 61))
      return false;
  return true;
}

// Reads the whole file into a string; a file that cannot be opened gives an empty string.
std::string slurp(const char *name)
{
  std::ifstream in(name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(Allocator, StartupLeavesIslandTablesInTheRegion)
{
  ASSERT_EQ(Mem.Nblocks, 4);
  EXPECT_EQ(label(0), "GetGhostRankForSimulCommRank");
  EXPECT_EQ(label(1), "GetShmRankForSimulCommRank");
  EXPECT_EQ(label(2), "GetNodeIDForSimulCommRank");
  EXPECT_EQ(label(3), "SharedMemBaseAddr");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Mem.Base) % 64, 0u);
  EXPECT_EQ(Mem.TotBytes, size_t(64) << 20);
  EXPECT_EQ(Mem.AllocatedBytes + Mem.FreeBytes, Mem.TotBytes);
  // This rank's entry in the island table of base addresses must point at its own region.
  EXPECT_EQ(Shmem.SharedMemBaseAddr[Shmem.Island_ThisTask], Mem.Base);

  // The layouts the tests are run with: one island, or two islands of three.
  std::vector<int> ghost, shm, node;
  // With listeners, six world ranks form two islands of three, and each island's third rank is its
  // ghost: sim ranks 0 and 1 go with world rank 2, sim ranks 2 and 3 with world rank 5.
  if(Shmem.listeners_in_use())
    {
      ASSERT_EQ(Shmem.World_NTask, 6) << "only the two-islands layout is known to this test";
      ghost = {2, 2, 5, 5};
      shm   = {0, 1, 0, 1};
      node  = {0, 0, 3, 3};
    }
  else
    for(int i = 0; i < Shmem.World_NTask; i++)
      {
        // Without listeners, the last world rank is every sim rank's ghost, the shared-memory rank
        // equals the sim rank and all sit on node 0.
        ghost.push_back(Shmem.World_NTask - 1);
        shm.push_back(i);
        node.push_back(0);
      }

  ASSERT_EQ(Shmem.Sim_NTask, static_cast<int>(ghost.size()));
  for(int i = 0; i < Shmem.Sim_NTask; i++)
    {
      EXPECT_EQ(Shmem.GetGhostRankForSimulCommRank[i], ghost[i]) << "sim rank " << i;
      EXPECT_EQ(Shmem.GetShmRankForSimulCommRank[i], shm[i]) << "sim rank " << i;
      if(!Shmem.GhostRank) // filled on compute ranks only
        EXPECT_EQ(Shmem.GetNodeIDForSimulCommRank[i], node[i]) << "sim rank " << i;
    }
}

TEST(Allocator, RequestsRoundToWholeCacheLines)
{
  struct
  {
    size_t request, taken;
  } cases[] = {{1, 64}, {64, 64}, {65, 128}, {0, 64}, {4097, 4160}};

  for(auto c : cases)
    {
      char *top   = Mem.get_top();
      size_t free = Mem.FreeBytes;
      char *p     = static_cast<char *>(mymalloc("round", c.request));
      EXPECT_EQ(p, top) << c.request;
      EXPECT_EQ(free - Mem.FreeBytes, c.taken) << c.request;
      EXPECT_EQ(Mem.get_top(), top + c.taken) << c.request;
      // Freeing at once leaves the top where it was, so every case starts from the same place.
      myfree(p);
      EXPECT_EQ(Mem.FreeBytes, free);
    }
}

// Three movable blocks; one is released. The ones above must come down by its
// size with their contents and their owners' pointers.
TEST(Allocator, MovableReleaseShiftsBlocksAboveAndTheirPointers)
{
  const size_t sizes[3] = {100, 200, 64}; // 128, 256, 64 after rounding
  const size_t taken[3] = {128, 256, 64};

  for(int victim = 0; victim < 3; victim++)
    {
      char *ptr[3];
      int nb0     = Mem.Nblocks;
      size_t free = Mem.FreeBytes;
      for(int k = 0; k < 3; k++)
        {
          ptr[k] = static_cast<char *>(mymalloc_movable(&ptr[k], "mov", sizes[k]));
          fill(ptr[k], sizes[k], 'a' + k);
        }
      char *start = ptr[0];

      myfree_movable(ptr[victim]);
      EXPECT_EQ(ptr[victim], nullptr) << "victim " << victim;
      // Only the victim is gone, so two of the three blocks remain counted.
      EXPECT_EQ(Mem.Nblocks, nb0 + 2);

      // Survivors are packed from the first block's start by their rounded sizes; with victim 0,
      // block 1 moves to start and block 2 to start + 256, leaving the top at start + 320.
      char *expect = start;
      for(int k = 0; k < 3; k++)
        {
          if(k == victim)
            continue;
          EXPECT_EQ(ptr[k], expect) << "victim " << victim << " block " << k;
          EXPECT_TRUE(holds(ptr[k], sizes[k], 'a' + k)) << "victim " << victim << " block " << k;
          expect += taken[k];
        }
      EXPECT_EQ(Mem.get_top(), expect);

      // Released from the top down; the victim's pointer is already null and is skipped.
      for(int k = 2; k >= 0; k--)
        if(ptr[k])
          myfree_movable(ptr[k]);
      EXPECT_EQ(Mem.FreeBytes, free);
      EXPECT_EQ(Mem.Nblocks, nb0);
    }
}

TEST(Allocator, MovableResizeKeepsStartAndShiftsBlocksAbove)
{
  struct
  {
    int which;
    size_t newsize;
  } cases[] = {{1, 1000}, {1, 10}, {0, 5000}, {2, 300}, {0, 64}};

  const size_t sizes[3] = {256, 512, 128};
  for(auto c : cases)
    {
      char *ptr[3];
      size_t free = Mem.FreeBytes;
      for(int k = 0; k < 3; k++)
        {
          ptr[k] = static_cast<char *>(mymalloc_movable(&ptr[k], "mov", sizes[k]));
          fill(ptr[k], sizes[k], 'k' + k);
        }
      char *start = ptr[c.which];

      char *q = static_cast<char *>(myrealloc_movable(ptr[c.which], c.newsize));
      EXPECT_EQ(q, start);
      size_t keep = std::min(sizes[c.which], c.newsize);
      EXPECT_TRUE(holds(q, keep, 'k' + c.which));

      // Blocks above move to start + the new rounded size; for {1, 1000}, block 2 lands 1024 bytes
      // above block 1's start and the top 128 bytes above that.
      size_t newtaken = memory::roundup_to_multiple_of_cacheline_size(c.newsize);
      char *expect    = start + newtaken;
      for(int k = c.which + 1; k < 3; k++)
        {
          EXPECT_EQ(ptr[k], expect) << "block " << k;
          EXPECT_TRUE(holds(ptr[k], sizes[k], 'k' + k)) << "block " << k;
          // The sizes here are already multiples of 64, so they equal the bytes taken.
          expect += sizes[k];
        }
      EXPECT_EQ(Mem.get_top(), expect);
      EXPECT_EQ(Mem.AllocatedBytes + Mem.FreeBytes, Mem.TotBytes);

      for(int k = 2; k >= 0; k--)
        myfree_movable(ptr[k]);
      EXPECT_EQ(Mem.FreeBytes, free);
    }
}

// The high-water table is rendered incrementally; at every new mark it must
// equal a full rendering of the live blocks.
TEST(Allocator, HighWaterTableEqualsAFreshDumpAtEveryNewMark)
{
  // The buffer is sized for MAXBLOCKS + 10 table lines, more than the live blocks can fill.
  std::vector<char> fresh((MAXBLOCKS + 10) * MAXLEN_TABLE_LINE);
  auto check = [&](const char *step) {
    Mem.dump_memory_table_buffer(fresh.data());
    EXPECT_STREQ(Mem.HighMarkTabBuf, fresh.data()) << step;
  };

  size_t base = Mem.HighMarkBytes;
  char *m[4];
  for(int k = 0; k < 4; k++)
    m[k] = static_cast<char *>(mymalloc_movable(&m[k], "hw_movable", base + 1000 * (k + 1)));
  check("after growing allocations");

  myfree_movable(m[1]); // lines of the blocks above change
  // With m[1] gone, the live blocks plus this one exceed the previous mark of about four times
  // base plus 10000, so a new mark is set.
  void *extra = mymalloc_movable(&extra, "hw_extra", 3 * base + 50000);
  check("after a release in the middle and a new mark");

  All.NumCurrentTiStep = 123456789; // a step number wider than its field
  // Growing m[0] by more than the whole mark forces another new mark while blocks above it must
  // shift.
  m[0] = static_cast<char *>(myrealloc_movable(m[0], Mem.HighMarkBytes + 10000));
  check("after a resize in the middle with a wider step number");
  All.NumCurrentTiStep = 0;

  myfree_movable(extra);
  for(int k = 3; k >= 0; k--)
    if(m[k])
      myfree_movable(m[k]);
}

// The task with the largest high-water mark sends its table to task 0. The
// table was rendered with many more blocks than are live when it is sent.
TEST(Allocator, MemoryReportCarriesTheWholeHighWaterTable)
{
  const int nblk = 300;
  int largest    = Mem.NTask - 1;
  // Only the last task fills and empties 300 blocks, so it has the largest mark and sends its
  // table while none of these blocks is live.
  if(Mem.ThisTask == largest)
    {
      std::vector<char *> blocks(nblk);
      for(int i = 0; i < nblk; i++)
        blocks[i] = static_cast<char *>(mymalloc("hwm_block", 8192));
      for(int i = nblk - 1; i >= 0; i--)
        myfree(blocks[i]);
    }

  char fname[MAXLEN_PATH_EXTRA];
  snprintf(fname, sizeof(fname), "%smemory.txt", All.OutputDir);
  bool checker = Mem.ThisTask == 0 && !Shmem.GhostRank;

  Mem.report_detailed_memory_usage_of_largest_task();
  if(checker)
    {
      std::string text = slurp(fname);
      EXPECT_NE(text.find("MEMORY:  Largest Allocation = "), std::string::npos);
      char lastline[64];
      // The last line names task largest and block index 4 + 299 = 303, after the four start-up
      // blocks.
      snprintf(lastline, sizeof(lastline), "%4d %5d 0                                hwm_block", largest, 4 + nblk - 1);
      size_t at = text.find(lastline);
      ASSERT_NE(at, std::string::npos) << "high-water table truncated";
      // A dashed line after the last block shows the table arrived whole.
      EXPECT_NE(text.find("--------------------------------------------------------------------------------"
                          "----------\n",
                          at),
                std::string::npos);
    }

  // Less than 5 % growth adds nothing.
  struct stat st0, st1;
  if(checker)
    ASSERT_EQ(stat(fname, &st0), 0);
  Mem.report_detailed_memory_usage_of_largest_task();
  if(checker)
    {
      ASSERT_EQ(stat(fname, &st1), 0);
      EXPECT_EQ(st1.st_size, st0.st_size);
    }

  // Growth beyond 5 % is reported again.
  if(Mem.ThisTask == largest)
    {
      // A request 20 % above the mark grows it by more than 5 %.
      void *p = mymalloc("hwm_big", Mem.HighMarkBytes + Mem.HighMarkBytes / 5);
      myfree(p);
    }
  Mem.report_detailed_memory_usage_of_largest_task();
  if(checker)
    {
      ASSERT_EQ(stat(fname, &st1), 0);
      EXPECT_GT(st1.st_size, st0.st_size);
      EXPECT_NE(slurp(fname).find("hwm_big"), std::string::npos);
    }

  // A report that cannot be written warns and the run goes on.
  FILE *saved = Mem.FdMemory;
  if(checker)
    Mem.FdMemory = fopen("/dev/full", "w");
  if(Mem.ThisTask == largest)
    {
      void *p = mymalloc("hwm_bigger", Mem.HighMarkBytes + Mem.HighMarkBytes / 5);
      myfree(p);
    }
  ::testing::internal::CaptureStdout();
  Mem.report_detailed_memory_usage_of_largest_task();
  std::string out = ::testing::internal::GetCapturedStdout();
  if(checker)
    {
      // Only task 0 writes the file, so only it prints the warning that is searched for.
      EXPECT_NE(out.find("memory.txt' failed"), std::string::npos) << out;
      fclose(Mem.FdMemory);
      Mem.FdMemory = saved;
    }
}

// Every rank of an island, listener included, reads what every other rank of
// the island wrote into its own region.
TEST(Allocator, IslandPeersReadEachOthersRegion)
{
  const int n = 64;
  int *mine   = static_cast<int *>(mymalloc("peer_data", n * sizeof(int)));
  for(int k = 0; k < n; k++)
    mine[k] = Shmem.World_ThisTask * 1000 + k;

  // Addresses differ between processes, so each rank shares the offset of its block from its own
  // base.
  long long off = reinterpret_cast<char *>(mine) - Mem.Base;
  std::vector<long long> offs(Shmem.Island_NTask);
  std::vector<int> world(Shmem.Island_NTask);
  MPI_Allgather(&off, 1, MPI_LONG_LONG, offs.data(), 1, MPI_LONG_LONG, Shmem.SharedMemComm);
  MPI_Allgather(&Shmem.World_ThisTask, 1, MPI_INT, world.data(), 1, MPI_INT, Shmem.SharedMemComm);

  // Sync makes this rank's writes visible, the barrier waits until every rank has written, and the
  // second sync lets this rank see the others' data.
  MPI_Win_lock_all(MPI_MODE_NOCHECK, Shmem.SharedMemWin);
  MPI_Win_sync(Shmem.SharedMemWin);
  MPI_Barrier(Shmem.SharedMemComm);
  MPI_Win_sync(Shmem.SharedMemWin);

  for(int j = 0; j < Shmem.Island_NTask; j++)
    {
      const int *theirs = reinterpret_cast<const int *>(Shmem.SharedMemBaseAddr[j] + offs[j]);
      for(int k = 0; k < n; k++)
        ASSERT_EQ(theirs[k], world[j] * 1000 + k) << "island rank " << j << " entry " << k;
    }

  MPI_Win_unlock_all(Shmem.SharedMemWin);
  MPI_Barrier(Shmem.SharedMemComm); // peers are done reading before we release
  myfree(mine);
}

namespace
{
size_t resident_bytes(const char *p, size_t n)
{
  // Rounds the range out to page boundaries and asks mincore for one byte per page, whose bit 0
  // marks a resident page; with 4096-byte pages, p = 0x1010 and n = 8192 span 0x1000 to 0x4000,
  // three pages. It returns SIZE_MAX when mincore fails.
  const long ps = sysconf(_SC_PAGESIZE);
  uintptr_t a = reinterpret_cast<uintptr_t>(p) / ps * ps, e = (reinterpret_cast<uintptr_t>(p) + n + ps - 1) / ps * ps;
  std::vector<unsigned char> vec((e - a) / ps);
  if(mincore(reinterpret_cast<void *>(a), e - a, vec.data()) != 0)
    return SIZE_MAX;
  size_t r = 0;
  for(unsigned char v : vec)
    r += (v & 1) * ps;
  return r;
}

bool all_zero(const char *p, size_t n)
{
  for(size_t k = 0; k < n; k++)
    if(p[k])
      return false;
  return true;
}
}  // namespace

// A cleared block must read as zeros wherever it lies; where no block has
// been before, it must come without making its pages resident.
TEST(Allocator, ClearedBlocksAreZeroAndFreshPagesStayUntouched)
{
  const size_t mb = size_t(1) << 20;

  // memory used and released again is cleared for real
  char *dirty = static_cast<char *>(mymalloc("dirty", 2 * mb));
  fill(dirty, 2 * mb, 7);
  myfree(dirty);
  char *again = static_cast<char *>(mymalloc_clear("again", 2 * mb));
  EXPECT_TRUE(all_zero(again, 2 * mb));
  // a cleared tail of a block that reaches into fresh pages: the part below
  // them is cleared too
  fill(again, 2 * mb, 3);
  // The offset is taken while again is still live, so the pages below it have been written and the
  // ones above have not.
  size_t fresh = Mem.fresh_offset();
  myfree(again);
  char *straddle = static_cast<char *>(mymalloc("straddle", 4 * mb));
  // The tail starts inside the written part and runs into the fresh pages; its written part must
  // be cleared too, while the first MB is left as it was.
  Mem.clear_bytes(straddle + mb, 3 * mb, fresh);
  EXPECT_TRUE(holds(straddle, mb, 3));
  EXPECT_TRUE(all_zero(straddle + mb, 3 * mb));
  myfree(straddle);

  // above every block so far: skip the bytes up to there, then clear 8 MB
  size_t top = Mem.get_top() - Mem.Base, skip = Mem.fresh_offset() > top ? Mem.fresh_offset() - top : 0;
  ASSERT_GT(Mem.FreeBytes, skip + 9 * mb);
  char *pad   = static_cast<char *>(mymalloc("pad", skip + 64));
  char *fresh_block = static_cast<char *>(mymalloc_clear("fresh", 8 * mb));
  size_t res        = resident_bytes(fresh_block, 8 * mb);
  ASSERT_NE(res, SIZE_MAX) << "mincore failed";
  // Up to two pages, at the block's edges, may be resident; more would show that clearing touched
  // the fresh pages.
  EXPECT_LE(res, 2 * size_t(sysconf(_SC_PAGESIZE))) << "clearing made fresh pages resident";
  EXPECT_TRUE(all_zero(fresh_block, 8 * mb));
  myfree(fresh_block);
  myfree(pad);
}
