// Gravity-tree build (construction and moments) of N particles placed by the
// domain decomposition, next to mycxxsort of the same particles' keys in the
// same run; and the fetch rate of the all-nodes walk across islands, next to
// one plain message of the same bytes.
//
//   mpiexec -n 1 bench/tree/bench_tree build 1000000 [plummer|box]
//   mpiexec -n 2 bench/tree/bench_tree build 4000000
//   mpiexec -launcher fork -hosts a:3,b:3 -n 6 bench/tree/bench_tree fetch 1000000
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "allnodes_walk.h"
#include "domain/domain.h"
#include "gravtree/gravtree.h"
#include "sort/cxxsort.h"
#include "support/bench_output.h"
#include "tree_scene.h"

using namespace vortan_test;
typedef gravtree<simparticles> gtree;

namespace
{
MPI_Comm Comm;
int NTask, ThisTask;

double max_over_tasks(double t) { return vortan_test::max_over_tasks(t, Comm); }

// The progress lines of the code under test would swamp the table.
typedef vortan_test::quiet_stdout quiet;

// N particles of the scene, dealt by index, then decomposed as in a run
struct placed
{
  simparticles Sp;
  domain<simparticles> D;

  placed(long long n, scene_kind kind) : Sp(Comm), D(Comm, &Sp)
  {
    set_test_softenings();
    All.TopNodeFactor                    = 2.5;
    All.TopNodeAllocFactor               = 0.08;
    All.ActivePartFracForNewDomainDecomp = 0.01;
    All.TreeAllocFactor                  = 0.7;
    start_particles(Sp);

    std::vector<scene_particle> parts = make_scene(kind, static_cast<int>(n), 99);
    int mine                          = 0;
    for(long long i = ThisTask; i < n; i += NTask)
      mine++;
    Sp.MaxPart    = static_cast<int>(1.3 * mine) + 1000;
    Sp.MaxPartSph = 1;
    Sp.allocate_memory();
    Sp.set_region(SCENE_CENTER, SCENE_REGION);
    Sp.NumPart = mine;
    for(long long i = ThisTask, k = 0; i < n; i += NTask, k++)
      {
        particle_data &P = Sp.P[k];
        memcpy(P.IntPos, parts[i].pos, sizeof(P.IntPos));
        P.setMass(parts[i].mass);
        P.setType(1);
        P.setSofteningClass(parts[i].softclass);
        P.ID.set(static_cast<MyIDType>(i + 1));
        P.GravCost = 1;
      }
    parts.clear();
    parts.shrink_to_fit();
    Sp.reconstruct_timebins();
    Sp.mark_active_timebins();
    quiet q;
    D.domain_decomposition(STANDARD);
  }
  ~placed()
  {
    D.domain_free();
    Sp.free_memory();
  }
};

void bench_build(long long n, scene_kind kind)
{
  placed S(n, kind);

  // keys of the particles as a sort in a decomposition meets them: once in
  // a random order, once already in curve order (a running simulation)
  std::vector<peanokey> keys(S.Sp.NumPart), work;
  for(int i = 0; i < S.Sp.NumPart; i++)
    keys[i] = key_of(S.Sp.P[i].IntPos);
  std::vector<peanokey> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(5));
  auto less = [](const peanokey &a, const peanokey &b) { return a < b; };

  double t_sort_random = 1e30, t_sort_sorted = 1e30, t_build = 1e30, t_construct = 1e30;
  int numnodes = 0;
  gtree T; // as the run's tree object, reused from one build to the next
  for(int rep = 0; rep < 4; rep++)
    {
      work = shuffled;
      MPI_Barrier(Comm);
      double t0 = MPI_Wtime();
      mycxxsort(work.begin(), work.end(), less);
      double t1 = MPI_Wtime();
      work = keys;
      double t2 = MPI_Wtime();
      mycxxsort(work.begin(), work.end(), less);
      double t3 = MPI_Wtime();

      double insert_before = Logs.CPU_Step[CPU_TREEBUILD_INSERT];
      MPI_Barrier(Comm);
      double t4 = MPI_Wtime();
      {
        quiet q;
        T.treeallocate(S.Sp.MaxPart, &S.Sp, &S.D);
        T.treebuild(S.Sp.NumPart, nullptr);
      }
      double t5 = MPI_Wtime();
      double construct = Logs.CPU_Step[CPU_TREEBUILD_INSERT] - insert_before;
      numnodes         = T.NumNodes;
      T.treefree();

      if(rep == 0) // the first build settles TreeAllocFactor
        continue;
      t_sort_random = std::min(t_sort_random, max_over_tasks(t1 - t0));
      t_sort_sorted = std::min(t_sort_sorted, max_over_tasks(t3 - t2));
      t_build       = std::min(t_build, max_over_tasks(t5 - t4));
      t_construct   = std::min(t_construct, max_over_tasks(construct));
    }

  long long ntot = n;
  if(ThisTask == 0)
    {
      printf("%-7s N=%-9lld tasks=%d  nodes/task=%d\n", kind == SCENE_PLUMMER ? "plummer" : "box", ntot, NTask, numnodes);
      printf("  mycxxsort, keys in random order   %8.4f s  %8.3g keys/s per task\n", t_sort_random, ntot / NTask / t_sort_random);
      printf("  mycxxsort, keys in curve order    %8.4f s  %8.3g keys/s per task\n", t_sort_sorted, ntot / NTask / t_sort_sorted);
      printf("  tree build (construction+moments) %8.4f s  %8.3g particles/s per task   (insertion %.4f s)\n", t_build,
             ntot / NTask / t_build, t_construct);
      printf("  build / sort: %.2f (random order)  %.2f (curve order)\n", t_build / t_sort_random, t_build / t_sort_sorted);
    }
}

void bench_fetch(long long n, scene_kind kind)
{
  if(!Shmem.listeners_in_use())
    {
      if(ThisTask == 0)
        printf("the fetch benchmark needs several islands\n");
      return;
    }
  placed S(n, kind);
  gtree T;
  {
    quiet q;
    T.treeallocate(S.Sp.MaxPart, &S.Sp, &S.D);
    T.treebuild(S.Sp.NumPart, nullptr);
  }

  // One target per task opens every node: each rank fetches the whole of the
  // other islands' trees once. The first walk also maps every page of the
  // island's arrays into the listeners; the second is timed.
  std::vector<int> targets = {0};
  std::vector<allnodes_result> res;
  double t_walk = 0, t_fetch = 0, t_first = 0;
  int cycles = 0;
  for(int rep = 0; rep < 2; rep++)
    {
      double fetch_before = Logs.CPU_Step[CPU_TREEFETCH];
      MPI_Barrier(Comm);
      double t0 = MPI_Wtime();
      cycles    = run_allnodes_walk(T, targets, res, gtree::default_stack_sizes(S.Sp.NumPart));
      double t1 = MPI_Wtime();
      t_walk    = max_over_tasks(t1 - t0);
      t_fetch   = max_over_tasks(Logs.CPU_Step[CPU_TREEFETCH] - fetch_before);
      if(rep == 0)
        t_first = t_walk;
    }
  long long fetched[3] = {T.sum_NumForeignNodes, T.sum_NumForeignPoints, T.NumFetchRequests};
  MPI_Allreduce(MPI_IN_PLACE, fetched, 3, MPI_LONG_LONG, MPI_SUM, Comm);
  long long nodes_max = T.sum_NumForeignNodes;
  MPI_Allreduce(MPI_IN_PLACE, &nodes_max, 1, MPI_LONG_LONG, MPI_MAX, Comm);

  // reference: the same bytes as one message from a rank of the other island
  long long bytes = nodes_max * static_cast<long long>(sizeof(gravnode)) +
                    (fetched[1] * static_cast<long long>(sizeof(foreign_gravpoint_data))) / NTask;
  std::vector<char> buf(bytes > 0 ? bytes : 1);
  int partner = ThisTask == 0 ? NTask - 1 : (ThisTask == NTask - 1 ? 0 : -1);
  MPI_Barrier(Comm);
  double t2 = MPI_Wtime();
  if(partner >= 0)
    {
      for(long long off = 0; off < bytes; off += 1 << 30)
        {
          int len = static_cast<int>(std::min<long long>(1 << 30, bytes - off));
          if(ThisTask == NTask - 1)
            MPI_Send(buf.data() + off, len, MPI_BYTE, partner, 77, Comm);
          else
            MPI_Recv(buf.data() + off, len, MPI_BYTE, partner, 77, Comm, MPI_STATUS_IGNORE);
        }
    }
  double t3    = MPI_Wtime();
  double t_ref = max_over_tasks(t3 - t2);

  if(ThisTask == 0)
    {
      printf("fetch, all-nodes walk: N=%lld compute tasks=%d cycles=%d\n", n, NTask, cycles);
      printf("  fetched by all ranks: %lld nodes, %lld points in %lld requests\n", fetched[0], fetched[2] ? fetched[1] : 0, fetched[2]);
      printf("  walk %.4f s, of it fetching %.4f s (slowest rank; the first walk took %.4f s)\n", t_walk, t_fetch, t_first);
      printf("  rate: %.3g nodes/s per rank (walk), %.3g nodes/s per rank (fetch time)\n", nodes_max / t_walk, nodes_max / t_fetch);
      printf("  reference: one message of the same %.3g MB across islands %.4f s (%.3g MB/s); fetch/reference %.2f\n", bytes / 1048576.0,
             t_ref, bytes / 1048576.0 / t_ref, t_fetch / t_ref);
    }
  T.treefree();
}
}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  long long n     = argc > 2 ? atoll(argv[2]) : 1000000;
  scene_kind kind = (argc > 3 && strcmp(argv[3], "box") == 0) ? SCENE_RANDOM_BOX : SCENE_PLUMMER;
  int mem         = static_cast<int>(std::max(1200.0, 900.0 * n / 1e6));
  Comm            = start_with_listeners(mem, "bench_tree_out");
  MPI_Comm_size(Comm, &NTask);
  MPI_Comm_rank(Comm, &ThisTask);

  if(argc > 1 && strcmp(argv[1], "fetch") == 0)
    bench_fetch(n, kind);
  else
    bench_build(n, kind);

  finish_processes();
  return 0;
}
