// The density loop's arithmetic: the contribution of one neighbour to the
// kernel sums of a target, the quantities derived from the finished sums, and
// the smoothing-length step of the neighbour-number iteration.
#ifndef VORTAN_SPH_DENSITY_KERNELS_H
#define VORTAN_SPH_DENSITY_KERNELS_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "data/lanes.h"
#include "sph/candidate_runs.h"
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

// Kernel sums over the neighbours of one target: they start at zero, each
// neighbour adds its terms in density_pair, partial sums merge with += (the
// lanes of a vector of sums into one), and density_finish turns them into
// what the particle keeps. R is double, or lanes::vd for the vector loops.
template <class R>
struct density_sums_of
{
  R Density{};
  R DhsmlDensityFactor{};  // d(Density)/dh
  R DivVel{};              // -sum m dW/r d.dv, not yet divided by the density
  R Rot[3]{};              //  sum m dW/r dv x d, likewise
  R NgbWeight{};           // sum (4 pi/3) h^3 W: neighbours within the kernel, mass-blind

  template <class Q>
  density_sums_of &operator+=(const density_sums_of<Q> &o)
  {
    Density += lanes::total(o.Density);
    DhsmlDensityFactor += lanes::total(o.DhsmlDensityFactor);
    DivVel += lanes::total(o.DivVel);
    for(int k = 0; k < 3; k++)
      Rot[k] += lanes::total(o.Rot[k]);
    NgbWeight += lanes::total(o.NgbWeight);
    return *this;
  }
};
using density_sums = density_sums_of<double>;

// The terms of neighbours of mass m inside the kernel (r < h) at
// e = x_target - x_j with relative velocity w = v_target - v_j. Branch-free
// (both pieces of the spline computed, then chosen); the target itself
// (r = 0) adds its own density and, dW/dr vanishing there, nothing else.
template <class R>
inline void density_pair(const density_target &t, R m, R ex, R ey, R ez, R w0, R w1, R w2, density_sums_of<R> &s)
{
  const double hinv = t.k.hinv;
  const R r         = lanes::sqrt(ex * ex + ey * ey + ez * ez);
  const R u         = r * hinv;
  const R tt        = 1.0 - u;
  const R w         = t.k.wnorm * (u < 0.5 ? 1.0 + 6.0 * (u - 1.0) * u * u : 2.0 * tt * tt * tt);
  const R dw        = t.k.dwnorm * (u < 0.5 ? u * (18.0 * u - 12.0) : -6.0 * tt * tt);
  s.Density += m * w;
  s.DhsmlDensityFactor += -m * (3.0 * hinv * w + u * dw);
  s.NgbWeight += t.ngbfac * w;
  const R qf = m * dw / lanes::max(r, DBL_MIN);
  s.DivVel += -qf * (ex * w0 + ey * w1 + ez * w2);
  s.Rot[0] += qf * (w1 * ez - w2 * ey);
  s.Rot[1] += qf * (w2 * ex - w0 * ez);
  s.Rot[2] += qf * (w0 * ey - w1 * ex);
}

// Adds neighbour j (mass mj, predicted velocity velj) at d = x_target - x_j,
// r2 = |d|^2: one pair at a time, for references and tests. Neighbours at
// r >= h add nothing.
inline void density_add_neighbour(const density_target &t, double mj, const double *velj, const double *d, double r2,
                                  density_sums &s)
{
  if(!(r2 < t.k.h2))
    return;
  density_pair(t, mj, d[0], d[1], d[2], t.vel[0] - velj[0], t.vel[1] - velj[1], t.vel[2] - velj[2], s);
}

// Neighbour candidates of a group of targets: positions relative to the
// group's reference point by component, for the tests of every candidate,
// and records of position, mass and predicted velocity for the sums over
// the few inside a kernel. They arrive in tree order, so each run of CANDIDATE_BUCKET
// entries is a compact clump; box holds every run's bounds (lo x, y, z, then
// hi x, y, z; make_boxes() fills it) and a target skips the runs beyond its
// kernel whole. The arrays belong to the caller.
constexpr int CANDIDATE_BUCKET = 32;

// Places in a candidate's record, in groups of four that load as one vector.
enum density_record_field
{
  DR_X, DR_Y, DR_Z, DR_M,
  DR_VX, DR_VY, DR_VZ
};
constexpr int DENSITY_RECORD = 8;  // doubles per candidate record

struct density_candidates
{
  double *x, *y, *z;  // what the tests of every candidate read
  double *rec;        // DENSITY_RECORD doubles per candidate: what the sums over the few inside read
  double *box;        // the bounds of the runs (make_boxes)
  int capacity;       // a multiple of CANDIDATE_BUCKET
  int n;

  bool full() const { return n == capacity; }

  // not when full()
  void add(const double *pos, const double *vel, double mass)
  {
    x[n]                                = pos[0];
    y[n]                                = pos[1];
    z[n]                                = pos[2];
    double *r                           = rec + static_cast<std::size_t>(DENSITY_RECORD) * n;
    const double fields[DENSITY_RECORD] = {pos[0], pos[1], pos[2], mass, vel[0], vel[1], vel[2], 0};
    for(int f = 0; f < DENSITY_RECORD; f++)
      r[f] = fields[f];
    n++;
  }

  // Doubles of memory for a store of the given capacity.
  static std::size_t doubles(int capacity)
  {
    return (3 + DENSITY_RECORD) * static_cast<std::size_t>(capacity) + 6 * static_cast<std::size_t>(capacity / CANDIDATE_BUCKET);
  }

  // The store over mem, which has room for doubles(capacity).
  static density_candidates over(double *mem, int capacity)
  {
    density_candidates c;
    c.rec      = mem;
    c.x        = mem + static_cast<std::size_t>(DENSITY_RECORD) * capacity;
    c.y        = c.x + capacity;
    c.z        = c.y + capacity;
    c.box      = c.z + capacity;
    c.capacity = capacity;
    c.n        = 0;
    return c;
  }

  // The bounds of every run, once all candidates are in: box holds six
  // arrays of capacity / CANDIDATE_BUCKET entries (lowest x, y, z, then
  // highest x, y, z), so that a target tests many runs at once.
  void make_boxes()
  {
    const int rc       = capacity / CANDIDATE_BUCKET;
    const double *c[3] = {x, y, z};
    for(int first = 0, r = 0; first < n; first += CANDIDATE_BUCKET, r++)
      {
        const int end = std::min(n, first + CANDIDATE_BUCKET);
        for(int j = 0; j < 3; j++)
          {
            double lo = c[j][first], hi = c[j][first];
            for(int k = first + 1; k < end; k++)
              {
                lo = std::min(lo, c[j][k]);
                hi = std::max(hi, c[j][k]);
              }
            box[j * rc + r]       = lo;
            box[(3 + j) * rc + r] = hi;
          }
      }
  }
};

// Kernel sums over the listed candidates idx[0, nl), all inside the kernel
// (r < h); tpos as below. lanes::WIDTH candidates at a time, the rest one by
// one.
inline void density_sum_list(const density_target &t, const double *tpos, int nl, const int *__restrict idx,
                             const density_candidates &c, density_sums &s)
{
  using lanes::vd;
  const vd tx = lanes::broadcast<vd>(tpos[0]), ty = lanes::broadcast<vd>(tpos[1]), tz = lanes::broadcast<vd>(tpos[2]);
  const vd tv0 = lanes::broadcast<vd>(t.vel[0]), tv1 = lanes::broadcast<vd>(t.vel[1]), tv2 = lanes::broadcast<vd>(t.vel[2]);
  density_sums_of<vd> acc;
  int q = 0;
  for(; q + lanes::WIDTH <= nl; q += lanes::WIDTH)
    {
      vd f[DENSITY_RECORD];
      load_records<DENSITY_RECORD>(c.rec, idx + q, f);
      density_pair(t, f[DR_M], tx - f[DR_X], ty - f[DR_Y], tz - f[DR_Z], tv0 - f[DR_VX], tv1 - f[DR_VY], tv2 - f[DR_VZ], acc);
    }
  density_sums rest;
  for(; q < nl; q++)
    {
      const double *r = c.rec + static_cast<std::size_t>(DENSITY_RECORD) * idx[q];
      density_pair(t, r[DR_M], tpos[0] - r[DR_X], tpos[1] - r[DR_Y], tpos[2] - r[DR_Z], t.vel[0] - r[DR_VX], t.vel[1] - r[DR_VY],
                   t.vel[2] - r[DR_VZ], rest);
    }
  s += acc;
  s += rest;
}

// Bit k set for every candidate k < len (at most 64) within the kernel of
// the target at t (r^2 < h2). The comparisons go straight into the mask,
// four candidates at a time with AVX; r^2 is summed in the same order
// either way.
inline std::uint64_t inside_mask(double tx, double ty, double tz, double h2, const double *__restrict x, const double *__restrict y,
                                 const double *__restrict z, int len)
{
  std::uint64_t mask = 0;
  int k              = 0;
#ifdef __AVX__
  const __m256d vx = _mm256_set1_pd(tx), vy = _mm256_set1_pd(ty), vz = _mm256_set1_pd(tz), vh = _mm256_set1_pd(h2);
  for(; k + 3 < len; k += 4)
    {
      const __m256d d0 = _mm256_sub_pd(vx, _mm256_loadu_pd(x + k)), d1 = _mm256_sub_pd(vy, _mm256_loadu_pd(y + k));
      const __m256d d2 = _mm256_sub_pd(vz, _mm256_loadu_pd(z + k));
      const __m256d r2 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(d0, d0), _mm256_mul_pd(d1, d1)), _mm256_mul_pd(d2, d2));
      mask |= static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(r2, vh, _CMP_LT_OQ))) << k;
    }
#endif
  for(; k < len; k++)
    {
      const double d0 = tx - x[k], d1 = ty - y[k], d2 = tz - z[k];
      mask |= static_cast<std::uint64_t>(d0 * d0 + d1 * d1 + d2 * d2 < h2) << k;
    }
  return mask;
}

// Adds every candidate within the target's kernel; tpos is the target's
// position relative to the candidates' reference point (make_boxes() done).
// Each pass runs without unpredictable branches, mostly on the vector
// units: the distances to 64 run boxes at a time, the distances to the
// candidates of the runs within reach, the list of those inside (whether one
// is inside is a coin toss for a branch predictor), and the kernel sums over
// the listed ones.
inline void density_add_candidates(const density_target &t, const double *tpos, const density_candidates &c, density_sums &s)
{
  constexpr int LIST = 64, ROOM = LIST + CANDIDATE_BUCKET;
  alignas(32) double g2[64];
  int idx[ROOM];
  const double h2 = t.k.h2, tx = tpos[0], ty = tpos[1], tz = tpos[2];
  const int rc = c.capacity / CANDIDATE_BUCKET, nruns = (c.n + CANDIDATE_BUCKET - 1) / CANDIDATE_BUCKET;
  const double *lx = c.box, *ly = lx + rc, *lz = ly + rc, *hx = lz + rc, *hy = hx + rc, *hz = hy + rc;

  int nl = 0;
  for(int r0 = 0; r0 < nruns; r0 += 64)
    {
      const int m = std::min(64, nruns - r0);
#pragma omp simd
      for(int r = 0; r < m; r++)
        g2[r] = box_gap2(tx, ty, tz, lx[r0 + r], ly[r0 + r], lz[r0 + r], hx[r0 + r], hy[r0 + r], hz[r0 + r]);
      for(std::uint64_t runs = mask_below(g2, m, h2); runs; runs &= runs - 1)
        {
          const int first = (r0 + __builtin_ctzll(runs)) * CANDIDATE_BUCKET;
          const int len   = std::min(c.n - first, CANDIDATE_BUCKET);
          for(std::uint64_t in = inside_mask(tx, ty, tz, h2, c.x + first, c.y + first, c.z + first, len); in; in &= in - 1)
            idx[nl++] = first + __builtin_ctzll(in);
          if(nl >= LIST)
            {
              density_sum_list(t, tpos, nl, idx, c, s);
              nl = 0;
            }
        }
    }
  if(nl > 0)
    density_sum_list(t, tpos, nl, idx, c, s);
}

// What a finished kernel sum gives a gas particle: the fields density_finish
// writes into a gas record (this struct, or any record with these fields).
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

// The finished sums into the record of a particle of smoothing length hsml,
// mass and predicted entropy. A particle with no density (or no mass) gets
// zeros and a factor of 1 rather than a division by zero.
template <typename gas_record>
inline void density_finish(const density_sums &s, double hsml, double mass, double entropypred, gas_record &rec)
{
  rec.Density            = 0;
  rec.DhsmlDensityFactor = 1;
  rec.DivVel = rec.CurlVel = rec.DtHsml = rec.DtDensity = rec.Pressure = rec.Csnd = rec.NumNgb = 0;
  for(int k = 0; k < 3; k++)
    rec.Rot[k] = 0;
  if(!(s.Density > 0))
    return;

  double rhoinv = 1 / s.Density;
  double f      = hsml * rhoinv / 3 * s.DhsmlDensityFactor;
  if(f > -0.9)
    rec.DhsmlDensityFactor = 1 / (1 + f);

  rec.Density = s.Density;
  for(int k = 0; k < 3; k++)
    rec.Rot[k] = s.Rot[k];
  rec.CurlVel   = std::sqrt(s.Rot[0] * s.Rot[0] + s.Rot[1] * s.Rot[1] + s.Rot[2] * s.Rot[2]) * rhoinv;
  rec.DivVel    = s.DivVel * rhoinv;
  rec.DtHsml    = 0.3333333333333333 * rec.DivVel * hsml;
  rec.DtDensity = -rec.DivVel * s.Density;
  rec.Pressure  = entropypred * std::pow(s.Density, 1.6666666666666667);
  rec.Csnd      = rec.Pressure > 0 ? std::sqrt(1.6666666666666667 * rec.Pressure * rhoinv) : 0;
  rec.NumNgb    = mass > 0 ? FOUR_PI_THIRDS * s.Density * hsml * hsml * hsml / mass : 0;
}

inline density_result density_finish(const density_sums &s, double hsml, double mass, double entropypred)
{
  density_result res;
  density_finish(s, hsml, mass, entropypred, res);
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
