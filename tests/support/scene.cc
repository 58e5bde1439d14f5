/*
 * Builds each task's share of a particle scene. Particles are numbered globally in type order, and
 * each task takes a contiguous slice of every type. Positions, velocities and masses come from
 * draws keyed by seed, global index and stream, so each particle does not depend on the task
 * count. Type 0 fills the front of the local array and may get gas records.
 */
#include "support/scene.h"

#include <algorithm>
#include <cmath>

#include "data/allvars.h"
#include "data/macros.h"
#include "data/simparticles.h"
#include "particle_models.h"

namespace vortan_test
{
namespace
{
// Streams of the generator, apart from those the Plummer model uses itself.
enum : uint64_t
{
  // One stream per axis keeps position and velocity draws of a particle apart.
  STREAM_POS  = 0,   // three
  STREAM_VEL  = 3,   // three
  STREAM_MASS = 6,
};

long long total_count(const scene_spec &spec)
{
  long long n = 0;
  for(long long c : spec.count_of_type)
    n += c;
  return n;
}

long long lattice_side(const scene_spec &spec)
{
  long long total = total_count(spec);
  // Rounding the cube root and checking back means 1000 particles give side 10, while 999 is
  // refused.
  long long n     = std::llround(std::cbrt(static_cast<double>(total)));
  if(n * n * n != total)
    FATAL_ERROR("a lattice scene needs a cube number of particles, not %lld", total);
  return n;
}

void place(const scene_spec &spec, long long lattice_n, long long i, double pos[3], double vel[3])
{
  switch(spec.shape)
    {
      case scene_shape::lattice:
        models::lattice_point(i, lattice_n, spec.size, pos);
        break;
      case scene_shape::plummer:
        models::plummer_particle(spec.seed, i, spec.size, spec.total_mass, spec.G, pos, vel);
        break;
      case scene_shape::random_box:
        for(int k = 0; k < 3; k++)
          pos[k] = spec.size * (models::uniform(spec.seed, i, STREAM_POS + k) - 0.5);
        break;
    }
  // Plummer particles take their velocities from the model. Other shapes draw each component
  // between -velocity and velocity.
  if(spec.shape != scene_shape::plummer)
    for(int k = 0; k < 3; k++)
      vel[k] = spec.velocity * (2 * models::uniform(spec.seed, i, STREAM_VEL + k) - 1);
  for(int k = 0; k < 3; k++)
    pos[k] += spec.center[k];
}
}  // namespace

long long scene_first_of_type(const scene_spec &spec, int t, int task, int ntask)
{
  long long before = 0;
  for(int u = 0; u < t; u++)
    before += spec.count_of_type[u];
  // A slice starts at count*task/ntask past the earlier types. For example, count 10 over 3 tasks
  // starts at 0, 3 and 6, and task 3 gives 10, so the slices hold 3, 3 and 4.
  return before + spec.count_of_type[t] * task / ntask;
}

void build_scene(simparticles &Sp, const scene_spec &spec, MPI_Comm comm)
{
  int ntask, task;
  MPI_Comm_size(comm, &ntask);
  MPI_Comm_rank(comm, &task);

  long long total = total_count(spec);
  if(total <= 0)
    FATAL_ERROR("a particle scene needs particles");
  for(long long c : spec.count_of_type)
    if(c < 0)
      FATAL_ERROR("negative particle count %lld in a scene", c);
  if(total > 0x7fffffffLL)
    FATAL_ERROR("%lld particles are more than 31-bit IDs can number", total);
  long long lattice_n = spec.shape == scene_shape::lattice ? lattice_side(spec) : 0;

  long long first[NTYPES], count[NTYPES];
  long long nlocal = 0;
  for(int t = 0; t < NTYPES; t++)
    {
      first[t] = scene_first_of_type(spec, t, task, ntask);
      // The next task's start is this slice's end, so neighbouring slices meet without gap or
      // overlap.
      count[t] = scene_first_of_type(spec, t, task + 1, ntask) - first[t];
      nlocal += count[t];
    }
  if(nlocal > 0x7fffffffLL / 2)
    FATAL_ERROR("%lld particles of a scene on one task are too many", nlocal);

  Sp.MaxPart    = std::max(1, static_cast<int>(std::ceil(nlocal * spec.spare_factor)));
  Sp.MaxPartSph = std::max(1, static_cast<int>(std::ceil(count[0] * spec.spare_factor)));
  Sp.allocate_memory();

  // Without a given region, the box spans 64 sizes for a Plummer sphere and 2 sizes otherwise.
  double region    = spec.region_size > 0 ? spec.region_size : (spec.shape == scene_shape::plummer ? 64 : 2) * spec.size;
  Sp.set_region(spec.center, region);

  double mean_mass = spec.total_mass / total;
  int p            = 0;
  for(int t = 0; t < NTYPES; t++)
    for(long long i = first[t]; i < first[t] + count[t]; i++, p++)
      {
        double pos[3], vel[3];
        place(spec, lattice_n, i, pos, vel);

        particle_data &P = Sp.P[p];
        Sp.pos_to_intpos(pos, P.IntPos);
        for(int k = 0; k < 3; k++)
          P.Vel[k] = vel[k];
        P.setType(t);
        // Varied masses lie between half and one and a half of the mean, so the total matches only
        // on average.
        P.setMass(spec.varied_masses ? mean_mass * (0.5 + models::uniform(spec.seed, i, STREAM_MASS)) : mean_mass);
        // IDs run from 1 to total, which the 31-bit check above bounds.
        P.ID.set(static_cast<MyIDType>(i + 1));
        P.setSofteningClass(All.SofteningClassOfPartType[t]);

        if(t == 0 && spec.gas_records)
          {
            sph_particle_data &S = Sp.SphP[p];
            S.Hsml               = spec.gas_hsml;
            S.Entropy = S.EntropyPred = spec.gas_entropy;
            S.Density                 = spec.gas_density;
            for(int k = 0; k < 3; k++)
              S.VelPred[k] = P.Vel[k];
            S.set_thermodynamic_variables();
          }
      }
  Sp.NumPart = static_cast<int>(nlocal);
  Sp.NumGas  = static_cast<int>(count[0]);
}
}  // namespace vortan_test
