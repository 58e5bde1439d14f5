// The signal-speed limit on a gas particle's time step from another gas
// particle, at any distance: the step may not exceed the time in which a
// signal from the other particle crosses the gap and the particle's kernel.
#ifndef VORTAN_SPH_TIMESTEP_KERNELS_H
#define VORTAN_SPH_TIMESTEP_KERNELS_H

#include <algorithm>
#include <cmath>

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

// The step limit dt of target i lowered by particle j at d = x_j - x_i: with
// the closing speed plus both sound speeds v, the step may not exceed
// (2 h_i + r) / v. Receding pairs faster than sound (v <= 0) and the target
// itself (d = 0) leave dt alone.
inline double treetimestep_add_particle(double dt, double hsml_i, double csnd_i, const double *vel_i, double csnd_j,
                                        const double *vel_j, const double *d)
{
  double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  if(!(r2 > 0))
    return dt;
  double r  = std::sqrt(r2);
  double vr = ((vel_j[0] - vel_i[0]) * d[0] + (vel_j[1] - vel_i[1]) * d[1] + (vel_j[2] - vel_i[2]) * d[2]) / r;
  double v  = csnd_j - vr + csnd_i;
  if(v > 0)
    dt = std::min(dt, (2 * hsml_i + r) / v);
  return dt;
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
}  // namespace sph_kernels

#endif
