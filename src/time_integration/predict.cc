// Synchronisation points, active sets and the drift of particles.
#include <cmath>

#include "data/allvars.h"
#include "data/macros.h"
#include "data/simparticles.h"
#include "logs/logs.h"
#include "mpi_utils/mpi_utils.h"
#include "time_integration/driftfac.h"

// Finds the next point of the integer timeline at which some particle on any task ends its step.
// Each occupied bin n proposes the next multiple of 2^n strictly after Ti_Current, and the
// earliest proposal wins. With every bin empty on every task the answer is TIMEBASE.
integertime simparticles::find_next_sync_point()
{
  integertime ti_next_local = TIMEBASE;

  // Bin 0 holds particles with no step of their own, so they keep the sync point at the current
  // time, capped at TIMEBASE.
  if(TimeBinsGravity.TimeBinCount[0] > 0 || TimeBinsHydro.TimeBinCount[0] > 0)
    ti_next_local = All.Ti_Current < TIMEBASE ? All.Ti_Current : TIMEBASE;

  for(int n = 1; n < TIMEBIN_COUNT; n++)
    if(TimeBinsGravity.TimeBinCount[n] > 0 || TimeBinsHydro.TimeBinCount[n] > 0)
      {
        // 64 bits: the next multiple of 2^28 after the end would not fit an int
        long long dt   = 1LL << n;
        // Integer division rounds down to the current boundary, and one step is added on top. With
        // Ti_Current=12 and n=3 (dt=8) this gives (1+1)*8=16; with Ti_Current=16 it gives 24,
        // never 16 itself.
        long long next = (static_cast<long long>(All.Ti_Current) / dt + 1) * dt;
        if(next < ti_next_local)
          ti_next_local = static_cast<integertime>(next);
      }

  // The minimum over the communicator gives every task the same sync point, so all tasks advance
  // together.
  integertime ti_next = 0;
  MPI_Allreduce(&ti_next_local, &ti_next, 1, MPI_INT, MPI_MIN, Communicator);
  return ti_next;
}

// Flags each bin whose step divides Ti_Current as synchronized and restarts its step there. It
// records local extremes of the occupied and active bins and the synchronized particle counts,
// then makes them global with one MIN reduction, one MAX reduction and one summed reduction. From
// the global counts per bin it picks SmallestTimeBinWithDomainDecomposition.
void simparticles::mark_active_timebins()
{
  // The lows start at TIMEBIN_COUNT and the highs at 0, so a task with empty bins takes no part in
  // the reductions. If nothing is occupied anywhere, each Lowest stays at TIMEBIN_COUNT and each
  // Highest at 0.
  int lowest_active = TIMEBIN_COUNT, highest_active = 0, lowest_occupied = TIMEBIN_COUNT, highest_occupied = 0;
  int lowest_occupied_grav = TIMEBIN_COUNT, highest_occupied_grav = 0, highest_synchronized = 0;
  int nsync_hydro = 0, nsync_grav = 0;

  for(int n = 0; n < TIMEBIN_COUNT; n++)
    {
      int g = TimeBinsGravity.TimeBinCount[n], h = TimeBinsHydro.TimeBinCount[n];
      if(g > 0)
        {
          lowest_occupied_grav  = std::min(lowest_occupied_grav, n);
          highest_occupied_grav = std::max(highest_occupied_grav, n);
        }
      if(g + h > 0)
        {
          lowest_occupied  = std::min(lowest_occupied, n);
          highest_occupied = std::max(highest_occupied, n);
        }

      // Bin 0 uses a step of 1 and so is always synchronized. With Ti_Current=24, bins 1 to 3
      // (steps 2, 4, 8) divide it and are synchronized, while bin 4 (step 16) is not.
      integertime dt = n > 0 ? (static_cast<integertime>(1) << n) : 1;
      if(All.Ti_Current % dt == 0)
        {
          // make_list_of_active_particles walks only the bins flagged here, so this must run
          // first.
          TimeBinSynchronized[n] = 1;
          All.Ti_begstep[n]      = All.Ti_Current;
          highest_synchronized   = std::max(highest_synchronized, n);
          nsync_grav += g;
          nsync_hydro += h;
          if(g + h > 0)
            {
              lowest_active  = std::min(lowest_active, n);
              highest_active = std::max(highest_active, n);
            }
        }
      else
        TimeBinSynchronized[n] = 0;
    }

  // The three minima share one reduction, in the order the assignments below read them back.
  int mins_in[3] = {lowest_occupied_grav, lowest_active, lowest_occupied}, mins[3];
  MPI_Allreduce(mins_in, mins, 3, MPI_INT, MPI_MIN, Communicator);
  All.LowestOccupiedGravTimeBin = mins[0];
  All.LowestActiveTimeBin       = mins[1];
  All.LowestOccupiedTimeBin     = mins[2];

  int maxs_in[4] = {highest_occupied, highest_occupied_grav, highest_active, highest_synchronized}, maxs[4];
  MPI_Allreduce(maxs_in, maxs, 4, MPI_INT, MPI_MAX, Communicator);
  All.HighestOccupiedTimeBin      = maxs[0];
  All.HighestOccupiedGravTimeBin  = maxs[1];
  All.HighestActiveTimeBin        = maxs[2];
  All.HighestSynchronizedTimeBin  = maxs[3];

  // Layout: [0] synchronized gas, [1] synchronized gravity particles, then TIMEBIN_COUNT gravity
  // counts per bin, then TIMEBIN_COUNT hydro counts per bin. The sums come back as long long, so
  // global totals may exceed an int.
  int counts[2 + 2 * TIMEBIN_COUNT];
  long long glob[2 + 2 * TIMEBIN_COUNT];
  counts[0] = nsync_hydro;
  counts[1] = nsync_grav;
  for(int n = 0; n < TIMEBIN_COUNT; n++)
    {
      counts[2 + n]                 = TimeBinsGravity.TimeBinCount[n];
      counts[2 + TIMEBIN_COUNT + n] = TimeBinsHydro.TimeBinCount[n];
    }
  sumup_large_ints(2 + 2 * TIMEBIN_COUNT, counts, glob, Communicator);
  All.GlobalNSynchronizedHydro   = glob[0];
  All.GlobalNSynchronizedGravity = glob[1];

  long long tot_grav = 0, tot_hydro = 0;
  for(int n = 0; n < TIMEBIN_COUNT; n++)
    {
      tot_grav += glob[2 + n];
      tot_hydro += glob[2 + TIMEBIN_COUNT + n];
    }

  // lowest bin whose cumulative population exceeds the fraction f of all
  // particles (or of all gas): active steps of that size or larger move
  // enough particles to warrant a new decomposition
  double f   = All.ActivePartFracForNewDomainDecomp;
  // This value is kept when no bin passes the test. It is also kept when nothing is occupied:
  // Highest (0) is then below Lowest (TIMEBIN_COUNT).
  int result = All.HighestOccupiedTimeBin;
  if(All.HighestOccupiedTimeBin >= All.LowestOccupiedTimeBin)
    {
      long long cum_grav[TIMEBIN_COUNT], cum_hydro[TIMEBIN_COUNT];
      long long cg = 0, ch = 0;
      for(int n = 0; n < TIMEBIN_COUNT; n++)
        {
          cg += glob[2 + n];
          ch += glob[2 + TIMEBIN_COUNT + n];
          cum_grav[n]  = cg;
          cum_hydro[n] = ch;
        }
      // The running sums only grow with n, so the bins that pass form an upward range, and the
      // descending loop leaves result at its lowest member. Example with f=0.1 and tot_grav=1000:
      // if cum_grav is 50 at bin 3 and 300 at bin 4, bin 4 passes (300>100) and bin 3 does not, so
      // result=4.
      for(int n = All.HighestOccupiedTimeBin; n >= All.LowestOccupiedTimeBin; n--)
        if(cum_grav[n] > f * tot_grav || cum_hydro[n] > f * tot_hydro)
          result = n;
    }
  All.SmallestTimeBinWithDomainDecomposition = result;
}

// link_timebins has to rebuild the bin lists before make_list_of_active_particles walks them.
void simparticles::reconstruct_timebins()
{
  Logs.timer_start(CPU_TIMELINE);
  link_timebins();
  make_list_of_active_particles();
  Logs.timer_stop(CPU_TIMELINE);
}

// Rebuilds both sets of bin lists and the star-formation sum of each hydro bin from scratch, from
// the bins stored in each particle. Type-0 particles enter the hydro lists as well as the gravity
// lists.
void simparticles::link_timebins()
{
  for(int bin = 0; bin < TIMEBIN_COUNT; bin++)
    {
      TimeBinsHydro.TimeBinCount[bin]     = 0;
      TimeBinsHydro.FirstInTimeBin[bin]   = -1;
      TimeBinsHydro.LastInTimeBin[bin]    = -1;
      TimeBinsGravity.TimeBinCount[bin]   = 0;
      TimeBinsGravity.FirstInTimeBin[bin] = -1;
      TimeBinsGravity.LastInTimeBin[bin]  = -1;
      TimeBinSfr[bin]                     = 0;
    }

  for(int i = 0; i < NumPart; i++)
    {
      TimeBinsGravity.timebin_add_particle(i, -1, P[i].TimeBinGrav, 0);
      if(P[i].getType() == 0)
        {
          TimeBinsHydro.timebin_add_particle(i, -1, P[i].TimeBinHydro, 0);
          // TimeBinSfr starts from zero above, so after the loop it holds the total Sfr of the gas
          // in each hydro bin.
          TimeBinSfr[P[i].TimeBinHydro] += SphP[i].Sfr;
        }
      else if(i < NumGas)
        TimeBinsHydro.NextInTimeBin[i] = TimeBinsHydro.PrevInTimeBin[i] = -1;
    }
}

// Collects the members of all synchronized bins into ActiveParticleList, first for hydro and then
// for gravity, in bin order and list order within a bin. Each listed particle is drifted to
// Ti_Current first, so later steps see current positions. The local counts are summed into global
// totals at the end.
void simparticles::make_list_of_active_particles()
{
  Logs.timer_start(CPU_DRIFTS);

  TimeBinsHydro.NActiveParticles = 0;
  for(int bin = 0; bin < TIMEBIN_COUNT; bin++)
    if(TimeBinSynchronized[bin])
      for(int i = TimeBinsHydro.FirstInTimeBin[bin]; i >= 0; i = TimeBinsHydro.NextInTimeBin[i])
        {
          // Non-gas entries found in a hydro list are skipped and not counted as active.
          if(P[i].getType() != 0)
            continue;
          if(P[i].TimeBinHydro != bin)
            FATAL_ERROR("P[i].TimeBinHydro=%d != timebin=%d", P[i].TimeBinHydro, bin);
          // drift_particle also returns at once for a particle already at Ti_Current. Testing here
          // first spares that call and its lock.
          if(P[i].get_Ti_Current() != All.Ti_Current)
            drift_particle(&P[i], i < NumGas ? &SphP[i] : nullptr, All.Ti_Current);
          TimeBinsHydro.ActiveParticleList[TimeBinsHydro.NActiveParticles++] = i;
        }

  TimeBinsGravity.NActiveParticles = 0;
  for(int bin = 0; bin < TIMEBIN_COUNT; bin++)
    if(TimeBinSynchronized[bin])
      for(int i = TimeBinsGravity.FirstInTimeBin[bin]; i >= 0; i = TimeBinsGravity.NextInTimeBin[i])
        {
          if(P[i].get_Ti_Current() != All.Ti_Current)
            drift_particle(&P[i], i < NumGas ? &SphP[i] : nullptr, All.Ti_Current);
          TimeBinsGravity.ActiveParticleList[TimeBinsGravity.NActiveParticles++] = i;
        }

  // The global sums reach long long, so totals above the int range are kept.
  int in[2] = {TimeBinsGravity.NActiveParticles, TimeBinsHydro.NActiveParticles};
  long long out[2];
  sumup_large_ints(2, in, out, Communicator);
  TimeBinsGravity.GlobalNActiveParticles = out[0];
  TimeBinsHydro.GlobalNActiveParticles   = out[1];

  Logs.timer_stop(CPU_DRIFTS);
}

// Brings every local particle to Ti_Current. Slots below NumGas also pass their SPH data, and
// particles already current return straight away inside drift_particle.
void simparticles::drift_all_particles()
{
  Logs.timer_start(CPU_DRIFTS);
  for(int i = 0; i < NumPart; i++)
    drift_particle(&P[i], i < NumGas ? &SphP[i] : nullptr, All.Ti_Current);
  Logs.timer_stop(CPU_DRIFTS);
}

// Moves one particle from its own time to time1 under the particle's lock, so two callers cannot
// drift it at once. The position advances by velocity times the drift factor, in integer
// coordinates. Gas also gets its predicted velocity, entropy, density and smoothing length, then
// its thermodynamic variables. A request for an earlier time is fatal.
void simparticles::drift_particle(particle_data *p, sph_particle_data *sphp, integertime time1, bool /*ignore_light_cone*/)
{
  p->lock();

  integertime time0 = p->get_Ti_Current();
  if(time1 == time0)
    {
      // The early return must release the lock taken above.
      p->unlock();
      return;
    }
  if(time1 < time0)
    FATAL_ERROR("no prediction into past allowed: time0=%lld time1=%lld\n", (long long)time0, (long long)time1);

  double dt_drift = Driftfac.step_factor(DRIFT_FACTOR, time0, time1);

  // The frame is widened between drifts; a single drift of a quarter of the
  // integer range or more would wrap round the region (or overflow the cast).
  MySignedIntPosType delta[3];
  for(int k = 0; k < 3; k++)
    {
      // d is the displacement along axis k in integer position units. The negated comparison is
      // also true for NaN, so a non-finite velocity or factor reaches the fatal message instead of
      // the cast.
      double d = FacCoordToInt * p->Vel[k] * dt_drift;
      if(!(std::fabs(d) < 0x1p62))
        FATAL_ERROR("particle ID=%llu moves %g in one drift, more than a quarter of the region of size %g: the time step is too "
                    "large for its velocity (%g, %g, %g)\n",
                    (unsigned long long)p->ID.get(), p->Vel[k] * dt_drift, RegionLen, p->Vel[0], p->Vel[1], p->Vel[2]);
      // llrint rounds to the nearest integer unit, so each drift moves a position by at most half
      // a unit more or less than the exact value.
      delta[k] = static_cast<MySignedIntPosType>(llrint(d));
    }
  intpos_add_offset(p->IntPos, delta);

  if(p->getType() == 0)
    {
      // The gravity and hydro kicks use their own factors over the same interval. The entropy rate
      // is integrated over plain timeline time: 8 ticks with Timebase_interval=1e-3 give
      // dt_entr=8e-3.
      double dt_grav  = Driftfac.step_factor(GRAVKICK_FACTOR, time0, time1);
      double dt_hydro = Driftfac.step_factor(HYDROKICK_FACTOR, time0, time1);
      double dt_entr  = (time1 - time0) * All.Timebase_interval;

      for(int k = 0; k < 3; k++)
        sphp->VelPred[k] += dt_grav * p->GravAccel[k] + dt_hydro * sphp->HydroAccel[k];

      sphp->EntropyPred += sphp->DtEntropy * dt_entr;
      // Density and smoothing length are extrapolated linearly from their stored rates over the
      // drift interval.
      sphp->Density += sphp->DtDensity * dt_drift;
      sphp->Hsml += sphp->DtHsml * dt_drift;
      // The derived thermodynamic variables are recomputed from the quantities just predicted.
      sphp->set_thermodynamic_variables();
    }

  // The new time is stored before unlocking, so the next caller finds the particle current and
  // returns early.
  p->set_Ti_Current(time1);
  p->unlock();
}
