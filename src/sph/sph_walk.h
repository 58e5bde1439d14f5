// What the three SPH walks share: the integer search box around a target,
// the test of a node's drifted box against it, and the groups of targets
// that share one descent.
#ifndef VORTAN_SPH_SPH_WALK_H
#define VORTAN_SPH_SPH_WALK_H

#include <algorithm>
#include <cmath>

#include "data/dtypes.h"
#include "data/macros.h"
#include "data/particle_data.h"
#include "ngbtree/ngbtree.h"

namespace sph_walk
{
// Half-width of a search box of physical radius h in integer units. The
// smoothing lengths are capped well below the region, so this only clamps
// what no cap can prevent (a smoothing length drifted negative, or not a
// number): the box never wraps round the region.
inline MyIntPosType search_radius(double h, double fac_coord_to_int)
{
  double r = h * fac_coord_to_int;
  if(!(r > 0))
    return 0;
  if(!(r < 0x1p62))
    return MyIntPosType(1) << 62;
  return static_cast<MyIntPosType>(r);
}

// A length in integer units as a wrapping offset; lengths beyond a quarter
// of the region (only a smoothing length drifted past its cap gets there)
// are clamped rather than overflow the conversion.
inline MyIntPosType int_offset(double x)
{
  if(!(std::fabs(x) < 0x1p62))
    x = x > 0 ? 0x1p62 : (x < 0 ? -0x1p62 : 0);
  return static_cast<MyIntPosType>(static_cast<MySignedIntPosType>(llrint(x)));
}

// a - b in physical units, through the signed integer difference
inline void difference(const MyIntPosType *a, const MyIntPosType *b, double fac_int_to_coord, double *d)
{
  for(int j = 0; j < 3; j++)
    d[j] = static_cast<double>(static_cast<MySignedIntPosType>(a[j] - b[j])) * fac_int_to_coord;
}

// x in [search_min, search_min + range] on every axis (wrapping).
inline bool in_search_box(const MyIntPosType *x, const MyIntPosType *search_min, MyIntPosType range)
{
  return (x[0] - search_min[0]) <= range && (x[1] - search_min[1]) <= range && (x[2] - search_min[2]) <= range;
}

// x in the box [search_min, search_min + range] (per axis, wrapping).
inline bool in_search_box(const MyIntPosType *x, const MyIntPosType *search_min, const MyIntPosType *range)
{
  return (x[0] - search_min[0]) <= range[0] && (x[1] - search_min[1]) <= range[1] && (x[2] - search_min[2]) <= range[2];
}

// Whether the node's box can meet the box [search_min, search_min + range]
// (per axis); as below.
inline bool box_overlaps(const ngbnode *nop, const MyIntPosType *search_min, const MyIntPosType *range)
{
  for(int j = 0; j < 3; j++)
    {
      MyIntPosType lo = nop->center[j] + static_cast<MyIntPosType>(nop->center_offset_min[j]) - search_min[j];
      MyIntPosType hi = nop->center[j] + static_cast<MyIntPosType>(nop->center_offset_max[j]) - search_min[j];
      if(lo > range[j] && hi >= lo)
        return false;
    }
  return true;
}

// Whether the node's box can meet [search_min, search_min + range] on every
// axis. Differences wrap: a box that starts beyond the search range and does
// not wrap past its start lies wholly outside.
inline bool box_overlaps(const ngbnode *nop, const MyIntPosType *search_min, MyIntPosType range)
{
  for(int j = 0; j < 3; j++)
    {
      MyIntPosType lo = nop->center[j] + static_cast<MyIntPosType>(nop->center_offset_min[j]) - search_min[j];
      MyIntPosType hi = nop->center[j] + static_cast<MyIntPosType>(nop->center_offset_max[j]) - search_min[j];
      if(lo > range && hi >= lo)
        return false;
    }
  return true;
}

// Groups of targets. Nearby targets share one descent of the tree: it
// collects the candidates of all their searches at once, and each target
// then sums over that short list. A group is at most GROUP_MAX_TARGETS
// targets whose positions span no more than GROUP_SPAN times their largest
// search radius, so the shared search box stays close to each target's own.
constexpr int GROUP_MAX_TARGETS = 192;
constexpr double GROUP_SPAN     = 3.0;

// The box of a group: its targets' positions (lo + [0, range] per axis,
// wrapping) and the largest search radius among them.
struct group_box
{
  MyIntPosType lo[3];
  MyIntPosType range[3];
  MyIntPosType radius;

  void start(const MyIntPosType *x, MyIntPosType r)
  {
    for(int j = 0; j < 3; j++)
      {
        lo[j]    = x[j];
        range[j] = 0;
      }
    radius = r;
  }
  // the box grown to hold x; positions of one group lie well within half the
  // region of each other, so signed offsets tell the side
  void add(const MyIntPosType *x, MyIntPosType r)
  {
    for(int j = 0; j < 3; j++)
      {
        MyIntPosType o = x[j] - lo[j];
        if(static_cast<MySignedIntPosType>(o) < 0)
          {
            lo[j] = x[j];
            range[j] += -o;
          }
        else if(o > range[j])
          range[j] = o;
      }
    radius = std::max(radius, r);
  }
  MyIntPosType span() const { return std::max(range[0], std::max(range[1], range[2])); }
};

// The group box of targets[first, end): hsml(i) gives a target's search
// radius in physical units.
template <typename pos_of, typename hsml_of>
inline group_box box_of_group(const int *targets, int first, int end, double fac_coord_to_int, pos_of pos, hsml_of hsml)
{
  group_box b;
  b.start(pos(targets[first]), search_radius(hsml(targets[first]), fac_coord_to_int));
  for(int k = first + 1; k < end; k++)
    b.add(pos(targets[k]), search_radius(hsml(targets[k]), fac_coord_to_int));
  return b;
}

// Where a group's candidates are sought and measured from: the box of its
// targets' positions and largest search radius, the search box around it,
// and the reference point (the middle of the targets) of the candidates'
// coordinates.
struct group_frame
{
  MyIntPosType ref[3];
  MyIntPosType lo[3];
  MyIntPosType range[3];
  MyIntPosType radius;
  MyIntPosType search_min[3];
  MyIntPosType search_range[3];
};

template <typename partset>
inline group_frame frame_of_group(const partset &Tp, const int *targets, int first, int end)
{
  const group_box b = box_of_group(
      targets, first, end, Tp.FacCoordToInt, [&Tp](int i) { return Tp.P[i].IntPos; }, [&Tp](int i) { return Tp.SphP[i].Hsml; });
  group_frame f;
  f.radius = b.radius;
  for(int j = 0; j < 3; j++)
    {
      f.ref[j]          = b.lo[j] + b.range[j] / 2;
      f.lo[j]           = b.lo[j];
      f.range[j]        = b.range[j];
      f.search_min[j]   = b.lo[j] - b.radius;
      f.search_range[j] = b.range[j] + 2 * b.radius;
    }
  return f;
}

// Sorts the targets by index (since the last decomposition the particles lie
// in space-filling-curve order, so neighbours in index are neighbours in
// space) and cuts them into groups: group g is targets[groupstart[g],
// groupstart[g + 1]). Returns the number of groups; groupstart needs room
// for n + 1 entries.
template <typename pos_of, typename hsml_of>
inline int make_target_groups(int *targets, int n, int *groupstart, double fac_coord_to_int, pos_of pos, hsml_of hsml,
                              int max_targets = GROUP_MAX_TARGETS, double max_span = GROUP_SPAN)
{
  if(!std::is_sorted(targets, targets + n))
    std::sort(targets, targets + n);
  int ngroups = 0;
  for(int k = 0; k < n;)
    {
      groupstart[ngroups++] = k;
      group_box b;
      b.start(pos(targets[k]), search_radius(hsml(targets[k]), fac_coord_to_int));
      const int first = k++;
      while(k < n && k - first < max_targets)
        {
          group_box grown = b;
          grown.add(pos(targets[k]), search_radius(hsml(targets[k]), fac_coord_to_int));
          if(static_cast<double>(grown.span()) > max_span * static_cast<double>(grown.radius))
            break;
          b = grown;
          k++;
        }
    }
  groupstart[ngroups] = n;
  return ngroups;
}
// Own-task gas as a walk reads it: its packed entry (fill(q) packs it
// again), first brought to time ti when it lags behind; another walker of the
// island may have drifted the particle itself meanwhile.
template <typename tree_t, typename source_t, typename fill_t>
inline void bring_source_to(tree_t &tree, source_t &q, particle_data *p, int no, int shmrank, integertime ti, fill_t fill)
{
  if(q.Ti_Current == ti)
    return;
  if(p->get_Ti_Current() != ti)
    tree.Tp->drift_particle(p, tree.get_SphPp(no, shmrank), ti);
  fill(q);
}

// The gas record of a particle read in its records (island peers' gas, or
// every particle for a walk without a packed copy), the particle drifted to
// time ti first.
template <typename tree_t>
inline auto gas_record_at(tree_t &tree, particle_data *p, int no, int shmrank, integertime ti)
{
  auto *sph = tree.get_SphPp(no, shmrank);
  if(p->get_Ti_Current() != ti)
    tree.Tp->drift_particle(p, sph, ti);
  return sph;
}

// The walk of a loop over groups of targets on the trees' cycle loop: one
// descent per group collects every gas particle the loop accepts into its
// candidate store (positions relative to the group's reference point), and
// each target of the group then adds the loop's sums over those candidates
// to its entry in sums[] (indexed like targets[]; they must hold their start
// values before the first work item of the group). When the store fills up,
// the sums over what it holds are added and it starts again, so no search is
// limited by its size. The work items are groups: group g is
// targets[groupstart[g], groupstart[g + 1]) (make_target_groups).
//
// The loop L supplies what differs between the loops:
//   source        own-task gas packed once per pass (IntPos, Ti_Current,
//                 Type, Cand: what the store keeps of it)
//   candidate, store, sums, group (what the loop keeps of a group while
//                 it descends; loop_without_group_state gives none)
//   begin_group(particles, targets, first, end, sums)   -> group
//   fill(source &, particles, i)             packs particle i
//   node_may_hold(frame, group &, node)      whether to open a drifted node
//   accepts(frame, source)                   whether packed gas is a candidate
//   accepts(frame, x, hydro core)            likewise for gas read in its record
//   candidate_of(mass, hydro core)           what the store keeps of such gas
//   add(store &, pos, candidate)
//   prepare(store &)                         once it holds all it will
//   sum(particles, i, tpos, store, sums so far) -> sums   one target over the store
// For loops that keep nothing of a group beyond its frame.
struct loop_without_group_state
{
  struct group
  {
  };
  template <typename partset, typename sums>
  static group begin_group(const partset &, const int *, int, int, sums *)
  {
    return {};
  }
};

template <typename T, typename L>
class group_walk
{
 public:
  using source = typename L::source;
  using store  = typename L::store;
  using sums   = typename L::sums;

  struct target_state
  {
    int group;
    group_frame f;
    typename L::group g;
  };

  group_walk(T &tree, const L &loop, integertime ti_current, const int *targets, const int *groupstart, source *sources,
             store &cand, sums *targetsums)
      : Tree(tree),
        Loop(loop),
        Ti(ti_current),
        FacIntToCoord(tree.Tp->FacIntToCoord),
        Targets(targets),
        GroupStart(groupstart),
        Src(sources),
        ShmRank(tree.TreeSharedMem_ThisTask),
        Cand(cand),
        Sums(targetsums)
  {
  }

  target_state begin_target(int group)
  {
    target_state s{group, frame_of_group(*Tree.Tp, Targets, GroupStart[group], GroupStart[group + 1]),
                   Loop.begin_group(*Tree.Tp, Targets, GroupStart[group], GroupStart[group + 1], Sums)};
    Cand.n = 0;
    return s;
  }

  void end_target(target_state &s) { add_sums(s); }

  bool open_node(target_state &s, ngbnode *nop, int no, int shmrank)
  {
    if(nop->level == 0)
      return true;
    nop->drift_node(Ti, Tree.Tp);
    return Loop.node_may_hold(s.f, s.g, nop);
  }

  void particle(target_state &s, particle_data *p, int no, int shmrank)
  {
    if(__builtin_expect(shmrank == ShmRank, 1))
      {
        source &q = Src[no];
        if(q.Type != 0)
          return;
        bring_source_to(Tree, q, p, no, shmrank, Ti, [&](source &e) { Loop.fill(e, *Tree.Tp, no); });
        if(Loop.accepts(s.f, q))
          add(s, q.IntPos, q.Cand);
        return;
      }
    // gas of island peers is read in its records
    if(p->getType() != 0)
      return;
    const sph_particle_data *sph = gas_record_at(Tree, p, no, shmrank, Ti);
    if(Loop.accepts(s.f, p->IntPos, *sph))
      add(s, p->IntPos, Loop.candidate_of(p->getMass(), *sph));
  }

  void tree_point(target_state &, ngbpoint_data *) { FATAL_ERROR("unexpected"); }

  void foreign_point(target_state &s, foreign_sphpoint_data *fp)
  {
    if(fp->Type != 0)
      return;
    if(Loop.accepts(s.f, fp->IntPos, fp->SphCore))
      add(s, fp->IntPos, Loop.candidate_of(fp->Mass, fp->SphCore));
  }

 private:
  T &Tree;
  const L Loop;
  const integertime Ti;
  const double FacIntToCoord;
  const int *Targets;
  const int *GroupStart;
  source *Src;
  const int ShmRank;
  store &Cand;
  sums *Sums;

  void add(target_state &s, const MyIntPosType *x, const typename L::candidate &c)
  {
    if(Cand.full())
      {
        add_sums(s);
        Cand.n = 0;
      }
    double r[3];
    difference(x, s.f.ref, FacIntToCoord, r);
    Loop.add(Cand, r, c);
  }

  void add_sums(const target_state &s)
  {
    if(Cand.n == 0)
      return;
    Loop.prepare(Cand);
    for(int k = GroupStart[s.group]; k < GroupStart[s.group + 1]; k++)
      {
        double tpos[3];
        difference(Tree.Tp->P[Targets[k]].IntPos, s.f.ref, FacIntToCoord, tpos);
        Sums[k] += Loop.sum(*Tree.Tp, Targets[k], tpos, Cand, Sums[k]);
      }
  }
};

}  // namespace sph_walk

#endif
