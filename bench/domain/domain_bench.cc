// One domain decomposition of N particles (uniform box or Plummer sphere),
// next to the two things it cannot do without in the same run: the parallel
// sort of the particles' keys and one plain MPI_Alltoallv of exactly the bytes
// its exchange moves (records and keys, grouped by target task). Particles
// start on the tasks by ID, so nearly all of them move. A second
// decomposition of the particles where they then are is timed as well (the
// case of a running simulation).
//
//   mpiexec -n 4 bench/domain/domain_bench 1000000 plummer
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "data/allvars.h"
#include "data/mymalloc.h"
#include "data/simparticles.h"
#include "domain/domain.h"
#include "sort/parallel_sort.h"
#include "main/startup.h"
#include "support/allocator.h"
#include "support/bench_output.h"
#include "support/scene.h"

namespace
{
int NTask, ThisTask;
MPI_Comm Comm;

double max_over_tasks(double t) { return vortan_test::max_over_tasks(t, Comm); }

// The progress lines of the code under test would swamp the table.
typedef vortan_test::quiet_stdout quiet;

struct state
{
  simparticles &Sp;
  std::vector<particle_data> initial;

  void restore()
  {
    int n = initial.size();
    if(Sp.MaxPart < n)
      Sp.reallocate_memory_maxpart(n);
    memcpy(static_cast<void *>(Sp.P), initial.data(), n * sizeof(particle_data));
    Sp.NumPart = n;
    Sp.NumGas  = 0;
    Sp.reconstruct_timebins();
    Sp.mark_active_timebins();
  }
};

double time_decomposition(domain<simparticles> &D)
{
  quiet q;
  MPI_Barrier(Comm);
  double t0 = MPI_Wtime();
  D.domain_decomposition(STANDARD);
  return max_over_tasks(MPI_Wtime() - t0);
}

bool key_less(const peanokey &a, const peanokey &b) { return a < b; }

double time_parallel_sort(const std::vector<particle_data> &parts)
{
  std::vector<peanokey> keys(parts.size());
  for(size_t i = 0; i < parts.size(); i++)
    keys[i] = peano_hilbert_key(parts[i].IntPos[0], parts[i].IntPos[1], parts[i].IntPos[2], 64);
  MPI_Barrier(Comm);
  double t0 = MPI_Wtime();
  mycxxsort_parallel(keys.begin(), keys.end(), key_less, Comm);
  return max_over_tasks(MPI_Wtime() - t0);
}

// The exchange's bytes: every record and its key to the owner of its leaf.
double time_alltoallv(const domain<simparticles> &D, const std::vector<particle_data> &parts)
{
  const size_t rec = sizeof(particle_data) + sizeof(peanokey);
  std::vector<int> target(parts.size()), scount(NTask, 0), rcount(NTask), soff(NTask), roff(NTask);
  std::vector<peanokey> keys(parts.size());
  for(size_t i = 0; i < parts.size(); i++)
    {
      peanokey &key = keys[i];
      key           = peano_hilbert_key(parts[i].IntPos[0], parts[i].IntPos[1], parts[i].IntPos[2], 64);
      int no        = 0;
      for(int level = 0; D.TopNodes[no].Daughter >= 0; level++)
        no = D.TopNodes[no].Daughter + domain<simparticles>::key_digit(key, level);
      target[i] = D.TaskOfLeaf[D.TopNodes[no].Leaf];
      scount[target[i]]++;
    }
  MPI_Alltoall(scount.data(), 1, MPI_INT, rcount.data(), 1, MPI_INT, Comm);
  long long nrecv = 0;
  for(int t = 0, s = 0; t < NTask; t++)
    {
      soff[t] = s;
      s += scount[t];
      roff[t] = nrecv;
      nrecv += rcount[t];
    }

  MPI_Datatype type;
  MPI_Type_contiguous(rec, MPI_BYTE, &type);
  MPI_Type_commit(&type);
  std::vector<char> sendbuf(parts.size() * rec), recvbuf(nrecv * rec);
  std::vector<int> fill(NTask, 0);

  MPI_Barrier(Comm);
  double t0 = MPI_Wtime();
  for(size_t i = 0; i < parts.size(); i++)
    {
      int t   = target[i];
      char *p = sendbuf.data() + (size_t)(soff[t] + fill[t]++) * rec;
      memcpy(p, &parts[i], sizeof(particle_data));
      memcpy(p + sizeof(particle_data), &keys[i], sizeof(peanokey));
    }
  MPI_Alltoallv(sendbuf.data(), scount.data(), soff.data(), type, recvbuf.data(), rcount.data(), roff.data(), type, Comm);
  double t = max_over_tasks(MPI_Wtime() - t0);
  MPI_Type_free(&type);
  return t;
}
}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  long long N  = argc > 1 ? atoll(argv[1]) : 1000000;
  bool plummer = argc > 2 && !strcmp(argv[2], "plummer");
  int ntask_world;
  MPI_Comm_size(MPI_COMM_WORLD, &ntask_world);
  // at the peak of the exchange: the particles with spare room, their copy in
  // the send buffer, two sets of keys and the bin lists, about 500 bytes each
  int megabytes = 100 + (int)(N / ntask_world * 500.0 / (1 << 20));

  // with serving listeners the memory report needs a directory of its own
  Comm = vortan_test::start_allocator(megabytes, "/tmp/domain_bench", listeners::serve);
  MPI_Comm_size(Comm, &NTask);
  MPI_Comm_rank(Comm, &ThisTask);

  All.TopNodeFactor                    = 2.5;
  All.TopNodeAllocFactor               = 0.08;
  All.ActivePartFracForNewDomainDecomp = 0.01;

  simparticles Sp(Comm);
  domain<simparticles> D(Comm, &Sp);
  start_particles(Sp);

  vortan_test::scene_spec spec;
  spec.shape         = plummer ? vortan_test::scene_shape::plummer : vortan_test::scene_shape::random_box;
  spec.count_of_type = {0, N, 0, 0, 0, 0};
  spec.spare_factor  = 1.3;
  vortan_test::build_scene(Sp, spec, Comm);
  for(int i = 0; i < Sp.NumPart; i++)
    Sp.P[i].GravCost = 1;

  state s{Sp, std::vector<particle_data>(Sp.P, Sp.P + Sp.NumPart)};
  s.restore();

  const int reps = 3;
  double best = 1e30, best_again = 1e30;
  for(int r = 0; r <= reps; r++)
    {
      double t = time_decomposition(D);
      D.domain_free();
      double t_again = time_decomposition(D);
      if(r > 0) // the first round grows the top-node storage
        {
          best       = std::min(best, t);
          best_again = std::min(best_again, t_again);
        }
      if(r < reps)
        {
          D.domain_free();
          s.restore();
        }
    }

  // keys and exchange of the same particles, where they started
  double best_sort = 1e30, best_a2a = 1e30;
  for(int r = 0; r < reps; r++)
    {
      best_sort = std::min(best_sort, time_parallel_sort(s.initial));
      best_a2a  = std::min(best_a2a, time_alltoallv(D, s.initial));
    }

  if(ThisTask == 0)
    {
      printf("%-8s N=%-9lld tasks=%d  NTopleaves=%d\n", plummer ? "plummer" : "uniform", N, NTask, D.NTopleaves);
      printf("  decomposition, particles by ID      %8.3f s   %.2f of sort + exchange\n", best, best / (best_sort + best_a2a));
      printf("  decomposition, particles in place   %8.3f s   %.2f of sort + exchange\n", best_again,
             best_again / (best_sort + best_a2a));
      printf("  reference: mycxxsort_parallel       %8.3f s\n", best_sort);
      printf("  reference: MPI_Alltoallv, same bytes %7.3f s\n", best_a2a);
    }

  D.domain_free();
  Sp.free_memory();
  finish_processes();
  return 0;
}
