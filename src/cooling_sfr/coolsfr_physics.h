// Formulas of the primordial cooling and of the multiphase star-formation
// model: values in, results out, no run state. Everything is in cgs except
// where a function says otherwise.
#ifndef VORTAN_COOLING_SFR_COOLSFR_PHYSICS_H
#define VORTAN_COOLING_SFR_COOLSFR_PHYSICS_H

#include <cmath>

namespace coolphys
{
constexpr double XH           = 0.76;                   // hydrogen mass fraction
constexpr double YHELIUM      = (1 - XH) / (4 * XH);    // helium nuclei per hydrogen nucleus
constexpr double PROTON_MASS  = 1.67262178e-24;         // g
constexpr double MHBOLTZ      = 1.2114741462354688e-8;  // proton mass / Boltzmann constant
constexpr double GAMMA_M1     = 2.0 / 3;                 // adiabatic index 5/3, minus 1
constexpr double TMIN         = 1.0; // table range in log10(T/K)
constexpr double TMAX         = 9.0;
constexpr int NCOOLTAB        = 2000; // intervals of the table
constexpr double SOLAR_MASS_G = 1.989e33;
constexpr double SECONDS_PER_YEAR = 3.15576e7;
constexpr double METAL_YIELD  = 0.02;

// Rate coefficients at one temperature (cm^3 s^-1, or erg cm^3 s^-1 for the
// Beta cooling coefficients).
struct rate_table
{
  double BetaH0, BetaHep, Betaff, AlphaHp, AlphaHep, Alphad, AlphaHepp, GammaeH0, GammaeHe0, GammaeHep;
};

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

struct abundances
{
  double nH0, nHp, nHe0, nHep, nHepp, ne; // per hydrogen nucleus
};

// Ionisation balance at a given electron abundance: collisional ionisation
// and photo-ionisation (rates per free electron) against recombination.
inline abundances ionisation_balance(const rate_table &r, double gJH0ne, double gJHe0ne, double gJHepne)
{
  abundances a;
  a.nH0 = r.AlphaHp / (r.AlphaHp + r.GammaeH0 + gJH0ne);
  a.nHp = 1 - a.nH0;
  if(r.GammaeHe0 + gJHe0ne <= 1.0e-60)
    {
      a.nHep  = 0;
      a.nHepp = 0;
      a.nHe0  = YHELIUM;
    }
  else
    {
      double rec  = (r.AlphaHep + r.Alphad) / (r.GammaeHe0 + gJHe0ne);
      double ion  = (r.GammaeHep + gJHepne) / r.AlphaHepp;
      a.nHep      = YHELIUM / (1 + rec + ion);
      a.nHe0      = a.nHep * rec;
      a.nHepp     = a.nHep * ion;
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
inline double radiative_cooling(const rate_table &r, const abundances &a, double T)
{
  double LambdaExcH0   = r.BetaH0 * a.ne * a.nH0;
  double LambdaExcHep  = r.BetaHep * a.ne * a.nHep;
  double LambdaIonH0   = 2.18e-11 * r.GammaeH0 * a.ne * a.nH0;
  double LambdaIonHe0  = 3.94e-11 * r.GammaeHe0 * a.ne * a.nHe0;
  double LambdaIonHep  = 8.72e-11 * r.GammaeHep * a.ne * a.nHep;
  double LambdaRecHp   = 1.036e-16 * T * a.ne * (r.AlphaHp * a.nHp);
  double LambdaRecHep  = 1.036e-16 * T * a.ne * (r.AlphaHep * a.nHep);
  double LambdaRecHepp = 1.036e-16 * T * a.ne * (r.AlphaHepp * a.nHepp);
  double LambdaRecHepd = 6.526e-11 * r.Alphad * a.ne * a.nHep;
  double LambdaFF      = r.Betaff * (a.nHp + a.nHep + 4 * a.nHepp) * a.ne;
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
inline double energy_of_temperature(double T, double ne) { return T / (GAMMA_M1 * MHBOLTZ * mean_molecular_weight(ne)); }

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
  c.x      = 1 + 1 / (2 * c.y) - std::sqrt(1 / c.y + 1 / (4 * c.y * c.y));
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

// ---------------------------------------------------------------------------
// Root of the implicit energy update in s = log10 T, found one probe at a
// time. Each probe evaluates phi(s), the residual of the update, which grows
// through 0 at the root, together with the energy u of temperature s and the
// energy the update would give if the rates stayed as they are at s. phi < 0
// at the table minimum and phi > 0 at high temperature, so a root exists
// above smin. The first step goes to that target (at most a decade down),
// later ones along secants, with steps limited to a length that doubles at
// each probe; once the root is bracketed, Illinois regula falsi. Done when the
// root is known to tol in ln u: |phi| below tol at the first probe; later
// when the next step is below tol, or converges so fast (below half the step
// before) that the step after it would be (the root is then that next point,
// not probed: `extrapolated`); or with a bracket that narrow; or after
// maxevals probes (`capped`).
struct implicit_root
{
  double s;            // the temperature to probe next
  bool done    = false; // then s_root and u_root hold the result
  bool capped  = false; // done because maxevals probes were made
  bool extrapolated = false; // s_root lies one secant step beyond the last probe
  double s_root, u_root;
  int evals = 0;

  void start(double s0, double smin_, double tol_, int maxevals_)
  {
    smin     = smin_;
    tol      = tol_;
    maxevals = maxevals_;
    s        = s0 < smin ? smin : s0;
    phase    = 0;
    evals    = 0;
    done = capped = extrapolated = false;
    last_step = 0;
  }

  // phi, u and the target energy at the probe s
  void advance(double g, double u, double target)
  {
    const double ln10 = 2.302585092994046;
    evals++;
    if(phase == 0)
      {
        sa = sp = s, ga = gp = g, ua = u;
        if(std::fabs(g) <= tol)
          return finish(s, u);
        if(evals >= maxevals)
          {
            capped = true;
            return finish(s, u);
          }
        dir    = g < 0 ? 1 : -1;
        newton = std::log10(std::fmax(target / u, 0.1));
        hmax   = std::fmax(0.5 * std::log10(1.1), 2 * std::fabs(newton));
        phase  = 1;
        bracket_step();
        last_step = std::fabs(s - sa);
        return;
      }
    double slope = phase == 1 ? (g - ga) / (s - sa) : (gb - ga) / (sb - sa);
    if(phase == 2 && std::fabs(sb - sa) * ln10 <= tol)
      return finish(s, u);
    if(std::fabs(g) * ln10 <= tol * std::fabs(slope))
      return extrapolate(s - g / slope, s, u);
    if(evals >= maxevals)
      {
        capped = true;
        return finish(s, u);
      }
    if(phase == 1)
      {
        if((g < 0) == (ga < 0))
          {
            sp = sa, gp = ga, sa = s, ga = g, ua = u;
            hmax *= 2;
            double from = s;
            bracket_step();
            return converged_beyond(from, u);
          }
        sb = s, gb = g;
        phase = 2;
        kept  = 0;
      }
    else if((g < 0) == (ga < 0))
      {
        sa = s, ga = g;
        if(kept == 1)
          gb *= 0.5;
        kept = 1;
      }
    else
      {
        sb = s, gb = g;
        if(kept == -1)
          ga *= 0.5;
        kept = -1;
      }
    s = (sa * gb - sb * ga) / (gb - ga);
    if(!(s > std::fmin(sa, sb) && s < std::fmax(sa, sb)))
      s = 0.5 * (sa + sb);
  }

 private:
  double smin, tol;
  int maxevals;
  int phase, kept;
  double sa, ga, ua, sb, gb, sp, gp, hmax, dir, newton, last_step;

  void finish(double sr, double ur)
  {
    done   = true;
    s_root = sr;
    u_root = ur;
  }

  // the root one step from the probe at `from` (energy u there)
  void extrapolate(double sr, double from, double u)
  {
    finish(sr, u * std::exp(2.302585092994046 * (sr - from)));
    extrapolated = true;
  }

  // After the step from the probe at `from` to s has been chosen: ends when
  // the step after it would be below tol, judged by how fast the steps shrink.
  void converged_beyond(double from, double u)
  {
    if(done)
      return;
    double step = std::fabs(s - from);
    if(last_step > 0 && step < 0.1 * last_step && step * step / last_step * 2.302585092994046 <= tol)
      return extrapolate(s, from, u);
    last_step = step;
  }

  void bracket_step()
  {
    double ds = newton;
    if(sp != sa && ga != gp)
      ds = -ga * (sa - sp) / (ga - gp);
    if(!(ds * dir > 0) || std::fabs(ds) > hmax)
      ds = dir * hmax;
    s = sa + ds;
    if(s < smin)
      {
        if(sa <= smin)
          return finish(sa, ua); // no root above the floor: the table minimum
        s = smin;
      }
  }
};

}  // namespace coolphys

#endif
