// Cooling updates per second on one core: the implicit energy update of gas
// particles (bracket and solve with the table look-ups), next to a plain
// evaluation of the net rate from the table at the particles' temperatures.
// Particles: temperatures log-uniform in 10^3.5-10^7.5 K, hydrogen densities
// log-uniform in 10^-5-1 cm^-3, steps log-uniform in 10^-3-10 cooling times
// and then in each decade of that range (heated gas: 10^-3 internal units);
// each keeps its electron abundance from call to call, as a gas particle does.
#include <mpi.h>
#include <time.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "../../tests/cooling_sfr/coolsfr_setup.h"
#include "cooling_sfr/coolsfr.h"
#include "data/allvars.h"

using namespace coolphys;

namespace
{
struct gas
{
  double u, rho, dt, logT, rho_cgs, ne_single, ne_plain;
};

// CPU time of this thread: the machine may be shared, and a rate per core
// should not count the time others ran
double cpu_seconds()
{
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  int n = 20000, reps = 5;
  for(int i = 1; i + 1 < argc; i += 2)
    {
      if(!strcmp(argv[i], "--n"))
        n = atoi(argv[i + 1]);
      else if(!strcmp(argv[i], "--reps"))
        reps = atoi(argv[i + 1]);
    }
  if(n < 1 || reps < 1)
    {
      fprintf(stderr, "usage: %s [--n N] [--reps R]\n", argv[0]);
      MPI_Abort(MPI_COMM_WORLD, 2);
    }

  vortan_test::start_allocator(64, "/tmp/bench_cooling");
  static coolsfr c;
  c.initcomm(Shmem.SimulationComm);
  All.initcomm(Shmem.SimulationComm);
  vortan_test::galactic_units(false, 1.0 / 3); // z = 2
  c.InitCool();

  printf("\n%d gas particles per case, best of %d, CPU time\n\n%-24s %-14s %12s %14s %8s %11s\n", n, reps, "background",
         "step/t_cool", "updates/s", "plain rates/s", "ratio", "probes/upd");
  // steps spread over four decades of the cooling time, then one decade each
  const double lo[] = {-3, -3, -2, -1, 0}, hi[] = {1, -2, -1, 0, 1};
  for(bool background : {false, true})
    for(int k = 0; k < 5; k++)
      {
        vortan_test::galactic_units(background, 1.0 / 3);
        const coolsfr::cooling_context ctx = vortan_test::context_now(c);

        std::mt19937 rng(7);
        std::uniform_real_distribution<double> U(0, 1);
        std::vector<gas> g(n);
        double to_cgs = All.UnitPressure_in_cgs / All.UnitDensity_in_cgs;
        for(gas &p : g)
          {
            double T = std::pow(10.0, 3.5 + 4 * U(rng)), nH = std::pow(10.0, -5 + 5 * U(rng));
            p.rho_cgs = nH * PROTONMASS / HYDROGEN_MASSFRAC;
            p.rho     = p.rho_cgs / (All.UnitDensity_in_cgs * All.HubbleParam * All.HubbleParam);
            double ne = 1;
            c.find_abundances_and_rates(std::log10(T), p.rho_cgs, &ne, ctx, &c.GasState, &c.DoCoolData);
            p.u         = energy_of_temperature(T, ne) / to_cgs;
            p.logT      = std::log10(T);
            double tc   = c.GetCoolingTime(p.u, p.rho, &ne, ctx, &c.GasState, &c.DoCoolData);
            p.dt        = (tc > 0 ? tc : 1e-3) * std::pow(10.0, lo[k] + (hi[k] - lo[k]) * U(rng));
            p.ne_single = p.ne_plain = ne;
          }

        // one round of each first, so that both start from settled electron abundances
        double sink = 0, best_single = 1e30, best_plain = 1e30;
        for(int r = 0; r <= reps; r++)
          {
            double t0 = cpu_seconds();
            for(gas &p : g)
              sink += c.DoCooling(p.u, p.rho, p.dt, &p.ne_single, ctx, &c.GasState, &c.DoCoolData);
            double ts = cpu_seconds() - t0;

            t0 = cpu_seconds();
            for(gas &p : g)
              sink += c.CoolingRate(p.logT, p.rho_cgs, &p.ne_plain, ctx, &c.GasState, &c.DoCoolData);
            double tp = cpu_seconds() - t0;
            if(r > 0)
              {
                best_single = std::fmin(best_single, ts);
                best_plain  = std::fmin(best_plain, tp);
              }
          }

        // probes per update, counted on a copy of the set
        long long probes = 0;
        for(gas p : g)
          {
            double ne = p.ne_single;
            c.DoCooling(p.u, p.rho, p.dt, &ne, ctx, &c.GasState, &c.DoCoolData);
            probes += c.LastCoolingProbes;
          }

        char range[32];
        snprintf(range, sizeof(range), "1e%+.0f..1e%+.0f", lo[k], hi[k]);
        printf("%-24s %-14s %12.4g %14.4g %8.3f %11.2f\n", background ? "on, z = 2" : "off", range, n / best_single, n / best_plain,
               best_plain / best_single, (double)probes / n);
        if(sink == 42)
          printf(" ");
      }
  printf("\n");
  MPI_Finalize();
  return 0;
}
