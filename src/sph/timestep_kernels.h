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
}  // namespace sph_kernels

#endif
