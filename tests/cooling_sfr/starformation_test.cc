// The multiphase model and star formation on synthetic gas records (densities
// and energies set here, no SPH), on one and two tasks.
#include <gtest/gtest.h>
#include <mpi.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/allocator_env.h"
#include "coolsfr_setup.h"
#include "system/system.h"

using namespace coolphys;

static ::testing::Environment *const env =
    ::testing::AddGlobalTestEnvironment(new vortan_test::AllocatorEnvironment(64, "starformation_out"));

namespace
{
// The model in galactic units with its self-consistent threshold, computed
// once; tests that change the clock or the units set them again.
coolsfr &model()
{
  static coolsfr c;
  static double thresh = 0;
  if(thresh == 0)
    {
      vortan_test::galactic_units(false, 0);
      vortan_test::start_coolsfr(c);
      thresh = All.PhysDensThresh;
    }
  vortan_test::galactic_units(false, 0);
  c.set_units_sfr();
  All.PhysDensThresh = thresh;
  All.Ti_Current        = 0;
  All.Timebase_interval = 1.0e-9;
  return c;
}

double msun_per_year() { return (All.UnitMass_in_g / SOLAR_MASS) / (All.UnitTime_in_s / SEC_PER_YEAR); }

hot_phase hot_of(double rho) { return multiphase_hot_phase(rho, model().multiphase_parameters()); }

cold_phase state_of(double rho)
{
  coolsfr &c = model();
  double ne  = 1;
  hot_phase h;
  return c.multiphase_state(rho, &ne, vortan_test::context_now(c), &c.GasState, &c.DoCoolData, &h);
}

double dtime_of_bin(int bin) { return bin ? (static_cast<integertime>(1) << bin) * All.Timebase_interval : 0; }

long long sum_over_tasks(long long v, MPI_Comm comm)
{
  long long s;
  MPI_Allreduce(&v, &s, 1, MPI_LONG_LONG, MPI_SUM, comm);
  return s;
}
}  // namespace

// At the threshold the effective pressure is that of ionised gas at 10^4 K,
// which is what the threshold is derived from.
TEST(Multiphase, EffectivePressureAtThresholdIsThatOfTenThousandKelvinGas)
{
  model(); // Newtonian: no background
  double thresh = All.PhysDensThresh;
  double u4     = vortan_test::energy_of(1e4, 1 + 2 * YHELIUM);
  cold_phase s  = state_of(thresh);
  EXPECT_NEAR(s.egyeff / u4, 1, 1e-2); // up to the small terms the threshold derivation leaves out
  EXPECT_GT(s.x, 0.85);
  EXPECT_LT(s.x, 1);
  // the cold fraction balances evaporation and cooling: y (1 - x)^2 = x
  EXPECT_NEAR(s.y * (1 - s.x) * (1 - s.x), s.x, 1e-9);
  // and the threshold as a hydrogen density (h^2 cm^-3) is the known one of
  // this model: of order 0.1 cm^-3
  double nH = thresh * All.UnitDensity_in_cgs * HYDROGEN_MASSFRAC / PROTONMASS;
  EXPECT_GT(nH, 0.1);
  EXPECT_LT(nH, 0.5);
}

// The cold fraction solves y (1 - x)^2 = x for every ratio y of the
// star-formation to the cooling time, also where the star-formation time is
// tiny (a threshold far below the gas) and x tends to y.
TEST(Multiphase, ColdFractionForAllRatiosOfTheTimeScales)
{
  // heating per unit cold mass 0.5 and egyhot 0.5: y = tsfr / tcool = 1 / tcool
  const multiphase_params mp{1, 1, 1, 1, 0, 0.5};
  const hot_phase h{1, 0, 0.5};
  for(double y : {1e-300, 1e-30, 1e-12, 1e-6, 1e-2, 1.0, 1e2, 1e6})
    {
      cold_phase c = multiphase_equilibrium(h, 1 / y, mp);
      EXPECT_NEAR(c.y / y, 1, 1e-15) << y;
      EXPECT_GT(c.x, 0) << y;
      EXPECT_LT(c.x, 1) << y;
      EXPECT_NEAR(c.y * (1 - c.x) * (1 - c.x) / c.x, 1, 1e-9) << y;
    }
}

TEST(Multiphase, StarFormationTimeScaleFallsAsInverseRootOfDensity)
{
  coolsfr &c                    = model();
  const double thresh           = All.PhysDensThresh;
  const std::vector<double> fac = {1, 3, 10, 30, 100};
  vortan_test::gas_scene g(fac.size(), fac.size(), 0, 1e-4, thresh, 1);
  for(size_t i = 0; i < fac.size(); i++)
    g.set_gas(i, fac[i] * thresh, state_of(fac[i] * thresh).egyeff);

  c.cooling_and_starformation(&g.sp);

  for(size_t i = 0; i < fac.size(); i++)
    {
      double rho = fac[i] * thresh;
      double x   = state_of(rho).x;
      ASSERT_GT(g.sp.SphP[i].Sfr, 0) << fac[i];
      double tsfr = (1 - All.FactorSN) * x * 1e-4 / (g.sp.SphP[i].Sfr / msun_per_year());
      EXPECT_NEAR(tsfr * std::sqrt(fac[i]) / All.MaxSfrTimescale, 1, 1e-6) << fac[i];
      // in time bin 0 the energy stays as it was
      EXPECT_NEAR(g.energy(i) / state_of(rho).egyeff, 1, 1e-6);
    }
}

// Which particles form stars, and at what rate, after one update.
TEST(Multiphase, UpdateOfActiveGas)
{
  coolsfr &c          = model();
  const double thresh = All.PhysDensThresh;
  const double m      = 1e-4;
  const double u_eff2 = state_of(2 * thresh).egyeff;

  struct
  {
    const char *name;
    double rho, u;
    int bin;
    bool comoving_at_high_z;
    bool forms_stars;
  } cases[] = {
      {"exactly at the threshold", thresh, state_of(thresh).egyeff, 10, false, true},
      {"just below the threshold", thresh * (1 - 1e-9), vortan_test::energy_of(1e6, 1.16), 10, false, false},
      {"relaxes from below towards the effective energy", 2 * thresh, 0.5 * u_eff2, 10, false, true},
      {"too hot after its step", 2 * thresh, 100 * u_eff2, 2, false, false},
      {"a step longer than the star-formation time scale", 2 * thresh, u_eff2, 28, false, true},
      {"above the physical threshold but not overdense at a = 0.01", 2 * thresh, u_eff2, 10, true, false},
  };
  for(auto &cs : cases)
    {
      SCOPED_TRACE(cs.name);
      if(cs.comoving_at_high_z)
        {
          vortan_test::galactic_units(true, 0.01);
          c.set_units_sfr();
          All.PhysDensThresh = thresh;
          ASSERT_LT(2 * thresh / All.cf_a3inv, All.OverDensThresh);
        }
      vortan_test::gas_scene g(1, 1, cs.bin, m, cs.rho, cs.u);
      g.sp.SphP[0].DtEntropy = 7;
      double u0              = g.energy(0);
      c.cooling_and_starformation(&g.sp);
      double u1  = g.energy(0);
      double sfr = g.sp.SphP[0].Sfr;
      EXPECT_EQ(sfr > 0, cs.forms_stars);
      EXPECT_EQ(g.sp.TimeBinSfr[cs.bin], sfr);

      double dtime = dtime_of_bin(cs.bin) * All.cf_atime / All.cf_atime_hubble_a;
      if(cs.forms_stars)
        {
          cold_phase s = state_of(cs.rho);
          double tsfr  = std::fmax(hot_of(cs.rho).tsfr, dtime);
          EXPECT_NEAR(sfr / msun_per_year() * tsfr / ((1 - All.FactorSN) * s.x * m), 1, 1e-6);
          EXPECT_EQ(g.sp.SphP[0].DtEntropy, 0);
          if(cs.u < s.egyeff)
            {
              EXPECT_GT(u1, u0);
              EXPECT_LT(u1, s.egyeff);
            }
          if(dtime > hot_of(cs.rho).tsfr)
            EXPECT_NEAR(tsfr / dtime, 1, 1e-12);
        }
      else if(cs.rho >= thresh && !cs.comoving_at_high_z)
        {
          // hotter than the effective energy: cooled, not below it, yet too hot
          EXPECT_LT(u1, u0);
          EXPECT_GT(u1, 1.01 * state_of(cs.rho).egyeff);
        }
      else
        {
          // ordinary cooling: hot gas loses energy, DtEntropy is left alone
          EXPECT_LT(u1, u0);
          EXPECT_EQ(g.sp.SphP[0].DtEntropy, 7);
          EXPECT_NE(g.sp.SphP[0].Ne, 1);
        }
      model();
    }
}

// p = 0.5 over a step: converted with probability 1 - exp(-0.5); metals 0.02
// (1 - exp(-0.5)), of which a converted particle keeps only the first part.
TEST(StarFormation, ConversionProbabilityOverManyParticles)
{
  model();
  const int n = 4000, bin = 12;
  const double m = 1e-4, p = 0.5, frac = 1 - std::exp(-p);
  vortan_test::gas_scene g(n, n, bin, m, 2 * All.PhysDensThresh, 1);
  coolsfr c(Shmem.SimulationComm);
  double dtime = dtime_of_bin(bin);
  for(int i = 0; i < n; i++)
    {
      g.sp.SphP[i].Sfr = p * m / dtime * msun_per_year();
      g.sp.TimeBinSfr[bin] += g.sp.SphP[i].Sfr;
    }
  double sfr_before = g.sp.TimeBinSfr[bin];

  std::string logname = std::string(All.OutputDir) + "sfr_test.txt";
  if(c.ThisTask == 0)
    Logs.FdSfr = fopen(logname.c_str(), "w");
  All.Time     = 0.75;
  All.TimeStep = 0.01;
  init_rng(c.ThisTask);
  testing::internal::CaptureStdout();
  c.sfr_create_star_particles(&g.sp);
  std::string out = testing::internal::GetCapturedStdout();

  // three deviates per candidate, in order, and no others
  gsl_rng *fresh = gsl_rng_alloc(gsl_rng_ranlxd1);
  gsl_rng_set(fresh, 42 + c.ThisTask);
  for(int k = 0; k < 3 * n; k++)
    gsl_rng_uniform(fresh);
  EXPECT_EQ(gsl_rng_uniform(fresh), get_random_number());
  gsl_rng_free(fresh);

  int converted = 0;
  double sfr_converted = 0;
  for(int i = 0; i < n; i++)
    {
      const particle_data &P = g.sp.P[i];
      double z               = g.sp.SphP[i].Metallicity;
      EXPECT_EQ(P.Metallicity, z);
      if(P.getType() == 4)
        {
          converted++;
          sfr_converted += g.sp.SphP[i].Sfr;
          EXPECT_EQ(P.StellarAge, All.Time);
          EXPECT_EQ(P.getSofteningClass(), All.SofteningClassOfPartType[4]);
          EXPECT_GT(z, 0);
          EXPECT_LT(z, METAL_YIELD * frac);
        }
      else
        EXPECT_NEAR(z, METAL_YIELD * frac, 1e-7 * z);
    }
  long long k = sum_over_tasks(converted, c.Communicator), N = static_cast<long long>(n) * c.NTask;
  double sigma = std::sqrt(N * frac * (1 - frac));
  EXPECT_LT(std::fabs(k - N * frac), 4 * sigma) << k << " of " << N;
  EXPECT_EQ(g.sp.TotNumGas, N - k);
  EXPECT_NEAR(g.sp.TimeBinSfr[bin], sfr_before - sfr_converted, 1e-9 * sfr_before);

  if(c.ThisTask == 0)
    {
      EXPECT_NE(out.find("SFR: spawned 0 stars, converted " + std::to_string(k) + " gas particles into stars"), std::string::npos) << out;
      fclose(Logs.FdSfr);
      Logs.FdSfr = nullptr;
      std::ifstream f(logname);
      double t, sum_sm, sfrrate, rate, mstars, cum;
      f >> t >> sum_sm >> sfrrate >> rate >> mstars >> cum;
      EXPECT_EQ(t, 0.75);
      EXPECT_NEAR(sum_sm / (N * m * frac), 1, 1e-5);
      EXPECT_NEAR(mstars / (k * m), 1, 1e-5);
      EXPECT_EQ(cum, mstars);
      EXPECT_NEAR(rate / (sum_sm / All.TimeStep * msun_per_year()), 1, 1e-5);
    }
}

// Without star-forming gas nothing is drawn or printed, yet the log line is
// written; the first step (TimeStep 0) logs a rate of 0.
TEST(StarFormation, NoStarsStillALogLine)
{
  model();
  vortan_test::gas_scene g(10, 10, 5, 1e-4, 0.5 * All.PhysDensThresh, 1);
  coolsfr c(Shmem.SimulationComm);
  std::string logname = std::string(All.OutputDir) + "sfr_none.txt";
  if(c.ThisTask == 0)
    Logs.FdSfr = fopen(logname.c_str(), "w");
  All.TimeStep = 0;
  init_rng(c.ThisTask);
  double first = gsl_rng_uniform(random_generator);
  init_rng(c.ThisTask);
  testing::internal::CaptureStdout();
  c.sfr_create_star_particles(&g.sp);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(get_random_number(), first);
  EXPECT_EQ(out.find("SFR:"), std::string::npos) << out;
  for(int i = 0; i < 10; i++)
    EXPECT_EQ(g.sp.SphP[i].Metallicity, 0);
  if(c.ThisTask == 0)
    {
      fclose(Logs.FdSfr);
      Logs.FdSfr = nullptr;
      std::ifstream f(logname);
      double v[6];
      for(double &x : v)
        ASSERT_TRUE(f >> x);
      EXPECT_EQ(v[3], 0);
    }
}

// A star carved out of a gas particle: the mass is split, the star joins the
// gravity bins and gets the next free identifier, in task order.
TEST(StarFormation, SpawnedStarsGetConsecutiveNewIdentifiers)
{
  model();
  const int n = 3;
  vortan_test::gas_scene g(n, 2 * n, 4, 1.0, 2 * All.PhysDensThresh, 1);
  coolsfr c(Shmem.SimulationComm);
  All.MaxID = 0;
  All.Time  = 0.5;
  init_rng(c.ThisTask);

  // task t spawns from its first t + 1 particles
  int nspawn = std::min(n, c.ThisTask + 1);
  double sum = 0;
  for(int i = 0; i < nspawn; i++)
    c.make_star(&g.sp, i, 1.0, 0.25, &sum);
  EXPECT_EQ(c.stars_spawned, nspawn);
  EXPECT_EQ(sum, 0.25 * nspawn);

  c.altogether_spawned = c.stars_spawned;
  MPI_Allreduce(&c.altogether_spawned, &c.tot_altogether_spawned, 1, MPI_INT, MPI_SUM, c.Communicator);
  c.assign_ids_to_spawned_stars(&g.sp);

  MyIDType first = n * c.NTask + 1;
  for(int t = 0; t < c.ThisTask; t++)
    first += std::min(n, t + 1);
  for(int i = 0; i < nspawn; i++)
    {
      const particle_data &s = g.sp.P[n + i];
      EXPECT_EQ(s.ID.get(), first + i);
      EXPECT_EQ(s.getType(), 4);
      EXPECT_EQ(s.getMass(), 0.25);
      EXPECT_EQ(s.StellarAge, 0.5);
      EXPECT_EQ(g.sp.P[i].getMass(), 0.75);
      EXPECT_EQ(g.sp.P[i].getType(), 0);
    }
  EXPECT_EQ(All.MaxID, static_cast<MyIDType>(n * c.NTask + c.tot_altogether_spawned));
  // the stars follow their gas particles in the gravity bin list
  EXPECT_EQ(g.sp.TimeBinsGravity.TimeBinCount[4], n + nspawn);
  EXPECT_EQ(g.sp.TimeBinsGravity.NextInTimeBin[0], nspawn > 0 ? n : 1);
}

// A star-forming particle may turn at most a tenth of its mass into stars
// per step, as far as the timeline can resolve; the stored rate is in solar
// masses per year.
TEST(StarFormation, TimestepLimitUsesTheRateInInternalUnits)
{
  model();
  vortan_test::gas_scene g(1, 1, 4, 1e-4, 2 * All.PhysDensThresh, 1);
  All.MaxSizeTimestep = 1;
  All.MinSizeTimestep = 0;
  All.ErrTolIntAccuracy = 0.025;
  All.CourantFac        = 0.15;
  All.Timebase_interval = 1.0 / (1 << 29);
  sph_particle_data &s  = g.sp.SphP[0];
  s.Hsml                = 1.0e10;
  s.CurrentMaxTiStep    = 1.0e30;
  for(double sfr : {1.0, 10.0, 100.0})
    {
      s.Sfr              = sfr;
      double dt          = 0.1 * 1e-4 / (sfr / msun_per_year());
      integertime ti     = g.sp.get_timestep_hydro(0);
      EXPECT_NEAR(ti * All.Timebase_interval, dt, All.Timebase_interval) << sfr;
    }
  // a limit below the shortest step of the timeline (a star-formation time
  // far below it) gives that step, or MinSizeTimestep where that is longer
  s.Sfr = 1e20 * msun_per_year();
  EXPECT_EQ(g.sp.get_timestep_hydro(0), 2);
  All.MinSizeTimestep = 100.5 * All.Timebase_interval;
  EXPECT_EQ(g.sp.get_timestep_hydro(0), 100);
  All.MinSizeTimestep = 0;
}

// The tables of the model go to the output directory; one that cannot be
// written is reported and the run goes on. A threshold given as a parameter
// needs neither.
TEST(Multiphase, TablesInTheOutputDirectory)
{
  coolsfr &c = model();
  double thresh = All.PhysDensThresh;
  std::string eos = std::string(All.OutputDir) + "eos.txt", law = std::string(All.OutputDir) + "sfrrate.txt";
  remove(eos.c_str());
  remove(law.c_str());
  MPI_Barrier(c.Communicator);

  All.PhysDensThresh = 0;
  c.init_clouds();
  EXPECT_NEAR(All.PhysDensThresh / thresh, 1, 1e-12);
  if(c.ThisTask == 0)
    {
      std::ifstream f(eos);
      int rows = 0;
      double rho, P, rho_first = 0;
      while(f >> rho >> P)
        if(rows++ == 0)
          rho_first = rho;
      EXPECT_EQ(rows, 73);
      EXPECT_NEAR(rho_first / thresh, 1, 1e-5);

      std::ifstream g(law);
      rows = 0;
      double r0, sigma, sfr, sigma4, last_sigma = 0, last_sfr = -1;
      while(g >> r0 >> sigma >> sfr >> sigma4)
        {
          rows++;
          EXPECT_GT(sigma, last_sigma);
          EXPECT_GT(sfr, last_sfr);
          last_sigma = sigma;
          last_sfr   = sfr;
        }
      EXPECT_EQ(rows, 466);
    }

  char saved[MAXLEN_PATH];
  snprintf(saved, sizeof(saved), "%s", All.OutputDir);
  snprintf(All.OutputDir, sizeof(All.OutputDir), "/nonexistent-vortan-dir/");
  All.PhysDensThresh = 0;
  c.MaxRunawayProbes = 3;
  testing::internal::CaptureStdout();
  c.init_clouds();
  std::string out = testing::internal::GetCapturedStdout();
  snprintf(All.OutputDir, sizeof(All.OutputDir), "%s", saved);
  c.MaxRunawayProbes = 2000;
  EXPECT_NEAR(All.PhysDensThresh / thresh, 1, 1e-12);
  if(c.ThisTask == 0)
    {
      EXPECT_NE(out.find("cannot write the effective equation of state to '/nonexistent-vortan-dir/eos.txt'"), std::string::npos)
          << out;
      EXPECT_NE(out.find("cannot write the star-formation law to '/nonexistent-vortan-dir/sfrrate.txt'"), std::string::npos) << out;
      EXPECT_NE(out.find("No run-away up to dens="), std::string::npos) << out;
    }

  All.CritPhysDensity = 0.1;
  c.set_units_sfr();
  testing::internal::CaptureStdout();
  c.init_clouds();
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  EXPECT_NEAR(All.PhysDensThresh * All.UnitDensity_in_cgs * HYDROGEN_MASSFRAC / PROTONMASS, 0.1, 1e-12);
  model();
}

// The threshold and the tables of the model are those of today, worked out
// without moving the run's clock: a comoving run at z = 3 that began at z = 4
// keeps its time and cosmological factors, everything but the threshold stays
// as it was, and the threshold does not depend on the time of the start.
TEST(Multiphase, StartUpLeavesTheRunDataAlone)
{
  coolsfr &c = model();
  double thresh[2];
  int k = 0;
  for(double a : {0.25, 0.5})
    {
      vortan_test::galactic_units(true, a);
      All.TimeBegin = 0.2;
      c.set_units_sfr();
      All.PhysDensThresh = 0;
      std::vector<char> before(All.get_data_size());
      memcpy(before.data(), All.get_data_ptr(), before.size());
      testing::internal::CaptureStdout();
      c.init_clouds();
      testing::internal::GetCapturedStdout();
      thresh[k++]        = All.PhysDensThresh;
      All.PhysDensThresh = 0;
      EXPECT_EQ(All.Time, a);
      EXPECT_EQ(memcmp(before.data(), All.get_data_ptr(), before.size()), 0) << "a=" << a;
    }
  EXPECT_GT(thresh[0], 0);
  EXPECT_EQ(thresh[0], thresh[1]);
  model();
}

// Parameters the model cannot work with are refused with the other
// parameter-file errors, by name.
TEST(Multiphase, ParametersRefusedByName)
{
  struct
  {
    double *param;
    double value;
    const char *message;
  } cases[] = {
      {&All.FactorEVP, 0, "FactorEVP=0 must be positive"},
      {&All.MaxSfrTimescale, 0, "MaxSfrTimescale=0 must be positive"},
      {&All.MaxSfrTimescale, -1, "MaxSfrTimescale=-1 must be positive"},
      {&All.FactorSN, 0, "FactorSN=0 must lie between 0 and 1"},
      {&All.FactorSN, 1, "FactorSN=1 must lie between 0 and 1"},
      {&All.TempClouds, 0, "TempClouds=0 must be positive"},
      {&All.TempSupernova, 500, "TempSupernova=500 must be larger than TempClouds=1000"},
      {&All.CritPhysDensity, -1, "CritPhysDensity=-1 must not be negative"},
      {&All.CritOverDensity, -1, "CritOverDensity=-1 must not be negative"},
  };
  for(auto &cs : cases)
    {
      model();
      // the rest of a valid parameter set
      All.ICFormat = 3, All.NumFilesPerSnapshot = 1, All.MaxMemSize = 100, All.TimeBegin = 0, All.TimeMax = 1;
      All.MaxSizeTimestep = 0.01, All.ErrTolTheta = All.ErrTolThetaMax = All.ErrTolForceAcc = All.ErrTolIntAccuracy = 0.1;
      All.CourantFac = 0.1, All.TypeOfOpeningCriterion = 1, All.DesNumNgb = 64, All.TopNodeFactor = 2.5;
      All.ActivePartFracForNewDomainDecomp = 0.01, All.TimeBetSnapshot = 0.1, All.TimeBetStatistics = 0.1;
      All.OutputListOn = 0, All.TimeLimitCPU = 100, All.CpuTimeBetRestartFile = 100, All.InitGasTemp = 0;
      ASSERT_EQ(All.validate_values(), 0);
      *cs.param = cs.value;
      testing::internal::CaptureStdout();
      int bad         = All.validate_values();
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(bad, 1) << cs.message;
      EXPECT_NE(out.find(std::string("Error in parameter file: ") + cs.message), std::string::npos) << out;
    }
  model();
}
