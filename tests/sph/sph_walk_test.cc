// The three SPH walks (densities with the smoothing-length iteration, hydro
// forces, tree-based time steps) after a domain decomposition, against the
// brute-force cell-list reference and a direct loop over all pairs on the
// gathered particles. Run on 1, 2 and 4 tasks and on two and three islands,
// where foreign nodes and drifted gas copies come from the listeners.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include <unistd.h>

#include "data/allvars.h"
#include "data/mymalloc.h"
#include "data/simparticles.h"
#include "domain/domain.h"
#include "main/startup.h"
#include "mpi_utils/mpi_utils.h"
#include "mpi_utils/shared_mem_handler.h"
#include "particle_models.h"
#include "sph/density_kernels.h"
#include "sph/hydra_kernels.h"
#include "sph/sph.h"
#include "sph/timestep_kernels.h"
#include "support/cell_list_reference.h"
#include "support/timeline.h"
#include "sph_scene.h"

namespace
{
using namespace sph_test;

// A gas particle of any task.
struct gathered
{
  MyIntPosType IntPos[3];
  double Mass;
  long long ID;
  int Type;
  sph_particle_data SphP;
};

std::vector<gathered> gather_gas(const simparticles &Sp)
{
  std::vector<gathered> mine(Sp.NumGas);
  for(int i = 0; i < Sp.NumGas; i++)
    {
      for(int j = 0; j < 3; j++)
        mine[i].IntPos[j] = Sp.P[i].IntPos[j];
      mine[i].Mass = Sp.P[i].getMass();
      mine[i].ID   = Sp.P[i].ID.get();
      mine[i].Type = Sp.P[i].getType();
      mine[i].SphP = Sp.SphP[i];
    }
  int ntask, bytes = static_cast<int>(mine.size() * sizeof(gathered));
  MPI_Comm_size(comm(), &ntask);
  std::vector<int> counts(ntask), offs(ntask, 0);
  MPI_Allgather(&bytes, 1, MPI_INT, counts.data(), 1, MPI_INT, comm());
  for(int t = 1; t < ntask; t++)
    offs[t] = offs[t - 1] + counts[t - 1];
  std::vector<gathered> all((offs[ntask - 1] + counts[ntask - 1]) / sizeof(gathered));
  MPI_Allgatherv(mine.data(), bytes, MPI_BYTE, all.data(), counts.data(), offs.data(), MPI_BYTE, comm());
  return all;
}

// The gathered gas (stars left out) as the reference's particle set, with an
// index by ID.
struct reference_set
{
  std::vector<sph_reference::gas_particle> parts;
  std::map<long long, int> index;

  explicit reference_set(const std::vector<gathered> &all)
  {
    for(const gathered &g : all)
      if(g.Type == 0)
        {
          sph_reference::gas_particle p;
          for(int j = 0; j < 3; j++)
            p.IntPos[j] = g.IntPos[j];
          p.Mass = g.Mass;
          p.SphP = g.SphP;
          index[g.ID] = static_cast<int>(parts.size());
          parts.push_back(p);
        }
  }
  std::vector<int> everyone() const
  {
    std::vector<int> v(parts.size());
    for(size_t i = 0; i < v.size(); i++)
      v[i] = static_cast<int>(i);
    return v;
  }
};

void expect_close(double walk, double ref, double scale, double tol, const char *what, long long id)
{
  EXPECT_LE(std::fabs(walk - ref), tol * (std::fabs(ref) + scale)) << what << " of ID " << id << ": walk " << walk << " reference " << ref;
}

// Densities of the run's gas against the reference at the walk's smoothing
// lengths.
void expect_densities_match(gas_run &R, reference_set &ref, const std::vector<int> &targets)
{
  sph_reference::cell_list_reference cl(ref.parts, R.Sp.FacIntToCoord);
  cl.density_pass(ref.everyone());
  for(int i : targets)
    {
      long long id                       = R.Sp.P[i].ID.get();
      const sph_particle_data &w         = R.Sp.SphP[i];
      const sph_particle_data &r         = ref.parts[ref.index.at(id)].SphP;
      expect_close(w.Density, r.Density, 0, 1e-10, "Density", id);
      expect_close(w.DhsmlDensityFactor, r.DhsmlDensityFactor, 0, 1e-10, "DhsmlDensityFactor", id);
      expect_close(w.NumNgb, r.NumNgb, 0, 1e-10, "NumNgb", id);
      expect_close(w.DivVel, r.DivVel, std::fabs(r.CurlVel) + 1e-3, 1e-9, "DivVel", id);
      expect_close(w.CurlVel, r.CurlVel, std::fabs(r.DivVel) + 1e-3, 1e-9, "CurlVel", id);
      expect_close(w.Pressure, r.Pressure, 0, 1e-10, "Pressure", id);
    }
}

// Smallest step of target i over every other gas particle, as the limiter
// defines it (before the Courant factor).
double brute_force_step(const std::vector<gathered> &all, const gathered &t, double maxstep, double fac)
{
  double dt = sph_kernels::treetimestep_start(maxstep, t.SphP.Hsml, t.SphP.MaxSignalVel);
  for(const gathered &g : all)
    {
      if(g.Type != 0 || g.ID == t.ID)
        continue;
      double d[3];
      for(int j = 0; j < 3; j++)
        d[j] = static_cast<double>(static_cast<MySignedIntPosType>(g.IntPos[j] - t.IntPos[j])) * fac;
      dt = sph_kernels::treetimestep_add_particle(dt, t.SphP.Hsml, t.SphP.Csnd, t.SphP.VelPred, std::max(1e-37, g.SphP.Csnd),
                                                  g.SphP.VelPred, d);
    }
  return dt;
}

struct random_case
{
  const char *name;
  int star_every;
  bool lagging; // half of the gas (odd IDs) last drifted one step ago
  int candidate_room; // of the density and hydro walks; 0: the defaults (a small one adds the sums of many batches per group)
};

class WalksAgainstBruteForce : public ::testing::TestWithParam<random_case>
{
};

// Converging, shearing gas of varied masses and entropies: every walk result
// equals the brute-force one to rounding, whatever the number of tasks and
// islands; converted stars are neither targets nor neighbours; neighbours
// that lag behind are drifted on demand (in place on the own island, as
// copies from the listeners of the others).
TEST_P(WalksAgainstBruteForce, DensityForcesAndTimeSteps)
{
  const random_case c = GetParam();
  gas_scene g{false, 3000, {{-3, 0.3, 0}, {-0.3, -2.5, 0.2}, {0.1, 0, -2.8}}, 0.05, true, true, 0.05, c.star_every, 17};
  gas_run R;
  R.setup(g);
  std::vector<int> targets = R.gas_targets();
  if(c.candidate_room > 0)
    {
      R.T.density_candidate_room = c.candidate_room;
      R.T.hydro_candidate_room   = c.candidate_room;
    }

  if(c.lagging)
    {
      // the clock moves on by one step; only the targets are brought up to it
      All.Ti_Current = integertime(1) << 20;
      std::vector<int> odd;
      for(int i : targets)
        if(R.Sp.P[i].ID.get() % 2 == 0)
          {
            R.Sp.drift_particle(&R.Sp.P[i], &R.Sp.SphP[i], All.Ti_Current);
            odd.push_back(i);
          }
      targets.swap(odd);
    }

  R.T.density(targets.data(), static_cast<int>(targets.size()));
  R.T.update_maxhsml();
  if(c.lagging)
    {
      // the reference at the walk's time
      for(int i = 0; i < R.Sp.NumGas; i++)
        R.Sp.drift_particle(&R.Sp.P[i], &R.Sp.SphP[i], All.Ti_Current);
    }

  for(int i : targets)
    {
      const sph_particle_data &s = R.Sp.SphP[i];
      EXPECT_GE(s.NumNgb, All.DesNumNgb - All.MaxNumNgbDeviation) << "ID " << R.Sp.P[i].ID.get();
      EXPECT_LE(s.NumNgb, All.DesNumNgb + All.MaxNumNgbDeviation) << "ID " << R.Sp.P[i].ID.get();
    }
  {
    reference_set ref(gather_gas(R.Sp));
    expect_densities_match(R, ref, targets);
  }
  if(c.lagging)
    return;

  // hydro forces of all gas at once: pairs act on both sides
  R.T.hydro_forces_determine(static_cast<int>(targets.size()), targets.data());
  std::vector<gathered> all = gather_gas(R.Sp);
  reference_set ref(all);
  {
    sph_reference::cell_list_reference cl(ref.parts, R.Sp.FacIntToCoord);
    cl.hydro_forces(ref.everyone(), sph_kernels::hydro_params{All.ArtBulkViscConst, 1, 0}, 1);
  }
  double amax = 0;
  for(const auto &p : ref.parts)
    for(int j = 0; j < 3; j++)
      amax = std::max(amax, std::fabs(p.SphP.HydroAccel[j]));
  double mom[3] = {0, 0, 0}, absmom = 0;
  for(const gathered &a : all)
    if(a.Type == 0)
      {
        const sph_particle_data &r = ref.parts[ref.index.at(a.ID)].SphP;
        for(int j = 0; j < 3; j++)
          {
            expect_close(a.SphP.HydroAccel[j], r.HydroAccel[j], 1e-3 * amax, 1e-9, "HydroAccel", a.ID);
            mom[j] += a.Mass * a.SphP.HydroAccel[j];
            absmom += a.Mass * std::fabs(a.SphP.HydroAccel[j]);
          }
        expect_close(a.SphP.DtEntropy, r.DtEntropy, 1e-12, 1e-9, "DtEntropy", a.ID);
        expect_close(a.SphP.MaxSignalVel, r.MaxSignalVel, 0, 1e-12, "MaxSignalVel", a.ID);
        EXPECT_GE(a.SphP.DtEntropy, 0) << "ID " << a.ID;
      }
    else
      EXPECT_EQ(a.SphP.HydroAccel[0], 0) << "star ID " << a.ID << " got a hydro force";
  ASSERT_GT(absmom, 0);
  for(int j = 0; j < 3; j++)
    EXPECT_LT(std::fabs(mom[j]), 1e-12 * absmom) << "total momentum change along axis " << j;

  // the limiter over the active list, which still holds the stars
  for(int i = 0; i < R.Sp.NumGas; i++)
    R.Sp.SphP[i].CurrentMaxTiStep = -1;
  R.T.tree_based_timesteps();
  all                  = gather_gas(R.Sp);
  const double maxstep = All.MaxSizeTimestep / All.cf_atime2_hubble_a / All.CourantFac;
  int limited = 0, same = 0;
  for(const gathered &a : all)
    if(a.Type == 0)
      {
        double expect = All.CourantFac * brute_force_step(all, a, maxstep, R.Sp.FacIntToCoord);
        // never longer than any particle's signal allows; shorter only where
        // a node's bounds could cross MaxBoxDist within the step
        EXPECT_LE(a.SphP.CurrentMaxTiStep, expect * (1 + 1e-12)) << "ID " << a.ID;
        if(std::fabs(a.SphP.CurrentMaxTiStep - expect) <= 1e-12 * expect)
          same++;
        if(expect < All.CourantFac * (1 - 1e-9) * sph_kernels::treetimestep_start(maxstep, a.SphP.Hsml, a.SphP.MaxSignalVel))
          limited++;
      }
    else
      EXPECT_EQ(a.SphP.CurrentMaxTiStep, -1) << "star ID " << a.ID << " got a gas time step";
  // the case is one where other particles' signals matter
  EXPECT_GT(limited, static_cast<int>(ref.parts.size() / 10));
  EXPECT_GT(same, static_cast<int>(ref.parts.size() * 9 / 10));
}

static_assert(sph_kernels::CANDIDATE_BUCKET % sph_kernels::HYDRO_CANDIDATE_BUCKET == 0,
              "the small store holds whole runs of both walks");
INSTANTIATE_TEST_SUITE_P(Sph, WalksAgainstBruteForce,
                         ::testing::Values(random_case{"gas", 0, false, 0}, random_case{"with_stars", 23, false, 0},
                                           random_case{"lagging_neighbours", 0, true, 0},
                                           random_case{"small_candidate_store", 0, false, sph_kernels::CANDIDATE_BUCKET}),
                         [](const ::testing::TestParamInfo<random_case> &i) { return std::string(i.param.name); });

struct lattice_case
{
  const char *name;
  double A[3][3];
  double div, curl; // expected divergence and |curl|
};

class UniformLattice : public ::testing::TestWithParam<lattice_case>
{
};

// A cubic lattice of unit density and uniform entropy with a linear velocity
// field: densities equal the lattice density to the kernel's accuracy,
// neighbour numbers are within the tolerance everywhere, divergence and
// curl are those of the field, and inside (away from the faces) the uniform
// pressure and the symmetric viscosity give no acceleration.
TEST_P(UniformLattice, DensityVelocityFieldAndPressure)
{
  const lattice_case c = GetParam();
  const int n          = 16;
  gas_scene g{true, n, {}, 0, false, false, 1.0, 0, 3};
  for(int a = 0; a < 3; a++)
    for(int b = 0; b < 3; b++)
      g.A[a][b] = c.A[a][b];
  gas_run R;
  R.setup(g);
  std::vector<int> targets = R.gas_targets();
  R.densities_and_forces(targets);

  double hmax = 0;
  for(int i : targets)
    hmax = std::max(hmax, R.Sp.SphP[i].Hsml);
  MPI_Allreduce(MPI_IN_PLACE, &hmax, 1, MPI_DOUBLE, MPI_MAX, comm());

  const double vscale = std::fabs(c.div) + std::fabs(c.curl);

  int inner = 0, deep = 0;
  for(int i : targets)
    {
      const sph_particle_data &s = R.Sp.SphP[i];
      long long id               = R.Sp.P[i].ID.get();
      EXPECT_GE(s.NumNgb, All.DesNumNgb - All.MaxNumNgbDeviation) << "ID " << id;
      EXPECT_LE(s.NumNgb, All.DesNumNgb + All.MaxNumNgbDeviation) << "ID " << id;

      double x[3], edge = 1;
      R.Sp.intpos_to_pos(R.Sp.P[i].IntPos, x);
      for(int j = 0; j < 3; j++)
        edge = std::min(edge, 0.5 - std::fabs(x[j] - CENTER[j]));
      if(edge > 1.05 * hmax)
        {
          inner++;
          EXPECT_NEAR(s.Density, 1.0, 0.01) << "ID " << id;
          // the lattice sum of the kernel gradient is 2 % short at this neighbour number
          EXPECT_NEAR(s.DivVel, c.div, 0.025 * vscale + 1e-12) << "ID " << id;
          EXPECT_NEAR(s.CurlVel, c.curl, 0.025 * vscale + 1e-12) << "ID " << id;
        }
      if(edge > 2.1 * hmax)
        {
          // scale of one side of the pressure force: P / (rho h)
          deep++;
          double scale = s.Pressure / (s.Density * s.Hsml);
          for(int j = 0; j < 3; j++)
            EXPECT_LT(std::fabs(s.HydroAccel[j]), 1e-10 * scale) << "ID " << id << " axis " << j;
        }
    }
  int counts[2] = {inner, deep};
  MPI_Allreduce(MPI_IN_PLACE, counts, 2, MPI_INT, MPI_SUM, comm());
  EXPECT_GT(counts[0], 500);
  EXPECT_GE(counts[1], 8);
}

INSTANTIATE_TEST_SUITE_P(Sph, UniformLattice,
                         ::testing::Values(lattice_case{"at_rest", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0, 0},
                                           lattice_case{"linear_field", {{0.3, 0.1, 0}, {-0.2, 0.5, 0.1}, {0, 0.05, -0.4}}, 0.4,
                                                        std::sqrt(0.05 * 0.05 + 0.3 * 0.3)},
                                           lattice_case{"rigid_rotation", {{0, -0.7, 0}, {0.7, 0, 0}, {0, 0, 0}}, 0, 1.4}),
                         [](const ::testing::TestParamInfo<lattice_case> &i) { return std::string(i.param.name); });

// Far fewer gas particles in the whole run than DesNumNgb (five: even a
// kernel over all of them counts at most 54): no smoothing length grows past
// the cap, and densities, pressures and forces stay finite.
// Cold gas converging on itself (zero entropy, zero sound speed) gets finite
// forces too.
TEST(SphFaults, SparseAndColdGasStaysFinite)
{
  for(double entropy : {1.0, 0.0})
    {
      gas_scene g{false, 5, {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}, 0, false, false, entropy, 0, 5};
      gas_run R;
      R.setup(g);
      std::vector<int> targets = R.gas_targets();
      R.densities_and_forces(targets);
      R.T.tree_based_timesteps();
      const double limit = R.T.hsml_limit();
      for(int i : targets)
        {
          const sph_particle_data &s = R.Sp.SphP[i];
          EXPECT_LE(s.Hsml, limit) << "entropy " << entropy;
          EXPECT_GT(s.Hsml, 0);
          EXPECT_TRUE(std::isfinite(s.Density) && s.Density > 0);
          EXPECT_TRUE(std::isfinite(s.Pressure) && std::isfinite(s.Csnd));
          for(int j = 0; j < 3; j++)
            EXPECT_TRUE(std::isfinite(s.HydroAccel[j])) << "entropy " << entropy;
          EXPECT_TRUE(std::isfinite(s.DtEntropy));
          EXPECT_TRUE(std::isfinite(s.CurrentMaxTiStep) && s.CurrentMaxTiStep > 0);
        }
      // every particle reaches the cap
      if(!targets.empty())
        EXPECT_DOUBLE_EQ(R.Sp.SphP[targets[0]].Hsml, limit);
    }
}
}  // namespace

namespace
{
// A neighbour-tree request for a node holding a gas particle that lags
// behind the clock while an island peer holds the particle's lock: the
// listener waits for the lock instead of failing or copying a half-written
// record, answers once it is free, and sends the particle drifted to the
// current time; the owner's record keeps its old time.
TEST(SphListener, LaggingParticleUnderHeldLockIsSentDrifted)
{
  if(!Shmem.listeners_in_use())
    GTEST_SKIP() << "needs listeners";

  gas_scene g{false, 2000, {}, 0.5, false, false, 1.0, 0, 41};
  gas_run R;
  R.setup(g);
  All.Ti_Current = integertime(1) << 20;
  sph &T         = R.T;

  // task 0: one of its nodes with particles only, and the first of them
  int pick[2]           = {-1, -1};
  MyIntPosType want[3]  = {0, 0, 0};
  if(R.D.ThisTask == 0)
    for(int q = T.MaxPart + R.D.NTopnodes; q < T.MaxPart + T.NumNodes && pick[0] < 0; q++)
      {
        ngbnode *n = T.get_nodep(q);
        bool only  = n->nextnode != n->sibling;
        for(int p = n->nextnode; p != n->sibling && only; p = T.Nextnode[p])
          only = p < T.MaxPart;
        if(only)
          {
            pick[0]                = q;
            pick[1]                = n->nextnode;
            particle_data pc       = R.Sp.P[pick[1]];
            sph_particle_data sc   = R.Sp.SphP[pick[1]];
            R.Sp.drift_particle(&pc, &sc, All.Ti_Current);
            for(int j = 0; j < 3; j++)
              want[j] = pc.IntPos[j];
          }
      }
  MPI_Bcast(pick, 2, MPI_INT, 0, comm());
  MPI_Bcast(want, 3 * sizeof(MyIntPosType), MPI_BYTE, 0, comm());
  ASSERT_GE(pick[0], 0);

  T.tree_workstack_allocate(sph::default_stack_sizes(R.Sp.NumPart));
  T.tree_fetch_storage_allocate(FETCH_SPH_DENSITY);
  T.prepare_shared_memory_access();

  particle_data &held = R.Sp.P[pick[1]];
  if(R.D.ThisTask == 0)
    held.lock();
  MPI_Barrier(comm());
  if(R.D.ThisTask == R.D.NTask - 1) // on the last island
    {
      node_req req{0, pick[0]};
      int listener = Shmem.GetGhostRankForSimulCommRank[0];
      MPI_Send(&req, 1, mpi_record_type<node_req>(), listener, TAG_FETCH_SPH_DENSITY + T.TreeInfoHandle, MPI_COMM_WORLD);
      node_count_info info;
      MPI_Recv(&info, 1, mpi_record_type<node_count_info>(), listener, TAG_N, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      ASSERT_GT(info.count_parts, 0);
      std::vector<foreign_sphpoint_data> pts(info.count_parts);
      MPI_Recv(pts.data(), info.count_parts, mpi_record_type<foreign_sphpoint_data>(), listener, TAG_PDATA, MPI_COMM_WORLD,
               MPI_STATUS_IGNORE);
      int found = 0;
      for(auto &p : pts)
        if(p.IntPos[0] == want[0] && p.IntPos[1] == want[1] && p.IntPos[2] == want[2])
          found++;
      EXPECT_EQ(found, 1) << "the held particle is not among the answer's points at its drifted position";
    }
  if(R.D.ThisTask == 0)
    {
      usleep(300000);
      held.unlock();
    }
  MPI_Barrier(comm());
  if(R.D.ThisTask == 0)
    EXPECT_EQ(held.get_Ti_Current(), 0) << "the listener changed the owner's record";

  T.cleanup_shared_memory_access();
  T.tree_fetch_storage_free();
  T.tree_workstack_free();
}
}  // namespace
