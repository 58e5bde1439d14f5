// Kick-drift-kick leapfrog on individual power-of-two steps: gravity and
// hydrodynamics are kicked separately, each by half a step at the start and
// half a step at the end of the particle's step in its own bin.
#include <cmath>
#include <cstdio>

#include "data/allvars.h"
#include "data/macros.h"
#include "data/mymalloc.h"
#include "logs/logs.h"
#include "main/simulation.h"
#include "mpi_utils/mpi_utils.h"
#include "time_integration/driftfac.h"

// A step in bin b lasts 2^b ticks, so half of it is 2^(b-1) ticks; for example, bin 3 gives 4. Bin
// 0 and below give no half step.
static inline integertime half_step_of_bin(int bin) { return bin > 0 ? (static_cast<integertime>(1) << bin) / 2 : 0; }


void sim::do_gravity_step_second_half()
{
  Logs.timer_start(CPU_DRIFTS);

  if(ThisTask == 0)
    {
      // "(*)" marks a step on which every occupied bin is active.
      const char *fullstep = All.HighestActiveTimeBin == All.HighestOccupiedTimeBin ? "(*)" : "";
      FILE *fds[3]         = {Logs.FdTimings, Logs.FdDensity, Logs.FdHydro};
      for(FILE *fd : fds)
        if(fd)
          fprintf(fd, "\nStep%s: %d, t: %g, dt: %g, highest active timebin: %d  (lowest active: %d, highest occupied: %d)\n", fullstep,
                  All.NumCurrentTiStep, All.Time, All.TimeStep, All.HighestActiveTimeBin, All.LowestActiveTimeBin,
                  All.HighestOccupiedTimeBin);
    }

  TimeBinData &tb = Sp.TimeBinsGravity;
  tb.timebin_make_list_of_active_particles_up_to_timebin(All.HighestActiveTimeBin);
  // Each task skips the force computation only when the global count is zero, so all tasks make
  // the same choice.
  sumup_large_ints(1, &tb.NActiveParticles, &tb.GlobalNActiveParticles, Communicator);

  if(tb.GlobalNActiveParticles > 0)
    {
      // The timer is paused so that force time is not counted as drift time.
      Logs.timer_stop(CPU_DRIFTS);
      compute_grav_accelerations(All.HighestActiveTimeBin);
      Logs.timer_start(CPU_DRIFTS);

      mpi_printf("KICKS: 2nd gravity for highest active timebin=%d:  particles %lld\n", All.HighestActiveTimeBin,
                 tb.GlobalNActiveParticles);

      particle_data *P        = Sp.P;
      sph_particle_data *SphP = Sp.SphP;
      for(int idx = 0; idx < tb.NActiveParticles; idx++)
        {
          int i = tb.ActiveParticleList[idx];
          if(i < 0)
            continue;
          // The closing half-kick uses the bin the particle has just ended its step in, and it
          // reaches back half that step from Ti_Current.
          integertime h = half_step_of_bin(P[i].TimeBinGrav);
          double fac    = Driftfac.step_factor(GRAVKICK_FACTOR, All.Ti_Current - h, All.Ti_Current);
          for(int k = 0; k < 3; k++)
            P[i].Vel[k] += P[i].GravAccel[k] * fac;
          // Gas copies the kicked velocity into VelPred, which the hydrodynamics reads.
          if(P[i].getType() == 0)
            for(int k = 0; k < 3; k++)
              SphP[i].VelPred[k] = P[i].Vel[k];
        }
    }

  gravity_set_oldacc(All.HighestActiveTimeBin);

  Logs.timer_stop(CPU_DRIFTS);
}

void sim::find_timesteps_and_do_gravity_step_first_half()
{
  Logs.timer_start(CPU_DRIFTS);

  TimeBinData &tb = Sp.TimeBinsGravity;
  // The list reaches up to HighestSynchronizedTimeBin: every particle whose step begins now
  // receives a new step.
  tb.timebin_make_list_of_active_particles_up_to_timebin(All.HighestSynchronizedTimeBin);
  sumup_large_ints(1, &tb.NActiveParticles, &tb.GlobalNActiveParticles, Communicator);

  mpi_printf("KICKS: 1st gravity for highest active timebin=%d:  particles %lld\n", All.HighestActiveTimeBin,
             tb.GlobalNActiveParticles);

  particle_data *P = Sp.P;
  for(int idx = 0; idx < tb.NActiveParticles; idx++)
    {
      int i = tb.ActiveParticleList[idx];
      if(i < 0)
        continue;

      integertime ti_step = Sp.get_timestep_grav(i);
      int bin;
      Sp.timebins_get_bin_and_do_validity_checks(ti_step, &bin, P[i].TimeBinGrav);
      // The move needs the old bin, so TimeBinGrav is updated only afterwards.
      tb.timebin_move_particle(i, P[i].TimeBinGrav, bin);
      P[i].TimeBinGrav = bin;

      integertime h  = half_step_of_bin(bin);
      // The opening half-kick runs from the start of the new bin's step to its midpoint; for
      // example, bin 4 kicks over 8 ticks.
      integertime t0 = All.Ti_begstep[bin];
      double fac     = Driftfac.step_factor(GRAVKICK_FACTOR, t0, t0 + h);
      for(int k = 0; k < 3; k++)
        P[i].Vel[k] += P[i].GravAccel[k] * fac;
    }

  Logs.timer_stop(CPU_DRIFTS);
}

void sim::hydro_force(int step_indicator)
{
  TimeBinData &tb = Sp.TimeBinsHydro;
  if(tb.GlobalNActiveParticles == 0)
    return;

  // Both buffers get at least one entry, so mymalloc is never asked for zero bytes.
  int *targetlist = static_cast<int *>(mymalloc("targetlist", (Sp.NumGas > 0 ? Sp.NumGas : 1) * sizeof(int)));
  double(*Old)[3] = nullptr;
  // Old keeps each target's hydrodynamic acceleration from before the force call, indexed in
  // target order; only the closing half (step_indicator 1) needs it.
  if(step_indicator == 1)
    Old = static_cast<double(*)[3]>(mymalloc("Old", (tb.NActiveParticles > 0 ? tb.NActiveParticles : 1) * 3 * sizeof(double)));

  // entries removed from the list (-1) or no longer gas take no part
  int ntarget = 0;
  for(int idx = 0; idx < tb.NActiveParticles; idx++)
    {
      int i = tb.ActiveParticleList[idx];
      if(i < 0 || Sp.P[i].getType() != 0)
        continue;
      // Gas lies in the first NumGas slots; a gas entry past them is fatal.
      if(i >= Sp.NumGas)
        FATAL_ERROR("target=%d i=%d\n", i, idx);
      if(Old)
        for(int k = 0; k < 3; k++)
          Old[ntarget][k] = Sp.SphP[i].HydroAccel[k];
      targetlist[ntarget++] = i;
    }

  NgbTree.hydro_forces_determine(ntarget, targetlist);

  particle_data *P        = Sp.P;
  sph_particle_data *SphP = Sp.SphP;
  // The opening half advances the entropy linearly in ticks, and it kicks the velocity forward
  // from Ti_Current by half the bin step.
  if(step_indicator == 0)
    {
      for(int n = 0; n < ntarget; n++)
        {
          int i          = targetlist[n];
          integertime h  = half_step_of_bin(P[i].TimeBinHydro);
          integertime t0 = All.Ti_Current;
          SphP[i].Entropy += SphP[i].DtEntropy * h * All.Timebase_interval;
          double fac = Driftfac.step_factor(HYDROKICK_FACTOR, t0, t0 + h);
          for(int k = 0; k < 3; k++)
            P[i].Vel[k] += SphP[i].HydroAccel[k] * fac;
        }
    }
  else
    {
      // The closing half kicks up to Ti_Current, completes the entropy, syncs EntropyPred and the
      // thermodynamic variables, and then moves VelPred by the change in acceleration over this
      // half step.
      for(int n = 0; n < ntarget; n++)
        {
          int i         = targetlist[n];
          integertime h = half_step_of_bin(P[i].TimeBinHydro);
          double fac    = Driftfac.step_factor(HYDROKICK_FACTOR, All.Ti_Current - h, All.Ti_Current);
          for(int k = 0; k < 3; k++)
            P[i].Vel[k] += SphP[i].HydroAccel[k] * fac;
          SphP[i].Entropy += SphP[i].DtEntropy * h * All.Timebase_interval;
          SphP[i].EntropyPred = SphP[i].Entropy;
          SphP[i].set_thermodynamic_variables();
          for(int k = 0; k < 3; k++)
            SphP[i].VelPred[k] += fac * (SphP[i].HydroAccel[k] - Old[n][k]);
        }
    }

  if(Old)
    myfree(Old);
  myfree(targetlist);
}

void sim::do_hydro_step_first_half()
{
  // On the first step nothing is built yet, so the active bins are marked and the domain and the
  // tree are rebuilt before any forces.
  if(All.NumCurrentTiStep == 0)
    {
      Sp.mark_active_timebins();
      NgbTree.treefree();
      Domain.domain_free();
      Domain.domain_decomposition(STANDARD);
      ngbtree_build();
    }
  hydro_force(0);
}

void sim::do_hydro_step_second_half() { hydro_force(1); }

void sim::find_hydro_timesteps()
{
  // The tree walk runs before the bins are assigned; only the assignment is timed as timeline
  // work.
  NgbTree.tree_based_timesteps();

  Logs.timer_start(CPU_TIMELINE);
  assign_hydro_timesteps();
  Logs.timer_stop(CPU_TIMELINE);
}

void sim::assign_hydro_timesteps()
{
  TimeBinData &tb  = Sp.TimeBinsHydro;
  particle_data *P = Sp.P;
  for(int idx = 0; idx < tb.NActiveParticles; idx++)
    {
      int p = tb.ActiveParticleList[idx];
      // Only gas whose hydrodynamic bin is synchronized now receives a new bin.
      if(p < 0 || P[p].getType() != 0 || !Sp.TimeBinSynchronized[P[p].TimeBinHydro])
        continue;

      integertime ti_step = Sp.get_timestep_hydro(p);
      int bin;
      Sp.timebins_get_bin_and_do_validity_checks(ti_step, &bin, P[p].TimeBinHydro);
      // The hydrodynamic step never exceeds the gravity step.
      if(bin > P[p].TimeBinGrav)
        bin = P[p].TimeBinGrav;
      if(bin != P[p].TimeBinHydro)
        {
          tb.timebin_move_particle(p, P[p].TimeBinHydro, bin);
          // the per-bin star-formation rates follow the gas: a bin left
          // empty would drop the rate from the log, a stale one count it twice
          Sp.TimeBinSfr[P[p].TimeBinHydro] -= Sp.SphP[p].Sfr;
          Sp.TimeBinSfr[bin] += Sp.SphP[p].Sfr;
        }
      // This is set after the move, which reads the old bin; an unchanged bin is simply written
      // again.
      P[p].TimeBinHydro = bin;
    }
}
