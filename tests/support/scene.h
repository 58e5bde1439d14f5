#ifndef VORTAN_TESTS_SUPPORT_SCENE_H
#define VORTAN_TESTS_SUPPORT_SCENE_H

// Particle scenes for tests of code that works on the particles: a lattice, a
// Plummer sphere or a random box, filled into a simparticles container on the
// tasks of a communicator. Particle i of the scene (ID i + 1) is the same on
// any number of tasks: its values come from a counter-based generator seeded
// with the scene's seed.
//
//   vortan_test::scene_spec s;
//   s.shape         = vortan_test::scene_shape::plummer;
//   s.count_of_type = {100, 400};   // gas, then type 1
//   s.gas_records   = true;
//   vortan_test::build_scene(Sp, s, comm);

#include <mpi.h>

#include <array>
#include <cstdint>

#include "data/constants.h"

class simparticles;

namespace vortan_test
{
enum class scene_shape
{
  lattice,    // cell centres of an n^3 lattice filling a cube of side `size` (the total count must be a cube)
  plummer,    // Plummer sphere of scale length `size` in equilibrium under `G`, cut at 20 `size`
  random_box, // uniform in a cube of side `size`
};

struct scene_spec
{
  scene_shape shape = scene_shape::random_box;
  // Particles over all tasks, per type. The types follow each other along the
  // IDs: all gas first, then type 1, and so on.
  std::array<long long, NTYPES> count_of_type = {0, 1000, 0, 0, 0, 0};
  double size      = 1;
  double center[3] = {0, 0, 0};
  // Side of the integer frame around center; 0 takes one that holds the scene
  // with room to move (twice the cube, 64 Plummer scale lengths).
  double region_size = 0;
  double total_mass  = 1;
  bool varied_masses = false; // masses uniform in [0.5, 1.5) times the mean instead of all equal
  double velocity    = 0;     // lattice and box: components uniform in [-velocity, velocity)
  double G           = 1;     // Plummer velocities
  // Gas records: smoothing length, entropic function and density of every gas
  // particle, and VelPred = Vel. Without them the records are zero.
  bool gas_records    = false;
  double gas_hsml     = 0.1;
  double gas_entropy  = 1;
  double gas_density  = 1;
  double spare_factor = 1; // MaxPart and MaxPartSph are this multiple of the local counts (at least 1)
  uint64_t seed       = 1;
};

// Allocates Sp's storage and fills it with this task's share of the scene:
// for every type a contiguous run of its IDs, gas at the front of P as the
// container requires. Types, masses, IDs and softening classes (from
// All.SofteningClassOfPartType) are set; time bins and Ti_Current are 0. Sp's
// time-bin lists must have been set up (start_particles). Not collective: a
// task finds its share from its rank in comm.
void build_scene(simparticles &Sp, const scene_spec &spec, MPI_Comm comm);

// Global index (ID - 1) of the first particle of type t on task `task` of
// ntask: each type is spread in contiguous runs over the tasks.
long long scene_first_of_type(const scene_spec &spec, int t, int task, int ntask);

}  // namespace vortan_test

#endif
