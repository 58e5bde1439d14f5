// The multiphase model of star-forming gas: its constants, the
// self-consistent density threshold, the effective equation of state and the
// per-step update of the active gas.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cooling_sfr/coolsfr.h"
#include "data/allvars.h"
#include "data/macros.h"
#include "data/mymalloc.h"
#include "io/plain_files.h"
#include "logs/logs.h"

using namespace coolphys;

namespace
{
// Specific energy per kelvin (erg/g/K) of neutral and of fully ionised gas.
const double EGY_PER_K_NEUTRAL = BOLTZMANN / PROTONMASS / GAMMA_MINUS1 / (4 / (1 + 3 * HYDROGEN_MASSFRAC));
const double EGY_PER_K_IONISED = BOLTZMANN / PROTONMASS / GAMMA_MINUS1 / (4 / (8 - 5 * (1 - HYDROGEN_MASSFRAC)));

constexpr double CM2_PER_PC2 = 9.521408719684e36;
// Step of the layers of the star-formation law, and the most steps one layer
// may take (ordinary units need a few thousand).
constexpr double LAYER_DZ           = 0.001;
constexpr long long MAX_LAYER_STEPS = 100000;

// A table file of the model; one that cannot be written is reported, and the
// run goes on without it.
FILE *open_table(const char *path, const char *what)
{
  FILE *fd = open_plain_file(path, "w");
  if(!fd)
    RUN_WARNING("cannot write %s to '%s': %s\n", what, path, strerror(errno));
  return fd;
}

double u4_internal() { return EGY_PER_K_IONISED * 1.0e4 * All.UnitMass_in_g / All.UnitEnergy_in_cgs; }

// The threshold and the tables of the model are those of today.
constexpr double MODEL_REDSHIFT = 0;

// The effective pressure and the cold fraction of star-forming gas at
// densities from rho_lo to rho_hi, tabulated in ln rho and read by cubic
// interpolation through the four nearest nodes; outside that range the state
// is solved directly, as each node is: electron abundance starting from 1.
class eos_table
{
 public:
  eos_table(coolsfr *c, const coolsfr::cooling_context &ctx, double rho_lo, double rho_hi)
      : cs(c), ctx(ctx), gs(c->GasState), DoCool(c->DoCoolData)
  {
    lnrho0 = std::log(rho_lo);
    n      = static_cast<int>(std::ceil((std::log(rho_hi) - lnrho0) / DLNRHO)) + 1;
    if(n < 4)
      n = 4;
    lnP = static_cast<double *>(mymalloc("lnP_eff", n * sizeof(double)));
    xc  = static_cast<double *>(mymalloc("x_cold", n * sizeof(double)));
    for(int k = 0; k < n; k++)
      {
        double P, x;
        solve(std::exp(lnrho0 + k * DLNRHO), &P, &x);
        lnP[k] = std::log(P);
        xc[k]  = x;
      }
  }
  ~eos_table()
  {
    myfree(xc);
    myfree(lnP);
  }

  void state(double rho, double *P, double *x)
  {
    double t = (std::log(rho) - lnrho0) / DLNRHO;
    if(!(t >= 0 && t <= n - 1))
      {
        solve(rho, P, x);
        return;
      }
    int k = static_cast<int>(t) - 1;
    if(k < 0)
      k = 0;
    if(k > n - 4)
      k = n - 4;
    double s = t - k; // position among the nodes k .. k+3
    double w0 = -(s - 1) * (s - 2) * (s - 3) / 6, w1 = s * (s - 2) * (s - 3) / 2, w2 = -s * (s - 1) * (s - 3) / 2,
           w3 = s * (s - 1) * (s - 2) / 6;
    *P = std::exp(w0 * lnP[k] + w1 * lnP[k + 1] + w2 * lnP[k + 2] + w3 * lnP[k + 3]);
    *x = w0 * xc[k] + w1 * xc[k + 1] + w2 * xc[k + 2] + w3 * xc[k + 3];
  }

  void solve(double rho, double *P, double *x)
  {
    double ne = 1.0;
    hot_phase hot;
    cold_phase c = cs->multiphase_state(rho, &ne, ctx, &gs, &DoCool, &hot);
    *P           = GAMMA_MINUS1 * rho * c.egyeff;
    *x           = c.x;
  }

  static constexpr double DLNRHO = 0.002;

 private:
  coolsfr *cs;
  const coolsfr::cooling_context &ctx;
  coolsfr::gas_state gs;
  coolsfr::do_cool_data DoCool;
  double lnrho0;
  int n;
  double *lnP, *xc;
};
}  // namespace

void coolsfr::set_units_sfr()
{
  All.OverDensThresh = All.CritOverDensity * All.OmegaBaryon * 3 * All.Hubble * All.Hubble / (8 * M_PI * All.G);
  All.PhysDensThresh = All.CritPhysDensity * PROTONMASS / HYDROGEN_MASSFRAC / All.UnitDensity_in_cgs;
  All.EgySpecCold    = EGY_PER_K_NEUTRAL * All.TempClouds * All.UnitMass_in_g / All.UnitEnergy_in_cgs;
  All.EgySpecSN      = EGY_PER_K_IONISED * All.TempSupernova * All.UnitMass_in_g / All.UnitEnergy_in_cgs;
  check_multiphase_parameters();
}

multiphase_params coolsfr::multiphase_parameters() const
{
  return multiphase_params{All.PhysDensThresh, All.MaxSfrTimescale, All.FactorEVP, All.EgySpecSN, All.EgySpecCold, All.FactorSN};
}

// Combinations of the parameters that the model divides by or takes roots
// of; the single parameters are checked with the parameter file.
void coolsfr::check_multiphase_parameters()
{
  double heat = All.FactorSN * All.EgySpecSN - (1 - All.FactorSN) * All.EgySpecCold;
  if(!(heat > 0) || !std::isfinite(heat))
    FATAL_ERROR(
        "FactorSN=%g, TempSupernova=%g and TempClouds=%g leave no net supernova heating: FactorSN*EgySpecSN - (1-FactorSN)*EgySpecCold "
        "= %g must be positive\n",
        All.FactorSN, All.TempSupernova, All.TempClouds, heat);
  if(!(All.PhysDensThresh >= 0) || !std::isfinite(All.PhysDensThresh))
    FATAL_ERROR("CritPhysDensity=%g gives the density threshold %g, which is not a non-negative finite number\n", All.CritPhysDensity,
                All.PhysDensThresh);
}

cold_phase coolsfr::multiphase_state(double rho, double *ne, const cooling_context &ctx, gas_state *gs, do_cool_data *DoCool,
                                     hot_phase *hot)
{
  multiphase_params mp = multiphase_parameters();
  *hot                 = multiphase_hot_phase(rho, mp);
  double tcool         = GetCoolingTime(hot->egyhot, rho, ne, ctx, gs, DoCool);
  if(tcool > 0)
    return multiphase_equilibrium(*hot, tcool, mp);
  // a hot phase that does not cool forms no clouds
  return cold_phase{0, 0, hot->egyhot};
}

void coolsfr::init_clouds()
{
  if(All.PhysDensThresh != 0)
    return;

  gas_state gs        = GasState;
  do_cool_data DoCool = DoCoolData;

  double A0     = All.FactorEVP;
  double egyhot = All.EgySpecSN / A0;
  double u4     = u4_internal();
  double dens   = All.ComovingIntegrationOn ? 1.0e6 * 3 * All.Hubble * All.Hubble / (8 * M_PI * All.G)
                                            : 1.0e6 * 1.0e-29 / All.UnitDensity_in_cgs;

  // the threshold and the onset of run-away star formation do not depend on
  // the background; the tables have it
  const cooling_context present = cooling_context_at(MODEL_REDSHIFT);
  cooling_context dark          = present;
  dark.pc                       = photo_current{};

  double ne = 1.0;

  if(!(egyhot > u4))
    FATAL_ERROR(
        "TempSupernova=%g and FactorEVP=%g put the hot phase at the threshold below 10^4 K (EgySpecSN/FactorEVP=%g, u(10^4 K)=%g): no "
        "density threshold follows\n",
        All.TempSupernova, All.FactorEVP, egyhot, u4);

  double tcool = GetCoolingTime(egyhot, dens, &ne, dark, &gs, &DoCool);
  if(!(tcool > 0))
    FATAL_ERROR("the hot phase (T of TempSupernova=%g/FactorEVP=%g) does not cool at the probe density %g: no density threshold\n",
                All.TempSupernova, All.FactorEVP, dens);
  double coolrate = egyhot / tcool / dens;

  double x           = (egyhot - u4) / (egyhot - All.EgySpecCold);
  All.PhysDensThresh = threshold_density(x, coolrate, multiphase_parameters());
  if(!(All.PhysDensThresh > 0) || !std::isfinite(All.PhysDensThresh))
    FATAL_ERROR("FactorSN=%g FactorEVP=%g TempSupernova=%g TempClouds=%g MaxSfrTimescale=%g give the density threshold %g\n",
                All.FactorSN, All.FactorEVP, All.TempSupernova, All.TempClouds, All.MaxSfrTimescale, All.PhysDensThresh);

  mpi_printf(
      "\nA0= %g  \nComputed: PhysDensThresh= %g  (int units)         %g h^2 cm^-3\nEXPECTED FRACTION OF COLD GAS AT THRESHOLD = "
      "%g\n\ntcool=%g dens=%g egyhot=%g\n",
      A0, All.PhysDensThresh, All.PhysDensThresh / (PROTONMASS / HYDROGEN_MASSFRAC / All.UnitDensity_in_cgs), x, tcool, dens, egyhot);

  // onset of run-away star formation: the effective equation of state
  // softer than 4/3
  dens        = 10 * All.PhysDensThresh;
  double neff = 0;
  int probes  = 0;
  hot_phase hot;
  do
    {
      ne          = 0.5;
      cold_phase c = multiphase_state(dens, &ne, dark, &gs, &DoCool, &hot);
      double P1   = GAMMA_MINUS1 * dens * c.egyeff;
      double fac  = 1 / (std::log(dens * 1.025) - std::log(dens));
      dens *= 1.025;
      ne        = 0.5;
      c         = multiphase_state(dens, &ne, dark, &gs, &DoCool, &hot);
      double P2 = GAMMA_MINUS1 * dens * c.egyeff;
      neff      = (std::log(P2) - std::log(P1)) * fac;
    }
  while(neff > 4.0 / 3 && ++probes < MaxRunawayProbes);

  if(neff > 4.0 / 3)
    mpi_printf("No run-away up to dens=%g (%g times the threshold): the effective equation of state stays stiffer than 4/3\n", dens,
               dens / All.PhysDensThresh);
  else
    mpi_printf("Run-away sets in for dens=%g\nDynamic range for quiescent star formation= %g\n", dens, dens / All.PhysDensThresh);

  integrate_sfr(present);

  if(ThisTask == 0 && All.Hubble > 0 && All.G > 0)
    {
      double sigma = 10.0 / All.Hubble * 1.0e-10 / 1.0e-6;
      printf("Isotherm sheet central density: %g   z0=%g\n", M_PI * All.G * sigma * sigma / (2 * GAMMA_MINUS1) / u4,
             GAMMA_MINUS1 * u4 / (2 * M_PI * All.G * sigma));
      fflush(stdout);
    }
}

void coolsfr::integrate_sfr(const cooling_context &ctx)
{
  if(ThisTask != 0 || !WriteMiscFiles)
    return;

  char path[MAXLEN_PATH_EXTRA];
  snprintf(path, sizeof(path), "%seos.txt", All.OutputDir);
  write_eos_table(path, ctx);
  snprintf(path, sizeof(path), "%ssfrrate.txt", All.OutputDir);
  write_sfr_law_table(path, ctx);
}

void coolsfr::write_eos_table(const char *path, const cooling_context &ctx)
{
  FILE *fd = open_table(path, "the effective equation of state");
  if(!fd)
    return;
  gas_state gs        = GasState;
  do_cool_data DoCool = DoCoolData;
  hot_phase hot;
  for(double rho = All.PhysDensThresh; rho <= 1000 * All.PhysDensThresh; rho *= 1.1)
    {
      double ne    = 1.0;
      cold_phase c = multiphase_state(rho, &ne, ctx, &gs, &DoCool, &hot);
      fprintf(fd, "%g %g\n", rho, GAMMA_MINUS1 * rho * c.egyeff);
    }
  if(fclose(fd) != 0)
    RUN_WARNING("writing '%s' failed: %s\n", path, strerror(errno));
}

// Surface densities of gas and of star formation of self-gravitating layers
// in hydrostatic equilibrium on the effective equation of state, for midplane
// densities from the threshold up. Each layer is integrated from its midplane
// in explicit steps of LAYER_DZ (internal length) on
//   d2rho/dz2 = -(gamma_eff - 2) (drho/dz)^2 / rho - 4 pi G rho^3 / (gamma_eff P),
// gamma_eff being the slope of ln P over a factor 1.1 in density, until the
// density has fallen to 1e-4 of the midplane's. The star-forming state is
// read from a table in ln rho (eos_table) instead of being solved twice per
// step; what its interpolation changes lies far below the error of the steps.
void coolsfr::write_sfr_law_table(const char *path, const cooling_context &ctx)
{
  if(!(All.G > 0))
    {
      mpi_printf("SFR: no star-formation law of self-gravitating layers without gravity (G=%g)\n", All.G);
      return;
    }
  FILE *fd = open_table(path, "the star-formation law");
  if(!fd)
    return;

  const double thresh = All.PhysDensThresh;
  const double u4     = u4_internal();
  eos_table tab(this, ctx, thresh, 1.1 * 1.0e4 * thresh);

  const double csigma  = CM2_PER_PC2 * (All.UnitMass_in_g / SOLAR_MASS) * All.HubbleParam / (All.UnitLength_in_cm * All.UnitLength_in_cm);
  const double csfr    = SEC_PER_YEAR / All.UnitTime_in_s * All.UnitMass_in_g / SOLAR_MASS * All.HubbleParam * All.HubbleParam;
  const double fourpiG = 4 * M_PI * All.G;
  const double dz      = LAYER_DZ;

  int ncut      = 0;
  double cut_lo = 0, cut_hi = 0;
  for(double rho0 = thresh; rho0 <= 1.0e4 * thresh; rho0 *= 1.02)
    {
      double rho = rho0, q = 0, sigma = 0, sigmasfr = 0, sigma_u4 = 0;
      long long steps = 0;
      while(rho > 1.0e-4 * rho0)
        {
          if(steps++ == MAX_LAYER_STEPS)
            {
              if(ncut++ == 0)
                cut_lo = rho0;
              cut_hi = rho0;
              break;
            }
          double P, gamma_eff, tsfr = 0, x = 0;
          if(rho > thresh)
            {
              double P1, x1;
              tab.state(rho, &P, &x);
              tab.state(1.1 * rho, &P1, &x1);
              gamma_eff = std::log(P1 / P) / std::log(1.1 * rho / rho);
              tsfr      = std::sqrt(thresh / rho) * All.MaxSfrTimescale;
            }
          else
            {
              P         = GAMMA_MINUS1 * rho * u4;
              gamma_eff = 1;
              sigma_u4 += rho * dz;
            }
          double dq = -(gamma_eff - 2) / rho * q * q - fourpiG * rho * rho * rho / (gamma_eff * P);
          sigma += rho * dz;
          if(tsfr > 0)
            sigmasfr += (1 - All.FactorSN) * rho * x / tsfr * dz;
          rho += q * dz;
          q += dq * dz;
        }
      fprintf(fd, "%g %g %g %g\n", rho0, 2 * sigma * csigma, 2 * sigmasfr * csfr, 2 * sigma_u4 * csigma);
    }

  if(ncut > 0)
    {
      // a unit of length far below the heights of the layers; their rows
      // hold what was summed, and the file says so
      fprintf(fd, "# %d layers with midplane densities from %g to %g were cut after %lld steps of dz=%g before their density fell to "
                  "1e-4 of the midplane's: their columns lack the gas further out\n",
              ncut, cut_lo, cut_hi, MAX_LAYER_STEPS, dz);
      RUN_WARNING("%d layers of the star-formation law in '%s' (midplane densities from %g to %g) were cut after %lld steps of dz=%g "
                  "(UnitLength_in_cm=%g) before their density fell to 1e-4 of the midplane's: their columns lack the gas further out\n",
                  ncut, path, cut_lo, cut_hi, MAX_LAYER_STEPS, dz, All.UnitLength_in_cm);
    }
  if(fclose(fd) != 0)
    RUN_WARNING("writing '%s' failed: %s\n", path, strerror(errno));
}

void coolsfr::cooling_and_starformation(simparticles *Sp)
{
  Logs.timer_start(CPU_COOLING_SFR);

  for(int bin = 0; bin < TIMEBINS; bin++)
    if(Sp->TimeBinSynchronized[bin])
      Sp->TimeBinSfr[bin] = 0;

  const cooling_context ctx = cooling_context_at(All.cf_redshift);
  gas_state gs         = GasState;
  do_cool_data DoCool  = DoCoolData;
  multiphase_params mp = multiphase_parameters();
  const double msun_per_year = (All.UnitMass_in_g / SOLAR_MASS) / (All.UnitTime_in_s / SEC_PER_YEAR);

  for(int idx = 0; idx < Sp->TimeBinsHydro.NActiveParticles; idx++)
    {
      int i = Sp->TimeBinsHydro.ActiveParticleList[idx];
      if(i < 0)
        continue;
      particle_data &P      = Sp->P[i];
      sph_particle_data &SP = Sp->SphP[i];
      if(P.getType() != 0 || Sp->is_deleted(i))
        continue;

      double dt    = (P.TimeBinHydro ? (static_cast<integertime>(1) << P.TimeBinHydro) : 0) * All.Timebase_interval;
      double dtime = dt * All.cf_atime / All.cf_atime_hubble_a;
      double rho   = SP.Density * All.cf_a3inv;

      bool starforming = rho >= All.PhysDensThresh && rho > 0;
      if(All.ComovingIntegrationOn && SP.Density < All.OverDensThresh)
        starforming = false;

      if(!starforming)
        {
          SP.Sfr = 0;
          cool_sph_particle(Sp, i, ctx, &gs, &DoCool);
        }
      else
        {
          double ne = SP.Ne;
          hot_phase hot;
          cold_phase c = multiphase_state(rho, &ne, ctx, &gs, &DoCool, &hot);
          SP.Ne        = ne;

          double cloudmass = c.x * P.getMass();
          double u         = utherm_from_entropy(SP.Entropy, rho);
          double tsfr      = std::fmax(hot.tsfr, dtime);

          if(dt > 0 && P.TimeBinHydro != 0)
            {
              double unew;
              if(u > c.egyeff)
                {
                  double ne_cool = ne;
                  unew           = std::fmax(DoCooling(u, rho, dtime, &ne_cool, ctx, &gs, &DoCool), c.egyeff);
                }
              else
                unew = relax_to_effective_energy(u, c, hot, tsfr, dtime, mp);

              u          = unew < All.MinEgySpec ? All.MinEgySpec : unew;
              SP.Entropy = SP.EntropyPred = entropy_from_utherm(u, rho);
              SP.DtEntropy                = 0;
              SP.set_thermodynamic_variables();
            }

          if(u > 1.01 * c.egyeff)
            SP.Sfr = 0;
          else
            SP.Sfr = (1 - All.FactorSN) * cloudmass / tsfr * msun_per_year;
        }

      Sp->TimeBinSfr[P.TimeBinHydro] += SP.Sfr;
    }

  Logs.timer_stop(CPU_COOLING_SFR);
}
