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

void make_field(int n, double box, uint64_t seed, const std::function<double(double)> &pk, grid_field &f)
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
  for(int c = 0; c < 4; c++)
    {
      for(int ix = 0; ix < n; ix++)
        for(int iy = 0; iy < n; iy++)
          for(int iz = 0; iz < nh; iz++)
            {
              size_t m                  = mode(ix, iy, iz);
              std::complex<double> v    = dk[m];
              if(c > 0)
                {
                  // psi_k = i k / k^2 delta_k
                  double kv[3] = {grid_k(ix, n, box), grid_k(iy, n, box), grid_k(iz, n, box)};
                  double k2    = kv[0] * kv[0] + kv[1] * kv[1] + kv[2] * kv[2];
                  v            = k2 > 0 ? std::complex<double>(0, kv[c - 1] / k2) * v : 0.0;
                }
              buf[m][0] = v.real();
              buf[m][1] = v.imag();
            }
      fftw_execute(plan);
      (c == 0 ? f.delta : f.psi[c - 1]).assign(out.begin(), out.end());
    }
  fftw_destroy_plan(plan);
  fftw_free(buf);
}
}  // namespace cosmo
