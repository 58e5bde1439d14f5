/*
 * Linear-theory functions for the cosmological initial conditions: E(a)^2, the growing mode D(a)
 * and its logarithmic rate f, two fitting forms of the transfer function, and a power-spectrum
 * table read from a file and interpolated in log-log. The growth factor and the top-hat variance
 * both go through one GSL adaptive integration helper, and growth_rate calls growth, so each rate
 * costs one integral.
 */
#include "cosmology.h"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cosmo
{
namespace
{
// Interval count of the GSL workspace, also passed as the subdivision limit of each integration.
const int WORKSPACE = 1000;

double integrate(double (*g)(double, void *), void *par, double lo, double hi)
{
  gsl_integration_workspace *w = gsl_integration_workspace_alloc(WORKSPACE);
  gsl_function F;
  F.function = g;
  F.params   = par;
  double result, err;
  // GSL's error handler is off only for this call and restored afterwards, so an integration that
  // cannot reach the 1e-9 relative tolerance does not abort the program.
  gsl_error_handler_t *old = gsl_set_error_handler_off();
  gsl_integration_qag(&F, lo, hi, 0, 1e-9, WORKSPACE, GSL_INTEG_GAUSS41, w, &result, &err);
  gsl_set_error_handler(old);
  gsl_integration_workspace_free(w);
  return result;
}

double growth_integrand(double a, void *p)
{
  const background *b = static_cast<const background *>(p);
  if(a <= 0)
    return 0;
  // With aE = a E(a) the integrand is 1/(aE)^3, the kernel of D = 2.5 Omega_m E(a) times its
  // integral from 0 to a.
  double ae = a * std::sqrt(e2(*b, a));
  return 1 / (ae * ae * ae);
}
}  // namespace

double e2(const background &b, double a) { return b.omega_m / (a * a * a) + b.omega_k() / (a * a) + b.omega_l; }

double growth(const background &b, double a)
{
  // A copy, because the integration helper takes a non-const void pointer.
  background c = b;
  return 2.5 * b.omega_m * std::sqrt(e2(b, a)) * integrate(growth_integrand, &c, 0, a);
}

double growth_rate(const background &b, double a)
{
  double E2     = e2(b, a);
  // Half the log derivative of E^2; differentiating the growth integral adds 2.5 Omega_m / (a^2
  // E^2 D). For Omega_m = 1 and no Lambda: dlnE = -1.5, D = a, the second term is 2.5, so f = 1.
  double dlnE   = 0.5 * (-3 * b.omega_m / (a * a * a) - 2 * b.omega_k() / (a * a)) / E2;
  return dlnE + 2.5 * b.omega_m / (a * a * E2 * growth(b, a));
}

double transfer(transfer_kind kind, double k, double omega_m, double omega_b, double h)
{
  // k <= 0 is the large-scale limit, where the transfer function is 1.
  if(k <= 0)
    return 1;
  if(kind == TRANSFER_EH)
    {
      const double theta = 2.7255 / 2.7;
      double q           = k * theta * theta / (omega_m * h);
      double L0          = std::log(2 * M_E + 1.8 * q);
      double C0          = 14.2 + 731 / (1 + 62.5 * q);
      return L0 / (L0 + C0 * q * q);
    }
  // BBKS shape parameter; with omega_b = 0 it reduces to omega_m h.
  double gamma = omega_m * h * std::exp(-omega_b - std::sqrt(2 * h) * omega_b / omega_m);
  double q     = k / gamma;
  double poly  = 1 + 3.89 * q + std::pow(16.1 * q, 2) + std::pow(5.46 * q, 3) + std::pow(6.71 * q, 4);
  return std::log(1 + 2.34 * q) / (2.34 * q) * std::pow(poly, -0.25);
}

double pk_table::kmin() const { return std::exp(lnk.front()); }
double pk_table::kmax() const { return std::exp(lnk.back()); }

double pk_table::operator()(double k) const
{
  double x = std::log(k);
  // Values outside the table are clamped to its first or last P; the search needs a non-empty
  // table, and read_pk_table leaves at least two rows.
  size_t lo = 0, hi = lnk.size() - 1;
  if(x <= lnk[lo])
    return std::exp(lnp[lo]);
  if(x >= lnk[hi])
    return std::exp(lnp[hi]);
  // Bisection keeps lnk[lo] <= x < lnk[hi]. With rows (k 1, P 100) and (k 100, P 1), k = 10 gives
  // w = 0.5 and P = 10.
  while(hi - lo > 1)
    {
      size_t mid = (lo + hi) / 2;
      (lnk[mid] <= x ? lo : hi) = mid;
    }
  double w = (x - lnk[lo]) / (lnk[hi] - lnk[lo]);
  return std::exp(lnp[lo] + w * (lnp[hi] - lnp[lo]));
}

std::string read_pk_table(const char *fname, pk_table &t)
{
  char msg[1024];
  t.lnk.clear();
  t.lnp.clear();
  FILE *f = fopen(fname, "r");
  if(!f)
    {
      snprintf(msg, sizeof msg, "cannot read the P(k) table '%s': %s", fname, strerror(errno));
      return msg;
    }
  char line[4096];
  int lineno = 0;
  std::string err;
  double kprev = 0;
  // The first bad line sets err and ends the loop; the rows before it stay in t.
  while(err.empty() && fgets(line, sizeof line, f))
    {
      lineno++;
      char *s = line;
      while(*s == ' ' || *s == '\t')
        s++;
      if(*s == '#' || *s == '\n' || *s == '\r' || *s == 0)
        continue;
      char *end;
      double v[2] = {0, 0};
      int nread = 0;
      for(; nread < 2; nread++)
        {
          v[nread] = strtod(s, &end);
          if(end == s)
            break;
          s = end;
        }
      while(*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n')
        s++;
      // A row must be exactly two numbers followed only by whitespace; the checks run in order, so
      // a line gets the first message that applies.
      if(nread < 2 || *s)
        snprintf(msg, sizeof msg, "P(k) table '%s', line %d: not two numbers \"k P\"", fname, lineno);
      else if(!std::isfinite(v[0]) || !std::isfinite(v[1]))
        snprintf(msg, sizeof msg, "P(k) table '%s', line %d: k=%g P=%g is not finite", fname, lineno, v[0], v[1]);
      else if(!(v[0] > 0))
        snprintf(msg, sizeof msg, "P(k) table '%s', line %d: k=%g is not positive", fname, lineno, v[0]);
      else if(!(v[1] > 0))
        snprintf(msg, sizeof msg, "P(k) table '%s', line %d: P=%g at k=%g is %s", fname, lineno, v[1], v[0],
                 v[1] < 0 ? "negative" : "zero");
      else if(!t.lnk.empty() && !(v[0] > kprev))
        snprintf(msg, sizeof msg, "P(k) table '%s', line %d: k=%g does not follow %g in ascending order", fname, lineno, v[0],
                 kprev);
      else
        {
          t.lnk.push_back(std::log(v[0]));
          t.lnp.push_back(std::log(v[1]));
          kprev = v[0];
          continue;
        }
      err = msg;
    }
  if(err.empty() && ferror(f))
    {
      snprintf(msg, sizeof msg, "cannot read the P(k) table '%s': %s", fname, strerror(errno));
      err = msg;
    }
  fclose(f);
  if(err.empty() && t.lnk.size() < 2)
    {
      snprintf(msg, sizeof msg, "P(k) table '%s' has %d rows; at least 2 are needed", fname, (int)t.lnk.size());
      err = msg;
    }
  return err;
}

double integrate_lnk(double (*g)(double, void *), void *par, double kmin, double kmax)
{
  // Integrating in ln k turns dk into k d ln k, which the callers fold into their integrand.
  return integrate(g, par, std::log(kmin), std::log(kmax));
}
}  // namespace cosmo
