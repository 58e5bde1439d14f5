#ifndef VORTAN_ICS_PARTICLE_MODELS_H
#define VORTAN_ICS_PARTICLE_MODELS_H

// Particle models drawn from a counter-based generator: the values of particle
// i depend only on (seed, i), so a model comes out the same on any number of
// tasks. Shared by vortan-ics and the particle scenes of the tests.

#include <cstdint>

namespace models
{
// Uniform in (0, 1); stream separates the quantities drawn for one particle.
double uniform(uint64_t seed, uint64_t i, uint64_t stream);

// A point at distance r in a uniformly random direction (streams s and s + 1).
void random_direction(uint64_t seed, uint64_t i, uint64_t stream, double r, double *x);

// Plummer sphere of scale length a and total mass m in equilibrium under the
// gravitational constant G: positions from the cumulative mass profile (cut
// at 20 a), speeds by rejection from the distribution function.
void plummer_particle(uint64_t seed, long long i, double a, double m, double G, double pos[3], double vel[3]);

// Centre of cell i of an n x n x n lattice filling a cube of the given side
// centred on the origin; x varies slowest.
void lattice_point(long long i, long long n, double side, double pos[3]);
}  // namespace models

#endif
