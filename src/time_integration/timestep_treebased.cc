// The tree-based limit of the gas time steps: the driver of the signal-speed
// walk over the active gas.
#include <algorithm>

#include "data/allvars.h"
#include "data/mymalloc.h"
#include "logs/logs.h"
#include "mpi_utils/mpi_utils.h"
#include "sph/sph.h"
#include "sph/timestep_walk.h"

void sph::tree_based_timesteps()
{
  // Nothing is computed when there is no gas or the tree has no storage. CurrentMaxTiStep then
  // keeps its previous value.
  if(Tp->TotNumGas == 0 || MaxPart == 0)
    return;

  Logs.timer_start(CPU_TREE_TIMESTEPS);
  mpi_printf("TIMESTEP-TREEWALK: Begin\n");
  // This quarter of the region's length is the distance passed to the walk's loop object.
  MaxBoxDist       = 0.25 * Tp->RegionLen;
  const double t0  = MPI_Wtime();

  const TimeBinData &hydro = Tp->TimeBinsHydro;
  tree_workstack_allocate(default_stack_sizes(static_cast<long long>(Tp->NumPart) + NumPartImported));
  GroupTargets = static_cast<int *>(mymalloc("GroupTargets", (hydro.NActiveParticles + 1) * sizeof(int)));
  GroupStart   = static_cast<int *>(mymalloc("GroupStart", (hydro.NActiveParticles + 2) * sizeof(int)));
  auto *steps  = static_cast<sph_kernels::timestep_sums *>(
      mymalloc("TimestepSums", (hydro.NActiveParticles + 1) * sizeof(sph_kernels::timestep_sums)));
  // The candidate store is carved into buckets of TIMESTEP_CANDIDATE_BUCKET, so its room must be a
  // positive whole number of them.
  if(timestep_candidate_room <= 0 || timestep_candidate_room % sph_kernels::TIMESTEP_CANDIDATE_BUCKET != 0)
    FATAL_ERROR("timestep_candidate_room=%d is not a positive multiple of %d", timestep_candidate_room,
                sph_kernels::TIMESTEP_CANDIDATE_BUCKET);
  double *candmem = static_cast<double *>(
      mymalloc("TimestepCandidates", sph_kernels::timestep_candidates::doubles(timestep_candidate_room) * sizeof(double)));
  // every particle index the tree was built with (gas turned into stars
  // since keeps its place)
  const int nsources      = std::min(Ninsert, Tp->NumPart);
  timestep_source *source = static_cast<timestep_source *>(mymalloc("TimestepSources", (nsources + 1) * sizeof(timestep_source)));
  tree_fetch_storage_allocate(FETCH_SPH_TREETIMESTEP);

  int ntarget = 0;
  // Only gas entries of the hydro active list become targets. Negative indices and non-gas
  // particles are skipped.
  for(int idx = 0; idx < hydro.NActiveParticles; idx++)
    {
      int i = hydro.ActiveParticleList[idx];
      if(i < 0 || Tp->P[i].getType() != 0)
        continue;
      // The sound speed is floored at 1e-37 so that it is positive for the walk.
      Tp->SphP[i].Csnd        = std::max<double>(1e-37, Tp->SphP[i].Csnd);
      GroupTargets[ntarget++] = i;
    }
  // make_target_groups forms groups from the targets' integer positions and smoothing lengths, and
  // each group enters the workstack as one target.
  const int ngroups = sph_walk::make_target_groups(
      GroupTargets, ntarget, GroupStart, Tp->FacCoordToInt, [this](int i) { return Tp->P[i].IntPos; },
      [this](int i) { return Tp->SphP[i].Hsml; });
  for(int g = 0; g < ngroups; g++)
    tree_workstack_add_target(g);

  // in units of the Courant factor until the end
  const double maxstep = All.MaxSizeTimestep / All.cf_atime2_hubble_a / All.CourantFac;
  for(int k = 0; k < ntarget; k++)
    {
      const sph_particle_data &s = Tp->SphP[GroupTargets[k]];
      // Each target's sum starts from the maximum step, its Hsml and its MaxSignalVel, and the
      // walk then works on that sum.
      steps[k].dt                = sph_kernels::treetimestep_start(maxstep, s.Hsml, s.MaxSignalVel);
    }
  for(int i = 0; i < nsources; i++)
    timestep_loop::fill(source[i], *Tp, i);

  sph_kernels::timestep_candidates store = sph_kernels::timestep_candidates::over(candmem, timestep_candidate_room);
  timestep_walk<sph> w(*this, timestep_loop(Tp->FacCoordToInt, MaxBoxDist), All.Ti_Current, GroupTargets, GroupStart, source, store,
                       steps);
  // one timer for the whole limiter: the loop switches between its parts
  Logs.timer_stop(CPU_TREE_TIMESTEPS);
  max_ncycles = tree_cycle_loop(w, FETCH_SPH_TREETIMESTEP,
                                walk_timers{CPU_TREE_TIMESTEPS, CPU_TREE_TIMESTEPS, CPU_TREE_TIMESTEPS, CPU_TREE_TIMESTEPS});
  Logs.timer_start(CPU_TREE_TIMESTEPS);

  // The blocks are released in the reverse order of their allocation.
  tree_fetch_storage_free();
  myfree(source);
  myfree(candmem);
  for(int k = 0; k < ntarget; k++)
    Tp->SphP[GroupTargets[k]].CurrentMaxTiStep = steps[k].dt * All.CourantFac;
  myfree(steps);
  myfree(GroupStart);
  myfree(GroupTargets);
  GroupStart = GroupTargets = nullptr;
  tree_workstack_free();

  long long ntot;
  sumup_large_ints(1, &ntarget, &ntot, D->Communicator);
  double sec = MPI_Wtime() - t0;
  // The 1e-37 keeps the rate finite when the measured time is zero.
  mpi_printf("TIMESTEP-TREEWALK: took %g sec, max_ncycles = %d, part/sec = %g\n", sec, max_ncycles, ntot / (D->NTask * sec + 1e-37));

  Logs.timer_stop(CPU_TREE_TIMESTEPS);
}
