#ifndef VORTAN_ICS_COSMO_FIELD_H
#define VORTAN_ICS_COSMO_FIELD_H

// Gaussian random density field on a periodic n^3 grid and its Zel'dovich
// displacement field. The mode amplitudes come from the counter-based
// generator keyed by (seed, mode), so a field depends on nothing but its
// arguments.

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace cosmo
{
struct grid_field
{
  int n = 0;
  double box = 0;
  // n^3 values each, index (ix * n + iy) * n + iz; psi is the displacement
  // with div psi = -delta
  std::vector<double> delta, psi[3];
  // second order (when asked for): psi2 = -3/7 grad phi2 with
  // lap phi2 = sum_{i>j} (phi_ii phi_jj - phi_ij^2), phi the potential of
  // delta (lap phi = delta); the growth factor's correction is the caller's
  std::vector<double> psi2[3];
  size_t index(int ix, int iy, int iz) const { return ((size_t)ix * n + iy) * n + iz; }
};

// Wavenumber of grid index i along one axis (box side L): 2 pi / L times
// i or i - n.
inline double grid_k(int i, int n, double box) { return 2 * M_PI / box * (i < n / 2 ? i : i - n); }

// Fills f for an even n; pk(k) is the linear power spectrum at the wanted
// time in the box's length units (k in 1/length, P in length^3). The modes
// with a Nyquist component and the mean are left out.
void make_field(int n, double box, uint64_t seed, const std::function<double(double)> &pk, grid_field &f, bool second_order = false);
}  // namespace cosmo

#endif
