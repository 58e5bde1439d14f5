// Block allocator against the system allocator, and the cost of releasing a
// movable block from under 1 GB of other movable blocks against a bare memmove.
#include <benchmark/benchmark.h>
#include <mpi.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "data/mymalloc.h"
#include "support/allocator.h"

namespace
{
constexpr size_t GB      = size_t(1) << 30;
constexpr size_t SLAB    = size_t(64) << 20; // 16 movable blocks make 1 GB
constexpr size_t VICTIM  = size_t(64) << 10;

void BM_mymalloc_myfree(benchmark::State &state)
{
  size_t n = state.range(0);
  for(auto _ : state)
    {
      void *p = mymalloc("bench", n);
      benchmark::DoNotOptimize(p);
      myfree(p);
    }
  state.SetItemsProcessed(state.iterations());
}

void BM_malloc_free(benchmark::State &state)
{
  size_t n = state.range(0);
  for(auto _ : state)
    {
      void *p = malloc(n);
      benchmark::DoNotOptimize(p);
      free(p);
    }
  state.SetItemsProcessed(state.iterations());
}

// Only the release of the victim is timed. Allocating the victim and the 16 slabs, and freeing the
// slabs afterwards, run with the timer paused.
void BM_myfree_movable_under_1GB(benchmark::State &state)
{
  char *victim = nullptr;
  std::vector<char *> slabs(GB / SLAB, nullptr);

  // Fault the pages in once, as the memmove benchmark does with its buffer.
  char *warm = static_cast<char *>(mymalloc("warm", GB + VICTIM));
  memset(warm, 1, GB + VICTIM);
  myfree(warm);
  for(auto _ : state)
    {
      state.PauseTiming();
      // The victim is allocated before the slabs, so the 1 GB of slabs comes after it.
      victim = static_cast<char *>(mymalloc_movable(&victim, "victim", VICTIM));
      for(auto &s : slabs)
        s = static_cast<char *>(mymalloc_movable(&s, "slab", SLAB));
      state.ResumeTiming();

      myfree_movable(victim);

      state.PauseTiming();
      // The slabs are freed in reverse order of allocation, so each release is of the most
      // recently allocated block still held.
      for(size_t k = slabs.size(); k-- > 0;)
        myfree_movable(slabs[k]);
      state.ResumeTiming();
    }
  // Counting GB bytes per iteration makes the reported rate directly comparable with
  // BM_memmove_1GB.
  state.SetBytesProcessed(state.iterations() * GB);
}

void BM_memmove_1GB(benchmark::State &state)
{
  char *buf = static_cast<char *>(malloc(GB + VICTIM));
  memset(buf, 1, GB + VICTIM);
  for(auto _ : state)
    {
      // This shifts GB bytes down by VICTIM. The source range ends exactly at the end of the GB +
      // VICTIM buffer, and the ranges overlap, so memmove is needed.
      memmove(buf, buf + VICTIM, GB);
      // ClobberMemory keeps the compiler from dropping the copy, since its result is never read.
      benchmark::ClobberMemory();
    }
  free(buf);
  state.SetBytesProcessed(state.iterations() * GB);
}
}  // namespace

BENCHMARK(BM_mymalloc_myfree)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_malloc_free)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_myfree_movable_under_1GB)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_memmove_1GB)->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  // 1100 MB leaves about 76 MB of room above the 1 GB + 64 KB block that the warm-up allocates.
  vortan_test::start_allocator(1100, "bench_mymalloc_out");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  MPI_Finalize();
  return 0;
}
