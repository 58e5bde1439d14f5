// The hydrodynamical force of one pair of gas particles: pressure gradient,
// artificial viscosity with the shear limiter, viscous entropy production
// and signal speed, each particle summing its own side of the pair; and the
// same sums of one target over a group's candidate store.
#ifndef VORTAN_SPH_HYDRA_KERNELS_H
#define VORTAN_SPH_HYDRA_KERNELS_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "data/lanes.h"
#include "sph/candidate_runs.h"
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

// From a gas particle's hydro core (its record, or a fetched copy); Hsml > 0.
template <typename hydro_core>
inline hydro_particle make_hydro_particle(const hydro_core &c, const hydro_params &par)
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

// What one target gathers from its neighbours: make_hydro_sums starts them,
// each partner adds its side of the pair in hydro_pair, partial sums merge
// with += (the lanes of a vector of sums into one), and hydro_finish turns
// them into what the particle keeps. R is double, or lanes::vd for the
// vector loops.
template <class R>
struct hydro_sums_of
{
  R acc[3]{};
  R dtentropy{};     // rate of the entropic function before the factor of hydro_finish
  R maxsignalvel{};  // starts at the target's own sound speed

  template <class Q>
  hydro_sums_of &operator+=(const hydro_sums_of<Q> &o)
  {
    for(int k = 0; k < 3; k++)
      acc[k] += lanes::total(o.acc[k]);
    dtentropy += lanes::total(o.dtentropy);
    maxsignalvel = lanes::max(maxsignalvel, lanes::top(o.maxsignalvel));
    return *this;
  }
};
using hydro_sums = hydro_sums_of<double>;

inline hydro_sums make_hydro_sums(const hydro_particle &target)
{
  hydro_sums s;
  s.maxsignalvel = target.csnd;
  return s;
}

// What the pair sums read of a partner, taken once per partner from its
// hydro_particle: the kernel scale without the parts only a target uses.
template <class R>
struct hydro_partner_of
{
  R vx, vy, vz;
  R h2, hinv, dwnorm;
  R rho, csnd, p_over_rho2, balsara;
};
using hydro_partner = hydro_partner_of<double>;

inline hydro_partner make_hydro_partner(const hydro_particle &p)
{
  return {p.vel[0], p.vel[1], p.vel[2], p.k.h2, p.k.hinv, p.k.dwnorm, p.rho, p.csnd, p.p_over_rho2, p.balsara};
}

// Target i's side of its pairs with partners j (mass mj) at e = x_i - x_j,
// 0 < r^2 < the larger h^2 of the two: pressure gradient, artificial
// viscosity with the shear limiter, viscous entropy production and signal
// speed. Branch-free (both sides computed, then chosen).
template <class R>
inline void hydro_pair(const hydro_params &par, const hydro_particle &i, const hydro_partner_of<R> &j, R mj, R ex, R ey, R ez,
                       hydro_sums_of<R> &s)
{
  const R zero = lanes::broadcast<R>(0.0);
  const R r2   = ex * ex + ey * ey + ez * ez;
  const R r    = lanes::sqrt(r2);
  const R w    = ex * (i.vel[0] - j.vx) + ey * (i.vel[1] - j.vy) + ez * (i.vel[2] - j.vz) + r2 * par.hubble_a2;

  // dW/dr of either kernel, 0 beyond it
  const R ui = r * i.k.hinv, ti = lanes::max(1.0 - ui, zero);
  const R uj = r * j.hinv, tj = lanes::max(1.0 - uj, zero);
  const R ki  = ui < 0.5 ? ui * (18.0 * ui - 12.0) : -6.0 * ti * ti;
  const R kj  = uj < 0.5 ? uj * (18.0 * uj - 12.0) : -6.0 * tj * tj;
  const R dwi = i.k.dwnorm * (r2 < i.k.h2 ? ki : zero);
  const R dwj = j.dwnorm * (r2 < j.h2 ? kj : zero);

  const R rinv  = 1.0 / r;
  const R mu    = w * par.fac_mu * rinv;
  const R rhos  = i.rho + j.rho;
  const R viscv = -0.25 * par.ArtBulkViscConst * (2.0 / rhos) * (i.csnd + j.csnd - 3.0 * mu) * mu * (i.balsara + j.balsara);
  const R visc  = (w < 0.0) & (rhos > 0.0) ? viscv : zero;

  const R qvisc = 0.5 * (dwi + dwj) * visc * mj * rinv;
  const R q     = qvisc + (i.p_over_rho2 * dwi + j.p_over_rho2 * dwj) * mj * rinv;
  s.acc[0] -= q * ex;
  s.acc[1] -= q * ey;
  s.acc[2] -= q * ez;
  s.dtentropy += 0.5 * qvisc * w;
  s.maxsignalvel = lanes::max(s.maxsignalvel, i.csnd + j.csnd);
}

// Adds neighbour j (mass mj) at d = x_i - x_j to the sums of target i: one
// pair at a time, for references and tests. Pairs closer than the smoothing
// length of either particle interact; others, and the target itself
// (d = 0), add nothing.
inline void hydro_add_neighbour(const hydro_params &par, const hydro_particle &i, const hydro_particle &j, double mj,
                                const double *d, hydro_sums &s)
{
  double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  if(!(r2 > 0 && (r2 < i.k.h2 || r2 < j.k.h2)))
    return;
  hydro_pair(par, i, make_hydro_partner(j), mj, d[0], d[1], d[2], s);
}

// Partner candidates of a group of targets. The positions and h^2, which
// every candidate's test reads, are stored by component; everything a pair
// sum reads of a partner lies in one record of HYDRO_RECORD doubles (two
// cache lines), so that the few partners among the candidates are read
// record by record rather than field by field. Candidates arrive in tree
// order, so each run of HYDRO_CANDIDATE_BUCKET entries is a compact clump;
// box holds seven arrays of one entry per run (lowest x, y, z, highest x, y,
// z, largest h^2), and a target skips the runs that neither its kernel nor
// any of their own reaches, testing many runs at once. The arrays belong to
// the caller.
constexpr int HYDRO_CANDIDATE_BUCKET = 32;
constexpr int HYDRO_RECORD           = 16;  // doubles per partner record
constexpr int HYDRO_CANDIDATE_FIELDS = 4 + HYDRO_RECORD;  // doubles per candidate
constexpr int HYDRO_RUN_FIELDS       = 7;   // doubles per run

// Places in a partner record, in groups of four that load as one vector.
enum hydro_record_field
{
  HR_X, HR_Y, HR_Z, HR_M,
  HR_VX, HR_VY, HR_VZ, HR_HINV,
  HR_DWNORM, HR_RHO, HR_CSND, HR_P_OVER_RHO2,
  HR_BALSARA, HR_H2
};

struct hydro_candidates
{
  double *x, *y, *z, *h2;
  double *rec;   // HYDRO_RECORD doubles per candidate
  double *box;   // HYDRO_RUN_FIELDS arrays of capacity / HYDRO_CANDIDATE_BUCKET
  int capacity;  // a multiple of HYDRO_CANDIDATE_BUCKET
  int n;

  // The store over mem, which has room for doubles(capacity).
  static hydro_candidates over(double *mem, int capacity)
  {
    hydro_candidates c;
    c.rec      = mem;
    c.x        = mem + static_cast<size_t>(HYDRO_RECORD) * capacity;
    c.y        = c.x + capacity;
    c.z        = c.y + capacity;
    c.h2       = c.z + capacity;
    c.box      = c.h2 + capacity;
    c.capacity = capacity;
    c.n        = 0;
    return c;
  }
  static size_t doubles(int capacity)
  {
    return static_cast<size_t>(HYDRO_CANDIDATE_FIELDS) * capacity + HYDRO_RUN_FIELDS * static_cast<size_t>(capacity / HYDRO_CANDIDATE_BUCKET);
  }

  bool full() const { return n == capacity; }

  void add(const double *pos, double mass, const hydro_partner &p)
  {
    const int rc = capacity / HYDRO_CANDIDATE_BUCKET;
    double *b    = box + n / HYDRO_CANDIDATE_BUCKET;
    if(n % HYDRO_CANDIDATE_BUCKET == 0)
      {
        for(int j = 0; j < 3; j++)
          b[j * rc] = b[(3 + j) * rc] = pos[j];
        b[6 * rc] = p.h2;
      }
    else
      {
        for(int j = 0; j < 3; j++)
          {
            b[j * rc]       = std::min(b[j * rc], pos[j]);
            b[(3 + j) * rc] = std::max(b[(3 + j) * rc], pos[j]);
          }
        b[6 * rc] = std::max(b[6 * rc], p.h2);
      }
    x[n]       = pos[0];
    y[n]       = pos[1];
    z[n]       = pos[2];
    h2[n]      = p.h2;
    double *r  = rec + static_cast<size_t>(HYDRO_RECORD) * n;
    const double fields[HYDRO_RECORD] = {pos[0], pos[1], pos[2], mass,   p.vx,      p.vy,          p.vz, p.hinv,
                                         p.dwnorm, p.rho, p.csnd, p.p_over_rho2, p.balsara, p.h2, 0,    0};
    for(int f = 0; f < HYDRO_RECORD; f++)
      r[f] = fields[f];
    n++;
  }
};

// The pair sums of a target at tpos over the candidates idx[0, nl), each a
// partner (0 < r^2 < the larger h^2 of the pair): lanes::WIDTH partners at a
// time, the rest one by one.
inline void hydro_sum_partners(const hydro_params &par, const hydro_particle &t, const double *tpos, int nl,
                               const int *__restrict idx, const hydro_candidates &c, hydro_sums &s)
{
  using lanes::vd;
  const vd tx = lanes::broadcast<vd>(tpos[0]), ty = lanes::broadcast<vd>(tpos[1]), tz = lanes::broadcast<vd>(tpos[2]);
  hydro_sums_of<vd> acc;
  int q = 0;
  for(; q + lanes::WIDTH <= nl; q += lanes::WIDTH)
    {
      vd f[HYDRO_RECORD];
      load_records<HYDRO_RECORD>(c.rec, idx + q, f);
      const hydro_partner_of<vd> pj{f[HR_VX],  f[HR_VY],  f[HR_VZ],   f[HR_H2],          f[HR_HINV],
                                    f[HR_DWNORM], f[HR_RHO], f[HR_CSND], f[HR_P_OVER_RHO2], f[HR_BALSARA]};
      hydro_pair(par, t, pj, f[HR_M], tx - f[HR_X], ty - f[HR_Y], tz - f[HR_Z], acc);
    }
  hydro_sums rest;
  for(; q < nl; q++)
    {
      const double *r = c.rec + static_cast<size_t>(HYDRO_RECORD) * idx[q];
      const hydro_partner pj{r[HR_VX], r[HR_VY],  r[HR_VZ],   r[HR_H2],          r[HR_HINV],
                             r[HR_DWNORM], r[HR_RHO], r[HR_CSND], r[HR_P_OVER_RHO2], r[HR_BALSARA]};
      hydro_pair(par, t, pj, r[HR_M], tpos[0] - r[HR_X], tpos[1] - r[HR_Y], tpos[2] - r[HR_Z], rest);
    }
  s += acc;
  s += rest;
}

// Bit k set for every candidate k < len (at most 64) that is a partner of
// the target at t with h^2 = h2i: inside the larger kernel of the pair, and
// not the target itself (0 < r^2 < max(h2i, h2[k])). The comparisons go
// straight into the mask, four candidates at a time with AVX; r^2 is summed
// in the same order either way, and the maximum takes h2i where std::max
// would.
inline std::uint64_t partner_mask(double tx, double ty, double tz, double h2i, const double *__restrict x, const double *__restrict y,
                                  const double *__restrict z, const double *__restrict h2, int len)
{
  std::uint64_t mask = 0;
  int k              = 0;
#ifdef __AVX__
  const __m256d vx = _mm256_set1_pd(tx), vy = _mm256_set1_pd(ty), vz = _mm256_set1_pd(tz), vh = _mm256_set1_pd(h2i);
  const __m256d zero = _mm256_setzero_pd();
  for(; k + 3 < len; k += 4)
    {
      const __m256d d0 = _mm256_sub_pd(vx, _mm256_loadu_pd(x + k)), d1 = _mm256_sub_pd(vy, _mm256_loadu_pd(y + k));
      const __m256d d2 = _mm256_sub_pd(vz, _mm256_loadu_pd(z + k));
      const __m256d r2 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(d0, d0), _mm256_mul_pd(d1, d1)), _mm256_mul_pd(d2, d2));
      const __m256d in = _mm256_and_pd(_mm256_cmp_pd(r2, _mm256_max_pd(_mm256_loadu_pd(h2 + k), vh), _CMP_LT_OQ),
                                       _mm256_cmp_pd(r2, zero, _CMP_GT_OQ));
      mask |= static_cast<std::uint64_t>(_mm256_movemask_pd(in)) << k;
    }
#endif
  for(; k < len; k++)
    {
      const double d0 = tx - x[k], d1 = ty - y[k], d2 = tz - z[k];
      const double r2 = d0 * d0 + d1 * d1 + d2 * d2;
      mask |= static_cast<std::uint64_t>(r2 > 0 && r2 < std::max(h2i, h2[k])) << k;
    }
  return mask;
}

// Adds every candidate that interacts with the target; tpos is the target's
// position relative to the candidates' reference point. As for the density
// sums, each pass runs without unpredictable branches: the distances to 64
// run boxes at a time, the distances of the candidates in the runs within
// reach, the list of the partners among them (about one in eight, so the
// list steps from partner to partner through a bit mask), and the pair sums
// over the listed ones.
inline void hydro_add_candidates(const hydro_params &par, const hydro_particle &t, const double *tpos, const hydro_candidates &c,
                                 hydro_sums &s)
{
  constexpr int B = HYDRO_CANDIDATE_BUCKET, LIST = 4 * B, ROOM = LIST + B;
  static_assert(B <= 64, "a run's partners are marked in 64 bits");
  alignas(32) double reach[64];
  int idx[ROOM];
  const double h2i = t.k.h2, tx = tpos[0], ty = tpos[1], tz = tpos[2];
  const int rc = c.capacity / B, nruns = (c.n + B - 1) / B;
  const double *lx = c.box, *ly = lx + rc, *lz = ly + rc, *hx = lz + rc, *hy = hx + rc, *hz = hy + rc, *hmax2 = hz + rc;

  int nl = 0;
  for(int r0 = 0; r0 < nruns; r0 += 64)
    {
      const int m = std::min(64, nruns - r0);
      // below 0 where the run's box lies within the target's kernel or its
      // own largest one
#pragma omp simd
      for(int r = 0; r < m; r++)
        reach[r] = box_gap2(tx, ty, tz, lx[r0 + r], ly[r0 + r], lz[r0 + r], hx[r0 + r], hy[r0 + r], hz[r0 + r]) -
                   std::max(h2i, hmax2[r0 + r]);
      for(std::uint64_t runs = mask_below(reach, m, 0.0); runs; runs &= runs - 1)
        {
          const int first = (r0 + __builtin_ctzll(runs)) * B;
          const int len   = std::min(c.n - first, B);
          // one step per partner rather than one per candidate
          for(std::uint64_t bits = partner_mask(tx, ty, tz, h2i, c.x + first, c.y + first, c.z + first, c.h2 + first, len); bits;
              bits &= bits - 1)
            idx[nl++] = first + __builtin_ctzll(bits);
          if(nl >= LIST)
            {
              hydro_sum_partners(par, t, tpos, nl, idx, c, s);
              nl = 0;
            }
        }
    }
  if(nl > 0)
    hydro_sum_partners(par, t, tpos, nl, idx, c, s);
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

// The finished sums into a gas record (any type with these fields, its
// density already known).
template <typename gas_record>
inline void hydro_finish(const hydro_sums &s, double atime2_hubble_a, gas_record &sph)
{
  for(int k = 0; k < 3; k++)
    sph.HydroAccel[k] = s.acc[k];
  sph.DtEntropy    = hydro_entropy_rate(s.dtentropy, sph.Density, atime2_hubble_a);
  sph.MaxSignalVel = s.maxsignalvel;
}
}  // namespace sph_kernels

#endif
