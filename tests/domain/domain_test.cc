// Domain decomposition on 1 to 4 tasks and on two islands: nothing is lost,
// duplicated or altered, and the particles are left as the trees expect them
// (gas first, each block in key order, every particle in a leaf of its own
// task, the same top-level tree and TaskOfLeaf on every task), on ordinary and
// on awkward particle sets.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data/allvars.h"
#include "data/mymalloc.h"
#include "data/simparticles.h"
#include "domain/domain.h"
#include "main/startup.h"
#include "mpi_utils/islands.h"
#include "particle_models.h"
#include "sort/peano.h"
#include "support/scene.h"

namespace
{
// the compute ranks (the listener main of the test support)
const MPI_Comm &Comm = Shmem.SimulationComm;
const int &NTask     = Shmem.Sim_NTask;
const int &ThisTask  = Shmem.Sim_ThisTask;

const MyIntPosType HALF = MyIntPosType(1) << 63;

// What must survive a decomposition unchanged, per particle.
struct record
{
  MyIDType id;
  int type;
  double mass;
  MyIntPosType pos[3];
  double vel0;
  double entropy;
  int gravcost;
  int bin;
};

bool operator==(const record &a, const record &b) { return memcmp(&a, &b, sizeof(record)) == 0; }

// All records of all tasks, by ID.
std::vector<record> gather_records(const simparticles &Sp)
{
  std::vector<record> loc(Sp.NumPart);
  for(int i = 0; i < Sp.NumPart; i++)
    {
      record &r = loc[i];
      memset(&r, 0, sizeof(r));
      const particle_data &p = Sp.P[i];
      r.id                   = p.ID.get();
      r.type                 = p.getType();
      r.mass                 = p.getMass();
      memcpy(r.pos, p.IntPos, sizeof(r.pos));
      r.vel0     = p.Vel[0];
      r.entropy  = i < Sp.NumGas && p.getType() == 0 ? Sp.SphP[i].Entropy : 0;
      r.gravcost = p.GravCost;
      r.bin      = p.getTimeBinGrav();
    }
  int n = Sp.NumPart * sizeof(record);
  std::vector<int> counts(NTask), offs(NTask);
  MPI_Allgather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, Comm);
  int total = 0;
  for(int t = 0; t < NTask; t++)
    {
      offs[t] = total;
      total += counts[t];
    }
  std::vector<record> all(total / sizeof(record));
  MPI_Allgatherv(loc.data(), n, MPI_BYTE, all.data(), counts.data(), offs.data(), MPI_BYTE, Comm);
  std::sort(all.begin(), all.end(), [](const record &a, const record &b) { return a.id < b.id; });
  return all;
}

peanokey key_of(const particle_data &p) { return peano_hilbert_key(p.IntPos[0], p.IntPos[1], p.IntPos[2], 64); }

// The top leaf holding a key, descending by the key's octal digits.
int leaf_of(const domain<simparticles> &D, const peanokey &key)
{
  int no = 0;
  for(int level = 0; D.TopNodes[no].Daughter >= 0; level++)
    no = D.TopNodes[no].Daughter + (int)((key >> (189 - 3 * level)).ls & 7);
  return D.TopNodes[no].Leaf;
}

void number_leaves(const domain<simparticles> &D, int no, std::vector<int> &order)
{
  if(D.TopNodes[no].Daughter < 0)
    order.push_back(no);
  else
    for(int i = 0; i < 8; i++)
      number_leaves(D, D.TopNodes[no].Daughter + i, order);
}

// A particle set with its domain, released in stack order at the end.
struct fixture
{
  simparticles Sp;
  domain<simparticles> D;
  int blocks_before;

  fixture() : Sp(Comm), D(Comm, &Sp)
  {
    All.TopNodeFactor                    = 2.5;
    All.TopNodeAllocFactor               = 0.08;
    All.NumCurrentTiStep                 = 0;
    All.Ti_Current                       = 0;
    All.ActivePartFracForNewDomainDecomp = 0.01;
    blocks_before                        = Mem.Nblocks;
    start_particles(Sp);
  }

  ~fixture()
  {
    if(D.FirstTopleafOfTask)
      D.domain_free();
    if(Sp.P)
      Sp.free_memory();
    EXPECT_EQ(Mem.Nblocks, blocks_before) << "blocks left behind";
  }

  // storage for n particles of which ngas are gas, positions to be filled in
  void allocate(int n, int ngas, double spare = 1)
  {
    Sp.MaxPart    = std::max(1, (int)(n * spare));
    Sp.MaxPartSph = std::max(1, (int)(ngas * spare));
    Sp.allocate_memory();
    Sp.NumPart       = n;
    Sp.NumGas        = ngas;
    double center[3] = {0, 0, 0};
    Sp.set_region(center, 1);
    for(int i = 0; i < n; i++)
      {
        Sp.P[i].setType(i < ngas ? 0 : 1);
        Sp.P[i].setMass(1.0);
        Sp.P[i].ID.set(ThisTask * n + i + 1);
      }
  }

  // Marks every gas record with its ID and gives costs and bins; then the
  // bin lists and the run's bin summary as the main loop would have them.
  void prepare(int nbins = 1)
  {
    for(int i = 0; i < Sp.NumPart; i++)
      {
        particle_data &p = Sp.P[i];
        MyIDType id      = p.ID.get();
        p.GravCost       = 1 + id % 5;
        p.TimeBinGrav    = id % nbins;
        p.TimeBinHydro   = p.getType() == 0 ? (id / 3) % nbins : 0;
        p.Vel[0]         = 0.5 * id;
        if(i < Sp.NumGas)
          Sp.SphP[i].Entropy = 1000.0 + id;
      }
    Sp.reconstruct_timebins();
    Sp.mark_active_timebins();
  }

  void decompose() { D.domain_decomposition(STANDARD); }
};

// Frame widenings since `before`, applied to an integer position.
MyIntPosType widened(MyIntPosType x, int n)
{
  for(int k = 0; k < n; k++)
    x = x / 2 + (MyIntPosType(1) << 62);
  return x;
}

// Everything a decomposition promises, given the records from before it and
// the region length then.
void expect_decomposed(fixture &f, std::vector<record> before, double region_before)
{
  simparticles &Sp             = f.Sp;
  domain<simparticles> &D      = f.D;

  int widenings = 0;
  for(double len = region_before; len < Sp.RegionLen * 0.75; len *= 2)
    widenings++;
  for(record &r : before)
    for(int k = 0; k < 3; k++)
      r.pos[k] = widened(r.pos[k], widenings);

  std::vector<record> after = gather_records(Sp);
  ASSERT_EQ(after.size(), before.size()) << "particles lost or duplicated";
  for(size_t i = 0; i < after.size(); i++)
    ASSERT_TRUE(after[i] == before[i]) << "particle " << before[i].id << " changed or lost";

  for(int i = 0; i < Sp.NumPart; i++)
    ASSERT_EQ(Sp.P[i].getType() == 0, i < Sp.NumGas) << "gas is not the first block, at " << i;

  for(int i = 1; i < Sp.NumPart; i++)
    if(i != Sp.NumGas)
      ASSERT_FALSE(key_of(Sp.P[i]) < key_of(Sp.P[i - 1])) << "not in key order at " << i;

  // the same tree and owners everywhere
  int ntop[2] = {D.NTopnodes, D.NTopleaves}, ntop_max[2];
  MPI_Allreduce(ntop, ntop_max, 2, MPI_INT, MPI_MAX, Comm);
  ASSERT_EQ(ntop_max[0], D.NTopnodes);
  ASSERT_EQ(ntop_max[1], D.NTopleaves);
  std::vector<int> lo(D.NTopleaves), hi(D.NTopleaves), daughters(D.NTopnodes), dmax(D.NTopnodes);
  MPI_Allreduce(D.TaskOfLeaf, lo.data(), D.NTopleaves, MPI_INT, MPI_MIN, Comm);
  MPI_Allreduce(D.TaskOfLeaf, hi.data(), D.NTopleaves, MPI_INT, MPI_MAX, Comm);
  for(int n = 0; n < D.NTopnodes; n++)
    daughters[n] = D.TopNodes[n].Daughter;
  MPI_Allreduce(daughters.data(), dmax.data(), D.NTopnodes, MPI_INT, MPI_MAX, Comm);
  EXPECT_EQ(lo, hi) << "TaskOfLeaf differs between tasks";
  EXPECT_EQ(daughters, dmax) << "top-level trees differ between tasks";

  // leaves numbered in curve order, children inside the node array
  std::vector<int> leaves;
  number_leaves(D, 0, leaves);
  ASSERT_EQ((int)leaves.size(), D.NTopleaves);
  for(int k = 0; k < D.NTopleaves; k++)
    EXPECT_EQ(D.TopNodes[leaves[k]].Leaf, k);
  for(int n = 0; n < D.NTopnodes; n++)
    if(D.TopNodes[n].Daughter >= 0)
      EXPECT_LE(D.TopNodes[n].Daughter + 8, D.NTopnodes);

  for(int k = 0; k < D.NTopleaves; k++)
    ASSERT_TRUE(D.TaskOfLeaf[k] >= 0 && D.TaskOfLeaf[k] < NTask);

  // each task's leaves, in increasing order, at its place in the list
  int listed = 0;
  for(int t = 0; t < NTask; t++)
    {
      EXPECT_EQ(D.FirstTopleafOfTask[t], listed);
      for(int j = 0; j < D.NumTopleafOfTask[t]; j++)
        {
          int leaf = D.ListOfTopleaves[D.FirstTopleafOfTask[t] + j];
          EXPECT_EQ(D.TaskOfLeaf[leaf], t);
          if(j > 0)
            EXPECT_GT(leaf, D.ListOfTopleaves[D.FirstTopleafOfTask[t] + j - 1]);
        }
      listed += D.NumTopleafOfTask[t];
    }
  EXPECT_EQ(listed, D.NTopleaves);

  for(int i = 0; i < Sp.NumPart; i++)
    ASSERT_EQ(D.TaskOfLeaf[leaf_of(D, key_of(Sp.P[i]))], ThisTask) << "particle " << Sp.P[i].ID.get() << " not in an own leaf";

  // storage: the same capacity everywhere, the fullest task within 40-80 %
  // of it, or at 60 % where so few particles cannot be in the band
  int caps[3] = {Sp.MaxPart, -Sp.MaxPart, Sp.NumPart}, capmax[3];
  MPI_Allreduce(caps, capmax, 3, MPI_INT, MPI_MAX, Comm);
  EXPECT_EQ(capmax[0], -capmax[1]) << "MaxPart differs between tasks";
  if(Sp.MaxPart != (int)(capmax[2] / 0.6))
    {
      EXPECT_LE(capmax[2], 0.8 * Sp.MaxPart);
      EXPECT_GE(capmax[2], 0.39999999999999997 * Sp.MaxPart);
    }

  // the bin lists were rebuilt for the new order
  int inbins = 0;
  for(int b = 0; b < TIMEBINS; b++)
    for(int i = Sp.TimeBinsGravity.FirstInTimeBin[b]; i >= 0; i = Sp.TimeBinsGravity.NextInTimeBin[i])
      {
        EXPECT_EQ(Sp.P[i].getTimeBinGrav(), b);
        inbins++;
      }
  EXPECT_EQ(inbins, Sp.NumPart);
}

// Decomposes and checks everything; returns what task 0 printed.
std::string decompose_and_check(fixture &f)
{
  std::vector<record> before = gather_records(f.Sp);
  double len                 = f.Sp.RegionLen;
  if(ThisTask == 0)
    testing::internal::CaptureStdout();
  f.decompose();
  std::string out = ThisTask == 0 ? testing::internal::GetCapturedStdout() : "";
  expect_decomposed(f, before, len);
  return out;
}

int count_of(const std::string &text, const std::string &what)
{
  int n = 0;
  for(size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    n++;
  return n;
}

TEST(DomainDecomposition, ScenesKeepEveryParticleAndLeaveThemOrderedInOwnLeaves)
{
  using vortan_test::scene_shape;
  struct
  {
    const char *name;
    scene_shape shape;
    long long ngas, ndm;
    int nbins;
    bool again; // drift and decompose a second time
  } cases[] = {
      {"random box, gas and collisionless", scene_shape::random_box, 300, 700, 1, false},
      {"Plummer sphere, no gas", scene_shape::plummer, 0, 3000, 1, false},
      {"Plummer sphere with gas, five time bins", scene_shape::plummer, 1000, 2000, 5, true},
      {"only gas", scene_shape::random_box, 800, 0, 2, false},
  };
  for(auto &c : cases)
    {
      SCOPED_TRACE(c.name);
      fixture f;
      vortan_test::scene_spec spec;
      spec.shape            = c.shape;
      spec.count_of_type    = {c.ngas, c.ndm, 0, 0, 0, 0};
      spec.varied_masses    = true;
      spec.seed             = 11;
      vortan_test::build_scene(f.Sp, spec, Comm);
      f.prepare(c.nbins);
      decompose_and_check(f);
      EXPECT_EQ(f.D.NormFactorLoadSph == 0, c.ngas == 0);

      if(!c.again)
        continue;
      // drift everybody by a fixed offset and decompose anew, as the main loop does
      f.D.domain_free();
      for(int i = 0; i < f.Sp.NumPart; i++)
        for(int k = 0; k < 3; k++)
          f.Sp.P[i].IntPos[k] += (MyIntPosType(1) << 58) * (k + 1);
      All.NumCurrentTiStep++;
      decompose_and_check(f);
    }
}

// Awkward particle sets: each is filled by hand on every task (n particles of
// which ngas are gas, positions from the function of the task and index).
TEST(DomainDecomposition, EdgeCases)
{
  struct edge_case
  {
    const char *name;
    std::function<int(int task)> count; // particles on a task
    int ngas_every_third;               // every third particle gas?
    std::function<void(int task, int i, MyIntPosType *pos)> place;
    std::function<void(fixture &)> adjust; // after placing, before the bins are built
    std::function<void(fixture &, const std::string &printed)> check;
  };

  auto random_pos = [](int task, int i, MyIntPosType *pos) {
    for(int k = 0; k < 3; k++)
      pos[k] = HALF - (MyIntPosType(1) << 61) + (MyIntPosType)(models::uniform(5, 1000 * task + i, k) * 0x1p62);
  };
  auto nothing = [](fixture &) {};

  std::vector<edge_case> cases = {
      {"one task holds all particles at the start",
       [](int task) { return task == NTask - 1 ? 900 : 0; }, 1, random_pos, nothing,
       [](fixture &f, const std::string &) {}},
      {"stars formed from gas still in the gas block",
       [](int) { return 120; }, 1, random_pos,
       [](fixture &f) {
         for(int i = 0; i < f.Sp.NumGas; i += 4)
           f.Sp.P[i].setType(4);
       },
       [](fixture &f, const std::string &) {
         long long stars = 0;
         for(int i = 0; i < f.Sp.NumPart; i++)
           stars += f.Sp.P[i].getType() == 4;
         MPI_Allreduce(MPI_IN_PLACE, &stars, 1, MPI_LONG_LONG, MPI_SUM, Comm);
         EXPECT_EQ(stars, 10LL * NTask);
       }},
      {"no gas",
       [](int) { return 200; }, 0, random_pos, nothing,
       [](fixture &f, const std::string &) {
         EXPECT_EQ(f.D.NormFactorLoadSph, 0);
         for(int k = 0; k < f.D.NumTimeBinsToBeBalanced; k++)
           EXPECT_EQ(f.D.HydroCostNormFactors[k], 0);
         EXPECT_EQ(f.D.MultipleDomains, 2); // the load and the one gravity bin
       }},
      {"many particles at one point",
       [](int) { return 150; }, 1,
       [&](int task, int i, MyIntPosType *pos) {
         if(i < 100)
           pos[0] = pos[1] = pos[2] = HALF + 12345;
         else
           random_pos(task, i, pos);
       },
       nothing,
       [](fixture &f, const std::string &printed) {
         if(ThisTask == 0)
           EXPECT_EQ(count_of(printed, "DOMAIN: Note: we would like to refine top-tree beyond the level allowed by the selected "
                                       "positional accuracy.\n"),
                     1)
               << printed;
       }},
      {"a particle whose cost dominates its bin",
       [](int) { return 100; }, 0, random_pos,
       [](fixture &f) {
         if(ThisTask == 0)
           f.Sp.P[0].GravCost = 100000000;
       },
       [](fixture &f, const std::string &) {
         // no particle carries more than this share of a category
         const double limit = 1.0 / (1 * All.TopNodeFactor * NTask);
         for(int i = 0; i < f.Sp.NumPart; i++)
           if(f.Sp.P[i].GravCost == 100000000)
             EXPECT_DOUBLE_EQ(f.Sp.P[i].GravCost * f.D.GravCostNormFactors[0], limit);
       }},
      {"fewer particles than tasks", [](int task) { return task == 0 ? std::max(1, NTask - 1) : 0; }, 0, random_pos, nothing,
       [](fixture &f, const std::string &) {}},
      {"a single particle", [](int task) { return task == NTask - 1 ? 1 : 0; }, 0, random_pos, nothing,
       [](fixture &f, const std::string &) { EXPECT_EQ(f.D.NTopleaves, 1); }},
      {"no particles at all", [](int) { return 0; }, 0, random_pos, nothing,
       [](fixture &f, const std::string &) {
         EXPECT_EQ(f.D.NormFactorLoad, 0);
         EXPECT_EQ(f.D.NTopleaves, 1);
         EXPECT_EQ(f.D.TaskOfLeaf[0], 0);
       }},
  };

  for(auto &c : cases)
    {
      SCOPED_TRACE(c.name);
      fixture f;
      int n    = c.count(ThisTask);
      int ngas = c.ngas_every_third ? (n + 2) / 3 : 0;
      f.allocate(n, ngas, 1.5);
      for(int i = 0; i < n; i++)
        c.place(ThisTask, i, f.Sp.P[i].IntPos);
      c.adjust(f);
      f.prepare();
      std::string printed = decompose_and_check(f);
      c.check(f, printed);
    }
}

// The frame widens exactly when a coordinate leaves [5, 11] * 2^60, and
// positions stay where they were.
TEST(DomainDecomposition, FrameWidensAtTheEdgesOfTheMiddleRange)
{
  const MyIntPosType lo = MyIntPosType(5) << 60, hi = MyIntPosType(11) << 60;
  struct
  {
    MyIntPosType coord;
    bool widens;
  } cases[] = {{lo, false}, {hi, false}, {hi + 1, true}, {lo - 1, true}, {HALF, false}, {0, true}};

  for(auto &c : cases)
    {
      SCOPED_TRACE(std::to_string(c.coord));
      fixture f;
      f.allocate(3, 0);
      for(int i = 0; i < 3; i++)
        for(int k = 0; k < 3; k++)
          f.Sp.P[i].IntPos[k] = HALF;
      if(ThisTask == NTask - 1)
        f.Sp.P[1].IntPos[2] = c.coord;

      double before[3][3];
      for(int i = 0; i < 3; i++)
        f.Sp.intpos_to_pos(f.Sp.P[i].IntPos, before[i]);
      double len = f.Sp.RegionLen;

      f.D.do_box_wrapping();

      EXPECT_EQ(f.Sp.RegionLen > len, c.widens);
      for(int i = 0; i < 3; i++)
        {
          double after[3];
          f.Sp.intpos_to_pos(f.Sp.P[i].IntPos, after);
          for(int k = 0; k < 3; k++)
            {
              EXPECT_NEAR(after[k], before[i][k], 4 * f.Sp.FacIntToCoord);
              EXPECT_TRUE(f.Sp.P[i].IntPos[k] >= lo && f.Sp.P[i].IntPos[k] <= hi);
            }
        }
    }
}

// The cost the leaves carry adds up to TotalCost, also when the hydro cost of
// a bin is capped (few gas particles) and with several bins balanced.
TEST(DomainDecomposition, LeafCostsAddUpToTotalCost)
{
  for(long long ngas : {3LL, 600LL})
    {
      SCOPED_TRACE("gas particles: " + std::to_string(ngas));
      fixture f;
      vortan_test::scene_spec spec;
      spec.count_of_type = {ngas, 1500, 0, 0, 0, 0};
      vortan_test::build_scene(f.Sp, spec, Comm);
      f.prepare(4);
      All.SmallestTimeBinWithDomainDecomposition = All.HighestActiveTimeBin;

      std::string printed = decompose_and_check(f);

      double local = 0;
      for(int i = 0; i < f.Sp.NumPart; i++)
        local += f.D.domain_get_cost_summed_over_timebins(i) + f.D.NormFactorLoad + (f.Sp.P[i].getType() == 0 ? f.D.NormFactorLoadSph : 0);
      double sum;
      MPI_Allreduce(&local, &sum, 1, MPI_DOUBLE, MPI_SUM, Comm);
      EXPECT_NEAR(sum, f.D.TotalCost, 1e-9 * f.D.TotalCost);

      if(ThisTask == 0)
        {
          double printed_sum, printed_total;
          size_t at = printed.find("DOMAIN: Sum=");
          ASSERT_NE(at, std::string::npos);
          ASSERT_EQ(sscanf(printed.c_str() + at, "DOMAIN: Sum=%lg  TotalCost=%lg", &printed_sum, &printed_total), 2);
          EXPECT_NEAR(printed_sum, printed_total, 1e-5 * printed_total);
        }
    }
}

// The current bin below the decomposition threshold (the first
// decompositions) is listed once, first, and the weights double per bin.
TEST(DomainDecomposition, BalancedBinsAreListedOnce)
{
  fixture f;
  f.allocate(50, 10);
  for(int i = 0; i < 50; i++)
    f.Sp.P[i].IntPos[0] = f.Sp.P[i].IntPos[1] = f.Sp.P[i].IntPos[2] = HALF + i;
  f.prepare(5);
  All.HighestActiveTimeBin                   = 2;
  All.SmallestTimeBinWithDomainDecomposition = 5;
  All.LowestOccupiedTimeBin                  = 0;

  f.D.domain_init_sum_cost();

  std::vector<int> listed(f.D.ListOfTimeBinsToBeBalanced, f.D.ListOfTimeBinsToBeBalanced + f.D.NumTimeBinsToBeBalanced);
  EXPECT_EQ(listed, (std::vector<int>{2, 4, 3, 1, 0}));
  int weights[5] = {32, 16, 1, 4, 2};
  for(int b = 0; b < 5; b++)
    {
      EXPECT_EQ(f.D.domain_grav_weight[b], weights[b]) << "bin " << b;
      EXPECT_EQ(f.D.domain_to_be_balanced[b], 1);
    }
  EXPECT_EQ(f.D.domain_to_be_balanced[5], 0);
}

// Storage that has to grow or shrink during the refinement and the exchange
// keeps the allocator's stack order (the allocator stops the run otherwise),
// and the particle capacity lands at 60 % of the fullest task.
TEST(DomainDecomposition, StorageResizedOnTheWayKeepsTheStackOrder)
{
  struct
  {
    const char *name;
    double alloc_factor, spare;
    bool capacity_changes;
  } cases[] = {
      {"top-node arrays grow, capacity shrinks", 0.0001, 5, true},
      {"capacity grows", 0.08, 1, true},
      {"capacity within the band stays", 0.08, 1.6, false},
  };
  for(auto &c : cases)
    {
      SCOPED_TRACE(c.name);
      fixture f;
      vortan_test::scene_spec spec;
      spec.shape         = vortan_test::scene_shape::plummer;
      spec.count_of_type = {200, 1800, 0, 0, 0, 0};
      spec.spare_factor  = c.spare;
      vortan_test::build_scene(f.Sp, spec, Comm);
      // the capacity the reader gives: the same on every task
      int maxpart_all;
      MPI_Allreduce(&f.Sp.MaxPart, &maxpart_all, 1, MPI_INT, MPI_MAX, Comm);
      if(f.Sp.MaxPart != maxpart_all)
        f.Sp.reallocate_memory_maxpart(maxpart_all);
      f.prepare();
      All.TopNodeAllocFactor = c.alloc_factor;
      int maxpart            = f.Sp.MaxPart;

      decompose_and_check(f);

      int maxcount;
      MPI_Allreduce(&f.Sp.NumPart, &maxcount, 1, MPI_INT, MPI_MAX, Comm);
      if(c.capacity_changes)
        EXPECT_EQ(f.Sp.MaxPart, (int)(maxcount / 0.6));
      else
        EXPECT_EQ(f.Sp.MaxPart, maxpart);
      if(c.alloc_factor < 0.001)
        EXPECT_GT(All.TopNodeAllocFactor, 0.01) << "the top-node storage did not grow";
    }
}

// A restart restores the arrays with the capacity it finds in the file.
TEST(DomainDecomposition, StorageOfAGivenCapacityAndItsRelease)
{
  fixture f;
  f.D.domain_allocate(37);
  EXPECT_EQ(f.D.MaxTopNodes, 37);
  EXPECT_NE(f.D.TopNodes, nullptr);
  f.D.domain_free();
  EXPECT_EQ(f.D.TopNodes, nullptr);
  EXPECT_EQ(f.D.TaskOfLeaf, nullptr);
  EXPECT_EQ(f.D.ListOfTopleaves, nullptr);
}
}  // namespace
