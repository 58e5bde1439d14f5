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
  if(Tp->TotNumGas == 0 || MaxPart == 0)
    return;

  Logs.timer_start(CPU_TREE_TIMESTEPS);
  mpi_printf("TIMESTEP-TREEWALK: Begin\n");
  MaxBoxDist       = 0.25 * Tp->RegionLen;
  const double t0  = MPI_Wtime();

  tree_workstack_allocate(default_stack_sizes(static_cast<long long>(Tp->NumPart) + NumPartImported));
  tree_fetch_storage_allocate(FETCH_SPH_TREETIMESTEP);

  // in units of the Courant factor until the end
  const double maxstep     = All.MaxSizeTimestep / All.cf_atime2_hubble_a / All.CourantFac;
  const TimeBinData &hydro = Tp->TimeBinsHydro;
  int ntarget              = 0;
  for(int idx = 0; idx < hydro.NActiveParticles; idx++)
    {
      int i = hydro.ActiveParticleList[idx];
      if(i < 0 || Tp->P[i].getType() != 0)
        continue;
      sph_particle_data &s = Tp->SphP[i];
      s.Csnd               = std::max<double>(1e-37, s.Csnd);
      s.CurrentMaxTiStep   = sph_kernels::treetimestep_start(maxstep, s.Hsml, s.MaxSignalVel);
      tree_workstack_add_target(i);
      ntarget++;
    }

  const timestep_walk_params par{All.Ti_Current, Tp->FacIntToCoord, Tp->FacCoordToInt, MaxBoxDist};
  timestep_walk<sph> w(*this, par);
  // one timer for the whole limiter: the loop switches between its parts
  Logs.timer_stop(CPU_TREE_TIMESTEPS);
  max_ncycles = tree_cycle_loop(w, FETCH_SPH_TREETIMESTEP,
                                walk_timers{CPU_TREE_TIMESTEPS, CPU_TREE_TIMESTEPS, CPU_TREE_TIMESTEPS, CPU_TREE_TIMESTEPS});
  Logs.timer_start(CPU_TREE_TIMESTEPS);

  tree_fetch_storage_free();
  tree_workstack_free();

  for(int idx = 0; idx < hydro.NActiveParticles; idx++)
    {
      int i = hydro.ActiveParticleList[idx];
      if(i >= 0 && Tp->P[i].getType() == 0)
        Tp->SphP[i].CurrentMaxTiStep *= All.CourantFac;
    }

  long long ntot;
  sumup_large_ints(1, &ntarget, &ntot, D->Communicator);
  double sec = MPI_Wtime() - t0;
  mpi_printf("TIMESTEP-TREEWALK: took %g sec, max_ncycles = %d, part/sec = %g\n", sec, max_ncycles, ntot / (D->NTask * sec + 1e-37));

  Logs.timer_stop(CPU_TREE_TIMESTEPS);
}
