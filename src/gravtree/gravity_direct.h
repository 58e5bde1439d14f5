#ifndef VORTAN_GRAVTREE_GRAVITY_DIRECT_H
#define VORTAN_GRAVTREE_GRAVITY_DIRECT_H

// Direct summation over all pairs with the walk's softened pair kernel: the
// exact answer the tree approximates. Serial and O(N^2); for tests, force
// accuracy checks and as the reference of the benchmarks.

#include "gravtree/gwalk_kernels.h"

// For each target i (particle target[t], or particle t when target is null,
// t < ntarget) sums over all n particles j != i the softened attraction of
// mass[j] at intpos[j], softened with max(h[i], h[j]), in ascending j.
// acc[t] receives the acceleration and pot[t] (when pot is not null) the
// potential, both without G; they are overwritten. Offsets are wrapping
// integer differences times FacIntToCoord, as in the walk.
inline void gravity_direct_summation(int n, const MyIntPosType (*intpos)[3], const double *mass, const double *h, double FacIntToCoord,
                                     int ntarget, const int *target, double (*acc)[3], double *pot)
{
  for(int t = 0; t < ntarget; t++)
    {
      const int i            = target ? target[t] : t;
      const MyIntPosType *xi = intpos[i];
      const double hi        = h[i];
      double a0 = 0, a1 = 0, a2 = 0, phi = 0;
      for(int j = 0; j < n; j++)
        {
          double d[3];
          gwalk_offset(xi, intpos[j], FacIntToCoord, d);
          const double r2  = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
          const double hij = h[j] > hi ? h[j] : hi;
          const double f   = mass[j] * gwalk_pair_factor(r2, hij);
          a0 += f * d[0];
          a1 += f * d[1];
          a2 += f * d[2];
          if(pot && j != i)
            phi += mass[j] * gwalk_pair_potential(r2, hij);
        }
      acc[t][0] = a0;
      acc[t][1] = a1;
      acc[t][2] = a2;
      if(pot)
        pot[t] = phi;
    }
}

#endif
