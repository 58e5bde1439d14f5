// Stochastic conversion of star-forming gas into star particles, metal
// enrichment of the gas, and the star-formation log.
#include <mpi.h>
#include <cmath>
#include <cstdio>

#include "cooling_sfr/coolsfr.h"
#include "data/allvars.h"
#include "data/macros.h"
#include "data/mymalloc.h"
#include "logs/logs.h"
#include "system/system.h"

using namespace coolphys;

// Works through the active, undeleted gas particles with Sfr > 0. For each it turns the rate into
// the fraction of the particle's mass expected to form stars in its step, enriches the gas and may
// make a star through make_star. After the loop the counts are summed over all tasks, new stars
// get IDs and particle totals are updated, and task 0 writes one line of the star-formation log.
void coolsfr::sfr_create_star_particles(simparticles *Sp)
{
  Logs.timer_start(CPU_COOLING_SFR);

  stars_spawned = stars_converted = 0;
  double sum_sm = 0, sum_mass_stars = 0;
  const double msun_per_year = (All.UnitMass_in_g / SOLAR_MASS) / (All.UnitTime_in_s / SEC_PER_YEAR);

  for(int idx = 0; idx < Sp->TimeBinsHydro.NActiveParticles; idx++)
    {
      int i = Sp->TimeBinsHydro.ActiveParticleList[idx];
      if(i < 0 || Sp->P[i].getType() != 0 || Sp->is_deleted(i))
        continue;

      particle_data &P      = Sp->P[i];
      sph_particle_data &SP = Sp->SphP[i];

      // Hydro time bin 0 gives a zero step and hence p = 0. Dividing by cf_atime_hubble_a turns
      // the integer-timeline step into a time, and leaves it unchanged outside comoving runs,
      // where that factor is 1.
      double dtime = (P.TimeBinHydro ? (static_cast<integertime>(1) << P.TimeBinHydro) : 0) * All.Timebase_interval * All.cf_atime /
                     All.cf_atime_hubble_a;

      double prob = 0, p = 0, w = 0;
      if(SP.Sfr > 0)
        {
          // expected fraction of the mass turned into stars over the step
          p            = SP.Sfr / msun_per_year * dtime / P.getMass();
          // Sfr divided by msun_per_year is internal mass per internal time, so p is a
          // dimensionless mass fraction; frac, made from it, sets both the enrichment and prob.
          double frac  = conversion_probability(p);
          sum_sm += P.getMass() * frac;
          // The yield METAL_YIELD*frac is split by the uniform deviate w. The share w is added
          // before the star decision, so a particle converted into a star keeps it, and the share
          // 1-w is added only if the particle is still gas afterwards.
          w = get_random_number();
          SP.Metallicity += w * METAL_YIELD * frac;
          SP.MassMetallicity = P.getMass() * SP.Metallicity;
          P.Metallicity      = SP.Metallicity;
          double mass_of_star = P.getMass();
          // mass_of_star is the particle's own mass, so prob equals frac and make_star converts
          // the whole particle when its draw succeeds.
          prob                = P.getMass() / mass_of_star * frac;

          if(prob < 0)
            FATAL_ERROR("prob < 0");
          if(prob > 0)
            {
              // one kind of star particle: the decision deviate is drawn but
              // the test always passes
              double p_decide = get_random_number();
              if(p_decide < 1.0)
                make_star(Sp, i, prob, mass_of_star, &sum_mass_stars);
            }

          if(P.getType() == 0)
            {
              SP.Metallicity += (1 - w) * METAL_YIELD * frac;
              SP.MassMetallicity = P.getMass() * SP.Metallicity;
            }
        }
      P.Metallicity = SP.Metallicity;
    }

  int loc[2] = {stars_spawned, stars_converted}, tot[2];
  // Summed on every task, so all tasks agree on whether to call assign_ids_to_spawned_stars, whose
  // gathers need every task.
  MPI_Allreduce(loc, tot, 2, MPI_INT, MPI_SUM, Communicator);
  tot_stars_spawned   = tot[0];
  tot_stars_converted = tot[1];
  if(tot_stars_spawned > 0 || tot_stars_converted > 0)
    mpi_printf("SFR: spawned %d stars, converted %d gas particles into stars\n", tot_stars_spawned, tot_stars_converted);

  tot_altogether_spawned = tot_stars_spawned;
  altogether_spawned     = stars_spawned;

  if(tot_altogether_spawned > 0)
    assign_ids_to_spawned_stars(Sp);

  if(tot_stars_spawned > 0 || tot_stars_converted > 0)
    {
      // Converted particles stay in P with type 4, so only the gas total falls. Spawned stars are
      // new entries, and NumPart grows only after their IDs were set at NumPart + i.
      Sp->TotNumGas -= tot_stars_converted;
      Sp->TotNumPart += tot_stars_spawned;
      Sp->NumPart += stars_spawned;
    }

  double sfrrate = 0;
  // Converted particles took their Sfr out of the bins, so this sums the rate of what remains gas.
  for(int bin = 0; bin < TIMEBINS; bin++)
    if(Sp->TimeBinsHydro.TimeBinCount[bin])
      sfrrate += Sp->TimeBinSfr[bin];

  double in[3] = {sfrrate, sum_sm, sum_mass_stars}, sums[3];
  MPI_Reduce(in, sums, 3, MPI_DOUBLE, MPI_SUM, 0, Communicator);

  if(ThisTask == 0)
    {
      double rate = All.TimeStep > 0 ? sums[1] / (All.TimeStep / All.cf_atime_hubble_a) : 0;
      cum_mass_stars += sums[2];
      if(Logs.FdSfr)
        {
          // Columns: time, expected stellar mass, summed Sfr, the rate from the expected mass in
          // solar masses per year, mass actually turned into stars, and its running total kept on
          // task 0.
          fprintf(Logs.FdSfr, "%14e %14e %14e %14e %14e %14e\n", All.Time, sums[1], sums[0], rate * msun_per_year, sums[2],
                  cum_mass_stars);
          Logs.flush_log(Logs.FdSfr);
        }
    }

  Logs.timer_stop(CPU_COOLING_SFR);
}

// New IDs follow All.MaxID in one block: each task starts at MaxID + 1 plus the spawns of all
// lower-ranked tasks. With MaxID = 100 and tasks spawning 2, 0 and 3, task 0 sets 101 and 102,
// task 2 sets 103 to 105, and MaxID ends at 105.
void coolsfr::assign_ids_to_spawned_stars(simparticles *Sp)
{
  if(All.MaxID == 0)
    {
      MyIDType maxid = 0;
      for(int i = 0; i < Sp->NumPart; i++)
        if(Sp->P[i].ID.get() > maxid)
          maxid = Sp->P[i].ID.get();

      MyIDType *tmp = static_cast<MyIDType *>(mymalloc("tmp", NTask * sizeof(MyIDType)));
      MPI_Allgather(&maxid, sizeof(MyIDType), MPI_BYTE, tmp, sizeof(MyIDType), MPI_BYTE, Communicator);
      for(int t = 0; t < NTask; t++)
        if(tmp[t] > maxid)
          maxid = tmp[t];
      All.MaxID = maxid;
      myfree(tmp);
    }

  int *list = static_cast<int *>(mymalloc("list", NTask * sizeof(int)));
  MPI_Allgather(&altogether_spawned, 1, MPI_INT, list, 1, MPI_INT, Communicator);

  MyIDType newid = All.MaxID + 1;
  for(int t = 0; t < ThisTask; t++)
    newid += list[t];
  myfree(list);

  for(int i = 0; i < altogether_spawned; i++)
    Sp->P[Sp->NumPart + i].ID.set(newid++);

  All.MaxID += tot_altogether_spawned;
}

// A second uniform deviate below prob makes the star. A star of the particle's full mass converts
// it in place; a smaller one goes into the next free slot after the local particles and the stars
// already spawned.
void coolsfr::make_star(simparticles *Sp, int i, double prob, double mass_of_star, double *sum_mass_stars)
{
  if(mass_of_star > Sp->P[i].getMass())
    FATAL_ERROR("mass_of_star > P[i].Mass");

  if(get_random_number() < prob)
    {
      if(mass_of_star == Sp->P[i].getMass())
        {
          convert_sph_particle_into_star(Sp, i, All.Time);
          stars_converted++;
          *sum_mass_stars += Sp->P[i].getMass();
        }
      else
        {
          altogether_spawned = stars_spawned;
          if(Sp->NumPart + altogether_spawned >= Sp->MaxPart)
            FATAL_ERROR("NumPart=%d spwawn %d particles no space left (Sp.MaxPart=%d)\n", Sp->NumPart, altogether_spawned, Sp->MaxPart);
          spawn_star_from_sph_particle(Sp, i, All.Time, Sp->NumPart + altogether_spawned, mass_of_star);
          stars_spawned++;
          *sum_mass_stars += mass_of_star;
        }
    }
}

void coolsfr::convert_sph_particle_into_star(simparticles *Sp, int i, double birthtime)
{
  particle_data &P = Sp->P[i];
  P.setType(4);
  P.setSofteningClass(All.SofteningClassOfPartType[4]);
  Sp->TimeBinSfr[P.TimeBinHydro] -= Sp->SphP[i].Sfr;
  P.StellarAge = birthtime;
}

// The star starts as a full copy of the gas particle and joins the gravity time bin next to it; (m
// - mass_of_star)/m*m leaves the gas with m - mass_of_star.
void coolsfr::spawn_star_from_sph_particle(simparticles *Sp, int igas, double birthtime, int istar, double mass_of_star)
{
  Sp->P[istar] = Sp->P[igas];
  particle_data &S = Sp->P[istar];
  S.setType(4);
  S.setSofteningClass(All.SofteningClassOfPartType[4]);

  int bin = S.TimeBinGrav;
  Sp->TimeBinsGravity.timebin_add_particle(istar, igas, bin, Sp->TimeBinSynchronized[bin]);

  S.setMass(mass_of_star);
  S.StellarAge = birthtime;

  double m = Sp->P[igas].getMass();
  Sp->P[igas].setMass((m - mass_of_star) / m * m);
}
