// Stand-ins for the subsystems the main loop calls but this build does not
// have yet: the neighbour tree and SPH. Hydrodynamical forces stay zero, and
// a run with gas stops at start-up, where it would need smoothing lengths.
// Each function here is replaced by the real one when its subsystem arrives.
#include <cmath>

#include "data/allvars.h"
#include "data/macros.h"
#include "main/simulation.h"
#include "mpi_utils/mpi_utils.h"

static bool NgbTreeBuilt = false;

void sim::ngbtree_build()
{
  // a run without gas has no neighbour tree to build, free or walk
  NgbTreeBuilt = Sp.TotNumGas > 0;
}

void sim::ngbtree_free() { NgbTreeBuilt = false; }

void sim::compute_densities()
{
  if(Sp.TimeBinsHydro.GlobalNActiveParticles == 0)
    return;
  for(int idx = 0; idx < Sp.TimeBinsHydro.NActiveParticles; idx++)
    {
      int i = Sp.TimeBinsHydro.ActiveParticleList[idx];
      if(i >= 0)
        Sp.drift_particle(&Sp.P[i], &Sp.SphP[i], All.Ti_Current);
    }
}

void sim::ngbtree_update_maxhsml() {}
void sim::ngbtree_update_velocities() {}

void sim::hydro_forces_determine(int ntarget, int *targetlist)
{
  for(int n = 0; n < ntarget; n++)
    {
      sph_particle_data &s = Sp.SphP[targetlist[n]];
      for(int k = 0; k < 3; k++)
        s.HydroAccel[k] = 0;
      s.DtEntropy    = 0;
      s.MaxSignalVel = 0;
    }
}

void sim::tree_based_timesteps()
{
  // no limiter: the largest step the other criteria allow
  for(int idx = 0; idx < Sp.TimeBinsHydro.NActiveParticles; idx++)
    {
      int i = Sp.TimeBinsHydro.ActiveParticleList[idx];
      if(i >= 0 && Sp.P[i].getType() == 0)
        Sp.SphP[i].CurrentMaxTiStep = 1.0e30;
    }
}

void sim::setup_smoothinglengths()
{
  // the local count: each task's tree holds only its own gas
  int nlocal = Sp.NumGas;
  long long ntot;
  sumup_large_ints(1, &nlocal, &ntot, Communicator);
  if(ntot == 0)
    return;

  mpi_printf("INIT: Setup smoothing lengths.\n");
  FATAL_ERROR(
      "%lld gas particles need initial smoothing lengths and densities, which come from the gravity tree and the SPH neighbour "
      "search; neither is built yet, so this build can only run collisionless particles\n",
      ntot);
}
