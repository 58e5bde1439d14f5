// Radiative cooling on one task: temperatures of given energies, the implicit
// update, the edges of the rate table, the ionising background as read and
// interpolated, and the equilibrium of photo-ionised gas.
#include <gtest/gtest.h>
#include <mpi.h>
#include <sys/stat.h>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/allocator_env.h"
#include "coolsfr_setup.h"
#include "data/mymalloc.h"

using namespace coolphys;

static ::testing::Environment *const env =
    ::testing::AddGlobalTestEnvironment(new vortan_test::AllocatorEnvironment(64, "cooling_out"));

namespace
{
coolsfr &cooling()
{
  static coolsfr c;
  static bool started = false;
  if(!started)
    {
      vortan_test::galactic_units(false, 0);
      vortan_test::start_coolsfr(c, false);
      started = true;
    }
  return c;
}

double rho_cgs_of_nH(double nH) { return nH * PROTONMASS / HYDROGEN_MASSFRAC; }

// Temperature of specific energy u (cgs) at density rho (cgs) with the
// equilibrium electron abundance, by bisection in log T: independent of the
// damped iteration of the code.
double temperature_of(coolsfr &c, const coolsfr::cooling_context &ctx, double u, double rho)
{
  coolsfr::gas_state gs = c.GasState;
  coolsfr::do_cool_data dc{};
  double lo = c.Tmin, hi = 10;
  for(int k = 0; k < 100; k++)
    {
      double mid = 0.5 * (lo + hi), umid, ne = 1;
      c.rate_and_energy_at(mid, rho, &ne, ctx, &gs, &dc, &umid);
      (umid < u ? lo : hi) = mid;
    }
  return std::pow(10.0, 0.5 * (lo + hi));
}

double net_rate_at(coolsfr &c, const coolsfr::cooling_context &ctx, double T, double rho)
{
  coolsfr::gas_state gs = c.GasState;
  coolsfr::do_cool_data dc{};
  double ne = 1, u;
  return c.rate_and_energy_at(std::log10(T), rho, &ne, ctx, &gs, &dc, &u);
}

std::string write_file(const std::string &name, const std::string &text)
{
  std::string path = std::string(All.OutputDir) + name;
  FILE *fd         = fopen(path.c_str(), "w");
  fputs(text.c_str(), fd);
  fclose(fd);
  return path;
}
}  // namespace

TEST(Cooling, TemperatureOfAnEnergyHasTheMeanMolecularWeightOfNeutralOrIonisedGas)
{
  coolsfr &c = cooling();
  const coolsfr::cooling_context ctx = vortan_test::context_now(c);
  const double mu_neutral = 4 / (1 + 3 * HYDROGEN_MASSFRAC), mu_ionised = 4 / (8 - 5 * (1 - HYDROGEN_MASSFRAC));
  struct
  {
    double T, mu, ne;
  } cases[] = {{20, mu_neutral, 0}, {300, mu_neutral, 0}, {3000, mu_neutral, 0}, {1e6, mu_ionised, 1 + 2 * YHELIUM},
               {1e7, mu_ionised, 1 + 2 * YHELIUM}, {3e9, mu_ionised, 1 + 2 * YHELIUM}};
  for(double nH : {1e-4, 1.0})
    for(auto cs : cases)
      {
        double u  = cs.T / (GAMMA_MINUS1 * MHBOLTZ * cs.mu);
        double ne = 1;
        double T  = c.convert_u_to_temp(u, rho_cgs_of_nH(nH), &ne, ctx, &c.GasState, &c.DoCoolData);
        EXPECT_NEAR(T / cs.T, 1, 2e-3) << "T=" << cs.T << " nH=" << nH;
        EXPECT_NEAR(ne, cs.ne, 1e-3) << "T=" << cs.T << " nH=" << nH;
      }
}

// u_new - u_old = (nH^2 / rho) * Lambda_net(T(u_new)) * dt, with T(u_new)
// found independently; heating raises and cooling lowers the energy.
TEST(Cooling, ImplicitUpdateSatisfiesItsEquation)
{
  coolsfr &c = cooling();
  for(bool comoving : {false, true})
    {
      vortan_test::galactic_units(comoving, 0.25); // z = 3 with the background
      const coolsfr::cooling_context ctx = vortan_test::context_now(c);
      ASSERT_EQ(ctx.pc.J_UV != 0, comoving);
      for(double T : {300.0, 1.2e4, 3e4, 2e5, 1e6, 3e7})
        for(double nH : {1e-5, 1e-2, 10.0})
          for(double steps : {0.03, 1.0, 30.0})
            {
              double rho  = vortan_test::density_of_nH(nH);
              double u    = vortan_test::energy_of(T, T > 1e4 ? 1 + 2 * YHELIUM : 0);
              double ne   = 1;
              double tc   = c.GetCoolingTime(u, rho, &ne, ctx, &c.GasState, &c.DoCoolData);
              double dt   = tc > 0 ? steps * tc : steps * 1e-3;
              double unew = c.DoCooling(u, rho, dt, &ne, ctx, &c.GasState, &c.DoCoolData);

              double rho_cgs = rho * All.UnitDensity_in_cgs * All.HubbleParam * All.HubbleParam;
              double nHcgs   = HYDROGEN_MASSFRAC * rho_cgs / PROTONMASS;
              double to_cgs  = All.UnitPressure_in_cgs / All.UnitDensity_in_cgs;
              double uo = u * to_cgs, un = unew * to_cgs;
              double c_dt = nHcgs * nHcgs / rho_cgs * dt * All.UnitTime_in_s / All.HubbleParam;
              auto residual = [&](double ux) { return ux - uo - c_dt * net_rate_at(c, ctx, temperature_of(c, ctx, ux, rho_cgs), rho_cgs); };
              SCOPED_TRACE("comoving=" + std::to_string(comoving) + " T=" + std::to_string(T) + " nH=" + std::to_string(nH) +
                           " steps=" + std::to_string(steps));
              // the residual vanishes at u_new, or changes sign within 1e-5 of it
              double r = residual(un);
              if(std::fabs(r) > 1e-5 * un)
                EXPECT_LE(residual(un * (1 - 1e-5)) * residual(un * (1 + 1e-5)), 0) << "residual " << r / un << " of u_new";
              double rate = net_rate_at(c, ctx, temperature_of(c, ctx, uo, rho_cgs), rho_cgs);
              if(rate < 0)
                EXPECT_LT(unew, u);
              else if(rate > 0)
                EXPECT_GT(unew, u);
              else
                EXPECT_EQ(unew, u); // neither heated nor cooled
            }
    }
  vortan_test::galactic_units(false, 0);
}

// Gas colder than the table (10 K) keeps its energy where nothing heats or
// cools it: neutral gas without a background has no net rate at all, so u
// comes back bit for bit, down to u = 0. With a background the rates are
// those of the table's lowest row, the update still solves its implicit
// equation, and the result is continuous in u_old across 10 K and across the
// table's first interval.
TEST(Cooling, GasBelowTheTableKeepsItsEnergyOrSolvesTheImplicitEquation)
{
  coolsfr &c = cooling();
  const double T10 = std::pow(10.0, c.Tmin);
  struct setting
  {
    const char *name;
    bool comoving;
    double a;
    bool background; // a background set by hand in a Newtonian run
  } settings[] = {{"Newtonian, no background", false, 0, false},
                  {"comoving at z = 30, background not yet on", true, 1 / 31.0, false},
                  {"comoving at z = 3, background on", true, 0.25, false},
                  {"Newtonian with a background", false, 0, true}};
  const double temps[] = {0, 1e-8, 5, T10 * (1 - 1e-9), T10 * (1 + 1e-9), 10.03, 10.1, 12};

  for(auto &st : settings)
    {
      SCOPED_TRACE(st.name);
      vortan_test::galactic_units(st.comoving, st.comoving ? st.a : 0);
      coolsfr::cooling_context ctx = vortan_test::context_now(c);
      if(st.background)
        ctx.pc = c.IonizeParams(3);
      const bool photo = ctx.pc.J_UV != 0;
      ASSERT_EQ(photo, st.background || (st.comoving && st.a > 0.2));

      const double nH = 0.1, rho = vortan_test::density_of_nH(nH);
      const double rho_cgs = rho * All.UnitDensity_in_cgs * All.HubbleParam * All.HubbleParam;
      const double nHcgs = HYDROGEN_MASSFRAC * rho_cgs / PROTONMASS, to_cgs = All.UnitPressure_in_cgs / All.UnitDensity_in_cgs;
      const double u10 = vortan_test::energy_of(T10, 0);
      // steps in which the background heats by a tenth of u(10 K), and by far more
      for(double dt : {3e-9, 1e-3})
        for(double T : temps)
          {
            SCOPED_TRACE("T=" + std::to_string(T) + " dt=" + std::to_string(dt));
            double u = vortan_test::energy_of(T, 0), ne = 1;
            double unew = c.DoCooling(u, rho, dt, &ne, ctx, &c.GasState, &c.DoCoolData);
            if(!photo)
              {
                EXPECT_EQ(unew, u);
                EXPECT_EQ(ne, 0);
                continue;
              }
            EXPECT_GT(unew, u);
            EXPECT_GT(ne, 0);
            double c_dt = nHcgs * nHcgs / rho_cgs * dt * All.UnitTime_in_s / All.HubbleParam;
            double un = unew * to_cgs, uo = u * to_cgs;
            double r = un - uo - c_dt * net_rate_at(c, ctx, temperature_of(c, ctx, un, rho_cgs), rho_cgs);
            EXPECT_LE(std::fabs(r), 2e-6 * std::fmax(un, u10 * to_cgs)) << "residual of u_new=" << un;
          }

      // a sweep of u_old through 10 K and the first interval of the table:
      // no jumps larger than the steps of the sweep allow
      double dt = 3e-9, prev = -1, uprev = 0;
      for(int k = -200; k <= 200; k++)
        {
          double u = u10 * (1 + 1e-4 * k), ne = 1;
          double unew = c.DoCooling(u, rho, dt, &ne, ctx, &c.GasState, &c.DoCoolData);
          if(prev >= 0)
            EXPECT_LE(std::fabs(unew - prev), 3 * (u - uprev) + 2e-6 * unew) << "u_old=" << u << " (" << k << ")";
          prev = unew, uprev = u;
        }
    }
  vortan_test::galactic_units(false, 0);
}

// The update over a zero step (at the start of a run) returns u_old and
// the equilibrium electron abundance of the gas, not the guess it was given.
TEST(Cooling, ZeroStepGivesTheEquilibriumAbundance)
{
  coolsfr &c = cooling();
  for(bool comoving : {false, true})
    for(double T : {5.0, 3e4, 1e5, 1e6})
      {
        vortan_test::galactic_units(comoving, 0.25);
        const coolsfr::cooling_context ctx = vortan_test::context_now(c);
        double rho = vortan_test::density_of_nH(0.1);
        double rho_cgs = rho * All.UnitDensity_in_cgs * All.HubbleParam * All.HubbleParam;
        double u = vortan_test::energy_of(T, T > 2e4 ? 1 : 0), ne = 1;
        EXPECT_EQ(c.DoCooling(u, rho, 0, &ne, ctx, &c.GasState, &c.DoCoolData), u);
        // the abundance with which the rate at u is evaluated (at the
        // table's floor for gas colder than the table)
        double ne_eq = 0.5;
        c.CoolingRateFromU(u * All.UnitPressure_in_cgs / All.UnitDensity_in_cgs, rho_cgs, &ne_eq, ctx, &c.GasState, &c.DoCoolData);
        if(ne_eq == 0)
          EXPECT_EQ(ne, 0) << "comoving=" << comoving << " T=" << T;
        else
          EXPECT_NEAR(ne / ne_eq, 1, 2e-3) << "comoving=" << comoving << " T=" << T;
        EXPECT_EQ(ne == 0, !comoving && T < 1e4) << "comoving=" << comoving << " T=" << T;
      }
  vortan_test::galactic_units(false, 0);
}

// Zero energy is 0 K, zero density does not cool.
TEST(Cooling, ZeroEnergyOrDensityStayFinite)
{
  coolsfr &c = cooling();
  const coolsfr::cooling_context ctx = vortan_test::context_now(c);
  double rho = vortan_test::density_of_nH(0.1), ne = 1;
  EXPECT_EQ(c.DoCooling(0, rho, 1e-3, &ne, ctx, &c.GasState, &c.DoCoolData), 0);
  EXPECT_EQ(c.DoCooling(1e4, 0, 1e-3, &ne, ctx, &c.GasState, &c.DoCoolData), 1e4);
  EXPECT_EQ(c.GetCoolingTime(1e4, 0, &ne, ctx, &c.GasState, &c.DoCoolData), 0);
  EXPECT_EQ(c.convert_u_to_temp(0, 1e-24, &ne, ctx, &c.GasState, &c.DoCoolData), 0);
  EXPECT_EQ(c.CoolingRate(5, 0, &ne, ctx, &c.GasState, &c.DoCoolData), 0);
  double t0 = c.GetCoolingTime(0, rho, &ne, ctx, &c.GasState, &c.DoCoolData);
  EXPECT_TRUE(std::isfinite(t0));
}

// log T just below the top of the table reads the last row, not the one
// behind it; at the top itself the hot-gas free-free formula takes over.
TEST(Cooling, TopOfTheTemperatureTable)
{
  coolsfr &c = cooling();
  const coolsfr::cooling_context ctx = vortan_test::context_now(c);
  coolsfr::rate_table *own =
      static_cast<coolsfr::rate_table *>(mymalloc("RateT_guarded", (NCOOLTAB + 2) * sizeof(coolsfr::rate_table)));
  for(int i = 0; i <= NCOOLTAB; i++)
    own[i] = c.RateT[i];
  double nan = std::nan("");
  own[NCOOLTAB + 1] = coolsfr::rate_table{nan, nan, nan, nan, nan, nan, nan, nan, nan, nan};
  coolsfr::rate_table *table = c.RateT;
  c.RateT                    = own;

  // the interval of the top edge itself is the last one
  double f;
  EXPECT_EQ(table_position(c.Tmax, c.Tmin, c.deltaT, NCOOLTAB, &f), NCOOLTAB - 1);
  EXPECT_NEAR(f, 1, 1e-9);
  EXPECT_EQ(table_position(c.Tmin, c.Tmin, c.deltaT, NCOOLTAB, &f), 0);
  EXPECT_EQ(f, 0);

  double ne = 1, below = std::nextafter(c.Tmax, 0);
  c.find_abundances_and_rates(below, 1e-24, &ne, ctx, &c.GasState, &c.DoCoolData);
  EXPECT_NEAR(c.GasState.bff / own[NCOOLTAB].Betaff, 1, 1e-12);
  EXPECT_NEAR(c.GasState.aHp / own[NCOOLTAB].AlphaHp, 1, 1e-12);

  // at the top: fully ionised, with the 1.42e-27 free-free coefficient; just
  // below, the tabulated 1.43e-27 one (and the small rest of the cooling)
  double ne1 = 1, ne2 = 1, T = std::pow(10.0, c.Tmax), ne_ion = 1 + 2 * YHELIUM;
  double just_below = c.CoolingRate(below, 1e-24, &ne1, ctx, &c.GasState, &c.DoCoolData);
  double at_top     = c.CoolingRate(c.Tmax, 1e-24, &ne2, ctx, &c.GasState, &c.DoCoolData);
  double gaunt      = std::sqrt(T) * (1.1 + 0.34 * std::exp(-(5.5 - 9) * (5.5 - 9) / 3)) * (1 + 4 * YHELIUM) * ne_ion;
  EXPECT_NEAR(at_top / (-1.42e-27 * gaunt), 1, 1e-12);
  EXPECT_LE(just_below, -1.43e-27 * gaunt * (1 - 1e-6));
  EXPECT_DOUBLE_EQ(ne2, ne_ion);

  c.RateT = table;
  myfree(own);
}

TEST(Cooling, IonisingBackgroundAsReadAndInterpolated)
{
  coolsfr &c = cooling();
  auto row   = [](double v, double g, double e) {
    char buf[300];
    snprintf(buf, sizeof(buf), "%g %g %g %g %g %g %g\n", v, g, 0.8 * g, 0.05 * g, e, 2 * e, 3 * e);
    return std::string(buf);
  };
  auto loglerp = [](double a, double b, double f) { return std::pow(10.0, (1 - f) * std::log10(a) + f * std::log10(b)); };

  struct
  {
    const char *name;
    std::string text;
    int nusable;
    double a;            // scale factor of the evaluation
    bool on;
    double gH0, epsHep;  // expected when on
  } cases[] = {
      {"one row is a constant background (today)", row(0.3, 2e-12, 1e-24), 1, 1.0, true, 2e-12, 3e-24},
      {"one row is a constant background (z = 99)", row(0.3, 2e-12, 1e-24), 1, 0.01, true, 2e-12, 3e-24},
      {"between rows: linear in log rate", row(0, 1e-13, 1e-25) + row(0.4, 1e-12, 1e-24), 2, 1 / std::pow(10.0, 0.1), true,
       loglerp(1e-13, 1e-12, 0.25), 3 * loglerp(1e-25, 1e-24, 0.25)},
      {"below the first row: the first row", row(0.2, 1e-13, 1e-25) + row(0.4, 1e-12, 1e-24), 2, 1.0, true, 1e-13, 3e-25},
      {"at the last usable row: its rates", row(0, 1e-13, 1e-25) + row(0.4, 1e-12, 1e-24) + row(0.6, 0, 0), 2, 1 / std::pow(10.0, 0.4),
       true, 1e-12, 3e-24},
      {"third row without H photo-ionisation ends the table", row(0, 1e-13, 1e-25) + row(0.4, 1e-12, 1e-24) + row(0.6, 0, 0) +
                                                                   row(0.8, 5e-12, 1e-24),
       2, 1 / std::pow(10.0, 0.5), false, 0, 0},
      {"a zero heating rate inside the table interpolates linearly", row(0, 1e-13, 0) + row(0.4, 1e-12, 1e-24), 2,
       1 / std::pow(10.0, 0.2), true, loglerp(1e-13, 1e-12, 0.5), 0.5 * 3e-24},
      {"blank lines are allowed", "\n" + row(0, 1e-13, 1e-25) + "  \n" + row(0.4, 1e-12, 1e-24) + "\n\n", 2, 1.0, true, 1e-13, 3e-25},
  };

  vortan_test::galactic_units(true, 1.0);
  for(auto &cs : cases)
    {
      SCOPED_TRACE(cs.name);
      c.ReadIonizeParams(write_file("uvb.txt", cs.text).c_str());
      EXPECT_EQ(c.NheattabUVB, cs.nusable);
      const coolsfr::photo_current pc = c.cooling_context_at(1 / cs.a - 1).pc;
      EXPECT_EQ(pc.J_UV != 0, cs.on);
      if(cs.on)
        {
          EXPECT_NEAR(pc.gJH0 / cs.gH0, 1, 1e-6);
          EXPECT_NEAR(pc.epsHep / cs.epsHep, 1, 1e-6);
          for(double r : {pc.gJH0, pc.gJHe0, pc.gJHep, pc.epsH0, pc.epsHe0, pc.epsHep})
            EXPECT_TRUE(std::isfinite(r) && r > 0);
        }
      else
        EXPECT_EQ(pc.gJH0, 0);
    }

  // the shipped table: on from z = 6 down to today, off before
  c.ReadIonizeParams(VORTAN_UV_BACKGROUND);
  for(double z : {0.0, 2.5, 5.9})
    {
      const coolsfr::photo_current pc = c.cooling_context_at(z).pc;
      EXPECT_TRUE(pc.J_UV) << z;
      EXPECT_GT(pc.gJH0, 1e-14) << z;
    }
  EXPECT_FALSE(c.cooling_context_at(6.5).pc.J_UV);

  // no background outside comoving runs, whatever the redshift
  vortan_test::galactic_units(false, 0);
  EXPECT_FALSE(c.cooling_context_at(2.5).pc.J_UV);
}

// Gas in the background at z = 3, dense enough that excitation of neutral
// hydrogen dominates the cooling, heats or cools to where photo-heating
// balances it: between 1 and 2 x 10^4 K. (At lower densities the balance
// lies higher, and the cooling times exceed the age of the universe.)
TEST(Cooling, PhotoionisedGasSettlesNearTenThousandKelvin)
{
  coolsfr &c = cooling();
  vortan_test::galactic_units(true, 0.25);
  c.ReadIonizeParams(VORTAN_UV_BACKGROUND);
  const coolsfr::cooling_context ctx = vortan_test::context_now(c);
  for(double nH : {1e-2, 0.1, 1.0})
    {
      double rho = vortan_test::density_of_nH(nH);
      double Teq[2];
      int k = 0;
      for(double T0 : {300.0, 1e6})
        {
          double u = vortan_test::energy_of(T0, T0 > 1e4 ? 1.16 : 0), ne = 1;
          for(int step = 0; step < 200; step++)
            {
              double unew = c.DoCooling(u, rho, 0.2, &ne, ctx, &c.GasState, &c.DoCoolData); // ~0.3 Gyr
              bool done   = std::fabs(unew - u) < 1e-7 * u;
              u           = unew;
              if(done)
                break;
            }
          double to_cgs = All.UnitPressure_in_cgs / All.UnitDensity_in_cgs;
          Teq[k++]      = c.convert_u_to_temp(u * to_cgs, rho * All.UnitDensity_in_cgs * All.HubbleParam * All.HubbleParam, &ne, ctx,
                                              &c.GasState, &c.DoCoolData);
        }
      EXPECT_GT(Teq[0], 1e4) << nH;
      EXPECT_LT(Teq[0], 2e4) << nH;
      EXPECT_NEAR(Teq[1] / Teq[0], 1, 2e-3) << nH;
      printf("nH=%g cm^-3 at z=3: equilibrium T=%g K from below, %g K from above\n", nH, Teq[0], Teq[1]);
    }
  vortan_test::galactic_units(false, 0);
}
