// Particle scenes: the same particles whatever the number of tasks, and each
// shape what it claims to be.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "data/allvars.h"
#include "data/simparticles.h"
#include "main/startup.h"
#include "support/allocator_env.h"
#include "support/scene.h"

namespace
{
// The environment object is handed to the test framework, which owns it from then on. Its Comm is
// the multi-task communicator that these tests compare against MPI_COMM_SELF, where one task holds
// the whole scene.
auto *const Env = static_cast<vortan_test::AllocatorEnvironment *>(
    ::testing::AddGlobalTestEnvironment(new vortan_test::AllocatorEnvironment(64)));

using vortan_test::scene_shape;
using vortan_test::scene_spec;

// A container built on the given communicator and freed again.
struct built
{
  simparticles Sp;
  // start_particles runs before build_scene because the scene builder needs Sp's time-bin lists to
  // exist.
  built(const scene_spec &spec, MPI_Comm comm) : Sp(comm)
  {
    start_particles(Sp);
    vortan_test::build_scene(Sp, spec, comm);
  }
  // Freeing in the destructor releases each case's storage before the next case of a loop builds
  // its own.
  ~built() { Sp.free_memory(); }
  void pos(int i, double x[3]) const { Sp.intpos_to_pos(Sp.P[i].IntPos, x); }
};

// MPI_Allreduce over Env->Comm is collective, so every task must reach each call of this helper in
// the same order.
long long sum_over_tasks(long long x)
{
  long long s;
  MPI_Allreduce(&x, &s, 1, MPI_LONG_LONG, MPI_SUM, Env->Comm);
  return s;
}

TEST(Scene, SameParticlesOnAnyNumberOfTasks)
{
  struct
  {
    scene_shape shape;
    std::array<long long, NTYPES> counts;
  } cases[] = {
      {scene_shape::random_box, {50, 200, 0, 0, 13, 0}},
      {scene_shape::plummer, {0, 301, 0, 0, 0, 0}},
      {scene_shape::lattice, {64, 0, 0, 0, 0, 0}},
  };
  // Gas and type 4 get softening class 1 so the class check below can tell set classes from zeroed
  // ones; both are put back to 0 at the end of the test.
  All.SofteningClassOfPartType[0] = 1;
  All.SofteningClassOfPartType[4] = 1;
  for(const auto &c : cases)
    {
      scene_spec spec;
      spec.shape         = c.shape;
      spec.count_of_type = c.counts;
      spec.varied_masses = true;
      spec.velocity      = 3;
      spec.seed          = 7;
      spec.center[0]     = 5;
      long long total    = 0;
      for(long long n : c.counts)
        total += n;

      // The same spec is built spread over all tasks and whole on this task alone. A particle with
      // ID id sits at W.P[id - 1], which the check on W's IDs confirms.
      built part(spec, Env->Comm), whole(spec, MPI_COMM_SELF);
      const simparticles &P = part.Sp, &W = whole.Sp;
      ASSERT_EQ(W.NumPart, total);
      ASSERT_EQ(W.NumGas, c.counts[0]);
      EXPECT_EQ(sum_over_tasks((long long)P.NumPart), total);
      EXPECT_EQ(sum_over_tasks((long long)P.NumGas), c.counts[0]);

      // each task holds whole particles of the full scene, gas at the front
      long long idsum = 0;
      for(int i = 0; i < P.NumPart; i++)
        {
          long long id = P.P[i].ID.get();
          ASSERT_GE(id, 1);
          ASSERT_LE(id, total);
          const particle_data &w = W.P[id - 1], &p = P.P[i];
          EXPECT_EQ(W.P[id - 1].ID.get(), id);
          EXPECT_EQ(p.getType(), w.getType()) << id;
          // Gas must fill exactly the first NumGas slots of P and no others.
          EXPECT_EQ(i < P.NumGas, p.getType() == 0) << id;
          EXPECT_EQ(p.getMass(), w.getMass()) << id;
          EXPECT_EQ(p.getSofteningClass(), All.SofteningClassOfPartType[p.getType()]) << id;
          for(int k = 0; k < 3; k++)
            {
              EXPECT_EQ(p.IntPos[k], w.IntPos[k]) << id;
              EXPECT_EQ(p.Vel[k], w.Vel[k]) << id;
            }
          idsum += id;
        }
      // For the random box, total = 50 + 200 + 13 = 263, so the IDs must sum to 263 * 264 / 2 =
      // 34716.
      EXPECT_EQ(sum_over_tasks(idsum), total * (total + 1) / 2) << "every ID once";

      // types follow each other along the IDs
      long long first = 1;
      // first steps over each type's count. With {50, 200, 0, 0, 13, 0}, gas has IDs 1-50, type 1
      // has IDs 51-250 and type 4 has IDs 251-263; empty types take no IDs.
      for(int t = 0; t < NTYPES; first += c.counts[t], t++)
        for(long long id = first; id < first + c.counts[t]; id++)
          ASSERT_EQ(W.P[id - 1].getType(), t) << id;
    }
  All.SofteningClassOfPartType[0] = All.SofteningClassOfPartType[4] = 0;
}

TEST(Scene, ShapesAndMasses)
{
  const double center[3] = {1, -2, 3};
  struct
  {
    scene_shape shape;
    long long n;
    bool varied;
  } cases[] = {{scene_shape::random_box, 2000, true}, {scene_shape::lattice, 1000, false}};
  for(const auto &c : cases)
    {
      scene_spec spec;
      spec.shape            = c.shape;
      spec.count_of_type[1] = c.n;
      spec.size             = 2;
      spec.total_mass       = 10;
      spec.varied_masses    = c.varied;
      std::copy(center, center + 3, spec.center);
      built b(spec, MPI_COMM_SELF);

      double mass = 0, mean[3] = {0, 0, 0};
      // Mean masses are 10 / 2000 = 0.005 for the box and 10 / 1000 = 0.01 for the lattice. The
      // size of 2 puts each coordinate strictly within 1 of the centre.
      double mean_mass = spec.total_mass / c.n;
      for(int i = 0; i < b.Sp.NumPart; i++)
        {
          double x[3];
          b.pos(i, x);
          for(int k = 0; k < 3; k++)
            {
              ASSERT_GT(x[k], center[k] - 1);
              ASSERT_LT(x[k], center[k] + 1);
              mean[k] += x[k] / c.n;
            }
          double m = b.Sp.P[i].getMass();
          if(c.varied)
            {
              EXPECT_GE(m, 0.5 * mean_mass);
              EXPECT_LT(m, 1.5 * mean_mass);
            }
          else
            EXPECT_EQ(m, mean_mass);
          mass += m;
        }
      // Random masses only average to the total, so 2 % is allowed; equal masses must add up to it
      // within rounding, and the symmetric lattice puts the mean position on the centre.
      EXPECT_NEAR(mass, spec.total_mass, c.varied ? 0.02 * spec.total_mass : 1e-12);
      for(int k = 0; k < 3; k++)
        EXPECT_NEAR(mean[k], center[k], c.varied ? 0.05 : 1e-12);
    }

  // the lattice: 10 per side, spacing 0.2, cell centres; every site once
  scene_spec spec;
  spec.shape            = scene_shape::lattice;
  spec.count_of_type[1] = 1000;
  spec.size             = 2;
  built b(spec, MPI_COMM_SELF);
  std::vector<int> seen(1000, 0);
  for(int i = 0; i < b.Sp.NumPart; i++)
    {
      double x[3];
      b.pos(i, x);
      int cell[3];
      for(int k = 0; k < 3; k++)
        {
          // With side 2 and 10 cells, centres lie at -1 + 0.2 (j + 0.5), so u recovers j: x = -0.9
          // gives 0 and x = 0.9 gives 9. u must be an integer to within 1e-9.
          double u = (x[k] + 1) / 0.2 - 0.5;
          cell[k]  = (int)std::lround(u);
          ASSERT_NEAR(u, cell[k], 1e-9);
        }
      // The three cell indices flatten to one of 1000 slots; all 1000 seen once means no site is
      // missing or doubled.
      seen[(cell[0] * 10 + cell[1]) * 10 + cell[2]]++;
    }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 1000);
}

TEST(Scene, PlummerSphereIsInEquilibrium)
{
  scene_spec spec;
  spec.shape            = scene_shape::plummer;
  spec.count_of_type[1] = 2000;
  spec.size             = 0.5;
  spec.total_mass       = 3;
  spec.G                = 2;
  built b(spec, MPI_COMM_SELF);
  const simparticles &Sp = b.Sp;
  int n                  = Sp.NumPart;

  std::vector<double> r(n), x(3 * n);
  double kin = 0;
  for(int i = 0; i < n; i++)
    {
      b.pos(i, &x[3 * i]);
      r[i] = std::sqrt(x[3 * i] * x[3 * i] + x[3 * i + 1] * x[3 * i + 1] + x[3 * i + 2] * x[3 * i + 2]);
      EXPECT_LE(r[i], 20 * spec.size);
      const MyFloat *v = Sp.P[i].Vel;
      kin += 0.5 * Sp.P[i].getMass() * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    }
  // Direct pair sum of the potential energy, 1999000 pairs for 2000 particles.
  double pot = 0;
  for(int i = 0; i < n; i++)
    for(int j = i + 1; j < n; j++)
      {
        double d = std::hypot(x[3 * i] - x[3 * j], x[3 * i + 1] - x[3 * j + 1], x[3 * i + 2] - x[3 * j + 2]);
        pot -= spec.G * Sp.P[i].getMass() * Sp.P[j].getMass() / d;
      }
  // All masses are equal here because varied_masses is off, so the median radius is the half-mass
  // radius. For a = 0.5 it should be 0.6524, within 0.04.
  std::nth_element(r.begin(), r.begin() + n / 2, r.end());
  // half-mass radius (2^(2/3) - 1)^(-1/2) a and virial equilibrium 2K = -W,
  // to the scatter of 2000 particles
  EXPECT_NEAR(r[n / 2], 1.3048 * spec.size, 0.08 * spec.size);
  EXPECT_NEAR(2 * kin / -pot, 1.0, 0.1);
}

TEST(Scene, GasRecordsWhenAsked)
{
  for(bool records : {false, true})
    {
      scene_spec spec;
      spec.count_of_type = {30, 20, 0, 0, 0, 0};
      spec.gas_records   = records;
      spec.velocity      = 1;
      spec.gas_hsml      = 0.25;
      spec.gas_entropy   = 2;
      spec.gas_density   = 3;
      spec.spare_factor  = 1.5;
      built b(spec, Env->Comm);
      const simparticles &Sp = b.Sp;
      // spare_factor 1.5 leaves room for half as many again as the local particles and gas.
      EXPECT_GE(Sp.MaxPart, 1.5 * Sp.NumPart);
      EXPECT_GE(Sp.MaxPartSph, 1.5 * Sp.NumGas);
      for(int i = 0; i < Sp.NumGas; i++)
        {
          const sph_particle_data &s = Sp.SphP[i];
          EXPECT_EQ(s.Hsml, records ? 0.25 : 0);
          EXPECT_EQ(s.Entropy, records ? 2 : 0);
          EXPECT_EQ(s.EntropyPred, records ? 2 : 0);
          EXPECT_EQ(s.Density, records ? 3 : 0);
          // Pressure is expected as entropy times density to the power GAMMA, here 2 * 3^GAMMA.
          // VelPred must equal Vel.
          EXPECT_DOUBLE_EQ(s.Pressure, records ? 2 * std::pow(3.0, GAMMA) : 0);
          for(int k = 0; k < 3; k++)
            EXPECT_EQ(s.VelPred[k], records ? Sp.P[i].Vel[k] : 0);
        }
    }
}
}  // namespace
