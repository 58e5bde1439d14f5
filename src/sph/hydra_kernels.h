// The hydrodynamical force of one pair of gas particles: pressure gradient,
// artificial viscosity with the shear limiter, viscous entropy production
// and signal speed, each particle summing its own side of the pair.
#ifndef VORTAN_SPH_HYDRA_KERNELS_H
#define VORTAN_SPH_HYDRA_KERNELS_H

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "data/sph_particle_data.h"
#include "sph/kernel.h"

namespace sph_kernels
{
struct hydro_params
{
  double ArtBulkViscConst;  // alpha of the viscosity
  double fac_mu;            // 1 unless comoving
  double hubble_a2;         // cf_atime2_hubble_a in comoving runs, 0 otherwise: the Hubble flow between a pair
};

// One particle's side of a pair, taken from its hydro core once per particle
// (target) or per pair (neighbour).
struct hydro_particle
{
  kernel_scale k;
  double vel[3];
  double rho;
  double csnd;
  double p_over_rho2;  // f P / rho^2, 0 without density
  double balsara;      // |div v| / (|div v| + |curl v| + 0.0001 c / h / fac_mu)
};

// Hsml > 0.
inline hydro_particle make_hydro_particle(const sph_particle_data_hydrocore &c, const hydro_params &par)
{
  hydro_particle p;
  p.k = make_kernel_scale(c.Hsml);
  for(int j = 0; j < 3; j++)
    p.vel[j] = c.VelPred[j];
  p.rho         = c.Density;
  p.csnd        = c.Csnd;
  p.p_over_rho2 = c.Density > 0 ? c.Pressure / (c.Density * c.Density) * c.DhsmlDensityFactor : 0;
  // Cold gas without divergence or curl would give 0/0 here; the floor makes
  // that no shear suppression to lift, i.e. a factor of 0.
  double absdiv = std::fabs(c.DivVel);
  p.balsara     = absdiv / std::max(absdiv + c.CurlVel + 0.0001 * c.Csnd * p.k.hinv / par.fac_mu, DBL_MIN);
  return p;
}

// What one target gathers from its neighbours.
struct hydro_sums
{
  double acc[3];
  double dtentropy;     // rate of the entropic function before the factor of hydro_entropy_rate
  double maxsignalvel;  // start at the target's own sound speed
};

inline hydro_sums make_hydro_sums(const hydro_particle &target) { return {{0, 0, 0}, 0, target.csnd}; }

// Adds neighbour j (mass mj) at d = x_i - x_j to the sums of target i. Pairs
// closer than the smoothing length of either particle interact; others, and
// the target itself (d = 0), add nothing.
inline void hydro_add_neighbour(const hydro_params &par, const hydro_particle &i, const hydro_particle &j, double mj,
                                const double *d, hydro_sums &s)
{
  double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  if(!(r2 < i.k.h2 || r2 < j.k.h2))
    return;
  double r = std::sqrt(r2);
  if(!(r > 0))
    return;

  double dv[3] = {i.vel[0] - j.vel[0], i.vel[1] - j.vel[1], i.vel[2] - j.vel[2]};
  double w     = d[0] * dv[0] + d[1] * dv[1] + d[2] * dv[2] + r2 * par.hubble_a2;

  double dwi = r < i.k.h ? kernel(r * i.k.hinv, i.k).dw : 0;
  double dwj = r < j.k.h ? kernel(r * j.k.hinv, j.k).dw : 0;

  double visc = 0;
  if(w < 0 && i.rho + j.rho > 0)
    {
      double mu = w * par.fac_mu / r;
      visc      = -0.25 * par.ArtBulkViscConst * (2 / (i.rho + j.rho)) * (i.csnd + j.csnd - 3 * mu) * mu * (i.balsara + j.balsara);
    }

  double rinv  = 1 / r;
  double qvisc = 0.5 * (dwi + dwj) * visc * mj * rinv;
  double q     = qvisc + (i.p_over_rho2 * dwi + j.p_over_rho2 * dwj) * mj * rinv;

  s.maxsignalvel = std::max(s.maxsignalvel, i.csnd + j.csnd);
  for(int k = 0; k < 3; k++)
    s.acc[k] -= q * d[k];
  s.dtentropy += 0.5 * qvisc * w;
}

// The rate of the entropic function A (P = A rho^gamma) from the gathered
// sum; atime2_hubble_a is cf_atime2_hubble_a (1 in Newtonian runs). Without
// density there is no rate.
inline double hydro_entropy_rate(double dtentropy, double density, double atime2_hubble_a)
{
  if(!(density > 0))
    return 0;
  return dtentropy * 0.6666666666666666 / (atime2_hubble_a * std::pow(density, 0.6666666666666666));
}
}  // namespace sph_kernels

#endif
