// Paths that must end the run: each case sets up a small scenario and then
// misuses the allocator, a particle, a time-bin list or the timers. ctest
// matches the printed message, so a case that should stop but returns fails.
#include <cmath>
#include <mpi.h>
#include <cstdio>
#include <cstring>
#include <vector>

#include "data/mymalloc.h"
#include "data/simparticles.h"
#include "logs/logs.h"
#include "mpi_utils/islands.h"
#include "support/fatal_main.h"
#include "time_integration/timebindata.h"

namespace
{
// Flushes at once because the cases end the run right after printing, and anything left in the
// stdout buffer would never reach the output that ctest matches.
void say(const char *what)
{
  printf("%s\n", what);
  fflush(stdout);
}

void exhaust()
{
  // Four start-up blocks of 64 bytes each on a single rank.
  void *big = mymalloc("big_block", 1048576 - 256);
  (void)big;
  say("READY");
  // The request above took 1048576 - 256 bytes, which is what the 1 MB region has left after the 4
  // × 64 = 256 start-up bytes, so nothing is free for these 64.
  mymalloc("one_more", 64);
}

void maxblocks()
{
  // Takes one-byte blocks from the current count up to MAXBLOCKS, so the block table is full and
  // the request below finds no slot.
  for(int i = Mem.Nblocks; i < MAXBLOCKS; i++)
    mymalloc("small", 1);
  say("READY");
  mymalloc("one_too_many", 1);
}

void free_not_top()
{
  void *a = mymalloc("a", 64);
  mymalloc("b", 64);
  // a lies below the live block b, so it is not the top block when it is released.
  myfree(a);
}

void free_movable_behind_nonmovable()
{
  // Passing &a registers a as the owner of a movable block; b, taken above it as a fixed block,
  // cannot be shifted down when a is released.
  char *a = static_cast<char *>(mymalloc_movable(&a, "a_movable", 64)); // block 4
  mymalloc("b_fixed", 64);
  myfree_movable(a);
}

void free_movable_unknown()
{
  char *a = static_cast<char *>(mymalloc_movable(&a, "a_movable", 128));
  // a + 64 points inside the 128-byte block, not at its start, so it is not the address of any
  // block taken here.
  myfree_movable(a + 64);
}

void realloc_not_top()
{
  void *a = mymalloc("a", 64);
  mymalloc("b", 64);
  // a is resized while b still lies above it.
  myrealloc(a, 128);
}

void realloc_too_big()
{
  char *a = static_cast<char *>(mymalloc_movable(&a, "a_movable", 64));
  // 2 << 20 is 2 MB, twice the 1 MB region of this driver.
  myrealloc_movable(a, 2 << 20);
}

void realloc_generic()
{
  const char *callorigin = "caller";
  void *a                = mymalloc_g("generic", 64);
  myrealloc(a, 128);
}

void maxmemsize_short()
{
  Mem.RankInThisNode     = 0;
  Mem.TasksInThisNode    = 1;
  Mem.MemoryOnNode       = 2048LL * 1024;          // kB
  Mem.SharedMemoryOnNode = 100LL * 1024 * 1024;    // kB
  // MemoryOnNode is 2048 × 1024 kB, that is 2048 MB, and the one task on the node asks for 4096
  // MB.
  Mem.check_maxmemsize_setting(4096);
}

// Probes that could not read their files leave 0: the check is skipped, not failed.
void maxmemsize_unknown()
{
  Mem.RankInThisNode     = 0;
  Mem.TasksInThisNode    = 1;
  Mem.MemoryOnNode       = 0;
  Mem.SharedMemoryOnNode = 0;
  Mem.check_maxmemsize_setting(4096);
  // Reached only if the check returned without ending the run.
  say("CHECK-OK");
}

void maxmemsize_enough()
{
  Mem.RankInThisNode     = 0;
  Mem.TasksInThisNode    = 2;
  Mem.MemoryOnNode       = 100LL * 1024 * 1024;
  Mem.SharedMemoryOnNode = 100LL * 1024 * 1024;
  // Two tasks of 4096 MB each need 8192 MB, well below the 102400 MB the node reports.
  Mem.check_maxmemsize_setting(4096);
  say("CHECK-OK");
}

// Started with MaxMemSize above 2047 MB: every byte count is 64-bit.
void big_region()
{
  // 2100 << 20 is 2,202,009,600 bytes, above 2^31 - 1, so a 32-bit count would wrap; 4096 bytes
  // are held back for the start-up blocks.
  size_t n = (size_t(2100) << 20) - 4096;
  char *p  = static_cast<char *>(mymalloc("big", n));
  // Writing the last byte shows that the whole range can be reached.
  p[n - 1] = 1;
  // n is a multiple of 64, so after n and the 256 start-up bytes, 4096 - 256 = 3840 bytes stay
  // free.
  if(Mem.TotBytes == size_t(2100) << 20 && Mem.get_top() == Mem.Base + Mem.TotBytes - Mem.FreeBytes && Mem.FreeBytes < 4096)
    printf("BIG-REGION-OK TotBytes=%zu\n", Mem.TotBytes);
  myfree(p);
}

void pressure_nan()
{
  sph_particle_data s{};
  // Pressure is EntropyPred × Density^(5/3), as the particle tests check, and that power of -1 is
  // not a finite number.
  s.Density     = -1;
  s.Entropy     = 1;
  s.EntropyPred = 1;
  s.set_thermodynamic_variables();
}

void intpos_runaway()
{
  // 1e30 lies far beyond 2^64 ≈ 1.8e19, the top of the integer position range.
  intposconvert::constrain_intpos(1e30);
}

void intpos_nan()
{
  intposconvert::constrain_intpos(std::nan(""));
}

void timebin_negative()
{
  int maxpart = 4;
  std::vector<int> a(4), n(4), p(4);
  TimeBinData tb;
  tb.timebins_init("Gravity", &maxpart);
  // The lists point at four-entry vectors, so only the -1 arguments of the call below are out of
  // range.
  tb.ActiveParticleList = a.data();
  tb.NextInTimeBin      = n.data();
  tb.PrevInTimeBin      = p.data();
  tb.timebin_add_particle(0, -1, -1, 0);
}

void timer_twice()
{
  Logs.timer_start(CPU_TREEWALK);
  // The second call starts CPU_TREEWALK while it is already running.
  Logs.timer_start(CPU_TREEWALK);
}

void timer_stack()
{
  // CPU_MISC is already on the stack, so 29 starts fit.
  for(int t = 1; t < 30; t++)
    Logs.timer_start(static_cast<timers>(t));
  say("STARTED-29");
  // Timer 30 would be the 31st entry counting CPU_MISC, one more than the stack takes.
  Logs.timer_start(static_cast<timers>(30));
}

// CPU_MISC is the entry at the bottom of the timer stack.
void timer_stop_misc() { Logs.timer_stop(CPU_MISC); }

void timer_stop_wrong()
{
  Logs.timer_start(CPU_TREEWALK);
  // CPU_DENSITY was never started; CPU_TREEWALK is on top of the stack.
  Logs.timer_stop(CPU_DENSITY);
}

void timer_start_outside() { Logs.timer_start(CPU_LAST); }
void timer_stop_outside() { Logs.timer_stop(CPU_NONE); }

void logfile_unopenable()
{
  // The directory does not exist, so the log files cannot be opened there.
  strcpy(All.OutputDir, "/nonexistent-vortan-dir/");
  Logs.open_logfiles();
}

void setup()
{
  // The timer cases count on this setup having already put CPU_MISC on the timer stack.
  Logs.initcomm(Shmem.SimulationComm);
  Logs.init_cpu_log(nullptr);
}
}  // namespace

// One rank, a region of 1 MB.
const vortan_test::fatal_driver vortan_test::FatalDriver = {
    1,
    listeners::return_to_caller,
    {
        {"exhaust", exhaust},
        {"maxblocks", maxblocks},
        {"free_not_top", free_not_top},
        {"free_movable_behind_nonmovable", free_movable_behind_nonmovable},
        {"free_movable_unknown", free_movable_unknown},
        {"realloc_not_top", realloc_not_top},
        {"realloc_too_big", realloc_too_big},
        {"realloc_generic", realloc_generic},
        {"maxmemsize_short", maxmemsize_short},
        {"maxmemsize_enough", maxmemsize_enough},
        {"maxmemsize_unknown", maxmemsize_unknown},
        {"big_region", big_region, 2100},
        {"pressure_nan", pressure_nan},
        {"intpos_runaway", intpos_runaway},
        {"intpos_nan", intpos_nan},
        {"timebin_negative", timebin_negative},
        {"timer_twice", timer_twice},
        {"timer_stack", timer_stack},
        {"timer_stop_misc", timer_stop_misc},
        {"timer_stop_wrong", timer_stop_wrong},
        {"timer_start_outside", timer_start_outside},
        {"timer_stop_outside", timer_stop_outside},
        {"logfile_unopenable", logfile_unopenable},
    },
    setup,
};
