// The SPH smoothing kernel: the cubic spline of compact support h in three
// dimensions, and its derivative with respect to r.
#ifndef VORTAN_SPH_KERNEL_H
#define VORTAN_SPH_KERNEL_H

namespace sph_kernels
{
// 8/pi: the spline below integrates to one over the sphere of radius h.
constexpr double KERNEL_NORM = 2.5464790894703255;

// 4 pi / 3: turns h^3 into the volume of the kernel sphere.
constexpr double FOUR_PI_THIRDS = 4.188790204786;

// Powers of 1/h of one smoothing length, taken once per particle so that the
// neighbour loops multiply instead of divide.
struct kernel_scale
{
  double h, h2, hinv;
  double wnorm;   // KERNEL_NORM / h^3
  double dwnorm;  // KERNEL_NORM / h^4
};

// h > 0.
inline kernel_scale make_kernel_scale(double h)
{
  double hinv = 1 / h;
  double h3   = hinv * hinv * hinv;
  return {h, h * h, hinv, KERNEL_NORM * h3, KERNEL_NORM * h3 * hinv};
}

struct kernel_value
{
  double w;   // W(r, h)
  double dw;  // dW/dr
};

// Kernel and derivative at u = r/h >= 0; both vanish from u = 1 on.
inline kernel_value kernel(double u, const kernel_scale &k)
{
  if(u < 0.5)
    return {k.wnorm * (1 + 6 * (u - 1) * u * u), k.dwnorm * u * (18 * u - 12)};
  if(u < 1)
    {
      double t = 1 - u;
      return {k.wnorm * 2 * t * t * t, k.dwnorm * (-6 * t * t)};
    }
  return {0, 0};
}
}  // namespace sph_kernels

#endif
