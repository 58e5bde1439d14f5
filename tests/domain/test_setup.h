// Start-up and particle scenes of the domain tests and benchmark, kept in one
// place until the shared test support provides them.
#ifndef VORTAN_TESTS_DOMAIN_TEST_SETUP_H
#define VORTAN_TESTS_DOMAIN_TEST_SETUP_H

#include <mpi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "data/allvars.h"
#include "data/macros.h"
#include "data/simparticles.h"
#include "io/tool_startup.h"

namespace vortan_test
{
// the compute ranks of a test program, set by its main
extern MPI_Comm TestComm;
extern int TestNTask, TestThisTask;

// Islands as in a run: on a run over several islands the listener ranks serve
// until release_listeners() and never return from here. Returns the
// communicator of the compute ranks, with the allocator started.
inline MPI_Comm start_compute_ranks(int megabytes)
{
  MPI_Comm comm = tool_start_islands();
  All.MaxMemSize  = megabytes;
  All.RestartFlag = RST_BEGIN;
  tool_start_memory(comm);
  return comm;
}

inline void release_listeners() { Shmem.release_listener(); }

enum class scene_shape
{
  plummer,    // Plummer sphere of scale length `size`, cut at 20 `size`
  random_box, // uniform in a cube of side `size`
};

struct scene_spec
{
  scene_shape shape = scene_shape::random_box;
  // per type over all tasks; gas first, then type 1, ... along the IDs
  std::array<long long, NTYPES> count_of_type = {0, 1000, 0, 0, 0, 0};
  double size        = 1;
  double center[3]   = {0, 0, 0};
  double region_size = 0; // 0: twice the cube, 64 Plummer scale lengths
  double total_mass  = 1;
  bool varied_masses = false;
  double spare_factor = 1;
  uint64_t seed       = 1;
};

namespace detail
{
inline double uniform(uint64_t seed, long long i, uint64_t stream)
{
  uint64_t z = seed * 0x9E3779B97F4A7C15ULL + (uint64_t)i * 0xBF58476D1CE4E5B9ULL + stream * 0x94D049BB133111EBULL;
  for(int r = 0; r < 2; r++)
    {
      z += 0x9E3779B97F4A7C15ULL;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      z ^= z >> 31;
    }
  return (z >> 11) * (1.0 / 9007199254740992.0);
}
}  // namespace detail

inline long long scene_first_of_type(const scene_spec &spec, int t, int task, int ntask)
{
  long long before = 0;
  for(int u = 0; u < t; u++)
    before += spec.count_of_type[u];
  return before + spec.count_of_type[t] * task / ntask;
}

// Allocates Sp's storage and fills in this task's share of the scene: types,
// masses, IDs (global index + 1), positions and velocities; bins are 0.
inline void build_scene(simparticles &Sp, const scene_spec &spec, MPI_Comm comm)
{
  int ntask, task;
  MPI_Comm_size(comm, &ntask);
  MPI_Comm_rank(comm, &task);

  long long total = 0;
  for(long long c : spec.count_of_type)
    total += c;

  long long first[NTYPES], count[NTYPES], nlocal = 0;
  for(int t = 0; t < NTYPES; t++)
    {
      first[t] = scene_first_of_type(spec, t, task, ntask);
      count[t] = scene_first_of_type(spec, t, task + 1, ntask) - first[t];
      nlocal += count[t];
    }

  Sp.MaxPart    = std::max(1, (int)std::ceil(nlocal * spec.spare_factor));
  Sp.MaxPartSph = std::max(1, (int)std::ceil(count[0] * spec.spare_factor));
  Sp.allocate_memory();

  double region = spec.region_size > 0 ? spec.region_size : (spec.shape == scene_shape::plummer ? 64 : 2) * spec.size;
  Sp.set_region(spec.center, region);

  int p = 0;
  for(int t = 0; t < NTYPES; t++)
    for(long long i = first[t]; i < first[t] + count[t]; i++, p++)
      {
        double pos[3];
        if(spec.shape == scene_shape::random_box)
          for(int k = 0; k < 3; k++)
            pos[k] = spec.size * (detail::uniform(spec.seed, i, k) - 0.5);
        else
          {
            // inverse of the enclosed mass fraction, cut at 20 scale lengths
            double m    = std::max(1e-12, detail::uniform(spec.seed, i, 3));
            double r    = std::min(20 * spec.size, spec.size / std::sqrt(std::pow(m, -2.0 / 3) - 1));
            double cost = 2 * detail::uniform(spec.seed, i, 4) - 1;
            double phi  = 2 * M_PI * detail::uniform(spec.seed, i, 5);
            double sint = std::sqrt(1 - cost * cost);
            pos[0]      = r * sint * std::cos(phi);
            pos[1]      = r * sint * std::sin(phi);
            pos[2]      = r * cost;
          }
        for(int k = 0; k < 3; k++)
          pos[k] += spec.center[k];

        particle_data &P = Sp.P[p];
        Sp.pos_to_intpos(pos, P.IntPos);
        P.setType(t);
        double mean = spec.total_mass / total;
        P.setMass(spec.varied_masses ? mean * (0.5 + detail::uniform(spec.seed, i, 6)) : mean);
        P.ID.set((MyIDType)(i + 1));
      }
  Sp.NumPart = (int)nlocal;
  Sp.NumGas  = (int)count[0];
}
}  // namespace vortan_test

#endif
