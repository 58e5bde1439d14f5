// The smoothing kernel against its analytic centre value, its integral over
// the sphere and the numerical slope of its values.
#include <gtest/gtest.h>

#include <cmath>

#include "sph/kernel.h"

namespace
{
using namespace sph_kernels;

// Evaluates the kernel at u = r/h, with the scale made from the same h, so callers can pass
// physical distances.
kernel_value kernel_at(double r, double h) { return kernel(r / h, make_kernel_scale(h)); }

TEST(SphKernel, IntegratesToOneOverTheSphere)
{
  for(double h : {0.01, 1.0, 3.7, 250.0})
    {
      // Simpson's rule on each polynomial piece separately.
      auto simpson = [&](double a, double b) {
        // n is even, as Simpson's rule needs, and 2000 steps per piece keep the sum within the
        // 1e-12 tolerance checked below.
        const int n = 2000;
        double dx = (b - a) / n, s = 0;
        for(int i = 0; i <= n; i++)
          {
            double r = a + i * dx;
            // Weights run 1, 4, 2, 4, …, 4, 1: odd i gets 4 and even interior i gets 2.
            double c = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
            s += c * 4 * M_PI * r * r * kernel_at(r, h).w;
          }
        return s * dx / 3;
      };
      EXPECT_NEAR(simpson(0, 0.5 * h) + simpson(0.5 * h, h), 1.0, 1e-12) << "h=" << h;
    }
}

TEST(SphKernel, CentreValueAndSupport)
{
  for(double h : {0.5, 2.0})
    {
      // Tolerance scales with 1/h^3, like the value, so the check is relative for every h.
      EXPECT_NEAR(kernel_at(0, h).w, 8 / M_PI / (h * h * h), 1e-15 / (h * h * h));
      EXPECT_EQ(kernel_at(0, h).dw, 0);
      // Support ends at u = 1 inclusive: 1.0 and anything past it must give exactly zero.
      for(double u : {1.0, 1.0 + 1e-12, 1.5, 1e30})
        {
          EXPECT_EQ(kernel_at(u * h, h).w, 0) << u;
          EXPECT_EQ(kernel_at(u * h, h).dw, 0) << u;
        }
    }
}

TEST(SphKernel, ValueAndDerivativeAreContinuousAtTheJoins)
{
  const double h = 1.7, eps = 1e-9;
  struct join
  {
    double u;
  } joins[] = {{0.5}, {1.0}};
  for(const join &j : joins)
    {
      kernel_value lo = kernel_at((j.u - eps) * h, h), hi = kernel_at((j.u + eps) * h, h);
      double scale_w = 8 / M_PI / (h * h * h), scale_dw = scale_w / h;
      EXPECT_NEAR(lo.w, hi.w, 1e-7 * scale_w) << "u=" << j.u;
      EXPECT_NEAR(lo.dw, hi.dw, 1e-7 * scale_dw) << "u=" << j.u;
    }
  // The value at the inner join is a quarter of the centre value.
  EXPECT_NEAR(kernel_at(0.5 * h, h).w, 0.25 * kernel_at(0, h).w, 1e-14 * kernel_at(0, h).w);
}

TEST(SphKernel, DerivativeIsTheSlopeOfTheValue)
{
  const double h = 1.3;
  // Samples stay at least 0.01 from the join at 0.5, so both difference points fall in one
  // polynomial piece.
  for(double u : {0.05, 0.2, 0.4, 0.49, 0.51, 0.6, 0.8, 0.97})
    {
      double r = u * h, dr = 1e-6 * h;
      double slope = (kernel_at(r + dr, h).w - kernel_at(r - dr, h).w) / (2 * dr);
      // The absolute 1e-9 term covers samples where the slope is near zero.
      EXPECT_NEAR(kernel_at(r, h).dw, slope, 1e-7 * std::fabs(slope) + 1e-9) << "u=" << u;
    }
}
}  // namespace
