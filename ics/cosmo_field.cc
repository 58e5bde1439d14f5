#include "cosmo_field.h"

#include <fftw3.h>

#include <cmath>
#include <complex>

#include "particle_models.h"

namespace cosmo
{
namespace
{
// Standard normal pair from two uniforms (Box-Muller).
void gaussian_pair(uint64_t seed, uint64_t mode, double &g1, double &g2)
{
  double u1 = models::uniform(seed, mode, 0), u2 = models::uniform(seed, mode, 1);
  double r  = std::sqrt(-2 * std::log(u1));
  g1        = r * std::cos(2 * M_PI * u2);
  g2        = r * std::sin(2 * M_PI * u2);
}
}  // namespace

void make_field(int n, double box, uint64_t seed, const std::function<double(double)> &pk, grid_field &f, bool second_order)
{
  const int nh       = n / 2 + 1;
  const size_t ncell = (size_t)n * n * n, nmode = (size_t)n * n * nh;
  const double vol   = box * box * box;
  f.n                = n;
  f.box              = box;

  std::vector<std::complex<double>> dk(nmode, 0.0);
  auto mode = [&](int ix, int iy, int iz) { return ((size_t)ix * n + iy) * nh + iz; };
  for(int ix = 0; ix < n; ix++)
    for(int iy = 0; iy < n; iy++)
      for(int iz = 0; iz < nh; iz++)
        {
          if(ix == n / 2 || iy == n / 2 || iz == n / 2 || (ix == 0 && iy == 0 && iz == 0))
            continue;
          // in the planes kz = 0 the mode (-kx, -ky) is the conjugate of
          // (kx, ky); the one with the smaller index draws the amplitude
          size_t self = mode(ix, iy, iz);
          if(iz == 0)
            {
              size_t mirror = mode((n - ix) % n, (n - iy) % n, 0);
              if(mirror < self)
                continue;
            }
          double kx = grid_k(ix, n, box), ky = grid_k(iy, n, box), kz = grid_k(iz, n, box);
          double k   = std::sqrt(kx * kx + ky * ky + kz * kz);
          double amp = std::sqrt(pk(k) / vol / 2);
          double g1, g2;
          gaussian_pair(seed, self, g1, g2);
          dk[self] = std::complex<double>(amp * g1, amp * g2);
          if(iz == 0)
            dk[mode((n - ix) % n, (n - iy) % n, 0)] = std::conj(dk[self]);
        }

  // Estimated plans: their algorithm, and so the last bits of the result,
  // does not depend on timings.
  fftw_complex *buf = fftw_alloc_complex(nmode);
  std::vector<double> out(ncell);
  fftw_plan plan = fftw_plan_dft_c2r_3d(n, n, n, buf, out.data(), FFTW_ESTIMATE);
  // The real field of the modes value(k, k^2, m, on a Nyquist plane), in out.
  auto to_real = [&](auto value) -> const std::vector<double> & {
    for(int ix = 0; ix < n; ix++)
      for(int iy = 0; iy < n; iy++)
        for(int iz = 0; iz < nh; iz++)
          {
            const size_t m        = mode(ix, iy, iz);
            const double kv[3]    = {grid_k(ix, n, box), grid_k(iy, n, box), grid_k(iz, n, box)};
            const double k2       = kv[0] * kv[0] + kv[1] * kv[1] + kv[2] * kv[2];
            const bool nyq        = ix == n / 2 || iy == n / 2 || iz == n / 2;
            std::complex<double> v = value(kv, k2, m, nyq);
            buf[m][0]             = v.real();
            buf[m][1]             = v.imag();
          }
    fftw_execute(plan);
    return out;
  };
  using cplx = std::complex<double>;

  f.delta = to_real([&](const double *, double, size_t m, bool) { return dk[m]; });
  for(int c = 0; c < 3; c++)  // psi_k = i k / k^2 delta_k
    f.psi[c] = to_real([&](const double *kv, double k2, size_t m, bool) { return k2 > 0 ? cplx(0, kv[c] / k2) * dk[m] : 0.0; });

  if(second_order)
    {
      // phi_ij = k_i k_j / k^2 delta_k (with lap phi = delta: phi_k = -delta_k / k^2)
      const int pairs[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
      std::vector<double> phi[6];
      for(int c = 0; c < 6; c++)
        phi[c] = to_real([&](const double *kv, double k2, size_t m, bool) -> cplx {
          return k2 > 0 ? kv[pairs[c][0]] * kv[pairs[c][1]] / k2 * dk[m] : 0.0;
        });
      // the source in real space, then back to modes
      for(size_t i = 0; i < ncell; i++)
        out[i] = phi[0][i] * phi[1][i] + phi[0][i] * phi[2][i] + phi[1][i] * phi[2][i] - phi[3][i] * phi[3][i] -
                 phi[4][i] * phi[4][i] - phi[5][i] * phi[5][i];
      for(auto &v : phi)
        std::vector<double>().swap(v);
      fftw_plan forward = fftw_plan_dft_r2c_3d(n, n, n, out.data(), buf, FFTW_ESTIMATE);
      fftw_execute(forward);
      fftw_destroy_plan(forward);
      std::vector<cplx> sk(nmode);
      for(size_t m = 0; m < nmode; m++)
        sk[m] = cplx(buf[m][0], buf[m][1]) / (double)ncell;
      // psi2_k = 3/7 i k / k^2 source_k: like psi, with 3/7 of the source for delta
      for(int c = 0; c < 3; c++)
        f.psi2[c] = to_real([&](const double *kv, double k2, size_t m, bool nyq) {
          return (k2 > 0 && !nyq) ? cplx(0, 3.0 / 7 * kv[c] / k2) * sk[m] : 0.0;
        });
    }
  fftw_destroy_plan(plan);
  fftw_free(buf);
}
}  // namespace cosmo
