#ifndef VORTAN_GRAVTREE_GWALK_KERNELS_H
#define VORTAN_GRAVTREE_GWALK_KERNELS_H

// Interaction kernels of the gravity walk: the softened pair and node
// accelerations and the decision whether a node must be opened. Values in,
// contributions out: nothing here reads run data, communicates, logs or
// allocates, so the walk, the direct-summation reference and the tests share
// the very same arithmetic.
//
// Conventions: accelerations carry no gravitational constant; an offset d
// points from the target to the source, so an attraction is +d; distances
// are passed squared (r2) so that the callers need no square root.
//
// Softening: every source is a cubic-spline mass distribution of radius h,
// gravity is Newtonian beyond h. A pair is softened with the larger of the
// two softening radii. With u = r/h the spline's enclosed-mass polynomial is
//   P1(u) = 32/3 + u^2 (32 u - 38.4)                                u < 1/2
//   P1(u) = 64/3 - 48 u + 38.4 u^2 - 32/3 u^3 - 1/(15 u^3)          u >= 1/2
// and the softened pair acceleration is m d P1(u) / h^3, which joins m d / r^3
// at u = 1 with P1(1) = 1.

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "data/constants.h"
#include "data/dtypes.h"

// Run parameters of one walk, copied once at its start.
struct gwalk_params
{
  double theta2;                 // ErrTolTheta^2 (geometric criterion)
  double thetamax2;              // ErrTolThetaMax^2 (backstop of the relative criterion)
  double errTolForceAcc;         // ErrTolForceAcc (relative criterion)
  bool RelOpeningCriterionInUse; // relative instead of geometric criterion
  double FacIntToCoord;          // integer coordinate unit in physical length
  double ForceSoftening[NSOFTCLASSES + 2]; // per class, then the sentinels 0 and 1e37
};

inline gwalk_params gwalk_make_params(double ErrTolTheta, double ErrTolThetaMax, double ErrTolForceAcc, bool RelOpeningCriterionInUse,
                                      double FacIntToCoord, const double *ForceSoftening)
{
  gwalk_params p;
  p.theta2                   = ErrTolTheta * ErrTolTheta;
  p.thetamax2                = ErrTolThetaMax * ErrTolThetaMax;
  p.errTolForceAcc           = ErrTolForceAcc;
  p.RelOpeningCriterionInUse = RelOpeningCriterionInUse;
  p.FacIntToCoord            = FacIntToCoord;
  for(int k = 0; k < NSOFTCLASSES + 2; k++)
    p.ForceSoftening[k] = ForceSoftening[k];
  return p;
}

// The target of a descent.
struct gwalk_target
{
  const MyIntPosType *intpos; // three integer coordinates
  double aold;                // acceleration magnitude of the previous step, without G
  double h_i;                 // softening radius of the target's class
};

// The summary of a node as the opening decision needs it.
struct gwalk_node
{
  const MyIntPosType *center; // geometric centre
  const MyIntPosType *s;      // centre of mass
  const double *Q2Tensor;     // second mass moment about s: xx, xy, xz, yy, yz, zz
  double mass;
  int level;                  // the root is level 0; side 2^(64 - level) integer units
  int maxsofttype, minsofttype; // indices into ForceSoftening
};

// 1/sqrt(r2), and 0 for coincident points so that they exert no force.
inline double gwalk_rinv(double r2) { return r2 > 0 ? 1.0 / std::sqrt(r2) : 0.0; }

// P1(u) of the spline, with w = 1/u supplied by the caller (no division).
inline double gwalk_spline_p1(double u, double w)
{
  const double inner = 10.666666666666666 + u * u * (32.0 * u - 38.4);
  const double outer = 21.333333333333332 + u * (-48.0 + u * (38.4 - 10.666666666666666 * u)) - 0.06666666666666667 * w * w * w;
  return u < 0.5 ? inner : outer;
}

// Factor f of the attraction m f d that a point mass m at offset d (r2 = |d|^2)
// exerts when softened with h: r^-3 beyond h, P1(u)/h^3 within it.
inline double gwalk_pair_factor(double r2, double h)
{
  const double rinv = gwalk_rinv(r2);
  double f          = rinv * rinv * rinv;
  if(__builtin_expect(r2 <= h * h && r2 > 0, 0))
    {
      const double hinv = 1.0 / h;
      f                 = gwalk_spline_p1(r2 * rinv * hinv, h * rinv) * (hinv * hinv * hinv);
    }
  return f;
}

// Potential per unit source mass at distance^2 r2 from a point mass softened
// with h: -1/r beyond h, -2.8/h at the centre. Coincident points without
// softening (h = 0) give 0, as they give no force.
inline double gwalk_pair_potential(double r2, double h)
{
  const double rinv = gwalk_rinv(r2);
  double phi        = -rinv;
  if(__builtin_expect(r2 <= h * h && h > 0, 0))
    {
      const double hinv = 1.0 / h;
      const double u    = r2 * rinv * hinv;
      const double w    = h * rinv;
      const double inner = -2.8 + u * u * (5.333333333333333 + u * u * (6.4 * u - 9.6));
      const double outer =
          -3.2 + 0.06666666666666667 * w + u * u * (10.666666666666666 + u * (-16.0 + u * (9.6 - 2.1333333333333333 * u)));
      phi = hinv * (u < 0.5 ? inner : outer);
    }
  return phi;
}

// The first three radial derivative factors of the softened potential
// phi(r) (-1/r beyond h): g1 = phi'/r, g2 = g1'/r, g3 = g2'/r, i.e. beyond h
// g1 = -r^-3, g2 = 3 r^-5, g3 = -15 r^-7. Within h (r < h) they are written
// as polynomials in u times powers of 1/h, which avoids the cancellation of
// the difference form (P1 - P2) / (h^3 r^2) at small u; they are the same
// functions.
inline void gwalk_node_factors(double r2, double h, double &g1, double &g2, double &g3)
{
  const double rinv  = gwalk_rinv(r2);
  const double rinv2 = rinv * rinv;
  g1                 = -rinv * rinv2;
  g2                 = -3.0 * g1 * rinv2;
  g3                 = -5.0 * g2 * rinv2;
  if(__builtin_expect(r2 < h * h, 0))
    {
      const double hinv  = 1.0 / h;
      const double hinv2 = hinv * hinv;
      const double hinv3 = hinv2 * hinv;
      const double hinv5 = hinv3 * hinv2;
      const double u     = r2 * rinv * hinv;
      const double w     = h * rinv; // 1/u, and 0 at r = 0 where d = 0 anyway
      double G2, G3;
      if(u < 0.5)
        {
          G2 = 76.8 - 96.0 * u;
          G3 = -96.0 * w;
        }
      else
        {
          const double w2 = w * w;
          G2              = 48.0 * w - 76.8 + 32.0 * u - 0.2 * w2 * w2 * w;
          G3              = w * (32.0 + w2 * (-48.0 + w2 * w2));
        }
      g1 = -gwalk_spline_p1(u, w) * hinv3;
      g2 = G2 * hinv5;
      g3 = G3 * hinv5 * hinv2;
    }
}

// Adds the attraction of a node of mass M and second moment Q about its
// centre of mass at offset d (r2 = |d|^2), softened with h: monopole plus the
// quadrupole term of the Taylor expansion about the centre of mass (the
// dipole vanishes there). Q need not be trace-free.
inline void gwalk_node_acc(const double d[3], double r2, double mass, const double *Q, double h, double acc[3])
{
  double g1, g2, g3;
  gwalk_node_factors(r2, h, g1, g2, g3);
  const double qd0 = Q[0] * d[0] + Q[1] * d[1] + Q[2] * d[2];
  const double qd1 = Q[1] * d[0] + Q[3] * d[1] + Q[4] * d[2];
  const double qd2 = Q[2] * d[0] + Q[4] * d[1] + Q[5] * d[2];
  const double dqd = d[0] * qd0 + d[1] * qd1 + d[2] * qd2;
  const double trq = Q[0] + Q[3] + Q[5];
  const double c   = mass * g1 + 0.5 * (g2 * trq + g3 * dqd);
  acc[0] -= c * d[0] + g2 * qd0;
  acc[1] -= c * d[1] + g2 * qd1;
  acc[2] -= c * d[2] + g2 * qd2;
}

// Physical offset b - a of two integer positions (wrapping difference).
inline void gwalk_offset(const MyIntPosType *a, const MyIntPosType *b, double fac, double d[3])
{
  for(int k = 0; k < 3; k++)
    d[k] = fac * static_cast<double>(static_cast<MySignedIntPosType>(b[k] - a[k]));
}

// Side 2^(64 - level) of a node below the root in physical units; the power
// of two is assembled from its exponent bits, exactly and without a branch.
inline double gwalk_node_side(int level, double FacIntToCoord)
{
  const std::uint64_t bits = static_cast<std::uint64_t>(1023 + 64 - level) << 52;
  double pow2;
  std::memcpy(&pow2, &bits, sizeof pow2);
  return pow2 * FacIntToCoord;
}

// The root, and a node whose centre is less than one side away from the
// target on every axis (target inside or within half a side of the node),
// are opened whatever their distance.
inline bool gwalk_target_within_node_reach(int level, const MyIntPosType *center, const MyIntPosType *x)
{
  if(level == 0)
    return true;
  const MyIntPosType side = static_cast<MyIntPosType>(1) << (64 - level);
  bool near               = true;
  for(int k = 0; k < 3; k++)
    {
      const MySignedIntPosType diff = static_cast<MySignedIntPosType>(center[k] - x[k]);
      const MyIntPosType dist = diff < 0 ? static_cast<MyIntPosType>(0) - static_cast<MyIntPosType>(diff) : static_cast<MyIntPosType>(diff);
      near &= dist < side;
    }
  return near;
}

// True when the multipole expansion of a node of side len and mass M at
// distance^2 r2 is not accurate enough. Geometric: len/r > ErrTolTheta.
// Relative: the first neglected (octupole-order) term M len^3 / r^5 exceeds
// ErrTolForceAcc times the target's previous acceleration aold, or len/r >
// ErrTolThetaMax; a target without a previous acceleration opens every node
// with mass. All in squares: no root, no division.
inline bool gwalk_open_by_accuracy(const gwalk_params &par, double len, double mass, double r2, double aold)
{
  const double len2 = len * len;
  if(par.RelOpeningCriterionInUse)
    {
      const double ml3 = mass * len2 * len;
      const double r4  = r2 * r2;
      const double ea  = par.errTolForceAcc * aold;
      return (ml3 * ml3 > r4 * r4 * r2 * (ea * ea)) | (len2 > r2 * par.thetamax2);
    }
  return len2 > r2 * par.theta2;
}

// Softening rule for a node whose largest softening H exceeds the target's
// h_i: a node that mixes softening classes is opened when the target lies
// within H of its centre of mass, since its members would be softened
// differently; otherwise the node acts with max(h_i, H), returned in h.
inline bool gwalk_open_by_softening(const gwalk_params &par, int maxsofttype, int minsofttype, double r2, double h_i, double &h)
{
  const double H    = par.ForceSoftening[maxsofttype];
  const double Hmin = par.ForceSoftening[minsofttype];
  h                 = H > h_i ? H : h_i;
  return (H > h_i) & (r2 < H * H) & (H > Hmin);
}

// The whole decision for one non-empty node: true when it must be opened;
// otherwise its monopole and quadrupole attraction has been added to acc.
inline bool gwalk_node_open_or_interact(const gwalk_params &par, const gwalk_target &t, const gwalk_node &n, double acc[3])
{
  if(gwalk_target_within_node_reach(n.level, n.center, t.intpos))
    return true;
  double d[3];
  gwalk_offset(t.intpos, n.s, par.FacIntToCoord, d);
  const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  if(gwalk_open_by_accuracy(par, gwalk_node_side(n.level, par.FacIntToCoord), n.mass, r2, t.aold))
    return true;
  double h;
  if(gwalk_open_by_softening(par, n.maxsofttype, n.minsofttype, r2, t.h_i, h))
    return true;
  gwalk_node_acc(d, r2, n.mass, n.Q2Tensor, h, acc);
  return false;
}

// Adds the attraction of a single particle or point of mass m at integer
// position xs and softening radius h_s to a target at x with softening h_i.
inline void gwalk_pair_acc(const MyIntPosType *x, double h_i, const MyIntPosType *xs, double m, double h_s, double FacIntToCoord,
                           double acc[3])
{
  double d[3];
  gwalk_offset(x, xs, FacIntToCoord, d);
  const double f = m * gwalk_pair_factor(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], h_s > h_i ? h_s : h_i);
  acc[0] += f * d[0];
  acc[1] += f * d[1];
  acc[2] += f * d[2];
}

// ---- the opening decision for a group of targets

// Distance along one axis, in integer units, from x to the nearest point of
// [lo, lo + range] (wrapping; x within half the region of the interval).
inline MyIntPosType gwalk_axis_distance(MyIntPosType x, MyIntPosType lo, MyIntPosType range)
{
  const MyIntPosType o = x - lo;
  if(static_cast<MySignedIntPosType>(o) < 0)
    return static_cast<MyIntPosType>(0) - o;
  return o > range ? o - range : 0;
}

// Whether a node must be opened for some target of a group whose positions
// lie in the box lo + [0, range] and whose smallest previous acceleration
// and softening are aold_min and h_min. Each test of the decision of a
// single target grows no weaker as the target comes closer and as its
// previous acceleration and softening fall, and the nearest point of the
// box is at most as far as any target (in floating point too: conversion,
// scaling and sums are monotonic), so a node kept for the group would be
// kept by every one of its targets. r2: that nearest distance squared from
// the centre of mass, when the node is kept.
// Squared distance from x to the nearest point of the box lo + [0, range],
// in physical units; at most that of any point of the box (see below).
inline double gwalk_box_distance2(const MyIntPosType *lo, const MyIntPosType *range, const MyIntPosType *x, double fac)
{
  double r2 = 0;
  for(int k = 0; k < 3; k++)
    {
      const double d = fac * static_cast<double>(gwalk_axis_distance(x[k], lo[k], range[k]));
      r2 += d * d;
    }
  return r2;
}

inline bool gwalk_group_opens_node(const gwalk_params &par, const MyIntPosType *lo, const MyIntPosType *range, double aold_min,
                                   double h_min, int level, const MyIntPosType *center, const MyIntPosType *s, double mass,
                                   int maxsofttype, int minsofttype, double &r2)
{
  if(level == 0)
    return true;
  const MyIntPosType side = static_cast<MyIntPosType>(1) << (64 - level);
  bool near               = true;
  for(int k = 0; k < 3; k++)
    near &= gwalk_axis_distance(center[k], lo[k], range[k]) < side;
  if(near)
    return true;
  r2 = gwalk_box_distance2(lo, range, s, par.FacIntToCoord);
  if(gwalk_open_by_accuracy(par, gwalk_node_side(level, par.FacIntToCoord), mass, r2, aold_min))
    return true;
  double h;
  return gwalk_open_by_softening(par, maxsofttype, minsofttype, r2, h_min, h);
}

// ---- interaction lists

// The sources a group of targets shares, in structure-of-arrays form so that
// one target sums a list on the vector units. Positions are integer offsets
// from the group's reference point, held as doubles: exact for every source
// within 2^53 units of it, and a pair's difference is then formed exactly
// as the walk of a single target forms it. hinv = 1/h, so that the softened
// forms need no division (1/max(a, b) = min(1/a, 1/b) exactly).
struct gwalk_particle_list
{
  double *x, *y, *z, *m, *h, *hinv;
  int n;
};

// Accepted nodes: centre of mass as above, mass, second moment about it
// (xx, xy, xz, yy, yz, zz) and the softening of the node's largest class.
struct gwalk_node_list
{
  double *x, *y, *z, *m, *q0, *q1, *q2, *q3, *q4, *q5, *h, *hinv;
  int n;
};

// gwalk_pair_factor without branches: both forms computed, one selected.
inline double gwalk_pair_factor_select(double r2, double h, double hinv)
{
  const double rinv = r2 > 0 ? 1.0 / std::sqrt(r2) : 0.0;
  const double far  = rinv * rinv * rinv;
  const double near = gwalk_spline_p1(r2 * rinv * hinv, h * rinv) * (hinv * hinv * hinv);
  return (r2 <= h * h) & (r2 > 0) ? near : far;
}

// gwalk_node_factors without branches.
inline void gwalk_node_factors_select(double r2, double h, double hinv, double &g1, double &g2, double &g3)
{
  const double rinv  = r2 > 0 ? 1.0 / std::sqrt(r2) : 0.0;
  const double rinv2 = rinv * rinv;
  const double f1    = -rinv * rinv2;
  const double f2    = -3.0 * f1 * rinv2;
  const double f3    = -5.0 * f2 * rinv2;
  const double hinv2 = hinv * hinv;
  const double hinv3 = hinv2 * hinv;
  const double hinv5 = hinv3 * hinv2;
  const double u     = r2 * rinv * hinv;
  const double w     = h * rinv;
  const double w2    = w * w;
  const bool inner   = u < 0.5;
  const double G2    = inner ? 76.8 - 96.0 * u : 48.0 * w - 76.8 + 32.0 * u - 0.2 * w2 * w2 * w;
  const double G3    = inner ? -96.0 * w : w * (32.0 + w2 * (-48.0 + w2 * w2));
  const bool soft    = r2 < h * h;
  g1                 = soft ? -gwalk_spline_p1(u, w) * hinv3 : f1;
  g2                 = soft ? G2 * hinv5 : f2;
  g3                 = soft ? G3 * hinv5 * hinv2 : f3;
}

// Adds the attraction of every listed particle on a target at offset t
// (integer units, as the list) with softening h_i (hinv_i = 1/h_i). Each
// pair is gwalk_pair_acc to rounding; the sum runs in lanes. A list of
// sources that lie beyond the softening of every pair (softened = false)
// takes the Newtonian form alone, which is then what the full form selects.
template <bool softened>
inline void gwalk_sum_particles(const double t[3], double h_i, double hinv_i, double fac, const gwalk_particle_list &L, double acc[3])
{
  const double *__restrict x = L.x, *__restrict y = L.y, *__restrict z = L.z;
  const double *__restrict m = L.m, *__restrict hs = L.h, *__restrict hinvs = L.hinv;
  const double tx = t[0], ty = t[1], tz = t[2];
  double ax = 0, ay = 0, az = 0;
#pragma omp simd reduction(+ : ax, ay, az)
  for(int j = 0; j < L.n; j++)
    {
      const double dx = fac * (x[j] - tx), dy = fac * (y[j] - ty), dz = fac * (z[j] - tz);
      const double h    = hs[j] > h_i ? hs[j] : h_i;
      const double hinv = hinvs[j] < hinv_i ? hinvs[j] : hinv_i;
      const double r2   = dx * dx + dy * dy + dz * dz;
      double f;
      if(softened)
        f = m[j] * gwalk_pair_factor_select(r2, h, hinv);
      else
        {
          const double rinv = 1.0 / std::sqrt(r2);
          f                 = m[j] * (rinv * rinv * rinv);
        }
      ax += f * dx;
      ay += f * dy;
      az += f * dz;
    }
  acc[0] += ax;
  acc[1] += ay;
  acc[2] += az;
}

// Adds the monopole and quadrupole attraction of every listed node on a
// target as above; each node is gwalk_node_acc with max(h_i, its h).
template <bool softened>
inline void gwalk_sum_nodes(const double t[3], double h_i, double hinv_i, double fac, const gwalk_node_list &L, double acc[3])
{
  const double *__restrict x = L.x, *__restrict y = L.y, *__restrict z = L.z, *__restrict m = L.m;
  const double *__restrict q0 = L.q0, *__restrict q1 = L.q1, *__restrict q2 = L.q2;
  const double *__restrict q3 = L.q3, *__restrict q4 = L.q4, *__restrict q5 = L.q5;
  const double *__restrict hs = L.h, *__restrict hinvs = L.hinv;
  const double tx = t[0], ty = t[1], tz = t[2];
  double ax = 0, ay = 0, az = 0;
#pragma omp simd reduction(+ : ax, ay, az)
  for(int j = 0; j < L.n; j++)
    {
      const double dx = fac * (x[j] - tx), dy = fac * (y[j] - ty), dz = fac * (z[j] - tz);
      const double h    = hs[j] > h_i ? hs[j] : h_i;
      const double hinv = hinvs[j] < hinv_i ? hinvs[j] : hinv_i;
      const double r2 = dx * dx + dy * dy + dz * dz;
      double g1, g2, g3;
      if(softened)
        gwalk_node_factors_select(r2, h, hinv, g1, g2, g3);
      else
        {
          const double rinv  = 1.0 / std::sqrt(r2);
          const double rinv2 = rinv * rinv;
          g1                 = -rinv * rinv2;
          g2                 = -3.0 * g1 * rinv2;
          g3                 = -5.0 * g2 * rinv2;
        }
      const double qd0 = q0[j] * dx + q1[j] * dy + q2[j] * dz;
      const double qd1 = q1[j] * dx + q3[j] * dy + q4[j] * dz;
      const double qd2 = q2[j] * dx + q4[j] * dy + q5[j] * dz;
      const double dqd = dx * qd0 + dy * qd1 + dz * qd2;
      const double trq = q0[j] + q3[j] + q5[j];
      const double c   = m[j] * g1 + 0.5 * (g2 * trq + g3 * dqd);
      ax -= c * dx + g2 * qd0;
      ay -= c * dy + g2 * qd1;
      az -= c * dz + g2 * qd2;
    }
  acc[0] += ax;
  acc[1] += ay;
  acc[2] += az;
}

// ---- single-precision lists of Newtonian sources

// Sources beyond the softening of every target of a group, in single
// precision: offsets from the group's reference point in physical units
// (formed exactly from the integer coordinates in double, then rounded once),
// mass and, for nodes, the second moment. The rounding of an offset is 2^-24
// of its size, relative to the group's extent and the distance to the
// source: far below the truncation errors of the opening criteria, and half
// the bytes give twice the vector lanes.
struct gwalk_float_particle_list
{
  float *x, *y, *z, *m;
  int n;
};

struct gwalk_float_node_list
{
  float *x, *y, *z, *m, *q0, *q1, *q2, *q3, *q4, *q5;
  int n;
};

// The Newtonian sum of gwalk_sum_particles<false> in single precision for a
// target at offset t (physical units, as the list); each term is grouped
// as m/r^2 times the unit offset scale so that no intermediate leaves the
// range of the accelerations themselves by more than 1/r, and the sum runs
// in double.
inline void gwalk_sum_particles_float_lanes(const float t[3], const gwalk_float_particle_list &L, double acc[3])
{
  const float *__restrict x = L.x, *__restrict y = L.y, *__restrict z = L.z, *__restrict m = L.m;
  const float tx = t[0], ty = t[1], tz = t[2];
  double ax = 0, ay = 0, az = 0;
#pragma omp simd reduction(+ : ax, ay, az)
  for(int j = 0; j < L.n; j++)
    {
      const float dx = x[j] - tx, dy = y[j] - ty, dz = z[j] - tz;
      const float r2   = dx * dx + dy * dy + dz * dz;
      const float rinv = 1.0f / std::sqrt(r2);
      const float f    = m[j] * rinv * rinv * rinv;
      ax += f * dx;
      ay += f * dy;
      az += f * dz;
    }
  acc[0] += ax;
  acc[1] += ay;
  acc[2] += az;
}

// The Newtonian monopole and quadrupole sum of gwalk_sum_nodes<false> in
// single precision: with g1 = -r^-3, g2 = 3 r^-5, g3 = -15 r^-7 the term is
// -(r^-3 ((-m + r^-2 (1.5 tr Q - 7.5 r^-2 d.Q.d)) d + 3 r^-2 Q.d)), whose
// bracket stays of the order of m and m r.
inline void gwalk_sum_nodes_float_lanes(const float t[3], const gwalk_float_node_list &L, double acc[3])
{
  const float *__restrict x = L.x, *__restrict y = L.y, *__restrict z = L.z, *__restrict m = L.m;
  const float *__restrict q0 = L.q0, *__restrict q1 = L.q1, *__restrict q2 = L.q2;
  const float *__restrict q3 = L.q3, *__restrict q4 = L.q4, *__restrict q5 = L.q5;
  const float tx = t[0], ty = t[1], tz = t[2];
  double ax = 0, ay = 0, az = 0;
#pragma omp simd reduction(+ : ax, ay, az)
  for(int j = 0; j < L.n; j++)
    {
      const float dx = x[j] - tx, dy = y[j] - ty, dz = z[j] - tz;
      const float r2    = dx * dx + dy * dy + dz * dz;
      const float rinv  = 1.0f / std::sqrt(r2);
      const float rinv2 = rinv * rinv;
      const float rinv3 = rinv * rinv2;
      const float qd0   = q0[j] * dx + q1[j] * dy + q2[j] * dz;
      const float qd1   = q1[j] * dx + q3[j] * dy + q4[j] * dz;
      const float qd2   = q2[j] * dx + q4[j] * dy + q5[j] * dz;
      const float dqd   = dx * qd0 + dy * qd1 + dz * qd2;
      const float trq   = q0[j] + q3[j] + q5[j];
      const float c     = rinv2 * (1.5f * trq - 7.5f * rinv2 * dqd) - m[j];
      const float g     = 3.0f * rinv2;
      ax -= rinv3 * (c * dx + g * qd0);
      ay -= rinv3 * (c * dy + g * qd1);
      az -= rinv3 * (c * dz + g * qd2);
    }
  acc[0] += ax;
  acc[1] += ay;
  acc[2] += az;
}

#if defined(__AVX512F__)
// With 16 float lanes the square root and division of the plain loops
// dominate; the reciprocal square root estimate (relative error below 2^-14)
// refined by one Newton step is as accurate as single precision allows, at a
// fraction of the cost. Lane sums run in single precision over blocks of at
// most GWALK_FLOAT_BLOCK entries, which are then added in double.
constexpr int GWALK_FLOAT_BLOCK = 128;

inline __m512 gwalk_rsqrt16(__m512 r2)
{
  const __m512 y   = _mm512_rsqrt14_ps(r2);
  const __m512 hr2 = _mm512_mul_ps(_mm512_set1_ps(0.5f), r2);
  return _mm512_mul_ps(y, _mm512_fnmadd_ps(hr2, _mm512_mul_ps(y, y), _mm512_set1_ps(1.5f)));
}

inline __m512d gwalk_widen_add(__m512d sum, __m512 a)
{
  const __m256 lo = _mm512_castps512_ps256(a);
  const __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(a), 1));
  return _mm512_add_pd(sum, _mm512_add_pd(_mm512_cvtps_pd(lo), _mm512_cvtps_pd(hi)));
}

inline __mmask16 gwalk_lane_mask(int left) { return left >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << left) - 1); }

// Unused lanes of the last step get mass 0 at unit distance.
inline void gwalk_sum_particles_float(const float t[3], const gwalk_float_particle_list &L, double acc[3])
{
  const __m512 tx = _mm512_set1_ps(t[0]), ty = _mm512_set1_ps(t[1]), tz = _mm512_set1_ps(t[2]), one = _mm512_set1_ps(1.0f);
  __m512d sx = _mm512_setzero_pd(), sy = _mm512_setzero_pd(), sz = _mm512_setzero_pd();
  for(int b = 0; b < L.n; b += GWALK_FLOAT_BLOCK)
    {
      const int e = b + GWALK_FLOAT_BLOCK < L.n ? b + GWALK_FLOAT_BLOCK : L.n;
      __m512 ax = _mm512_setzero_ps(), ay = _mm512_setzero_ps(), az = _mm512_setzero_ps();
      for(int j = b; j < e; j += 16)
        {
          const __mmask16 k = gwalk_lane_mask(e - j);
          const __m512 dx   = _mm512_sub_ps(_mm512_maskz_loadu_ps(k, L.x + j), tx);
          const __m512 dy   = _mm512_sub_ps(_mm512_maskz_loadu_ps(k, L.y + j), ty);
          const __m512 dz   = _mm512_sub_ps(_mm512_maskz_loadu_ps(k, L.z + j), tz);
          const __m512 m    = _mm512_maskz_loadu_ps(k, L.m + j);
          __m512 r2         = _mm512_mul_ps(dx, dx);
          r2                = _mm512_fmadd_ps(dy, dy, r2);
          r2                = _mm512_fmadd_ps(dz, dz, r2);
          r2                = _mm512_mask_blend_ps(k, one, r2);
          const __m512 rinv = gwalk_rsqrt16(r2);
          const __m512 f    = _mm512_mul_ps(_mm512_mul_ps(m, rinv), _mm512_mul_ps(rinv, rinv));
          ax                = _mm512_fmadd_ps(f, dx, ax);
          ay                = _mm512_fmadd_ps(f, dy, ay);
          az                = _mm512_fmadd_ps(f, dz, az);
        }
      sx = gwalk_widen_add(sx, ax);
      sy = gwalk_widen_add(sy, ay);
      sz = gwalk_widen_add(sz, az);
    }
  acc[0] += _mm512_reduce_add_pd(sx);
  acc[1] += _mm512_reduce_add_pd(sy);
  acc[2] += _mm512_reduce_add_pd(sz);
}

inline void gwalk_sum_nodes_float(const float t[3], const gwalk_float_node_list &L, double acc[3])
{
  const __m512 tx = _mm512_set1_ps(t[0]), ty = _mm512_set1_ps(t[1]), tz = _mm512_set1_ps(t[2]), one = _mm512_set1_ps(1.0f);
  const __m512 c15 = _mm512_set1_ps(1.5f), c75 = _mm512_set1_ps(7.5f), c3 = _mm512_set1_ps(3.0f);
  __m512d sx = _mm512_setzero_pd(), sy = _mm512_setzero_pd(), sz = _mm512_setzero_pd();
  for(int b = 0; b < L.n; b += GWALK_FLOAT_BLOCK)
    {
      const int e = b + GWALK_FLOAT_BLOCK < L.n ? b + GWALK_FLOAT_BLOCK : L.n;
      __m512 ax = _mm512_setzero_ps(), ay = _mm512_setzero_ps(), az = _mm512_setzero_ps();
      for(int j = b; j < e; j += 16)
        {
          const __mmask16 k  = gwalk_lane_mask(e - j);
          const __m512 dx    = _mm512_sub_ps(_mm512_maskz_loadu_ps(k, L.x + j), tx);
          const __m512 dy    = _mm512_sub_ps(_mm512_maskz_loadu_ps(k, L.y + j), ty);
          const __m512 dz    = _mm512_sub_ps(_mm512_maskz_loadu_ps(k, L.z + j), tz);
          const __m512 m     = _mm512_maskz_loadu_ps(k, L.m + j);
          const __m512 q0    = _mm512_maskz_loadu_ps(k, L.q0 + j), q1 = _mm512_maskz_loadu_ps(k, L.q1 + j);
          const __m512 q2    = _mm512_maskz_loadu_ps(k, L.q2 + j), q3 = _mm512_maskz_loadu_ps(k, L.q3 + j);
          const __m512 q4    = _mm512_maskz_loadu_ps(k, L.q4 + j), q5 = _mm512_maskz_loadu_ps(k, L.q5 + j);
          __m512 r2          = _mm512_mul_ps(dx, dx);
          r2                 = _mm512_fmadd_ps(dy, dy, r2);
          r2                 = _mm512_fmadd_ps(dz, dz, r2);
          r2                 = _mm512_mask_blend_ps(k, one, r2);
          const __m512 rinv  = gwalk_rsqrt16(r2);
          const __m512 rinv2 = _mm512_mul_ps(rinv, rinv);
          const __m512 rinv3 = _mm512_mul_ps(rinv, rinv2);
          const __m512 qd0   = _mm512_fmadd_ps(q2, dz, _mm512_fmadd_ps(q1, dy, _mm512_mul_ps(q0, dx)));
          const __m512 qd1   = _mm512_fmadd_ps(q4, dz, _mm512_fmadd_ps(q3, dy, _mm512_mul_ps(q1, dx)));
          const __m512 qd2   = _mm512_fmadd_ps(q5, dz, _mm512_fmadd_ps(q4, dy, _mm512_mul_ps(q2, dx)));
          const __m512 dqd   = _mm512_fmadd_ps(dz, qd2, _mm512_fmadd_ps(dy, qd1, _mm512_mul_ps(dx, qd0)));
          const __m512 trq   = _mm512_add_ps(_mm512_add_ps(q0, q3), q5);
          // c = rinv2 (1.5 trq - 7.5 rinv2 dqd) - m
          const __m512 br = _mm512_fnmadd_ps(_mm512_mul_ps(c75, rinv2), dqd, _mm512_mul_ps(c15, trq));
          const __m512 c  = _mm512_fmsub_ps(rinv2, br, m);
          const __m512 g  = _mm512_mul_ps(c3, rinv2);
          ax = _mm512_fnmadd_ps(rinv3, _mm512_fmadd_ps(g, qd0, _mm512_mul_ps(c, dx)), ax);
          ay = _mm512_fnmadd_ps(rinv3, _mm512_fmadd_ps(g, qd1, _mm512_mul_ps(c, dy)), ay);
          az = _mm512_fnmadd_ps(rinv3, _mm512_fmadd_ps(g, qd2, _mm512_mul_ps(c, dz)), az);
        }
      sx = gwalk_widen_add(sx, ax);
      sy = gwalk_widen_add(sy, ay);
      sz = gwalk_widen_add(sz, az);
    }
  acc[0] += _mm512_reduce_add_pd(sx);
  acc[1] += _mm512_reduce_add_pd(sy);
  acc[2] += _mm512_reduce_add_pd(sz);
}
#else
inline void gwalk_sum_particles_float(const float t[3], const gwalk_float_particle_list &L, double acc[3])
{
  gwalk_sum_particles_float_lanes(t, L, acc);
}
inline void gwalk_sum_nodes_float(const float t[3], const gwalk_float_node_list &L, double acc[3])
{
  gwalk_sum_nodes_float_lanes(t, L, acc);
}
#endif

#endif
