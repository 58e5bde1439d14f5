// Formulas of the primordial cooling and of the multiphase star-formation
// model: values in, results out, no run state. Everything is in cgs except
// where a function says otherwise.
#ifndef VORTAN_COOLING_SFR_COOLSFR_PHYSICS_H
#define VORTAN_COOLING_SFR_COOLSFR_PHYSICS_H

#include <cmath>

#include "data/constants.h"

namespace coolphys
{
constexpr double YHELIUM      = (1 - HYDROGEN_MASSFRAC) / (4 * HYDROGEN_MASSFRAC); // helium nuclei per hydrogen nucleus
constexpr double MHBOLTZ      = PROTONMASS / BOLTZMANN;
constexpr double TMIN         = 1.0; // table range in log10(T/K)
constexpr double TMAX         = 9.0;
constexpr int NCOOLTAB        = 2000; // intervals of the table
constexpr double METAL_YIELD  = 0.02;

// A value with its derivatives along N directions (log10 T, and the electron
// abundance while that is solved for): what Newton steps on the rates need.
template <int N>
struct jet
{
  double v;
  double d[N];
};

inline double value(double x) { return x; }
template <int N>
inline double value(const jet<N> &x)
{
  return x.v;
}

template <int N>
inline jet<N> constant(double v)
{
  jet<N> r{v, {}};
  return r;
}

template <int N>
inline jet<N> operator+(const jet<N> &a, const jet<N> &b)
{
  jet<N> r{a.v + b.v, {}};
  for(int k = 0; k < N; k++)
    r.d[k] = a.d[k] + b.d[k];
  return r;
}
template <int N>
inline jet<N> operator-(const jet<N> &a, const jet<N> &b)
{
  jet<N> r{a.v - b.v, {}};
  for(int k = 0; k < N; k++)
    r.d[k] = a.d[k] - b.d[k];
  return r;
}
template <int N>
inline jet<N> operator*(const jet<N> &a, const jet<N> &b)
{
  jet<N> r{a.v * b.v, {}};
  for(int k = 0; k < N; k++)
    r.d[k] = a.d[k] * b.v + a.v * b.d[k];
  return r;
}
template <int N>
inline jet<N> operator/(const jet<N> &a, const jet<N> &b)
{
  // the value divided, not multiplied by the reciprocal: x / x must be 1
  double ib = 1 / b.v;
  jet<N> r{a.v / b.v, {}};
  for(int k = 0; k < N; k++)
    r.d[k] = (a.d[k] - r.v * b.d[k]) * ib;
  return r;
}
template <int N>
inline jet<N> operator+(const jet<N> &a, double b)
{
  jet<N> r = a;
  r.v += b;
  return r;
}
template <int N>
inline jet<N> operator+(double a, const jet<N> &b)
{
  return b + a;
}
template <int N>
inline jet<N> operator-(double a, const jet<N> &b)
{
  jet<N> r{a - b.v, {}};
  for(int k = 0; k < N; k++)
    r.d[k] = -b.d[k];
  return r;
}
template <int N>
inline jet<N> operator*(const jet<N> &a, double b)
{
  jet<N> r{a.v * b, {}};
  for(int k = 0; k < N; k++)
    r.d[k] = a.d[k] * b;
  return r;
}
template <int N>
inline jet<N> operator*(double a, const jet<N> &b)
{
  return b * a;
}
template <int N>
inline jet<N> operator/(double a, const jet<N> &b)
{
  double ib = 1 / b.v;
  jet<N> r{a / b.v, {}};
  for(int k = 0; k < N; k++)
    r.d[k] = -r.v * b.d[k] * ib;
  return r;
}

// Rate coefficients at one temperature (cm^3 s^-1, or erg cm^3 s^-1 for the
// Beta cooling coefficients).
template <class R>
struct rate_set
{
  R BetaH0, BetaHep, Betaff, AlphaHp, AlphaHep, Alphad, AlphaHepp, GammaeH0, GammaeHe0, GammaeHep;
};
using rate_table = rate_set<double>;

// Boltzmann factor exp(-x/T), taken as 0 once x/T reaches 70.
inline double boltzmann_factor(double x, double T) { return x / T < 70 ? std::exp(-x / T) : 0; }

// Collisional excitation and ionisation (with the high-temperature
// correction Tfact), recombination, dielectronic recombination and free-free
// emission of H and He.
inline rate_table rate_coefficients(double T)
{
  rate_table r;
  double Tfact = 1 / (1 + std::sqrt(T / 1.0e5));
  double sqrtT = std::sqrt(T);
  double logT  = std::log10(T);

  r.BetaH0    = 7.5e-19 * boltzmann_factor(118348, T) * Tfact;
  r.BetaHep   = 473638 / T < 70 ? 5.54e-17 * std::pow(T, -0.397) * std::exp(-473638 / T) * Tfact : 0;
  r.Betaff    = 1.43e-27 * sqrtT * (1.1 + 0.34 * std::exp(-(5.5 - logT) * (5.5 - logT) / 3));
  r.AlphaHp   = 8.4e-11 * std::pow(T / 1000, -0.2) / (1 + std::pow(T / 1.0e6, 0.7)) / sqrtT;
  r.AlphaHep  = 1.5e-10 * std::pow(T, -0.6353);
  r.AlphaHepp = 4 * r.AlphaHp;
  r.Alphad    = 470000 / T < 70 ? 1.9e-3 * std::pow(T, -1.5) * std::exp(-470000 / T) * (1 + 0.3 * std::exp(-94000 / T)) : 0;
  r.GammaeH0  = 5.85e-11 * sqrtT * boltzmann_factor(157809.1, T) * Tfact;
  r.GammaeHe0 = 2.38e-11 * sqrtT * boltzmann_factor(285335.4, T) * Tfact;
  r.GammaeHep = 5.68e-12 * sqrtT * boltzmann_factor(631515, T) * Tfact;
  return r;
}

// Linear interpolation between two table rows.
inline rate_table interpolate_rates(const rate_table &lo, const rate_table &hi, double fhi)
{
  double flow = 1 - fhi;
  rate_table r;
  r.BetaH0    = flow * lo.BetaH0 + fhi * hi.BetaH0;
  r.BetaHep   = flow * lo.BetaHep + fhi * hi.BetaHep;
  r.Betaff    = flow * lo.Betaff + fhi * hi.Betaff;
  r.AlphaHp   = flow * lo.AlphaHp + fhi * hi.AlphaHp;
  r.AlphaHep  = flow * lo.AlphaHep + fhi * hi.AlphaHep;
  r.Alphad    = flow * lo.Alphad + fhi * hi.Alphad;
  r.AlphaHepp = flow * lo.AlphaHepp + fhi * hi.AlphaHepp;
  r.GammaeH0  = flow * lo.GammaeH0 + fhi * hi.GammaeH0;
  r.GammaeHe0 = flow * lo.GammaeHe0 + fhi * hi.GammaeHe0;
  r.GammaeHep = flow * lo.GammaeHep + fhi * hi.GammaeHep;
  return r;
}

// Row below log T and the weight of the row above; the index stays inside
// the last interval even when rounding puts t on the top edge.
inline int table_position(double logT, double tmin, double deltaT, int nintervals, double *fhi)
{
  double t = (logT - tmin) / deltaT;
  int j    = static_cast<int>(t);
  if(j < 0)
    j = 0;
  if(j > nintervals - 1)
    j = nintervals - 1;
  *fhi = t - j;
  return j;
}

template <class R>
struct abundances_of
{
  R nH0, nHp, nHe0, nHep, nHepp, ne; // per hydrogen nucleus
};
using abundances = abundances_of<double>;

// Ionisation balance at a given electron abundance: collisional ionisation
// and photo-ionisation (rates per free electron) against recombination.
template <class R>
inline abundances_of<R> ionisation_balance(const rate_set<R> &r, const R &gJH0ne, const R &gJHe0ne, const R &gJHepne)
{
  abundances_of<R> a;
  a.nH0 = r.AlphaHp / (r.AlphaHp + r.GammaeH0 + gJH0ne);
  a.nHp = 1 - a.nH0;
  if(value(r.GammaeHe0 + gJHe0ne) <= 1.0e-60)
    {
      a.nHep  = R{};
      a.nHepp = R{};
      a.nHe0  = R{} + YHELIUM;
    }
  else
    {
      R rec   = (r.AlphaHep + r.Alphad) / (r.GammaeHe0 + gJHe0ne);
      R ion   = (r.GammaeHep + gJHepne) / r.AlphaHepp;
      a.nHep  = YHELIUM / (1 + rec + ion);
      a.nHe0  = a.nHep * rec;
      a.nHepp = a.nHep * ion;
    }
  a.ne = a.nHp + a.nHep + 2 * a.nHepp;
  return a;
}

// The coefficients of the implicit update at one row of the rate table,
// combined as its ionisation balance and cooling use them, and the
// temperature of the row. Linear interpolation commutes with the
// combinations, so this interpolates to what the rate table gives.
struct update_row
{
  enum
  {
    RecH,       // AlphaHp; AlphaHepp is 4 times this
    IonH,       // GammaeH0
    RecHe,      // AlphaHep + Alphad
    IonHe0,     // GammaeHe0
    IonHep,     // GammaeHep
    CoolH0,     // excitation and ionisation cooling per H0 and electron
    CoolHep,    // the same for He+, with dielectronic recombination
    RecCoolHep, // recombination cooling of He+ per K
    FreeFree,   // Betaff
    N
  };
  double v[N];
  double T;
};

inline update_row make_update_row(const rate_table &r, double T)
{
  update_row u;
  u.v[update_row::RecH]       = r.AlphaHp;
  u.v[update_row::IonH]       = r.GammaeH0;
  u.v[update_row::RecHe]      = r.AlphaHep + r.Alphad;
  u.v[update_row::IonHe0]     = r.GammaeHe0;
  u.v[update_row::IonHep]     = r.GammaeHep;
  u.v[update_row::CoolH0]     = r.BetaH0 + 2.18e-11 * r.GammaeH0;
  u.v[update_row::CoolHep]    = r.BetaHep + 8.72e-11 * r.GammaeHep + 6.526e-11 * r.Alphad;
  u.v[update_row::RecCoolHep] = 1.036e-16 * r.AlphaHep;
  u.v[update_row::FreeFree]   = r.Betaff;
  u.T                         = T;
  return u;
}

// The ionisation balance of ionisation_balance() from the rates of
// update_row (ion*: collisional plus photo-ionisation per electron), with one
// division for hydrogen and one for helium.
template <class R>
inline abundances_of<R> ionisation_balance_combined(const R &recH, const R &ionH, const R &recHe, const R &ionHe0, const R &ionHep)
{
  abundances_of<R> a;
  a.nH0 = recH / (recH + ionH);
  a.nHp = 1 - a.nH0;
  if(value(ionHe0) <= 1.0e-60)
    {
      a.nHep  = R{};
      a.nHepp = R{};
      a.nHe0  = R{} + YHELIUM;
    }
  else
    {
      R recHep = 4 * recH;
      R up     = ionHe0 * recHep; // He+ relative to the rest, times the common factor
      R down   = recHe * recHep;
      R upup   = ionHe0 * ionHep;
      R f      = YHELIUM / (up + down + upup);
      a.nHep   = up * f;
      a.nHe0   = down * f;
      a.nHepp  = upup * f;
    }
  a.ne = a.nHp + a.nHep + 2 * a.nHepp;
  return a;
}

inline abundances fully_neutral()
{
  abundances a;
  a.nH0  = 1;
  a.nHe0 = YHELIUM;
  a.nHp = a.nHep = a.nHepp = a.ne = 0;
  return a;
}

inline abundances fully_ionised()
{
  abundances a;
  a.nH0 = a.nHe0 = a.nHep = 0;
  a.nHp                   = 1;
  a.nHepp                 = YHELIUM;
  a.ne                    = 1 + 2 * YHELIUM;
  return a;
}

// Radiative cooling rate / nH^2 (erg cm^3 s^-1) of gas in the given state:
// collisional excitation, collisional ionisation, recombination, dielectronic
// recombination and free-free emission.
template <class R>
inline R radiative_cooling(const rate_set<R> &r, const abundances_of<R> &a, const R &T)
{
  R LambdaExcH0   = r.BetaH0 * a.ne * a.nH0;
  R LambdaExcHep  = r.BetaHep * a.ne * a.nHep;
  R LambdaIonH0   = 2.18e-11 * r.GammaeH0 * a.ne * a.nH0;
  R LambdaIonHe0  = 3.94e-11 * r.GammaeHe0 * a.ne * a.nHe0;
  R LambdaIonHep  = 8.72e-11 * r.GammaeHep * a.ne * a.nHep;
  R LambdaRecHp   = 1.036e-16 * T * a.ne * (r.AlphaHp * a.nHp);
  R LambdaRecHep  = 1.036e-16 * T * a.ne * (r.AlphaHep * a.nHep);
  R LambdaRecHepp = 1.036e-16 * T * a.ne * (r.AlphaHepp * a.nHepp);
  R LambdaRecHepd = 6.526e-11 * r.Alphad * a.ne * a.nHep;
  R LambdaFF      = r.Betaff * (a.nHp + a.nHep + 4 * a.nHepp) * a.ne;
  return LambdaExcH0 + LambdaExcHep + LambdaIonH0 + LambdaIonHe0 + LambdaIonHep + LambdaRecHp + LambdaRecHep + LambdaRecHepp +
         LambdaRecHepd + LambdaFF;
}

// Free-free cooling / nH^2 of fully ionised gas above the table.
inline double free_free_hot(double T, double ne)
{
  double logT = std::log10(T);
  return 1.42e-27 * std::sqrt(T) * (1.1 + 0.34 * std::exp(-(5.5 - logT) * (5.5 - logT) / 3)) * (1 + 4 * YHELIUM) * ne;
}

// Inverse Compton exchange with the microwave background / nH^2; negative
// when the gas is colder than the radiation.
inline double compton_exchange(double ne, double T, double redshift, double nHcgs)
{
  double zp1 = 1 + redshift;
  return 5.65e-36 * ne * (T - 2.73 * zp1) * zp1 * zp1 * zp1 * zp1 / nHcgs;
}

// Mean molecular weight for an electron abundance ne per hydrogen nucleus.
inline double mean_molecular_weight(double ne) { return (1 + 4 * YHELIUM) / (1 + YHELIUM + ne); }

// Specific energy (erg/g) of gas at temperature T with electron abundance ne.
inline double energy_of_temperature(double T, double ne) { return T / (GAMMA_MINUS1 * MHBOLTZ * mean_molecular_weight(ne)); }

// The lowest specific energy of the table: neutral gas at 10^TMIN K.
inline double minimum_energy() { return energy_of_temperature(std::pow(10.0, TMIN), 0); }

// A background rate at log10(1+z) between two rows: linear in the logarithm
// of the rate, or in the rate itself where a row holds 0 (log10(0) would
// poison the result).
inline double interpolate_background(double rlow, double rhigh, double dlow, double dhi)
{
  if(dlow + dhi <= 0)
    return rlow;
  if(rlow > 0 && rhigh > 0)
    return std::pow(10.0, (dhi * std::log10(rlow) + dlow * std::log10(rhigh)) / (dlow + dhi));
  return (dhi * rlow + dlow * rhigh) / (dlow + dhi);
}

// ---------------------------------------------------------------------------
// Multiphase model. Energies per unit mass and times in internal units, the
// density physical.

struct multiphase_params
{
  double PhysDensThresh, MaxSfrTimescale, FactorEVP, EgySpecSN, EgySpecCold, FactorSN;
};

// Star-formation time scale, cloud evaporation factor and the specific energy
// of the hot phase at density rho.
struct hot_phase
{
  double tsfr, factorEVP, egyhot;
};

inline hot_phase multiphase_hot_phase(double rho, const multiphase_params &p)
{
  hot_phase h;
  h.tsfr      = std::sqrt(p.PhysDensThresh / rho) * p.MaxSfrTimescale;
  h.factorEVP = std::pow(rho / p.PhysDensThresh, -0.8) * p.FactorEVP;
  h.egyhot    = p.EgySpecSN / (1 + h.factorEVP) + p.EgySpecCold;
  return h;
}

// Equilibrium of the two phases given the cooling time of the hot phase:
// y, the cold mass fraction x and the effective specific energy.
struct cold_phase
{
  double y, x, egyeff;
};

inline cold_phase multiphase_equilibrium(const hot_phase &h, double tcool, const multiphase_params &p)
{
  cold_phase c;
  c.y      = h.tsfr / tcool * h.egyhot / (p.FactorSN * p.EgySpecSN - (1 - p.FactorSN) * p.EgySpecCold);
  // x = 1 + a - sqrt(a (a + 2)) with a = 1/(2y), taken as 1 / (1 + a +
  // sqrt(a) sqrt(a + 2)): the first form loses every digit to cancellation
  // once y is small (a star-formation time far below the cooling time)
  double a = 1 / (2 * c.y);
  c.x      = 1 / (1 + a + std::sqrt(a) * std::sqrt(a + 2));
  c.egyeff = h.egyhot * (1 - c.x) + p.EgySpecCold * c.x;
  return c;
}

// Density threshold (internal units) at which the cold fraction reaches x for
// a hot phase of energy egyhot cooling at coolrate = egyhot / tcool / rho.
inline double threshold_density(double x, double coolrate, const multiphase_params &p)
{
  return x / ((1 - x) * (1 - x)) * (p.FactorSN * (p.EgySpecSN + p.EgySpecCold) - p.EgySpecCold) / (p.MaxSfrTimescale * coolrate);
}

// Relaxation of the specific energy towards the effective one, time scale
// of evaporation and supernova heating.
inline double relax_to_effective_energy(double u, const cold_phase &c, const hot_phase &h, double tsfr_eff, double dtime,
                                        const multiphase_params &p)
{
  double trelax = tsfr_eff * (1 - c.x) / c.x / (p.FactorSN * (1 + h.factorEVP));
  return c.egyeff + (u - c.egyeff) * std::exp(-dtime / trelax);
}

// Probability that a gas particle turns into a star over a step in which the
// expected converted fraction of its mass is p (a Poisson process).
inline double conversion_probability(double p) { return 1 - std::exp(-p); }

}  // namespace coolphys

#endif
