/*
 * Every per-particle value comes from uniform(seed, i, stream), a hash with no state, so tasks can
 * generate disjoint index ranges independently; the Plummer model inverts the mass profile for
 * radii and uses rejection for speeds.
 */
#include "particle_models.h"

#include <algorithm>
#include <cmath>

namespace models
{
double uniform(uint64_t seed, uint64_t i, uint64_t stream)
{
  uint64_t z = seed * 0x9E3779B97F4A7C15ULL + i * 0xBF58476D1CE4E5B9ULL + stream * 0x94D049BB133111EBULL + 1;
  for(int r = 0; r < 2; r++)
    {
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      z = z ^ (z >> 31);
    }
  // The top 53 bits plus one half, divided by 2^53, so the result is never 0 or 1.
  return ((z >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

void random_direction(uint64_t seed, uint64_t i, uint64_t stream, double r, double *x)
{
  double cth = 2 * uniform(seed, i, stream) - 1;
  double phi = 2 * M_PI * uniform(seed, i, stream + 1);
  double sth = sqrt(std::max(0.0, 1 - cth * cth));
  x[0]       = r * sth * cos(phi);
  x[1]       = r * sth * sin(phi);
  x[2]       = r * cth;
}

void plummer_particle(uint64_t seed, long long i, double a, double m, double G, double pos[3], double vel[3])
{
  double r;
  long long k = 0;
  do
    {
      double u = uniform(seed, i, 10 + 7 * k++);
      // Inverts M(<r)/M = u; each retry uses a fresh stream.
      r        = a / sqrt(pow(u, -2.0 / 3) - 1);
    }
  while(r > 20 * a);
  random_direction(seed, i, 1, r, pos);

  double vesc = sqrt(2 * G * m / sqrt(r * r + a * a));
  double q;
  k = 0;
  while(true)
    {
      q        = uniform(seed, i, 1000 + 2 * k);
      // 0.1 bounds q^2 (1-q^2)^3.5, whose maximum is about 0.092 at q^2 = 2/9.
      double y = 0.1 * uniform(seed, i, 1001 + 2 * k);
      k++;
      if(y < q * q * pow(1 - q * q, 3.5))
        break;
    }
  random_direction(seed, i, 3, q * vesc, vel);
}

void lattice_point(long long i, long long n, double side, double pos[3])
{
  // With n = 2 and side 2, i = 3 gives (-0.5, 0.5, 0.5).
  long long ix = i / (n * n), iy = (i / n) % n, iz = i % n;
  double dx = side / n;
  pos[0]    = (ix + 0.5) * dx - 0.5 * side;
  pos[1]    = (iy + 0.5) * dx - 0.5 * side;
  pos[2]    = (iz + 0.5) * dx - 0.5 * side;
}
}  // namespace models
