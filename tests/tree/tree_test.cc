// Construction of the gravity tree on every task layout the suite runs: the
// threaded order, the placement of particles and imported points, the
// moments against direct sums, the retry loop and the sizing rules.
#include <gtest/gtest.h>
#include <mpi.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "gravtree/gravtree.h"
#include "tree_scene.h"

using namespace vortan_test;
typedef gravtree<simparticles> gtree;

namespace
{
MPI_Comm comm() { return Shmem.SimulationComm; }

int sim_rank()
{
  int r;
  MPI_Comm_rank(comm(), &r);
  return r;
}

// whether x lies in the cube of a node at the given centre and level
bool inside(const MyIntPosType *center, int level, const MyIntPosType *x)
{
  if(level == 0)
    return true;
  const MyIntPosType h = MyIntPosType(1) << (BITS_FOR_POSITIONS - 1 - level);
  for(int k = 0; k < 3; k++)
    if(x[k] - (center[k] - h) >= 2 * h)
      return false;
  return true;
}

int subnode_of(const MyIntPosType *x, int level)
{
  int shift = BITS_FOR_POSITIONS - 1 - level;
  return static_cast<int>(((x[0] >> shift) & 1) | (((x[1] >> shift) & 1) << 1) | (((x[2] >> shift) & 1) << 2));
}

// Walks the subtree of node no in threaded order and checks what a walk relies
// on: it ends at the node's sibling, children lie in their parent's cube and
// name it as father, and child nodes come first, each group in subnode order.
struct structure_check
{
  gtree &T;
  std::vector<int> seen_particle, seen_point;
  std::vector<std::string> errors;
  long long steps = 0;

  explicit structure_check(gtree &t) : T(t), seen_particle(t.Tp->NumPart, 0), seen_point(t.NumPartImported, 0) {}

  void fail(const std::string &s)
  {
    if(errors.size() < 10)
      errors.push_back(s);
  }

  void node(int no)
  {
    gravnode *n = T.get_nodep(no);
    int p       = n->nextnode;
    bool points_started = false;
    int last_sub        = -1;
    while(p != n->sibling)
      {
        if(++steps > 100000000 || p < 0)
          return fail("walk of node " + std::to_string(no) + " does not reach its sibling");
        if(p < T.MaxPart)
          {
            const MyIntPosType *x = T.Tp->P[p].IntPos;
            seen_particle.at(p)++;
            if(T.Father[p] != no)
              fail("particle " + std::to_string(p) + " names the wrong father");
            child(n, x, points_started, last_sub, true);
            p = T.Nextnode[p];
          }
        else if(p < T.MaxPart + T.MaxNodes)
          {
            gravnode *c = T.get_nodep(p);
            if(c->father != no || c->level != n->level + 1)
              fail("node " + std::to_string(p) + " has the wrong father or level");
            child(n, c->center, points_started, last_sub, false);
            node(p);
            p = c->sibling;
          }
        else if(p < T.ImportedNodeOffset)
          {
            if(n->not_empty)
              fail("a placeholder below a non-empty node");
            p = T.Nextnode[p - T.MaxNodes];
          }
        else
          {
            int k = p - T.ImportedNodeOffset;
            seen_point.at(k)++;
            if(T.Father[p - T.MaxNodes - T.D->NTopleaves] != no)
              fail("imported point names the wrong father");
            child(n, T.Points[k].IntPos, points_started, last_sub, true);
            p = T.Nextnode[p - T.MaxNodes];
          }
      }
  }

  void child(gravnode *n, const MyIntPosType *x, bool &points_started, int &last_sub, bool is_point)
  {
    if(!inside(n->center, n->level, x))
      fail("child outside its parent's cube");
    int sub = subnode_of(x, n->level);
    if(is_point && !points_started)
      {
        points_started = true;
        last_sub       = -1;
      }
    if(!is_point && points_started)
      fail("a child node after particles");
    if(is_point ? sub < last_sub : sub <= last_sub)
      fail("children out of subnode order");
    last_sub = sub;
  }
};

struct direct_sum
{
  double mass = 0;
  double s[3] = {0, 0, 0}; // centre of mass relative to the node centre
  double q[6] = {0, 0, 0, 0, 0, 0};
  int maxsoft = NSOFTCLASSES, minsoft = NSOFTCLASSES + 1;
};

direct_sum sum_in_cube(const std::vector<scene_particle> &parts, const gravnode *n, double fac)
{
  direct_sum d;
  std::vector<const scene_particle *> in;
  for(auto &p : parts)
    if(inside(n->center, n->level, p.pos))
      in.push_back(&p);
  auto off = [&](const MyIntPosType *x, int k) { return fac * static_cast<double>(static_cast<MySignedIntPosType>(x[k] - n->center[k])); };
  for(auto *p : in)
    {
      d.mass += p->mass;
      for(int k = 0; k < 3; k++)
        d.s[k] += p->mass * off(p->pos, k);
      if(All.ForceSoftening[p->softclass] > All.ForceSoftening[d.maxsoft])
        d.maxsoft = p->softclass;
      if(All.ForceSoftening[p->softclass] < All.ForceSoftening[d.minsoft])
        d.minsoft = p->softclass;
    }
  if(d.mass > 0)
    for(int k = 0; k < 3; k++)
      d.s[k] /= d.mass;
  const int ij[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
  for(auto *p : in)
    {
      double x[3];
      for(int k = 0; k < 3; k++)
        x[k] = off(p->pos, k) - d.s[k];
      for(int c = 0; c < 6; c++)
        d.q[c] += p->mass * x[ij[c][0]] * x[ij[c][1]];
    }
  return d;
}

// compares a node's summary with the direct sum over the particles in its cube
void expect_moments(const std::vector<scene_particle> &parts, const gravnode *n, int no, double fac)
{
  direct_sum d     = sum_in_cube(parts, n, fac);
  double side      = fac * std::ldexp(1.0, BITS_FOR_POSITIONS - n->level);
  std::string what = "node " + std::to_string(no) + " level " + std::to_string(n->level);
  EXPECT_NEAR(n->mass, d.mass, 1e-12 * (1 + d.mass)) << what;
  EXPECT_EQ(n->not_empty, d.mass > 0 ? 1 : 0) << what;
  EXPECT_EQ(n->maxsofttype, d.maxsoft) << what;
  EXPECT_EQ(n->minsofttype, d.minsoft) << what;
  for(int k = 0; k < 3; k++)
    {
      double s = fac * static_cast<double>(static_cast<MySignedIntPosType>(n->s[k] - n->center[k]));
      EXPECT_NEAR(s, d.s[k], 1e-12 * side) << what << " axis " << k;
    }
  for(int c = 0; c < 6; c++)
    EXPECT_NEAR(n->Q2Tensor[c], d.q[c], 1e-10 * d.mass * side * side + 1e-300) << what << " component " << c;
}

void expect_structure(gtree &T, task_scene &S)
{
  structure_check chk(T);
  const int first = S.D.FirstTopleafOfTask[S.D.ThisTask];
  for(int k = 0; k < S.D.NumTopleafOfTask[S.D.ThisTask]; k++)
    chk.node(T.NodeIndex[S.D.ListOfTopleaves[first + k]]);
  for(auto &e : chk.errors)
    ADD_FAILURE() << e;

  for(int i = 0; i < S.Sp.NumPart; i++)
    {
      int leaf   = S.Top.leaf_of(S.Sp.P[i].IntPos);
      bool stays = S.D.TaskOfLeaf[leaf] == S.D.ThisTask;
      EXPECT_EQ(chk.seen_particle[i], stays ? 1 : 0) << "particle " << i;
      if(!stays)
        EXPECT_EQ(T.Father[i], -1) << "an exported particle is not part of this tree";
    }
  for(int k = 0; k < T.NumPartImported; k++)
    EXPECT_EQ(chk.seen_point[k], 1) << "imported point " << k;
}

long long global_sum(long long v)
{
  MPI_Allreduce(MPI_IN_PLACE, &v, 1, MPI_LONG_LONG, MPI_SUM, comm());
  return v;
}
}  // namespace

// Layouts: leaves in one run per task or dealt round-robin in several runs,
// particles of other tasks' leaves that must be exported, a clustered and a
// uniform scene, and a top-level tree that is only the root.
TEST(TreeBuild, ThreadedOrderReachesEveryParticleOnceAndMomentsEqualDirectSums)
{
  struct
  {
    const char *what;
    scene_kind kind;
    int n, maxcount, maxlevel, segments, stray_every;
  } cases[] = {
      {"plummer, one run per task", SCENE_PLUMMER, 3000, 150, 8, 1, 0},
      {"plummer, several runs per task, strays exported", SCENE_PLUMMER, 3000, 100, 8, 3, 7},
      {"random box, strays exported", SCENE_RANDOM_BOX, 2000, 60, 6, 2, 5},
      {"lattice", SCENE_LATTICE, 1728, 200, 6, 1, 0},
      {"top-level tree of the root alone", SCENE_RANDOM_BOX, 500, 1000000, 0, 1, 3},
  };
  set_test_softenings();
  All.TreeAllocFactor = 0.7;
  for(auto &c : cases)
    {
      SCOPED_TRACE(c.what);
      task_scene S(comm());
      S.setup(make_scene(c.kind, c.n, 11), c.maxcount, c.maxlevel, c.segments, c.stray_every);

      int blocks = Mem.Nblocks;
      gtree T;
      T.treeallocate(S.Sp.NumPart, &S.Sp, &S.D);
      int numnodes = T.treebuild(S.Sp.NumPart, nullptr);
      EXPECT_EQ(numnodes, T.NumNodes);
      EXPECT_GE(T.NumNodes, S.D.NTopnodes);
      EXPECT_EQ(global_sum(T.NumPartImported), global_sum(T.NumPartExported));
      if(c.stray_every && S.D.NTask > 1)
        EXPECT_GT(global_sum(T.NumPartExported), 0);

      expect_structure(T, S);

      const double fac = S.Sp.FacIntToCoord;
      for(int no = T.MaxPart; no < T.MaxPart + S.D.NTopnodes; no++)
        expect_moments(S.All_parts, T.get_nodep(no), no, fac);
      for(int no = T.MaxPart + S.D.NTopnodes; no < T.MaxPart + T.NumNodes; no++)
        expect_moments(S.All_parts, T.get_nodep(no), no, fac);

      T.treefree();
      EXPECT_EQ(Mem.Nblocks, blocks) << "every block of the tree given back";
    }
}

// The clustered scene leaves corner leaves without particles; their owners
// report them empty, and every task sees that summary.
TEST(TreeBuild, EmptyTopLeavesAreSummarisedAsEmptyEverywhere)
{
  set_test_softenings();
  task_scene S(comm());
  S.setup(make_scene(SCENE_PLUMMER, 2000, 5), 100, 6);
  gtree T;
  build_gravtree(T, S);

  int empty = 0;
  for(int k = 0; k < S.D.NTopleaves; k++)
    {
      const gravnode *n = T.get_nodep(T.NodeIndex[k]);
      if(sum_in_cube(S.All_parts, n, S.Sp.FacIntToCoord).mass > 0)
        continue;
      empty++;
      EXPECT_EQ(n->mass, 0) << "leaf " << k;
      EXPECT_EQ(n->not_empty, 0) << "leaf " << k;
      EXPECT_EQ(n->maxsofttype, NSOFTCLASSES) << "leaf " << k;
      EXPECT_EQ(n->minsofttype, NSOFTCLASSES + 1) << "leaf " << k;
      for(int j = 0; j < 3; j++)
        EXPECT_EQ(n->s[j], n->center[j]) << "leaf " << k;
      if(S.D.TaskOfLeaf[k] == S.D.ThisTask)
        {
          EXPECT_EQ(n->nextnode, T.MaxPart + T.MaxNodes + k) << "an empty own leaf keeps its placeholder";
          EXPECT_EQ(T.Nextnode[T.MaxPart + k], T.NodeSibling[k]) << "whose successor is the leaf's sibling";
        }
    }
  EXPECT_GT(empty, 0) << "the scene was meant to have empty top leaves";
  T.treefree();
}

// Hand-made particles on task 0 below a top-level tree of the root alone.
TEST(TreeBuild, NodesSplitOnlyAboveFourParticlesAndComeBeforeParticles)
{
  auto at = [](double x, double y, double z) { return particle_at(x, y, z); };
  // five points of octant 0 that fall into five different octants one level down
  std::vector<scene_particle> five = {at(.1, .1, .1), at(.3, .1, .1), at(.1, .3, .1), at(.1, .1, .3), at(.3, .3, .3)};
  std::vector<scene_particle> four(five.begin(), five.begin() + 4);
  std::vector<scene_particle> mixed = five;
  mixed.push_back(at(.9, .1, .1));
  mixed.push_back(at(.9, .9, .1));

  struct
  {
    const char *what;
    std::vector<scene_particle> parts;
    int nodes_below_root;   // child nodes of the root
    int points_below_root;  // particles directly below the root
  } cases[] = {
      {"four in one octant stay direct children", four, 0, 4},
      {"five in one octant make a node", five, 1, 0},
      {"a node comes before the particles of other octants", mixed, 1, 2},
  };

  set_test_softenings();
  for(auto &c : cases)
    {
      SCOPED_TRACE(c.what);
      task_scene S(comm());
      S.on_task0(c.parts);

      gtree T;
      build_gravtree(T, S);
      EXPECT_EQ(T.NumNodes, S.D.ThisTask == 0 ? 1 + c.nodes_below_root : 1);
      if(S.D.ThisTask == 0)
        {
          expect_structure(T, S);
          gravnode *root = T.get_nodep(T.MaxPart);
          int nodes = 0, points = 0;
          for(int p = root->nextnode; p != root->sibling;)
            if(p < T.MaxPart)
              {
                EXPECT_EQ(nodes, c.nodes_below_root) << "nodes first";
                points++;
                p = T.Nextnode[p];
              }
            else
              {
                nodes++;
                EXPECT_EQ(T.get_nodep(p)->level, 1);
                p = T.get_nodep(p)->sibling;
              }
          EXPECT_EQ(nodes, c.nodes_below_root);
          EXPECT_EQ(points, c.points_below_root);
        }
      T.treefree();
    }
}

// One particle: its node's centre of mass is its position, the tensor zero.
// Two classes of equal softening: both bounds stay with the one met first.
TEST(TreeBuild, SingleParticleAndTiedSofteningClasses)
{
  auto at = [](double x, double y, double z, int cls) { return particle_at(x, y, z, cls, 2.5); };
  struct
  {
    const char *what;
    double s0, s1;
    std::vector<scene_particle> parts; // in walk order below the root
    int maxsoft, minsoft;
  } cases[] = {
      {"one particle", 0.001, 0.003, {at(0.123456789, 0.7, 0.31, 1)}, 1, 1},
      {"tie, class 1 met first", 0.002, 0.002, {at(.1, .1, .1, 1), at(.9, .9, .9, 0)}, 1, 1},
      {"tie, class 0 met first", 0.002, 0.002, {at(.1, .1, .1, 0), at(.9, .9, .9, 1)}, 0, 0},
      {"distinct classes", 0.001, 0.003, {at(.1, .1, .1, 0), at(.9, .9, .9, 1)}, 1, 0},
  };
  for(auto &c : cases)
    {
      SCOPED_TRACE(c.what);
      set_test_softenings(c.s0, c.s1);
      task_scene S(comm());
      S.on_task0(c.parts);
      gtree T;
      build_gravtree(T, S);
      gravnode *root = T.get_nodep(T.MaxPart);
      EXPECT_EQ(root->maxsofttype, c.maxsoft);
      EXPECT_EQ(root->minsofttype, c.minsoft);
      if(c.parts.size() == 1)
        {
          // the offset from the centre passes through a double: 53 of up to 63 bits
          for(int k = 0; k < 3; k++)
            EXPECT_LE(std::llabs(static_cast<long long>(root->s[k] - c.parts[0].pos[k])), 1 << 10) << "axis " << k;
          double d2 = 0.25 * c.parts[0].mass; // scale of m d^2 with |d| ~ half the region
          for(int k = 0; k < 6; k++)
            EXPECT_NEAR(root->Q2Tensor[k], 0, 1e-14 * d2) << "component " << k;
        }
      T.treefree();
    }
}

// Storage too small (down to less than the top-level nodes need) is grown and
// the tree rebuilt; storage more than 1.5 times too large is shrunk and the
// tree rebuilt. Every task takes the same path, or the build would hang. A
// rebuild keeps the particle-index bound the tree was allocated with (here
// above the particle count), not the container's particle count.
TEST(TreeBuild, RetryLoopGrowsAndShrinksTheNodeStorage)
{
  struct
  {
    const char *what;
    int maxcount;  // of the top-level leaves
    double factor; // < 0: just below what the top-level nodes need
    bool grows;
  } cases[] = {
      // leaves of at most four particles need no node below them, so one
      // growth past the top-level nodes suffices
      {"the top-level nodes do not fit", 4, -1, true},
      {"too small for the branches", 40, 0.03, true},
      {"far too large", 40, 20.0, false},
  };
  set_test_softenings();
  for(auto &c : cases)
    {
      SCOPED_TRACE(c.what);
      task_scene S(comm());
      S.setup(make_scene(SCENE_RANDOM_BOX, 1500, 3), c.maxcount, 12, 1, 11, 40);
      int maxbound, maxnum;
      MPI_Allreduce(&S.Sp.MaxPart, &maxbound, 1, MPI_INT, MPI_MAX, comm());
      MPI_Allreduce(&S.Sp.NumPart, &maxnum, 1, MPI_INT, MPI_MAX, comm());
      double factor       = c.factor > 0 ? c.factor : 0.9 / (maxbound + 100);
      All.TreeAllocFactor = factor;
      gtree T;
      T.treeallocate(S.Sp.MaxPart, &S.Sp, &S.D);
      if(c.factor < 0)
        ASSERT_LE(T.MaxNodes, S.D.NTopnodes) << "the case must start below the size of the top-level tree";
      T.treebuild(S.Sp.NumPart, nullptr);

      if(c.grows)
        EXPECT_GT(All.TreeAllocFactor, factor);
      else
        {
          EXPECT_LT(All.TreeAllocFactor, factor);
          EXPECT_GE(All.TreeAllocFactor, TREE_MIN_ALLOC_FACTOR);
          int m;
          MPI_Allreduce(&T.NumNodes, &m, 1, MPI_INT, MPI_MAX, comm());
          EXPECT_LE(T.MaxNodes - S.D.NTopnodes, 1.5 * (m - S.D.NTopnodes) + 1) << "storage left lean";
        }
      EXPECT_LE(T.NumNodes, T.MaxNodes);
      EXPECT_EQ(T.MaxPart, maxbound) << "not the largest particle count, " << maxnum;
      EXPECT_EQ(T.ImportedNodeOffset, maxbound + T.MaxNodes + S.D.NTopleaves);
      expect_structure(T, S);
      T.treefree();
    }
  All.TreeAllocFactor = 0.7;
}

// Inserting a subset through an index list builds the tree of that subset.
TEST(TreeBuild, IndexListInsertsOnlyTheListedParticles)
{
  set_test_softenings();
  task_scene S(comm());
  S.setup(make_scene(SCENE_PLUMMER, 2000, 21), 100, 6);
  std::vector<int> list;
  std::vector<scene_particle> subset;
  for(int i = 0; i < S.Sp.NumPart; i += 3)
    list.push_back(i);
  std::vector<int> all_ids;
  for(int i : list)
    all_ids.push_back(S.mine[i]);
  // the global subset, for the direct sums
  int n = all_ids.size(), ntot;
  MPI_Allreduce(&n, &ntot, 1, MPI_INT, MPI_SUM, comm());
  std::vector<int> counts(S.D.NTask), offs(S.D.NTask), ids(ntot);
  MPI_Allgather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, comm());
  for(int t = 1; t < S.D.NTask; t++)
    offs[t] = offs[t - 1] + counts[t - 1];
  MPI_Allgatherv(all_ids.data(), n, MPI_INT, ids.data(), counts.data(), offs.data(), MPI_INT, comm());
  for(int id : ids)
    subset.push_back(S.All_parts[id]);

  gtree T;
  T.treeallocate(S.Sp.MaxPart, &S.Sp, &S.D);
  T.treebuild(static_cast<int>(list.size()), list.data());
  long long seen = 0;
  structure_check chk(T);
  const int first = S.D.FirstTopleafOfTask[S.D.ThisTask];
  for(int k = 0; k < S.D.NumTopleafOfTask[S.D.ThisTask]; k++)
    chk.node(T.NodeIndex[S.D.ListOfTopleaves[first + k]]);
  EXPECT_TRUE(chk.errors.empty());
  for(int i = 0; i < S.Sp.NumPart; i++)
    {
      bool listed = i % 3 == 0;
      EXPECT_EQ(chk.seen_particle[i], listed ? 1 : 0) << "particle " << i;
      seen += chk.seen_particle[i];
    }
  EXPECT_EQ(global_sum(seen), ntot);
  for(int no = T.MaxPart; no < T.MaxPart + S.D.NTopnodes; no++)
    expect_moments(subset, T.get_nodep(no), no, S.Sp.FacIntToCoord);
  T.treefree();
}

TEST(TreeBuild, NoParticleSlotsAnywhereAllocateNothing)
{
  task_scene S(comm());
  S.on_task0({});
  int nblocks = Mem.Nblocks;
  gtree T;
  T.treeallocate(0, &S.Sp, &S.D);
  EXPECT_EQ(T.MaxPart, 0);
  EXPECT_EQ(Mem.Nblocks, nblocks);
  EXPECT_EQ(T.treebuild(0, nullptr), 0);
  T.treefree();
  EXPECT_EQ(Mem.Nblocks, nblocks);
}

TEST(TreeBuild, ParticleDumpHoldsPositionsVelocitiesAndIds)
{
  task_scene S(comm());
  S.setup(make_scene(SCENE_RANDOM_BOX, 50, 2), 10, 3);
  for(int i = 0; i < S.Sp.NumPart; i++)
    for(int k = 0; k < 3; k++)
      S.Sp.P[i].Vel[k] = 0.25 * i + k;
  gtree T;
  T.treeallocate(S.Sp.MaxPart, &S.Sp, &S.D);
  T.write_particle_dump();

  char name[MAXLEN_PATH_EXTRA];
  snprintf(name, sizeof(name), "%sparticles_%d.dat", All.OutputDir, S.D.ThisTask);
  FILE *fd = fopen(name, "r");
  ASSERT_NE(fd, nullptr) << name;
  int n = -1;
  ASSERT_EQ(fread(&n, sizeof(int), 1, fd), 1u);
  ASSERT_EQ(n, S.Sp.NumPart);
  std::vector<MyIntPosType> pos(3 * n);
  std::vector<double> vel(3 * n);
  std::vector<MyIDType> ids(n);
  ASSERT_EQ(fread(pos.data(), sizeof(MyIntPosType), 3 * n, fd), static_cast<size_t>(3 * n));
  ASSERT_EQ(fread(vel.data(), sizeof(double), 3 * n, fd), static_cast<size_t>(3 * n));
  ASSERT_EQ(fread(ids.data(), sizeof(MyIDType), n, fd), static_cast<size_t>(n));
  char extra;
  EXPECT_EQ(fread(&extra, 1, 1, fd), 0u) << "nothing after the IDs";
  fclose(fd);
  remove(name);
  for(int i = 0; i < n; i++)
    {
      for(int k = 0; k < 3; k++)
        {
          EXPECT_EQ(pos[3 * i + k], S.Sp.P[i].IntPos[k]);
          EXPECT_EQ(vel[3 * i + k], S.Sp.P[i].Vel[k]);
        }
      EXPECT_EQ(ids[i], S.Sp.P[i].ID.get());
    }
  T.treefree();
}

// Foreign storage takes its share of the free memory, but never more than the
// index ranges of fetched nodes and points can number.
TEST(TreeSizing, ForeignCapacityStaysInsideItsIndexRanges)
{
  const double slot = sizeof(gravnode) + 8 * sizeof(foreign_gravpoint_data);
  struct
  {
    const char *what;
    double free_bytes;
    double fraction;
    int end_of_tree_points;
    long long expect_nodes; // -1: capped by the index range
  } cases[] = {
      {"small memory", 1e6, 0.5, 5000, static_cast<long long>(0.5 * 1e6 / slot)},
      {"a third for the hydro walks", 1e6, 0.33, 5000, static_cast<long long>(0.33 * 1e6 / slot)},
      {"memory beyond the index range", 1e15, 0.5, 1000000000, -1},
      {"index range nearly used up", 1e12, 0.5, INT_MAX - 10, -1},
  };
  for(auto &c : cases)
    {
      SCOPED_TRACE(c.what);
      int eotp = c.end_of_tree_points;
      int eofn = eotp + (INT_MAX - eotp) / 2;
      auto cap = gtree::foreign_capacity_for(static_cast<size_t>(c.free_bytes), c.fraction, eotp, eofn);
      if(c.expect_nodes >= 0)
        {
          EXPECT_EQ(cap.nodes, c.expect_nodes);
          EXPECT_EQ(cap.points, 8 * c.expect_nodes);
        }
      else
        EXPECT_EQ(cap.nodes, eofn - eotp);
      EXPECT_GE(cap.nodes, 0);
      EXPECT_LE(static_cast<long long>(eotp) + cap.nodes, eofn);
      EXPECT_LE(static_cast<long long>(eofn) + cap.points, static_cast<long long>(INT_MAX));
    }
}

TEST(TreeSizing, MaxNodesFollowsTheAllocationFactor)
{
  EXPECT_EQ(gtree::max_nodes_for(1000, 0.5, 73, 64), 550 + 73);
  EXPECT_EQ(gtree::max_nodes_for(0, 0.3, 1, 1), 30 + 1);
  EXPECT_EQ(gtree::max_nodes_for(100000000, 10.0, 9, 8), 1000001000 + 9);
}

// The softening table of the current time, with its two sentinels.
TEST(Softenings, TableFollowsTimeAndTheMaximumPhysicalSoftening)
{
  struct
  {
    const char *what;
    int comoving;
    double time, soft[2], maxphys[2], expect[2];
  } cases[] = {
      {"Newtonian: the comoving values as they are", 0, 10.0, {0.1, 0.2}, {0.01, 0.02}, {0.1, 0.2}},
      {"comoving, early: comoving values", 1, 0.05, {0.1, 0.2}, {0.01, 0.02}, {0.1, 0.2}},
      {"comoving, late: capped physical size", 1, 0.5, {0.1, 0.2}, {0.01, 0.2}, {0.02, 0.2}},
  };
  for(auto &c : cases)
    {
      SCOPED_TRACE(c.what);
      All.ComovingIntegrationOn = c.comoving;
      All.Time                  = c.time;
      for(int k = 0; k < 2; k++)
        {
          All.SofteningComoving[k] = c.soft[k];
          All.SofteningMaxPhys[k]  = c.maxphys[k];
        }
      gtree::set_softenings();
      for(int k = 0; k < 2; k++)
        {
          EXPECT_DOUBLE_EQ(All.SofteningTable[k], c.expect[k]) << "class " << k;
          EXPECT_DOUBLE_EQ(All.ForceSoftening[k], 2.8 * c.expect[k]) << "class " << k;
        }
      EXPECT_EQ(All.ForceSoftening[2], 0);
      EXPECT_EQ(All.ForceSoftening[3], 1e37);
    }
  All.ComovingIntegrationOn = 0;
  All.Time                  = 0;
}
