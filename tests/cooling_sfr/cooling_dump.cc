// Prints what the cooling computes, for comparison with an independent
// evaluation (cooling_reference_test.py):
//   rates: net cooling rates and electron abundances on a grid of
//          temperatures and densities, without background and with it at
//          z = 3 and z = 2, with the interpolated background rates;
//   model <dir> [<UnitLength_in_cm> <UnitVelocity_in_cm_per_s>]: the
//          density threshold, and eos.txt and sfrrate.txt written to <dir> by
//          the start-up of the multiphase model, in galactic units or in
//          those given.
#include <mpi.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/allocator.h"
#include "coolsfr_setup.h"

using namespace coolphys;

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  std::string mode = argc > 1 ? argv[1] : "";
  vortan_test::start_allocator(64, "cooling_dump_out");
  static coolsfr c;

  if(mode == "rates")
    {
      vortan_test::galactic_units(false, 0);
      vortan_test::start_coolsfr(c, false);
      for(double a : {0.0, 0.25, 1.0 / 3})
        {
          vortan_test::galactic_units(a > 0, a > 0 ? a : 0);
          const coolsfr::cooling_context ctx = vortan_test::context_now(c);
          const coolsfr::photo_current &pc   = ctx.pc;
          printf("background %.17g %d %.9e %.9e %.9e %.9e %.9e %.9e\n", a, pc.J_UV, pc.gJH0, pc.gJHe0, pc.gJHep, pc.epsH0, pc.epsHe0,
                 pc.epsHep);
          for(double logT = 0.5; logT < 9.5; logT += 0.0731)
            for(double nH : {1e-6, 1e-3, 1.0, 1e3})
              {
                double ne = 1, rho = nH * PROTONMASS / HYDROGEN_MASSFRAC;
                double rate = c.CoolingRate(logT, rho, &ne, ctx, &c.GasState, &c.DoCoolData);
                printf("rate %.17g %.12g %.12g %.12e %.12e\n", a, logT, nH, rate, ne);
              }
        }
    }
  else if(mode == "model" && (argc == 3 || argc == 5))
    {
      vortan_test::galactic_units(false, 0);
      if(argc == 5)
        {
          All.UnitLength_in_cm         = atof(argv[3]);
          All.UnitVelocity_in_cm_per_s = atof(argv[4]);
          All.derive_units();
        }
      snprintf(All.OutputDir, sizeof(All.OutputDir), "%s/", argv[2]);
      vortan_test::start_coolsfr(c, true);
      printf("threshold %.12e\n", All.PhysDensThresh);
      printf("units %.12e %.12e %.12e %.12e %.12e %.12e %.12e\n", All.UnitDensity_in_cgs, All.UnitPressure_in_cgs, All.UnitTime_in_s,
             All.HubbleParam, All.G, All.UnitMass_in_g, All.UnitLength_in_cm);
      printf("model %.12e %.12e %.12e %.12e %.12e %.12e\n", All.MaxSfrTimescale, All.FactorEVP, All.EgySpecSN, All.EgySpecCold,
             All.FactorSN, All.UnitMass_in_g / All.UnitEnergy_in_cgs);
    }
  else
    {
      fprintf(stderr, "usage: cooling_dump rates | model <dir> [<UnitLength_in_cm> <UnitVelocity_in_cm_per_s>]\n");
      MPI_Finalize();
      return 2;
    }
  fflush(stdout);
  MPI_Finalize();
  return 0;
}
