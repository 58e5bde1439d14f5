// A walk that opens every node down to the particles: each target sees the
// whole distributed tree once, so its count, mass and position checksum must
// equal those of the global particle set. Written on the trees' cycle loop
// exactly as the force walks are.
#ifndef VORTAN_TESTS_TREE_ALLNODES_WALK_H
#define VORTAN_TESTS_TREE_ALLNODES_WALK_H

#include <cstdint>
#include <vector>

#include "data/particle_data.h"
#include "gravtree/gravtree.h"

namespace vortan_test
{
// order-independent checksum of one position
inline std::uint64_t position_hash(const MyIntPosType *x)
{
  std::uint64_t h = x[0] * 0x9E3779B97F4A7C15ULL ^ (x[1] + 0x632BE59BD9B4E019ULL) * 0xC2B2AE3D27D4EB4FULL ^ x[2] * 0x165667B19E3779F9ULL;
  h ^= h >> 31;
  h *= 0xD6E8FEB86659FD93ULL;
  return h ^ (h >> 32);
}

struct allnodes_result
{
  long long count = 0;
  double mass     = 0;
  std::uint64_t hash = 0;
  long long nodes = 0; // nodes opened
};

template <typename T>
struct allnodes_walk
{
  typedef allnodes_result *target_state;

  T &Tree;
  allnodes_result *Results; // local particles first, then the imported points

  target_state begin_target(int target)
  {
    return &Results[target < Tree.MaxPart ? target : Tree.Tp->NumPart + (target - Tree.ImportedNodeOffset)];
  }
  void end_target(target_state &) {}

  bool open_node(target_state &r, gravnode *, int, int)
  {
    r->nodes++;
    return true;
  }

  void add(target_state &r, const MyIntPosType *x, double m)
  {
    r->count++;
    r->mass += m;
    r->hash += position_hash(x);
  }
  void particle(target_state &r, particle_data *p, int, int) { add(r, p->IntPos, p->getMass()); }
  void tree_point(target_state &r, gravpoint_data *p) { add(r, p->IntPos, p->Mass); }
  void foreign_point(target_state &r, foreign_gravpoint_data *p) { add(r, p->IntPos, p->Mass); }
};

// Runs the walk for the given targets (local particles, or imported points
// as ImportedNodeOffset + k); returns the cycle count. The result of imported
// point k is results[NumPart + k].
template <typename T>
int run_allnodes_walk(T &tree, const std::vector<int> &targets, std::vector<allnodes_result> &results, const walk_stack_sizes &sizes)
{
  results.assign(tree.Tp->NumPart + tree.NumPartImported, allnodes_result{});
  allnodes_walk<T> w{tree, results.data()};
  tree.tree_workstack_allocate(sizes);
  for(int t : targets)
    tree.tree_workstack_add_target(t);
  tree.tree_fetch_storage_allocate(FETCH_GRAVTREE);
  int cycles = tree.tree_cycle_loop(w, FETCH_GRAVTREE, walk_timers{CPU_TREEWALK, CPU_TREEFETCH, CPU_TREESTACK, CPU_TREEIMBALANCE});
  tree.tree_fetch_storage_free();
  tree.tree_workstack_free();
  return cycles;
}
}  // namespace vortan_test

#endif
