// Hydrodynamical forces: the driver of the pair-force walk.
#include <algorithm>
#include <cstring>

#include "data/allvars.h"
#include "data/mymalloc.h"
#include "logs/logs.h"
#include "mpi_utils/mpi_utils.h"
#include "sph/hydra_walk.h"
#include "sph/sph.h"
#include "sph/sph_report.h"

// Computes the hydro forces of the targets in targetlist. Targets are grouped first, and each
// group becomes one work item. One sum per target is started, and the sources are packed before
// the walk. The walk adds into the sums, and after it the finished sums are written into each
// target's SphP record.
void sph::hydro_forces_determine(int ntarget, int *targetlist)
{
  if(MaxPart == 0) // no gas anywhere: no tree either
    return;

  Logs.timer_start(CPU_HYDRO);
  memcpy(Logs.CPU_Step_Stored, Logs.CPU_Step, sizeof(Logs.CPU_Step));

  long long ntot;
  // ntot is ntarget summed over all tasks; it is used only for the log and the running total.
  sumup_large_ints(1, &ntarget, &ntot, D->Communicator);
  mpi_printf("SPH-HYDRO: Begin hydro-force calculation.  (presently allocated=%g MB)\n", Mem.getAllocatedBytesInMB());
  mpi_printf("SPH-HYDRO: global Nhydro=%llu (task zero: NumGas=%d, Nhydro=%d)\n", static_cast<unsigned long long>(ntot), Tp->NumGas,
             ntarget);
  const double tstart = MPI_Wtime();

  // gamma = 5/3: the comoving factor a^(3(gamma-1)/2) / a of the viscosity is one
  fac_mu = 1;

  tree_workstack_allocate(default_stack_sizes(static_cast<long long>(Tp->NumPart) + NumPartImported));
  // Sized above ntarget, so even with no targets each allocation is non-empty.
  GroupTargets = static_cast<int *>(mymalloc("GroupTargets", (ntarget + 1) * sizeof(int)));
  GroupStart   = static_cast<int *>(mymalloc("GroupStart", (ntarget + 2) * sizeof(int)));
  auto *sums   = static_cast<sph_kernels::hydro_sums *>(mymalloc("HydroSums", (ntarget + 1) * sizeof(sph_kernels::hydro_sums)));
  // over() and the run boxes give capacity / HYDRO_CANDIDATE_BUCKET entries per run array. A
  // capacity of 100 with buckets of 32 would give 3 entries for 4 runs.
  if(hydro_candidate_room <= 0 || hydro_candidate_room % sph_kernels::HYDRO_CANDIDATE_BUCKET != 0)
    FATAL_ERROR("hydro_candidate_room=%d is not a positive multiple of %d", hydro_candidate_room,
                sph_kernels::HYDRO_CANDIDATE_BUCKET);
  double *candmem = static_cast<double *>(
      mymalloc("HydroCandidates", sph_kernels::hydro_candidates::doubles(hydro_candidate_room) * sizeof(double)));
  // every particle index the tree was built with (gas turned into stars
  // since keeps its place)
  const int nsources   = std::min(Ninsert, Tp->NumPart);
  // One packed source per particle index from 0 to nsources - 1, filled below before the walk
  // reads them.
  hydro_source *source = static_cast<hydro_source *>(mymalloc("HydroSources", (nsources + 1) * sizeof(hydro_source)));
  tree_fetch_storage_allocate(FETCH_SPH_HYDRO);

  for(int k = 0; k < ntarget; k++)
    {
      int i = targetlist[k];
      // Every target must be active in this synchronized step.
      if(Tp->P[i].getTimeBinHydro() > All.HighestSynchronizedTimeBin)
        FATAL_ERROR("bummer");
      GroupTargets[k] = i;
    }
  // Groups the targets by integer position and Hsml; GroupStart marks where each group begins in
  // GroupTargets.
  const int ngroups = sph_walk::make_target_groups(
      GroupTargets, ntarget, GroupStart, Tp->FacCoordToInt, [this](int i) { return Tp->P[i].IntPos; },
      [this](int i) { return Tp->SphP[i].Hsml; });
  for(int g = 0; g < ngroups; g++)
    tree_workstack_add_target(g);

  // With hubble_a2 = 0 outside comoving runs, the pair velocity gets no Hubble-flow term.
  const hydro_loop loop(sph_kernels::hydro_params{All.ArtBulkViscConst, fac_mu, All.ComovingIntegrationOn ? All.cf_atime2_hubble_a : 0.0},
                        Tp->FacCoordToInt);
  // sums[k] belongs to GroupTargets[k] after grouping, and starts its signal speed at that
  // target's sound speed.
  for(int k = 0; k < ntarget; k++)
    sums[k] = sph_kernels::make_hydro_sums(sph_kernels::make_hydro_particle(Tp->SphP[GroupTargets[k]], loop.params()));
  for(int i = 0; i < nsources; i++)
    loop.fill(source[i], *Tp, i);
  sph_kernels::hydro_candidates store = sph_kernels::hydro_candidates::over(candmem, hydro_candidate_room);
  hydra_walk<sph> w(*this, loop, All.Ti_Current, GroupTargets, GroupStart, source, store, sums);
  max_ncycles = tree_cycle_loop(w, FETCH_SPH_HYDRO, walk_timers{CPU_HYDROWALK, CPU_HYDROFETCH, CPU_HYDROWALK, CPU_HYDROIMBALANCE});

  // Read before the fetch storage is freed, for the report below.
  const int nforeignnodes = NumForeignNodes, nforeignpoints = NumForeignPoints;
  tree_fetch_storage_free();
  myfree(source);
  myfree(candmem);
  // hydro_finish divides by the Density already stored in the record; it writes HydroAccel,
  // DtEntropy and MaxSignalVel.
  for(int k = 0; k < ntarget; k++)
    sph_kernels::hydro_finish(sums[k], All.cf_atime2_hubble_a, Tp->SphP[GroupTargets[k]]);
  myfree(sums);
  myfree(GroupStart);
  myfree(GroupTargets);
  // Cleared so that no freed pointer is left in the members.
  GroupStart = GroupTargets = nullptr;
  tree_workstack_free();

  mpi_printf("SPH-HYDRO: hydro-force computation done. took %8.3f\n", MPI_Wtime() - tstart);

  Logs.timer_start(CPU_LOGS);
  All.TotNumHydro += ntot;
  sph_walk_report(Logs.FdHydro, sph_report_timers{CPU_HYDRO, CPU_HYDROWALK, CPU_HYDROIMBALANCE, CPU_HYDROFETCH}, ntot, All.TotNumHydro,
                  NumNodes, MaxNodes, nforeignnodes, MaxForeignNodes, nforeignpoints, MaxForeignPoints, max_ncycles, D->Communicator);
  Logs.timer_stop(CPU_LOGS);

  Logs.timer_stop(CPU_HYDRO);
}
