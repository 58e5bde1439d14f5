#ifndef VORTAN_ICS_COSMOLOGY_H
#define VORTAN_ICS_COSMOLOGY_H

// Linear theory of a matter + Lambda universe (any curvature) for the
// cosmological initial conditions: expansion rate, growth factor and its
// logarithmic rate, transfer functions, top-hat variance, and tabulated
// power spectra. Wavenumbers are in h/Mpc and spectra in (Mpc/h)^3 here; the
// generator converts to its length unit.

#include <cmath>
#include <string>
#include <vector>

namespace cosmo
{
struct background
{
  double omega_m, omega_l;
  double omega_k() const { return 1 - omega_m - omega_l; }
};

// E(a)^2 = (H(a)/H0)^2; negative where no such universe exists.
double e2(const background &b, double a);

// Linear growing mode, normalised to a in the matter era (D = a for
// Omega_m = 1); needs E^2 > 0 on (0, a].
double growth(const background &b, double a);

// f = d ln D / d ln a.
double growth_rate(const background &b, double a);

enum transfer_kind
{
  TRANSFER_EH,   // zero-baryon fit of Eisenstein & Hu (1998)
  TRANSFER_BBKS  // Bardeen et al. (1986) with the Sugiyama (1995) shape parameter
};

// Transfer function at k (h/Mpc); omega_b enters only the BBKS shape.
double transfer(transfer_kind kind, double k, double omega_m, double omega_b, double h);

// Power spectrum in log-log interpolation of a two-column table.
struct pk_table
{
  std::vector<double> lnk, lnp;
  double kmin() const;
  double kmax() const;
  double operator()(double k) const;  // P(k) within the table's range
};

// Reads "k P" lines (# comments and blank lines skipped). Returns an empty
// string, or the reason the table cannot be used.
std::string read_pk_table(const char *fname, pk_table &t);

// sigma^2 of the spectrum pk (a callable of k) in a top-hat of radius R,
// integrated in ln k over [kmin, kmax].
template <typename F>
double sigma2_tophat(const F &pk, double R, double kmin, double kmax);

// Implementation helper: the integral of g(ln k) over [ln kmin, ln kmax].
double integrate_lnk(double (*g)(double, void *), void *par, double kmin, double kmax);

template <typename F>
double sigma2_tophat(const F &pk, double R, double kmin, double kmax)
{
  struct ctx
  {
    const F *pk;
    double R;
  } c{&pk, R};
  auto g = [](double lnk, void *p) -> double {
    const ctx *c = static_cast<const ctx *>(p);
    double k = std::exp(lnk), x = k * c->R;
    double w = x < 1e-3 ? 1 - x * x / 10 : 3 * (std::sin(x) - x * std::cos(x)) / (x * x * x);
    return k * k * k * (*c->pk)(k) * w * w / (2 * M_PI * M_PI);
  };
  return integrate_lnk(g, &c, kmin, kmax);
}
}  // namespace cosmo

#endif
