// Set-up shared by the cooling and star-formation tests: the allocator, the
// unit systems, a started coolsfr object and synthetic gas records whose
// densities and energies the test sets (no SPH involved).
#ifndef VORTAN_TESTS_COOLSFR_SETUP_H
#define VORTAN_TESTS_COOLSFR_SETUP_H

#include <cstdio>
#include <cstring>

#include "mpi_utils/islands.h"
#include "support/allocator.h"
#include "cooling_sfr/coolsfr.h"
#include "data/allvars.h"
#include "data/simparticles.h"
#include "logs/logs.h"

namespace vortan_test
{
// kpc/h, 1e10 Msun/h, km/s, h = 0.7, with the model parameters of the
// examples. comoving: a run in scale factor at a; otherwise in time at t = a.
inline void galactic_units(bool comoving, double a)
{
  All.UnitLength_in_cm         = 3.085678e21;
  All.UnitMass_in_g            = 1.989e43;
  All.UnitVelocity_in_cm_per_s = 1e5;
  All.GravityConstantInternal  = 0;
  All.HubbleParam              = 0.7;
  All.Hubble                   = 0.1;
  All.Omega0                   = 0.3;
  All.OmegaLambda              = 0.7;
  All.OmegaBaryon              = 0.04;
  All.ComovingIntegrationOn    = comoving;
  All.derive_units();
  All.TimeBegin = All.Time = a;
  All.set_cosmo_factors_for_current_time();

  All.CritOverDensity = 57.7;
  All.CritPhysDensity = 0;
  All.FactorSN        = 0.1;
  All.FactorEVP       = 1000;
  All.TempSupernova   = 1e8;
  All.TempClouds      = 1000;
  All.MaxSfrTimescale = 1.5;
  All.MinEgySpec      = 0;
  All.SofteningClassOfPartType[0] = 0;
  All.SofteningClassOfPartType[4] = 1;
  snprintf(All.TreecoolFile, sizeof(All.TreecoolFile), "%s", VORTAN_UV_BACKGROUND);
}

// Physical hydrogen number density (cm^-3) as an internal mass density.
inline double density_of_nH(double nH)
{
  return nH * PROTONMASS / HYDROGEN_MASSFRAC / (All.UnitDensity_in_cgs * All.HubbleParam * All.HubbleParam);
}

// Specific energy (internal units) of gas at temperature T with electron
// abundance ne per hydrogen nucleus.
inline double energy_of(double T, double ne) { return coolphys::energy_of_temperature(T, ne) * All.UnitDensity_in_cgs / All.UnitPressure_in_cgs; }

// The tables, the background and the model constants, as begrun1 sets them up.
inline void start_coolsfr(coolsfr &c, bool with_threshold = true)
{
  c.initcomm(Shmem.SimulationComm);
  All.initcomm(Shmem.SimulationComm);
  c.set_units_sfr();
  c.InitCool();
  if(with_threshold)
    c.init_clouds();
}

// The cooling context of the units and the clock set last, as the driver of
// a step builds it.
inline coolsfr::cooling_context context_now(const coolsfr &c) { return c.cooling_context_at(All.cf_redshift); }

// n gas records on this task, all active in hydro and gravity bin `bin`,
// of mass m at physical density rho and specific energy u.
struct gas_scene
{
  simparticles sp{Shmem.SimulationComm};

  gas_scene(int n, int maxpart, int bin, double m, double rho, double u)
  {
    const double center[3] = {0, 0, 0};
    sp.set_region(center, 8.0);
    sp.MaxPart    = maxpart;
    sp.MaxPartSph = n;
    sp.TimeBinsHydro.timebins_init("Hydro", &sp.MaxPartSph);
    sp.TimeBinsGravity.timebins_init("Gravity", &sp.MaxPart);
    sp.allocate_memory();
    sp.NumPart = sp.NumGas = n;
    sp.TotNumPart = sp.TotNumGas = static_cast<long long>(n) * sp.NTask;
    for(int b = 0; b < TIMEBINS; b++)
      sp.TimeBinSynchronized[b] = 1;
    for(int i = 0; i < n; i++)
      {
        sp.P[i].setType(0);
        sp.P[i].setMass(m);
        sp.P[i].ID.set(1 + sp.ThisTask * n + i);
        sp.P[i].TimeBinGrav = sp.P[i].TimeBinHydro = bin;
        set_gas(i, rho, u);
        sp.SphP[i].Ne = 1;
      }
    sp.reconstruct_timebins();
  }
  ~gas_scene() { sp.free_memory(); }

  void set_gas(int i, double rho, double u)
  {
    sph_particle_data &s = sp.SphP[i];
    s.Density            = rho / All.cf_a3inv;
    s.Entropy = s.EntropyPred = entropy_from_utherm(u, rho);
    s.set_thermodynamic_variables();
  }
  double energy(int i) const { return sp.get_utherm_from_entropy(i); }
};

}  // namespace vortan_test

#endif
