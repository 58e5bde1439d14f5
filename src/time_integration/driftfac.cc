/*
 * Builds and reads the comoving drift and kick tables. init_drift_table integrates 1/(H a^3) and
 * 1/(H a^2) from TimeBegin up to DRIFT_TABLE_LENGTH scale factors spaced evenly in ln a, and it
 * resets the lookup caches. integral_to interpolates a table at an integer tick, so the factor
 * between two ticks is the difference of two lookups. init_drift_table must run once All holds the
 * cosmology and time range, and before any comoving lookup. The free functions turn ticks into
 * time: logarithmic for comoving runs, linear otherwise.
 */
#include "time_integration/driftfac.h"

#include <gsl/gsl_integration.h>
#include <cmath>

#include "data/macros.h"

driftfac Driftfac;

static double drift_integ(double a, void *) { return 1 / (All.hubble_function(a) * a * a * a); }
static double gravkick_integ(double a, void *) { return 1 / (All.hubble_function(a) * a * a); }
// exponent 3 gamma - 2 = 3 for gamma = 5/3
static double hydrokick_integ(double a, void *) { return 1 / (All.hubble_function(a) * a * a * a); }

void driftfac::init_drift_table()
{
  // The logarithms need TimeBegin > 0, and the spacing of the table needs a positive range; the
  // negated tests also reject NaN.
  if(!(All.TimeBegin > 0) || !(All.TimeMax > All.TimeBegin))
    FATAL_ERROR("drift tables need 0 < TimeBegin < TimeMax (TimeBegin=%g TimeMax=%g): the comoving timeline is logarithmic\n",
                All.TimeBegin, All.TimeMax);

  const int worksize = 100000;
  logTimeBegin       = std::log(All.TimeBegin);
  logTimeMax         = std::log(All.TimeMax);

  vortan_numerical_context("the drift and kick tables of the comoving run (Omega0=%g, OmegaLambda=%g, Hubble=%g, TimeBegin=%g, "
                           "TimeMax=%g)",
                           All.Omega0, All.OmegaLambda, All.Hubble, All.TimeBegin, All.TimeMax);
  gsl_integration_workspace *workspace = gsl_integration_workspace_alloc(worksize);
  gsl_function F[3] = {{drift_integ, nullptr}, {gravkick_integ, nullptr}, {hydrokick_integ, nullptr}};
  double *tables[3] = {DriftTable, GravKickTable, HydroKickTable};

  for(int i = 0; i < DRIFT_TABLE_LENGTH; i++)
    {
      // Entry i holds the integral up to the end of segment i+1, so the last entry ends exactly at
      // TimeMax; with 1000 entries, entry 0 covers the first thousandth of ln(TimeMax/TimeBegin).
      double a = std::exp(logTimeBegin + ((logTimeMax - logTimeBegin) / DRIFT_TABLE_LENGTH) * (i + 1));
      for(int k = 0; k < 3; k++)
        {
          double result, abserr;
          // Each integral starts again from TimeBegin, with no absolute tolerance and a relative
          // tolerance of 1e-8.
          gsl_integration_qag(&F[k], All.TimeBegin, a, 0, 1.0e-8, worksize, GSL_INTEG_GAUSS41, workspace, &result, &abserr);
          tables[k][i] = result;
        }
    }

  gsl_integration_workspace_free(workspace);
  vortan_numerical_context("%s", "");

  // a rebuilt table invalidates what the caches remember
  DriftCache = GravKickCache = HydroKickCache = cache();
}

double driftfac::integral_to(const double *T, integertime ti) const
{
  // ti * Timebase_interval is ln(a/TimeBegin), so u counts table segments; for example, ti =
  // TIMEBASE/2 gives u = 500, i = 500 and the value T[499], which is the integral at the end of
  // segment 500.
  double u = (ti * All.Timebase_interval) / (logTimeMax - logTimeBegin) * DRIFT_TABLE_LENGTH;
  int i    = static_cast<int>(u);
  // Only ticks at or past TimeMax land here; they are extrapolated along the last segment.
  if(i >= DRIFT_TABLE_LENGTH)
    return T[DRIFT_TABLE_LENGTH - 2] + (T[DRIFT_TABLE_LENGTH - 1] - T[DRIFT_TABLE_LENGTH - 2]) * (u - (DRIFT_TABLE_LENGTH - 1));
  // The first segment rises linearly from zero at TimeBegin to T[0].
  if(i < 1)
    return u * T[0];
  return T[i - 1] + (T[i] - T[i - 1]) * (u - i);
}

double timebase_interval_of_run(int comoving, double timeBegin, double timeMax)
{
  // TIMEBASE ticks span ln(timeMax/timeBegin) in comoving runs.
  if(comoving)
    return (std::log(timeMax) - std::log(timeBegin)) / TIMEBASE;
  return (timeMax - timeBegin) / TIMEBASE;
}

double get_absolutetime_from_integertime(integertime ti)
{
  if(All.ComovingIntegrationOn)
    return All.TimeBegin * std::exp(ti * All.Timebase_interval);
  return All.TimeBegin + ti * All.Timebase_interval;
}
