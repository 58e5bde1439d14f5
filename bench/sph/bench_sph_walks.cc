// Rates of the SPH walks in gas particles per second per core, next to the
// cell-list reference (one core, the same kernel sums) on the same gas:
// the whole smoothing-length iteration from a first guess, one density sum
// on the settled gas, the hydro forces and the time-step limiter (no
// reference: its cost is stated in units of the density walk's). The rates
// of the settled sums are the best of a few repetitions.
//
//   mpiexec -n 2 bench/sph/bench_sph_walks 100000
#include <mpi.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "sph_scene.h"
#include "support/allocator.h"
#include "support/bench_output.h"
#include "support/cell_list_reference.h"

using namespace sph_test;

// timed passes of the settled sums, of which the fastest counts
constexpr int REPEAT = 3;

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  const int n = argc > 1 ? atoi(argv[1]) : 100000;

  int ntask_world;
  MPI_Comm_size(MPI_COMM_WORLD, &ntask_world);
  const int megabytes = 300 + static_cast<int>(2.5e-3 * n / ntask_world);
  MPI_Comm c          = vortan_test::start_allocator(megabytes, nullptr, listeners::serve);
  int rank, ntask;
  MPI_Comm_rank(c, &rank);
  MPI_Comm_size(c, &ntask);

  double t_iter, t_dens, t_hydro, t_step;
  std::vector<sph_reference::gas_particle> gas;
  double fac = 0;
  {
    gas_run R;
    {
      vortan_test::quiet_stdout q;
      R.setup(gas_scene{false, n, {}, 0.1, false, false, 1.0, 0, 17});
    }

    std::vector<int> targets = R.gas_targets();
    const int nt             = static_cast<int>(targets.size());
    {
      vortan_test::quiet_stdout q;
      MPI_Barrier(c);
      double t0 = MPI_Wtime();
      R.T.density(targets.data(), nt);
      t_iter = vortan_test::max_over_tasks(MPI_Wtime() - t0, c);
      R.T.update_maxhsml();

      // best of a few repetitions: the machine may be shared
      t_dens = t_hydro = t_step = 1e30;
      for(int rep = 0; rep < REPEAT; rep++)
        {
          MPI_Barrier(c);
          t0 = MPI_Wtime();
          R.T.densities_determine(nt, targets.data());
          t_dens = std::min(t_dens, vortan_test::max_over_tasks(MPI_Wtime() - t0, c));

          MPI_Barrier(c);
          t0 = MPI_Wtime();
          R.T.hydro_forces_determine(nt, targets.data());
          t_hydro = std::min(t_hydro, vortan_test::max_over_tasks(MPI_Wtime() - t0, c));

          MPI_Barrier(c);
          t0 = MPI_Wtime();
          R.T.tree_based_timesteps();
          t_step = std::min(t_step, vortan_test::max_over_tasks(MPI_Wtime() - t0, c));
        }
    }

    // the settled gas of all tasks, for the reference on task 0
    std::vector<sph_reference::gas_particle> mine(R.Sp.NumGas);
    for(int i = 0; i < R.Sp.NumGas; i++)
      {
        for(int j = 0; j < 3; j++)
          mine[i].IntPos[j] = R.Sp.P[i].IntPos[j];
        mine[i].Mass = R.Sp.P[i].getMass();
        mine[i].SphP = R.Sp.SphP[i];
      }
    int bytes = static_cast<int>(mine.size() * sizeof(mine[0]));
    std::vector<int> counts(ntask), offs(ntask, 0);
    MPI_Gather(&bytes, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, c);
    if(rank == 0)
      {
        for(int t = 1; t < ntask; t++)
          offs[t] = offs[t - 1] + counts[t - 1];
        gas.resize((offs[ntask - 1] + counts[ntask - 1]) / sizeof(mine[0]));
      }
    MPI_Gatherv(mine.data(), bytes, MPI_BYTE, gas.data(), counts.data(), offs.data(), MPI_BYTE, 0, c);
    fac = R.Sp.FacIntToCoord;
  }

  if(rank == 0)
    {
      sph_reference::cell_list_reference ref(gas, fac);
      const std::vector<int> &order = ref.cell_order();
      double r_dens = 0, r_hydro = 0;
      for(int rep = 0; rep < REPEAT; rep++)
        {
          double t0 = MPI_Wtime();
          ref.density_pass(order);
          r_dens = std::max(r_dens, gas.size() / (MPI_Wtime() - t0));
          t0     = MPI_Wtime();
          ref.hydro_forces(order, sph_kernels::hydro_params{All.ArtBulkViscConst, 1, 0}, 1);
          r_hydro = std::max(r_hydro, gas.size() / (MPI_Wtime() - t0));
        }

      const double percore = 1.0 / ntask;
      double w_dens = n * percore / t_dens, w_hydro = n * percore / t_hydro, w_iter = n * percore / t_iter,
             w_step = n * percore / t_step;
      printf("SPH walks, %d gas particles on %d task(s) (%d world ranks), DesNumNgb=%d; rates in particles/s/core\n", n, ntask,
             ntask_world, All.DesNumNgb);
      printf("  %-34s %12s %12s %8s\n", "", "tree walk", "cell list", "ratio");
      printf("  %-34s %12.4g %12.4g %8.3f\n", "density, one sum on settled gas", w_dens, r_dens, w_dens / r_dens);
      printf("  %-34s %12.4g %12s %8s\n", "density, iteration from a guess", w_iter, "-", "-");
      printf("  %-34s %12.4g %12.4g %8.3f\n", "hydro forces", w_hydro, r_hydro, w_hydro / r_hydro);
      printf("  %-34s %12.4g %12s %8s\n", "time-step limiter", w_step, "-", "-");
      printf("  per target, in units of the settled density walk: hydro forces %.2f, time-step limiter %.2f\n", w_dens / w_hydro,
             w_dens / w_step);
      printf("  goals: density >= 0.5 x cell list (%s), >= 1e6/s/core settled (%s)\n", w_dens >= 0.5 * r_dens ? "met" : "MISSED",
             w_dens >= 1e6 ? "met" : "MISSED");
    }
  finish_processes();
  return 0;
}
