// The signal-speed limit on a gas particle's time step from another gas
// particle, at any distance: the step may not exceed the time in which a
// signal from the other particle crosses the gap and the particle's kernel.
#ifndef VORTAN_SPH_TIMESTEP_KERNELS_H
#define VORTAN_SPH_TIMESTEP_KERNELS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "data/lanes.h"
#include "sph/candidate_runs.h"

namespace sph_kernels
{
// The limit before any other particle is seen: the largest step allowed
// (MaxSizeTimestep / cf_atime2_hubble_a / CourantFac) and the particle's own
// Courant limit 2 h / v_sig. Both are in units of the Courant factor, which
// the caller applies at the end.
inline double treetimestep_start(double maxstep, double hsml, double maxsignalvel)
{
  return std::min(maxstep, 2 * hsml / (1e-37 + maxsignalvel));
}

// The longest step particle j at d = x_j - x_i leaves target i: with the
// closing speed plus both sound speeds v, the step may not exceed
// (2 h_i + r) / v. Receding pairs faster than sound (v <= 0) and the target
// itself (d = 0) leave no limit (infinity). R is double, or lanes::vd for
// several particles at a time.
template <class R>
inline R treetimestep_pair_limit(double hsml_i, double csnd_i, const double *vel_i, R csnd_j, R vjx, R vjy, R vjz, R dx, R dy, R dz)
{
  // (2 h + r) / v with both sides multiplied by r: one division
  const R r2  = dx * dx + dy * dy + dz * dz;
  const R r   = lanes::sqrt(r2);
  const R w   = (vjx - vel_i[0]) * dx + (vjy - vel_i[1]) * dy + (vjz - vel_i[2]) * dz;
  const R den = r * (csnd_j + csnd_i) - w;
  return (r2 > 0.0) & (den > 0.0) ? r * (2 * hsml_i + r) / den : lanes::broadcast<R>(std::numeric_limits<double>::infinity());
}

// The step limit dt of target i lowered by particle j at d = x_j - x_i.
inline double treetimestep_add_particle(double dt, double hsml_i, double csnd_i, const double *vel_i, double csnd_j,
                                        const double *vel_j, const double *d)
{
  return std::min(dt, treetimestep_pair_limit<double>(hsml_i, csnd_i, vel_i, csnd_j, vel_j[0], vel_j[1], vel_j[2], d[0], d[1], d[2]));
}

// How far a node of gas may lie from target i and still limit its step:
// bounds of the node's velocities (vmin, vmax per component, already drifted)
// and sound speeds (maxcsnd). A node fast enough to cross more than
// max_box_dist within the step shortens the step (*dt) first. Particle j
// limits when its signal speed c_i + c_j - (v_j - v_i).d/r, at most
// c_i + maxcsnd + |v_j - v_i|, covers its distance r plus twice the target's
// smoothing length within the step, so a node farther than
// (c + largest relative speed) dt - 2 h on any axis holds none. Negative when
// no particle of the node can limit the step. (Bounds of the moved box per
// axis and velocity component would miss particles whose motion across the
// axis raises their signal speed.)
inline double treetimestep_node_reach(double *dt, double hsml_i, double csnd_i, const double *vel_i, const double *vmin,
                                      const double *vmax, double maxcsnd, double max_box_dist)
{
  const double c = csnd_i + maxcsnd;
  double t       = *dt;
  double dv2     = 0;
  for(int j = 0; j < 3; j++)
    {
      double f_lo = vmin[j] - c - vel_i[j];
      if(t * std::fabs(f_lo) > max_box_dist)
        t = max_box_dist / std::fabs(f_lo);
      double f_hi = c + vmax[j] - vel_i[j];
      if(t * std::fabs(f_hi) > max_box_dist)
        t = max_box_dist / std::fabs(f_hi);
      double dv = std::max(std::fabs(vmin[j] - vel_i[j]), std::fabs(vmax[j] - vel_i[j]));
      dv2 += dv * dv;
    }
  *dt = t;
  return (c + std::sqrt(dv2)) * t - 2 * hsml_i;
}
// What the targets of a group share for the node test: the largest sound
// speed and step, the smallest smoothing length and the box of their
// velocities.
struct timestep_group
{
  double cmax, tmax, hmin;
  double vlo[3], vhi[3];
};

// The reach of a node for a whole group (as treetimestep_node_reach, with
// every target's values replaced by their bounds): no less than any one
// target's. Negative when no particle of the node can limit a step.
inline double treetimestep_group_reach(const timestep_group &g, const double *vmin, const double *vmax, double maxcsnd)
{
  double dv2 = 0;
  for(int j = 0; j < 3; j++)
    {
      const double dv = std::max(std::max(std::fabs(vmin[j] - g.vlo[j]), std::fabs(vmin[j] - g.vhi[j])),
                                 std::max(std::fabs(vmax[j] - g.vlo[j]), std::fabs(vmax[j] - g.vhi[j])));
      dv2 += dv * dv;
    }
  return (g.cmax + maxcsnd + std::sqrt(dv2)) * g.tmax - 2 * g.hmin;
}

// Whether a node is fast enough that treetimestep_node_reach might shorten
// the step of some target of the group.
inline bool treetimestep_group_may_shorten(const timestep_group &g, const double *vmin, const double *vmax, double maxcsnd,
                                           double max_box_dist)
{
  const double c = g.cmax + maxcsnd;
  for(int j = 0; j < 3; j++)
    {
      const double f = c + std::max(std::max(std::fabs(vmin[j] - g.vlo[j]), std::fabs(vmin[j] - g.vhi[j])),
                                    std::max(std::fabs(vmax[j] - g.vlo[j]), std::fabs(vmax[j] - g.vhi[j])));
      if(g.tmax * f > max_box_dist)
        return true;
    }
  return false;
}

// The step limits a target keeps from its partners: the smallest one seen,
// merged by +=.
struct timestep_sums
{
  double dt = std::numeric_limits<double>::infinity();

  timestep_sums &operator+=(const timestep_sums &o)
  {
    dt = std::min(dt, o.dt);
    return *this;
  }
};

// Gas that may limit the steps of a group of targets, stored by component:
// positions relative to the group's reference point, predicted velocities
// and sound speeds. They arrive in tree order, so each run of
// TIMESTEP_CANDIDATE_BUCKET entries is a compact clump; make_boxes() bounds
// every run (position box, velocity box, largest sound speed) so that a
// target skips the runs that cannot limit it. The arrays belong to the
// caller.
constexpr int TIMESTEP_CANDIDATE_BUCKET = 32;
constexpr int TIMESTEP_RUN_FIELDS       = 13;

struct timestep_candidates
{
  double *x, *y, *z, *vx, *vy, *vz, *c;
  double *box;   // TIMESTEP_RUN_FIELDS arrays of one entry per run (make_boxes)
  int capacity;  // a multiple of TIMESTEP_CANDIDATE_BUCKET
  int n;

  bool full() const { return n == capacity; }
  void add(const double *pos, const double *vel, double csnd)
  {
    x[n]  = pos[0];
    y[n]  = pos[1];
    z[n]  = pos[2];
    vx[n] = vel[0];
    vy[n] = vel[1];
    vz[n] = vel[2];
    c[n]  = csnd;
    n++;
  }
  static std::size_t doubles(int capacity)
  {
    return 7 * static_cast<std::size_t>(capacity) + TIMESTEP_RUN_FIELDS * static_cast<std::size_t>(capacity / TIMESTEP_CANDIDATE_BUCKET);
  }
  static timestep_candidates over(double *mem, int capacity)
  {
    timestep_candidates s;
    double **f[7] = {&s.x, &s.y, &s.z, &s.vx, &s.vy, &s.vz, &s.c};
    for(int k = 0; k < 7; k++)
      *f[k] = mem + static_cast<std::size_t>(k) * capacity;
    s.box      = mem + 7 * static_cast<std::size_t>(capacity);
    s.capacity = capacity;
    s.n        = 0;
    return s;
  }

  // per run: lowest x, y, z, highest x, y, z, lowest vx, vy, vz, highest
  // vx, vy, vz, largest sound speed
  void make_boxes()
  {
    const int rc       = capacity / TIMESTEP_CANDIDATE_BUCKET;
    const double *q[6] = {x, y, z, vx, vy, vz};
    for(int first = 0, r = 0; first < n; first += TIMESTEP_CANDIDATE_BUCKET, r++)
      {
        const int end = std::min(n, first + TIMESTEP_CANDIDATE_BUCKET);
        for(int j = 0; j < 6; j++)
          {
            double lo = q[j][first], hi = q[j][first];
            for(int k = first + 1; k < end; k++)
              lo = std::min(lo, q[j][k]), hi = std::max(hi, q[j][k]);
            box[(j < 3 ? j : j + 3) * rc + r]     = lo;
            box[(j < 3 ? j + 3 : j + 6) * rc + r] = hi;
          }
        double cm = c[first];
        for(int k = first + 1; k < end; k++)
          cm = std::max(cm, c[k]);
        box[12 * rc + r] = cm;
      }
  }
};

// The smallest limit of a target at tpos (relative to the candidates'
// reference point) with step limit dt so far, over the candidates (boxes
// made): a run whose nearest point lies beyond the reach its fastest,
// loudest member could have is skipped whole, which leaves the result as it
// is; in the others lanes::WIDTH candidates at a time.
inline timestep_sums treetimestep_min_over(double hsml_i, double csnd_i, const double *vel_i, double dt, const double *tpos,
                                           const timestep_candidates &c)
{
  using lanes::vd;
  constexpr int B = TIMESTEP_CANDIDATE_BUCKET;
  alignas(32) double out[64];
  const int rc = c.capacity / B, nruns = (c.n + B - 1) / B;
  const double *lx = c.box, *ly = lx + rc, *lz = ly + rc, *hx = lz + rc, *hy = hx + rc, *hz = hy + rc;
  const double *ux = hz + rc, *uy = ux + rc, *uz = uy + rc, *wx = uz + rc, *wy = wx + rc, *wz = wy + rc, *cm = wz + rc;
  const double tx = tpos[0], ty = tpos[1], tz = tpos[2], v0 = vel_i[0], v1 = vel_i[1], v2 = vel_i[2];
  const vd vtx = lanes::broadcast<vd>(tx), vty = lanes::broadcast<vd>(ty), vtz = lanes::broadcast<vd>(tz);
  timestep_sums s;
  s.dt = dt;
  for(int r0 = 0; r0 < nruns; r0 += 64)
    {
      const int m = std::min(64, nruns - r0);
      // below 0 where a member of the run might limit the step
#pragma omp simd
      for(int r = 0; r < m; r++)
        {
          const int q     = r0 + r;
          const double g2 = box_gap2(tx, ty, tz, lx[q], ly[q], lz[q], hx[q], hy[q], hz[q]);
          const double d0 = std::max(std::fabs(ux[q] - v0), std::fabs(wx[q] - v0));
          const double d1 = std::max(std::fabs(uy[q] - v1), std::fabs(wy[q] - v1));
          const double d2 = std::max(std::fabs(uz[q] - v2), std::fabs(wz[q] - v2));
          const double reach = (csnd_i + cm[q] + std::sqrt(d0 * d0 + d1 * d1 + d2 * d2)) * s.dt - 2 * hsml_i;
          out[r]             = reach >= 0 && g2 <= reach * reach ? -1.0 : 1.0;
        }
      for(std::uint64_t runs = mask_below(out, m, 0.0); runs; runs &= runs - 1)
        {
          const int first = (r0 + __builtin_ctzll(runs)) * B;
          const int end   = std::min(c.n, first + B);
          vd mv           = lanes::broadcast<vd>(s.dt);
          int k           = first;
          for(; k + lanes::WIDTH <= end; k += lanes::WIDTH)
            {
              using lanes::load;
              const vd lim = treetimestep_pair_limit(hsml_i, csnd_i, vel_i, load(c.c + k), load(c.vx + k), load(c.vy + k),
                                                     load(c.vz + k), load(c.x + k) - vtx, load(c.y + k) - vty, load(c.z + k) - vtz);
              mv           = mv < lim ? mv : lim;
            }
          s.dt = lanes::bottom(mv);
          for(; k < end; k++)
            s.dt = std::min(s.dt, treetimestep_pair_limit<double>(hsml_i, csnd_i, vel_i, c.c[k], c.vx[k], c.vy[k], c.vz[k],
                                                                  c.x[k] - tx, c.y[k] - ty, c.z[k] - tz));
        }
    }
  return s;
}
}  // namespace sph_kernels

#endif
