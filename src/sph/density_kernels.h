// The density loop's arithmetic: the contribution of one neighbour to the
// kernel sums of a target, the quantities derived from the finished sums, and
// the smoothing-length step of the neighbour-number iteration.
#ifndef VORTAN_SPH_DENSITY_KERNELS_H
#define VORTAN_SPH_DENSITY_KERNELS_H

#include <algorithm>
#include <cmath>
#include <limits>

#include "sph/kernel.h"

namespace sph_kernels
{
// The target of one kernel sum, taken once before its neighbours.
struct density_target
{
  kernel_scale k;
  double vel[3];  // predicted velocity
  double ngbfac;  // (4 pi/3) h^3
};

inline density_target make_density_target(double hsml, const double *velpred)
{
  return {make_kernel_scale(hsml), {velpred[0], velpred[1], velpred[2]}, FOUR_PI_THIRDS * hsml * hsml * hsml};
}

// Kernel sums over the neighbours of one target; start from all zero.
struct density_sums
{
  double Density;
  double DhsmlDensityFactor;  // d(Density)/dh
  double DivVel;              // -sum m dW/r d.dv, not yet divided by the density
  double Rot[3];              //  sum m dW/r dv x d, likewise
  double NgbWeight;           // sum (4 pi/3) h^3 W: neighbours within the kernel, mass-blind
};

// Adds neighbour j (mass mj, predicted velocity velj) at d = x_target - x_j,
// r2 = |d|^2. Neighbours at r >= h add nothing; the target itself (r = 0)
// adds its own density.
inline void density_add_neighbour(const density_target &t, double mj, const double *velj, const double *d, double r2,
                                  density_sums &s)
{
  double r = std::sqrt(r2);
  double u = r * t.k.hinv;
  kernel_value kv = kernel(u, t.k);

  s.Density += mj * kv.w;
  s.DhsmlDensityFactor += -mj * (3 * t.k.hinv * kv.w + u * kv.dw);
  s.NgbWeight += t.ngbfac * kv.w;

  if(r > 0)
    {
      double dv[3] = {t.vel[0] - velj[0], t.vel[1] - velj[1], t.vel[2] - velj[2]};
      double q     = mj * kv.dw / r;
      s.DivVel += -q * (d[0] * dv[0] + d[1] * dv[1] + d[2] * dv[2]);
      s.Rot[0] += q * (dv[1] * d[2] - dv[2] * d[1]);
      s.Rot[1] += q * (dv[2] * d[0] - dv[0] * d[2]);
      s.Rot[2] += q * (dv[0] * d[1] - dv[1] * d[0]);
    }
}

// What a finished kernel sum gives a gas particle.
struct density_result
{
  double Density;
  double DhsmlDensityFactor;  // 1 / (1 + h/(3 rho) drho/dh)
  double DivVel;
  double CurlVel;
  double Rot[3];
  double DtHsml;
  double DtDensity;
  double Pressure;  // may come out negative for a negative entropy: the caller refuses it
  double Csnd;
  double NumNgb;  // (4 pi/3) rho h^3 / m: neighbours of the particle's own mass
};

// A particle with no density (or no mass) gets zeros and a factor of 1
// rather than a division by zero.
inline density_result density_finish(const density_sums &s, double hsml, double mass, double entropypred)
{
  density_result res{};
  res.DhsmlDensityFactor = 1;
  if(!(s.Density > 0))
    return res;

  double rhoinv = 1 / s.Density;
  double f      = hsml * rhoinv / 3 * s.DhsmlDensityFactor;
  if(f > -0.9)
    res.DhsmlDensityFactor = 1 / (1 + f);

  res.Density = s.Density;
  for(int k = 0; k < 3; k++)
    res.Rot[k] = s.Rot[k];
  res.CurlVel   = std::sqrt(s.Rot[0] * s.Rot[0] + s.Rot[1] * s.Rot[1] + s.Rot[2] * s.Rot[2]) * rhoinv;
  res.DivVel    = s.DivVel * rhoinv;
  res.DtHsml    = 0.3333333333333333 * res.DivVel * hsml;
  res.DtDensity = -res.DivVel * s.Density;
  res.Pressure  = entropypred * std::pow(s.Density, 1.6666666666666667);
  res.Csnd      = res.Pressure > 0 ? std::sqrt(1.6666666666666667 * res.Pressure * rhoinv) : 0;
  res.NumNgb    = mass > 0 ? FOUR_PI_THIRDS * s.Density * hsml * hsml * hsml / mass : 0;
  return res;
}

// Parameters of the smoothing-length iteration.
struct hsml_params
{
  double DesNumNgb;
  double MaxNumNgbDeviation;
  // No smoothing length grows beyond this: a particle that still has too few
  // neighbours there is finished (HSML_AT_LIMIT) instead of growing without
  // bound. Infinity disables the limit.
  double HsmlLimit = std::numeric_limits<double>::infinity();
};

// The bracket of one particle between passes: Left and Right are the largest
// smoothing length known to hold too few and the smallest known to hold too
// many neighbours, 0 while unknown. Start with Left = Right = 0.
struct hsml_state
{
  double Hsml;
  double Left;
  double Right;
};

enum hsml_verdict
{
  HSML_CONVERGED,       // neighbour number within the tolerance
  HSML_BRACKET_CLOSED,  // bracket narrower than 0.1% of Left: done, though outside the tolerance
  HSML_AT_LIMIT,        // too few neighbours at HsmlLimit: done
  HSML_REPEAT,          // new Hsml set: sum again
  HSML_NO_BRACKET       // neither bound known after a pass (Hsml was not positive): a fault
};

struct hsml_step
{
  hsml_verdict verdict;
  hsml_state state;
};

// One step of the iteration for a particle whose kernel sum at s.Hsml gave
// numngb neighbours and correction factor dhsmlfac; iter counts the passes
// done before this one (0 for the first). Bisects once both bounds are known,
// otherwise takes a Newton step on numngb ~ Hsml^3 when close and a factor
// 1.26 (doubling the volume) when far; shrinking by Newton steps is allowed
// in the first four passes only.
inline hsml_step hsml_update(const hsml_params &p, const hsml_state &s, double numngb, double dhsmlfac, int iter)
{
  hsml_step st{HSML_REPEAT, s};
  hsml_state &n = st.state;

  if(numngb >= p.DesNumNgb - p.MaxNumNgbDeviation && numngb <= p.DesNumNgb + p.MaxNumNgbDeviation)
    {
      st.verdict = HSML_CONVERGED;
      return st;
    }
  if(s.Left > 0 && s.Right > 0 && s.Right - s.Left < 0.001 * s.Left)
    {
      st.verdict = HSML_BRACKET_CLOSED;
      return st;
    }

  bool too_few = numngb < p.DesNumNgb - p.MaxNumNgbDeviation;
  if(too_few)
    {
      if(s.Hsml >= p.HsmlLimit)
        {
          st.verdict = HSML_AT_LIMIT;
          return st;
        }
      n.Left = std::max(s.Left, s.Hsml);
    }
  else
    n.Right = s.Right != 0 ? std::min(s.Right, s.Hsml) : s.Hsml;

  if(n.Left > 0 && n.Right > 0)
    n.Hsml = std::cbrt(0.5 * (n.Left * n.Left * n.Left + n.Right * n.Right * n.Right));
  else if(n.Left > 0)
    {
      // numngb > 0 here: it is below DesNumNgb - MaxNumNgbDeviation only
      // after the test of closeness, which keeps zero out of the division.
      bool close = std::fabs(numngb - p.DesNumNgb) < 0.5 * p.DesNumNgb;
      double g   = close ? 1 - (numngb - p.DesNumNgb) / (3 * numngb) * dhsmlfac : 0;
      n.Hsml *= close && g < 1.26 ? g : 1.26;
    }
  else if(n.Right > 0)
    {
      bool close = std::fabs(numngb - p.DesNumNgb) < 0.5 * p.DesNumNgb && iter < 4;
      double g   = close ? 1 - (numngb - p.DesNumNgb) / (3 * numngb) * dhsmlfac : 0;
      if(close && g > 0.7936507936507936)
        n.Hsml *= g;
      else
        n.Hsml /= 1.26;
    }
  else
    {
      st.verdict = HSML_NO_BRACKET;
      return st;
    }

  if(n.Hsml > p.HsmlLimit)
    n.Hsml = p.HsmlLimit;
  return st;
}
}  // namespace sph_kernels

#endif
