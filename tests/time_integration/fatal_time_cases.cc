// Paths of the timeline and the output schedule that must end the run: one
// process per case, judged by its message. A case that returns fails.
#include <mpi.h>
#include <cstdio>
#include <cstring>

#include "data/allvars.h"
#include "data/macros.h"
#include "data/simparticles.h"
#include "main/simulation.h"
#include "support/fatal_main.h"
#include "support/timeline.h"
#include "time_integration/driftfac.h"

namespace
{
void newtonian_run(double maxstep)
{
  vortan_test::set_newtonian_run();
  All.MaxSizeTimestep   = maxstep;
  All.MinSizeTimestep   = 0;
  All.ErrTolIntAccuracy = 0.025;
  All.SofteningTable[0] = All.SofteningTable[1] = 0.01;
}

// one particle at rest without acceleration
particle_data Part[1];
sph_particle_data Gas[1];
simparticles &one_particle(simparticles &s)
{
  memset(static_cast<void *>(Part), 0, sizeof(Part));
  s.P       = Part;
  s.SphP    = Gas;
  s.NumPart = 1;
  Part[0].setType(1);
  Part[0].ID.set(17);
  return s;
}

// the particles and the run, built once MPI is up (setup)
simparticles &sp()
{
  static simparticles s(MPI_COMM_WORLD);
  return s;
}
sim &run()
{
  static sim r(MPI_COMM_WORLD);
  return r;
}
int bin;

void setup()
{
  sp();
  run();
  All.initcomm(MPI_COMM_WORLD);
}
}  // namespace

// Neither islands nor the allocator: the cases need MPI only.
const vortan_test::fatal_driver vortan_test::FatalDriver = {
    0,
    listeners::none,
    {
        {"step_of_one", [] { sp().timebins_get_bin_and_do_validity_checks(1, &bin, 0); }},
        {"beyond_timeline",
         [] {
           // a particle in bin 3 at tick 2^29 - 8 asking for bin 4, which is synchronised
           All.Ti_Current = TIMEBASE - 8;
           for(int n = 0; n < TIMEBIN_COUNT; n++)
             sp().TimeBinSynchronized[n] = n <= 4;
           sp().timebins_get_bin_and_do_validity_checks(16, &bin, 3);
         }},
        {"oversized_step",
         [] {
           // MaxSizeTimestep five times the run: 5 * 2^29 ticks must not reach an int cast
           newtonian_run(5.0);
           one_particle(sp()).get_timestep_grav(0);
         }},
        {"below_min_step",
         [] {
           newtonian_run(0.01);
           All.MinSizeTimestep = 0.1;
           one_particle(sp()).get_timestep_grav(0);
         }},
        {"hydro_step_of_non_gas", [] { one_particle(sp()).get_timestep_hydro(0); }},
        {"drift_into_past",
         [] {
           newtonian_run(0.01);
           one_particle(sp());
           Part[0].set_Ti_Current(100);
           sp().drift_particle(&Part[0], nullptr, 50);
         }},
        {"spacing_not_positive",
         [] {
           newtonian_run(0.01);
           All.OutputListOn    = 0;
           All.TimeBetSnapshot = 0;
           run().find_next_outputtime(0);
         }},
        {"comoving_spacing_not_a_factor",
         [] {
           All.ComovingIntegrationOn = 1;
           All.OutputListOn          = 0;
           All.TimeBetSnapshot       = 1.0;
           run().find_next_outputtime(0);
         }},
        {"schedule_that_cannot_end",
         [] {
           // comoving outputs grow by a factor from TimeOfFirstSnapshot = 0: never reach TimeBegin
           All.ComovingIntegrationOn = 1;
           All.TimeBegin             = 0.1;
           All.TimeMax               = 1;
           All.Timebase_interval     = timebase_interval_of_run(1, 0.1, 1);
           All.MaxSizeTimestep       = 0.01;
           All.OutputListOn          = 0;
           All.TimeOfFirstSnapshot   = 0;
           All.TimeBetSnapshot       = 2;
           run().find_next_outputtime(0);
         }},
        {"comoving_table_from_zero",
         [] {
           All.ComovingIntegrationOn = 1;
           All.TimeBegin             = 0;
           All.TimeMax               = 1;
           Driftfac.init_drift_table();
         }},
        {"comoving_table_negative_h2",
         [] {
           // H(a)^2 < 0 for a near 0.5: the integrals fail inside the numerical
           // library, whose error must end the run naming the parameters
           vortan_install_gsl_error_handler();
           All.ComovingIntegrationOn = 1;
           All.Omega0                = 0.1;
           All.OmegaLambda           = 2;
           All.Hubble                = 0.1;
           All.TimeBegin             = 0.1;
           All.TimeMax               = 1;
           Driftfac.init_drift_table();
         }},
    },
    setup,
};
