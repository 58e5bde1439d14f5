// Set-up of the tree tests and benchmarks: start-up with listener ranks, a
// global particle scene known to every task, a top-level tree made by hand
// from it, and the particles of each task as a decomposition would leave them.
#ifndef VORTAN_TESTS_TREE_TREE_SCENE_H
#define VORTAN_TESTS_TREE_TREE_SCENE_H

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "data/allvars.h"
#include "data/mymalloc.h"
#include "data/simparticles.h"
#include "domain/domain.h"
#include "gravtree/gravtree.h"
#include "main/startup.h"
#include "mpi_utils/islands.h"
#include "particle_models.h"
#include "sort/peano.h"
#include "support/allocator.h"

namespace vortan_test
{
// Listener ranks serve and do not return from here; compute ranks get their
// communicator with the allocator running. Output goes to outdir_np<world>/.
inline MPI_Comm start_with_listeners(int maxmemsize, const char *outdir)
{
  return start_allocator(maxmemsize, outdir, listeners::serve);
}

struct scene_particle
{
  MyIntPosType pos[3];
  double mass;
  int softclass;
};

// The frame of every scene: a cube of side 2 around (0.5, 0.5, 0.5).
constexpr double SCENE_REGION  = 2.0;
constexpr double SCENE_CENTER[3] = {0.5, 0.5, 0.5};

// a particle at (x, y, z) in [0, 1) of the integer range
inline scene_particle particle_at(double x, double y, double z, int softclass = 0, double mass = 1)
{
  const double two64 = 18446744073709551616.0;
  scene_particle p;
  p.pos[0]    = static_cast<MyIntPosType>(x * two64);
  p.pos[1]    = static_cast<MyIntPosType>(y * two64);
  p.pos[2]    = static_cast<MyIntPosType>(z * two64);
  p.mass      = mass;
  p.softclass = softclass;
  return p;
}

enum scene_kind
{
  SCENE_RANDOM_BOX, // unit cube
  SCENE_PLUMMER,    // scale length 0.02, cut at 0.4
  SCENE_LATTICE     // unit cube; n must be a cube number
};

// The whole scene, identical on every task for the same arguments, drawn
// from the generators the test scenes and the initial conditions share;
// masses and softening classes vary.
inline std::vector<scene_particle> make_scene(scene_kind kind, int n, unsigned seed)
{
  intposconvert frame;
  frame.set_region(SCENE_CENTER, SCENE_REGION);
  long long side = std::llround(std::cbrt(static_cast<double>(n)));
  std::vector<scene_particle> v(n);
  for(int i = 0; i < n; i++)
    {
      double x[3], vel[3];
      if(kind == SCENE_RANDOM_BOX)
        for(int k = 0; k < 3; k++)
          x[k] = models::uniform(seed, i, k) - 0.5;
      else if(kind == SCENE_LATTICE)
        models::lattice_point(i, side, 1.0, x);
      else
        models::plummer_particle(seed, i, 0.02, 1.0, 1.0, x, vel);
      for(int k = 0; k < 3; k++)
        x[k] += SCENE_CENTER[k];
      frame.pos_to_intpos(x, v[i].pos);
      v[i].mass      = 0.5 + models::uniform(seed, i, 6);
      v[i].softclass = models::uniform(seed, i, 7) < 0.5 ? 0 : 1;
    }
  return v;
}

inline peanokey key_of(const MyIntPosType *pos) { return peano_hilbert_key(pos[0], pos[1], pos[2], BITS_FOR_POSITIONS); }

// A top-level tree with the domain's conventions: children Daughter..+7 by key
// digit, leaves numbered depth-first in curve order, runs of leaves per task.
struct top_tree
{
  std::vector<domain<simparticles>::topnode_data> nodes;
  std::vector<int> task_of_leaf, list_of_leaves, first, num;
  int nleaves = 0;

  // Splits every node of more than maxcount particles, down to maxlevel.
  void build(const std::vector<scene_particle> &parts, int maxcount, int maxlevel)
  {
    std::vector<peanokey> keys;
    for(auto &p : parts)
      keys.push_back(key_of(p.pos));
    std::sort(keys.begin(), keys.end());
    nodes.assign(1, {-1, 0});
    if(static_cast<int>(keys.size()) > maxcount && maxlevel > 0)
      refine(0, 0, peanokey{0, 0, 0}, keys, maxcount, maxlevel);
    nleaves = 0;
    number_leaves(0);
  }

  // Cuts the leaves into ntask * segments runs of about equal particle count
  // and deals them round-robin, so a task may own several runs.
  void deal(int ntask, const std::vector<scene_particle> &parts, int segments = 1)
  {
    std::vector<long long> count(nleaves, 0);
    for(auto &p : parts)
      count[leaf_of(p.pos)]++;
    int nseg = ntask * segments;
    task_of_leaf.assign(nleaves, 0);
    long long total = std::max<long long>(1, parts.size()), run = 0;
    for(int j = 0; j < nleaves; j++)
      {
        long long mid   = run + count[j] / 2;
        int seg         = static_cast<int>(std::min<long long>(nseg - 1, mid * nseg / total));
        task_of_leaf[j] = seg % ntask;
        run += count[j];
      }
    fill_lists(ntask);
  }

  void fill_lists(int ntask)
  {
    num.assign(ntask, 0);
    first.assign(ntask, 0);
    for(int j = 0; j < nleaves; j++)
      num[task_of_leaf[j]]++;
    for(int t = 1; t < ntask; t++)
      first[t] = first[t - 1] + num[t - 1];
    list_of_leaves.assign(nleaves, 0);
    std::vector<int> fill = first;
    for(int j = 0; j < nleaves; j++)
      list_of_leaves[fill[task_of_leaf[j]]++] = j;
  }

  void attach(domain<simparticles> &D)
  {
    D.TopNodes           = nodes.data();
    D.NTopnodes          = static_cast<int>(nodes.size());
    D.NTopleaves         = nleaves;
    D.TaskOfLeaf         = task_of_leaf.data();
    D.ListOfTopleaves    = list_of_leaves.data();
    D.FirstTopleafOfTask = first.data();
    D.NumTopleafOfTask   = num.data();
  }

  int leaf_of(const MyIntPosType *pos) const
  {
    peanokey key = key_of(pos);
    int no       = 0;
    for(int level = 0; nodes[no].Daughter >= 0; level++)
      no = nodes[no].Daughter + domain<simparticles>::key_digit(key, level);
    return nodes[no].Leaf;
  }

 private:
  void refine(int no, int level, peanokey start, const std::vector<peanokey> &keys, int maxcount, int maxlevel)
  {
    int d             = static_cast<int>(nodes.size());
    nodes[no].Daughter = d;
    for(int i = 0; i < 8; i++)
      nodes.push_back({-1, 0});
    int shift = 3 * (BITS_FOR_POSITIONS - level - 1);
    for(int i = 0; i < 8; i++)
      {
        peanokey lo = start + get_peanokey_offset(i, shift);
        peanokey hi = lo + get_peanokey_offset(1, shift); // 0 once past the end of the curve
        auto a      = std::lower_bound(keys.begin(), keys.end(), lo);
        auto b      = hi == peanokey{0, 0, 0} ? keys.end() : std::lower_bound(keys.begin(), keys.end(), hi);
        if(b - a > maxcount && level + 1 < maxlevel)
          refine(d + i, level + 1, lo, keys, maxcount, maxlevel);
      }
  }

  void number_leaves(int no)
  {
    if(nodes[no].Daughter < 0)
      nodes[no].Leaf = nleaves++;
    else
      for(int i = 0; i < 8; i++)
        number_leaves(nodes[no].Daughter + i);
  }
};

// One task's share of a scene in a particle container, with its domain.
struct task_scene
{
  simparticles Sp;
  domain<simparticles> D;
  top_tree Top;
  std::vector<scene_particle> All_parts; // the global scene
  std::vector<int> mine;                 // indices into All_parts held here

  explicit task_scene(MPI_Comm comm) : Sp(comm), D(comm, &Sp)
  {
    start_particles(Sp);
    Sp.set_region(SCENE_CENTER, SCENE_REGION);
  }
  ~task_scene()
  {
    if(Sp.P)
      Sp.free_memory();
  }

  // Each particle goes to the owner of its leaf; with stray_every > 0 every
  // such particle goes to the next task instead, which exports it again when
  // the tree is built. extra: additional free particle slots.
  void distribute(const std::vector<scene_particle> &parts, int stray_every = 0, int extra = 0)
  {
    All_parts = parts;
    mine.clear();
    for(int i = 0; i < static_cast<int>(parts.size()); i++)
      {
        int owner = Top.task_of_leaf[Top.leaf_of(parts[i].pos)];
        if(stray_every > 0 && D.NTask > 1 && i % stray_every == 0)
          owner = (owner + 1) % D.NTask;
        if(owner == D.ThisTask)
          mine.push_back(i);
      }
    Sp.NumPart    = static_cast<int>(mine.size());
    Sp.NumGas     = 0;
    Sp.MaxPart    = Sp.NumPart + extra;
    Sp.MaxPartSph = 0;
    Sp.allocate_memory();
    for(int k = 0; k < Sp.NumPart; k++)
      {
        const scene_particle &s = parts[mine[k]];
        particle_data &P        = Sp.P[k];
        for(int j = 0; j < 3; j++)
          P.IntPos[j] = s.pos[j];
        P.setMass(s.mass);
        P.setType(1);
        P.setSofteningClass(s.softclass);
        P.ID.set(mine[k] + 1);
        P.Ti_Current  = All.Ti_Current;
        P.TimeBinGrav = 0;
      }
    Top.attach(D);
  }

  // all particles on task 0, below a top-level tree of the root alone
  void on_task0(const std::vector<scene_particle> &parts)
  {
    Top.build(parts, 1 << 30, 0);
    Top.task_of_leaf.assign(1, 0);
    Top.fill_lists(D.NTask);
    distribute(parts);
  }

  // build + deal + distribute in one go
  void setup(const std::vector<scene_particle> &parts, int maxcount, int maxlevel, int segments = 1, int stray_every = 0, int extra = 0)
  {
    Top.build(parts, maxcount, maxlevel);
    Top.deal(D.NTask, parts, segments);
    distribute(parts, stray_every, extra);
  }
};

// The gravity tree of a task's share, over all its particles.
inline void build_gravtree(gravtree<simparticles> &T, task_scene &S)
{
  T.treeallocate(S.Sp.MaxPart, &S.Sp, &S.D);
  T.treebuild(S.Sp.NumPart, nullptr);
}

// Softening lengths of the two classes, distinct so that bounds are unique.
inline void set_test_softenings(double s0 = 0.001, double s1 = 0.003)
{
  if(!(All.TreeAllocFactor > 0))
    All.TreeAllocFactor = 0.7;
  All.ComovingIntegrationOn = 0;
  All.SofteningComoving[0]  = s0;
  All.SofteningComoving[1]  = s1;
  All.SofteningMaxPhys[0]   = s0;
  All.SofteningMaxPhys[1]   = s1;
  gravtree<simparticles>::set_softenings();
}

}  // namespace vortan_test

#endif
